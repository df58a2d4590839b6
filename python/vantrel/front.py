"""The front calls (cli_* of <vantrel/front.h>): single values, listings, dynamic group
instances and sync, over both back ends.

Each function builds the Options record for its call, makes the call, copies what the library
returned into Python objects and releases the library's memory on every path (values with
g_free, contexts with cli_cleanupGroupContext, name/value lists with cli_cleanupNameValueList)
before it returns or raises. ctypes lets go of the interpreter lock during each C call, so
threads may call in parallel; the library serialises what it must with its own locks.

Names, values and groups are str (UTF-8) or bytes. A str result is the library's bytes decoded
as UTF-8 with "surrogateescape", so that any value a daemon holds comes back and can be written
back unchanged; get_bytes gives the bytes themselves.
"""

import ctypes
import threading

from . import _native
from . import options as _options
from .errors import Code, check, error_for

_mappings_lock = threading.RLock()
_mappings_loaded = False


def _arg(value, what):
    """A str or bytes argument as the NUL-terminated bytes the C call takes."""
    if isinstance(value, str):
        data = value.encode("utf-8", "surrogateescape")
    elif isinstance(value, (bytes, bytearray)):
        data = bytes(value)
    else:
        raise TypeError(f"{what} must be str or bytes, not {type(value).__name__}")
    # C would read only up to the first NUL: "root.A\0.B" must not become "root.A".
    if b"\0" in data:
        raise ValueError(f"{what} contains a NUL byte")
    return data


def _text(data):
    return data.decode("utf-8", "surrogateescape")


def load_mappings(monitor_mapping_dir=False, keep_loaded=True, monitor_passwd=False):
    """Loads the mapping files and the access-control table (cli_init_legacymapping, then
    mappinglayer_init). Returns True when a mapping tree could be made.

    The first call of any function below does this with the defaults, so that every name is
    routed by its mapping from the start, as vantrelclient routes it. Call it first yourself to
    choose the flags: the monitors and the release of an idle tree (keep_loaded=False) run in
    the process's GLib main loop and have no effect without one."""
    global _mappings_loaded
    lib = _native.lib()
    with _mappings_lock:
        tree = lib.cli_init_legacymapping(int(bool(monitor_mapping_dir)), int(bool(keep_loaded)),
                                          int(bool(monitor_passwd)))
        lib.mappinglayer_init()
        _mappings_loaded = True
    return bool(tree)


def cleanup():
    """Unloads the mappings, closes the cache connection and forgets the reported migrated
    parameters (mappinglayer_cleanup). The next call loads the mappings again. Call it when no
    other thread is inside a call."""
    global _mappings_loaded
    lib = _native.lib()
    with _mappings_lock:
        lib.mappinglayer_cleanup()
        _mappings_loaded = False


def _lib():
    if not _mappings_loaded:
        with _mappings_lock:
            if not _mappings_loaded:
                load_mappings()
    return _native.lib()


def _call(options, fields):
    return _lib(), _options.make(options, fields), ctypes.c_int(Code.OK)


def _value(function, name, options, fields):
    lib, record, err = _call(options, fields)
    pointer = getattr(lib, function)(_arg(name, "name"), ctypes.byref(record), ctypes.byref(err))
    value = _native.take_string(pointer)
    check(err.value, "get", name)
    if value is None:
        raise error_for(Code.ERR_FAILED, "get", name)
    return value


def get_bytes(name, options=None, **fields):
    """The value of parameter name as the bytes the back end holds (cli_getCustomParam)."""
    return _value("cli_getCustomParam", name, options, fields)


def get(name, options=None, **fields):
    """The value of parameter name (cli_getCustomParam), decoded as UTF-8 with
    surrogateescape. A write-only mapped parameter reads as "*****"."""
    return _text(get_bytes(name, options, **fields))


def get_utf8(name, options=None, **fields):
    """The value of parameter name in UTF-8 (cli_getCustomParam_utf8: text that is not valid
    UTF-8 is taken as ISO-8859-1 and converted)."""
    return _value("cli_getCustomParam_utf8", name, options, fields).decode("utf-8")


def set(name, value, options=None, **fields):  # noqa: A001 - vantrel.set(name, value)
    """Sets parameter name to value (cli_setCustomParam); "" is a value like any other.

    A mapped integer out of its range raises ValueRefusedError although the nearest bound has
    been written (read it back). With legacy_only=True a mapped parameter is not written."""
    lib, record, err = _call(options, fields)
    lib.cli_setCustomParam(_arg(name, "name"), _arg(value, "value"), ctypes.byref(record),
                           ctypes.byref(err))
    check(err.value, "set", name)


