"""How the daemon ends: SIGTERM, and the hardware watchdog."""

import os
import time
import unittest

from camera import CameraTestCase

MARKER = "/tmp/dexmoreld"


class Termination(CameraTestCase):

    def test_sigterm_removes_the_marker_and_exits_0(self):
        cam = self.camera()
        cam.write_file(MARKER, "")
        cam.start()
        self.assertEqual(cam.terminate(), 0, cam.tail())
        self.assertFalse(os.path.exists(cam.path(MARKER)))


class Watchdog(CameraTestCase):

    def watchdog_camera(self):
        cam = self.camera()
        cam.write_file("/root/watchdog", "1\n")
        return cam

    def test_feeds_a_working_device(self):
        cam = self.watchdog_camera()
        cam.start()
        self.assertTrue(cam.wait_for_output("[!] watchdog is enabled."), cam.tail())
        # The first feed follows the message; on a busy machine not at once.
        deadline = time.monotonic() + 10
        feed = cam.read_file("/dev/watchdog")
        while not feed and time.monotonic() < deadline:
            time.sleep(0.1)
            feed = cam.read_file("/dev/watchdog")
        self.assertGreaterEqual(len(feed), 1)
        self.assertEqual(feed, bytes(len(feed)))
        self.assertTrue(cam.running())
        cam.stop()

    def test_refusing_device_stops_in_order_with_status_0(self):
        cam = self.watchdog_camera()
        os.unlink(cam.path("/dev/watchdog"))
        os.symlink("/dev/full", cam.path("/dev/watchdog"))
        cam.write_file(MARKER, "")
        cam.start(wait_ready=False)
        self.assertEqual(cam.wait_exit(), 0, cam.tail())
        self.assertIn("[!] watchdog is enabled.", cam.output)
        # Ended by its own stop, not by the SIGTERM handler that removes the marker.
        self.assertTrue(os.path.exists(cam.path(MARKER)))

    def test_missing_device_exits_1(self):
        cam = self.watchdog_camera()
        os.unlink(cam.path("/dev/watchdog"))
        cam.start(wait_ready=False)
        self.assertEqual(cam.wait_exit(), 1, cam.tail())
        self.assertIn("watchdog: No such file or directory", cam.output)

    def test_switch_off_idles_without_the_device(self):
        cam = self.camera()
        cam.write_file("/root/watchdog", "0\n")
        os.unlink(cam.path("/dev/watchdog"))
        cam.start()
        self.assertNotIn("watchdog is enabled", cam.output)
        cam.stop()


if __name__ == "__main__":
    unittest.main()
