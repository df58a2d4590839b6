#!/usr/bin/env python3
"""Follows changes of a device's settings in an asyncio program, on the libvantrel Python
module: the watch's descriptor goes to the event loop (add_reader), each change is printed with
its old value and its writer, and the program's own writes are told apart by its client tag.

Run it on a device with python3-vantrel installed, or on the simulated one:
    vantrel-sandbox -- python3 vantrel-watch.py [--count N] [PREFIX...]

PREFIX defaults to root.Network and root.Audio. With --count N it ends after N changes.
Exit status: 0, or 1 when the watch cannot be made (its message on standard error).
"""

import argparse
import asyncio
import sys

import vantrel

CHANGES = (vantrel.Kind.SET, vantrel.Kind.CREATE, vantrel.Kind.DELETE)


def show(event, own_tags):
    if event.kind == vantrel.Kind.SNAPSHOT_END:
        print(f"{event.backend.name.lower()}: watching", flush=True)
    elif event.kind == vantrel.Kind.SET:
        mine = event.origin_tag is not None and event.origin_tag == own_tags[event.backend]
        who = "this program" if mine else f"uid {event.origin_uid} pid {event.origin_pid}"
        print(f"{event.name}: {event.old_value!r} -> {event.value!r} by {who}", flush=True)
    elif event.kind in CHANGES:
        print(f"{event.kind_name} {event.name}", flush=True)
    elif event.kind in (vantrel.Kind.GAP, vantrel.Kind.RESUME_REFUSED,
                        vantrel.Kind.INVALIDATE):
        # What was lost is read afresh: the values of a new snapshot follow.
        print(f"{event.backend.name.lower()}: {event.kind_name}, reading again", flush=True)


async def follow(prefixes, count):
    # The tags of this program's own writes, per back end (None where none are given).
    own_tags = {backend: vantrel.client_tag(backend) for backend in vantrel.Backend}
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    changes = 0
    with vantrel.Watch(prefixes) as watch:
        def readable():
            nonlocal changes
            for event in watch:  # every event there is now; the next ones wake us again
                show(event, own_tags)
                changes += event.kind in CHANGES
                if count and changes >= count and not done.done():
                    done.set_result(None)

        loop.add_reader(watch.fileno(), readable)
        try:
            await done
        finally:
            loop.remove_reader(watch.fileno())


def main(argv):
    parser = argparse.ArgumentParser(description="Print changes of device settings.")
    parser.add_argument("--count", type=int, default=0, help="end after N changes")
    parser.add_argument("prefixes", nargs="*", default=["root.Network", "root.Audio"])
    args = parser.parse_args(argv[1:])
    try:
        asyncio.run(follow(args.prefixes, args.count))
    except vantrel.VantrelError as e:
        print(f"vantrel-watch: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
