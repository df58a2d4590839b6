#!/usr/bin/env python3
"""A provisioning script of the kind a device team writes, on the libvantrel Python module:
it names the device, sets the audio up (on the D-Bus configuration service, through the
mapping), adds an image channel and persists it all. Legacy and mapped names are handled alike;
the module sends each to the back end that owns it.

Run it on a device with python3-vantrel installed, or on the simulated one:
    vantrel-sandbox -- python3 vantrel-example.py [HOSTNAME]

Exit status: 0 when every step succeeded, 1 when one failed (its message on standard error).
"""

import sys

import vantrel


def provision(hostname):
    print(f"root.Network.HostName was {vantrel.get('root.Network.HostName')!r}")
    vantrel.set("root.Network.HostName", hostname)

    # root.Audio lives on the example service; a name the mapping does not know is skipped.
    try:
        vantrel.set("root.Audio.DeviceName", "Lobby speaker")
    except vantrel.NotFoundError:
        print("root.Audio.DeviceName: no such parameter on this device, skipped")
    else:
        # An out-of-range mapped integer is moved to its bound and written, and still refused.
        try:
            vantrel.set("root.Audio.Volume", "150")
        except vantrel.ValueRefusedError as e:
            print(f"{e}: {vantrel.get('root.Audio.Volume')} was written")
        for name, value in vantrel.values("root.Audio").items():
            print(f"  {name}={value}")

    # A second image channel, the first free number, set up and listed.
    channel = "root.Image." + vantrel.create("root.Image", "ImageSource")
    vantrel.set(channel + ".Name", "Entrance")
    print(f"created {channel}; channels: {' '.join(vantrel.groups('root.Image'))}")

    # Writes as another user are checked against that user's rights.
    try:
        vantrel.set("root.Network.HostName", "not-allowed", uid=65534, gid=65534)
    except vantrel.AccessError as e:
        print(f"as nobody: {e}")

    vantrel.sync()
    print(f"root.Network.HostName is {vantrel.get('root.Network.HostName')!r}, synced")


def main(argv):
    hostname = argv[1] if len(argv) > 1 else "provisioned-0001"
    try:
        provision(hostname)
    except vantrel.VantrelError as e:
        print(f"vantrel-example: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
