"""Memory the library hands over is released: in the sanitized build (VANTREL_TEST_ASAN, set by
python_test.sh with the AddressSanitizer runtime preloaded and PYTHONMALLOC=malloc) the heap
stays flat over repeated calls of every kind, watches and the schema too, and a release left
out is caught: LeakSanitizer reports it at exit, naming the C call that made the block, which
fails the interpreter (and so this suite) with status 23."""

import ctypes
import gc
import os
import subprocess
import sys
import unittest

import vantrel

ASAN = os.environ.get("VANTREL_TEST_ASAN") == "1"


def every_kind_of_call():
    vantrel.get("root.Network.HostName")
    vantrel.get_utf8("root.Audio.Volume")
    vantrel.set("root.Audio.Label", "leak-check")
    vantrel.set("root.Network.DNS.Domain", "leak.example")
    vantrel.option("root.Audio.Volume", "type")
    vantrel.option("root.Network.HostName", "type")
    vantrel.params("root.Network")
    vantrel.groups("root")
    vantrel.values("root.Audio")
    vantrel.values("root.Event.E0")
    vantrel.delete("root.Image." + vantrel.create("root.Image", "ImageSource"))
    vantrel.delete("root.Event." + vantrel.create("root.Event", "E"))
    vantrel.describe("root.Audio")
    vantrel.describe_json("root.Image")
    vantrel.verdict("root.Audio.Volume", "150")
    vantrel.client_tag()
    with vantrel.Watch(["root.Network.DNS", "root.Audio"]) as w:
        w.wait(0.2)  # the first events, to copy them out
        list(w)
        w.tokens()
    for failing in (lambda: vantrel.get("root.No.Such"),
                    lambda: vantrel.describe("root.No.Such"),
                    lambda: vantrel.describe_json("root.No.Such"), lambda: vantrel.params("root.Nope"),
                    lambda: vantrel.values("root.Nope"), lambda: vantrel.delete("root.Event.E9"),
                    lambda: vantrel.set("root.Audio.Volume", "150")):
        try:
            failing()
        except vantrel.VantrelError:
            pass


@unittest.skipUnless(ASAN, "needs the sanitized build (./run test's build/)")
class LeaksTest(unittest.TestCase):
    def test_the_heap_stays_flat_over_repeated_calls(self):
        for name in ("root.Audio.Label", "root.Network.DNS.Domain", "root.Audio.Volume"):
            self.addCleanup(vantrel.set, name, vantrel.get_bytes(name))
        heap = getattr(ctypes.CDLL(None), "__sanitizer_get_current_allocated_bytes")
        heap.restype = ctypes.c_size_t
        for _ in range(10):  # the library's and the interpreter's caches fill up first
            every_kind_of_call()
        gc.collect()
        before = heap()
        rounds = 100
        for _ in range(rounds):
            every_kind_of_call()
        gc.collect()
        grown = heap() - before
        # One value string left behind per round would be at least 12 bytes a round.
        self.assertLess(grown, rounds * 12, f"the heap grew by {grown} bytes in {rounds} rounds")

    def test_a_release_left_out_is_reported(self):
        # Each row turns one release of the module into nothing, in an interpreter of its own.
        table = [
            ("g_free of a value", "vantrel._native._glib = types.SimpleNamespace(g_free=id)",
             "vantrel.get('root.Network.HostName')", "cli_getCustomParam"),
            ("a listing context", "lib.cli_cleanupGroupContext = id",
             "vantrel.params('root.Audio')", "cli_getParamsInGroup"),
            ("a name/value list", "lib.cli_cleanupNameValueList = id",
             "vantrel.values('root.Audio')", "cli_getNameValueList"),
            ("a schema", "lib.vantrel_schema_free = id",
             "vantrel.describe('root.Audio')", "vantrel_schema_describe"),
            ("a watch", "lib.vantrel_watch_free = id",
             "vantrel.Watch('root.Audio').close()", "vantrel_watch_new"),
        ]
        for case, stub, call, maker in table:
            with self.subTest(case=case):
                code = f"import types, vantrel\nlib = vantrel._native.lib()\n{stub}\n{call}\n"
                done = subprocess.run([sys.executable, "-c", code], capture_output=True,
                                      text=True, timeout=120)
                self.assertEqual(done.returncode, 23, done.stderr)
                self.assertIn("ERROR: LeakSanitizer: detected memory leaks", done.stderr)
                self.assertIn(maker, done.stderr)


if __name__ == "__main__":
    unittest.main()
