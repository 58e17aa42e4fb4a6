"""JPEG frames over GVSP, which aravis does not decode, as a GigE Vision host receives them.

The test is the host: it takes control over GVCP, points the stream channel at a UDP
socket of its own in the camera's private namespace and starts an acquisition; each block
must be a leader (JPEG payload type), payload packets with consecutive ids and a trailer,
all with the same block id, and the JPEG put together from the payload must decode.
"""

import socket
import struct
import time
import unittest

from frame_delivery import decoded_size, turbojpeg
from gvcp_client import (CCP, REG_ACQUISITION_START, REG_ACQUISITION_STOP, SCDA0, SCP0, SCPS0, SUCCESS,
                         GvcpTestCase, socket_in_namespace)
SCPD0 = 0x0D08
PACKET_SIZE = 1500
JPEG_FORMAT = 0x020C005A
LEADER, TRAILER, PAYLOAD = 0x81, 0x82, 0x83


def parse(datagram: bytes):
    """(format, block id, packet id) of an extended-ID GVSP packet."""
    return datagram[4], struct.unpack_from(">Q", datagram, 8)[0], struct.unpack_from(">I", datagram, 16)[0]


class GvspJpeg(GvcpTestCase):

    def receive_blocks(self, sock: socket.socket, host, count: int):
        """`count` whole blocks after the first leader seen, each as its packets in order."""
        blocks, current = [], None
        deadline = time.monotonic() + 30
        last_heartbeat = time.monotonic()
        while len(blocks) < count:
            self.assertLess(time.monotonic(), deadline, "only %d blocks arrived" % len(blocks))
            if time.monotonic() - last_heartbeat > 1:
                host.read_reg(CCP)
                last_heartbeat = time.monotonic()
            datagram = sock.recv(65536)
            kind, block, packet = parse(datagram)
            if kind == LEADER:
                current = [datagram]
            elif current is not None:
                current.append(datagram)
                if kind == TRAILER:
                    blocks.append(current)
                    current = None
        return blocks

    def test_jpeg_blocks_are_whole_and_decode(self):
        lib = turbojpeg()
        cam = self.gev_camera("P")
        cam.add_user_account()
        cam.start()
        self.wait_gvcp(cam)
        # Nothing written to the camera's registers: its factory set, which the start
        # pushed, sends stream 1's JPEG frames.
        host, sock = self.stream_to_socket(cam, PACKET_SIZE)
        blocks = self.receive_blocks(sock, host, 5)
        host.write_reg(REG_ACQUISITION_STOP, 1)

        block_ids = []
        for packets in blocks:
            leader, trailer, payload = packets[0], packets[-1], packets[1:-1]
            _, block_id, _ = parse(leader)
            block_ids.append(block_id)
            self.assertEqual(len(leader), 52)
            self.assertEqual(struct.unpack_from(">H", leader, 22)[0], 0x0006, "JPEG without chunk data")
            size = struct.unpack_from(">Q", leader, 32)[0]
            self.assertEqual(struct.unpack_from(">I", leader, 48)[0], JPEG_FORMAT)
            self.assertEqual(len(trailer), 24)
            self.assertEqual(struct.unpack_from(">H", trailer, 22)[0], 0x0006)
            self.assertEqual([parse(p)[:2] for p in payload], [(PAYLOAD, block_id)] * len(payload))
            self.assertEqual([parse(p)[2] for p in packets], list(range(len(packets))),
                             "packet ids 0 to N + 1 in order")
            self.assertEqual(parse(trailer)[1], block_id)
            self.assertTrue(all(len(p) == PACKET_SIZE - 28 for p in payload[:-1]),
                            "every payload packet but the last is full (SCPS - 28 bytes)")
            jpeg = b"".join(p[20:] for p in payload)
            self.assertEqual(len(jpeg), size)
            self.assertIsNotNone(decoded_size(lib, jpeg), "block %d does not decode" % block_id)
        self.assertEqual(block_ids, list(range(block_ids[0], block_ids[0] + len(block_ids))))


    def test_a_stop_in_the_longest_packet_delay_is_prompt(self):
        # SCPD at its largest asks for 4.29 s per pause, every five packets: a block's
        # pauses together last a second at most, and a stop ends them.
        cam = self.gev_camera("P")
        cam.add_user_account()
        cam.start()
        self.wait_gvcp(cam)
        sock = socket_in_namespace(cam.process.pid)
        self.addCleanup(sock.close)
        sock.bind(("127.0.0.1", 0))
        sock.settimeout(10)
        host = self.client(cam, timeout=10)
        for address, value in ((CCP, 2), (SCPS0, PACKET_SIZE), (SCPD0, 0xFFFFFFFF), (SCDA0, 0x7F000001),
                               (SCP0, sock.getsockname()[1]), (REG_ACQUISITION_START, 1)):
            self.assertEqual(host.write_reg(address, value).status, SUCCESS)
        # Two leaders: a block goes within its second of pauses, and the next one is
        # under way when the stop comes.
        leaders, started = 0, time.monotonic()
        while leaders < 2:
            self.assertLess(time.monotonic() - started, 20, "blocks take longer than their bounded pauses")
            leaders += 1 if parse(sock.recv(65536))[0] == LEADER else 0
        stopping = time.monotonic()
        self.assertEqual(cam.terminate(), 0)
        self.assertLess(time.monotonic() - stopping, 10, "the stop waited for the block's pauses")

if __name__ == "__main__":
    unittest.main()
