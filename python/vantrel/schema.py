"""The schema (<vantrel/schema.h>, docs/schema.md): what a program needs to know of a parameter
or group before it reads or writes it.

    vantrel.describe("root.Audio.Volume")[0]["constraint"]   # {"range": "0-100", ...}
    vantrel.describe("root.Network")                         # the group and all below it
    vantrel.verdict("root.Audio.Volume", "150")              # (Verdict.CORRECTED, "100")

Each entry is a dict with exactly the members of the JSON text that vantrel_schema_to_json
writes for it, with the same values (json.loads of describe_json gives the same dicts). It is
copied out of the library's records; the schema is freed before the call returns.
"""

import ctypes
import enum

from . import _native
from . import options as _options
from .errors import Code, error_for
from .front import _arg, _lib

NAME_ONLY = 1  # VANTREL_SCHEMA_NAME_ONLY


class Verdict(enum.IntEnum):
    """VantrelSchemaVerdict: what a write of a value would do by the parameter's type."""

    ACCEPTED = 0
    REFUSED = 1
    CORRECTED = 2


class CSchemaInterval(ctypes.Structure):
    """VantrelSchemaInterval of <vantrel/schema.h>."""

    _fields_ = [
        ("min", ctypes.c_int),
        ("max", ctypes.c_int),
        ("has_max", ctypes.c_int),
    ]


_STRINGS = ctypes.POINTER(ctypes.c_void_p)


class CSchemaEntry(ctypes.Structure):
    """VantrelSchemaEntry of <vantrel/schema.h>; the enumerations are C ints."""

    _fields_ = [
        ("name", ctypes.c_void_p),
        ("backend", ctypes.c_int),
        ("kind", ctypes.c_int),
        ("type", ctypes.c_void_p),
        ("constraint", ctypes.c_int),
        ("interval_count", ctypes.c_size_t),
        ("intervals", ctypes.POINTER(CSchemaInterval)),
        ("option_count", ctypes.c_size_t),
        ("options", _STRINGS),
        ("min_length", ctypes.c_long),
        ("max_length", ctypes.c_long),
        ("default_value", ctypes.c_void_p),
        ("out_of_range", ctypes.c_int),
        ("can_read", ctypes.c_int),
        ("can_write", ctypes.c_int),
        ("can_create", ctypes.c_int),
        ("can_delete", ctypes.c_int),
        ("write_only", ctypes.c_int),
        ("constant", ctypes.c_int),
        ("description", ctypes.c_void_p),
        ("unit", ctypes.c_void_p),
        ("label_count", ctypes.c_size_t),
        ("label_values", _STRINGS),
        ("label_texts", _STRINGS),
        ("template_count", ctypes.c_size_t),
        ("templates", _STRINGS),
        ("max_instances", ctypes.c_long),
        ("watch", ctypes.c_int),
        ("declared_file", ctypes.c_void_p),
        ("declared_line", ctypes.c_uint),
    ]


_native.RECORDS["VantrelSchemaInterval"] = CSchemaInterval
_native.RECORDS["VantrelSchemaEntry"] = CSchemaEntry

_ENTRY_P = ctypes.POINTER(CSchemaEntry)
_OPTIONS_P = ctypes.POINTER(_native.COptions)
_TEXT_P = ctypes.POINTER(ctypes.c_void_p)

_native.declare({
    "vantrel_schema_describe": (ctypes.c_int, [ctypes.c_char_p, _OPTIONS_P, ctypes.c_uint,
                                               ctypes.POINTER(ctypes.c_void_p), _TEXT_P]),
    "vantrel_schema_count": (ctypes.c_size_t, [ctypes.c_void_p]),
    "vantrel_schema_entry": (_ENTRY_P, [ctypes.c_void_p, ctypes.c_size_t]),
    "vantrel_schema_free": (None, [ctypes.c_void_p]),
    "vantrel_schema_describe_json": (ctypes.c_int, [ctypes.c_char_p, _OPTIONS_P, _TEXT_P,
                                                    _TEXT_P]),
    "vantrel_schema_verdict": (ctypes.c_int, [_ENTRY_P, ctypes.c_char_p, _TEXT_P]),
})

_BACKENDS = ("legacy", "mapped")
_KINDS = ("parameter", "group", "dynamic-group", "instance")
_REFUSED, _CORRECTED = 1, 2
_OUT_OF_RANGE = {_REFUSED: "refused", _CORRECTED: "corrected"}
_WATCH = ("events", "polled", "writes-only")
_NO_CONSTRAINT, _RANGE, _OPTIONS, _LENGTH = 0, 1, 2, 3
_DYNAMIC_GROUP = 2


def _text(pointer):
    """A text of an entry as the JSON text has it: UTF-8, or else read as ISO-8859-1."""
    data = _native.read_string(pointer)
    if data is None:
        return None
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data.decode("iso-8859-1")


def _texts(array, count):
    return [_text(array[i]) for i in range(count)]


