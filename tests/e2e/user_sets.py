"""User sets and the factory set as a machine-vision program meets them through aravis:
a camera that was never configured streams at once, settings saved into a user set come
back after a restart that loads it, and UserSetLoad restores them on a running camera.

Camera and aravis share the camera's private network namespace (only loopback).
"""

import hashlib
import json
import os
import unittest

from camera_control import PROBE, have_aravis
from gvcp_client import GvcpTestCase, host_command
from gvsp_aravis import SYSTEM_PYTHON

SET_SIZE = 131072
SAVED = {"ExposureTime": 3000.0, "ColorSaturation": 90, "SharpeningStrength": 20}
CHANGED = {"ExposureTime": 5000.0, "ColorSaturation": 40, "SharpeningStrength": 5}


def set_steps(values: dict) -> list:
    return [["set", name, value] for name, value in values.items()]


def get_steps(names) -> list:
    return [["get", name] for name in names]


@unittest.skipUnless(have_aravis(), "gir1.2-aravis-0.8, python3-gi or nsenter is not installed")
class UserSets(GvcpTestCase):

    def probe(self, cam, plan, timeout=120):
        done = host_command(cam, [SYSTEM_PYTHON, PROBE, "127.0.0.1", json.dumps(plan)], timeout=timeout)
        report = done.stdout[-3000:] + cam.tail(60)
        self.assertEqual(done.returncode, 0, report)
        results = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
        return results, report

    def values(self, cam, plan) -> dict:
        results, report = self.probe(cam, plan)
        return {r["feature"]: r["value"] for r in results if "feature" in r}

    def streams_mono8(self, cam):
        # The factory set streams the full 3840 x 2160 picture: at 30 frames a second over
        # loopback aravis's socket buffer loses packets of most frames, so frames are counted
        # as they arrive, whole or not; and a sanitizer build paints such pictures slowly.
        results, report = self.probe(cam, [["set", "PixelFormat", "Mono8"], ["start"], ["count", 3.0]])
        self.assertGreaterEqual(results[-1]["frames"], 3, report)

    def digest(self, cam, path):
        with open(cam.path(path), "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()

    def test_a_camera_never_configured_streams_at_once(self):
        cam = self.gev_camera("P")
        cam.add_user_account()
        cam.start()
        self.wait_gvcp(cam)
        # No register written before: the start's push of the factory set made the streams.
        self.streams_mono8(cam)

    def test_saved_set_comes_back_after_a_restart_and_on_load(self):
        cam = self.gev_camera("P")
        cam.add_user_account()
        cam.start()
        self.wait_gvcp(cam)

        self.probe(cam, [["set", "UserSetSelector", "UserSet1"]] + set_steps(SAVED)
                   + [["execute", "UserSetSave"], ["set", "UserSetDefault", "UserSet1"]])
        self.assertEqual(os.path.getsize(cam.path("/root/UserSet1.dat")), SET_SIZE)
        with open(cam.path("/root/CurUserSetIdx.dat")) as f:
            self.assertEqual(f.read(), "1")
        saved = self.digest(cam, "/root/UserSet1.dat")

        # The factory set is never written, whatever is selected.
        self.probe(cam, set_steps(CHANGED) + [["set", "UserSetSelector", "Default"],
                                             ["execute", "UserSetSave"]])
        self.assertFalse(os.path.exists(cam.path("/root/UserSet0.dat")))
        self.assertEqual(self.digest(cam, "/root/UserSet1.dat"), saved)

        cam.restart()
        self.wait_gvcp(cam)
        self.assertEqual(self.values(cam, get_steps(list(SAVED) + ["UserSetDefault"])),
                         dict(SAVED, UserSetDefault="UserSet1"))

        # Loading the set on a running camera restores it, and the camera streams after
        # the load's long push.
        loaded = self.values(cam, set_steps(CHANGED) + [["set", "UserSetSelector", "UserSet1"],
                                                       ["execute", "UserSetLoad"]] + get_steps(SAVED))
        self.assertEqual(loaded, SAVED)
        self.streams_mono8(cam)


if __name__ == "__main__":
    unittest.main()
