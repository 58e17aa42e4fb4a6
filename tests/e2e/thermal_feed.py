"""The dual ONVIF camera's thermal feed, end to end.

The thermal source simulator (tools/thermal-sim) runs beside the daemon, in the daemon's
own network namespace, where the daemon's thermal client finds it on 127.0.0.1. The
daemon false-colours the source's images into the driver's user buffer; the simulated
driver encodes them for the stream that takes the raw-encode buffer (stream B, MJPEG,
with picture-in-picture off). A frame of that stream, taken over the pipe and read from
the bitstream ring or played over RTSP, must show the simulator's pattern in the camera's
colours.
"""

import ctypes
import importlib.machinery
import importlib.util
import os
import shlex
import shutil
import socket
import struct
import subprocess
import time
import unittest

import camera
from camera import REPO, Camera, CameraTestCase
from frame_delivery import BITSTREAM_INFO, CMD_FLUSH_BITSTREAM, CMD_GET_BITSTREAM, BitstreamBuffer, turbojpeg

THERMAL_SIM = str(REPO / "tools" / "thermal-sim" / "thermal-sim")
REG_ACQUISITION_START = 0xB004
REG_STREAM1_RESOLUTION = 0x11000
REG_STREAM1_ENCODE_TYPE = 0x11004
REG_STREAM2_ENCODE_TYPE = 0x11104
REG_PIP_ENABLE = 0x17800
REG_THERMAL_MANUAL_RANGE = 0x17824
ENCODE_H264 = 1
RESOLUTION_1080P = 512
ENCODE_MJPEG = 4
STREAM_B = 1
STREAM_WIDTH, STREAM_HEIGHT = 720, 480
RAW_WIDTH, RAW_HEIGHT = 320, 240
TOLERANCE = 12


