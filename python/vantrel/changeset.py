"""Change sets (<vantrel/changeset.h>): several sets, instance creates and deletes of legacy
names, checked together by the parameter daemon and applied together under one id.

    with vantrel.ChangeSet() as cs:
        cs.set("root.Network.IPAddress", "10.0.0.7")
        cs.set("root.Network.SubnetMask", "255.0.0.0")
        faults = cs.validate()        # every fault at once; nothing is written
        change_id = cs.commit(confirm=60)
    vantrel.confirm(change_id)        # else rolled back after 60 s

The entries stay in the library until the change set is closed: a validate may be followed by a
commit of the same entries. Mapped names are checked and applied by vantreld
with the legacy ones (a failed commit whose mapped writes are not all taken back raises
ChangeSetUndoError).
"""

import collections
import ctypes

from . import _native
from . import options as _options
from .errors import Code, check, error_for
from .front import _arg, _lib
from .watch import CWatchToken, Token

CONFIRMED = 2  # VANTREL_CHANGESET_CONFIRMED
CONFIRM_MAX = 86400  # VANTREL_CHANGESET_CONFIRM_MAX


class CChangeSetFault(ctypes.Structure):
    """VantrelChangeSetFault of <vantrel/changeset.h>."""

    _fields_ = [
        ("index", ctypes.c_size_t),
        ("code", ctypes.c_int),
        ("name", ctypes.c_void_p),
        ("message", ctypes.c_void_p),
    ]


class CChangeSetFaults(ctypes.Structure):
    """VantrelChangeSetFaults of <vantrel/changeset.h>."""

    _fields_ = [
        ("count", ctypes.c_size_t),
        ("total", ctypes.c_size_t),
        ("faults", ctypes.POINTER(CChangeSetFault)),
    ]


_native.RECORDS["VantrelChangeSetFault"] = CChangeSetFault
_native.RECORDS["VantrelChangeSetFaults"] = CChangeSetFaults

_FAULTS_P = ctypes.POINTER(CChangeSetFaults)
_OPTIONS_P = ctypes.POINTER(_native.COptions)

_native.declare({
    "vantrel_changeset_new": (ctypes.c_void_p, [_OPTIONS_P]),
    "vantrel_changeset_set": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]),
    "vantrel_changeset_create": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int,
                                                ctypes.c_char_p]),
    "vantrel_changeset_delete": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p]),
    "vantrel_changeset_expect": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p,
                                                ctypes.POINTER(CWatchToken)]),
    "vantrel_changeset_validate": (ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(_FAULTS_P)]),
    "vantrel_changeset_faults_free": (None, [_FAULTS_P]),
    "vantrel_changeset_commit": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint,
                                                ctypes.POINTER(ctypes.c_uint64)]),
    "vantrel_changeset_confirm": (ctypes.c_int, [_OPTIONS_P, ctypes.c_uint64]),
    "vantrel_changeset_cancel": (ctypes.c_int, [_OPTIONS_P, ctypes.c_uint64]),
    "vantrel_changeset_free": (None, [ctypes.c_void_p]),
})

Fault = collections.namedtuple("Fault", "index code name message")
Fault.__doc__ = """One refused entry: its index (from 0, in the order added), the code a single
request would have had (a Code), the name and the daemon's text."""


def _faults(pointer):
    """The faults of a list the library returned, which is then freed."""
    if not pointer:
        return [], 0
    try:
        f = pointer.contents
        out = []
        for i in range(f.count):
            e = f.faults[i]
            try:
                code = Code(e.code)
            except ValueError:
                code = e.code
            out.append(Fault(e.index, code,
                             (_native.read_string(e.name) or b"").decode("utf-8", "surrogateescape"),
                             (_native.read_string(e.message) or b"").decode("utf-8", "replace")))
        return out, f.total
    finally:
        _native.lib().vantrel_changeset_faults_free(pointer)


