"""Runs the device-control daemon in a throwaway camera sandbox and talks to it.

`Camera` makes a sandbox with sandbox/make-sandbox, starts dexmoreld2 in it (in a network
namespace of its own when the machine allows one, so that daemons of parallel test runs
never share ports and nothing reaches the machine's network), collects its output and
stops it. `PipeClient` speaks the pipe protocol over the daemon's unix datagram socket.
"""

import os
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path
from typing import NamedTuple, Optional, Sequence

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
DEXMOREL_BIN = os.environ.get("DEXMOREL_BIN", str(REPO / "build" / "dexmoreld2" / "dexmoreld2"))
GENICAM_DIR = os.environ.get("GENICAM_DIR", str(REPO / "build" / "genicam"))
SANDBOX_TOOL = os.environ.get("SANDBOX_TOOL", str(REPO / "sandbox" / "make-sandbox"))

# Sanitizer builds start several times slower; one generous limit serves both builds.
START_TIMEOUT = float(os.environ.get("E2E_START_TIMEOUT", "60"))
STOP_TIMEOUT = float(os.environ.get("E2E_STOP_TIMEOUT", "30"))

PIPE_LISTENER = "/tmp/dexmorel_pipe_listener"
CMD_READ = 0x10000000
ACK_READ = 0x10000001
CMD_WRITE = 0x20000000
ACK_WRITE = 0x20000001
HEADER = struct.Struct("<III")

REG_FIRMWARE_VERSION = 0xF000
REG_MODEL_NAME = 0x10100
REG_SENSOR_NAME = 0x10500
REG_XML_URL = 0x10700
REG_SERIAL_NUMBER = 0x21010


class Model(NamedTuple):
    name: str           # the --model name
    code: str           # the MAC address's second octet
    model_name: str     # REG_MODEL_NAME for variant 0
    serial_prefix: str  # REG_SERIAL_NUMBER prefix chosen by the MAC address
    archive: str        # the GenICam archive the model serves


MODELS = [
    Model("Vorkan7", "P", "Vk7-42QX", "Q5SE", "MARQUEL_VORKAN7-42Q.zip"),
    Model("Vorkan7-ZOOM", "Q", "Vk7Z-42QX-16K250", "Q5ZE", "MARQUEL_VORKAN7-ZOOM-42Q.zip"),
    Model("Vorkan7-DUAL-GEV", "R", "Vorkan7-42Q-DUAL-GigEVision", "Q5DE",
          "MARQUEL_VORKAN7-DUAL-YUV.zip"),
    Model("Vorkan7-DUAL-ONVIF", "S", "Vorkan7-42Q-DUAL-ONVIF", "Q5DE",
          "MARQUEL_VORKAN7-DUAL-ONVIF.zip"),
    Model("Vorkan7-JQ-GEV", "U", "Vk7JQ-42QX-GEV", "Q5RE", "MARQUEL_VORKAN7-DUAL-YUV.zip"),
    Model("Vorkan7-JQ-ONVIF", "V", "Vk7JQ-42QX-ONVIF", "Q5RE", "MARQUEL_VORKAN7-DUAL-ONVIF.zip"),
]
MODEL_BY_CODE = {m.code: m for m in MODELS}


def mac_for(code: str, variant: int = 0) -> str:
    """The sandbox's MAC address for a model code: 00:<code>:<variant>:10:ab:0c."""
    return "00:%02x:%02x:10:ab:0c" % (ord(code), variant)


def end_process(process: Optional[subprocess.Popen], timeout: float = STOP_TIMEOUT):
    """SIGTERM to a process still running, SIGKILL when it has not ended within `timeout`."""
    if process is None or process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def text(data: bytes) -> str:
    """A NUL-padded register text."""
    return data.split(b"\0", 1)[0].decode("ascii", "replace")


class PipeError(AssertionError):
    pass


