"""Change notification (<vantrel/watch.h>): one ordered stream of events per back end for a set
of dotted prefixes, first the values at a sequence number S, then every change after S.

    with vantrel.Watch(["root.Network", "root.Audio"]) as w:
        mine = vantrel.client_tag()                  # the tag of this process's own writes
        selector.register(w, selectors.EVENT_READ)   # or loop.add_reader(w.fileno(), ...)
        ...
        for event in w:                              # what is there now, without waiting
            if event.kind == vantrel.Kind.SET and event.origin_tag != mine:
                print(event.name, event.old_value, "->", event.value)
        token = w.token()                            # where the legacy stream stands

An event is a frozen copy: its texts are Python strings, so it stays valid after the next call
and after the watch is closed. A Watch is used by one thread at a time, as the C watch is.
"""

import ctypes
import dataclasses
import enum
import typing

from . import _native
from .errors import Code, check, error_for
from .front import _arg, _lib, _text


class Backend(enum.IntEnum):
    """VantrelWatchBackend."""

    LEGACY = 0  # vantreld
    CACHE = 1  # valstashd


BACKENDS = 2  # VANTREL_WATCH_BACKENDS


class Kind(enum.IntEnum):
    """VantrelWatchKind."""

    VALUE = 1
    SNAPSHOT_END = 2
    SET = 3
    CREATE = 4
    DELETE = 5
    INVALIDATE = 6
    GAP = 7
    RESUME_REFUSED = 8
    EPOCH = 9
    POLLING = 10
    CHANGESET = 11  # only for a watch that asked for change-set markers


# Bits of an event's flags.
OLD_KNOWN = 1
MASKED = 2
HAS_ORIGIN = 4

# Reasons of a GAP and of a RESUME_REFUSED.
GAP_OVERFLOW = 1
GAP_RIGHTS = 2
REFUSED_TOO_OLD = 1
REFUSED_OTHER_EPOCH = 2
REFUSED_AHEAD = 3

MAX_PREFIXES = 64


class CWatchToken(ctypes.Structure):
    """VantrelWatchToken of <vantrel/watch.h>."""

    _fields_ = [
        ("epoch", ctypes.c_uint64),
        ("seq", ctypes.c_uint64),
    ]


class CWatchOptions(ctypes.Structure):
    """VantrelWatchOptions of <vantrel/watch.h>."""

    _fields_ = [
        ("backends", ctypes.c_uint),
        ("resume", CWatchToken * BACKENDS),
        ("poll_interval_ms", ctypes.c_int),
        ("as_user", ctypes.c_int),
        ("uid", ctypes.c_uint),
        ("gid", ctypes.c_uint),
    ]


class CWatchEvent(ctypes.Structure):
    """VantrelWatchEvent of <vantrel/watch.h>. Its strings are the watch's until the next call."""

    _fields_ = [
        ("backend", ctypes.c_int),
        ("kind", ctypes.c_int),
        ("epoch", ctypes.c_uint64),
        ("seq_first", ctypes.c_uint64),
        ("seq_last", ctypes.c_uint64),
        ("merged", ctypes.c_uint32),
        ("flags", ctypes.c_uint),
        ("reason", ctypes.c_uint),
        ("name", ctypes.c_void_p),
        ("value", ctypes.c_void_p),
        ("old_value", ctypes.c_void_p),
        ("count", ctypes.c_size_t),
        ("names", ctypes.POINTER(ctypes.c_void_p)),
        ("values", ctypes.POINTER(ctypes.c_void_p)),
        ("origin_uid", ctypes.c_uint32),
        ("origin_pid", ctypes.c_uint32),
        ("origin_tag", ctypes.c_uint64),
    ]


_native.RECORDS["VantrelWatchToken"] = CWatchToken
_native.RECORDS["VantrelWatchOptions"] = CWatchOptions
_native.RECORDS["VantrelWatchEvent"] = CWatchEvent

_native.declare({
    "vantrel_watch_new": (ctypes.c_void_p, [ctypes.POINTER(ctypes.c_char_p), ctypes.c_size_t,
                                            ctypes.POINTER(CWatchOptions), _native.c_int_p]),
    "vantrel_watch_free": (None, [ctypes.c_void_p]),
    "vantrel_watch_fd": (ctypes.c_int, [ctypes.c_void_p]),
    "vantrel_watch_next": (ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(CWatchEvent),
                                          _native.c_int_p]),
    "vantrel_watch_wait": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int]),
    "vantrel_watch_token": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int,
                                           ctypes.POINTER(CWatchToken)]),
    "vantrel_watch_polling": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int]),
    "vantrel_watch_client_tag": (ctypes.c_int, [ctypes.c_int, ctypes.POINTER(ctypes.c_uint64),
                                                _native.c_int_p]),
    "vantrel_watch_kind_name": (ctypes.c_char_p, [ctypes.c_int]),  # static text
})


