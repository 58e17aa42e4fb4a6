"""Eight cameras powered up one after the other on one host network of the network bed, as
an integrator installs them: one bridge and one DHCP server with its default settings on the host side,
each camera in a namespace of its own with its own MAC address and so its own serial
number. The host side discovers them with its own GVCP client and with aravis, streams from
some while it moves another with FORCEIP, and asks each for its ONVIF device data."""

import os
import re
import struct
import subprocess
import sys
import threading
import time
import unittest
from typing import Dict, List, NamedTuple

from camera import REG_MODEL_NAME, text
from gvcp_client import CURRENT_IP, REG_GVSP_PAYLOAD, REG_STREAM_RESOLUTION, RESOLUTION_1080P, SUCCESS
from gvsp_aravis import SYSTEM_PYTHON, counters, have_aravis_python
from netbed import ARV_TOOL, HOST_ADDRESS, POOL, REASON, BedCamera, HostGvcp, NetBed, dotted, number
from onvif_camera import PASSWORD, QUILBANOD_BIN, USER, envelope, which

FLEET = 8
# Model P with the last octet counting up: the serial number is "Q5SE" and the last two
# octets, so every camera has its own.
MACS = ["00:50:00:10:ab:%02x" % (0x20 + n) for n in range(FLEET)]
MASK = "255.255.255.0"
FORCED = "192.168.218.77"  # outside the server's pool
# The server checks an address for two seconds before it offers it, and serves its
# clients one after the other: cameras that ask together wait for each other's checks,
# their requests behind the others' discovers, longer than a camera's 15 s of asking. The
# cameras start that far apart, as a site powers them one by one.
START_INTERVAL = 2.0
SET_UP_TIMEOUT = 120
STREAM_LOG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "aravis_stream_log.py")
# A stream that a FORCEIP broke through its control channel has ended this long after it:
# the cameras' Heartbeat Timeout of 3 s, the grace they add to it, and a margin.
HEARTBEAT_TIMEOUT = 4.0
# How long a stream may take to give a frame asked for: a start or a busy machine, never
# a stream going on.
FRAME_WAIT = 60
ONVIF = which("nginx") is not None and which("spawn-fcgi") is not None and which("curl") is not None \
    and os.access(QUILBANOD_BIN, os.X_OK)


def serial(mac: str) -> str:
    return "Q5SE" + "".join(mac.split(":")[4:]).upper()


class Frame(NamedTuple):
    popped: float  # time.time() when aravis gave it
    started: float  # time.time() when aravis took its leader
    status: str


class StreamLog:
    """aravis_stream_log.py on the host side, streaming from one camera; the frames it got
    so far, and its output."""

    def __init__(self, bed: NetBed, address: str):
        self.frames: List[Frame] = []
        self.lines: List[str] = []
        self.process = subprocess.Popen(bed.host_command([SYSTEM_PYTHON, STREAM_LOG, address]),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, errors="replace")
        self.reader = threading.Thread(target=self._read)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line)
            fields = line.split()
            if len(fields) == 4 and fields[0] == "frame":
                self.frames.append(Frame(float(fields[1]), float(fields[2]), fields[3]))

    def wait_whole(self, after: float) -> bool:
        """Waits for a whole frame that started after `after` (time.time()); whether one
        came."""
        deadline = time.monotonic() + FRAME_WAIT
        while True:
            # Read before the frames: a stream that ended has given all it had.
            ended = not self.reader.is_alive()
            if any(frame.status == "success" and frame.started > after for frame in list(self.frames)):
                return True
            if ended or time.monotonic() > deadline:
                return False
            time.sleep(0.1)

    def close(self):
        """Ends the stream: aravis's counters follow the frames in text()."""
        if self.process.stdin and not self.process.stdin.closed:
            self.process.stdin.close()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.reader.join()
        self.process.stdout.close()

    def text(self) -> str:
        return "".join(self.lines)


