"""The front calls through the binding, inside vantrel-sandbox: vantreld with the example
definitions (examples/device.defs) and valstashd in front of the example configuration service
(examples/config-service), whose mapping moves root.Audio, root.Network.MTU and HostAlias and the
dynamic group root.Event.E there. Each case states a behaviour on both back ends where both have
it; a case that writes puts the old value back."""

import os
import tempfile
import threading
import unittest

import vantrel

NOBODY = {"uid": 65534, "gid": 65534}  # no group of the example access rights: read only
BOX = os.environ.get("VANTREL_SANDBOX_DIR", "")


def restore(test, name):
    before = vantrel.get_bytes(name)
    test.addCleanup(vantrel.set, name, before)


class ValuesTest(unittest.TestCase):
    def test_reads_either_back_end(self):
        table = [
            ("root.Brand.Brand", "ACME"),  # legacy
            ("root.Network.SubnetMask", "255.255.255.0"),  # legacy, beside mapped names
            ("root.Network.MTU", "1500"),  # mapped into a legacy group
            ("root.Audio.SampleRate", "48000"),  # mapped group
            ("root.Audio.Enabled", "yes"),  # mapped bool in its legacy words
            ("root.Event.E0.Delay", "0"),  # mapped dynamic group instance
            ("root.Image.I0.Name", "Camera"),  # legacy dynamic group instance
        ]
        for name, value in table:
            with self.subTest(name=name):
                self.assertEqual(vantrel.get(name), value)
                self.assertEqual(vantrel.get_bytes(name), value.encode())

    def test_writes_read_back_on_either_back_end(self):
        values = ["py-1", "", "spaces and = and ;", "Ünïcode ✓"]
        for name in ("root.Network.DNS.Domain", "root.Audio.Label"):
            restore(self, name)
            for value in values:
                with self.subTest(name=name, value=value):
                    vantrel.set(name, value)
                    self.assertEqual(vantrel.get(name), value)
                    self.assertEqual(vantrel.values(name.rsplit(".", 1)[0])[name], value)

    def test_bytes_that_are_not_utf8_come_back_unchanged(self):
        name = "root.Network.DNS.Domain"
        restore(self, name)
        vantrel.set(name, b"caf\xe9")
        self.assertEqual(vantrel.get_bytes(name), b"caf\xe9")
        self.assertEqual(vantrel.get(name), "caf\udce9")
        vantrel.set(name, vantrel.get(name))  # surrogateescape writes the same byte again
        self.assertEqual(vantrel.get_bytes(name), b"caf\xe9")
        self.assertEqual(vantrel.get_utf8(name), "café")  # taken as ISO-8859-1

    def test_options_of_a_parameter(self):
        table = [
            ("root.Audio.Volume", "type", "int:min=0,max=100"),  # from the mapping file
            ("root.Audio.Volume", "nosuchoption", ""),  # a mapping answers "" for it
            ("root.Network.HostName", "type", "hostname"),  # from the daemon
            ("root.Network.BootProto", "type", "enum:none,dhcp"),
        ]
        for name, option, value in table:
            with self.subTest(name=name, option=option):
                self.assertEqual(vantrel.option(name, option), value)
        with self.assertRaises(vantrel.NotFoundError):
            vantrel.option("root.Network.HostName", "nosuchoption")

    def test_a_corrected_mapped_integer_is_refused_but_written(self):
        restore(self, "root.Audio.Volume")
        for value, stored in (("150", "100"), ("-5", "0")):
            with self.subTest(value=value):
                with self.assertRaises(vantrel.ValueRefusedError):
                    vantrel.set("root.Audio.Volume", value)
                self.assertEqual(vantrel.get("root.Audio.Volume"), stored)


