"""Raw frames over GVSP, as aravis receives them.

Camera and aravis share the camera's private network namespace, which has only loopback.
`arv-camera-test-0.8` counts complete, missing and mis-sized frames; gvsp_checker.py looks
at the pixels. Drops in the host's own socket buffer (RcvbufErrors) are counted apart, so
that they are not taken for the camera's faults.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import time
import unittest

from gvcp_client import GVCP_PORT, GvcpTestCase, host_command, host_process
from gvsp_checker import check
import gvsp_wire

ARV_CAMERA_TEST = shutil.which("arv-camera-test-0.8")
CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gvsp_checker.py")
RESEND_PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gvsp_resend_probe.py")
WIRE_CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gvsp_wire.py")
DUMPCAP = shutil.which("dumpcap")
TSHARK = shutil.which("tshark")
REG_STREAM_SOURCE_PORT = 0x0D1C
REG_GVSP_PACKET_SIZE_MAX = 0x1720C
MONO8 = 0x01080001
YUV420 = 0x820C0001
DURATION = 12
FRAME_RATE = 30
# What the camera's frame store promises a host that lost a block's tail: every block it
# sent is kept for 50 ms after its trailer, the newest ones taking up to half the store
# (four 1080p frames). Inside these bounds, with a margin, a block is never gone.
KEPT_AFTER_TRAILER_S = 0.04
KEPT_BLOCKS = 3


# Debian's python3-gi belongs to the system's interpreter, which may not be the one
# running the tests.
SYSTEM_PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable


def have_aravis_python() -> bool:
    probe = 'import gi; gi.require_version("Aravis", "0.8"); from gi.repository import Aravis'
    return subprocess.run([SYSTEM_PYTHON, "-c", probe], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def counters(output: str) -> dict:
    """The 'name = number' counters arv-camera-test prints at its end."""
    return {name: int(value) for name, value in re.findall(r"(n_\w+)\s*=\s*(\d+)", output)}


def receive_buffer_errors(cam) -> int:
    snmp = host_command(cam, ["cat", "/proc/net/snmp"]).stdout.splitlines()
    for names, values in zip(snmp, snmp[1:]):
        if names.startswith("Udp:") and values.startswith("Udp:"):
            return int(dict(zip(names.split()[1:], values.split()[1:])).get("RcvbufErrors", 0))
    return 0


def socket_drops(cam, port: int) -> int:
    """Datagrams the kernel dropped for the UDP sockets bound to `port` in the camera's
    namespace (the last column of /proc/net/udp)."""
    drops = 0
    for line in host_command(cam, ["cat", "/proc/net/udp"]).stdout.splitlines()[1:]:
        fields = line.split()
        if len(fields) > 12 and fields[1].rsplit(":", 1)[-1] == "%04X" % port:
            drops += int(fields[-1])
    return drops


def least_frames(seconds: float, quiet: bool, share: float = 0.8) -> float:
    """The frames a stream of `seconds` must carry at least: `share` of the factory frame
    rate on a quiet machine. On a busy one the simulated sensor shares the starved
    processors (a frame that takes longer to make delays the next), so only that the
    stream went on: a frame a second."""
    return (share * FRAME_RATE if quiet else 1) * seconds


class LoadWatch:
    """The machine's load while a host runs: quiet when the run queue stayed below half
    the processors this run may use (its affinity, which a CI job may narrow to a few of
    the machine's). The load counts the whole machine, so work beside the run on other
    processors can only make a quiet run look busy."""

    def __init__(self):
        self.processors = len(os.sched_getaffinity(0)) or 1

    def __enter__(self):
        self.peak = os.getloadavg()[0]
        return self

    def __exit__(self, *exc):
        self.peak = max(self.peak, os.getloadavg()[0])
        self.quiet = self.peak < 0.5 * self.processors
        return False

    def __str__(self):
        return "load %.1f on %d processors (%s)" % (self.peak, self.processors, "quiet" if self.quiet else "busy")


def scene_frame(width: int, height: int, pixel_format: int) -> bytearray:
    """A frame of the simulated scene's shape: ramps of x + 3y and x/2 + 2 (y/2)."""
    ramp = bytes(16 + (p if p < 128 else 255 - p) for p in range(256))
    luma = b"".join((ramp * (width // 256 + 8))[3 * y % 256:3 * y % 256 + width] for y in range(height))
    if pixel_format != YUV420:
        return bytearray(luma)
    chroma = b"".join((ramp * (width // 128 + 8))[4 * r % 256:4 * r % 256 + width] for r in range(height // 2))
    return bytearray(luma + chroma)


class Checker(unittest.TestCase):
    """The pixel check itself: it must fail frames that are corrupted the way a sender can."""

    def test_whole_frames_pass_and_misplaced_or_lost_packets_fail(self):
        piece = 1452
        for pixel_format in (MONO8, YUV420):
            width, height = 640, 96
            frame = scene_frame(width, height, pixel_format)
            self.assertEqual(check(bytes(frame), pixel_format, width, height), "")
            start = 20 * piece
            cases = {
                "lost packet": lambda f: f.__setitem__(slice(start, start + piece), bytes(piece)),
                "packet one piece late": lambda f: f.__setitem__(slice(start + piece, start + 2 * piece),
                                                                 f[start:start + piece]),
                "short frame": lambda f: f.__delitem__(slice(len(f) - 10, len(f))),
                "chroma shifted": lambda f: f.__setitem__(slice(len(f) - 4000, len(f)),
                                                          f[len(f) - 3999:] + b"\0"),
            }
            for name, corrupt in cases.items():
                with self.subTest(pixel_format=hex(pixel_format), corruption=name):
                    bad = bytearray(frame)
                    corrupt(bad)
                    self.assertNotEqual(check(bytes(bad), pixel_format, width, height), "")


def gvsp_packet(block: int, packet_id: int, fmt: int, body: bytes = b"", flags: int = 0, status: int = 0) -> bytes:
    return struct.pack(">HHB3xQI", status, flags, fmt, block, packet_id) + body


def image_leader(block: int, offset_x: int = 0, offset_y: int = 0, flags: int = 0) -> bytes:
    body = struct.pack(">BBHQIIIIIHH", 0, 0, 1, 7, MONO8, 64, 2, offset_x, offset_y, 0, 0)
    return gvsp_packet(block, 0, 0x81, body, flags)


def wire_block(block: int):
    return [image_leader(block), gvsp_packet(block, 1, 0x83, bytes(range(block, block + 64))),
            gvsp_packet(block, 2, 0x83, bytes(64)), gvsp_packet(block, 3, 0x82, struct.pack(">HHI", 0, 1, 2))]


class WireCheck(unittest.TestCase):
    """The capture check itself: it must fail the faults a sender can make on the wire."""

    def test_a_clean_stream_passes_and_each_fault_fails(self):
        def resent(packet: bytes) -> bytes:
            return packet[:2] + struct.pack(">H", struct.unpack_from(">H", packet, 2)[0] | 1) + packet[4:]

        clean = wire_block(1) + wire_block(2) + [resent(wire_block(1)[1]), resent(wire_block(2)[0])] + \
            [gvsp_packet(1, 2, 0x83, status=0x8012), image_leader(3, flags=2)] + wire_block(3)[1:] + wire_block(4)
        summary, lines = gvsp_wire.check(clean)
        self.assertEqual((summary["faults"], summary["blocks"], summary["resent"], summary["errors"]), (0, 3, 2, 1),
                         lines)
        cases = {
            "resent bytes of another frame": [resent(wire_block(2)[1][:8] + struct.pack(">QI", 1, 1) +
                                                     wire_block(2)[1][20:])],
            "resent without the flag": [wire_block(1)[1]],
            "a first copy flagged": [image_leader(3, flags=4)] + wire_block(3)[1:] + wire_block(4),
            "a block id skipped": wire_block(4) + wire_block(5),
            "trailer on the last payload id": wire_block(3)[:3] +
                                              [gvsp_packet(3, 2, 0x82, struct.pack(">HHI", 0, 1, 2))] + wire_block(4),
            "a payload id skipped": [wire_block(3)[0], wire_block(3)[2], wire_block(3)[3]] + wire_block(4),
            "not extended": [wire_block(1)[1][:4] + b"\x03" + wire_block(1)[1][5:]],
            "error packet as a bare leader": [gvsp_packet(1, 0, 0x81, status=0x8012)],
        }
        for name, extra in cases.items():
            with self.subTest(fault=name):
                summary, lines = gvsp_wire.check(wire_block(1) + wire_block(2) + extra)
                self.assertGreater(summary["faults"], 0, name)
        summary, _ = gvsp_wire.check(wire_block(1) + [image_leader(2, 64, 32)] + wire_block(2)[1:] + wire_block(3),
                                     offsets=(64, 32))
        self.assertGreater(summary["faults"], 0, "block 1's leader offsets are 0, 0")
        # A run of datagrams the kernel did not cut: two payload packets as one.
        uncut = wire_block(1)[1] + wire_block(1)[2]
        summary, _ = gvsp_wire.check(wire_block(1) + [uncut] + wire_block(2), largest=len(uncut) - 1)
        self.assertGreater(summary["faults"], 0, "a datagram longer than the largest")
        summary, _ = gvsp_wire.check(wire_block(1) + wire_block(2), largest=len(wire_block(1)[1]))
        self.assertEqual(summary["faults"], 0)


    def test_resend_answers_pass_when_every_request_is_answered_and_each_fault_fails(self):
        stream, host = 50000, 40000

        def request(time, block, first, last):
            return (time, host, GVCP_PORT, struct.pack(">BBHHHHHIIQ", 0x42, 0x10, gvsp_wire.PACKETRESEND, 20, 1,
                                                       0, 0, first, last, block))

        def sent(time, packet):
            return (time, stream, host, packet)

        # Blocks 1..12 a frame apart, each of 4 payload packets; block 1's packets 2 and 3
        # are asked for at once and sent again, block 2 is asked for long after its store
        # let it go and told gone.
        trailers = [sent(0.033 * b, gvsp_packet(b, 5, 0x82)) for b in range(1, 13)]
        asked = [request(0.040, 1, 2, 3), request(0.300, 2, 1, 4)]
        answers = [sent(0.041, gvsp_packet(1, 2, 0x83, flags=1)), sent(0.042, gvsp_packet(1, 3, 0x83, flags=1)),
                   sent(0.301, gvsp_packet(2, 1, 0x83, status=gvsp_wire.STATUS_REMOVED))]

        def judge(records):
            summary, _ = gvsp_wire.resend_answers(sorted(records), stream, GVCP_PORT, keep_s=KEPT_AFTER_TRAILER_S,
                                                  keep_blocks=KEPT_BLOCKS, settle_blocks=3)
            return summary

        summary = judge(trailers + asked + answers)
        self.assertEqual((summary["judged"], summary["asked_packets"], summary["unanswered"],
                          summary["gone_while_kept"]), (2, 6, 0, 0))
        cases = {
            "a packet not sent again": answers[:1] + answers[2:],
            "sent again before it was asked": [sent(0.039, gvsp_packet(1, 2, 0x83, flags=1))] + answers[1:],
            "sent again without the resend flag": [sent(0.041, gvsp_packet(1, 2, 0x83))] + answers[1:],
            "sent again under another block id": [sent(0.041, gvsp_packet(3, 2, 0x83, flags=1))] + answers[1:],
            "told gone while the store keeps it": [sent(0.041, gvsp_packet(1, 2, 0x83, status=0x8012))] + answers[2:],
        }
        for name, replies in cases.items():
            with self.subTest(fault=name):
                summary = judge(trailers + asked + replies)
                self.assertGreater(summary["unanswered"] + summary["gone_while_kept"], 0, name)
        # A request the stream ends too soon after is not judged.
        self.assertEqual(judge(trailers[:2] + asked[:1])["unjudged"], 1)


@unittest.skipIf(ARV_CAMERA_TEST is None, "aravis-tools (arv-camera-test-0.8) is not installed")
class GvspAravis(GvcpTestCase):

    def test_raw_frames_arrive_whole_at_the_frame_rate(self):
        for name in ("Mono8", "YUV420_NV12"):
            with self.subTest(pixel_format=name):
                cam = self.started_raw_gev()
                before = receive_buffer_errors(cam)
                with LoadWatch() as load:
                    done = host_command(cam, [ARV_CAMERA_TEST, "--no-packet-socket", "-n", "127.0.0.1", "-a",
                                              "--duration", str(DURATION), "--features", "PixelFormat=" + name],
                                        timeout=DURATION + 60)
                dropped_by_host = receive_buffer_errors(cam) - before
                found = counters(done.stdout)
                report = "%s\nRcvbufErrors: %d, %s\n%s" % (done.stdout[-2500:], dropped_by_host, load, cam.tail())
                self.assertIn("n_completed_buffers", found, report)
                self.assertIn("image width            = 1920", done.stdout, report)
                self.assertEqual(found["n_size_mismatch_errors"], 0, report)
                # aravis's socket buffer is capped by the kernel's rmem_max; while its
                # receiver is busy the kernel may drop datagrams there, and a frame that
                # lost one may fail. Each such failure needs a dropped datagram; without
                # drops nothing may fail at all.
                lost = found["n_failures"] + found["n_missing_frames"]
                self.assertLessEqual(lost, dropped_by_host, report)
                # The frames the camera sent: complete ones and those the host lost.
                offered = found["n_completed_buffers"] + lost
                self.assert_frames_keep_coming(offered, DURATION, load.quiet, report)
                if dropped_by_host == 0:
                    self.assertEqual(found["n_missing_packets"], 0, report)
                cam.stop()

    def test_aravis_as_root_receives_every_frame_through_its_packet_socket(self):
        # aravis's default receive path as root: a packet socket, which sees what the
        # wire carries, next to its default receive buffer.
        seconds = 6
        cam = self.started_raw_gev()
        with LoadWatch() as load:
            done = host_command(cam, [ARV_CAMERA_TEST, "-n", "127.0.0.1", "--duration", str(seconds),
                                      "--features", "PixelFormat=Mono8"], timeout=seconds + 60)
        found = counters(done.stdout)
        print("\n  %s, %s" % ({k: found.get(k) for k in ("n_completed_buffers", "n_failures", "n_missing_frames",
                                                       "n_missing_packets", "n_resent_packets")}, load))
        report = done.stdout[-2500:] + cam.tail()
        self.assertIn("n_completed_buffers", found, report)
        self.assertEqual(found["n_size_mismatch_errors"], 0, report)
        lost = found["n_failures"] + found["n_missing_frames"]
        if load.quiet:
            self.assertEqual(lost, 0, report)
        else:
            self.assert_completed(found["n_completed_buffers"], found["n_completed_buffers"] + lost, False,
                                  seconds, report)
        # aravis counts from its first frame on.
        self.assert_frames_keep_coming(found["n_completed_buffers"] + lost, seconds - 1, load.quiet, report)
        cam.stop()

    def jumbo_camera(self):
        """A raw 1080p camera whose packet-size limit lets a host ask for jumbo packets."""
        cam = self.started_raw_gev()
        self.client(cam).write_reg(REG_GVSP_PACKET_SIZE_MAX, 9000)
        return cam

    def assert_completed(self, completed: int, offered: int, quiet: bool, seconds: float, report: str):
        """Nearly every frame on a quiet machine; on a busy one aravis's receiver is starved
        of CPU for long enough to lose more than it may ask for again (a quarter of a
        frame), so only most of them."""
        self.assert_frames_keep_coming(offered, seconds, quiet, report, share=0.5)
        self.assertGreaterEqual(completed, (0.99 if quiet else 0.5) * offered, report)

    def assert_frames_keep_coming(self, offered: int, seconds: float, quiet: bool, report: str,
                                  share: float = 0.8):
        self.assertGreaterEqual(offered, least_frames(seconds, quiet, share), report)

    def capture_resends(self, cam, port: int, name: str):
        """dumpcap on the namespace's loopback, keeping what judges the camera's answers:
        the host's resend requests, the camera's resent and error packets and its
        trailers' first copies. The kernel filters, so that a busy machine does not make
        the capture lose datagrams the way the host does. (process, file, its report)"""
        capture_file = cam.path("/tmp/%s.pcap" % name)
        stats = cam.path("/tmp/%s.stats" % name)
        wanted = ("(udp dst port %d and udp[10:2] = 0x%04x) or (udp src port %d and "
                  "(udp[8:2] != 0 or udp[11] & 1 != 0 or udp[12] = 0x%02x))" % (
                      GVCP_PORT, gvsp_wire.PACKETRESEND, port, gvsp_wire.TRAILER))
        capture = host_process(cam, ["sh", "-c", 'exec "$0" -q -P -B 64 -i lo -f "$1" -w "$2" 2>"$3"',
                                     DUMPCAP, wanted, capture_file, stats])
        self.addCleanup(capture.kill)
        deadline = time.monotonic() + 10
        while not os.path.exists(capture_file) and time.monotonic() < deadline:
            time.sleep(0.05)
        return capture, capture_file, stats

    @unittest.skipUnless(have_aravis_python(), "gir1.2-aravis-0.8 and python3-gi are not installed")
    @unittest.skipIf(DUMPCAP is None, "dumpcap (wireshark-common) is not installed")
    def test_lost_datagrams_are_sent_again(self):
        # aravis's default receive buffer, and one far too small for a 2 MB frame: the
        # host loses datagrams in its own socket buffer and asks for them again. What the
        # camera answers is judged on the wire, where nothing is lost yet: every packet
        # asked for goes again, or the block is told gone once the store no longer keeps
        # it. How many frames the host completes is the host's: with the resent datagrams
        # its socket drops as well, only a frame it lost datagrams of may fail.
        seconds = 5
        cam = self.jumbo_camera()
        port = self.client(cam).read_reg(REG_STREAM_SOURCE_PORT)
        for packet_size in (1500, 8000):
            for socket_buffer in (0, 64 * 1024):
                with self.subTest(packet_size=packet_size, socket_buffer=socket_buffer):
                    name = "resends-%d-%d" % (packet_size, socket_buffer)
                    capture, capture_file, stats = self.capture_resends(cam, port, name)
                    before = receive_buffer_errors(cam)
                    requests_dropped_before = socket_drops(cam, GVCP_PORT)
                    done = host_command(cam, [SYSTEM_PYTHON, RESEND_PROBE, "127.0.0.1", str(packet_size),
                                              str(socket_buffer), str(seconds)], timeout=60)
                    dropped_by_host = receive_buffer_errors(cam) - before
                    # Requests the camera's own control socket had no room for: it never saw them.
                    requests_dropped = socket_drops(cam, GVCP_PORT) - requests_dropped_before
                    capture.terminate()
                    capture.wait(timeout=10)
                    line = done.stdout.strip().splitlines()[-1] if done.stdout.strip() else ""
                    found = {name: int(value) for name, value in re.findall(r"(\w+) (\d+)", line)}
                    with open(stats) as text:
                        capture_stats = text.read().strip()
                    summary, faults = gvsp_wire.resend_answers(
                        gvsp_wire.records(capture_file), port, GVCP_PORT, keep_s=KEPT_AFTER_TRAILER_S,
                        keep_blocks=KEPT_BLOCKS, settle_blocks=3)
                    print("\n  %s, RcvbufErrors %d (%d at the camera's control socket); on the wire %s" % (
                        line, dropped_by_host, requests_dropped, summary))
                    report = "%s\n%s\n%s\n%s\n%s" % ("\n".join(faults), capture_stats, line,
                                                     done.stdout[-3000:], cam.tail())
                    self.assertIn("completed", found, report)
                    self.assertRegex(capture_stats, r"received/dropped on interface .*: \d+/0 ", report)
                    self.assertEqual(summary["gone_while_kept"], 0, report)
                    self.assertLessEqual(summary["unanswered"], requests_dropped, report)
                    self.assertGreater(summary["blocks"], 0, report)
                    if dropped_by_host > 0:
                        self.assertGreater(found["resent_packets"], 0, report)
                        self.assertGreater(summary["judged"], 0, report)
                    else:
                        self.assertEqual(found["failures"] + found["missing_frames"], 0, report)
        cam.stop()

    def test_no_frame_fails_at_any_packet_size_with_a_large_socket_buffer(self):
        seconds = 10
        cam = self.jumbo_camera()
        for packet_size in (576, 1500, 3800, 4000, 8000, 9000):
            with self.subTest(packet_size=packet_size):
                before = receive_buffer_errors(cam)
                with LoadWatch() as load:
                    done = host_command(cam, [ARV_CAMERA_TEST, "--no-packet-socket", "-n", "127.0.0.1", "-a",
                                              "-i", str(packet_size), "--duration", str(seconds),
                                              "--features", "PixelFormat=Mono8"], timeout=seconds + 60)
                dropped_by_host = receive_buffer_errors(cam) - before
                found = counters(done.stdout)
                print("\n  packet size %d: %s, RcvbufErrors %d, %s" % (packet_size, {k: found.get(k) for k in (
                    "n_completed_buffers", "n_failures", "n_missing_frames", "n_resend_requests",
                    "n_resent_packets")}, dropped_by_host, load))
                report = done.stdout[-2500:] + cam.tail()
                self.assertIn("gv packet size         = %d bytes" % packet_size, done.stdout, report)
                self.assertIn("n_completed_buffers", found, report)
                lost = found["n_failures"] + found["n_missing_frames"]
                self.assert_completed(found["n_completed_buffers"], found["n_completed_buffers"] + lost,
                                      load.quiet, seconds, report)
                # A frame can only fail when the host dropped some of its datagrams.
                self.assertLessEqual(lost, dropped_by_host, report)
        cam.stop()

    @unittest.skipIf(DUMPCAP is None, "dumpcap (wireshark-common) is not installed")
    def test_the_wire_holds_what_hosts_rely_on_while_strangers_ask_for_resends(self):
        # aravis's default receive buffer: it loses datagrams and asks for them again.
        seconds = 4
        cam = self.started_raw_gev()
        port = self.client(cam).read_reg(REG_STREAM_SOURCE_PORT)
        capture_file = cam.path("/tmp/gvsp.pcap")
        capture = host_process(cam, [DUMPCAP, "-q", "-P", "-B", "64", "-i", "lo", "-f",
                                     "udp port %d or udp dst port 3956" % port, "-w", capture_file])
        self.addCleanup(capture.kill)
        deadline = time.monotonic() + 10
        while not os.path.exists(capture_file) and time.monotonic() < deadline:
            time.sleep(0.05)
        # Requests no stream host sent: another address, and the host's own address from
        # a port of nobody's stream, both for a block never sent and every packet id.
        forge = ("import socket, struct, sys, time\n"
                 "time.sleep(1.5)\n"
                 "for source in ('127.0.0.2', '127.0.0.1'):\n"
                 "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                 "    s.bind((source, 0))\n"
                 "    for i in range(20):\n"
                 "        payload = struct.pack('>HHIIQ', 0, 0, 1, 0xFFFFFF, 12345)\n"
                 "        s.sendto(struct.pack('>BBHHH', 0x42, 0x10, 0x40, len(payload), i + 1) + payload,\n"
                 "                 ('127.0.0.1', %d))\n" % port)
        stranger = host_process(cam, [sys.executable, "-c", forge])
        self.addCleanup(stranger.kill)
        before = receive_buffer_errors(cam)
        with LoadWatch() as load:
            done = host_command(cam, [ARV_CAMERA_TEST, "--no-packet-socket", "-n", "127.0.0.1", "--duration",
                                      str(seconds), "--features", "PixelFormat=Mono8"], timeout=seconds + 60)
        dropped_by_host = receive_buffer_errors(cam) - before
        stranger.wait(timeout=10)
        capture.terminate()
        capture.wait(timeout=10)
        found = counters(done.stdout)
        wire = subprocess.run([sys.executable, WIRE_CHECK, capture_file, str(port), str(1500 - 28)],
                              stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=120)
        print("\n  %s; aravis %s, RcvbufErrors %d" % (wire.stdout.strip().splitlines()[-1:], {
            k: found.get(k) for k in ("n_completed_buffers", "n_failures", "n_missing_frames",
                                      "n_resent_packets")}, dropped_by_host))
        report = "%s\n%s\n%s" % (wire.stdout[-3000:], done.stdout[-2000:], cam.tail())
        self.assertEqual(wire.returncode, 0, report)
        summary = dict(re.findall(r"(\w+) (\d+)", wire.stdout.strip().splitlines()[-1]))
        self.assert_frames_keep_coming(int(summary["blocks"]), seconds, load.quiet, report, share=0.5)
        if dropped_by_host > 0:
            self.assertGreater(int(summary["resent"]), 0, report)
        # The stranger got nothing sent; the host's own address, one "removed" at most.
        self.assertLessEqual(int(summary["errors"]), 1 + found.get("n_missing_frames", 0), report)
        self.assertIn("n_completed_buffers", found, report)
        if TSHARK is not None:
            strict = subprocess.run([TSHARK, "-r", capture_file, "-d", "udp.port==%d,gvsp" % port, "-Y",
                                     "_ws.malformed || _ws.expert.severity >= warning", "-T", "fields", "-e",
                                     "frame.number", "-e", "_ws.col.Info"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=300)
            self.assertEqual(strict.stdout.strip(), "", "packets the GVSP dissector refuses")
        cam.stop()

    @unittest.skipUnless(have_aravis_python(), "gir1.2-aravis-0.8 and python3-gi are not installed")
    def test_pixels_are_the_scene(self):
        for name, code in (("Mono8", MONO8), ("YUV 4:2:0", YUV420)):
            with self.subTest(pixel_format=name):
                cam = self.started_raw_gev()
                done = host_command(cam, [SYSTEM_PYTHON, CHECKER, "127.0.0.1", str(code), "40"],
                                    timeout=120)
                self.assertEqual(done.returncode, 0, done.stdout[-3000:] + cam.tail())
                self.assertIn("checked 40 frames, 0 bad", done.stdout, done.stdout[-3000:])
                cam.stop()


if __name__ == "__main__":
    unittest.main()
