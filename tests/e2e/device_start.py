"""The device service's start sequence per model, read from the stand-ins' command log:
the board and encoder start, then the push of the factory set."""

import os
import time
import unittest

from camera import MODELS, PIPE_LISTENER, CameraTestCase, mac_for

# The vendor tools and board scripts; everything else in the log is start-up plumbing.
VENDOR_TOOLS = ("test_vin", "test_encode", "test_encode_generic", "init.sh", "modprobe",
                "sync.sh")
BRING_UP = ["test_vin -x 21 -v 0x00", "test_vin -x 22 -v 0x00"]
SENSOR_SWITCH = ["test_vin -x 21 -v 0x00", "test_vin -x 21 -v 0x01"]
PULSE = ["test_vin -x 8 -v 1", "test_vin -x 8 -v 0"]
INIT_ENCODER = ["test_encode -i 4096x2160 -f 30 --hdmi 1080p --enc-mode 4"]
FPGA = ["test_vin -r 0xff"]

# The board and encoder start of each model, up to the FPGA version query.
BOOT = {
    "P": BRING_UP + ["init.sh --imx226"] + SENSOR_SWITCH + INIT_ENCODER
         + ["test_vin -x 22 -v 0x01"] + FPGA,
    "R": BRING_UP + ["test_vin -x 20 -v 0x00", "init.sh --imx226"] + PULSE + INIT_ENCODER
         + ["test_vin -x 21 -v 0x00"] + FPGA,
    "S": BRING_UP + ["init.sh --na", "modprobe imx226",
                     "modprobe ambdd video_type=2 video_mode=65533 cap_cap_w=320 cap_cap_h=240 "
                     "video_phase=3 video_yuv_mode=3 video_fps=17066667 intf_id=2"]
         + PULSE
         + ["test_encode_generic --multi-chan-cfg /root/pip.lua --hdmi 1080p --raw-capture 1 "
            "--enc-raw-yuv 1", "sync.sh"]
         + FPGA,
    "V": BRING_UP + ["init.sh --imx226"] + PULSE + INIT_ENCODER + ["sync.sh"] + FPGA,
}
BOOT["Q"] = BOOT["P"]
BOOT["U"] = BOOT["R"]

# The factory set pushed at start, in the order it is applied: stream 1's frame factor,
# the encoder set-up of every stream, on P and Q the FPGA's trigger block, the flip and
# the streams' qualities; then the start begins the enabled streams.
def stream_setup(main, codecs):
    """The encoder set-up of the three streams: the main stream cut from the main buffer
    (its size and offset per model), stream 2 from the 720x480 second buffer, stream 3 from
    the preview buffer."""
    size, offset = main
    return ["test_encode --stop-multi 0~3", "test_encode --idle",
            "test_encode -X --bmaxsize 4096x2160 --bsize 4096x2160 -A --smaxsize %s "
            "--frame-factor 30/30 --offset %s -%s %s -b 0 --long-start-code 1 --bc cbr "
            "--bitrate 2500000 -Y --bmaxsize 720x480 --bsize 720x480 -B --smaxsize 720x480 "
            "--frame-factor 30/30 -%s 720x480 -b 1 --long-start-code 1 --bc cbr --bitrate 2500000 "
            "-J --bmaxsize 4096x2160 --bsize 4096x2160 --btype prev -C --smaxsize 3840x2160 "
            "--offset 128x0 -%s 3840x2160 -b 2 --bc cbr --bitrate 2500000"
            % (size, offset, codecs[0], size, codecs[1], codecs[2])]

FRAME_FACTOR = ["test_encode -A --frame-factor 30/30"]
FULL = ("3840x2160", "128x0")
CROPPED = ("1600x1200", "1248x480")
# The multi-exposure control between the FPGA's select line, the trigger pulse, the trigger
# mode's lines (mode 0: free run), then the sensor writes (exposure, gain, flip) each behind
# the board's sensor switch.
TRIGGER_BLOCK = (["test_vin -x 22 -v 0", "test_vin -x 22 -v 1", "test_vin -x 23 -v 1",
                  "test_vin -x 23 -v 0", "test_vin -x 22 -v 0", "test_vin -x 107 -v 0"]
                 + SENSOR_SWITCH + ["test_vin -x 22 -v 1"] + SENSOR_SWITCH * 2)


