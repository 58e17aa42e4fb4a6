"""The camera on a network of its own: the network bed of scripts/netbed.

`NetBed` makes the namespaces (one per camera, with eth0 carrying that camera's MAC
address, and the host side's, with the bridge the cameras share and the DHCP server) and
always deletes them again. `BedCamera` is a camera sandbox made for the bed (BusyBox's
network tools) whose daemon, web server and quilbanod run in its camera's namespace. The test itself stays in its own
namespace: it talks to the camera only through sockets made in the host side's namespace
(`HostGvcp`) and programs started there (`NetBed.host`), and reads the camera's real
interface with `ip -n`.
"""

import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest
from typing import List, Optional, Sequence, Tuple, Union

import camera
from camera import Camera, REPO
from gvcp_client import (DISCOVERY, DISCOVERY_ACK, FLAG_ACK, FLAG_BROADCAST_ACK, FORCEIP, FORCEIP_ACK,
                         GVCP_PORT, GvcpClient, socket_in_namespace_file)

NETBED = str(REPO / "scripts" / "netbed")
HOST_ADDRESS = "192.168.218.1"
HOST_LINK = "cam0"
POOL = ["192.168.218.%d" % n for n in range(100, 150)]
ARV_TOOL = shutil.which("arv-tool-0.8")

# The bootstrap block's offsets in a discovery acknowledgement's payload.
ACK_MAC_HIGH, ACK_CURRENT_IP = 0x0008, 0x0024


def dotted(value: int) -> str:
    return socket.inet_ntoa(struct.pack(">I", value))


def number(address: str) -> int:
    return struct.unpack(">I", socket.inet_aton(address))[0]