class Token(typing.NamedTuple):
    """A position in one back end's stream (VantrelWatchToken); epoch 0 is no position."""

    epoch: int
    seq: int

    def to_c(self):
        if not (0 <= self.epoch < 2**64 and 0 <= self.seq < 2**64):
            raise ValueError(f"token {tuple(self)} does not fit two 64-bit numbers")
        return CWatchToken(self.epoch, self.seq)


@dataclasses.dataclass(frozen=True)
class Event:
    """One event of a watch, copied out of the library.

    kind is a Kind (an int for a kind this module does not know yet); name, value and old_value
    are str or None (old_value None when the back end does not know it); names and values are
    a create's parameters or an invalidate's names; origin_uid, origin_pid and origin_tag are
    the writer's, None when the event has no origin. merged counts the changes a coalesced set
    stands for (seq_first..seq_last)."""

    backend: Backend
    kind: typing.Union[Kind, int]
    epoch: int
    seq_first: int
    seq_last: int
    merged: int
    flags: int
    reason: int
    name: typing.Optional[str]
    value: typing.Optional[str]
    old_value: typing.Optional[str]
    names: typing.Tuple[str, ...]
    values: typing.Tuple[str, ...]
    origin_uid: typing.Optional[int]
    origin_pid: typing.Optional[int]
    origin_tag: typing.Optional[int]

    @property
    def masked(self):
        """A write-only parameter: value and old_value are "*****"."""
        return bool(self.flags & MASKED)

    @property
    def kind_name(self):
        """The library's name of the kind ("set", "snapshot-end", ...)."""
        return _native.lib().vantrel_watch_kind_name(int(self.kind)).decode()

    @property
    def token(self):
        """The position just after this event in its back end's stream."""
        return Token(self.epoch, self.seq_last)


def _string(pointer):
    data = _native.read_string(pointer)
    return None if data is None else _text(data)


def _strings(array, count):
    if not count or not array:
        return ()
    return tuple(_string(array[i]) or "" for i in range(count))


def _event(e):
    """The Python copy of an event the library filled in."""
    try:
        kind = Kind(e.kind)
    except ValueError:
        kind = e.kind
    origin = bool(e.flags & HAS_ORIGIN)
    return Event(
        backend=Backend(e.backend), kind=kind, epoch=e.epoch, seq_first=e.seq_first,
        seq_last=e.seq_last, merged=e.merged, flags=e.flags, reason=e.reason,
        name=_string(e.name), value=_string(e.value),
        old_value=_string(e.old_value) if e.flags & OLD_KNOWN else None,
        names=_strings(e.names, e.count), values=_strings(e.values, e.count),
        origin_uid=e.origin_uid if origin else None,
        origin_pid=e.origin_pid if origin else None,
        origin_tag=e.origin_tag if origin else None)


def _resume_record(resume):
    """resume= as the C array: a dict of Backend to Token, or one Token for the legacy side."""
    if resume is None:
        return {}
    if isinstance(resume, tuple):
        resume = {Backend.LEGACY: resume}
    if not isinstance(resume, dict):
        raise TypeError("resume must be a Token or a dict of Backend to Token")
    out = {}
    for backend, token in resume.items():
        if token is not None:
            out[Backend(backend)] = Token(*token).to_c()
    return out


