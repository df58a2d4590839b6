"""The library's error codes and the exceptions that carry them.

A call that stores a code other than VANTREL_OK raises `VantrelError`, or the subclass named for
that code, with the code, the library's own text for it (vantrel_strerror) and what was asked
(the operation and the name or group). The codes are those of <vantrel/common.h>; their values are
part of the library's ABI.
"""

import enum

from . import _native


class Code(enum.IntEnum):
    """VantrelError of <vantrel/common.h>, without the VANTREL_ prefix."""

    OK = 0
    ERR_FAILED = -1
    ERR_NOT_FOUND = -2
    ERR_BUFFER_TOO_SMALL = -3
    ERR_NO_SUCH_GROUP = -4
    ERR_ACCESS = -5
    ERR_VALUE = -6
    ERR_SET_REFUSED = -7
    ERR_CANNOT_CREATE = -8
    ERR_CHANGESET_FAULTS = -9
    ERR_CHANGESET_CONFLICT = -10
    ERR_CHANGESET_PENDING = -11
    ERR_CHANGESET_MAPPED = -12
    ERR_CHANGESET_UNDO = -13
    ERR_CHANGESET_FALLBACK = -14


def strerror(code):
    """The library's text for a code ("unknown error" for a value that is no code)."""
    return _native.lib().vantrel_strerror(int(code)).decode("utf-8", "replace")


class VantrelError(Exception):
    """A call of the library failed. `code` is the library's code (an int, a `Code` where it is
    one), `strerror` its text, `operation` what was asked ("get", "set", "create", ...) and
    `target` the name, group or file it was asked for (None for a sync)."""

    def __init__(self, code, operation, target=None):
        try:
            self.code = Code(code)
        except ValueError:
            self.code = int(code)
        self.strerror = strerror(code)
        self.operation = operation
        self.target = target
        what = operation if target is None else f"{operation} {target}"
        super().__init__(f"{what}: {self.strerror} ({int(code)})")

    def __reduce__(self):
        # Pickled (multiprocessing, concurrent.futures) by what it was made from.
        return (type(self), (int(self.code), self.operation, self.target))


class NotFoundError(VantrelError):
    """VANTREL_ERR_NOT_FOUND: no such parameter, option or group (legacy daemon)."""


class BufferTooSmallError(VantrelError):
    """VANTREL_ERR_BUFFER_TOO_SMALL."""


class NoSuchGroupError(VantrelError):
    """VANTREL_ERR_NO_SUCH_GROUP: unknown dynamic group, instance or template."""


class AccessError(VantrelError):
    """VANTREL_ERR_ACCESS: the caller's rights refuse the operation."""


class ValueRefusedError(VantrelError):
    """VANTREL_ERR_VALUE: the value is refused by the parameter's type or range. A mapped
    integer out of its range has still been moved to the nearest bound and written: read the
    parameter back to know what it holds."""


class SetRefusedError(VantrelError):
    """VANTREL_ERR_SET_REFUSED: a set refused for another reason than its value (a constant)."""


class CannotCreateError(VantrelError):
    """VANTREL_ERR_CANNOT_CREATE: the instance exists or cannot be made."""


class ChangeSetFaultsError(VantrelError):
    """VANTREL_ERR_CHANGESET_FAULTS: entries of a change set are refused; nothing was written.
    `faults` lists them (vantrel.Fault) when the commit raised it."""

    faults = ()


class ChangeSetConflictError(VantrelError):
    """VANTREL_ERR_CHANGESET_CONFLICT: only expectations failed: a change came in between."""


class ChangeSetPendingError(VantrelError):
    """VANTREL_ERR_CHANGESET_PENDING: another user's confirmed commit is pending."""


class ChangeSetMappedError(VantrelError):
    """VANTREL_ERR_CHANGESET_MAPPED: kept for the ABI; the library no longer stores it."""


class ChangeSetUndoError(VantrelError):
    """VANTREL_ERR_CHANGESET_UNDO: a commit failed and some mapped writes are not taken back yet."""


class ChangeSetFallbackError(VantrelError):
    """VANTREL_ERR_CHANGESET_FALLBACK: the daemon has no change sets; entries were applied one by
    one (and taken back at the first refusal)."""


_CLASSES = {
    Code.ERR_NOT_FOUND: NotFoundError,
    Code.ERR_BUFFER_TOO_SMALL: BufferTooSmallError,
    Code.ERR_NO_SUCH_GROUP: NoSuchGroupError,
    Code.ERR_ACCESS: AccessError,
    Code.ERR_VALUE: ValueRefusedError,
    Code.ERR_SET_REFUSED: SetRefusedError,
    Code.ERR_CANNOT_CREATE: CannotCreateError,
    Code.ERR_CHANGESET_FAULTS: ChangeSetFaultsError,
    Code.ERR_CHANGESET_CONFLICT: ChangeSetConflictError,
    Code.ERR_CHANGESET_PENDING: ChangeSetPendingError,
    Code.ERR_CHANGESET_MAPPED: ChangeSetMappedError,
    Code.ERR_CHANGESET_UNDO: ChangeSetUndoError,
    Code.ERR_CHANGESET_FALLBACK: ChangeSetFallbackError,
}


def error_for(code, operation, target=None):
    """The exception for a stored code; VANTREL_ERR_FAILED and unknown codes give the base."""
    return _CLASSES.get(code, VantrelError)(code, operation, target)


def check(code, operation, target=None):
    """Raises for any code but VANTREL_OK."""
    if code != Code.OK:
        raise error_for(code, operation, target)
