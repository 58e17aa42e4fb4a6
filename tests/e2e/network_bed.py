"""The camera's network set-up for real, in the network bed: BusyBox's ifconfig, route,
udhcpc and arping act on eth0 of the camera's namespace, a DHCP server and the GigE Vision
and ONVIF clients sit on the host side, and the test never enters the camera's namespace."""

import json
import os
import re
import struct
import subprocess
import time
import unittest

from camera import REG_MODEL_NAME, REG_SERIAL_NUMBER, Camera, text
from gvcp_client import INVALID_PARAMETER, REG_GVSP_PAYLOAD, REG_STREAM_RESOLUTION, RESOLUTION_1080P, SCPS0, \
    SUCCESS
from gvsp_aravis import ARV_CAMERA_TEST, LoadWatch, counters, least_frames
from gvcp_network import LINK_LOCAL, NIC_CONFIGURATION, PERSISTENT, PERSISTENT_GATEWAY, PERSISTENT_IP, \
    PERSISTENT_MASK, bootstrap, ip
from netbed import ARV_TOOL, HOST_ADDRESS, POOL, BedTestCase, number
from onvif_camera import ONVIF_CLIENT_DIR, PASSWORD, QUILBANOD_BIN, USER, envelope, which


class ToolsOutsideTheBed(unittest.TestCase):
    """The bed's network commands are real: run in the machine's namespace they must
    refuse before BusyBox is reached (the calls used only read, should they get through)."""

    def test_each_refuses_in_the_machines_namespace(self):
        if os.stat("/proc/thread-self/ns/net").st_ino != os.stat("/proc/2/ns/net").st_ino:
            self.skipTest("the test does not run in the machine's network namespace")
        cam = Camera("P", genicam=False, sandbox_args=["--network-bed"])
        self.addCleanup(cam.cleanup)
        for tool, args in (("/sbin/ifconfig", ["eth0"]), ("/sbin/route", ["-n"]),
                           ("/sbin/udhcpc", ["--help"]), ("/usr/sbin/arping", ["--help"])):
            with self.subTest(tool=tool):
                done = subprocess.run([cam.path(tool)] + args, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True, timeout=10)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn("refused: not in a network namespace of its own", done.stdout)
                self.assertEqual(cam.commands()[-1], "%s refused: not in a network namespace of its own"
                                 % os.path.basename(tool))


