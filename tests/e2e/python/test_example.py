"""The example script (examples/python/vantrel-example.py) and the first example of the manual
(docs/python.md) run as a user runs them, in a python3 of their own, and do what they say."""

import os
import re
import select
import subprocess
import sys
import time
import unittest

import vantrel

SOURCE = os.environ["VANTREL_SOURCE_DIR"]
SCALE = float(os.environ.get("VANTREL_TEST_TIMEOUT_SCALE", "1") or 1)


def run_python(*args):
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=120)


class ExampleTest(unittest.TestCase):
    def keep(self, name):
        before = vantrel.get_bytes(name)
        self.addCleanup(vantrel.set, name, before)

    def test_the_example_script_provisions_the_device(self):
        for name in ("root.Network.HostName", "root.Audio.DeviceName", "root.Audio.Volume"):
            self.keep(name)
        channels = vantrel.groups("root.Image")
        self.addCleanup(lambda: [vantrel.delete(g) for g in vantrel.groups("root.Image")
                                 if g not in channels])
        script = os.path.join(SOURCE, "examples/python/vantrel-example.py")
        done = run_python(script, "lobby-cam")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("root.Network.HostName was 'camera-0001'\n", done.stdout)
        self.assertIn("set root.Audio.Volume: value refused (-6): 100 was written\n", done.stdout)
        self.assertIn("  root.Audio.DeviceName=Lobby speaker\n", done.stdout)
        made = re.search(r"^created (root\.Image\.I\d+); channels: (.*)$", done.stdout, re.M)
        self.assertIsNotNone(made, done.stdout)
        self.assertIn(made.group(1), made.group(2).split())
        self.assertIn("as nobody: set root.Network.HostName: access refused (-5)\n",
                      done.stdout)
        self.assertIn("root.Network.HostName is 'lobby-cam', synced\n", done.stdout)
        # What it wrote is what this process reads, and the new channel holds its name.
        self.assertEqual(vantrel.get("root.Network.HostName"), "lobby-cam")
        self.assertEqual(vantrel.get(made.group(1) + ".Name"), "Entrance")

    def test_a_failed_step_is_status_1_with_its_message(self):
        # A host name the daemon refuses: the definitions take any string, so use one too long.
        self.keep("root.Network.HostName")
        done = run_python(os.path.join(SOURCE, "examples/python/vantrel-example.py"), "x" * 10001)
        self.assertEqual(done.returncode, 1, done.stdout)
        self.assertEqual(done.stderr.splitlines()[-1],
                         "vantrel-example: set root.Network.HostName: operation failed (-1)")

    def test_the_watch_example_prints_each_change_with_its_writer(self):
        names = ["root.Network.DNS.Domain", "root.Audio.Label"]
        for name in names:
            self.keep(name)
        before = [vantrel.get(name) for name in names]
        script = os.path.join(SOURCE, "examples/python/vantrel-watch.py")
        child = subprocess.Popen([sys.executable, script, "--count", "2", *names],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
        self.addCleanup(child.stderr.close)
        self.addCleanup(child.stdout.close)
        self.addCleanup(child.wait, 60)
        self.addCleanup(child.kill)
        lines, partial = [], b""

        def read_until(line, seconds=30):
            nonlocal partial
            end = time.monotonic() + seconds * SCALE
            while line not in lines:
                left = end - time.monotonic()
                ready, _, _ = select.select([child.stdout], [], [], max(left, 0))
                if not ready:
                    self.fail(f"no {line!r} within {seconds} s: {lines}")
                got = os.read(child.stdout.fileno(), 4096)
                if not got:
                    self.fail(f"the example ended before {line!r}: {lines} "
                              f"{child.stderr.read().decode()}")
                *whole, partial = (partial + got).split(b"\n")
                lines.extend(w.decode() for w in whole)

        read_until("legacy: watching")
        read_until("cache: watching")
        vantrel.set(names[0], "example.watched")
        vantrel.set(names[1], "watched")
        me = f"by uid {os.geteuid()} pid {os.getpid()}"
        read_until(f"root.Network.DNS.Domain: {before[0]!r} -> 'example.watched' {me}")
        read_until(f"root.Audio.Label: {before[1]!r} -> 'watched' {me}")
        self.assertEqual(child.wait(30 * SCALE), 0, child.stderr.read().decode())

    def test_the_manuals_first_example_runs(self):
        with open(os.path.join(SOURCE, "docs/python.md"), encoding="utf-8") as f:
            code = re.search(r"```python\n(.*?)```", f.read(), re.S).group(1)
        self.keep("root.Audio.Volume")
        done = run_python("-c", code)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines()[0], vantrel.get("root.Network.HostName"))
        self.assertIn("root.Audio.Volume = 70", done.stdout)
        self.assertEqual(done.stdout.splitlines()[-1], "-5 access refused")


if __name__ == "__main__":
    unittest.main()
