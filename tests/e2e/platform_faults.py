"""The simulated platform's faults, met by a running camera.

Each knob is an environment variable the simulation reads (sandbox/README.md): the video
driver failing a request (DEXMOREL_SIM_IAV_FAIL), the sensor stalling
(DEXMOREL_SIM_SENSOR_STALL), GVSP datagrams lost below the sender
(DEXMOREL_SIM_GVSP_DROP) and the external lens's serial line losing bytes
(DEXMOREL_SIM_SERIAL_LOSS, read by tools/extlens-sim). The camera must recover or report
the fault, and never crash, hang or hand out damaged data.
"""

import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

from camera import CameraTestCase, REG_FIRMWARE_VERSION
from gvcp_client import GvcpTestCase, host_command
from gvsp_aravis import (ARV_CAMERA_TEST, CHECKER, MONO8, SYSTEM_PYTHON, counters,
                         have_aravis_python)

EXTLENS_SIM = Path(__file__).resolve().parents[2] / "tools" / "extlens-sim" / "extlens-sim"

REG_EXT_LENS_CONNECT = 0x12400
REG_EXT_LENS_STATUS = 0x12404
JPEG_NOTICES = "/tmp/proxy_web_stream_jpeg"
FRAME_INFO_SIZE = 2192


class FaultEnvironment:
    """Sets the knobs for the daemons a test starts; the test's cleanup takes them away."""

    def knobs(self, **values):
        for name, value in values.items():
            self.addCleanup(os.environ.pop, name, None)
            os.environ[name] = value


class JpegNotices:
    """The web proxy's side of the camera's JPEG notices: (arrival time, frame number)."""

    def __init__(self, test, cam):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(cam.path(JPEG_NOTICES))
        test.addCleanup(self.sock.close)

    def collect(self, seconds: float, enough: int = 0) -> list:
        """The notices of `seconds`, or fewer seconds once `enough` (when set) came."""
        notices = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not (enough and len(notices) >= enough):
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                notice = self.sock.recv(4096)
            except socket.timeout:
                break
            if len(notice) == FRAME_INFO_SIZE:
                notices.append((time.monotonic(), struct.unpack_from("<Q", notice, 0x10)[0]))
        return notices


def largest_gap(notices: list) -> float:
    return max((b[0] - a[0] for a, b in zip(notices, notices[1:])), default=0.0)


class DriverFaults(FaultEnvironment, CameraTestCase):
    """The video driver failing requests of a running camera: the capture loops report
    (or, for statistics, skip) the failure and go on, and no frame is lost for it."""

    def started_streaming(self):
        cam = self.camera("P")
        cam.add_user_account()
        cam.start()
        return cam, JpegNotices(self, cam)

    def test_failed_requests_are_reported_and_capture_goes_on(self):
        cases = [
            # (failure rule, line the camera prints for each failed call, failed calls)
            ("query_desc#0@60:3=EIO", "--------- IAV_IOC_QUERY_DESC error 5", 3),
            ("query_desc#0@60:4=ENOMEM", "--------- IAV_IOC_QUERY_DESC error 12", 4),
            ("img_read_statistics@60:0", None, None),
        ]
        for rule, message, count in cases:
            with self.subTest(rule=rule):
                self.knobs(DEXMOREL_SIM_IAV_FAIL=rule)
                cam, notices = self.started_streaming()
                # The rule strikes around the 60th frame; a loaded sanitizer build makes
                # frames slowly, so the count of frames decides, not the time.
                seen = notices.collect(60, enough=120)
                report = "%s: %d notices\n%s" % (rule, len(seen), cam.tail())
                self.assertTrue(cam.running(), report)
                if message is not None:
                    # The RTSP thread reads descriptors of its own, so any of the failed
                    # calls may be its (the media library reports those): each one of the
                    # bitstream loop's is reported once, and none is made up.
                    time.sleep(1)
                    self.assertLessEqual(cam.output.count(message), count, report)
                # The failures came and went while the frames kept coming, one after the
                # other: a failed query delays the frames behind it, it loses none.
                self.assertGreaterEqual(len(seen), 120, report)
                numbers = [n for _, n in seen]
                self.assertEqual(numbers, list(range(numbers[0], numbers[0] + len(numbers))), report)
                self.assertEqual(len(cam.client().read(REG_FIRMWARE_VERSION, 4)), 4)
                cam.stop()
                cam.cleanup()


