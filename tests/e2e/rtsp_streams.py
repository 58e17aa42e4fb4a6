"""The encoder streams over RTSP: ffprobe and ffmpeg (and GStreamer's own RTSP client, for
the MJPEG stream larger than RFC 2435's header can describe) read the streams of model P
inside the camera's network namespace, with the codec and size its registers set up; the
RTP of each stream, taken over the RTSP connection, steps with the frames' capture times,
marks each picture's last packet and carries whole access units; REG_RTSP_STOP,
REG_RTSP_START and REG_RTSP_RESTART end and bring back the server, and a change of a
stream's codec through the registers is what a client sees after a restart. The dual ONVIF
model's H.265 streams, the ONVIF profiles' "stream1" and "stream2", are read the same way.
"""

import re
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import time
import unittest
from typing import Optional

from camera import CameraTestCase
from gvcp_client import separate_namespace, socket_in_namespace
from rtsp_client import (RtspClient, Steps, check_access_units, check_jpeg, check_packets,
                         media_attribute, pictures)

REG_ACQUISITION_START = 0xB004
REG_STREAM_ENCODE_TYPE = 0x11004      # stream 1; stream n at + 0x100 × (n − 1)
REG_RTSP_ENABLE = 0x10B00
REG_RTSP_RESTART = 0x10B04
REG_RTSP_STOP = 0x10B08
REG_RTSP_START = 0x10B0C
ENCODE_H264 = 1
ENCODE_MJPEG = 4
STREAM_FPS = 30                       # the sensor's rate; the streams take every frame
FRAME_TICKS = 90000 // STREAM_FPS     # one frame on RTP's 90 kHz clock

HAVE_TOOLS = all(shutil.which(tool) for tool in ("ffprobe", "ffmpeg", "nsenter"))


def stream_register(address: int, stream: int) -> int:
    return address + 0x100 * (stream - 1)


