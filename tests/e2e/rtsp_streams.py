"""The encoder streams over RTSP: ffprobe and ffmpeg (and GStreamer's own RTSP client, for
the MJPEG stream larger than RFC 2435's header can describe) read "stream1" and "stream2"
of model P inside the camera's network namespace, with the codec and size its registers
set up; REG_RTSP_STOP, REG_RTSP_START and REG_RTSP_RESTART end and bring back the server,
and a change of a stream's codec through the registers is what a client sees after a
restart.
"""

import re
import shutil
import struct
import subprocess
import sys
import time
import unittest

from camera import CameraTestCase
from gvcp_client import separate_namespace

REG_ACQUISITION_START = 0xB004
REG_STREAM_ENCODE_TYPE = 0x11004      # stream 1; stream n at + 0x100 × (n − 1)
REG_RTSP_ENABLE = 0x10B00
REG_RTSP_RESTART = 0x10B04
REG_RTSP_STOP = 0x10B08
REG_RTSP_START = 0x10B0C
ENCODE_H264 = 1
ENCODE_MJPEG = 4
STREAM_FPS = 30                       # the sensor's rate; both streams take every frame

HAVE_TOOLS = all(shutil.which(tool) for tool in ("ffprobe", "ffmpeg", "nsenter"))


def stream_register(address: int, stream: int) -> int:
    return address + 0x100 * (stream - 1)