class ErrorsTest(unittest.TestCase):
    def test_each_failure_raises_its_code(self):
        long_name = "root." + "x" * 250  # 255 characters: accepted, and not found
        table = [
            ("unknown legacy name", lambda: vantrel.get("root.No.Such"), vantrel.NotFoundError,
             "get", "root.No.Such"),
            ("unknown name in a mapped group", lambda: vantrel.get("root.Audio.NoSuch"),
             vantrel.NotFoundError, "get", "root.Audio.NoSuch"),
            ("255 characters", lambda: vantrel.get(long_name), vantrel.NotFoundError, "get",
             long_name),
            ("256 characters", lambda: vantrel.get(long_name + "x"), vantrel.VantrelError, "get",
             long_name + "x"),
            ("legacy value refused", lambda: vantrel.set("root.Network.IPAddress", "zz"),
             vantrel.ValueRefusedError, "set", "root.Network.IPAddress"),
            ("legacy constant", lambda: vantrel.set("root.Brand.Brand", "x"),
             vantrel.SetRefusedError, "set", "root.Brand.Brand"),
            ("legacy write refused", lambda: vantrel.set("root.Network.HostName", "x", **NOBODY),
             vantrel.AccessError, "set", "root.Network.HostName"),
            ("mapped write refused", lambda: vantrel.set("root.Audio.Volume", "1", **NOBODY),
             vantrel.AccessError, "set", "root.Audio.Volume"),
            ("group file from a user", lambda: vantrel.load_group_file("/x.defs", **NOBODY),
             vantrel.AccessError, "load", "/x.defs"),
            ("legacy template unknown", lambda: vantrel.create("root.Image", "NoSuchTemplate"),
             vantrel.NoSuchGroupError, "create", "root.Image"),
            ("legacy instance exists",
             lambda: vantrel.create("root.Image", "ImageSource", instance=0),
             vantrel.CannotCreateError, "create", "root.Image"),
            ("mapped instance exists", lambda: vantrel.create("root.Event", "E", instance=0),
             vantrel.CannotCreateError, "create", "root.Event"),
            ("mapped instance missing", lambda: vantrel.delete("root.Event.E9"),
             vantrel.NoSuchGroupError, "delete", "root.Event.E9"),
            ("read of a missing mapped instance", lambda: vantrel.get("root.Event.E9.Delay"),
             vantrel.NoSuchGroupError, "get", "root.Event.E9.Delay"),
            ("legacy instance missing", lambda: vantrel.delete("root.Image.I7"),
             vantrel.VantrelError, "delete", "root.Image.I7"),
            ("listing of no group", lambda: vantrel.params("root.Nope"), vantrel.VantrelError,
             "list", "root.Nope"),
            ("name/value list of no group", lambda: vantrel.values("root.Nope"),
             vantrel.VantrelError, "values", "root.Nope"),
            ("mapped bool word", lambda: vantrel.set("root.Audio.Enabled", "maybe"),
             vantrel.VantrelError, "set", "root.Audio.Enabled"),
            ("group file missing", lambda: vantrel.load_group_file("/nonexistent.defs"),
             vantrel.VantrelError, "load", "/nonexistent.defs"),
        ]
        for case, call, cls, operation, target in table:
            with self.subTest(case=case):
                with self.assertRaises(vantrel.VantrelError) as caught:
                    call()
                error = caught.exception
                self.assertIs(type(error), cls)
                self.assertEqual((error.operation, error.target), (operation, target))
                self.assertEqual(error.strerror, vantrel.strerror(error.code))
                if cls is vantrel.VantrelError:
                    self.assertEqual(error.code, vantrel.Code.ERR_FAILED)

    def test_arguments_c_cannot_carry_are_refused_before_any_call(self):
        table = [
            (lambda: vantrel.get("root.Network.HostName\0.x"), ValueError),
            (lambda: vantrel.set("root.Network.DNS.Domain", "a\0b"), ValueError),
            (lambda: vantrel.get(None), TypeError),
            (lambda: vantrel.set("root.Network.DNS.Domain", 5), TypeError),
            (lambda: vantrel.get("root.Network.HostName", uid=2**32), ValueError),
            (lambda: vantrel.get("root.Network.HostName", uid=-1), ValueError),
            (lambda: vantrel.get("root.Network.HostName", instance=2**31), ValueError),
            (lambda: vantrel.get("root.Network.HostName", uid="0"), TypeError),
            (lambda: vantrel.get("root.Network.HostName", legacyonly=True), TypeError),
            (lambda: vantrel.get("root.Network.HostName", options={"uid": 0}), TypeError),
        ]
        restore(self, "root.Network.DNS.Domain")
        for index, (call, cls) in enumerate(table):
            with self.subTest(row=index):
                with self.assertRaises(cls):
                    call()
        self.assertNotEqual(vantrel.get("root.Network.DNS.Domain"), "a")


class OptionsTest(unittest.TestCase):
    def test_an_options_object_and_keywords_over_it(self):
        nobody = vantrel.Options(**NOBODY)
        self.assertEqual(nobody.uid, 65534)
        self.assertIsNone(nobody.instance)
        self.assertEqual(nobody.replace(uid=0), vantrel.Options(uid=0, gid=65534))
        restore(self, "root.Network.DNS.Domain")
        with self.assertRaises(vantrel.AccessError):
            vantrel.set("root.Network.DNS.Domain", "by-nobody", options=nobody)
        vantrel.set("root.Network.DNS.Domain", "by-root", options=nobody, uid=0, gid=0)
        self.assertEqual(vantrel.get("root.Network.DNS.Domain", options=nobody), "by-root")

    def test_reset_values_fill_what_is_not_given(self):
        record = vantrel.Options(quiet=True).to_c()
        self.assertEqual((record.uid, record.gid), (os.geteuid(), os.getegid()))
        self.assertEqual((record.instance, record.syncMode, record.quiet), (-1, 0, 1))
        self.assertEqual(record.marker, 0xBEEF)

    def test_legacy_only_keeps_listings_on_the_daemon(self):
        both = vantrel.params("root.Network")
        legacy = vantrel.params("root.Network", legacy_only=True)
        self.assertEqual(sorted(set(both) - set(legacy)),
                         ["root.Network.HostAlias", "root.Network.MTU"])
        self.assertNotIn("root.Network.MTU", vantrel.values("root.Network", legacy_only=True))
        with self.assertRaises(vantrel.VantrelError):  # root.Audio is wholly mapped
            vantrel.params("root.Audio", legacy_only=True)


