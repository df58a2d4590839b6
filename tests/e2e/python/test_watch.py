"""Watches through the binding, inside vantrel-sandbox against the real vantreld and valstashd
with the example service: a snapshot then every write on either back end with its values and
writer, the process's own tag telling its writes from another's, a resumed watch going on after
its token, a token the daemon cannot go on from refused with a fresh snapshot, and change-set
expectations on a watch token conflicting after a racing write."""

import os
import select
import subprocess
import sys
import time
import unittest

import vantrel
from vantrel import Backend, Kind

LEGACY_NAME = "root.Network.DNS.Domain"
MAPPED_NAME = "root.Audio.Label"  # the example service's, through valstashd
BOTH = [LEGACY_NAME, MAPPED_NAME]


def seconds(base):
    scale = float(os.environ.get("VANTREL_TEST_TIMEOUT_SCALE", "1") or 1)
    return base * scale * (3 if os.environ.get("VANTREL_TEST_ASAN") else 1)


def events_until(watch, done, what, timeout=10):
    """The events of watch up to and with the one for which done(event, so_far) is true,
    waiting on its descriptor; fails naming what did not come within the bound."""
    end = time.monotonic() + seconds(timeout)
    taken = []
    while True:
        for event in watch:
            taken.append(event)
            if done(event, taken):
                return taken
        left = end - time.monotonic()
        if left <= 0:
            raise AssertionError(f"{what} did not come within {timeout} s; got "
                                 f"{[(e.backend.name, e.kind_name, e.name) for e in taken]}")
        select.select([watch], [], [], left)


def snapshot_ends(count):
    return lambda e, taken: sum(x.kind == Kind.SNAPSHOT_END for x in taken) == count


def sets_of(names):
    def done(event, taken):
        return {e.name for e in taken if e.kind == Kind.SET} >= set(names)
    return done


def write_elsewhere(name, value):
    """name set to value by another process: its pid."""
    code = "import os, sys, vantrel; vantrel.set(sys.argv[1], sys.argv[2]); print(os.getpid())"
    done = subprocess.run([sys.executable, "-c", code, name, value], capture_output=True,
                          text=True, timeout=seconds(30))
    if done.returncode != 0:
        raise AssertionError(f"the writer failed: {done.stderr}")
    return int(done.stdout)


