"""The schema through the binding, inside vantrel-sandbox: the entries read from the library's
records are the JSON text of the C call (as vantrelclient describe --json prints it) for every
name of the example device, a single name and a group alone, rights for another user, the
library's message for an unknown name, and the verdict of writes on both back ends."""

import json
import subprocess
import unittest

import vantrel
from vantrel import Verdict

NOBODY = {"uid": 65534, "gid": 65534}


def client_json(*args):
    done = subprocess.run(["vantrelclient", "describe", *args, "--json"], capture_output=True,
                          text=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError(f"vantrelclient describe {args}: {done.returncode} {done.stderr}")
    return json.loads(done.stdout)


class SchemaTest(unittest.TestCase):
    def test_every_entry_of_the_device_is_the_c_calls_json(self):
        entries = vantrel.describe("root")
        self.assertEqual(entries, client_json("root")["entries"])
        self.assertEqual(entries, json.loads(vantrel.describe_json("root"))["entries"])
        # The comparison reaches every part of a record: both back ends, every kind, ranges
        # with and without an upper bound, word lists, labels, templates, limits, lines.
        self.assertEqual({e["backend"] for e in entries}, {"legacy", "mapped"})
        self.assertEqual({e["kind"] for e in entries},
                         {"parameter", "group", "dynamic-group", "instance"})
        constraints = {next(iter(e["constraint"])) for e in entries if e["constraint"]}
        self.assertEqual(constraints, {"range", "options"})
        for member in ("labels", "templates", "limits", "default", "unit", "declared"):
            with self.subTest(member=member):
                self.assertTrue(any(e[member] is not None for e in entries), member)

    def test_a_name_alone_and_for_another_user(self):
        table = [
            ("root.Audio.Volume", {}, []),
            ("root.Image.I0.Appearance.Rotation", {}, []),
            ("root.Network", {"name_only": True}, None),  # the group alone
            ("root.Network.HostName", NOBODY, ["--uid", "65534", "--gid", "65534"]),
        ]
        for name, kwargs, flags in table:
            with self.subTest(name=name, kwargs=kwargs):
                entries = vantrel.describe(name, **kwargs)
                self.assertEqual(len(entries), 1)
                if not kwargs.get("name_only"):
                    self.assertEqual(entries[0], client_json(name, *flags))
                self.assertEqual(entries[0]["name"], name)
        self.assertEqual(vantrel.describe("root.Network.HostName", **NOBODY)[0]["access"],
                         {"read": True, "write": False, "create": False, "delete": False})
        self.assertTrue(vantrel.describe("root.Network.HostName")[0]["access"]["write"])

    def test_an_unknown_name_raises_with_the_librarys_message(self):
        for call in (vantrel.describe, vantrel.describe_json):
            with self.subTest(call=call.__name__):
                with self.assertRaises(vantrel.NotFoundError) as raised:
                    call("root.No.Such")
                self.assertEqual(raised.exception.message, "no parameter or group root.No.Such")

    def test_the_verdict_of_a_write_on_either_back_end(self):
        table = [
            ("root.Audio.Volume", "50", Verdict.ACCEPTED, None),
            ("root.Audio.Volume", "150", Verdict.CORRECTED, "100"),  # mapped: moved to its bound
            ("root.Audio.Volume", "-5", Verdict.CORRECTED, "0"),
            ("root.Image.I0.Appearance.Rotation", "90", Verdict.ACCEPTED, None),
            ("root.Image.I0.Appearance.Rotation", "91", Verdict.REFUSED, None),  # legacy
            ("root.Network.BootProto", "none", Verdict.ACCEPTED, None),
            ("root.Network.BootProto", "bootp", Verdict.REFUSED, None),
            ("root.Brand.Brand", "ACME", Verdict.REFUSED, None),  # a constant
        ]
        for name, value, verdict, corrected in table:
            with self.subTest(name=name, value=value):
                self.assertEqual(vantrel.verdict(name, value), (verdict, corrected))
        with self.assertRaises(vantrel.NotFoundError):
            vantrel.verdict("root.No.Such", "1")


if __name__ == "__main__":
    unittest.main()
