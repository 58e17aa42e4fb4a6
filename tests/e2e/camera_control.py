"""Exposure, gain, trigger modes, automatic exposure, white balance and day/night, as a
machine-vision program sees them through aravis.

Camera and aravis share the camera's private network namespace (only loopback). The
simulated sensor's brightness follows the exposure and gain that reach its FPGA and sensor
registers, times the scene's light (the sandbox file /var/lib/sim/scene); under the FPGA's
trigger it makes frames only when the FPGA fires. aravis_probe.py drives the camera and
reports the frames' mean luma and chroma.
"""

import json
import os
import shutil
import struct
import time
import unittest

from gvcp_client import GvcpTestCase, host_command
from gvsp_aravis import SYSTEM_PYTHON, have_aravis_python

PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "aravis_probe.py")

REG_EXPOSURE_TIME = 0xB018
REG_MULTI_EXPOSURE_CONTROL = 0xB600
REG_GAIN = 0xD100
REG_AWB_AUTO = 0xD11C
REG_WB_GAIN_R = 0xD120
REG_WB_GAIN_B = 0xD128
REG_IO2_SOURCE = 0xE028
REG_AE_TARGET = 0x12210
REG_EXPOSURE_AUTO = 0x12214
REG_EXPOSURE_AUTO_MIN = 0x12218
REG_EXPOSURE_AUTO_MAX = 0x1221C
REG_GAIN_AUTO = 0x12220
REG_GAIN_AUTO_MIN = 0x12224
REG_GAIN_AUTO_MAX = 0x12228
REG_AE_STEP_LIMIT = 0x12230
REG_DAY_NIGHT_AUTO = 0x122D0
REG_DAY_NIGHT_TO_NIGHT = 0x122D4
REG_DAY_NIGHT_TO_DAY = 0x122D8
REG_DAY_NIGHT_FILTER = 0x122DC
REG_DAY_NIGHT_IO_OUTPUT = 0x122F0
REG_FILTER_SWITCHER = 0x12300


def have_aravis() -> bool:
    return shutil.which("nsenter") is not None and have_aravis_python()


