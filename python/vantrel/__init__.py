"""libvantrel for Python: read and write a device's configuration parameters through the
library's front calls, which send each name to the legacy parameter daemon or, for a mapped
name, through the configuration cache service to its D-Bus service.

    import vantrel
    vantrel.get("root.Network.HostName")
    vantrel.set("root.Audio.Volume", "70", sync_mode=10)
    vantrel.values("root.Audio")
    vantrel.create("root.Image", "ImageSource", instance=3)
    with vantrel.ChangeSet() as cs:         # several legacy writes, all or nothing
        cs.set("root.Network.IPAddress", "10.0.0.7")
        cs.set("root.Network.SubnetMask", "255.0.0.0")
        cs.commit()
    with vantrel.Watch(["root.Network"]) as w:   # change notification: poll w.fileno()
        for event in w:                         # the events there are now
            print(event.kind_name, event.name, event.value)
    vantrel.describe("root.Audio.Volume")       # the schema: type, range, rights, ...

A failed call raises VantrelError (or its subclass for the code) with the library's code and
text. The module loads libvantrel.so.1 with ctypes at its first call; docs/python.md (installed
as /usr/share/doc/libvantrel/python.md) describes it.
"""

from .changeset import ChangeSet, Fault, cancel, confirm
from .errors import (AccessError, BufferTooSmallError, CannotCreateError, ChangeSetConflictError,
                     ChangeSetFallbackError, ChangeSetFaultsError, ChangeSetMappedError,
                     ChangeSetPendingError, ChangeSetUndoError, Code,
                     NoSuchGroupError, NotFoundError, SetRefusedError, ValueRefusedError,
                     VantrelError, strerror)
from .front import (cleanup, create, delete, get, get_bytes, get_utf8, groups, load_group_file,
                    load_mappings, option, params, set, sync, values)
from .options import Options
from .schema import Verdict, describe, describe_json, verdict
from .watch import Backend, Event, Kind, Token, Watch, client_tag

__all__ = [
    "AccessError", "Backend", "BufferTooSmallError", "CannotCreateError", "ChangeSet",
    "ChangeSetConflictError", "ChangeSetFallbackError", "ChangeSetFaultsError",
    "ChangeSetMappedError", "ChangeSetPendingError", "ChangeSetUndoError", "Code", "Event",
    "Fault", "Kind", "NoSuchGroupError", "cancel", "confirm", "NotFoundError", "Options",
    "SetRefusedError", "Token", "ValueRefusedError", "VantrelError", "Verdict", "Watch",
    "cleanup", "client_tag", "create", "delete", "describe", "describe_json", "get", "get_bytes",
    "get_utf8", "groups", "load_group_file", "load_mappings", "option", "params", "set",
    "strerror", "sync", "values", "verdict"
]