class SensorStall(FaultEnvironment, CameraTestCase):
    """A sensor that stops for a while: the camera waits it out, keeps answering, and the
    frames resume in sequence after a gap the receiver sees."""

    STALL_AFTER = 240   # sensor frames, 8 s at 30 fps: the camera is up and streaming
    STALL_MS = 3000

    def test_frames_resume_after_a_stall_and_the_gap_shows(self):
        self.knobs(DEXMOREL_SIM_SENSOR_STALL="%d:%d" % (self.STALL_AFTER, self.STALL_MS))
        cam = self.camera("P")
        cam.add_user_account()
        cam.start()
        notices = JpegNotices(self, cam)
        seen = []
        deadline = time.monotonic() + 40
        while time.monotonic() < deadline and "sensor stalls" not in cam.output:
            seen += notices.collect(0.5)
        stalled = time.monotonic()
        self.assertIn("sensor stalls for %d ms" % self.STALL_MS, cam.output, cam.tail())
        seen += notices.collect(1)
        answered_during_stall = len(cam.client().read(REG_FIRMWARE_VERSION, 4)) == 4
        seen += notices.collect(self.STALL_MS / 1000 + 3)
        report = "%d notices, last at +%.1f s\n%s" % (
            len(seen), (seen[-1][0] - stalled) if seen else -1, cam.tail())
        self.assertTrue(answered_during_stall, report)
        self.assertTrue(cam.running(), report)
        gap = largest_gap(seen)
        self.assertGreater(gap, self.STALL_MS / 1000 - 0.5, report)
        self.assertLess(gap, self.STALL_MS / 1000 + 3, report)
        after = [n for t, n in seen if t > stalled + self.STALL_MS / 1000]
        self.assertGreater(len(after), 5, report)
        numbers = [n for _, n in seen]
        self.assertEqual(numbers, list(range(numbers[0], numbers[0] + len(numbers))), report)
        cam.stop()