def option(name, option_name, options=None, **fields):
    """The text of option option_name ("type", "accessControl", ...) of a parameter or group
    (cli_getParamOption); "" for an option a mapped parameter does not have."""
    lib, record, err = _call(options, fields)
    pointer = lib.cli_getParamOption(_arg(name, "name"), _arg(option_name, "option"),
                                     ctypes.byref(record), ctypes.byref(err))
    value = _native.take_string(pointer)
    check(err.value, "option", f"{name} {option_name}")
    if value is None:
        raise error_for(Code.ERR_FAILED, "option", f"{name} {option_name}")
    return _text(value)


def _listing(start, step, entry, group, options, fields):
    lib, record, err = _call(options, fields)
    context = getattr(lib, start)(_arg(group, "group"), ctypes.byref(record), ctypes.byref(err))
    if not context:
        raise error_for(err.value if err.value != Code.OK else Code.ERR_FAILED, "list", group)
    names = []
    try:
        step_call = getattr(lib, step)
        while True:
            err.value = Code.OK
            step_call(context, ctypes.byref(record), ctypes.byref(err))
            check(err.value, "list", group)
            if context.contents.atEnd:
                return names
            names.append(_text(_native.read_string(getattr(context.contents, entry)) or b""))
    finally:
        lib.cli_cleanupGroupContext(context)


def params(group, options=None, **fields):
    """The full names of the parameters below group, both back ends, in parameter name order
    (cli_getParamsInGroup). The last component of each is its short name."""
    return _listing("cli_getParamsInGroup", "cli_getParamInGroup", "paramName", group, options,
                    fields)


def groups(group, options=None, **fields):
    """The full names of the child groups of group; for a dynamic group, its instances
    (cli_getChildGroupsInGroup)."""
    return _listing("cli_getChildGroupsInGroup", "cli_getChildGroupInGroup", "childName", group,
                    options, fields)


def _is_mapped(lib, name):
    lib.legacymapping_lock()
    try:
        return bool(lib.legacymapping_lookup(name))
    finally:
        lib.legacymapping_unlock()


def values(group, options=None, **fields):
    """Every parameter of group with its value, both back ends, as a dict in parameter name
    order (cli_getNameValueList); mapped values the caller may not read are left out. A group
    that exists but holds nothing gives {}. (The list marks an empty mapped value with the byte
    0x02; it is given here as "", as vantrelclient dump prints it.)"""
    lib, record, err = _call(options, fields)
    pointer = lib.cli_getNameValueList(_arg(group, "group"), ctypes.byref(record),
                                       ctypes.byref(err))
    try:
        text = _native.read_string(pointer.contents.cursor) if pointer else None
    finally:
        if pointer:
            lib.cli_cleanupNameValueList(pointer)
    check(err.value, "values", group)
    entries = {}
    if not text:
        return entries
    for entry in text.split(b"\x01"):
        key, _, value = entry.partition(b"=")
        if value == b"\x02" and _is_mapped(lib, key):
            value = b""
        entries[_text(key)] = _text(value)
    return entries


def create(group, template, options=None, **fields):
    """Creates an instance of the dynamic group group from template and returns its name, e.g.
    "I3" (cli_createDynamicGroup). instance=N asks for that number. A mapped group's instances
    are made by their service, which uses no template."""
    lib, record, err = _call(options, fields)
    pointer = lib.cli_createDynamicGroup(_arg(group, "group"), _arg(template, "template"),
                                         ctypes.byref(record), ctypes.byref(err))
    created = _native.take_string(pointer)
    check(err.value, "create", group)
    if created is None:
        raise error_for(Code.ERR_FAILED, "create", group)
    return _text(created)


def delete(group, options=None, **fields):
    """Deletes the dynamic group instance group, e.g. "root.Image.I3" (cli_deleteGroup)."""
    lib, record, err = _call(options, fields)
    lib.cli_deleteGroup(_arg(group, "group"), ctypes.byref(record), ctypes.byref(err))
    check(err.value, "delete", group)


def sync(options=None, **fields):
    """Has the cache service (unless legacy_only) and then the legacy daemon persist what was
    written (cli_sync). A failed cache sync is only logged by the library."""
    lib, record, err = _call(options, fields)
    lib.cli_sync(ctypes.byref(record), ctypes.byref(err))
    check(err.value, "sync")


def load_group_file(path, options=None, **fields):
    """Has the legacy daemon load the definitions file path, a path on the daemon's side; the
    daemon takes group files from root only (cli_readGroupFile)."""
    lib, record, err = _call(options, fields)
    lib.cli_readGroupFile(_arg(path, "path"), ctypes.byref(record), ctypes.byref(err))
    check(err.value, "load", path)
