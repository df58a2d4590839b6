"""The example script (examples/python/vantrel-example.py) and the first example of the manual
(docs/python.md) run as a user runs them, in a python3 of their own, and do what they say."""

import os
import re
import subprocess
import sys
import unittest

import vantrel

SOURCE = os.environ["VANTREL_SOURCE_DIR"]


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
