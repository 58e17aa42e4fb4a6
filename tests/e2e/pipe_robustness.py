"""Malformed and oversized pipe requests neither crash the daemon nor change registers."""

import os
import stat
import struct
import unittest

from camera import (CMD_READ, CMD_WRITE, HEADER, PIPE_LISTENER, REG_FIRMWARE_VERSION, Camera,
                    text)

PLAIN = 0x11050
NO_REPLY_WAIT = 0.5


class MalformedRequests(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.cam = Camera("P")
        try:
            cls.cam.start()
        except BaseException:
            cls.cam.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.cam.stop()
        finally:
            cls.cam.cleanup()

    def setUp(self):
        self.pipe = self.cam.client()

    def assertStillServing(self):
        self.assertTrue(self.cam.running(), self.cam.tail())
        self.assertEqual(text(self.pipe.read(REG_FIRMWARE_VERSION, 32)), "1.5.11")

    def test_datagrams_without_a_reply(self):
        self.pipe.write(PLAIN, struct.pack("<I", 0xA5A5A5A5))
        around = self.pipe.read(PLAIN - 16, 96)
        cases = {
            "5 bytes": HEADER.pack(CMD_READ, REG_FIRMWARE_VERSION, 4)[:5],
            "11 bytes": HEADER.pack(CMD_READ, REG_FIRMWARE_VERSION, 4)[:11],
            "write of 64 bytes carrying 4":
                HEADER.pack(CMD_WRITE, PLAIN, 64) + struct.pack("<I", 0x01020304),
            "write of 0xFFFFFFFF bytes carrying none": HEADER.pack(CMD_WRITE, PLAIN, 0xFFFFFFFF),
            "unknown command": HEADER.pack(0x12345678, PLAIN, 4),
        }
        for name, datagram in cases.items():
            with self.subTest(name):
                self.assertIsNone(self.pipe.send_raw(datagram, timeout=NO_REPLY_WAIT))
                self.assertStillServing()
                self.assertEqual(self.pipe.read(PLAIN - 16, 96), around)

    def test_oversized_read_is_capped(self):
        expected = self.pipe.read(REG_FIRMWARE_VERSION, 1024)
        reply = self.pipe.read_reply(REG_FIRMWARE_VERSION, 0x20000)
        command, address, count = HEADER.unpack_from(reply)
        data = reply[HEADER.size:]
        self.assertEqual((command, address), (CMD_READ + 1, REG_FIRMWARE_VERSION))
        self.assertLessEqual(count, 1024)
        self.assertEqual(len(data), count)
        self.assertEqual(data, expected[:count])
        self.assertStillServing()


class ListenerSocket(unittest.TestCase):

    def test_mode_0660(self):
        with Camera("P") as cam:
            cam.start()
            mode = os.stat(cam.path(PIPE_LISTENER)).st_mode
            self.assertTrue(stat.S_ISSOCK(mode))
            self.assertEqual(stat.S_IMODE(mode), 0o660)
            cam.stop()


if __name__ == "__main__":
    unittest.main()