class RtspStreams(CameraTestCase):

    def setUp(self):
        if not HAVE_TOOLS:
            self.skipTest("ffmpeg (ffprobe, ffmpeg) or nsenter is not installed")

    # -- the camera ---------------------------------------------------------------

    def started(self, stream2_codec: int = ENCODE_H264):
        cam = self.camera("P")
        cam.add_user_account()
        cam.start()
        if not separate_namespace(cam.process.pid):
            self.skipTest("the camera does not run in a private network namespace")
        client = cam.client()
        # Stream 1 MJPEG, stream 2 as asked; the format is applied at the acquisition start.
        client.write(REG_STREAM_ENCODE_TYPE, struct.pack("<I", ENCODE_MJPEG))
        client.write(stream_register(REG_STREAM_ENCODE_TYPE, 2), struct.pack("<I", stream2_codec))
        client.write(REG_ACQUISITION_START, struct.pack("<I", 1), timeout=30)
        return cam, client

    def run_in(self, cam, args, timeout):
        """Runs a client in the camera's namespace; None when it did not end in time."""
        try:
            return subprocess.run(["nsenter", "-t", str(cam.process.pid), "-n", "--"] + args,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  errors="replace", timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def run_or_fail(self, cam, args, timeout):
        done = self.run_in(cam, args, timeout)
        if done is None:
            self.fail("%s did not end in %d s" % (args[0], timeout))
        return done

    # -- the clients --------------------------------------------------------------

    def probe(self, cam, stream: str, transport: str = "tcp", timeout: int = 30):
        """(codec, width, height) of the stream's video, or None with ffprobe's complaint."""
        done = self.run_in(cam, ["ffprobe", "-v", "error", "-rtsp_transport", transport,
                                 "-show_entries", "stream=codec_name,width,height",
                                 "-of", "default=noprint_wrappers=1", "rtsp://127.0.0.1/" + stream],
                           timeout)
        if done is None:
            return None, "no answer in %d s" % timeout
        if done.returncode != 0:
            return None, done.stderr.strip()
        fields = dict(line.split("=", 1) for line in done.stdout.split() if "=" in line)
        return (fields.get("codec_name"), int(fields.get("width", 0)), int(fields.get("height", 0))), done.stderr

    def wait_probe(self, cam, stream: str, timeout: float = 30, transport: str = "tcp"):
        deadline = time.monotonic() + timeout
        while True:
            seen, complaint = self.probe(cam, stream, transport=transport, timeout=15)
            if seen is not None or time.monotonic() > deadline:
                return seen, complaint
            time.sleep(0.5)

    def decode(self, cam, stream: str, seconds: int = 4, transport: str = "tcp"):
        """The frames ffmpeg decodes in `seconds` of the stream and its error lines. Over
        UDP a busy host may drop datagrams before ffmpeg reads them (it reports "RTP:
        missed N packets"): the pictures they belonged to cannot decode, and such errors
        are no fault of the stream."""
        done = self.run_or_fail(cam, ["ffmpeg", "-loglevel", "level+warning", "-rtsp_transport", transport,
                                 "-i", "rtsp://127.0.0.1/" + stream, "-t", str(seconds),
                                 "-f", "framecrc", "-"], seconds + 30)
        frames = [line for line in done.stdout.splitlines() if line and not line.startswith("#")]
        lines = done.stderr.splitlines()
        errors = "\n".join(line for line in lines if "[error]" in line or "[fatal]" in line)
        if transport == "udp" and any("RTP: missed" in line for line in lines):
            print("\n%s over UDP lost datagrams on this host; its decode errors are not checked:\n%s"
                  % (stream, errors), file=sys.stderr)
            errors = ""
        return len(frames), errors

    def assert_rate(self, frames: int, seconds: int):
        # Live delivery on a busy host: most of the configured rate, never much more.
        self.assertGreaterEqual(frames, int(STREAM_FPS * seconds * 0.7))
        self.assertLessEqual(frames, STREAM_FPS * seconds + 10)

    # -- tests --------------------------------------------------------------------

    def test_stream1_is_the_4k_mjpeg_stream(self):
        cam, _ = self.started()
        seen, complaint = self.wait_probe(cam, "stream1")
        self.assertIsNotNone(seen, complaint)
        # RFC 2435's header holds at most 2040 pixels a side: the payloader describes the
        # size in the SDP's "x-dimensions" attribute, which ffmpeg does not read, so ffprobe
        # shows the codec without a size.
        self.assertEqual(seen, ("mjpeg", 0, 0))
        sdp = self.run_or_fail(cam, ["ffprobe", "-v", "debug", "-rtsp_transport", "tcp",
                                "rtsp://127.0.0.1/stream1"], 30).stderr
        self.assertIn("a=x-dimensions:3840,2160", sdp)
        if shutil.which("gst-launch-1.0") is None:
            self.skipTest("gstreamer1.0-tools is not installed: the 4K pictures are not decoded")
        # GStreamer's own client reads the attribute and decodes whole 3840x2160 pictures.
        # (The simulated encoder's rate at this size depends on the host; the pictures are
        # what is checked here.)
        done = self.run_or_fail(cam, ["gst-launch-1.0", "-v", "rtspsrc", "location=rtsp://127.0.0.1/stream1",
                                 "protocols=tcp", "!", "rtpjpegdepay", "!", "jpegdec", "!",
                                 "identity", "eos-after=%d" % STREAM_FPS, "!", "fakesink"], 60)
        self.assertEqual(done.returncode, 0, done.stdout[-2000:] + done.stderr[-2000:])
        self.assertRegex(done.stdout, r"video/x-raw.*width=\(int\)3840, height=\(int\)2160")

    def test_stream2_is_h264_720x480(self):
        cam, _ = self.started()
        seen, complaint = self.wait_probe(cam, "stream2")
        self.assertEqual(seen, ("h264", 720, 480), complaint)
        for transport in ("tcp", "udp"):
            with self.subTest(transport=transport):
                frames, errors = self.decode(cam, "stream2", transport=transport)
                self.assertEqual(errors, "")
                self.assert_rate(frames, 4)

    def test_mjpeg_stream_decodes_at_its_rate_over_tcp_and_udp(self):
        cam, _ = self.started(stream2_codec=ENCODE_MJPEG)
        seen, complaint = self.wait_probe(cam, "stream2")
        self.assertEqual(seen, ("mjpeg", 720, 480), complaint)
        for transport in ("tcp", "udp"):
            with self.subTest(transport=transport):
                # Over UDP ffprobe now and then gets no packet at all under load and waits
                # forever: it is asked again.
                seen, complaint = self.wait_probe(cam, "stream2", transport=transport)
                self.assertEqual(seen, ("mjpeg", 720, 480), complaint)
                frames, errors = self.decode(cam, "stream2", transport=transport)
                self.assertEqual(errors, "")
                self.assert_rate(frames, 4)

    def test_stop_start_and_restart_registers(self):
        cam, client = self.started(stream2_codec=ENCODE_MJPEG)
        self.assertIsNotNone(self.wait_probe(cam, "stream2")[0])

        # A client watching when the server stops loses its stream.
        watcher = subprocess.Popen(["nsenter", "-t", str(cam.process.pid), "-n", "--", "ffmpeg", "-v",
                                    "error", "-rtsp_transport", "tcp", "-i", "rtsp://127.0.0.1/stream2",
                                    "-f", "null", "-"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: watcher.poll() is None and watcher.kill())
        time.sleep(2)
        self.assertIsNone(watcher.poll(), "the watching client runs")
        client.write(REG_RTSP_STOP, struct.pack("<I", 1), timeout=30)
        self.assertTrue(cam.wait_for_output("RTSP Server stop! ---------------------------------------------"))
        watcher.wait(20)

        seen, complaint = self.probe(cam, "stream2")
        self.assertIsNone(seen)
        self.assertIn("Connection refused", complaint)

        client.write(REG_RTSP_START, struct.pack("<I", 1), timeout=30)
        self.assertEqual(self.wait_probe(cam, "stream2")[0], ("mjpeg", 720, 480))

        client.write(REG_RTSP_RESTART, struct.pack("<I", 1), timeout=30)
        self.assertTrue(cam.wait_for_output("RTSP Server restart done ---------------------------------------------"))
        self.assertEqual(self.wait_probe(cam, "stream2")[0], ("mjpeg", 720, 480))
        self.assertEqual(cam.output.count("        __test_rtsp_streaming()"), 3, "one engine run per start")

    def test_codec_change_and_restart_is_what_clients_see(self):
        cam, client = self.started(stream2_codec=ENCODE_H264)
        before, complaint = self.wait_probe(cam, "stream2")
        self.assertEqual(before, ("h264", 720, 480), complaint)
        client.write(stream_register(REG_STREAM_ENCODE_TYPE, 2), struct.pack("<I", ENCODE_MJPEG))
        client.write(REG_ACQUISITION_START, struct.pack("<I", 1), timeout=30)
        client.write(REG_RTSP_RESTART, struct.pack("<I", 1), timeout=30)
        seen, complaint = self.wait_probe(cam, "stream2")
        self.assertEqual(seen, ("mjpeg", 720, 480), complaint)

if __name__ == "__main__":
    unittest.main()
