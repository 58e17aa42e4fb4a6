"""The camera runner and the unit tests' runner: only ever in a private network namespace.

Where none can be made (here: an `unshare` that always fails comes first on PATH) both
refuse, before they start anything, rather than listen on this machine's interfaces.
"""

import os
import subprocess
import tempfile
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
NETNS_RUN = REPO / "tests" / "unit" / "netns-run"
RUN = REPO / "scripts" / "run"


class WithoutNamespaces(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = Path(scratch.name)
        stubs = self.scratch / "stubs"
        stubs.mkdir()
        unshare = stubs / "unshare"
        unshare.write_text("#!/bin/sh\necho \"unshare $*\" >> \"%s\"\nexit 1\n" % (self.scratch / "unshare.log"))
        unshare.chmod(0o755)
        self.environment = dict(os.environ, PATH="%s:%s" % (stubs, os.environ.get("PATH", "")))
        self.marker = self.scratch / "ran"

    def test_the_unit_test_runner_refuses(self):
        done = subprocess.run([str(NETNS_RUN), "/bin/sh", "-c", 'touch "$0"', str(self.marker)],
                              cwd=self.scratch, env=self.environment, capture_output=True, text=True,
                              timeout=30)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("no private network namespace", done.stderr)
        self.assertFalse(self.marker.exists(), "the test ran")
        self.assertEqual((self.scratch / "unshare.log").read_text(), "unshare -n true\nunshare -rn true\n")

    def test_the_camera_runner_refuses_before_it_builds(self):
        done = subprocess.run([str(RUN)], cwd=self.scratch, env=self.environment,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("no private network namespace", done.stderr)
        self.assertEqual(done.stdout, "", "nothing was built or started")
        self.assertEqual((self.scratch / "unshare.log").read_text(), "unshare -n true\nunshare -rn true\n")


class WithNamespaces(unittest.TestCase):
    def test_a_unit_test_runs_in_a_namespace_of_its_own(self):
        if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0 and \
           subprocess.run(["unshare", "-rn", "true"], capture_output=True).returncode != 0:
            self.skipTest("no private network namespace can be made here")
        with tempfile.TemporaryDirectory() as scratch:
            done = subprocess.run([str(NETNS_RUN), "readlink", "/proc/self/ns/net"], cwd=scratch,
                                  capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotEqual(done.stdout.strip(), os.readlink("/proc/self/ns/net"))


if __name__ == "__main__":
    unittest.main()
