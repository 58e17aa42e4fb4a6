"""Resends of raw blocks as a GigE Vision host of its own asks for them.

The test is the host: it takes control, points the stream channel at a UDP socket of its
own in the camera's private namespace and streams raw 1080p canvases while the simulated
sensor runs far faster than the link, so that every frame the camera keeps is soon wanted
for a newer one. A host learns of a block's lost tail only after its packet timeout
(aravis: 20 ms after the block's last packet); the camera must still have the block then.
"""

import os
import socket
import struct
import time
import unittest

from gvcp_client import CCP, GVCP_PORT, KEY, PACKETRESEND, SO_TIMESTAMPNS, GvcpTestCase

REG_GVSP_PAYLOAD = 0xC300
REG_STREAM_RESOLUTION = 0x11000
RESOLUTION_1080P = 512
PACKET_SIZE = 1500
LEADER = 0x81
TRAILER = 0x82
FLAG_RESEND = 0x0001
FLAG_PREVIOUS_BLOCK_DROPPED = 0x0002
STATUS_REMOVED = 0x8012
# A link this slow lets a Python host see every trailer in time; the sensor overruns it
# forty times over, so the store's ring turns over within a few tens of milliseconds.
LINK_MBPS = 100
SENSOR_FPS = "240"
# How long after a trailer the host asks, like aravis's packet timeout, and the latest a
# request may leave for its answer to count (a busy machine can make the host late).
ASK_AFTER_S = 0.025
LATEST_S = 0.035
# How long the camera keeps a block after sending it, whether a host asks or not.
KEPT_S = 0.050


def parse(datagram: bytes):
    """(status, flags, format, block id, packet id) of an extended-id GVSP packet."""
    status, flags = struct.unpack_from(">HH", datagram, 0)
    return status, flags, datagram[4], struct.unpack_from(">Q", datagram, 8)[0], \
        struct.unpack_from(">I", datagram, 16)[0]


def arrival(ancillary) -> float:
    """The kernel's receive time (seconds since the epoch) of a datagram."""
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
            seconds, nanoseconds = struct.unpack("qq", data[:16])
            return seconds + nanoseconds / 1e9
    raise AssertionError("no receive time stamp")


def resend_request(block: int, first: int, last: int, req_id: int) -> bytes:
    payload = struct.pack(">HHIIQ", 0, 0, first, last, block)
    return struct.pack(">BBHHH", KEY, 0x10, PACKETRESEND, len(payload), req_id) + payload