def unavailable() -> Optional[str]:
    """Why the bed cannot be made on this machine, or None."""
    if os.geteuid() != 0:
        return "the network bed needs root (ip netns)"
    for tool in ("/usr/bin/busybox", "/usr/sbin/udhcpd"):
        if not os.access(tool, os.X_OK):
            return "%s is not installed (Debian's busybox and udhcpd; scripts/test installs them)" % tool
    probe = "dxm-probe-%d" % os.getpid()
    made = subprocess.run(["ip", "netns", "add", probe], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    if made.returncode != 0:
        return "network namespaces cannot be made here: %s" % made.stderr.strip()
    subprocess.run(["ip", "netns", "del", probe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return None


class NetBed:
    """The namespaces and veth pairs of one camera or of several (one MAC address each);
    close() deletes them."""

    _count = 0

    def __init__(self, macs: Union[str, Sequence[str]], dhcp: bool = True):
        NetBed._count += 1
        self.tag = "%dn%d" % (os.getpid(), NetBed._count)
        self.dir = tempfile.mkdtemp(prefix="dxm-bed.")
        self.dhcp: Optional[subprocess.Popen] = None
        macs = [macs] if isinstance(macs, str) else list(macs)
        up = subprocess.run([NETBED, "up", self.tag] + macs, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, timeout=30 + 5 * len(macs))
        cameras = re.findall(r"^camera netns: (\S+)$", up.stdout, re.M)
        hosts = re.findall(r"^host netns: (\S+)$", up.stdout, re.M)
        if up.returncode != 0 or len(cameras) != len(macs) or len(hosts) != 1:
            self.close()
            raise RuntimeError("netbed up failed:\n" + up.stdout)
        # The camera namespace of each MAC address, in the order given.
        self.camera_namespaces = dict(zip((m.lower() for m in macs), cameras))
        self.camera_ns, self.host_ns = cameras[0], hosts[0]
        # Should this process be killed before close() (a test's time limit), a watcher
        # outside its process group deletes the bed, and the sandboxes named in the bed's
        # "leftovers" file, once the process is gone.
        self.watcher = subprocess.Popen(
            ["/bin/sh", "-c", 'while kill -0 "$0" 2>/dev/null; do sleep 1; done; "$1" down "$2"; '
             'while read -r path; do rm -rf "$path"; done < "$3/leftovers"; rm -rf "$3"',
             str(os.getpid()), NETBED, self.tag, self.dir],
            start_new_session=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        if dhcp:
            self.dhcp_log = os.path.join(self.dir, "udhcpd.log")
            with open(self.dhcp_log, "wb") as log:
                self.dhcp = subprocess.Popen([NETBED, "dhcp", self.tag, self.dir], stdout=log,
                                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def close(self):
        camera.end_process(self.dhcp, 10)
        subprocess.run([NETBED, "down", self.tag], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60)
        shutil.rmtree(self.dir, ignore_errors=True)
        camera.end_process(getattr(self, "watcher", None), 10)

    def leave_behind(self, path: str):
        """Has the watcher remove `path` (a camera's sandbox) should this process be killed."""
        with open(os.path.join(self.dir, "leftovers"), "a") as leftovers:
            leftovers.write(path + "\n")

    def dhcp_output(self) -> str:
        with open(self.dhcp_log, errors="replace") as log:
            return log.read()

    # -- the host side --------------------------------------------------------------

    def host_command(self, args: List[str]) -> List[str]:
        return ["ip", "netns", "exec", self.host_ns] + list(args)

    def host(self, args: List[str], timeout: float = 60, stdin: Optional[bytes] = None) -> subprocess.CompletedProcess:
        """Runs a program on the host side; output (bytes) in stdout, errors in stderr."""
        return subprocess.run(self.host_command(args), input=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout)

    def host_socket(self, kind=socket.SOCK_DGRAM) -> socket.socket:
        return socket_in_namespace_file("/run/netns/" + self.host_ns, kind)

    def aravis_cameras(self) -> List[str]:
        """The cameras arv-tool-0.8 finds by broadcast from the host side, one line each."""
        done = self.host([ARV_TOOL], timeout=30)
        return done.stdout.decode(errors="replace").splitlines()

    # -- the camera's real interface, seen from outside -------------------------------

    # `ns` picks a camera of several (its namespace); the first camera's by default.

    def camera_addresses(self, ns: Optional[str] = None) -> List[str]:
        """eth0's IPv4 addresses as "address/prefix"."""
        done = subprocess.run(["ip", "-n", ns or self.camera_ns, "-4", "-o", "addr", "show", "dev", "eth0"],
                              stdout=subprocess.PIPE, text=True, timeout=10)
        return re.findall(r"inet (\S+)", done.stdout)

    def camera_mtu(self, ns: Optional[str] = None) -> int:
        done = subprocess.run(["ip", "-n", ns or self.camera_ns, "-o", "link", "show", "dev", "eth0"],
                              stdout=subprocess.PIPE, text=True, timeout=10)
        return int(re.search(r" mtu (\d+)", done.stdout).group(1))

    def camera_default_gateway(self, ns: Optional[str] = None) -> Optional[str]:
        done = subprocess.run(["ip", "-n", ns or self.camera_ns, "-4", "route", "show", "default"],
                              stdout=subprocess.PIPE, text=True, timeout=10)
        match = re.search(r"default via (\S+)", done.stdout)
        return match.group(1) if match else None


class HostGvcp(GvcpClient):
    """A GigE Vision host application on the host side of the bed."""

    def __init__(self, bed: NetBed, target: str = "255.255.255.255", timeout: float = 1.0):
        self.sock = bed.host_socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        # Broadcast answers reach only a socket bound to no address; the device binding
        # gives its broadcasts a way out of a namespace without a default route.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, HOST_LINK.encode())
        self.sock.bind(("", 0))
        self.target = (target, GVCP_PORT)
        self.timeout = timeout
        self.next_id = 1

    def discover(self, timeout: float = 1.0) -> Optional[Tuple[str, str]]:
        """(MAC address, Current IP Address) of the camera answering a broadcast discovery."""
        found = self.discover_all(timeout, first_only=True)
        return found[0] if found else None

    def discover_all(self, timeout: float = 1.0, first_only: bool = False) -> List[Tuple[str, str]]:
        """(MAC address, Current IP Address) of each answer to one broadcast discovery
        that arrives within `timeout`, in the order they came."""
        self.target = ("255.255.255.255", GVCP_PORT)
        request = self.send(DISCOVERY, flags=FLAG_ACK | FLAG_BROADCAST_ACK)
        found: List[Tuple[str, str]] = []
        deadline = time.monotonic() + timeout
        while not (first_only and found):
            left = deadline - time.monotonic()
            got = self.receive(left) if left > 0 else None
            if got is None:
                break
            ack = got[0]
            if ack.answer != DISCOVERY_ACK or ack.ack_id != request:
                continue
            payload = ack.payload
            mac = ":".join("%02x" % b for b in payload[ACK_MAC_HIGH + 2:ACK_MAC_HIGH + 8])
            found.append((mac, dotted(struct.unpack_from(">I", payload, ACK_CURRENT_IP)[0])))
        return found

    def force_ip(self, mac: str, address: str, mask: str, gateway: str = "0.0.0.0") -> bool:
        """FORCEIP by broadcast; True when the camera acknowledged it."""
        raw = bytes(int(part, 16) for part in mac.split(":"))
        payload = bytearray(56)
        payload[2:8] = raw
        for offset, value in ((20, address), (36, mask), (52, gateway)):
            payload[offset:offset + 4] = socket.inet_aton(value)
        self.target = ("255.255.255.255", GVCP_PORT)
        self.send(FORCEIP, bytes(payload))
        got = self.receive(3.0)
        return got is not None and got[0].answer == FORCEIP_ACK

    def aim(self, address: str):
        """Unicast requests from here on go to `address`."""
        self.target = (address, GVCP_PORT)


class BedCamera(Camera):
    """A camera sandbox for the bed, with a bed of its own unless it is given one of
    several cameras (made with its `mac`); cleanup() removes the sandbox and a bed of its
    own."""

    def __init__(self, model: str = "P", dhcp: bool = True, mac: Optional[str] = None,
                 bed: Optional[NetBed] = None):
        super().__init__(model, mac=mac, sandbox_args=["--network-bed"])
        self.own_bed = bed is None
        try:
            with open(self.path("/sys/class/net/eth0/address")) as f:
                self.mac = f.read().strip().lower()
            self.bed = NetBed(self.mac, dhcp) if bed is None else bed
            self.bed.leave_behind(self.root)
        except BaseException:
            shutil.rmtree(self.root, ignore_errors=True)
            raise
        self.ns = self.bed.camera_namespaces[self.mac]
        self.onvif: Optional[subprocess.Popen] = None

    def in_camera(self, args: List[str]) -> List[str]:
        """The command line running `args` in the camera's namespace, eth0's sysfs real."""
        return [NETBED, "camera", self.bed.tag, self.root] + list(args)

    def _command(self, args):
        return self.in_camera([camera.DEXMOREL_BIN] + list(args))

    def start_onvif(self, quilbanod: str, http_port: int = 80, fastcgi_port: int = 8000):
        """quilbanod behind the web server the daemon started, as on the camera."""
        log = open(self.path("/var/log/quilbanod.log"), "ab")
        env = dict(os.environ, CAMERA_ROOT=self.root, QUILBANOD_HTTP_PORT=str(http_port))
        env.pop("QUILBANOD_INTERFACE", None)
        self.onvif = subprocess.Popen(
            self.in_camera([shutil.which("spawn-fcgi") or "/usr/bin/spawn-fcgi", "-a", "127.0.0.1",
                            "-p", str(fastcgi_port), "-n", "--", quilbanod]),
            env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()

    def stop_onvif(self):
        camera.end_process(self.onvif, 10)
        self.onvif = None

    def wait_gev(self, client: HostGvcp, timeout: float = camera.START_TIMEOUT) -> str:
        """Waits until the camera answers a broadcast discovery; its Current IP Address."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.running():
                raise AssertionError("daemon ended:\n" + self.tail())
            found = client.discover(timeout=0.5)
            if found is not None:
                return found[1]
        raise AssertionError("no discovery answer after %.0f s:\n%s" % (timeout, self.tail()))

    def cleanup(self):
        self.stop_onvif()
        try:
            super().cleanup()
        finally:
            if self.own_bed:
                self.bed.close()


REASON = unavailable()


class BedTestCase(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if REASON is not None:
            raise unittest.SkipTest(REASON)

    def bed_camera(self, model: str = "P", dhcp: bool = True) -> BedCamera:
        cam = BedCamera(model, dhcp)
        self.addCleanup(cam.cleanup)
        return cam

    def host_client(self, cam: BedCamera, **kwargs) -> HostGvcp:
        client = HostGvcp(cam.bed, **kwargs)
        self.addCleanup(client.close)
        return client
