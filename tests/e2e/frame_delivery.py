"""Frames out of a running camera: JPEG notices to the web proxy and encoded-frame
descriptors over the pipe.

The notices name where a JPEG lies in the video driver's bitstream buffer. The web proxy
maps that buffer; here the simulated driver's buffer is the daemon's memfd, opened through
/proc, and every notice's bytes must decode to a picture of the stream's size.
"""

import ctypes
import ctypes.util
import mmap
import os
import socket
import struct
import time
import unittest

from camera import CameraTestCase

CMD_GET_BITSTREAM = 0x00001000
CMD_FLUSH_BITSTREAM = 0x00002000
FRAME_INFO_SIZE = 2192
BITSTREAM_INFO = struct.Struct("<IIIIQIIIBBH8x")
FORMAT_JPEG = 4
BITSTREAM_BUFFER = "iav-buffer-1"


def turbojpeg():
    name = ctypes.util.find_library("turbojpeg")
    if name is None:
        raise unittest.SkipTest("libturbojpeg is not installed")
    lib = ctypes.CDLL(name)
    lib.tjInitDecompress.restype = ctypes.c_void_p
    lib.tjDecompressHeader3.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_ulong] + \
        [ctypes.POINTER(ctypes.c_int)] * 4
    lib.tjDecompress2.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_void_p,
                                  ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int]
    lib.tjDestroy.argtypes = [ctypes.c_void_p]
    return lib


def decoded_size(lib, jpeg: bytes):
    """(width, height) of a JPEG that decodes completely, else None."""
    handle = lib.tjInitDecompress()
    try:
        width, height, subsampling, colours = (ctypes.c_int() for _ in range(4))
        if lib.tjDecompressHeader3(handle, jpeg, len(jpeg), ctypes.byref(width), ctypes.byref(height),
                                   ctypes.byref(subsampling), ctypes.byref(colours)) != 0:
            return None
        pixels = ctypes.create_string_buffer(width.value * height.value)
        # Grey output: a full decode of every scan, at a third of the memory.
        if lib.tjDecompress2(handle, jpeg, len(jpeg), pixels, width.value, 0, height.value, 6, 0) != 0:
            return None
        return width.value, height.value
    finally:
        lib.tjDestroy(handle)


class BitstreamBuffer:
    """The simulated driver's bitstream ring, mapped from the daemon's memfd."""

    def __init__(self, pid: int):
        fd_dir = "/proc/%d/fd" % pid
        for name in os.listdir(fd_dir):
            try:
                target = os.readlink(os.path.join(fd_dir, name))
            except OSError:
                continue
            if target.startswith("/memfd:%s " % BITSTREAM_BUFFER):
                self.fd = os.open(os.path.join(fd_dir, name), os.O_RDONLY)
                self.size = os.fstat(self.fd).st_size
                self.map = mmap.mmap(self.fd, self.size, prot=mmap.PROT_READ)
                return
        raise AssertionError("the daemon has no bitstream buffer")

    def read(self, offset: int, length: int) -> bytes:
        """`length` bytes from `offset`, continuing at the start when the ring wraps."""
        first = self.map[offset:min(offset + length, self.size)]
        return first + self.map[0:length - len(first)]

    def close(self):
        self.map.close()
        os.close(self.fd)


class FrameDelivery(CameraTestCase):

    def started_fresh(self):
        """A camera of model P whose start pushed its factory set and nothing since: its
        streams (stream 1 MJPEG, JPEG frames to the sink) run from the start."""
        cam = self.camera("P")
        cam.add_user_account()
        cam.start()
        return cam, cam.client()

    def proxy_socket(self, cam, path):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(cam.path(path))
        sock.settimeout(5)
        self.addCleanup(sock.close)
        return sock

    def test_jpeg_notices_name_bytes_that_decode(self):
        lib = turbojpeg()
        cam, client = self.started_fresh()
        proxy = self.proxy_socket(cam, "/tmp/proxy_web_stream_jpeg")
        # No register written, not even an acquisition start: the frames flow already.
        ring = BitstreamBuffer(cam.process.pid)
        self.addCleanup(ring.close)

        sequences = []
        sizes = set()
        for _ in range(10):
            notice = proxy.recv(4096)
            self.assertEqual(len(notice), FRAME_INFO_SIZE)
            fmt, = struct.unpack_from("<I", notice, 0)
            sequence, = struct.unpack_from("<Q", notice, 0x10)
            offset, length = struct.unpack_from("<II", notice, 0x20)
            self.assertEqual(fmt, FORMAT_JPEG)
            self.assertLess(offset, ring.size)
            jpeg = ring.read(offset, length)
            self.assertEqual(jpeg[:2], b"\xff\xd8")
            self.assertEqual(jpeg[-2:], b"\xff\xd9")
            sizes.add(decoded_size(lib, jpeg))
            sequences.append(sequence)
        self.assertEqual(len(sizes), 1)
        self.assertNotIn(None, sizes, "every notice's bytes decode")
        self.assertEqual(sequences, list(range(sequences[0], sequences[0] + len(sequences))),
                         "delivered frames are numbered one after another")

    def test_bitstream_descriptors_drain_in_ring_order(self):
        cam, client = self.started_fresh()
        time.sleep(1)
        header = struct.pack("<III", CMD_FLUSH_BITSTREAM, 0, 0)
        client.send_raw(header, timeout=0.2)
        pull = struct.pack("<III", CMD_GET_BITSTREAM, 0, 0)
        frames = []
        # The simulated encoder makes the factory set's 4K streams slowly until it has
        # recorded their scene cycle, the more so under a sanitizer: give it the time.
        deadline = time.monotonic() + 60
        while len(frames) < 60 and time.monotonic() < deadline:
            reply = client.send_raw(pull)
            self.assertIsNotNone(reply)
            self.assertEqual(len(reply), BITSTREAM_INFO.size)
            info = BITSTREAM_INFO.unpack(reply)
            stream, offset, size = info[0], info[1], info[2]
            if size == 0:
                time.sleep(0.005)
                continue
            frames.append((stream, offset, size))
        self.assertGreaterEqual(len(frames), 60)
        ring_size = 16 << 20
        # Frames follow one another in the ring, 32-byte aligned, whatever their stream.
        for (_, offset, size), (_, following, _) in zip(frames, frames[1:]):
            self.assertEqual(following, (offset + (size + 31) // 32 * 32) % ring_size,
                             "a descriptor was lost or reordered")
        self.assertGreater(len({stream for stream, _, _ in frames}), 1)


if __name__ == "__main__":
    unittest.main()
