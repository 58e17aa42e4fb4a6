"""A small GigE Vision control client, and GigE Vision hosts run beside a test camera.

The camera's daemon runs in a network namespace of its own with only loopback (see
camera.py). `GvcpClient` makes its socket inside that namespace, so the test talks to the
camera over the namespace's loopback and nothing reaches the machine's interfaces.
`host_command` runs a host program (aravis) in the same namespace with nsenter; aravis
broadcasts its discovery on every interface it sees, so it must never run outside.

The sandbox's DHCP stand-in hands out 127.0.0.1 (`LOOPBACK_LEASE`): the camera then
reports the address it is reachable at, which is where aravis, taking the address from
the discovery acknowledgement, will send its commands.
"""

import ctypes
import os
import socket
import struct
import subprocess
import time
import unittest
from typing import List, Optional, Tuple

from camera import Camera, CameraTestCase

GVCP_PORT = 3956
GVSP_PORT = 60875
LOOPBACK_LEASE = "127.0.0.1 255.0.0.0 127.0.0.1"

KEY = 0x42
FLAG_ACK = 0x01
FLAG_BROADCAST_ACK = 0x10
DISCOVERY, DISCOVERY_ACK = 0x0002, 0x0003
FORCEIP, FORCEIP_ACK = 0x0004, 0x0005
PACKETRESEND = 0x0040
READREG, READREG_ACK = 0x0080, 0x0081
WRITEREG, WRITEREG_ACK = 0x0082, 0x0083
READMEM, READMEM_ACK = 0x0084, 0x0085
WRITEMEM, WRITEMEM_ACK = 0x0086, 0x0087
PENDING_ACK = 0x0089
SUCCESS = 0x0000
INVALID_PARAMETER = 0x8002
WRITE_PROTECT = 0x8004
ACCESS_DENIED = 0x8006

CCP = 0x0A00
SCP0, SCPS0, SCDA0 = 0x0D00, 0x0D04, 0x0D18
REG_ACQUISITION_START, REG_ACQUISITION_STOP = 0xB004, 0xB008
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
REG_GVSP_PAYLOAD = 0xC300
REG_STREAM_RESOLUTION = 0x11000
RESOLUTION_1080P = 512
PRIMARY_PORT = 0x0A04
PRIMARY_IP = 0x0A14
SCPS0 = 0x0D04
CURRENT_IP = 0x0024

_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _namespace_inode(path: str) -> int:
    return os.stat(path).st_ino


def separate_namespace(pid: int) -> bool:
    """True when process `pid` runs in another network namespace than this thread."""
    try:
        return _namespace_inode("/proc/%d/ns/net" % pid) != _namespace_inode("/proc/thread-self/ns/net")
    except OSError:
        return False


def socket_in_namespace(pid: int, kind=socket.SOCK_DGRAM) -> socket.socket:
    """A socket of process `pid`'s network namespace (made there, then used from here)."""
    if not separate_namespace(pid):
        raise unittest.SkipTest("the camera does not run in a private network namespace")
    return socket_in_namespace_file("/proc/%d/ns/net" % pid, kind)