class PipeClient:
    """One client of the pipe protocol, bound to its own path in the sandbox's /tmp."""

    _count = 0

    def __init__(self, root: str, timeout: float = 2.0):
        PipeClient._count += 1
        self.path = "%s/tmp/test_client_%d_%d" % (root, os.getpid(), PipeClient._count)
        self.listener = root + PIPE_LISTENER
        self.timeout = timeout
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)

    def close(self):
        self.sock.close()
        if os.path.exists(self.path):
            os.unlink(self.path)

    def _drain(self):
        # A reply that came after an earlier request timed out must not answer this one.
        self.sock.setblocking(False)
        try:
            while True:
                self.sock.recv(65536)
        except BlockingIOError:
            pass
        finally:
            self.sock.setblocking(True)

    def send_raw(self, datagram: bytes, timeout: Optional[float] = None) -> Optional[bytes]:
        """Sends one datagram; returns the reply, or None when none comes in time."""
        self._drain()
        self.sock.sendto(datagram, self.listener)
        self.sock.settimeout(self.timeout if timeout is None else timeout)
        try:
            return self.sock.recv(65536)
        except socket.timeout:
            return None

    def read_reply(self, address: int, count: int, timeout: Optional[float] = None) -> bytes:
        """The whole reply datagram of a register read (header and data)."""
        reply = self.send_raw(HEADER.pack(CMD_READ, address, count), timeout)
        if reply is None:
            raise PipeError("no reply to a read of %d bytes at 0x%x" % (count, address))
        if len(reply) < HEADER.size:
            raise PipeError("short reply %r to a read at 0x%x" % (reply, address))
        return reply

    def read(self, address: int, count: int, timeout: Optional[float] = None) -> bytes:
        reply = self.read_reply(address, count, timeout)
        header = HEADER.unpack_from(reply)
        if header != (ACK_READ, address, count) or len(reply) != HEADER.size + count:
            raise PipeError("read of %d bytes at 0x%x answered with header %s and %d bytes"
                            % (count, address, [hex(v) for v in header], len(reply)))
        return reply[HEADER.size:]

    def read_u32(self, address: int) -> int:
        return struct.unpack("<I", self.read(address, 4))[0]

    def write(self, address: int, data: bytes, timeout: Optional[float] = None):
        reply = self.send_raw(HEADER.pack(CMD_WRITE, address, len(data)) + data, timeout)
        if reply is None:
            raise PipeError("no reply to a write of %d bytes at 0x%x" % (len(data), address))
        if len(reply) != HEADER.size or HEADER.unpack(reply) != (ACK_WRITE, address, 0):
            raise PipeError("write at 0x%x answered with %r" % (address, reply))


# The shell command that puts each stream datagram on loopback alone, as a camera's
# network card does; the script says why.
SEPARATE_DATAGRAMS = "%s lo" % shlex.quote(str(REPO / "scripts" / "separate-datagrams"))


