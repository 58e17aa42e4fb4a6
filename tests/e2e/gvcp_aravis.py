"""The camera as aravis, a standard GigE Vision host, sees it.

Camera and aravis share a network namespace that has only loopback (gvcp_client.py).
"""

import io
import os
import re
import shutil
import signal
import struct
import time
import unittest
import zipfile

from camera import GENICAM_DIR, MODEL_BY_CODE, REG_MODEL_NAME, REG_SERIAL_NUMBER, text
from gvcp_client import CCP, GvcpTestCase, host_command, host_process

ARV_TOOL = shutil.which("arv-tool-0.8")
ARV_CAMERA_TEST = shutil.which("arv-camera-test-0.8")
HEARTBEAT_TIMEOUT = 3.0
PRIMARY_APPLICATION_IP = 0x0A14
FREE_REGION = 0x40000000


def archive_xml(model_code: str) -> bytes:
    path = os.path.join(GENICAM_DIR, MODEL_BY_CODE[model_code].archive)
    if not os.path.isfile(path):
        raise unittest.SkipTest("GenICam archive %s not built" % path)
    with zipfile.ZipFile(path) as archive:
        return archive.read(archive.namelist()[0])


def register_address(xml: str, name: str) -> int:
    """The Address of the register node `name` in the GenICam description."""
    match = re.search(r'Name="%s"[^>]*>.*?<Address>(0x[0-9A-Fa-f]+)</Address>' % re.escape(name),
                      xml, re.S)
    if match is None:
        raise AssertionError("no register %s in the description" % name)
    return int(match.group(1), 16)


def feature_values(output: str) -> dict:
    """'Name = value ...' lines of `arv-tool control` as {name: first word of value}."""
    values = {}
    for line in output.splitlines():
        match = re.match(r"(\S+) = (\S+)", line)
        if match:
            values[match.group(1)] = match.group(2)
    return values


@unittest.skipIf(ARV_TOOL is None, "aravis-tools-cli (arv-tool-0.8) is not installed")
class AravisHost(GvcpTestCase):

    def arv(self, cam, *args, timeout=30):
        done = host_command(cam, [ARV_TOOL] + list(args), timeout=timeout)
        return done.stdout

    def test_discovery_lists_vendor_model_and_serial(self):
        for model in ("P", "R"):
            with self.subTest(model=model):
                cam = self.started_gev(model)
                pipe = cam.client()
                expected = "MARQUEL Co.,Ltd.-%s-%s (127.0.0.1)" % (
                    text(pipe.read(REG_MODEL_NAME, 32)), text(pipe.read(REG_SERIAL_NUMBER, 16)))
                self.assertIn(expected, self.arv(cam).splitlines())
                self.assertIn(expected, self.arv(cam, "--gv-allow-broadcast-discovery-ack").splitlines())
                cam.stop()

    def test_genicam_is_the_models_description(self):
        cam = self.started_gev()
        xml = archive_xml("P").decode("utf-8")
        self.assertEqual(self.arv(cam, "-a", "127.0.0.1", "genicam").strip(), xml.strip())

    def test_feature_values_are_the_pipes_registers_and_writes_reach_it(self):
        cam = self.started_gev()
        xml = archive_xml("P").decode("utf-8")
        pipe = cam.client()
        names = ["Width", "Height", "PayloadSize", "ExposureTime", "Gain"]
        values = feature_values(self.arv(cam, "-a", "127.0.0.1", "control", "PixelFormat", *names))
        self.assertEqual(set(values), set(names) | {"PixelFormat"})
        for name in ("Width", "Height", "PayloadSize", "ExposureTime"):
            self.assertEqual(float(values[name]), pipe.read_u32(register_address(xml, name + "Reg")), name)
        self.assertAlmostEqual(float(values["Gain"]), pipe.read_u32(register_address(xml, "GainReg")) / 100)
        pixel_register = register_address(xml, "PixelFormatReg")
        raw = self.arv(cam, "-a", "127.0.0.1", "control", "R[0x%x]" % pixel_register)
        self.assertIn("= 0x%08x" % pipe.read_u32(pixel_register), raw)

        self.arv(cam, "-a", "127.0.0.1", "control", "ExposureTime=12345", "Gain=2.5")
        self.assertEqual(pipe.read_u32(register_address(xml, "ExposureTimeReg")), 12345)
        self.assertEqual(pipe.read_u32(register_address(xml, "GainReg")), 250)

    def test_geometry_is_written_only_in_the_free_region(self):
        cam = self.started_gev()
        xml = archive_xml("P").decode("utf-8")
        pipe = cam.client()
        width = register_address(xml, "WidthReg")
        resolution = register_address(xml, "Stream1RegionLockedCode")
        self.assertNotEqual(pipe.read_u32(resolution), FREE_REGION)
        before = pipe.read_u32(width)
        # The description locks the feature (pIsLocked); a host that writes it all the same
        # is refused with the write-protect status.
        refused = self.arv(cam, "-a", "127.0.0.1", "control", "Width=1000")
        self.assertRegex(refused, r"Width write error: .*write-protect", "the host tells why")
        self.assertEqual(pipe.read_u32(width), before)

        pipe.write(resolution, struct.pack("<I", FREE_REGION))
        self.assertNotIn("error", self.arv(cam, "-a", "127.0.0.1", "control", "Width=1000"))
        self.assertEqual(pipe.read_u32(width), 1000)

    @unittest.skipIf(ARV_CAMERA_TEST is None, "aravis-tools (arv-camera-test-0.8) is not installed")
    def test_controlling_host_locks_others_out_until_it_dies(self):
        cam = self.started_gev()
        xml = archive_xml("P").decode("utf-8")
        exposure = register_address(xml, "ExposureTimeReg")
        pipe = cam.client()
        before = pipe.read_u32(exposure)
        watcher = self.client(cam)

        holder = host_process(cam, [ARV_CAMERA_TEST, "-n", "127.0.0.1", "--no-packet-socket"])
        self.addCleanup(lambda: holder.poll() is None and holder.kill())
        deadline = time.monotonic() + 20
        while watcher.read_reg(CCP) & 0x2 == 0:
            self.assertLess(time.monotonic(), deadline, "arv-camera-test never took control")
            time.sleep(0.1)
        with open("/proc/%d/comm" % holder.pid) as comm:
            self.assertIn("arv-camera-test", comm.read(), "the pid is the host program itself")

        denied = self.arv(cam, "-a", "127.0.0.1", "control", "ExposureTime=2222")
        self.assertIn("access-denied", denied)
        self.assertEqual(pipe.read_u32(exposure), before)

        holder.send_signal(signal.SIGKILL)
        holder.wait(10)
        killed = time.monotonic()
        # Nobody else asks: the camera ends the dead host's control by itself, within its
        # heartbeat timeout and half a second of its last command.
        while watcher.read_reg(PRIMARY_APPLICATION_IP) != 0:
            self.assertLess(time.monotonic() - killed, HEARTBEAT_TIMEOUT + 2, "control never freed")
            time.sleep(0.05)
        self.assertLessEqual(time.monotonic() - killed, HEARTBEAT_TIMEOUT + 0.5)
        self.assertEqual(watcher.read_reg(CCP), 0)
        self.assertEqual(watcher.write_reg(CCP, 2).status, 0)
        self.assertEqual(watcher.write_reg(CCP, 0).status, 0)

        self.arv(cam, "-a", "127.0.0.1", "control", "ExposureTime=3333")
        self.assertEqual(pipe.read_u32(exposure), 3333)


if __name__ == "__main__":
    unittest.main()
