"""The TCP frame stream (port 4902): greeted clients receive every frame of a TCP-mode
acquisition as a 128-byte header, the chunk bytes and the frame's bytes.

The client sockets are made in the camera's private network namespace.
"""

import os
import socket
import struct
import time
import unittest

from gvcp_client import CCP, GvcpTestCase, socket_in_namespace
from gvsp_checker import check

TCP_STREAM_PORT = 4902
GREETING = b"KMSX KZSBEL\0".ljust(64, b"\0")
HEADER = struct.Struct("<4sIIIIIQQI84x")
REG_ACQUISITION_START = 0xB004
REG_PIXEL_FORMAT = 0xC028
REG_TCP_STREAM_MODE = 0x17500
MONO8 = 0x01080001


def receive_exactly(sock: socket.socket, count: int) -> bytes:
    data = bytearray()
    while len(data) < count:
        piece = sock.recv(min(count - len(data), 1 << 20))
        if not piece:
            raise AssertionError("the camera closed the stream after %d of %d bytes" % (len(data), count))
        data += piece
    return bytes(data)


def read_frame(sock: socket.socket):
    magic, kind, width, height, pixel_format, size, sequence, timestamp, chunk = \
        HEADER.unpack(receive_exactly(sock, HEADER.size))
    chunks = receive_exactly(sock, chunk) if chunk else b""
    return {"magic": magic, "kind": kind, "width": width, "height": height, "format": pixel_format,
            "size": size, "sequence": sequence, "timestamp": timestamp, "chunk": chunk,
            "chunks": chunks, "data": receive_exactly(sock, size)}


class TcpFrameStream(GvcpTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # On a host busy with parallel suites, 30 frames/s of 2 MB can outrun the client and
        # the store evicts frames before they are sent; at 10 frames/s every frame reaches
        # the client, so a gap in the numbering is the stream's own fault.
        os.environ["DEXMOREL_SIM_FPS"] = "10"
        cls.addClassCleanup(os.environ.pop, "DEXMOREL_SIM_FPS", None)

    def connect(self, cam) -> socket.socket:
        sock = socket_in_namespace(cam.process.pid, socket.SOCK_STREAM)
        self.addCleanup(sock.close)
        sock.settimeout(10)
        sock.connect(("127.0.0.1", TCP_STREAM_PORT))
        sock.sendall(GREETING)
        return sock

    def test_greeted_clients_receive_whole_frames_from_a_header_on(self):
        cam = self.started_raw_gev()
        cam.client().write(REG_PIXEL_FORMAT, struct.pack("<I", MONO8))

        first = self.connect(cam)
        host = self.client(cam, timeout=10)
        host.write_reg(CCP, 2)
        # The mode is the GigE Vision device's own register, taken at acquisition start.
        host.write_reg(REG_TCP_STREAM_MODE, 1)
        host.write_reg(REG_ACQUISITION_START, 1)

        frames = [read_frame(first) for _ in range(3)]
        # A client that joins while frames flow starts at a frame's header.
        second = self.connect(cam)
        joined = [read_frame(second) for _ in range(3)]
        frames += [read_frame(first) for _ in range(3)]
        host.read_reg(CCP)  # the host's heartbeat

        for frame in frames + joined:
            self.assertEqual(frame["magic"], b"WQX\x01")
            self.assertEqual((frame["kind"], frame["width"], frame["height"]), (1, 1920, 1080))
            self.assertEqual(frame["format"], MONO8)
            self.assertEqual(frame["size"], 1920 * 1080)
            self.assertEqual(frame["chunk"], 0)
            self.assertEqual(check(frame["data"], MONO8, 1920, 1080), "")
        # A client that falls behind (the first one, while the second is read) skips whole
        # frames: each run goes on in order, not always one by one.
        for run in (frames[:3], frames[3:], joined):
            sequences = [frame["sequence"] for frame in run]
            self.assertEqual(sequences, sorted(set(sequences)))
        self.assertGreater(joined[0]["sequence"], frames[0]["sequence"])


if __name__ == "__main__":
    unittest.main()
