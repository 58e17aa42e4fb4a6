"""The device service's start sequence per model, read from the stand-ins' command log."""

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

EXPECTED = {
    "P": BRING_UP + ["init.sh --imx226"] + SENSOR_SWITCH + INIT_ENCODER
         + ["test_vin -x 22 -v 0x01"] + FPGA
         + ["test_encode -A -e", "test_encode -B -e", "test_encode -C -e"],
    "Q": BRING_UP + ["init.sh --imx226"] + SENSOR_SWITCH + INIT_ENCODER
         + ["test_vin -x 22 -v 0x01"] + FPGA
         + ["test_encode -A -e", "test_encode -B -e", "test_encode -C -e"],
    "R": BRING_UP + ["test_vin -x 20 -v 0x00", "init.sh --imx226"] + PULSE + INIT_ENCODER
         + ["test_vin -x 21 -v 0x00"] + FPGA + ["test_encode -A -e"],
    "S": BRING_UP + ["init.sh --na", "modprobe imx226",
                     "modprobe ambdd video_type=2 video_mode=65533 cap_cap_w=320 cap_cap_h=240 "
                     "video_phase=3 video_yuv_mode=3 video_fps=17066667 intf_id=2"]
         + PULSE
         + ["test_encode_generic --multi-chan-cfg /root/pip.lua --hdmi 1080p --raw-capture 1 "
            "--enc-raw-yuv 1", "sync.sh"]
         + FPGA + ["test_encode_generic -A -e", "test_encode_generic -B -e"],
    "U": BRING_UP + ["test_vin -x 20 -v 0x00", "init.sh --imx226"] + PULSE + INIT_ENCODER
         + ["test_vin -x 21 -v 0x00"] + FPGA + ["test_encode -A -e"],
    "V": BRING_UP + ["init.sh --imx226"] + PULSE + INIT_ENCODER + ["sync.sh"] + FPGA
         + ["test_encode -A -e", "test_encode -B -e"],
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
                                     "test_vin -x 22 -v 0x01"] + SENSOR_SWITCH)
        self.assertFalse(os.path.exists(cam.path(PIPE_LISTENER)))
        cam.stop()

    def test_unknown_model_ends_the_process(self):
        cam = self.camera("P", mac=mac_for("T"))
        status = cam.start(wait_ready=False).wait_exit()
        self.assertEqual(status, 255)
        self.assertIn("unknown model", cam.output)


if __name__ == "__main__":
    unittest.main()