def socket_in_namespace_file(namespace: str, kind=socket.SOCK_DGRAM) -> socket.socket:
    """A socket of the network namespace that the file `namespace` names."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(namespace, os.O_RDONLY)
    try:
        if _libc.setns(target, _CLONE_NEWNET) != 0:
            raise unittest.SkipTest("cannot enter the camera's namespace: %s"
                                    % os.strerror(ctypes.get_errno()))
        try:
            return socket.socket(socket.AF_INET, kind)
        finally:
            if _libc.setns(own, _CLONE_NEWNET) != 0:
                raise RuntimeError("cannot return to the test's own network namespace")
    finally:
        os.close(own)
        os.close(target)


def host_command(camera: Camera, args: List[str], timeout: float = 30) -> subprocess.CompletedProcess:
    """Runs a GigE Vision host program inside the camera's namespace."""
    pid = camera.process.pid
    if not separate_namespace(pid):
        raise unittest.SkipTest("the camera does not run in a private network namespace")
    return subprocess.run(["nsenter", "-t", str(pid), "-n", "--"] + args,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace", timeout=timeout)


def host_process(camera: Camera, args: List[str]) -> subprocess.Popen:
    """Starts a host program inside the camera's namespace; the caller ends it."""
    pid = camera.process.pid
    if not separate_namespace(pid):
        raise unittest.SkipTest("the camera does not run in a private network namespace")
    # Its output is not read: a pipe nobody drains would stall a chatty host.
    return subprocess.Popen(["nsenter", "-t", str(pid), "-n", "--"] + args,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL)


class Ack:
    def __init__(self, datagram: bytes):
        self.status, self.answer, self.length, self.ack_id = struct.unpack_from(">HHHH", datagram)
        self.payload = datagram[8:]

    def word(self, index: int) -> int:
        return struct.unpack_from(">I", self.payload, 4 * index)[0]

    def __repr__(self):
        return "Ack(status=0x%04x answer=0x%04x length=%d id=%d)" % (
            self.status, self.answer, self.length, self.ack_id)


class GvcpClient:
    """One GigE Vision host application: one UDP socket, its own request ids."""

    def __init__(self, camera: Camera, port: int = GVCP_PORT, timeout: float = 1.0):
        self.sock = socket_in_namespace(camera.process.pid)
        self.sock.bind(("127.0.0.1", 0))
        self.target = ("127.0.0.1", port)
        self.timeout = timeout
        self.next_id = 1

    @property
    def port(self) -> int:
        return self.sock.getsockname()[1]

    def close(self):
        self.sock.close()

    def send(self, command: int, payload: bytes = b"", req_id: Optional[int] = None,
             flags: int = FLAG_ACK, key: int = KEY, length: Optional[int] = None) -> int:
        if req_id is None:
            req_id = self.next_id
            self.next_id = self.next_id % 0xFFFF + 1
        header = struct.pack(">BBHHH", key, flags, command,
                             len(payload) if length is None else length, req_id)
        self._drain()
        self.sock.sendto(header + payload, self.target)
        return req_id

    def _drain(self):
        self.sock.setblocking(False)
        try:
            while True:
                self.sock.recvfrom(2048)
        except BlockingIOError:
            pass
        finally:
            self.sock.setblocking(True)

    def receive(self, timeout: Optional[float] = None) -> Optional[Tuple[Ack, tuple]]:
        self.sock.settimeout(self.timeout if timeout is None else timeout)
        try:
            datagram, sender = self.sock.recvfrom(2048)
        except socket.timeout:
            return None
        return Ack(datagram), sender

    def request(self, command: int, payload: bytes = b"", **kwargs) -> Optional[Ack]:
        """The final acknowledgement of a command (PENDING_ACKs are skipped), or None."""
        timeout = kwargs.pop("timeout", None)
        self.send(command, payload, **kwargs)
        while True:
            got = self.receive(timeout)
            if got is None:
                return None
            if got[0].answer != PENDING_ACK:
                return got[0]

    def read_regs(self, *addresses: int, **kwargs) -> Optional[Ack]:
        return self.request(READREG, b"".join(struct.pack(">I", a) for a in addresses), **kwargs)

    def read_reg(self, address: int) -> int:
        ack = self.read_regs(address)
        if ack is None or ack.status != SUCCESS:
            raise AssertionError("READREG 0x%x answered %r" % (address, ack))
        return ack.word(0)

    def write_regs(self, *pairs: Tuple[int, int], **kwargs) -> Optional[Ack]:
        payload = b"".join(struct.pack(">II", a, v) for a, v in pairs)
        return self.request(WRITEREG, payload, **kwargs)

    def write_reg(self, address: int, value: int) -> Ack:
        ack = self.write_regs((address, value))
        if ack is None:
            raise AssertionError("WRITEREG 0x%x got no answer" % address)
        return ack

    def read_mem(self, address: int, count: int, **kwargs) -> Optional[Ack]:
        return self.request(READMEM, struct.pack(">IHH", address, 0, count), **kwargs)

    def write_mem(self, address: int, data: bytes, **kwargs) -> Optional[Ack]:
        return self.request(WRITEMEM, struct.pack(">I", address) + data, **kwargs)


class GvcpTestCase(CameraTestCase):
    """Cameras whose interface takes the loopback address, with GVCP clients."""

    def gev_camera(self, model: str = "P", lease: Optional[str] = LOOPBACK_LEASE, **kwargs) -> Camera:
        cam = self.camera(model, **kwargs)
        if lease is not None:
            cam.write_file("/var/lib/sim/dhcp.lease", lease + "\n")
        return cam

    def started_gev(self, model: str = "P", **kwargs) -> Camera:
        cam = self.gev_camera(model, **kwargs)
        cam.start()
        self.wait_gvcp(cam)
        return cam

    def started_raw_gev(self, model: str = "P") -> Camera:
        """A started camera with a user account that streams raw 1920 x 1080 canvases
        instead of the model's JPEG frames."""
        cam = self.gev_camera(model)
        cam.add_user_account()
        cam.start()
        self.wait_gvcp(cam)
        pipe = cam.client()
        pipe.write(REG_GVSP_PAYLOAD, struct.pack("<I", 0))
        pipe.write(REG_STREAM_RESOLUTION, struct.pack("<I", RESOLUTION_1080P))
        return cam

    def stream_to_socket(self, cam: Camera, packet_size: int, timestamps: bool = False):
        """(host, socket): a GVCP client in control that has pointed the stream channel
        at a UDP socket of its own in the camera's namespace (its receive buffer large,
        with the kernel's receive times when `timestamps`) and started the acquisition,
        which ends with the test."""
        sock = socket_in_namespace(cam.process.pid)
        self.addCleanup(sock.close)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        if timestamps:
            sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        sock.bind(("127.0.0.1", 0))
        sock.settimeout(10)
        host = self.client(cam, timeout=10)
        host.write_reg(CCP, 2)
        host.write_reg(SCPS0, packet_size)
        host.write_reg(SCDA0, 0x7F000001)
        host.write_reg(SCP0, sock.getsockname()[1])
        host.write_reg(REG_ACQUISITION_START, 1)
        self.addCleanup(host.write_reg, REG_ACQUISITION_STOP, 1)
        return host, sock

    def client(self, cam: Camera, **kwargs) -> GvcpClient:
        client = GvcpClient(cam, **kwargs)
        self.addCleanup(client.close)
        return client

    def wait_gvcp(self, cam: Camera, timeout: float = 60):
        """Waits until the control channel answers (it opens after the address set-up)."""
        client = self.client(cam, timeout=0.3)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not cam.running():
                self.fail("daemon ended:\n" + cam.tail())
            if client.read_regs(0x0000) is not None:
                return
        self.fail("GVCP not answered after %.0f s:\n%s" % (timeout, cam.tail()))