def qualities(quality, tool="test_encode"):
    return ["%s -%s --quality %d" % (tool, s, quality) for s in "ABC"]


def stream_starts(streams, tool="test_encode"):
    return ["%s -%s -e" % (tool, s) for s in streams]


EXPECTED = {
    "P": BOOT["P"] + FRAME_FACTOR + stream_setup(FULL, "mhh") + TRIGGER_BLOCK + qualities(70)
         + stream_starts("ABC"),
    "Q": BOOT["Q"] + FRAME_FACTOR + stream_setup(FULL, "mhh") + TRIGGER_BLOCK + qualities(70)
         + stream_starts("ABC"),
    "R": BOOT["R"] + FRAME_FACTOR + stream_setup(CROPPED, "mhh") + qualities(50) + stream_starts("A"),
    "S": BOOT["S"]
         + ["test_encode_generic -A --frame-factor 30/30", "test_encode_generic --stop-multi 0~3",
            "test_encode_generic -A --smaxsize 3840x2160 --frame-factor 30/30 -H 3840x2160 -b 2 "
            "--long-start-code 1 --bc cbr --bitrate 2500000 -B --smaxsize 720x480 "
            "--frame-factor 30/30 -H 720x480 -b 3 --long-start-code 1 --bc cbr --bitrate 2500000 "
            "-C --smaxsize 720x480 --frame-factor 15/30 -h 720x480 -b 4"]
         + qualities(50, "test_encode_generic") + stream_starts("ABC", "test_encode_generic"),
    "U": BOOT["U"] + FRAME_FACTOR + stream_setup(CROPPED, "mhh") + qualities(50) + stream_starts("A"),
    "V": BOOT["V"] + FRAME_FACTOR + stream_setup(FULL, "HHH") + qualities(50) + stream_starts("AB"),
}

SYNC_CHECK = "test_vin -r 0x60"


def start_sequence(cam):
    """The vendor-tool calls up to the first pass of the FPGA sync checker, with camera
    paths as the daemon wrote them (the sandbox roots them on the way)."""
    calls = []
    for line in cam.commands():
        line = line.replace(cam.root + "/", "/")
        if line == SYNC_CHECK:
            break
        if line.split(" ", 1)[0] in VENDOR_TOOLS:
            calls.append(line)
    return calls


class StartSequence(CameraTestCase):
    def wait_for_sync_check(self, cam, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if SYNC_CHECK in cam.commands():
                return
            time.sleep(0.1)
        self.fail("the sync checker never ran:\n" + cam.tail())

    def test_every_model_runs_its_vendor_commands_in_order(self):
        for model in MODELS:
            with self.subTest(model=model.name):
                cam = self.started(model.code, "--model", model.name)
                self.wait_for_sync_check(cam)
                self.assertEqual(start_sequence(cam), EXPECTED[model.code])
                cam.stop()
                cam.cleanup()

    def test_hdmi_start_skips_the_pipe_fpga_version_and_streams(self):
        cam = self.camera("P")
        cam.start("--hdmi", wait_ready=False)
        self.wait_for_sync_check(cam)
        self.assertEqual(start_sequence(cam),
                         BRING_UP + ["init.sh --imx226",
                                     "test_encode -i 3840x2160 -f 30 -K --btype prev -Y --btype off "
                                     "-X --bsize 3840x2160 --bmaxsize 3840x2160 --osd-mixer off "
                                     "--hdmi 2160p30 -J --btype prev",
                                     "test_vin -x 22 -v 0x01"] + SENSOR_SWITCH
                         # The push leaves the encoder to the display: no stream set-up.
                         + FRAME_FACTOR + TRIGGER_BLOCK + qualities(70))
        self.assertFalse(os.path.exists(cam.path(PIPE_LISTENER)))
        cam.stop()

    def test_unknown_model_ends_the_process(self):
        cam = self.camera("P", mac=mac_for("T"))
        status = cam.start(wait_ready=False).wait_exit()
        self.assertEqual(status, 255)
        self.assertIn("unknown model", cam.output)


if __name__ == "__main__":
    unittest.main()