class Fleet(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if REASON is not None:
            raise unittest.SkipTest(REASON)
        started = time.monotonic()
        # Class cleanups run in reverse: every camera ends before the bed is deleted,
        # whatever failed in between.
        cls.bed = NetBed(MACS)
        cls.addClassCleanup(cls.bed.close)
        cls.cameras: List[BedCamera] = []
        for mac in MACS:
            cam = BedCamera("P", mac=mac, bed=cls.bed)
            cls.addClassCleanup(cam.cleanup)
            cam.add_user_account()
            cls.cameras.append(cam)
        for n, cam in enumerate(cls.cameras):
            if n:
                time.sleep(START_INTERVAL)
            cam.start(wait_ready=False)
        for cam in cls.cameras:
            cam.wait_ready()
            if not cam.wait_for_output("-- start()", SET_UP_TIMEOUT):
                raise AssertionError("GigE Vision set-up of %s not done:\n%s" % (cam.mac, cam.tail()))
        cls.set_up_seconds = time.monotonic() - started
        # What each camera's DHCP client obtained: the address it must keep.
        cls.leases: Dict[str, str] = {}
        for cam in cls.cameras:
            obtained = re.findall(r"lease of (\S+) obtained", cam.output)
            cls.leases[cam.mac] = obtained[-1] if obtained else None
        if ONVIF:
            for cam in cls.cameras:
                cam.start_onvif(QUILBANOD_BIN)
        print("\n%d cameras set up in %.1f s; second DHCP tries: %d" % (
            FLEET, cls.set_up_seconds,
            sum(len([c for c in cam.commands() if c.startswith("udhcpc")]) - 1 for cam in cls.cameras)),
            file=sys.stderr)

    def host_client(self) -> HostGvcp:
        client = HostGvcp(self.bed)
        self.addCleanup(client.close)
        return client

    def discovered(self) -> List[tuple]:
        """(MAC address, Current IP Address) of every answer to one broadcast discovery."""
        return sorted(self.host_client().discover_all(timeout=2.0))

    def expected(self) -> List[tuple]:
        return sorted(self.leases.items())

    def test_each_camera_keeps_the_lease_it_obtained(self):
        dhcp_log = self.bed.dhcp_output()
        for cam in self.cameras:
            with self.subTest(mac=cam.mac):
                address = self.leases[cam.mac]
                self.assertIn(address, POOL, cam.output[-3000:])
                self.assertIn("sending ACK to " + address, dhcp_log)
                self.assertIn("ip address = %s [dhcp]" % address, cam.output)
                self.assertNotIn("LLA =", cam.output)
                self.assertEqual(self.bed.camera_addresses(cam.ns), [address + "/24"])
                self.assertEqual(self.bed.camera_default_gateway(cam.ns), HOST_ADDRESS)
        self.assertEqual(len(set(self.leases.values())), FLEET, self.leases)
        self.assertEqual(self.discovered(), self.expected(), "each camera answers once, at its lease")

    @unittest.skipIf(ARV_TOOL is None, "aravis-tools (arv-tool-0.8) is not installed")
    def test_aravis_lists_every_camera_once_at_its_lease(self):
        pipe_names = {cam.mac: text(cam.client().read(REG_MODEL_NAME, 32)) for cam in self.cameras}
        listed = sorted("MARQUEL Co.,Ltd.-%s-%s (%s)" % (pipe_names[mac], serial(mac), address)
                        for mac, address in self.leases.items())
        for run in range(3):
            with self.subTest(run=run):
                self.assertEqual(sorted(self.bed.aravis_cameras()), listed)

    @unittest.skipUnless(have_aravis_python(), "gir1.2-aravis-0.8 and python3-gi are not installed")
    def test_forceip_moves_only_its_camera_while_others_stream(self):
        moved, streaming = self.cameras[FLEET - 1], self.cameras[:2]
        # Put back what the case changes, so every other case, before or after it, sees
        # the fleet as it started.
        for cam in streaming:
            pipe = cam.client()
            for register, value in ((REG_GVSP_PAYLOAD, 0), (REG_STREAM_RESOLUTION, RESOLUTION_1080P)):
                self.addCleanup(pipe.write, register, pipe.read(register, 4))
                pipe.write(register, struct.pack("<I", value))
        gvcp = self.host_client()
        self.addCleanup(self.put_back, gvcp, moved)
        logs = [StreamLog(self.bed, self.leases[cam.mac]) for cam in streaming]
        for log in logs:
            self.addCleanup(log.close)
        # The streams go on through the move, at whatever frame rate the machine leaves
        # them: a whole frame before it, none failing from it on, and a whole frame that
        # started after a stream the move broke would have ended.
        for cam, log in zip(streaming, logs):
            self.assertTrue(log.wait_whole(after=0.0), "%s: no whole frame before the FORCEIP\n%s" % (
                cam.mac, log.text()))
        forced = time.time()
        self.assertTrue(self.move(gvcp, moved, FORCED))
        later = time.time() + HEARTBEAT_TIMEOUT
        for log in logs:
            log.wait_whole(later)
        for log in logs:
            log.close()
        self.assertEqual(self.bed.camera_addresses(moved.ns), [FORCED + "/24"])
        others = [(mac, address) for mac, address in self.expected() if mac != moved.mac]
        self.assertEqual(self.discovered(), sorted(others + [(moved.mac, FORCED)]))
        for cam in self.cameras[:-1]:
            self.assertEqual(self.bed.camera_addresses(cam.ns), [self.leases[cam.mac] + "/24"], cam.mac)
        for cam, log in zip(streaming, logs):
            with self.subTest(streaming=cam.mac):
                whole = [frame for frame in log.frames if frame.status == "success"]
                before = [frame for frame in whole if frame.popped < forced]
                after = [frame for frame in whole if frame.started > later]
                failed = [frame for frame in log.frames
                          if frame.status != "success" and frame.popped >= forced]
                found = counters(log.text())
                print("%s: %d whole frames before the FORCEIP, %d from it on (%d started %.0f s after "
                      "the move), %d failed from it on; aravis: %s" % (
                          cam.mac, len(before), len(whole) - len(before), len(after), HEARTBEAT_TIMEOUT,
                          len(failed), found), file=sys.stderr)
                report = log.text()[-3000:]
                self.assertTrue(after, "no whole frame started %.0f s after the move:\n%s" % (
                    HEARTBEAT_TIMEOUT, report))
                self.assertEqual(failed, [], "frames failed from the FORCEIP on (sent at %.6f):\n%s" % (
                    forced, report))

        gvcp.aim(FORCED)
        self.assertEqual(gvcp.read_reg(CURRENT_IP), number(FORCED), "answered at its new address")

    def move(self, gvcp: HostGvcp, cam: BedCamera, address: str) -> bool:
        """FORCEIP to `cam`; True when it acknowledged, once eth0 has the address (the
        acknowledgement leaves before the change)."""
        acknowledged = gvcp.force_ip(cam.mac, address, MASK)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and self.bed.camera_addresses(cam.ns) != [address + "/24"]:
            time.sleep(0.1)
        return acknowledged

    def put_back(self, gvcp: HostGvcp, cam: BedCamera):
        """Moves `cam` back to its lease and fails unless it is really there: eth0 has the
        address and the host as its gateway, and the camera answers at it. An
        acknowledgement alone says nothing of that."""
        lease = self.leases[cam.mac]
        acknowledged = self.move(gvcp, cam, lease)
        gvcp.aim(lease)
        deadline = time.monotonic() + 15
        while True:
            ack = gvcp.read_regs(CURRENT_IP)
            found = (self.bed.camera_addresses(cam.ns), self.bed.camera_default_gateway(cam.ns),
                     dotted(ack.word(0)) if ack is not None and ack.status == SUCCESS else None)
            if found == ([lease + "/24"], HOST_ADDRESS, lease):
                return
            if time.monotonic() > deadline:
                raise AssertionError(
                    "%s is not back at its lease %s (FORCEIP %s): eth0 %s, gateway %s, "
                    "Current IP Address read at the lease %s" % (
                        cam.mac, lease, "acknowledged" if acknowledged else "not acknowledged", *found))
            time.sleep(0.1)

    def current_address(self, cam: BedCamera) -> str:
        """The one address eth0 has now, whatever set it."""
        addresses = self.bed.camera_addresses(cam.ns)
        self.assertEqual(len(addresses), 1, "%s: eth0 has %s" % (cam.mac, addresses))
        return addresses[0].split("/")[0]

    @unittest.skipUnless(ONVIF, "nginx, spawn-fcgi, curl and a built quilbanod are needed")
    def test_onvif_answers_on_each_with_its_serial_and_address(self):
        # quilbanod may still be starting: the cameras have this long, together, to answer.
        deadline = time.monotonic() + 60
        for cam in self.cameras:
            with self.subTest(mac=cam.mac):
                # The address it has, not the one it had at the start: what the device
                # service reports is the case here, not where the camera was put.
                address = self.current_address(cam)
                information = self.soap(address, "<tds:GetDeviceInformation/>", deadline)
                self.assertIn("<tds:SerialNumber>%s</tds:SerialNumber>" % serial(cam.mac), information)
                interfaces = self.soap(address, "<tds:GetNetworkInterfaces/>", deadline)
                self.assertIn("<tt:HwAddress>%s</tt:HwAddress>" % cam.mac, interfaces)
                self.assertIn("<tt:Manual><tt:Address>%s</tt:Address><tt:PrefixLength>24<" % address,
                              interfaces)

    def soap(self, address: str, body: str, deadline: float) -> str:
        """The device service's answer from the host side, asked again until it is one or
        `deadline` (monotonic) has passed."""
        request = envelope(body, USER, PASSWORD).encode()
        while True:
            done = self.bed.host(["curl", "-s", "-m", "5", "-H", "Content-Type: application/soap+xml",
                                  "--data-binary", "@-", "http://%s/onvif/device_service" % address],
                                 stdin=request)
            answer = done.stdout.decode(errors="replace")
            if ("Envelope" in answer and "Fault" not in answer) or time.monotonic() > deadline:
                return answer
            time.sleep(0.2)


if __name__ == "__main__":
    unittest.main()