class SerialLoss(FaultEnvironment, CameraTestCase):
    """An external lens on a line that loses bytes: a probe or an answer that is lost
    leaves the lens reported absent, and the next connect, once the line has been quiet,
    finds it again."""

    def started_with_lens(self, loss: str):
        cam = self.camera("P")
        env = dict(os.environ, DEXMOREL_SIM_SERIAL_LOSS=loss)
        lens = subprocess.Popen([sys.executable, str(EXTLENS_SIM), cam.root], env=env, text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(lens.stdout.close)
        self.addCleanup(lens.wait, 10)
        self.addCleanup(lens.terminate)
        line = lens.stdout.readline()
        self.assertIn("extlens-sim:", line)
        output = []
        reader = threading.Thread(target=lambda: output.extend(iter(lens.stdout.readline, "")),
                                  daemon=True)
        reader.start()
        cam.start()
        return cam, output

    def connect(self, cam) -> int:
        client = cam.client()
        client.write(REG_EXT_LENS_CONNECT, struct.pack("<I", 1))
        return client.read_u32(REG_EXT_LENS_STATUS)

    def test_a_lost_probe_or_answer_byte_leaves_the_lens_absent_until_the_next_connect(self):
        # Bytes 0 to 3 are the start-up probe, byte 4 the lens's answer to it.
        for lost, direction in (("bytes=1", "to lens"), ("bytes=4", "to camera")):
            with self.subTest(lost=lost):
                cam, lens = self.started_with_lens(lost)
                report = lambda: "".join(lens) + cam.tail()
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline and not any(direction in l for l in lens):
                    time.sleep(0.05)
                self.assertTrue(any(direction in line for line in lens), report())
                time.sleep(0.5)  # longer than the camera waits for an answer
                self.assertEqual(cam.client().read_u32(REG_EXT_LENS_STATUS), 0, report())
                self.assertNotIn("Connect Success", cam.output, report())
                time.sleep(0.7)  # the lens drops a part frame after half a second of quiet
                self.assertEqual(self.connect(cam), 1, report())
                cam.stop()
                cam.cleanup()

    def test_on_a_lossy_line_the_status_follows_the_answers_that_came_back(self):
        cam, lens = self.started_with_lens("ratio=0.15;seed=5")
        statuses = []
        for _ in range(12):
            time.sleep(0.7)
            statuses.append(self.connect(cam))
        time.sleep(0.2)
        output = "".join(lens)
        probes = output.count("probe\n")
        lost_answers = output.count("to camera)")
        report = "statuses %s\n%s%s" % (statuses, output, cam.tail())
        # Every success is an answer that arrived (on a loaded machine an answer may also
        # come after the camera stopped waiting, so not every answer is a success).
        self.assertLessEqual(sum(statuses) + (0 if "Connect Success" not in cam.output else 1),
                             probes - lost_answers, report)
        self.assertIn(0, statuses, report)
        self.assertIn(1, statuses, report)
        self.assertTrue(cam.running(), report)
        cam.stop()


@unittest.skipIf(ARV_CAMERA_TEST is None, "aravis-tools (arv-camera-test-0.8) is not installed")
class LostStreamDatagrams(FaultEnvironment, GvcpTestCase):
    """Datagrams lost between the stream channel and the socket: aravis asks for them
    again, and a frame it cannot complete is a failed frame, never a damaged one."""

    # A 1080p Mono8 frame is about 1,430 datagrams: at this share about half the frames
    # lose one or more, so both whole and repaired-or-failed frames are seen.
    RATIO = "0.0005"
    DURATION = 10

    def test_lost_datagrams_are_asked_for_again_or_fail_their_frame(self):
        self.knobs(DEXMOREL_SIM_GVSP_DROP=self.RATIO + ":18")
        cam = self.started_raw_gev()
        done = host_command(cam, [ARV_CAMERA_TEST, "--no-packet-socket", "-n", "127.0.0.1", "-a",
                                  "--duration", str(self.DURATION), "--features", "PixelFormat=Mono8"],
                            timeout=self.DURATION + 60)
        found = counters(done.stdout)
        report = "%s\n%s" % (done.stdout[-2500:], cam.tail())
        self.assertIn("n_completed_buffers", found, report)
        self.assertIn("stream channel loses 0.0005", cam.output, report)
        self.assertGreater(found["n_missing_packets"] + found["n_resent_packets"], 0, report)
        self.assertEqual(found["n_size_mismatch_errors"], 0, report)
        failed = found["n_failures"] + found["n_missing_frames"]
        self.assertGreater(found["n_completed_buffers"] + failed, 0.5 * 30 * self.DURATION, report)
        # Recovered frames are whole; which share of them recovered depends on the resend
        # service (the outcome is printed for the record, not asserted).
        print("\nGVSP loss %s: %d complete, %d failed, %d resent, %d missing packets"
              % (self.RATIO, found["n_completed_buffers"], failed, found["n_resent_packets"],
                 found["n_missing_packets"]), file=sys.stderr)
        self.assertTrue(cam.running(), report)
        self.assertEqual(len(cam.client().read(REG_FIRMWARE_VERSION, 4)), 4)
        cam.stop()

    @unittest.skipUnless(have_aravis_python(), "gir1.2-aravis-0.8 and python3-gi are not installed")
    def test_no_frame_aravis_calls_complete_is_damaged(self):
        self.knobs(DEXMOREL_SIM_GVSP_DROP=self.RATIO + ":7")
        cam = self.started_raw_gev()
        done = host_command(cam, [SYSTEM_PYTHON, CHECKER, "127.0.0.1", str(MONO8), "20"],
                            timeout=180)
        report = done.stdout[-3000:] + cam.tail()
        summary = re.search(r"checked (\d+) frames, (\d+) bad, (\d+) incomplete", done.stdout)
        self.assertIsNotNone(summary, report)
        checked, bad, incomplete = (int(v) for v in summary.groups())
        self.assertEqual(bad, 0, report)
        self.assertGreater(checked, 0, report)
        print("\nGVSP loss %s: %d whole frames checked, %d incomplete"
              % (self.RATIO, checked, incomplete), file=sys.stderr)
        cam.stop()


if __name__ == "__main__":
    unittest.main()