def _network_namespace_prefix():
    """The command prefix that gives the daemon a network namespace with only loopback."""
    for prefix in (["unshare", "-n"], ["unshare", "-rn"]):
        try:
            if subprocess.run(prefix + ["true"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=10).returncode == 0:
                return prefix + ["--", "/bin/sh", "-c",
                                 'ip link set lo up 2>/dev/null; %s || exit 1; exec "$0" "$@"'
                                 % SEPARATE_DATAGRAMS]
        except (OSError, subprocess.TimeoutExpired):
            pass
    return None


_NETNS = _network_namespace_prefix()
if _NETNS is None:
    print("warning: no private network namespace; the daemon listens on this machine's ports")


class Camera:
    """A sandbox and the daemon running in it.

    Use as a context manager or call cleanup(); either stops a daemon still running and
    removes the sandbox.
    """

    def __init__(self, model: str = "P", mac: Optional[str] = None, genicam: bool = True,
                 sandbox_args: Sequence[str] = (), parent: Optional[str] = None,
                 launcher: Sequence[str] = ()):
        """`parent`, when given, is the folder the sandbox is made in (else /tmp).
        `launcher`, when given, is a command put before the daemon's that ends by
        exec'ing the words after it, so the daemon keeps its pid (the benchmarks put it
        in a cgroup of their own this way)."""
        if not os.access(DEXMOREL_BIN, os.X_OK):
            raise unittest.SkipTest("daemon not built: %s" % DEXMOREL_BIN)
        self.root = None
        args = [SANDBOX_TOOL]
        if parent is not None:
            self.root = tempfile.mkdtemp(prefix="cam.", dir=parent)
            args.append(self.root)
        args += ["--model", model] + list(sandbox_args)
        if mac is not None:
            args += ["--mac", mac]
        if genicam and os.path.isdir(GENICAM_DIR):
            args += ["--genicam", GENICAM_DIR]
        made = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=60)
        asked = self.root
        if made.returncode != 0:
            if asked is not None:
                shutil.rmtree(asked, ignore_errors=True)
            raise RuntimeError("make-sandbox failed: %s" % made.stderr)
        self.root = made.stdout.strip().splitlines()[-1]
        expected = self.root == os.path.realpath(asked) if asked else self.root.startswith("/tmp/")
        if not (expected and os.path.isfile(self.path("/usr/lib/sim/stub-lib.sh"))):
            raise RuntimeError("make-sandbox gave no sandbox: %r" % made.stdout)
        self.launcher = list(launcher)
        self.process: Optional[subprocess.Popen] = None
        self._output: list = []
        self._reader: Optional[threading.Thread] = None
        self._clients: list = []

    # -- the sandbox --------------------------------------------------------------

    def path(self, absolute: str) -> str:
        """A camera path inside the sandbox."""
        return self.root + absolute

    def commands(self) -> list:
        """The stand-in programs' calls so far, one "name args" line each."""
        with open(self.path("/var/log/commands.log")) as log:
            return log.read().splitlines()

    def write_file(self, absolute: str, content):
        mode = "wb" if isinstance(content, bytes) else "w"
        os.makedirs(os.path.dirname(self.path(absolute)), exist_ok=True)
        with open(self.path(absolute), mode) as f:
            f.write(content)

    def add_user_account(self, name: str = "admin"):
        """Gives the camera an account (a 2180-byte record of the account file, no
        password): a camera without one delivers no frames."""
        record = name.encode().ljust(2180, b"\0")
        self.write_file("/root/user", record)

    def read_file(self, absolute: str) -> bytes:
        with open(self.path(absolute), "rb") as f:
            return f.read()

    # -- the daemon ---------------------------------------------------------------

    def _command(self, args):
        command = [DEXMOREL_BIN] + list(args)
        return self.launcher + ((_NETNS + command) if _NETNS else command)

    def _environment(self):
        env = dict(os.environ)
        env["CAMERA_ROOT"] = self.root
        return env

    def run(self, *args, timeout: float = 30) -> subprocess.CompletedProcess:
        """Runs the daemon to its end (for options that end it at once)."""
        return subprocess.run(self._command(args), env=self._environment(),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, errors="replace", timeout=timeout)

    def start(self, *args, wait_ready: bool = True):
        assert self.process is None or self.process.poll() is not None, "already running"
        self._output = []
        self.process = subprocess.Popen(self._command(args), env=self._environment(),
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL)
        self._reader = threading.Thread(target=self._collect, args=(self.process.stdout,),
                                        daemon=True)
        self._reader.start()
        if wait_ready:
            self.wait_ready()
        return self

    def _collect(self, stream):
        for line in iter(stream.readline, b""):
            self._output.append(line.decode("utf-8", "replace"))
        stream.close()

    @property
    def output(self) -> str:
        return "".join(self._output)

    def running(self) -> bool:
        return self.process is not None and self.process.poll() is None

    def wait_ready(self, timeout: float = START_TIMEOUT):
        """Waits for the pipe socket, then until a register read is answered."""
        deadline = time.monotonic() + timeout
        listener = self.path(PIPE_LISTENER)
        client = self.client(timeout=0.3)
        while time.monotonic() < deadline:
            if not self.running():
                raise AssertionError("daemon ended during start-up with status %s:\n%s"
                                     % (self.process.returncode, self.tail()))
            if os.path.exists(listener):
                try:
                    client.read(REG_FIRMWARE_VERSION, 4)
                    return
                except (PipeError, OSError):
                    pass
            time.sleep(0.1)
        raise AssertionError("daemon not ready after %.0f s:\n%s" % (timeout, self.tail()))

    def wait_exit(self, timeout: float = STOP_TIMEOUT) -> int:
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("daemon still running after %.0f s:\n%s" % (timeout, self.tail()))
        self._reader.join(5)
        return status

    def terminate(self, timeout: float = STOP_TIMEOUT) -> int:
        """SIGTERM, as the camera's init sends it; returns the exit status."""
        self.process.send_signal(signal.SIGTERM)
        return self.wait_exit(timeout)

    def stop(self):
        """Stops with SIGTERM and requires the clean exit status 0."""
        status = self.terminate()
        if status != 0:
            raise AssertionError("daemon exited with status %s after SIGTERM:\n%s"
                                 % (status, self.tail()))

    def restart(self, *args):
        self.stop()
        return self.start(*args)

    def wait_for_output(self, needle: str, timeout: float = 10) -> bool:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if needle in self.output:
                return True
            time.sleep(0.05)
        return needle in self.output

    def tail(self, lines: int = 40) -> str:
        return "".join(self._output[-lines:])

    def client(self, timeout: float = 2.0) -> PipeClient:
        client = PipeClient(self.root, timeout)
        self._clients.append(client)
        return client

    # -- teardown -----------------------------------------------------------------

    def cleanup(self):
        for client in self._clients:
            client.close()
        self._clients = []
        end_process(self.process)
        if self._reader is not None:
            self._reader.join(5)
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()


class CameraTestCase(unittest.TestCase):
    """Test case whose cameras are cleaned up after each test."""

    def camera(self, model: str = "P", **kwargs) -> Camera:
        cam = Camera(model, **kwargs)
        self.addCleanup(cam.cleanup)
        return cam

    def started(self, model: str = "P", *args, **kwargs) -> Camera:
        return self.camera(model, **kwargs).start(*args)
