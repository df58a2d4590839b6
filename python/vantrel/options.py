"""The caller's identity and flags handed to every call: the library's Options record.

Every call takes them as keyword arguments (vantrel.get(name, uid=1000)), as an `Options`
object (vantrel.get(name, options=admin)), or both, the keywords then overriding the object's
fields. A field left out keeps the value cli_resetOptions gives it: the process's effective
user and group, any instance, no sync after writes, no flags.
"""

import ctypes

from . import _native

_INT_MIN, _INT_MAX = -(2**31), 2**31 - 1
_UINT_MAX = 2**32 - 1

# Python name: (field of the C record, kind). "reserved" and "marker" are read by no call and
# are left as the reset sets them.
FIELDS = {
    "port": ("port", "int"),
    "sync_mode": ("syncMode", "int"),
    "instance": ("instance", "int"),
    "daemon_flags": ("daemonFlags", "int"),
    "create_kind": ("createKind", "int"),
    "uid": ("uid", "uint"),
    "gid": ("gid", "uint"),
    "quiet": ("quiet", "bool"),
    "names_only": ("namesOnly", "bool"),
    "legacy_only": ("legacyOnly", "bool"),
}


def _checked(name, value):
    kind = FIELDS[name][1]
    if kind == "bool":
        if not isinstance(value, (bool, int)):
            raise TypeError(f"option {name} must be a bool, not {type(value).__name__}")
        return 1 if value else 0
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"option {name} must be an int, not {type(value).__name__}")
    low, high = (0, _UINT_MAX) if kind == "uint" else (_INT_MIN, _INT_MAX)
    # ctypes would cut a larger number down to 32 bits without a word (uid 2**32 becoming 0).
    if not low <= value <= high:
        raise ValueError(f"option {name}={value} does not fit the record's 32-bit field")
    return value


class Options:
    """A set of fields of the Options record; those not given keep their reset values.

    Fields: uid, gid (the identity the call acts for; a peer that is not root is always
    treated as itself by the daemons), instance (the number a create asks for, -1 for any),
    sync_mode (10 or 11: sync the cache after each mapped write), quiet (silence authorization
    warnings), legacy_only (keep listings, sets and sync on the legacy daemon), names_only,
    daemon_flags, create_kind, port.
    """

    __slots__ = ("_fields",)

    def __init__(self, **fields):
        self._fields = {}
        for name, value in fields.items():
            if name not in FIELDS:
                raise TypeError(f"unknown option {name!r} (known: {', '.join(FIELDS)})")
            self._fields[name] = _checked(name, value)

    def replace(self, **fields):
        """A copy with the given fields changed."""
        merged = dict(self._fields)
        merged.update(fields)
        return Options(**merged)

    def __getattr__(self, name):
        if name in FIELDS:
            return self._fields.get(name)
        raise AttributeError(name)

    def __eq__(self, other):
        return isinstance(other, Options) and self._fields == other._fields

    def __repr__(self):
        inside = ", ".join(f"{k}={v!r}" for k, v in self._fields.items())
        return f"Options({inside})"

    def to_c(self):
        """A new C record: cli_resetOptions, then the given fields."""
        record = _native.COptions()
        _native.lib().cli_resetOptions(ctypes.byref(record))
        for name, value in self._fields.items():
            setattr(record, FIELDS[name][0], value)
        return record


def make(options, fields):
    """The C record for a call's options= argument and keywords."""
    if options is None:
        options = Options()
    elif not isinstance(options, Options):
        raise TypeError(f"options must be vantrel.Options, not {type(options).__name__}")
    if fields:
        options = options.replace(**fields)
    return options.to_c()