class RtspStreams(CameraTestCase):

    def setUp(self):
        if not HAVE_TOOLS:
            self.skipTest("ffmpeg (ffprobe, ffmpeg) or nsenter is not installed")

    # -- the camera ---------------------------------------------------------------

    def started(self, stream2_codec: int = ENCODE_H264, model: str = "P"):
        cam = self.camera(model)
        cam.add_user_account()
        cam.start()
        if not separate_namespace(cam.process.pid):
            self.skipTest("the camera does not run in a private network namespace")
        client = cam.client()
        if model == "P":
            # Stream 1 MJPEG, stream 2 as asked (stream 3 is H.264 at 4K); the format is
            # applied at the acquisition start.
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
        """The frames ffmpeg decodes in `seconds` of the stream and its error and warning
        lines (a timestamp that goes back is a warning). Over UDP a busy host may drop
        datagrams before ffmpeg reads them (it reports "RTP: missed N packets"): the
        pictures they belonged to cannot decode, and such errors are no fault of the
        stream. The frames are then None: what arrived says nothing of the stream's rate."""
        done = self.run_or_fail(cam, ["ffmpeg", "-nostdin", "-loglevel", "level+warning", "-rtsp_transport",
                                 transport, "-i", "rtsp://127.0.0.1/" + stream, "-t", str(seconds),
                                 "-f", "framecrc", "-"], seconds + 30)
        frames = [line for line in done.stdout.splitlines() if line and not line.startswith("#")]
        lines = done.stderr.splitlines()
        errors = "\n".join(line for line in lines if re.search(r"\[(warning|error|fatal)\]", line))
        if transport == "udp" and any("RTP: missed" in line for line in lines):
            print("\n%s over UDP lost datagrams on this host; its decode errors are not checked:\n%s"
                  % (stream, errors), file=sys.stderr)
            return None, ""
        return len(frames), errors

    def gst_play(self, cam, stream: str, transport: str, decoder: str, frames: int):
        """GStreamer's own client decodes `frames` pictures of the stream: its output, with
        the caps it negotiated, or a failure."""
        done = self.run_or_fail(cam, ["gst-launch-1.0", "-v", "rtspsrc", "location=rtsp://127.0.0.1/" + stream,
                                      "protocols=" + transport, "!"] + decoder.split() +
                                ["!", "identity", "eos-after=%d" % frames, "!", "fakesink"], 60)
        output = done.stdout + done.stderr
        self.assertEqual(done.returncode, 0, output[-3000:])
        self.assertNotRegex(output, r"(?m)^(WARNING|ERROR)", output[-3000:])
        return output

    def rtp(self, cam, stream: str, steady: int = 45, count: int = 0, timeout: float = 30):
        """The stream's SDP, the time its DESCRIBE took and its RTP over the RTSP connection,
        until `steady` pictures in a row came exactly a frame apart: a stream stamped as
        its frames arrive never gets there. (The 4K streams' first cycle is encoded live;
        a busy host's sensor takes pictures late until then.) With `steady` 0, until
        `count` pictures came. The stream has its frames already when it is asked."""
        url = "rtsp://127.0.0.1/" + stream
        deadline = time.monotonic() + 30
        while True:
            with self.rtsp(cam, url) as client:
                if client.describe().status == 200 or time.monotonic() > deadline:
                    break
            time.sleep(0.2)
        client = self.rtsp(cam, url)
        self.addCleanup(client.close)
        asked = time.monotonic()
        described = client.describe()
        took = time.monotonic() - asked
        self.assertEqual(described.status, 200)
        sdp = described.body.decode()
        self.assertEqual(client.play(sdp).status, 200)
        steps = Steps(FRAME_TICKS)
        ends = time.monotonic() + timeout
        if steady:
            done = lambda packet: steps.feed(packet) >= steady or time.monotonic() > ends
        else:
            done = lambda packet: steps.count(packet) > count or time.monotonic() > ends
        packets = client.receive(done)
        if steady:
            self.assertGreaterEqual(steps.run, steady, "%s: no %d pictures in a row a frame apart in %d s"
                                    % (stream, steady, timeout))
        return sdp, took, packets

    def rtsp(self, cam, url: str) -> RtspClient:
        sock = socket_in_namespace(cam.process.pid, socket.SOCK_STREAM)
        sock.settimeout(5)
        sock.connect(("127.0.0.1", 554))
        return RtspClient(sock, url)

    def assert_rtp(self, cam, stream: str, codec: str, steady: int = 45):
        """The stream's RTP as a player's depacketizer wants it."""
        sdp, took, packets = self.rtp(cam, stream, steady=steady, count=45)
        # Answered at once: a client that joins starts with the frames since the last key
        # frame rather than waiting for the next one.
        self.assertLess(took, 1.0, "DESCRIBE of %s" % stream)
        self.assertEqual(float(media_attribute(sdp, "framerate")), STREAM_FPS, sdp)
        self.assertEqual(check_packets(packets, FRAME_TICKS), [])
        shown = pictures(packets)
        if codec == "jpeg":
            self.assertEqual(check_jpeg(packets), [])
            return shown
        faults, keys = check_access_units(packets, codec)
        self.assertEqual(faults, [])
        self.assertGreaterEqual(keys, 1, "a key frame in %d pictures" % len(shown))
        return shown

    def assert_rate(self, frames: Optional[int], seconds: int):
        # Live delivery on a busy host: most of the configured rate, never much more.
        if frames is None:
            return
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
        # Once its pipeline has ended, the client stops reading while 4K pictures keep
        # coming over its TCP connection; the server may then drop it as a client whose
        # backlog is full, and gst-launch reports its PAUSE at teardown as failed. The
        # pictures had all arrived by then.
        report = done.stdout[-2000:] + done.stderr[-2000:]
        self.assertIn("Got EOS from element", done.stdout, report)
        if done.returncode != 0:
            self.assertIn("Could not send message", report, "only the teardown may fail")
        self.assertRegex(done.stdout, r"video/x-raw.*width=\(int\)3840, height=\(int\)2160")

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

    def test_rtp_of_each_stream(self):
        cam, _ = self.started()
        for stream, codec in (("stream1", "jpeg"), ("stream2", "h264"), ("stream3", "h264")):
            with self.subTest(stream=stream):
                shown = self.assert_rtp(cam, stream, codec)
                if stream == "stream1":
                    # About 550 packets a 4K picture: sent over most of the frame time,
                    # not in one burst that overflows a receiver's socket buffer.
                    spans = [p.packets[-1].arrival - p.packets[0].arrival for p in shown[:-1]]
                    self.assertGreater(statistics.median(spans), 1.0 / STREAM_FPS / 3, spans)
        # The model has no fourth stream, and the server's start-up lines do not name it.
        with self.rtsp(cam, "rtsp://127.0.0.1/stream4") as client:
            self.assertEqual(client.describe().status, 404)
        self.assertIn("serving encoder stream 0 as /stream1", cam.output)
        self.assertNotIn("as /stream4", cam.output)

    def test_h264_streams_play_in_ffmpeg_and_gstreamer(self):
        cam, _ = self.started()
        # Played at the configured rate once the 4K stream's first cycle is encoded (until
        # then a busy host's sensor falls behind).
        self.rtp(cam, "stream3")
        for stream, size in (("stream2", (720, 480)), ("stream3", (3840, 2160))):
            seen, complaint = self.wait_probe(cam, stream)
            self.assertEqual(seen, ("h264",) + size, complaint)
            for transport in ("tcp", "udp"):
                with self.subTest(stream=stream, transport=transport):
                    frames, errors = self.decode(cam, stream, transport=transport)
                    self.assertEqual(errors, "")
                    self.assert_rate(frames, 4)
                    if shutil.which("gst-launch-1.0") is None:
                        continue
                    output = self.gst_play(cam, stream, transport, "rtph264depay ! h264parse ! openh264dec",
                                           2 * STREAM_FPS)
                    self.assertRegex(output, r"video/x-raw.*width=\(int\)%d, height=\(int\)%d.*"
                                     r"framerate=\(fraction\)30/1" % size)

    def test_onvif_profiles_streams_of_the_dual_model(self):
        # The ONVIF profiles give "stream1" (H.265, 4K) and "stream2" (H.265, 720x480). The
        # 4K stream's first cycle is encoded live, slower than the sensor on a test host:
        # its pictures are checked, not the steps of the time until then.
        cam, _ = self.started(model="S")
        for stream, size in (("stream1", (3840, 2160)), ("stream2", (720, 480))):
            with self.subTest(stream=stream):
                self.assert_rtp(cam, stream, "h265", steady=0)
                seen, complaint = self.wait_probe(cam, stream)
                self.assertEqual(seen, ("hevc",) + size, complaint)
                frames, errors = self.decode(cam, stream, seconds=2)
                self.assertEqual(errors, "")
                self.assertGreater(frames, 0)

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
