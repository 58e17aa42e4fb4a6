"""Register writes over the pipe that reach the camera's tools, read from the sandbox."""

import os
import struct
import time
import unittest

from camera import CameraTestCase

REG_NTP_SERVER = 0xA300
REG_NTP_SYNC = 0xAF00
REG_ACQUISITION_START = 0xB004
REG_DEVICE_RESET = 0xFFFC
REG_STREAM_RESOLUTION = 0x11000
RESOLUTION_1080P = 512

# Stands in for ntpd: takes its time, as the real one does against a slow server, then
# records its arguments one a line.
RECORDING_NTPD = """#!/bin/sh
. '{root}/usr/lib/sim/stub-lib.sh'
sleep 2
for arg in "$@"; do printf '%s\\n' "$arg"; done > '{root}/var/lib/sim/ntpd.args'
"""


def u32(value):
    return struct.pack("<I", value)


def zombie_children(pid):
    """The children of `pid` that ended and were never reaped."""
    zombies = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] == "Z" and int(fields[1]) == pid:
            zombies.append(int(entry))
    return zombies


class NtpSync(CameraTestCase):

    def test_server_text_reaches_ntpd_only_as_one_host_name_argument(self):
        cam = self.camera()
        cam.write_file("/usr/sbin/ntpd", RECORDING_NTPD.format(root=cam.root))
        os.chmod(cam.path("/usr/sbin/ntpd"), 0o755)
        cam.start()
        pipe = cam.client()
        args = cam.path("/var/lib/sim/ntpd.args")

        pipe.write(REG_NTP_SERVER, b"pool.example;reboot".ljust(256, b"\0"))
        pipe.write(REG_NTP_SYNC, u32(1))
        time.sleep(1)
        self.assertFalse([c for c in cam.commands() if c.startswith(("ntpd", "reboot"))])
        self.assertFalse(os.path.exists(cam.path("/var/lib/sim/power")))
        self.assertFalse(os.path.exists(args))
        self.assertIn("nothing run", cam.output)

        pipe.write(REG_NTP_SERVER, b"pool.example".ljust(256, b"\0"))
        before = time.monotonic()
        pipe.write(REG_NTP_SYNC, u32(1))
        self.assertLess(time.monotonic() - before, 1.5, "the write waited for ntpd")
        deadline = time.monotonic() + 10
        while not os.path.exists(args) and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(0.3)
        with open(args) as recorded:
            self.assertEqual(recorded.read().splitlines(), ["-dq", "-p", "pool.example"])
        self.assertEqual(zombie_children(cam.process.pid), [], "ntpd was never reaped")
        cam.stop()


class DeviceReset(CameraTestCase):

    def test_reaches_the_shutdown_stand_in_only(self):
        cam = self.started()
        cam.client().write(REG_DEVICE_RESET, u32(1))
        self.assertIn("shutdown -r now", cam.commands())
        self.assertFalse([c for c in cam.commands() if c.startswith("reboot")])
        self.assertEqual(cam.read_file("/var/lib/sim/power"), b"shutdown -r now\n")
        self.assertIn("-- device reset", cam.output)
        self.assertTrue(cam.running())
        cam.stop()


class StreamFormat(CameraTestCase):

    def test_applied_once_at_acquisition_start(self):
        cam = self.started()
        pipe = cam.client()
        seen = len(cam.commands())

        def new_encoder_commands():
            nonlocal seen
            commands = cam.commands()
            fresh = commands[seen:]
            seen = len(commands)
            return [c for c in fresh if c.startswith("test_encode")]

        pipe.write(REG_STREAM_RESOLUTION, u32(RESOLUTION_1080P))
        self.assertEqual(new_encoder_commands(), [])

        pipe.write(REG_ACQUISITION_START, u32(1), timeout=30)
        first = new_encoder_commands()
        set_up = [i for i, c in enumerate(first) if c.startswith("test_encode -X --bmaxsize 2048x1080")]
        self.assertEqual(len(set_up), 1, first)
        self.assertIn("-A --smaxsize 1920x1080", first[set_up[0]])
        self.assertIn("test_encode -A -e", first[set_up[0] + 1:])

        pipe.write(REG_ACQUISITION_START, u32(1), timeout=30)
        second = new_encoder_commands()
        self.assertFalse([c for c in second if "--bmaxsize" in c or "--stop-multi" in c], second)
        self.assertIn("test_encode -A -e", second)
        cam.stop()


if __name__ == "__main__":
    unittest.main()