def load_simulator():
    loader = importlib.machinery.SourceFileLoader("thermal_sim", THERMAL_SIM)
    spec = importlib.util.spec_from_loader("thermal_sim", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


SIM = load_simulator()


def ramp(x):
    """The camera's colour ramp: RGB of x, 0 at the range's minimum, 1280 at its maximum.
    The levels are truncated, not clamped: below the range blue goes negative, and only
    the Y, Cb and Cr made from it are clamped."""
    def channel(value):
        return int(value)
    if x < 128:
        return 0, 0, channel(x + 128)
    if x < 384:
        return 0, channel(x - 128), 255
    if x < 640:
        return 0, 255, channel(255 - (x - 384))
    if x < 896:
        return channel(x - 640), 255, 0
    if x < 1152:
        return 255, channel(255 - (x - 896)), 0
    if x < 1280:
        return 255, channel(x - 1152), channel(x - 1152)
    return 255, 128, 128


def expected_yuv(value, low=27315, high=37315):
    """Colour of a thermal value under the dual ONVIF model's default range."""
    r, g, b = ramp((value - low) / (high - low) * 1280)

    def byte(v):
        return int(max(0.0, min(255.0, v)))
    return (byte(0.306 * r + 0.601 * g + 0.117 * b),
            byte(128 - 0.173 * r - 0.339 * g + 0.512 * b),
            byte(128 + 0.512 * r - 0.429 * g - 0.083 * b))


def decode_yuv(lib, jpeg):
    """(width, height, Y, Cb, Cr planes) of a 4:2:0 JPEG."""
    lib.tjDecompressToYUV2.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_void_p,
                                       ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int]
    handle = lib.tjInitDecompress()
    try:
        width, height, subsampling, colours = (ctypes.c_int() for _ in range(4))
        if lib.tjDecompressHeader3(handle, jpeg, len(jpeg), ctypes.byref(width), ctypes.byref(height),
                                   ctypes.byref(subsampling), ctypes.byref(colours)) != 0:
            raise AssertionError("not a JPEG")
        w, h = width.value, height.value
        if subsampling.value != 2:  # TJSAMP_420
            raise AssertionError("subsampling %d" % subsampling.value)
        planes = ctypes.create_string_buffer(w * h + 2 * (w // 2) * (h // 2))
        if lib.tjDecompressToYUV2(handle, jpeg, len(jpeg), planes, w, 1, h, 0) != 0:
            raise AssertionError("JPEG does not decode")
        data = planes.raw
        y = data[:w * h]
        cb = data[w * h:w * h + (w // 2) * (h // 2)]
        cr = data[w * h + (w // 2) * (h // 2):]
        return w, h, y, cb, cr
    finally:
        lib.tjDestroy(handle)


def thermal_pixel(x, y):
    """The thermal image pixel (column, row) a stream pixel shows."""
    raw_x = x * RAW_WIDTH // STREAM_WIDTH
    raw_y = y * RAW_HEIGHT // STREAM_HEIGHT
    return raw_x // 2, raw_y // 2


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ThermalCamera(Camera):
    """A camera whose daemon has the thermal source simulator beside it."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        # In the daemon's own namespace any port is free; without one, pick a free one.
        self.thermal_port = 12345 if camera._NETNS else free_port()
        self.simulator = None

    def _simulator_command(self):
        return [THERMAL_SIM, "--port", str(self.thermal_port), "--fps", "9"]

    def _command(self, args):
        daemon = [camera.DEXMOREL_BIN] + list(args)
        if not camera._NETNS:
            self.simulator = subprocess.Popen(self._simulator_command(), stdin=subprocess.DEVNULL,
                                              stdout=subprocess.DEVNULL)
            return daemon
        # The simulator starts in the namespace first and ends with the daemon.
        script = 'ip link set lo up 2>/dev/null; %s & exec "$0" "$@"' % shlex.join(self._simulator_command())
        prefix = camera._NETNS[:camera._NETNS.index("--")]
        return prefix + ["--", "/bin/sh", "-c", script] + daemon

    def _environment(self):
        env = super()._environment()
        env["DEXMOREL_THERMAL_PORT"] = str(self.thermal_port)
        return env

    def cleanup(self):
        super().cleanup()
        if self.simulator is not None:
            self.simulator.terminate()
            self.simulator.wait(10)


class ThermalFeed(CameraTestCase):

    def next_frame(self, client, stream, timeout=10):
        pull = struct.pack("<III", CMD_GET_BITSTREAM, 0, 0)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            reply = client.send_raw(pull)
            self.assertIsNotNone(reply)
            info = BITSTREAM_INFO.unpack(reply)
            if info[2] != 0 and info[0] == stream:
                return info[1], info[2]
            if info[2] == 0:
                time.sleep(0.01)
        self.fail("no frame of stream %d" % stream)

    def started(self, codec):
        """A dual ONVIF camera feeding the thermal image to stream 2 in `codec`."""
        cam = ThermalCamera("S")
        self.addCleanup(cam.cleanup)
        # The pipe hands out encoded frames only with a user account.
        cam.add_user_account()
        cam.start()
        client = cam.client()
        client.write(REG_PIP_ENABLE, struct.pack("<I", 0))
        # A write of one colour-range register gives the feed all five (the model's
        # defaults: manual, 27315 to 37315).
        client.write(REG_THERMAL_MANUAL_RANGE, struct.pack("<I", 1))
        client.write(REG_STREAM2_ENCODE_TYPE, struct.pack("<I", codec))
        # The factory set's main stream, 4K H.265, would take the simulated encoder most of
        # a busy machine (the more so under a sanitizer): a light one leaves it to stream 2.
        client.write(REG_STREAM1_RESOLUTION, struct.pack("<I", RESOLUTION_1080P))
        client.write(REG_STREAM1_ENCODE_TYPE, struct.pack("<I", ENCODE_MJPEG))
        # The stream format and the feed start with the acquisition.
        client.write(REG_ACQUISITION_START, struct.pack("<I", 1), timeout=30)
        self.assertTrue(cam.wait_for_output("connected to server 127.0.0.1", timeout=15), cam.tail())
        self.assertIn("doFeedImageLoop() start", cam.output)
        # Whole records in the ring, and frames made from them.
        time.sleep(1.5)
        return cam, client

    def check_pattern(self, width, y, cb, cr, tolerance):
        # The gradient, away from the rows the hot spot moves along.
        worst = 0
        for sy in range(8, STREAM_HEIGHT, 37):
            for sx in range(8, STREAM_WIDTH, 41):
                column, row = thermal_pixel(sx, sy)
                if SIM.SPOT_ROW - 1 <= row <= SIM.SPOT_ROW + SIM.SPOT:
                    continue
                want = expected_yuv(SIM.value(column, row, 0))
                got = (y[sy * width + sx], cb[(sy // 2) * (width // 2) + sx // 2],
                       cr[(sy // 2) * (width // 2) + sx // 2])
                worst = max(worst, *(abs(a - b) for a, b in zip(got, want)))
                self.assertLessEqual(worst, tolerance, "pixel %d,%d: %s, want %s" % (sx, sy, got, want))

        # The hot spot, above the range: (255, 128, 128) somewhere along its row.
        hot = expected_yuv(SIM.HOT)
        sy = (SIM.SPOT_ROW + SIM.SPOT // 2) * 2 * STREAM_HEIGHT // RAW_HEIGHT
        found = [sx for sx in range(0, STREAM_WIDTH, 2)
                 if all(abs(a - b) <= tolerance for a, b in
                        zip((y[sy * width + sx], cb[(sy // 2) * (width // 2) + sx // 2],
                             cr[(sy // 2) * (width // 2) + sx // 2]), hot))]
        self.assertTrue(found, "no hot spot in row %d" % sy)

    def test_thermal_stream_shows_the_sources_pattern_in_false_colour(self):
        lib = turbojpeg()
        cam, client = self.started(ENCODE_MJPEG)
        client.send_raw(struct.pack("<III", CMD_FLUSH_BITSTREAM, 0, 0), timeout=0.2)
        ring = BitstreamBuffer(cam.process.pid)
        self.addCleanup(ring.close)
        # The start's push set the stream up as H.265: frames it made before the new format
        # may still come first.
        frame = b""
        for _ in range(30):
            frame = ring.read(*self.next_frame(client, STREAM_B))
            if frame[:2] == b"\xff\xd8":
                break
        width, height, y, cb, cr = decode_yuv(lib, frame)
        self.assertEqual((width, height), (STREAM_WIDTH, STREAM_HEIGHT))
        self.check_pattern(width, y, cb, cr, TOLERANCE)

    @unittest.skipUnless(shutil.which("ffmpeg") and shutil.which("nsenter"), "ffmpeg or nsenter is not installed")
    def test_thermal_stream_plays_over_rtsp(self):
        if not camera._NETNS:
            self.skipTest("the RTSP port is the camera's own only in its private namespace")
        cam, _ = self.started(ENCODE_H264)
        picture = None
        for _ in range(3):  # the stream's first key frame can take a moment on a busy host
            done = subprocess.run(["nsenter", "-t", str(cam.process.pid), "-n", "--", "ffmpeg", "-v", "error",
                                   "-rtsp_transport", "tcp", "-i", "rtsp://127.0.0.1/stream2", "-frames:v", "1",
                                   "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            if done.returncode == 0 and len(done.stdout) == STREAM_WIDTH * STREAM_HEIGHT * 3 // 2:
                picture = done.stdout
                break
            time.sleep(1)
        self.assertIsNotNone(picture, done.stderr.decode(errors="replace")[-2000:])
        luma = STREAM_WIDTH * STREAM_HEIGHT
        chroma = luma // 4
        # H.264 at the stream's bitrate rounds more than JPEG does.
        self.check_pattern(STREAM_WIDTH, picture[:luma], picture[luma:luma + chroma],
                           picture[luma + chroma:], 2 * TOLERANCE)


if __name__ == "__main__":
    unittest.main()
