"""The C side of the binding: libvantrel.so.1 and GLib loaded once, the records the calls
exchange, and the prototypes of every function the binding calls.

The records are declared here field for field as include/vantrel/legacy.h has them; the test
suite compares their sizes and offsets with what a C compiler makes of the header. Each family
of calls (the front now; watch and change sets later) lists its prototypes in a table of its
own and hands it to `declare`, which binds them on the loaded library the first time one is
needed. Every prototype has explicit argument and result types: a string the library returns is
declared as c_void_p, never c_char_p, so that the binding keeps the pointer and can hand it to
g_free after copying the text.
"""

import ctypes
import threading

LIBRARY = "libvantrel.so.1"
GLIB = "libglib-2.0.so.0"

c_int_p = ctypes.POINTER(ctypes.c_int)


class COptions(ctypes.Structure):
    """Options of <vantrel/legacy.h>: twelve 32-bit fields."""

    _fields_ = [
        ("port", ctypes.c_int),
        ("syncMode", ctypes.c_int),
        ("instance", ctypes.c_int),
        ("daemonFlags", ctypes.c_int),
        ("createKind", ctypes.c_int),
        ("uid", ctypes.c_uint),
        ("gid", ctypes.c_uint),
        ("quiet", ctypes.c_int),
        ("reserved", ctypes.c_int),
        ("marker", ctypes.c_int),
        ("namesOnly", ctypes.c_int),
        ("legacyOnly", ctypes.c_int),
    ]


class CGroupContext(ctypes.Structure):
    """GroupContext of <vantrel/legacy.h>. The strings stay the library's: read, never freed."""

    _fields_ = [
        ("paramName", ctypes.c_void_p),
        ("paramShortName", ctypes.c_void_p),
        ("paramExtra", ctypes.c_void_p),
        ("childName", ctypes.c_void_p),
        ("childShortName", ctypes.c_void_p),
        ("atEnd", ctypes.c_int),
        ("group", ctypes.c_void_p),
        ("index", ctypes.c_int),
        ("listKind", ctypes.c_int),
        ("iter", ctypes.c_void_p),
    ]


class CNameValueList(ctypes.Structure):
    """NameValueList of <vantrel/legacy.h>: entries separated by 0x01 from cursor on."""

    _fields_ = [
        ("cursor", ctypes.c_void_p),
        ("buffer", ctypes.c_void_p),
    ]


# The records by their C names, for the layout test.
RECORDS = {
    "Options": COptions,
    "GroupContext": CGroupContext,
    "NameValueList": CNameValueList,
}

_OPTIONS_P = ctypes.POINTER(COptions)
_CONTEXT_P = ctypes.POINTER(CGroupContext)
_LIST_P = ctypes.POINTER(CNameValueList)

# name: (result type, argument types). None is void.
BASE_PROTOTYPES = {
    "vantrel_strerror": (ctypes.c_char_p, [ctypes.c_int]),  # static text, never freed
    "cli_init_legacymapping": (ctypes.c_void_p, [ctypes.c_int, ctypes.c_int, ctypes.c_int]),
    "mappinglayer_init": (None, []),
    "mappinglayer_cleanup": (None, []),
    "cli_resetOptions": (None, [_OPTIONS_P]),
    # Whether a name is mapped: the lookup's pointer is only compared with NULL, under the lock.
    "legacymapping_lock": (None, []),
    "legacymapping_unlock": (None, []),
    "legacymapping_lookup": (ctypes.c_void_p, [ctypes.c_char_p]),
}

FRONT_PROTOTYPES = {
    "cli_getCustomParam": (ctypes.c_void_p, [ctypes.c_char_p, _OPTIONS_P, c_int_p]),
    "cli_getCustomParam_utf8": (ctypes.c_void_p, [ctypes.c_char_p, _OPTIONS_P, c_int_p]),
    "cli_setCustomParam": (None, [ctypes.c_char_p, ctypes.c_char_p, _OPTIONS_P, c_int_p]),
    "cli_getParamOption": (ctypes.c_void_p,
                           [ctypes.c_char_p, ctypes.c_char_p, _OPTIONS_P, c_int_p]),
    "cli_getParamsInGroup": (_CONTEXT_P, [ctypes.c_char_p, _OPTIONS_P, c_int_p]),
    "cli_getParamInGroup": (None, [_CONTEXT_P, _OPTIONS_P, c_int_p]),
    "cli_getChildGroupsInGroup": (_CONTEXT_P, [ctypes.c_char_p, _OPTIONS_P, c_int_p]),
    "cli_getChildGroupInGroup": (None, [_CONTEXT_P, _OPTIONS_P, c_int_p]),
    "cli_cleanupGroupContext": (None, [_CONTEXT_P]),
    "cli_getNameValueList": (_LIST_P, [ctypes.c_char_p, _OPTIONS_P, c_int_p]),
    "cli_cleanupNameValueList": (None, [_LIST_P]),
    "cli_sync": (None, [_OPTIONS_P, c_int_p]),
    "cli_readGroupFile": (None, [ctypes.c_char_p, _OPTIONS_P, c_int_p]),
    "cli_createDynamicGroup": (ctypes.c_void_p,
                               [ctypes.c_char_p, ctypes.c_char_p, _OPTIONS_P, c_int_p]),
    "cli_deleteGroup": (None, [ctypes.c_char_p, _OPTIONS_P, c_int_p]),
}

_lock = threading.Lock()
_lib = None
_glib = None
_tables = [BASE_PROTOTYPES, FRONT_PROTOTYPES]
_declared = 0


def declare(prototypes):
    """Adds a family's prototypes (name: (result, [arguments])); bound at the next lib()."""
    global _declared
    with _lock:
        _tables.append(prototypes)
        if _lib is not None:
            _bind(prototypes)
            _declared = len(_tables)


def _bind(prototypes):
    for name, (restype, argtypes) in prototypes.items():
        function = getattr(_lib, name)
        function.restype = restype
        function.argtypes = argtypes


def lib():
    """The loaded libvantrel.so.1 with every declared prototype bound."""
    global _lib, _glib, _declared
    if _lib is not None and _declared == len(_tables):
        return _lib
    with _lock:
        if _lib is None:
            _lib = ctypes.CDLL(LIBRARY)
            _glib = ctypes.CDLL(GLIB)
            _glib.g_free.restype = None
            _glib.g_free.argtypes = [ctypes.c_void_p]
        for table in _tables[_declared:]:
            _bind(table)
        _declared = len(_tables)
    return _lib


def take_string(pointer):
    """The bytes of a string the library returned, which is then released with g_free."""
    if not pointer:
        return None
    try:
        return ctypes.string_at(pointer)
    finally:
        _glib.g_free(pointer)


def read_string(pointer):
    """The bytes of a string that stays the library's (a context's entry)."""
    return ctypes.string_at(pointer) if pointer else None
