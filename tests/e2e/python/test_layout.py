"""The records and codes the binding declares again in Python, against what the C compiler makes
of <vantrel/vantrel.h> (layout_probe): the same fields in the same order at the same offsets
with the same sizes, the same record sizes, the same code values."""

import ctypes
import os
import pickle
import subprocess
import unittest

import vantrel
from vantrel import _native, changeset, schema, watch

# The constants the binding spells again, by their C names.
CONSTANTS = {
    **{f"VANTREL_WATCH_{b.name}": int(b) for b in watch.Backend},
    "VANTREL_WATCH_BACKENDS": watch.BACKENDS,
    **{f"VANTREL_WATCH_{k.name}": int(k) for k in watch.Kind},
    "VANTREL_WATCH_OLD_KNOWN": watch.OLD_KNOWN,
    "VANTREL_WATCH_MASKED": watch.MASKED,
    "VANTREL_WATCH_HAS_ORIGIN": watch.HAS_ORIGIN,
    "VANTREL_WATCH_GAP_OVERFLOW": watch.GAP_OVERFLOW,
    "VANTREL_WATCH_GAP_RIGHTS": watch.GAP_RIGHTS,
    "VANTREL_WATCH_REFUSED_TOO_OLD": watch.REFUSED_TOO_OLD,
    "VANTREL_WATCH_REFUSED_OTHER_EPOCH": watch.REFUSED_OTHER_EPOCH,
    "VANTREL_WATCH_REFUSED_AHEAD": watch.REFUSED_AHEAD,
    "VANTREL_SCHEMA_NAME_ONLY": schema.NAME_ONLY,
    "VANTREL_SCHEMA_ACCEPTED": schema.Verdict.ACCEPTED,
    "VANTREL_SCHEMA_VERDICT_REFUSED": schema.Verdict.REFUSED,
    "VANTREL_SCHEMA_VERDICT_CORRECTED": schema.Verdict.CORRECTED,
    "VANTREL_SCHEMA_LEGACY": schema._BACKENDS.index("legacy"),
    "VANTREL_SCHEMA_MAPPED": schema._BACKENDS.index("mapped"),
    "VANTREL_SCHEMA_PARAMETER": schema._KINDS.index("parameter"),
    "VANTREL_SCHEMA_GROUP": schema._KINDS.index("group"),
    "VANTREL_SCHEMA_DYNAMIC_GROUP": schema._DYNAMIC_GROUP,
    "VANTREL_SCHEMA_INSTANCE": schema._KINDS.index("instance"),
    "VANTREL_SCHEMA_NO_CONSTRAINT": schema._NO_CONSTRAINT,
    "VANTREL_SCHEMA_RANGE": schema._RANGE,
    "VANTREL_SCHEMA_OPTIONS": schema._OPTIONS,
    "VANTREL_SCHEMA_LENGTH": schema._LENGTH,
    "VANTREL_SCHEMA_REFUSED": schema._REFUSED,
    "VANTREL_SCHEMA_CORRECTED": schema._CORRECTED,
    "VANTREL_SCHEMA_WATCH_EVENTS": schema._WATCH.index("events"),
    "VANTREL_SCHEMA_WATCH_POLLED": schema._WATCH.index("polled"),
    "VANTREL_SCHEMA_WATCH_WRITES_ONLY": schema._WATCH.index("writes-only"),
    "VANTREL_CHANGESET_CONFIRMED": changeset.CONFIRMED,
    "VANTREL_CHANGESET_CONFIRM_MAX": changeset.CONFIRM_MAX,
}


def probe():
    out = subprocess.run([os.environ["VANTREL_LAYOUT_PROBE"]], check=True, capture_output=True,
                         text=True).stdout
    sizes, fields, codes, constants = {}, {}, {}, {}
    for line in out.splitlines():
        kind, *rest = line.split()
        if kind == "size":
            sizes[rest[0]] = int(rest[1])
        elif kind == "field":
            fields.setdefault(rest[0], []).append((rest[1], int(rest[2]), int(rest[3])))
        elif kind == "code":
            codes[rest[0]] = int(rest[1])
        elif kind == "const":
            constants[rest[0]] = int(rest[1])
    return sizes, fields, codes, constants


class LayoutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sizes, cls.fields, cls.codes, cls.constants = probe()

    def test_records_match_the_headers(self):
        self.assertEqual(set(self.sizes), set(_native.RECORDS))
        for name, record in _native.RECORDS.items():
            with self.subTest(record=name):
                self.assertEqual(ctypes.sizeof(record), self.sizes[name])
                ours = [(f, getattr(record, f).offset, getattr(record, f).size)
                        for f, _ in record._fields_]
                self.assertEqual(ours, self.fields[name])

    def test_codes_match_the_header(self):
        ours = {f"VANTREL_{c.name}": int(c) for c in vantrel.Code}
        self.assertEqual(ours, self.codes)

    def test_constants_match_the_headers(self):
        self.assertEqual({name: int(value) for name, value in CONSTANTS.items()},
                         self.constants)

    def test_every_code_has_its_exception_and_the_library_text(self):
        table = [
            (vantrel.Code.ERR_FAILED, vantrel.VantrelError, "operation failed"),
            (vantrel.Code.ERR_NOT_FOUND, vantrel.NotFoundError, "not found"),
            (vantrel.Code.ERR_BUFFER_TOO_SMALL, vantrel.BufferTooSmallError, "buffer too small"),
            (vantrel.Code.ERR_NO_SUCH_GROUP, vantrel.NoSuchGroupError,
             "no such group, instance or template"),
            (vantrel.Code.ERR_ACCESS, vantrel.AccessError, "access refused"),
            (vantrel.Code.ERR_VALUE, vantrel.ValueRefusedError, "value refused"),
            (vantrel.Code.ERR_SET_REFUSED, vantrel.SetRefusedError, "set refused"),
            (vantrel.Code.ERR_CANNOT_CREATE, vantrel.CannotCreateError,
             "instance cannot be created"),
            (vantrel.Code.ERR_CHANGESET_FAULTS, vantrel.ChangeSetFaultsError,
             "change set refused: see its faults"),
            (vantrel.Code.ERR_CHANGESET_CONFLICT, vantrel.ChangeSetConflictError,
             "change set conflict: an expectation no longer holds"),
            (vantrel.Code.ERR_CHANGESET_PENDING, vantrel.ChangeSetPendingError,
             "another user's confirmed commit is pending"),
            (vantrel.Code.ERR_CHANGESET_MAPPED, vantrel.ChangeSetMappedError,
             "mapped names in change sets are not supported yet"),
            (vantrel.Code.ERR_CHANGESET_UNDO, vantrel.ChangeSetUndoError,
             "a failed change set's mapped writes are not all taken back"),
            (vantrel.Code.ERR_CHANGESET_FALLBACK, vantrel.ChangeSetFallbackError,
             "applied one by one: the parameter daemon does not speak change sets"),
        ]
        self.assertEqual(len(table), len(vantrel.Code) - 1)
        for code, cls, text in table:
            with self.subTest(code=code.name):
                error = vantrel.errors.error_for(code, "get", "root.X")
                self.assertIs(type(error), cls)
                self.assertEqual(error.code, code)
                self.assertEqual(error.strerror, text)
                self.assertEqual(str(error), f"get root.X: {text} ({int(code)})")
        copy = pickle.loads(pickle.dumps(vantrel.errors.error_for(-5, "set", "root.X")))
        self.assertEqual((type(copy), copy.code, str(copy)),
                         (vantrel.AccessError, vantrel.Code.ERR_ACCESS,
                          "set root.X: access refused (-5)"))
        odd = vantrel.errors.error_for(-99, "sync")
        self.assertIs(type(odd), vantrel.VantrelError)
        self.assertEqual((odd.code, odd.strerror, str(odd)), (-99, "unknown error",
                                                              "sync: unknown error (-99)"))


if __name__ == "__main__":
    unittest.main()