@unittest.skipUnless(have_aravis(), "gir1.2-aravis-0.8, python3-gi or nsenter is not installed")
class CameraControl(GvcpTestCase):

    def probe(self, cam, plan, timeout=120):
        done = host_command(cam, [SYSTEM_PYTHON, PROBE, "127.0.0.1", json.dumps(plan)], timeout=timeout)
        results = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
        report = done.stdout[-3000:] + cam.tail(60)
        self.assertEqual(done.returncode, 0, report)
        return results, report

    def write(self, cam, address, value):
        cam.client().write(address, struct.pack("<I", value))

    def read(self, cam, address):
        return cam.client().read_u32(address)

    def scene(self, cam, text):
        cam.write_file("/var/lib/sim/scene", text + "\n")

    def test_brightness_is_proportional_to_exposure_and_gain(self):
        cam = self.started_raw_gev()
        settings = [(2500.0, 1.0), (5000.0, 1.0), (7500.0, 1.0), (2500.0, 2.0), (2500.0, 3.0)]
        plan = [["set", "PixelFormat", "Mono8"], ["start"]]
        for exposure, gain in settings:
            plan += [["set", "ExposureTime", exposure], ["set", "Gain", gain], ["sleep", 0.5],
                     ["measure", 4]]
        results, report = self.probe(cam, plan)
        lumas = [r["luma"] for r in results]
        base = lumas[0]
        self.assertGreater(base, 10, report)
        for (exposure, gain), luma in zip(settings, lumas):
            with self.subTest(exposure=exposure, gain=gain):
                expected = base * (exposure / 2500.0) * gain
                self.assertAlmostEqual(luma / expected, 1.0, delta=0.08, msg="%s\n%s" % (lumas, report))

    def count_triggered(self, cam, mode_steps, triggers, window):
        plan = [["set", "PixelFormat", "Mono8"], ["start"]] + mode_steps
        plan += [["sleep", 1.0], ["count", 1.0]]
        for _ in range(triggers):
            plan += [["execute", "TriggerSoftware"], ["count", window]]
        results, report = self.probe(cam, plan)
        return [r["frames"] for r in results], report

    def test_each_software_trigger_gives_its_frames(self):
        cases = [
            # (name, steps that select the mode, frames per trigger)
            ("frame detector (TriggerMode On)", [["set", "TriggerMode", "On"]], 1),
            ("single FPGA exposure (mode 1)", [["set", "CameraTriggerMode", 1]], 1),
            ("FPGA multi-exposure of four shots (mode 2)", [["set", "CameraTriggerMode", 2]], 4),
        ]
        for name, steps, per_trigger in cases:
            with self.subTest(mode=name):
                cam = self.started_raw_gev()
                counts, report = self.count_triggered(cam, steps, 3, 0.8)
                self.assertEqual(counts, [0] + [per_trigger] * 3, report)
                cam.stop()

    def test_multi_exposure_shot_count_follows_its_control_register(self):
        cam = self.started_raw_gev()
        # The control register is not a GenICam feature; the pipe sets it before mode 2,
        # whose set-up writes it to the FPGA.
        self.write(cam, REG_MULTI_EXPOSURE_CONTROL, 2)
        counts, report = self.count_triggered(cam, [["set", "CameraTriggerMode", 2]], 2, 0.8)
        self.assertEqual(counts, [0, 2, 2], report)

    def test_automatic_exposure_and_gain_settle_on_the_target_after_light_changes(self):
        cam = self.started_raw_gev()
        for address, value in ((REG_AE_TARGET, 100), (REG_EXPOSURE_AUTO_MIN, 100),
                               (REG_EXPOSURE_AUTO_MAX, 10000), (REG_GAIN_AUTO_MIN, 100),
                               (REG_GAIN_AUTO_MAX, 1000), (REG_AE_STEP_LIMIT, 2),
                               (REG_EXPOSURE_AUTO, 1), (REG_GAIN_AUTO, 1)):
            self.write(cam, address, value)
        # Settled at the first light, then into a dark scene, four times the light and a
        # quarter of it again, all while streaming. Frames made before a change still come
        # after it, for as long as the machine's load holds them up: each change is judged
        # from the first frame that shows it, every frame watched until one does.
        lights = (0.1, 0.4, 0.1)
        samples = 40
        settled = 8
        plan = [["set", "PixelFormat", "Mono8"], ["start"], ["sleep", 1.0]] + [["measure", 2]] * samples
        for light in lights:
            plan += [["write", cam.path("/var/lib/sim/scene"), "light=%g\n" % light],
                     ["watch", 100, 25, 20.0]]
            plan += [["measure", 2]] * samples
        results, report = self.probe(cam, plan, timeout=240)
        lumas = [r["luma"] for r in results if "luma" in r]
        watched = [r["lumas"] for r in results if "lumas" in r]
        self.assertTrue(all(abs(l - 100) <= 10 for l in lumas[samples - settled:samples]),
                        "%s\n%s" % ([round(l) for l in lumas[:samples]], report))
        for index, light in enumerate(lights):
            with self.subTest(light=light):
                series = lumas[(index + 1) * samples:(index + 2) * samples]
                shown = "%s then %s" % ([round(l) for l in watched[index]], [round(l) for l in series])
                print("\n  light %g: %s" % (light, shown))
                trace = "%s\n%s" % (shown, report)
                self.assertTrue(watched[index] and abs(watched[index][-1] - 100) > 25, trace)
                self.assertTrue(all(abs(l - 100) <= 10 for l in series[-settled:]), trace)
        exposure = self.read(cam, REG_EXPOSURE_TIME)
        gain = self.read(cam, REG_GAIN)
        self.assertTrue(100 <= exposure <= 10000 and 100 <= gain <= 1000, (exposure, gain))

    def test_automatic_white_balance_brings_a_colour_cast_back_to_grey(self):
        cam = self.started_raw_gev()

        def chroma():
            results, report = self.probe(cam, [["set", "PixelFormat", "YUV420_NV12"], ["start"],
                                               ["sleep", 1.0], ["measure", 4]])
            return results[0], report

        neutral, _ = chroma()
        # Without the automatic white balance the DSP keeps its custom gains, the factory
        # ones the start pushed, which make only neutral light grey: the cast shows, red raising Cr and a blue deficit lowering Cb.
        self.write(cam, REG_AWB_AUTO, 0)
        self.scene(cam, "red=1.5 blue=0.7")
        cast, report = chroma()
        self.assertGreater(cast["cr"] - neutral["cr"], 20, "%s %s\n%s" % (neutral, cast, report))
        self.assertLess(cast["cb"] - neutral["cb"], -10, "%s %s\n%s" % (neutral, cast, report))
        self.write(cam, REG_AWB_AUTO, 1)
        balanced, report = chroma()
        for key in ("cb", "cr"):
            self.assertAlmostEqual(balanced[key], neutral[key], delta=2.0,
                                   msg="%s %s\n%s" % (neutral, balanced, report))
        # The DSP's gains, which the loop mirrors into the registers: red down and blue up
        # from the sensor's neutral gains (red 8320, blue 6680 of 4096).
        self.assertAlmostEqual(self.read(cam, REG_WB_GAIN_R) / 8320.0, 1 / 1.5, delta=0.05)
        self.assertAlmostEqual(self.read(cam, REG_WB_GAIN_B) / 6680.0, 1 / 0.7, delta=0.05)

    def test_day_and_night_follow_the_exposure(self):
        cam = self.started_raw_gev()
        for address, value in ((REG_AE_TARGET, 100), (REG_EXPOSURE_AUTO_MIN, 100),
                               (REG_EXPOSURE_AUTO_MAX, 10000), (REG_AE_STEP_LIMIT, 3),
                               (REG_DAY_NIGHT_TO_NIGHT, 10000), (REG_DAY_NIGHT_TO_DAY, 1000),
                               (REG_DAY_NIGHT_FILTER, 1), (REG_DAY_NIGHT_IO_OUTPUT, 2),
                               (REG_EXPOSURE_AUTO, 1), (REG_DAY_NIGHT_AUTO, 1)):
            self.write(cam, address, value)
        self.scene(cam, "light=0.05")
        self.assertTrue(cam.wait_for_output("day => night", timeout=30), cam.tail(80))
        self.assertEqual(self.read(cam, REG_IO2_SOURCE), 1)
        self.assertEqual(self.read(cam, REG_FILTER_SWITCHER), 1)
        self.assertIn("SPIWrite cs : 1, addr : 7000, val : 2", cam.output)
        self.assertIn("SPIWrite cs : 1, addr : 4800, val : 0", cam.output)
        self.scene(cam, "light=20")
        self.assertTrue(cam.wait_for_output("night => day", timeout=30), cam.tail(80))
        deadline = time.monotonic() + 5
        while self.read(cam, REG_FILTER_SWITCHER) != 0 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.read(cam, REG_IO2_SOURCE), 0)
        self.assertEqual(self.read(cam, REG_FILTER_SWITCHER), 0)
        self.assertIn("SPIWrite cs : 1, addr : 7000, val : 3", cam.output)


if __name__ == "__main__":
    unittest.main()