class WatchTest(unittest.TestCase):
    def setUp(self):
        for name in BOTH + ["root.Network.DNS.Servers", "root.Network.HostName"]:
            self.addCleanup(vantrel.set, name, vantrel.get_bytes(name))

    def watch(self, prefixes, **kwargs):
        w = vantrel.Watch(prefixes, **kwargs)
        self.addCleanup(w.close)
        return w

    def test_a_write_on_either_back_end_comes_with_its_values_and_writer(self):
        w = self.watch(BOTH)
        before = {name: vantrel.get(name) for name in BOTH}
        snapshot = events_until(w, snapshot_ends(2), "the snapshot of both back ends")
        self.assertEqual({e.name: e.value for e in snapshot if e.kind == Kind.VALUE}, before)
        self.assertEqual({e.backend for e in snapshot if e.kind == Kind.EPOCH}, set(Backend))

        own_tag = vantrel.client_tag()
        self.assertIsNotNone(own_tag)
        vantrel.set(LEGACY_NAME, "watched.example")
        vantrel.set(MAPPED_NAME, "watched-label")
        sets = {e.name: e for e in events_until(w, sets_of(BOTH), "both sets")
                if e.kind == Kind.SET}
        for name, value, backend in ((LEGACY_NAME, "watched.example", Backend.LEGACY),
                                     (MAPPED_NAME, "watched-label", Backend.CACHE)):
            with self.subTest(name=name):
                e = sets[name]
                self.assertEqual((e.backend, e.value, e.old_value, e.merged),
                                 (backend, value, before[name], 1))
                self.assertEqual((e.origin_uid, e.origin_pid), (os.geteuid(), os.getpid()))
                self.assertEqual(w.token(backend), e.token)
        self.assertEqual(sets[LEGACY_NAME].origin_tag, own_tag)

        # Another process's write: its pid and a tag that is not this process's.
        pid = write_elsewhere(LEGACY_NAME, "elsewhere.example")
        e = events_until(w, sets_of([LEGACY_NAME]), "the other process's set")[-1]
        self.assertEqual((e.value, e.old_value, e.origin_pid), ("elsewhere.example",
                                                                "watched.example", pid))
        self.assertNotEqual(e.origin_tag, own_tag)
        self.assertEqual(e.seq_first, sets[LEGACY_NAME].seq_last + 1)

    def test_a_resumed_watch_goes_on_after_its_token(self):
        first = self.watch(BOTH)
        events_until(first, snapshot_ends(2), "the first snapshot")
        vantrel.set(LEGACY_NAME, "before.example")
        vantrel.set(MAPPED_NAME, "before")
        events_until(first, sets_of(BOTH), "the sets before the token")
        tokens = first.tokens()
        self.assertEqual(set(tokens), set(Backend))
        first.close()

        vantrel.set(LEGACY_NAME, "after.example")
        vantrel.set(MAPPED_NAME, "after")
        taken = events_until(self.watch(BOTH, resume=tokens), sets_of(BOTH),
                             "the sets after the token")
        self.assertEqual([e for e in taken if e.kind in (Kind.VALUE, Kind.RESUME_REFUSED,
                                                         Kind.GAP)], [])
        sets = {e.name: e for e in taken if e.kind == Kind.SET}
        self.assertEqual((sets[LEGACY_NAME].value, sets[LEGACY_NAME].seq_first),
                         ("after.example", tokens[Backend.LEGACY].seq + 1))
        self.assertEqual((sets[MAPPED_NAME].value, sets[MAPPED_NAME].seq_first),
                         ("after", tokens[Backend.CACHE].seq + 1))

    def test_a_token_the_daemon_cannot_go_on_from_gives_a_fresh_snapshot(self):
        w = self.watch([LEGACY_NAME], backends=[Backend.LEGACY])
        events_until(w, snapshot_ends(1), "the snapshot")
        vantrel.set(LEGACY_NAME, "resync.example")
        events_until(w, sets_of([LEGACY_NAME]), "the set")
        epoch, seq = w.token()
        table = [
            ("ahead of the daemon", vantrel.Token(epoch, seq + 1000),
             vantrel.watch.REFUSED_AHEAD),
            ("another epoch", vantrel.Token(epoch ^ 1, seq), vantrel.watch.REFUSED_OTHER_EPOCH),
        ]
        for what, token, reason in table:
            with self.subTest(what):
                taken = events_until(self.watch([LEGACY_NAME], backends=[Backend.LEGACY],
                                                resume=token),
                                     snapshot_ends(1), "the fresh snapshot")
                refused, value, end = [e for e in taken if e.kind != Kind.EPOCH]
                self.assertEqual([e.kind for e in (refused, value, end)],
                                 [Kind.RESUME_REFUSED, Kind.VALUE, Kind.SNAPSHOT_END])
                self.assertEqual(refused.reason, reason)
                self.assertEqual((value.name, value.value), (LEGACY_NAME, "resync.example"))

    def test_an_expectation_on_a_token_conflicts_after_a_racing_write(self):
        w = self.watch(["root.Network.DNS"], backends=[Backend.LEGACY])
        events_until(w, snapshot_ends(1), "the snapshot")
        servers = vantrel.get("root.Network.DNS.Servers")

        def change_set(token):
            cs = vantrel.ChangeSet()
            self.addCleanup(cs.close)
            cs.set("root.Network.DNS.Servers", "10.9.9.9")
            cs.expect("root.Network.DNS", token)
            return cs

        token = w.token()
        vantrel.set("root.Network.HostName", "outside-the-prefix")  # no conflict
        self.assertEqual(change_set(token).validate(), [])

        write_elsewhere(LEGACY_NAME, "racing.example")
        cs = change_set(token)
        self.assertEqual([(f.index, f.code) for f in cs.validate()],
                         [(1, vantrel.Code.ERR_CHANGESET_CONFLICT)])
        with self.assertRaises(vantrel.ChangeSetConflictError):
            cs.commit()
        self.assertEqual(vantrel.get("root.Network.DNS.Servers"), servers)

        # Seen the racing write, the program decides again from the newer token.
        events_until(w, sets_of([LEGACY_NAME]), "the racing set")
        change_set(w.token()).commit()
        self.assertEqual(vantrel.get("root.Network.DNS.Servers"), "10.9.9.9")

    def test_wait_returns_once_an_event_is_there(self):
        w = self.watch([LEGACY_NAME], backends=[Backend.LEGACY])
        events_until(w, snapshot_ends(1), "the snapshot")
        self.assertFalse(w.wait(0))
        self.assertIsNone(w.next())
        self.assertFalse(w.polling())  # vantreld speaks watch
        vantrel.set(LEGACY_NAME, "waited.example")
        self.assertTrue(w.wait(seconds(10)))
        e = w.next()
        self.assertEqual((e.kind, e.name, e.value), (Kind.SET, LEGACY_NAME, "waited.example"))

    def test_arguments_c_cannot_take_and_a_closed_watch_are_refused(self):
        table = [
            ([], ValueError),
            (["root"] * (vantrel.watch.MAX_PREFIXES + 1), ValueError),
            (["root.A\0.B"], ValueError),
            ([3], TypeError),
        ]
        for prefixes, error in table:
            with self.subTest(prefixes=prefixes[:2]):
                with self.assertRaises(error):
                    vantrel.Watch(prefixes)
        with self.assertRaises(ValueError):
            vantrel.Watch("root", resume=vantrel.Token(-1, 0))
        w = vantrel.Watch("root")
        w.close()
        for call in (w.next, w.fileno, w.token):
            with self.assertRaises(ValueError):
                call()


if __name__ == "__main__":
    unittest.main()