def _range_text(intervals):
    parts = []
    for iv in intervals:
        if iv["max"] is None:
            parts.append(f"{iv['min']}-")
        elif iv["max"] != iv["min"]:
            parts.append(f"{iv['min']}-{iv['max']}")
        else:
            parts.append(str(iv["min"]))
    return ",".join(parts)


def _constraint(e):
    if e.constraint == _RANGE:
        intervals = [{"min": iv.min, "max": iv.max if iv.has_max else None}
                     for iv in e.intervals[:e.interval_count]]
        return {"range": _range_text(intervals), "intervals": intervals}
    if e.constraint == _OPTIONS:
        return {"options": _texts(e.options, e.option_count)}
    if e.constraint == _LENGTH:
        return {"maxlen": e.max_length if e.max_length >= 0 else None,
                "minlen": e.min_length if e.min_length >= 0 else None}
    return None


def _entry(e):
    """The dict of one entry, member for member as vantrel_schema_to_json writes it."""
    dynamic = e.kind == _DYNAMIC_GROUP
    declared = _text(e.declared_file)
    if declared is not None and e.declared_line:
        declared = f"{declared}:{e.declared_line}"
    return {
        "name": _text(e.name),
        "backend": _BACKENDS[e.backend],
        "kind": _KINDS[e.kind],
        "type": _text(e.type),
        "constraint": _constraint(e),
        "default": _text(e.default_value),
        "out_of_range": _OUT_OF_RANGE.get(e.out_of_range),
        "access": {"read": bool(e.can_read), "write": bool(e.can_write),
                   "create": bool(e.can_create), "delete": bool(e.can_delete)},
        "write_only": bool(e.write_only),
        "constant": bool(e.constant),
        "description": _text(e.description),
        "unit": _text(e.unit),
        "labels": (dict(zip(_texts(e.label_values, e.label_count),
                            _texts(e.label_texts, e.label_count)))
                   if e.label_count else None),
        "templates": (_texts(e.templates, e.template_count)
                      if dynamic and e.template_count else None),
        "limits": ({"max_instances": e.max_instances}
                   if dynamic and e.max_instances >= 0 else None),
        "watch": _WATCH[e.watch],
        "declared": declared,
    }


def _failed(code, message, target):
    error = error_for(code or Code.ERR_FAILED, "describe", target)
    error.message = message
    return error


def _described(name, options, fields, flags, use):
    """Describes name, hands the schema to use(schema) and frees it on every path."""
    lib = _lib()
    record = _options.make(options, fields)
    schema = ctypes.c_void_p()
    message = ctypes.c_void_p()
    code = lib.vantrel_schema_describe(_arg(name, "name"), ctypes.byref(record), flags,
                                       ctypes.byref(schema), ctypes.byref(message))
    text = _native.take_string(message.value)
    try:
        if code != Code.OK:
            raise _failed(code, text and text.decode("utf-8", "replace"), name)
        return use(lib, schema.value)
    finally:
        if schema.value:
            lib.vantrel_schema_free(schema.value)


def describe(name, name_only=False, options=None, **fields):
    """The schema entries of name as a list of dicts: one for a parameter, for a group its own
    followed by every group, instance and parameter below it (only its own with name_only).
    Rights ("access") are options' uid's when the process is root, else the process's own.
    Raises NotFoundError when neither back end knows the name, VantrelError when vantreld does
    not answer for a name that is not mapped; the exception's message is the library's text."""
    def entries(lib, schema):
        return [_entry(lib.vantrel_schema_entry(schema, i).contents)
                for i in range(lib.vantrel_schema_count(schema))]

    return _described(name, options, fields, NAME_ONLY if name_only else 0, entries)


def describe_json(name, options=None, **fields):
    """The JSON text of name's schema (vantrel_schema_describe_json): the entry's object for a
    parameter, {"entries":[...]} for a group. Raises as describe does."""
    lib = _lib()
    record = _options.make(options, fields)
    json = ctypes.c_void_p()
    message = ctypes.c_void_p()
    code = lib.vantrel_schema_describe_json(_arg(name, "name"), ctypes.byref(record),
                                            ctypes.byref(json), ctypes.byref(message))
    text = _native.take_string(json.value)
    message_text = _native.take_string(message.value)
    if code != Code.OK:
        raise _failed(code, message_text and message_text.decode("utf-8", "replace"), name)
    return text.decode("utf-8")


def verdict(name, value, options=None, **fields):
    """What a write of value to the parameter name would do by its type and constraint, as
    (Verdict, corrected): corrected is the text that would be written for Verdict.CORRECTED,
    else None. Rights are not looked at; a constant is refused. Describes name first (blocks as
    describe does); the verdict itself asks no daemon."""
    data = _arg(value, "value")

    def judge(lib, schema):
        corrected = ctypes.c_void_p()
        outcome = lib.vantrel_schema_verdict(lib.vantrel_schema_entry(schema, 0), data,
                                             ctypes.byref(corrected))
        text = _native.take_string(corrected.value)
        return Verdict(outcome), (None if text is None else
                                  text.decode("utf-8", "surrogateescape"))

    return _described(name, options, fields, NAME_ONLY, judge)