class Watch:
    """A watch of prefixes ("root" or "" is everything) on the back ends named in backends
    (default: every one the library can watch).

    resume: where to go on from, a Token (legacy) or a dict of Backend to Token (from
    tokens() of an earlier watch); a back end that can no longer go on from it says so with a
    RESUME_REFUSED event and a fresh snapshot. poll_interval_ms: the polling interval against a
    legacy daemon that does not speak watch (0: 1000 ms). uid, gid: watch as that user (root
    only; for any other process the back end uses its kernel credentials).

    Never blocks; a back end that is not there yet is tried again from a timer inside the
    watch, which runs whenever next() or wait() is called."""

    _watch = None  # until vantrel_watch_new gave one

    def __init__(self, prefixes, resume=None, backends=None, poll_interval_ms=0, uid=None,
                 gid=None):
        if isinstance(prefixes, (str, bytes)):
            prefixes = [prefixes]
        encoded = [_arg(p, "prefix") for p in prefixes]
        if not encoded:
            raise ValueError("a watch needs at least one prefix")
        if len(encoded) > MAX_PREFIXES:
            raise ValueError(f"a watch takes at most {MAX_PREFIXES} prefixes")
        options = CWatchOptions()
        if backends is not None:
            for backend in backends:
                options.backends |= 1 << Backend(backend)
        for backend, token in _resume_record(resume).items():
            options.resume[backend] = token
        options.poll_interval_ms = int(poll_interval_ms)
        if (uid is None) != (gid is None):
            raise TypeError("uid and gid go together")
        if uid is not None:
            options.as_user, options.uid, options.gid = 1, _id(uid, "uid"), _id(gid, "gid")
        array = (ctypes.c_char_p * len(encoded))(*encoded)
        self._lib = _native.lib()
        self._event = CWatchEvent()
        err = ctypes.c_int(0)
        self._watch = self._lib.vantrel_watch_new(array, len(encoded), ctypes.byref(options),
                                                  ctypes.byref(err))
        if not self._watch:
            raise error_for(err.value or Code.ERR_FAILED, "watch", " ".join(map(_text, encoded)))

    def _handle(self):
        if not self._watch:
            raise ValueError("the watch is closed")
        return self._watch

    def fileno(self):
        """A descriptor that becomes readable whenever next() may have an event: for poll,
        select, selectors and asyncio's add_reader. The watch owns it; do not close it."""
        return self._lib.vantrel_watch_fd(self._handle())

    def next(self):  # noqa: A003 - the C call's name
        """The next event, or None when there is none yet. Never waits."""
        err = ctypes.c_int(0)
        got = self._lib.vantrel_watch_next(self._handle(), ctypes.byref(self._event),
                                           ctypes.byref(err))
        if got < 0:
            check(err.value or Code.ERR_FAILED, "watch next")
        return _event(self._event) if got == 1 else None

    def wait(self, timeout=None):
        """Waits up to timeout seconds (None: without a bound) until next() has an event:
        True, or False when the time ran out."""
        ms = -1 if timeout is None else max(0, int(timeout * 1000))
        return self._lib.vantrel_watch_wait(self._handle(), ms) == 1

    def __iter__(self):
        """The events there are now, without waiting; ends when next() has none."""
        while True:
            event = self.next()
            if event is None:
                return
            yield event

    def token(self, backend=Backend.LEGACY):
        """Where backend's stream stands (the last sequence number delivered), a Token, or None
        when that back end has delivered nothing yet. ChangeSet.expect takes the legacy one."""
        token = CWatchToken()
        if self._lib.vantrel_watch_token(self._handle(), int(Backend(backend)),
                                         ctypes.byref(token)) != 1:
            return None
        return Token(token.epoch, token.seq)

    def tokens(self):
        """Every back end's token that there is, as a dict of Backend to Token: resume= of a
        later watch."""
        out = {}
        for backend in Backend:
            token = self.token(backend)
            if token is not None:
                out[backend] = token
        return out

    def polling(self, backend=Backend.LEGACY):
        """True when backend is polled (its daemon does not speak watch)."""
        return self._lib.vantrel_watch_polling(self._handle(), int(Backend(backend))) == 1

    def close(self):
        """Closes the watch's connections. Events already taken stay valid."""
        if self._watch:
            self._lib.vantrel_watch_free(self._watch)
            self._watch = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        self.close()


def _id(value, what):
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value < 2**32:
        raise ValueError(f"{what}={value!r} is not a 32-bit user or group id")
    return value


def client_tag(backend=Backend.LEGACY):
    """The client tag that backend gives this process's own writes, so that a program can tell
    its own changes in a stream (compare with Event.origin_tag); None when the back end gives no
    tags (a daemon that does not speak watch; the cache back end for now). Blocks for one legacy
    request."""
    tag = ctypes.c_uint64(0)
    err = ctypes.c_int(0)
    if _lib().vantrel_watch_client_tag(int(Backend(backend)), ctypes.byref(tag),
                                       ctypes.byref(err)) == 1:
        return tag.value
    return None