class AddressSetUp(BedTestCase):

    def started(self):
        """A camera of the first start (DHCP and link-local on) with its address."""
        cam = self.bed_camera()
        cam.start()
        gvcp = self.host_client(cam)
        return cam, gvcp, cam.wait_gev(gvcp)

    def assert_found_by_aravis(self, cam, address):
        if ARV_TOOL is None:
            return
        pipe = cam.client()
        expected = "MARQUEL Co.,Ltd.-%s-%s (%s)" % (
            text(pipe.read(REG_MODEL_NAME, 32)), text(pipe.read(REG_SERIAL_NUMBER, 16)), address)
        self.assertIn(expected, cam.bed.aravis_cameras())

    def test_dhcp_lease_is_the_address_aravis_finds_by_broadcast(self):
        cam, _, address = self.started()
        self.assertIn(address, POOL)
        self.assertEqual(cam.bed.camera_addresses(), [address + "/24"])
        self.assertEqual(cam.bed.camera_default_gateway(), HOST_ADDRESS)
        self.assertIn("sending ACK to " + address, cam.bed.dhcp_output())
        self.assertIn("ip address = %s [dhcp]" % address, cam.output)
        self.assert_found_by_aravis(cam, address)

    def test_forceip_moves_the_interfaces_address(self):
        cam, gvcp, _ = self.started()
        self.assertFalse(gvcp.force_ip("00:11:22:33:44:55", "192.168.218.77", "255.255.255.0"),
                         "another camera's MAC address")
        self.assertTrue(gvcp.force_ip(cam.mac, "192.168.218.77", "255.255.255.0"))
        # The acknowledgement leaves before the address and route change.
        moved = (["192.168.218.77/24"], HOST_ADDRESS)  # no gateway given: the subnet's host 1
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if (cam.bed.camera_addresses(), cam.bed.camera_default_gateway()) == moved:
                break
            time.sleep(0.1)
        self.assertEqual((cam.bed.camera_addresses(), cam.bed.camera_default_gateway()), moved,
                         "\n".join(cam.commands()[-8:]))
        gvcp.aim("192.168.218.77")
        self.assertEqual(gvcp.read_reg(0x0024), ip("192.168.218.77"))
        self.assert_found_by_aravis(cam, "192.168.218.77")

    def test_persistent_address_is_set_again_after_a_restart(self):
        cam, gvcp, address = self.started()
        gvcp.aim(address)
        for register, value in ((PERSISTENT_IP, "192.168.218.60"), (PERSISTENT_MASK, "255.255.255.0"),
                                (PERSISTENT_GATEWAY, HOST_ADDRESS)):
            self.assertEqual(gvcp.write_reg(register, ip(value)).status, SUCCESS)
        self.assertEqual(gvcp.write_reg(NIC_CONFIGURATION, PERSISTENT).status, SUCCESS)
        self.assertEqual(cam.bed.camera_addresses(), [address + "/24"], "applied at the next start")

        cam.stop()
        earlier = len(cam.commands())
        cam.start()
        self.assertEqual(cam.wait_gev(gvcp), "192.168.218.60")
        self.assertEqual(cam.bed.camera_addresses(), ["192.168.218.60/24"])
        self.assertFalse([c for c in cam.commands()[earlier:] if c.startswith("udhcpc")], "no DHCP client")
        self.assert_found_by_aravis(cam, "192.168.218.60")

    def test_link_local_address_avoids_addresses_held_on_the_host_side(self):
        # The host side holds the lower half of 169.254.0.0/16: every probe of it is
        # answered, so a camera drawing there must draw again. The draw is random, so the
        # camera is restarted until one of its draws hit the held half.
        cam = self.bed_camera(dhcp=False)
        held = cam.bed.host(["ip", "route", "add", "local", "169.254.0.0/17", "dev", "lo"])
        self.assertEqual(held.returncode, 0, held.stderr)
        cam.write_file("/root/bootstrap.dat", bootstrap(LINK_LOCAL))
        gvcp = self.host_client(cam)
        for _ in range(8):
            cam.start()
            chosen = cam.wait_gev(gvcp)
            taken = re.findall(r"address (\S+) is using by other device", cam.output)
            if taken:
                break
            cam.stop()
        self.assertTrue(taken, "no draw hit the held half in eight starts")
        self.assertTrue(all(169 << 24 | 254 << 16 <= number(a) < 169 << 24 | 254 << 16 | 128 << 8 for a in taken),
                        taken)
        self.assertIn("LLA = %s" % chosen, cam.output)
        self.assertGreaterEqual(int(chosen.split(".")[2]), 128, chosen)
        self.assertEqual(cam.bed.camera_addresses(), [chosen + "/16"])
        self.assertEqual(cam.bed.camera_default_gateway(), "169.254.0.1")

    def test_packet_size_write_sets_the_interfaces_mtu(self):
        cam, gvcp, address = self.started()
        gvcp.aim(address)
        # The packet size counts the IP and UDP headers: it is the MTU itself. A size above
        # the model's largest packet takes that; one too small for any packet is refused and
        # the size in force stays.
        for written, status, size in ((1400, SUCCESS, 1400), (8000, SUCCESS, 3800),
                                      (200, INVALID_PARAMETER, 3800), (576, SUCCESS, 576)):
            with self.subTest(written=written):
                self.assertEqual(gvcp.write_reg(SCPS0, 0x40000000 | written).status, status)
                self.assertEqual(cam.bed.camera_mtu(), size)
                self.assertEqual(gvcp.read_reg(SCPS0) & 0x3FFFFFFF, size)


@unittest.skipIf(which("nginx") is None or which("spawn-fcgi") is None or which("curl") is None,
                 "nginx, spawn-fcgi and curl are needed (scripts/test installs them)")
