"""Register reads and writes over the pipe, and what survives a restart."""

import struct
import unittest

from camera import CameraTestCase

VERSION = 0x0000
PERSISTENT_IP = 0x064C
PERSISTENT_MASK = 0x0650
PLAIN = 0x11050     # a camera register with no read hook and no write action
BOOTSTRAP_SIZE = 40960


class BootstrapRegisters(CameraTestCase):

    def test_version_reads_in_wire_order(self):
        cam = self.started()
        self.assertEqual(cam.client().read(VERSION, 4), bytes([0x00, 0x02, 0x00, 0x00]))
        cam.stop()

    def test_persistent_ip_survives_a_restart_and_the_mask_does_not(self):
        cam = self.started()
        pipe = cam.client()
        mask_before = pipe.read(PERSISTENT_MASK, 4)
        ip = bytes([10, 0, 0, 5])
        mask = bytes([255, 255, 0, 0])
        self.assertNotEqual(mask, mask_before, "pick another test mask")

        pipe.write(PERSISTENT_IP, ip)
        pipe.write(PERSISTENT_MASK, mask)
        self.assertEqual(pipe.read(PERSISTENT_IP, 4), ip)
        self.assertEqual(pipe.read(PERSISTENT_MASK, 4), mask)
        saved = cam.read_file("/root/bootstrap.dat")
        self.assertEqual(len(saved), BOOTSTRAP_SIZE)
        self.assertEqual(saved[PERSISTENT_IP:PERSISTENT_IP + 4], ip)

        cam.restart()
        pipe = cam.client()
        self.assertEqual(pipe.read(PERSISTENT_IP, 4), ip)
        self.assertEqual(pipe.read(PERSISTENT_MASK, 4), mask_before)
        cam.stop()


class CameraRegisters(CameraTestCase):

    def test_write_then_read_back(self):
        cam = self.started()
        pipe = cam.client()
        before = pipe.read(PLAIN - 4, 12)
        pipe.write(PLAIN, struct.pack("<I", 0x12345678))
        self.assertEqual(pipe.read_u32(PLAIN), 0x12345678)
        # The neighbours are untouched: the write landed on exactly its four bytes.
        after = pipe.read(PLAIN - 4, 12)
        self.assertEqual(after[:4], before[:4])
        self.assertEqual(after[8:], before[8:])
        cam.stop()


if __name__ == "__main__":
    unittest.main()