class ListingsTest(unittest.TestCase):
    def test_parameters_and_groups_of_both_back_ends(self):
        self.assertEqual(vantrel.params("root.Audio"), [
            "root.Audio.DeviceName", "root.Audio.Enabled", "root.Audio.Label",
            "root.Audio.SampleRate", "root.Audio.SerialNumber", "root.Audio.Volume"])
        self.assertEqual(vantrel.groups("root"), [
            "root.Audio", "root.Brand", "root.Event", "root.Image", "root.IOPort",
            "root.Network", "root.Storage", "root.Time"])
        network = vantrel.params("root.Network")
        self.assertIn("root.Network.MTU", network)
        self.assertIn("root.Network.IPv6.Enabled", network)
        self.assertEqual(len(network), len(set(network)))

    def test_name_value_lists_match_single_reads(self):
        for group in ("root.Audio", "root.Network", "root.Event.E0", "root.Image.I0"):
            with self.subTest(group=group):
                entries = vantrel.values(group)
                self.assertEqual(list(entries), vantrel.params(group))
                for name, value in entries.items():
                    self.assertEqual(value, vantrel.get(name), name)

    def test_an_empty_mapped_value_is_empty_in_the_list(self):
        restore(self, "root.Event.E0.Name")
        vantrel.set("root.Event.E0.Name", "")
        self.assertEqual(vantrel.values("root.Event.E0")["root.Event.E0.Name"], "")
        vantrel.set("root.Event.E0.Name", "front door")
        self.assertEqual(vantrel.values("root.Event.E0")["root.Event.E0.Name"], "front door")

    def test_mapped_values_the_caller_may_not_read_are_left_out(self):
        # SerialNumber is readable by everyone; no example value is hidden from nobody.
        self.assertEqual(vantrel.values("root.Audio", **NOBODY), vantrel.values("root.Audio"))


class InstancesTest(unittest.TestCase):
    def test_create_read_delete_on_either_back_end(self):
        table = [
            ("root.Image", "ImageSource", 5, "I5", "Name", "Camera"),
            ("root.Event", "E", 3, "E3", "Enabled", "no"),
        ]
        for group, template, number, made, param, value in table:
            with self.subTest(group=group):
                self.assertEqual(vantrel.create(group, template, instance=number), made)
                instance = f"{group}.{made}"
                self.assertIn(instance, vantrel.groups(group))
                self.assertEqual(vantrel.get(f"{instance}.{param}"), value)
                vantrel.delete(instance)
                self.assertNotIn(instance, vantrel.groups(group))

    def test_any_instance_number(self):
        made = vantrel.create("root.Image", "ImageSource")
        self.addCleanup(vantrel.delete, f"root.Image.{made}")
        self.assertRegex(made, r"^I[1-7]$")


class SyncTest(unittest.TestCase):
    def read(self, name):
        with open(os.path.join(BOX, name), encoding="utf-8", errors="replace") as f:
            return f.read()

    def test_sync_persists_the_daemons_values(self):
        restore(self, "root.Network.DNS.Domain")
        vantrel.set("root.Network.DNS.Domain", "synced.example")
        vantrel.sync()
        self.assertIn("synced.example", self.read("vantreld.state"))

    def test_sync_mode_syncs_the_service_after_a_mapped_write(self):
        restore(self, "root.Audio.DeviceName")
        vantrel.set("root.Audio.DeviceName", "unsynced name")
        self.assertNotIn("unsynced name", self.read("example-service.values"))
        vantrel.set("root.Audio.DeviceName", "synced name", sync_mode=10)
        self.assertIn("synced name", self.read("example-service.values"))


class GroupFileTest(unittest.TestCase):
    def test_a_group_file_loaded_at_run_time(self):
        with tempfile.NamedTemporaryFile("w", suffix=".defs", dir=BOX) as defs:
            # An existing group opened again: the other cases' listings of root stay as they are.
            defs.write('[group root.Storage]\nPython.Greeting string "hello"\n')
            defs.flush()
            os.chmod(defs.name, 0o644)
            vantrel.load_group_file(defs.name)
        self.assertEqual(vantrel.get("root.Storage.Python.Greeting"), "hello")
        self.assertEqual(vantrel.values("root.Storage.Python"),
                         {"root.Storage.Python.Greeting": "hello"})


class ThreadsTest(unittest.TestCase):
    def test_threads_call_at_once(self):
        names = {"root.Brand.Brand": "ACME", "root.Audio.SampleRate": "48000",
                 "root.Network.MTU": "1500", "root.Image.I0.Name": "Camera"}
        wrong, errors = [], []

        def reader():
            try:
                for _ in range(25):
                    for name, value in names.items():
                        got = vantrel.get(name)
                        if got != value:
                            wrong.append((name, got))
            except vantrel.VantrelError as e:
                errors.append(e)

        threads = [threading.Thread(target=reader) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
            self.assertFalse(t.is_alive(), "a reader did not finish in 120 s")
        self.assertEqual((wrong, errors), ([], []))


if __name__ == "__main__":
    unittest.main()
