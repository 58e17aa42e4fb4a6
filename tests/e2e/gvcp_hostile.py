"""A second, hostile program on the camera's network while aravis streams from it.

The stranger knows what a discovery tells everybody (the camera's address and MAC) and
sends what it likes: FORCEIPs for other cameras, a storm of random and malformed GVCP
datagrams to both of the camera's sockets, and resend requests for the blocks the stream
is sending, from another address and from another port of the stream host's own address.
The controlling host must keep every frame it does not lose in its own socket buffer, and
its control; a third host's reads must stay fast throughout.
"""

import random
import shutil
import struct
import subprocess
import threading
import time
import unittest

from camera import mac_for
from gvcp_client import (CCP, GVCP_PORT, GVSP_PORT, KEY, PACKETRESEND, PRIMARY_IP, PRIMARY_PORT,
                         REG_STREAM_RESOLUTION, GvcpTestCase, socket_in_namespace)
from gvsp_aravis import counters, receive_buffer_errors

ARV_CAMERA_TEST = shutil.which("arv-camera-test-0.8")
DURATION = 10
STORM = 50000
RESOLUTION_720X480 = 1
FORCEIP = 0x0004
# A READREG answers from memory: slower than this means the receiving thread was held up.
FAST_READ = 0.2


def forceip(mac: bytes, req_id: int) -> bytes:
    payload = bytearray(56)
    payload[2:8] = mac
    payload[20:24] = bytes([10, 0, 0, 9])
    payload[36:40] = bytes([255, 0, 0, 0])
    return struct.pack(">BBHHH", KEY, 0x01, FORCEIP, len(payload), req_id) + bytes(payload)


def resend_request(rng: random.Random) -> bytes:
    """A well-formed PACKETRESEND for one of the blocks the stream has sent by now, or is
    about to send, with 16- or 64-bit block id, over a few packets or the whole id range."""
    block = rng.randrange(1, 1000)
    first, last = rng.choice(((1, 0xFFFFFF), (0, 0), (1, 8), (0xFFFFFF, 0xFFFFFF)))
    if rng.randrange(2):
        return struct.pack(">BBHHHHHII", KEY, 0x00, PACKETRESEND, 12, rng.getrandbits(16), 0, block,
                           first, last)
    return struct.pack(">BBHHHHHIIQ", KEY, 0x10, PACKETRESEND, 20, rng.getrandbits(16), 0, 0,
                       first, last, block)


def storm_datagram(rng: random.Random) -> bytes:
    """Random bytes, a forged resend request, or a GVCP header with random fields and a
    payload that may disagree with its length."""
    kind = rng.randrange(5)
    if kind == 4:
        return resend_request(rng)
    if kind == 0:
        datagram = bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 64)))
    else:
        command = rng.choice((0x0002, 0x0004, PACKETRESEND, 0x0080, 0x0082, 0x0084, 0x0086,
                              rng.getrandbits(16)))
        flags = rng.choice((0x01, 0x11, 0x00, rng.getrandbits(8)))
        payload = bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 48)))
        length = len(payload) if kind == 1 else rng.getrandbits(16)
        datagram = struct.pack(">BBHHH", KEY if kind < 3 else rng.getrandbits(8), flags, command, length,
                               rng.getrandbits(16)) + payload
    return datagram


@unittest.skipIf(ARV_CAMERA_TEST is None, "aravis-tools (arv-camera-test-0.8) is not installed")
class HostileHost(GvcpTestCase):

    def test_stranger_disturbs_neither_the_stream_nor_the_control(self):
        cam = self.started_raw_gev()
        cam.client().write(REG_STREAM_RESOLUTION, struct.pack("<I", RESOLUTION_720X480))
        watcher = self.client(cam)
        before = receive_buffer_errors(cam)
        holder = subprocess.Popen(["nsenter", "-t", str(cam.process.pid), "-n", "--", ARV_CAMERA_TEST,
                                   "--no-packet-socket", "-n", "127.0.0.1", "-a", "--duration", str(DURATION)],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
        self.addCleanup(lambda: holder.poll() is None and holder.kill())
        deadline = time.monotonic() + 20
        while watcher.read_reg(CCP) & 0x2 == 0:
            self.assertLess(time.monotonic(), deadline, "aravis never took control")
            time.sleep(0.1)
        primary = (watcher.read_reg(PRIMARY_IP), watcher.read_reg(PRIMARY_PORT))
        time.sleep(1)  # streaming

        # Another host, and another program on the stream host itself.
        strangers = []
        for address in ("127.0.0.2", "127.0.0.1"):
            stranger = socket_in_namespace(cam.process.pid)
            stranger.bind((address, 0))
            stranger.setblocking(False)
            strangers.append(stranger)
        other_camera = bytes.fromhex(mac_for("R", 3).replace(":", ""))
        slowest = [0.0]
        storming = threading.Event()
        storming.set()

        def read_while_storming():
            # A third host reads a register every 50 ms and times each answer.
            reader = self.client(cam, timeout=2.0)
            while storming.is_set():
                started = time.monotonic()
                ack = reader.read_regs(CCP)
                slowest[0] = max(slowest[0], time.monotonic() - started if ack is not None else 99.0)
                time.sleep(0.05)

        reader = threading.Thread(target=read_while_storming)
        reader.start()
        rng = random.Random(20261217)
        storm_started = time.monotonic()
        try:
            for i in range(200):
                strangers[0].sendto(forceip(other_camera, i), ("127.0.0.1", GVCP_PORT))
            for i in range(STORM):
                try:
                    strangers[i % 3 // 2].sendto(storm_datagram(rng),
                                                 ("127.0.0.1", (GVCP_PORT, GVSP_PORT)[i % 2]))
                except BlockingIOError:
                    pass
                if i % 500 == 499:
                    time.sleep(0.02)  # a storm, not a wall: about 25,000 datagrams a second
        finally:
            storm_seconds = time.monotonic() - storm_started
            storming.clear()
            reader.join()
            for stranger in strangers:
                stranger.close()
        print("\n  %d datagrams in %.1f s; slowest read of a third host %.3f s" % (STORM + 200, storm_seconds,
                                                                             slowest[0]))
        self.assertEqual((watcher.read_reg(PRIMARY_IP), watcher.read_reg(PRIMARY_PORT)), primary,
                         "aravis kept control")

        out, _ = holder.communicate(timeout=DURATION + 30)
        dropped_by_host = receive_buffer_errors(cam) - before
        found = counters(out)
        report = "%s\nRcvbufErrors: %d\nslowest read %.3f s\n%s" % (out[-2500:], dropped_by_host,
                                                                   slowest[0], cam.tail())
        self.assertIn("n_completed_buffers", found, report)
        self.assertNotIn("control lost", out.lower(), report)
        self.assertLess(slowest[0], FAST_READ, report)
        # A frame may fail only for a datagram the host's own socket buffer dropped.
        lost = found["n_failures"] + found["n_missing_frames"]
        self.assertLessEqual(lost, dropped_by_host, report)
        self.assertGreater(found["n_completed_buffers"], 0.8 * 30 * (DURATION - 2), report)
        self.assertTrue(cam.running(), report)


if __name__ == "__main__":
    unittest.main()
