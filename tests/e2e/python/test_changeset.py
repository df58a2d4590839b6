"""Change sets through the binding, inside vantrel-sandbox against the real vantreld with the
example definitions (examples/device.defs): every fault from one validate with nothing written,
a commit seen whole, a confirmed commit rolled back unless confirmed and confirmable by its
user only, and a closed change set refusing further use."""

import os
import time
import unittest

import vantrel

NET = ["root.Network.IPAddress", "root.Network.SubnetMask", "root.Network.DefaultRouter"]
OTHER = 3103  # a user of no group of the example rights


def snapshot():
    return {name: vantrel.get(name) for name in NET + ["root.Network.BootProto"]}


def wait_until(done, seconds, what):
    scale = float(os.environ.get("VANTREL_TEST_TIMEOUT_SCALE", "1") or 1)
    end = time.monotonic() + seconds * scale * (3 if os.environ.get("VANTREL_TEST_ASAN") else 1)
    pause = 0.001
    while not done():
        if time.monotonic() > end:
            raise AssertionError(f"{what} did not happen within {seconds} s")
        time.sleep(pause)
        pause = min(pause * 2, 0.05)


def as_other_user(call):
    """call() in a child process of uid and gid OTHER; its exception's type name, or None."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        outcome = b"None"
        try:
            os.setgroups([])
            os.setgid(OTHER)
            os.setuid(OTHER)
            call()
        except BaseException as e:  # noqa: B902 - reported to the parent by name
            outcome = type(e).__name__.encode()
        os.write(write, outcome)
        os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as f:
        outcome = f.read().decode()
    os.waitpid(pid, 0)
    return None if outcome == "None" else outcome


class ChangeSetTest(unittest.TestCase):
    def setUp(self):
        self.before = snapshot()

    def tearDown(self):
        with vantrel.ChangeSet() as cs:
            for name, value in self.before.items():
                cs.set(name, value)
            cs.commit()

    def test_validate_gives_every_fault_and_writes_nothing(self):
        with vantrel.ChangeSet() as cs:
            cs.set("root.Network.IPAddress", "10.0.0.7")  # fine
            cs.set("root.Network.SubnetMask", "255.0.0.999")  # not an ip
            cs.set("root.Network.BootProto", "bootp")  # outside its enum
            cs.set("root.Network.NoSuch", "x")
            cs.set("root.Brand.Brand", "Other")  # a constant
            faults = cs.validate()
            self.assertEqual([(f.index, f.code, f.name) for f in faults], [
                (1, vantrel.Code.ERR_VALUE, "root.Network.SubnetMask"),
                (2, vantrel.Code.ERR_VALUE, "root.Network.BootProto"),
                (3, vantrel.Code.ERR_NOT_FOUND, "root.Network.NoSuch"),
                (4, vantrel.Code.ERR_SET_REFUSED, "root.Brand.Brand"),
            ])
            self.assertTrue(all(f.message for f in faults), faults)
            self.assertEqual(snapshot(), self.before)
            with self.assertRaises(vantrel.ChangeSetFaultsError) as raised:
                cs.commit()
            self.assertEqual([f.name for f in raised.exception.faults],
                             [f.name for f in faults])
            self.assertEqual(snapshot(), self.before)

    def test_a_commit_applies_every_name(self):
        values = ["10.1.2.3", "255.255.0.0", "10.1.0.1"]
        with vantrel.ChangeSet() as cs:
            for name, value in zip(NET, values):
                cs.set(name, value)
            self.assertEqual(cs.validate(), [])
            change_id = cs.commit()
        self.assertGreater(change_id, 0)
        self.assertEqual([vantrel.get(n) for n in NET], values)
        # Not pending: a plain commit has nothing to confirm.
        with self.assertRaises(vantrel.NotFoundError):
            vantrel.confirm(change_id)

    def test_a_confirmed_commit_rolls_back_unless_its_user_confirms(self):
        with vantrel.ChangeSet() as cs:
            cs.set("root.Network.IPAddress", "10.5.5.5")
            change_id = cs.commit(confirm=1)
        self.assertEqual(vantrel.get("root.Network.IPAddress"), "10.5.5.5")
        wait_until(lambda: vantrel.get("root.Network.IPAddress") == self.before[NET[0]], 10,
                   "the roll-back of an unconfirmed commit")
        with self.assertRaises(vantrel.NotFoundError):
            vantrel.confirm(change_id)

        with vantrel.ChangeSet() as cs:
            cs.set("root.Network.IPAddress", "10.6.6.6")
            change_id = cs.commit(confirm=60)
        for call in (vantrel.confirm, vantrel.cancel):
            self.assertEqual(as_other_user(lambda: call(change_id)), "AccessError")
        self.assertEqual(as_other_user(lambda: vantrel.ChangeSet().commit(confirm=30)),
                         "ChangeSetPendingError")
        vantrel.confirm(change_id)
        with self.assertRaises(vantrel.NotFoundError):
            vantrel.cancel(change_id)
        self.assertEqual(vantrel.get("root.Network.IPAddress"), "10.6.6.6")

        with vantrel.ChangeSet() as cs:
            cs.set("root.Network.IPAddress", "10.7.7.7")
            change_id = cs.commit(confirm=60)
        vantrel.cancel(change_id)
        self.assertEqual(vantrel.get("root.Network.IPAddress"), "10.6.6.6")

    def test_instances_are_created_and_set_in_one_change_set(self):
        with vantrel.ChangeSet() as cs:
            cs.create("root.Image", "ImageSource", instance=5)
            cs.set("root.Image.I5.Name", "From a change set")
            cs.commit()
        self.addCleanup(vantrel.delete, "root.Image.I5")
        self.assertEqual(vantrel.get("root.Image.I5.Name"), "From a change set")
        with vantrel.ChangeSet() as cs:
            cs.delete("root.Image.I5")
            cs.create("root.Image", "ImageSource", instance=0)  # exists already
            self.assertEqual([(f.index, f.code) for f in cs.validate()],
                             [(1, vantrel.Code.ERR_CANNOT_CREATE)])
        self.assertEqual(vantrel.get("root.Image.I5.Name"), "From a change set")

    def test_closed_change_sets_and_long_windows_are_refused(self):
        with vantrel.ChangeSet() as cs:
            self.assertEqual(cs.validate(), [])
        with self.assertRaises(ValueError):
            cs.set("root.Network.IPAddress", "10.0.0.1")
        with self.assertRaises(ValueError):
            vantrel.ChangeSet().commit(confirm=vantrel.changeset.CONFIRM_MAX + 1)


if __name__ == "__main__":
    unittest.main()
