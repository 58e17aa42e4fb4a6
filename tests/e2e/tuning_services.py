"""The PC tuning tool's services of a running camera: once 3A has started, port 10007
answers one Load per connection and port 10009 streams statistics blocks; a client
naming a channel the camera does not have, or leaving at once, ends only its own
connection.

The client sockets are made in the camera's private network namespace.
"""

import socket
import struct
import time

from gvcp_client import GvcpTestCase, socket_in_namespace

TUNING_PORT = 10007
STATISTICS_PORT = 10009
LOAD = 0
ITEM_RGB_TO_YUV, ITEM_VIN_NUM = 4, 37
STATISTICS_BLOCK = 8192


def request(kind: int, item: int, channel: int = 0) -> bytes:
    return struct.pack("<IIII12sB3s", kind, 0, item, 0, b"", channel, b"")


class TuningServices(GvcpTestCase):

    def connect(self, cam, port: int, timeout: float = 10) -> socket.socket:
        deadline = time.monotonic() + timeout
        while True:
            sock = socket_in_namespace(cam.process.pid, socket.SOCK_STREAM)
            sock.settimeout(5)
            try:
                sock.connect(("127.0.0.1", port))
                self.addCleanup(sock.close)
                return sock
            except OSError:
                sock.close()
                if time.monotonic() > deadline:
                    self.fail("nothing listens on port %d:\n%s" % (port, cam.tail()))
                time.sleep(0.2)

    def answer(self, cam, item: int, channel: int = 0) -> bytes:
        """Everything the tuning service sends for one Load, up to its close."""
        sock = self.connect(cam, TUNING_PORT)
        sock.sendall(request(LOAD, item, channel))
        received = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return received
            received += chunk

    def read_block(self, stream) -> bytes:
        block = stream.read(STATISTICS_BLOCK)
        self.assertEqual(len(block), STATISTICS_BLOCK)
        return block

    def test_tuning_and_statistics_serve_and_survive_hostile_clients(self):
        cam = self.started_gev()
        self.assertTrue(cam.wait_for_output("launch_amage_server", timeout=30), cam.tail())
        self.assertEqual(self.answer(cam, ITEM_VIN_NUM), struct.pack("<I", 1))
        self.assertEqual(len(self.answer(cam, ITEM_RGB_TO_YUV)), 24)

        for channel in (1, 4, 255):
            self.assertEqual(self.answer(cam, ITEM_RGB_TO_YUV, channel), b"", "channel %d" % channel)
        for port in (TUNING_PORT, STATISTICS_PORT):
            self.connect(cam, port).close()
        self.assertEqual(self.answer(cam, ITEM_VIN_NUM), struct.pack("<I", 1), "still serving")

        stream = self.connect(cam, STATISTICS_PORT)
        blocks = stream.makefile("rb")
        self.read_block(blocks)
        started = time.monotonic()
        stream.sendall(b"!")
        self.read_block(blocks)
        self.assertGreater(time.monotonic() - started, 0.5, "the next block comes after a pause")
        self.assertTrue(cam.running())