class GvspResend(GvcpTestCase):

    def setUp(self):
        super().setUp()
        previous = os.environ.get("DEXMOREL_SIM_FPS")
        os.environ["DEXMOREL_SIM_FPS"] = SENSOR_FPS
        self.addCleanup(lambda: os.environ.pop("DEXMOREL_SIM_FPS") if previous is None
                        else os.environ.__setitem__("DEXMOREL_SIM_FPS", previous))

    def streaming_host(self):
        cam = self.gev_camera("P")
        cam.add_user_account()
        cam.write_file("/sys/class/net/eth0/speed", "%d\n" % LINK_MBPS)
        cam.start()
        self.wait_gvcp(cam)
        pipe = cam.client()
        pipe.write(REG_GVSP_PAYLOAD, struct.pack("<I", 0))
        pipe.write(REG_STREAM_RESOLUTION, struct.pack("<I", RESOLUTION_1080P))
        host, sock = self.stream_to_socket(cam, PACKET_SIZE, timestamps=True)
        return cam, host, sock

    def answer_to(self, sock: socket.socket, block: int, deadline: float):
        """('resent' or 'removed', the kernel's receive time) of the first answer about
        `block`; (None, None) without one."""
        while time.monotonic() < deadline:
            sock.settimeout(max(0.001, deadline - time.monotonic()))
            try:
                datagram, ancillary, _, _ = sock.recvmsg(65536, socket.CMSG_SPACE(16))
            except socket.timeout:
                return None, None
            status, flags, _, got, _ = parse(datagram)
            if got != block:
                continue
            if status == STATUS_REMOVED:
                return "removed", arrival(ancillary)
            if flags & FLAG_RESEND:
                return "resent", arrival(ancillary)
        return None, None

    def test_a_block_is_kept_for_the_request_that_follows_its_packet_timeout(self):
        cam, host, sock = self.streaming_host()
        outcomes = []
        deadline = time.monotonic() + 60
        last_heartbeat = time.monotonic()
        req_id = 1
        while len(outcomes) < 6 and time.monotonic() < deadline:
            if time.monotonic() - last_heartbeat > 1:
                host.read_reg(CCP)
                last_heartbeat = time.monotonic()
            sock.settimeout(5)
            datagram, ancillary, _, _ = sock.recvmsg(65536, socket.CMSG_SPACE(16))
            status, flags, kind, block, _ = parse(datagram)
            if kind != TRAILER or flags & FLAG_RESEND:
                continue
            # When the trailer left, by the kernel's stamp: a host that read it late says
            # nothing of how long the camera keeps the block.
            sent = arrival(ancillary)
            time.sleep(max(0.0, sent + ASK_AFTER_S - time.time()))
            sock.sendto(resend_request(block, 1, 4, req_id), ("127.0.0.1", GVCP_PORT))
            late = time.time() - sent > LATEST_S
            req_id += 1
            answer, answered = self.answer_to(sock, block, time.monotonic() + 1.0)
            # A block given up after its keep ran out was answered by a camera the machine
            # held up (the request waited for its turn): that says nothing of how long the
            # camera keeps blocks. One given up earlier does.
            if answer == "removed" and answered - sent > KEPT_S:
                late = True
            if not late:
                outcomes.append((block, answer))
        self.assertEqual(len(outcomes), 6, "too few requests left in time:\n%s" % cam.tail())
        self.assertEqual([answer for _, answer in outcomes], ["resent"] * len(outcomes),
                         "%s\n%s" % (outcomes, cam.tail()))

    def test_a_resent_leader_is_its_first_copy(self):
        # The store drops frames between blocks, and each leader after a drop says so. A
        # host that asks for a leader again, while its block is being sent or after its
        # trailer, gets the same bytes with the resend flag set.
        cam, host, sock = self.streaming_host()
        last_heartbeat = time.monotonic()
        req_id = 1
        for wait_for_trailer in (False, True):
            with self.subTest(asked="after the trailer" if wait_for_trailer else "while the block is sent"):
                first = None
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline:
                    if time.monotonic() - last_heartbeat > 1:
                        host.read_reg(CCP)
                        last_heartbeat = time.monotonic()
                    sock.settimeout(5)
                    datagram = sock.recv(65536)
                    status, flags, kind, block, _ = parse(datagram)
                    if status != 0 or flags & FLAG_RESEND:
                        continue
                    if first is None:
                        if kind == LEADER and flags & FLAG_PREVIOUS_BLOCK_DROPPED:
                            first = datagram
                            leader_block = block
                        if first is None or wait_for_trailer:
                            continue
                    elif not (kind == TRAILER and block == leader_block):
                        continue
                    break
                self.assertIsNotNone(first, "no leader told of a dropped block:\n%s" % cam.tail())
                sock.sendto(resend_request(leader_block, 0, 0, req_id), ("127.0.0.1", GVCP_PORT))
                req_id += 1
                again = None
                answer_by = time.monotonic() + 2
                while again is None and time.monotonic() < answer_by:
                    sock.settimeout(max(0.001, answer_by - time.monotonic()))
                    try:
                        datagram = sock.recv(65536)
                    except socket.timeout:
                        break
                    status, flags, kind, block, packet = parse(datagram)
                    if block == leader_block and packet == 0 and (status != 0 or flags & FLAG_RESEND):
                        again = datagram
                self.assertIsNotNone(again, "no answer about block %d:\n%s" % (leader_block, cam.tail()))
                expected = bytearray(first)
                struct.pack_into(">H", expected, 2, struct.unpack_from(">H", first, 2)[0] | FLAG_RESEND)
                self.assertEqual(again.hex(), bytes(expected).hex())


if __name__ == "__main__":
    unittest.main()