@unittest.skipIf(not os.access(QUILBANOD_BIN, os.X_OK), "quilbanod not built: %s" % QUILBANOD_BIN)
class OnvifOnTheBed(BedTestCase):

    def test_clients_use_the_address_of_eth0_that_quilbanod_reports(self):
        cam = self.bed_camera()
        cam.start()
        address = cam.wait_gev(self.host_client(cam))
        cam.start_onvif(QUILBANOD_BIN)
        url = "http://%s/onvif/device_service" % address
        request = envelope("<tds:GetNetworkInterfaces/>", USER, PASSWORD).encode()
        answer = ""
        for _ in range(100):
            done = cam.bed.host(["curl", "-s", "-m", "5", "-H", "Content-Type: application/soap+xml",
                                 "--data-binary", "@-", url], stdin=request)
            answer = done.stdout.decode(errors="replace")
            if "NetworkInterfaces" in answer:
                break
            subprocess.run(["sleep", "0.2"])
        self.assertIn("<tt:Name>eth0</tt:Name>", answer)
        self.assertIn("<tt:HwAddress>%s</tt:HwAddress>" % cam.mac, answer)
        reported = re.search(r"<tt:Manual><tt:Address>([0-9.]+)</tt:Address><tt:PrefixLength>(\d+)<", answer)
        self.assertIsNotNone(reported, answer)
        self.assertEqual(reported.groups(), (address, "24"))

        if which("node") is None or not (ONVIF_CLIENT_DIR / "node_modules" / "onvif").is_dir():
            self.skipTest("the npm onvif client is not installed (npm ci in %s)" % ONVIF_CLIENT_DIR)
        done = cam.bed.host(["node", str(ONVIF_CLIENT_DIR / "probe.js"), reported.group(1), "80", USER,
                             PASSWORD, "summary"], timeout=120)
        summary = json.loads(done.stdout.decode(errors="replace").strip().splitlines()[-1])
        self.assertNotIn("connectError", summary)
        self.assertTrue(summary["mediaUris"], summary)
        for uri in summary["mediaUris"].values():
            self.assertIn("//%s/" % address, str(uri))


class Streaming(BedTestCase):

    def test_aravis_as_root_receives_every_frame_through_its_packet_socket(self):
        # aravis's default receive path as root, a packet socket on the host side's end of
        # the link: it sees the datagrams as the wire carries them.
        if ARV_CAMERA_TEST is None:
            self.skipTest("aravis-tools (arv-camera-test-0.8) is not installed")
        seconds = 6
        cam = self.bed_camera()
        cam.add_user_account()
        cam.start()
        address = cam.wait_gev(self.host_client(cam))
        pipe = cam.client()
        pipe.write(REG_GVSP_PAYLOAD, struct.pack("<I", 0))
        pipe.write(REG_STREAM_RESOLUTION, struct.pack("<I", RESOLUTION_1080P))
        with LoadWatch() as load:
            done = cam.bed.host([ARV_CAMERA_TEST, "-n", address, "--duration", str(seconds),
                                 "--features", "PixelFormat=Mono8"], timeout=seconds + 60)
        output = done.stdout.decode(errors="replace")
        found = counters(output)
        print("\n  %s, %s" % ({k: found.get(k) for k in ("n_completed_buffers", "n_failures", "n_missing_frames",
                                                       "n_missing_packets", "n_resent_packets")}, load))
        report = output[-2500:] + cam.tail()
        self.assertIn("n_completed_buffers", found, report)
        self.assertEqual(found["n_size_mismatch_errors"], 0, report)
        lost = found["n_failures"] + found["n_missing_frames"]
        # Every frame on a quiet machine; on a busy one aravis's receiver may be starved of
        # the CPU for longer than it may ask for packets again.
        self.assertLessEqual(lost, 0 if load.quiet else found["n_completed_buffers"], report)
        # aravis counts from its first frame on.
        self.assertGreaterEqual(found["n_completed_buffers"] + lost, least_frames(seconds - 1, load.quiet), report)


if __name__ == "__main__":
    unittest.main()