class ChangeSet:
    """A change set acting as the options' uid and gid (the daemon honours them for root only;
    others act as the kernel says). Close it (or use it in a with block) to free it."""

    _cs = None  # until vantrel_changeset_new gave one

    def __init__(self, options=None, **fields):
        self._lib = _lib()
        record = _options.make(options, fields)
        self._cs = self._lib.vantrel_changeset_new(ctypes.byref(record))
        if not self._cs:
            raise error_for(Code.ERR_FAILED, "changeset", None)

    def _handle(self):
        if not self._cs:
            raise ValueError("the change set is closed")
        return self._cs

    def set(self, name, value):  # noqa: A003 - cs.set(name, value)
        """Adds a set of name to value."""
        check(self._lib.vantrel_changeset_set(self._handle(), _arg(name, "name"),
                                              _arg(value, "value")), "changeset set", name)

    def create(self, group, template, instance=-1):
        """Adds a create of an instance of group from template (instance -1: the lowest free
        one); a later set may name the instance."""
        check(self._lib.vantrel_changeset_create(self._handle(), _arg(group, "group"),
                                                 int(instance), _arg(template, "template")),
              "changeset create", group)

    def delete(self, instance):
        """Adds a delete of an instance ("root.Image.I3")."""
        check(self._lib.vantrel_changeset_delete(self._handle(), _arg(instance, "instance")),
              "changeset delete", instance)

    def expect(self, prefix, token):
        """Adds a precondition: no change numbered after token (a Token of the legacy back end's
        watch stream, Watch.token()) touched prefix's subtree. When it no longer holds, a commit
        writes nothing and raises ChangeSetConflictError (and validate names it as a fault of
        code ERR_CHANGESET_CONFLICT); another epoch, a token ahead of the daemon or one older
        than its watch ring is a conflict too."""
        if token is None:
            raise ValueError("expect needs a token (the watch has delivered nothing yet)")
        record = Token(*token).to_c()
        check(self._lib.vantrel_changeset_expect(self._handle(), _arg(prefix, "prefix"),
                                                 ctypes.byref(record)),
              "changeset expect", prefix)

    def validate(self):
        """Every fault of the entries as a list of Fault, [] when a commit would apply them all;
        nothing is written anywhere. Raises when the check could not be made."""
        pointer = _FAULTS_P()
        code = self._lib.vantrel_changeset_validate(self._handle(), ctypes.byref(pointer))
        faults, _ = _faults(pointer)
        if code == Code.ERR_CHANGESET_FAULTS:
            return faults
        check(code, "changeset validate")
        return []

    def commit(self, confirm=None):
        """Applies every entry, all or nothing, and returns the change set's id. confirm=SECONDS
        makes it a confirmed commit, rolled back after that many seconds (0: the daemon's
        default) unless confirm(id) is called. A refused commit writes nothing and raises
        ChangeSetFaultsError with the faults as they are then, or ChangeSetConflictError."""
        change_id = ctypes.c_uint64(0)
        flags, seconds = (0, 0) if confirm is None else (CONFIRMED, int(confirm))
        if seconds < 0 or seconds > CONFIRM_MAX:
            raise ValueError(f"confirm must be 0 to {CONFIRM_MAX} seconds")
        code = self._lib.vantrel_changeset_commit(self._handle(), flags, seconds,
                                                  ctypes.byref(change_id))
        if code == Code.ERR_CHANGESET_FAULTS:
            error = error_for(code, "changeset commit")
            error.faults = self.validate()
            raise error
        check(code, "changeset commit")
        return change_id.value

    def close(self):
        """Frees the change set; nothing is sent."""
        if self._cs:
            self._lib.vantrel_changeset_free(self._cs)
            self._cs = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        self.close()


def confirm(change_id, options=None, **fields):
    """Confirms the pending confirmed commit change_id: it stays. Only its committer's uid may
    (AccessError otherwise; NotFoundError when it is not pending)."""
    record = _options.make(options, fields)
    check(_lib().vantrel_changeset_confirm(ctypes.byref(record), int(change_id)),
          "changeset confirm", str(change_id))


def cancel(change_id, options=None, **fields):
    """Rolls the pending confirmed commit change_id back now; the same rules as confirm."""
    record = _options.make(options, fields)
    check(_lib().vantrel_changeset_cancel(ctypes.byref(record), int(change_id)),
          "changeset cancel", str(change_id))
