"""The PC tuning tool's services of a running camera: once 3A has started, port 10007
answers one Load per connection and port 10009 streams statistics blocks; a client
naming a channel the camera does not have, or leaving at once, ends only its own
connection. Beside them, every TCP service of the camera (119, 1900, 4902, 10007, 10009)
under a crowd of clients that connect and say nothing.

The client sockets are made in the camera's private network namespace.
"""

import os
import select
import socket
import struct
import time

from gvcp_client import GvcpTestCase, socket_in_namespace

TUNING_PORT = 10007
STATISTICS_PORT = 10009
LOAD, APPLY = 0, 1
ITEM_RGB_TO_YUV, ITEM_VIN_NUM = 4, 37
STATISTICS_BLOCK = 8192
DEBUG_PORT, STREAM_PORT, MANAGING_PORT = 119, 4902, 1900
GREETING = b"KMSX KZSBEL\0".ljust(64, b"\0")
MANAGING_BEGIN, MANAGING_BEGUN = 0x80000001, 0x80000002
CROWD = 200
REG_EXPOSURE_TIME = 0xB018


def request(kind: int, item: int, channel: int = 0) -> bytes:
    return struct.pack("<IIII12sB3s", kind, 0, item, 0, b"", channel, b"")


def closed_by_peer(sock: socket.socket, timeout: float) -> bool:
    """Whether the other side closes `sock` within `timeout` (what it sent is dropped)."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            return False
        try:
            if not sock.recv(65536):
                return True
        except BlockingIOError:
            continue
        except OSError:
            return True


def still_open(socks: list, timeout: float) -> list:
    """Those of `socks` that the other side has not closed within `timeout`."""
    deadline = time.monotonic() + timeout
    left = list(socks)
    while left and time.monotonic() < deadline:
        readable = select.select(left, [], [], max(0, deadline - time.monotonic()))[0]
        for sock in readable:
            try:
                if sock.recv(65536):
                    continue
            except BlockingIOError:
                continue
            except OSError:
                pass
            left.remove(sock)
    return left


def receive(sock: socket.socket, count: int, timeout: float) -> bytes:
    """Up to `count` bytes, as many as arrive within `timeout`."""
    deadline = time.monotonic() + timeout
    data = b""
    while len(data) < count:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            break
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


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

    def crowd(self, cam, port: int, count: int) -> list:
        """`count` connections started at once that never send a byte."""
        socks = []
        for _ in range(count):
            sock = socket_in_namespace(cam.process.pid, socket.SOCK_STREAM)
            sock.setblocking(False)
            sock.connect_ex(("127.0.0.1", port))
            socks.append(sock)
        return socks

    def served(self, cam, port: int) -> bool:
        """Whether an ordinary client of the service on `port` is served within 2 s."""
        started = time.monotonic()
        sock = socket_in_namespace(cam.process.pid, socket.SOCK_STREAM)
        try:
            sock.settimeout(2)
            sock.connect(("127.0.0.1", port))
            sock.setblocking(False)
            return self.serves(cam, sock, port) and time.monotonic() - started < 2
        except OSError:
            return False
        finally:
            sock.close()

    def serves(self, cam, sock: socket.socket, port: int) -> bool:
        if port == TUNING_PORT:
            sock.sendall(request(LOAD, ITEM_VIN_NUM))
            return receive(sock, 4, 2) == struct.pack("<I", 1)
        if port == STATISTICS_PORT:
            return len(receive(sock, STATISTICS_BLOCK, 2)) == STATISTICS_BLOCK
        sock.sendall(GREETING)
        if port == MANAGING_PORT:
            sock.sendall(struct.pack("<II1024s", MANAGING_BEGIN, 0, b""))
            answer = receive(sock, 1032, 2)
            return len(answer) == 1032 and struct.unpack_from("<I", answer)[0] == MANAGING_BEGUN
        if port == DEBUG_PORT:
            # Every read of a camera register is a debug line.
            gvcp = self.client(cam)
            deadline = time.monotonic() + 2
            while time.monotonic() < deadline:
                gvcp.read_reg(REG_EXPOSURE_TIME)
                if b"Read register" in receive(sock, 65536, 0.2):
                    return True
            return False
        # The frame stream sends nothing while no acquisition runs: its client is served
        # when it keeps its place past the time a silent one is given.
        return not closed_by_peer(sock, 1.6)

    def settled_resources(self, cam) -> tuple:
        """The daemon's descriptor and thread counts once they stay the same for 0.5 s."""
        pid = cam.process.pid
        deadline = time.monotonic() + 10
        last, since = None, time.monotonic()
        while time.monotonic() < deadline:
            now = (len(os.listdir("/proc/%d/fd" % pid)), len(os.listdir("/proc/%d/task" % pid)))
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= 0.5:
                break
            time.sleep(0.05)
        return last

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

    def test_an_apply_waits_for_its_block_and_one_that_stalls_holds_up_nobody(self):
        cam = self.started_gev()
        self.assertTrue(cam.wait_for_output("launch_amage_server", timeout=30), cam.tail())
        matrix = self.answer(cam, ITEM_RGB_TO_YUV)
        changed = bytes(b ^ 1 for b in matrix)
        stalled = []
        for _ in range(3):
            sock = self.connect(cam, TUNING_PORT)
            sock.sendall(request(APPLY, ITEM_RGB_TO_YUV) + changed[:10])
            stalled.append(sock)
        started = time.monotonic()
        self.assertEqual(self.answer(cam, ITEM_VIN_NUM), struct.pack("<I", 1))
        self.assertLess(time.monotonic() - started, 1, "a Load waits behind Apply blocks that stall")
        # The rest of one block, in two pieces: that Apply is carried out whole.
        stalled[0].sendall(changed[10:20])
        time.sleep(0.2)
        stalled[0].sendall(changed[20:])
        self.assertTrue(closed_by_peer(stalled[0], 3), "the Apply's client is let go")
        self.assertEqual(self.answer(cam, ITEM_RGB_TO_YUV), changed)
        for sock in stalled[1:]:
            self.assertTrue(closed_by_peer(sock, 3), "a stalled Apply's client is let go")
        self.assertEqual(self.answer(cam, ITEM_RGB_TO_YUV), changed, "nothing of the stalled blocks applied")

    def test_clients_that_say_nothing_keep_no_service_from_a_real_client(self):
        cam = self.gev_camera()
        cam.write_file("/root/dbgsvr", "1\n")
        cam.start()
        self.wait_gvcp(cam)
        self.assertTrue(cam.wait_for_output("launch_amage_server", timeout=30), cam.tail())
        ports = (DEBUG_PORT, MANAGING_PORT, STREAM_PORT, TUNING_PORT, STATISTICS_PORT)
        for port in ports:
            self.assertTrue(self.served(cam, port), "port %d before the crowd\n%s" % (port, cam.tail(60)))
        before = self.settled_resources(cam)

        for port in ports:
            crowd = self.crowd(cam, port, CROWD)
            try:
                silent = self.connect(cam, port)
                started = time.monotonic()
                self.assertTrue(closed_by_peer(silent, 3), "port %d keeps a silent client" % port)
                # The statistics service first sends its block, then waits for the answer.
                limit = 3 if port == STATISTICS_PORT else 2
                self.assertLess(time.monotonic() - started, limit, "port %d" % port)
                self.assertTrue(self.served(cam, port), "port %d beside %d silent clients" % (port, CROWD))
                self.assertEqual(len(still_open(crowd, 5)), 0, "port %d keeps silent clients" % port)
            finally:
                for sock in crowd:
                    sock.close()
        self.assertTrue(cam.running())

        # The daemon's own start-up threads may still end meanwhile: none may be added.
        after = self.settled_resources(cam)
        self.assertTrue(after[0] <= before[0] and after[1] <= before[1],
                        "descriptors and threads come back: %r, before the crowds %r" % (after, before))
        for port in ports:
            self.assertTrue(self.served(cam, port), "port %d after the crowd" % port)
