"""aravis's automated camera test (`arv-test-0.8`) with the cameras' section for it.

arv-test finds cameras by broadcast, so it runs in the camera's private network namespace,
which has only loopback (gvcp_client.py). It exits 0 whatever fails: its result lines are
what counts. Every test must succeed, or be ignored by the camera's section, which says why.
"""

import configparser
import os
import re
import shutil
import unittest

from camera import REG_MODEL_NAME, text
from gvcp_client import GvcpTestCase, host_command

ARV_TEST = shutil.which("arv-test-0.8")
ARV_TOOL = shutil.which("arv-tool-0.8")
CONFIGURATION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "genicam",
                             "arv-test.cfg")
VENDOR = "MARQUEL Co.,Ltd."
# The tests arv-test runs on a GigE Vision camera.
TESTS = ("Genicam", "Properties", "MultipleAcquisitionA", "SingleAcquisition", "SoftwareTrigger",
         "MultipleAcquisitionB", "Multipart", "Chunks", "GigEVision")
# As the section's comments say: raw frames, in a region that aravis's default socket
# buffer holds whole, the stream set-up applied once before the test.
RAW_QVGA = ["GvspPayload=0", "PixelFormat=Mono8", "Stream1Resolution=%d" % 0x40000000, "Width=320", "Height=240",
            "OffsetX=0", "OffsetY=0", "AcquisitionStart", "AcquisitionStop"]
# The tests whose frames must arrive within aravis's own time limits (half a second a frame,
# a tenth off the frame rate): a busy machine can starve the host's receiver.
TIMED = {"MultipleAcquisitionA", "SingleAcquisition", "SoftwareTrigger", "MultipleAcquisitionB"}
ATTEMPTS = 2
RESULT = re.compile(r"^(\w+):(\S+)\s+(SUCCESS|FAILURE|IGNORED)\s?(.*)$")


def results(output: str):
    """(test, step, status, comment) of each result line."""
    found = []
    for line in output.splitlines():
        match = RESULT.match(re.sub(r"\x1b\[[0-9;]*m", "", line))
        if match:
            found.append(match.groups())
    return found


def section(name: str) -> configparser.SectionProxy:
    parser = configparser.ConfigParser(interpolation=None, comment_prefixes=("#",))
    parser.optionxform = str
    parser.read(CONFIGURATION)
    return parser[name]


@unittest.skipIf(ARV_TEST is None or ARV_TOOL is None, "aravis-tools (arv-test-0.8, arv-tool-0.8) is not installed")
class ArvTest(GvcpTestCase):

    def run_arv_test(self, cam):
        """arv-test's output and result lines; once more when only frames came late."""
        for attempt in range(1, ATTEMPTS + 1):
            done = host_command(cam, [ARV_TEST, "--configuration", CONFIGURATION], timeout=180)
            found = results(done.stdout)
            failed = [(test, step, comment) for test, step, status, comment in found if status == "FAILURE"]
            if not failed or not {test for test, _, _ in failed} <= TIMED or attempt == ATTEMPTS:
                return done.stdout, found
            print("\n  attempt %d failed, load %.1f: %s" % (attempt, os.getloadavg()[0], "; ".join(
                "%s:%s %s" % failure for failure in failed)))

    def test_every_test_succeeds_or_is_ignored_by_the_cameras_section(self):
        # The default model, which streams JPEG from the factory and has a trigger input, and
        # a model that streams raw frames and has no trigger input.
        for model in ("P", "R"):
            with self.subTest(model=model):
                cam = self.gev_camera(model)
                cam.add_user_account()
                cam.start()
                self.wait_gvcp(cam)
                name = "%s:%s" % (VENDOR, text(cam.client().read(REG_MODEL_NAME, 32)))
                keys = section(name)
                done = host_command(cam, [ARV_TOOL, "-a", "127.0.0.1", "control"] + RAW_QVGA)
                self.assertNotIn("error", done.stdout.lower(), done.stdout)
                output, found = self.run_arv_test(cam)
                report = "%s\n%s" % (output[-4000:], cam.tail())
                self.assertIn("Testing '%s'" % name, output, report)
                self.assertEqual({test for test, _, _, _ in found}, set(TESTS), report)
                for test, step, status, comment in found:
                    if status == "IGNORED":
                        # Only a whole test the section switches off, with its reason above the key.
                        self.assertEqual((step, keys.get(test)), ("*", "false"), report)
                    else:
                        self.assertEqual(status, "SUCCESS", "%s:%s %s\n%s" % (test, step, comment, report))
                steps = {(test, step): comment for test, step, _, comment in found}
                self.assertEqual(steps[("Properties", "SensorSizeCheck")],
                                 keys["SensorSize"].replace(";", "x"), report)
                self.assertIn(("Chunks", "NoSupport"), steps, report)
                cam.stop()
