#!/usr/bin/env python3
"""A long run of the camera in the network bed: aravis streaming and an ONVIF client polling.

    benchmarks/network_soak.py [--minutes N] [--piece S] [--poll-interval S]

Brings the camera up in the network bed (scripts/netbed: its own namespace with eth0, the
host side's with the DHCP server), streams raw 1920x1080 Mono8 frames to
arv-camera-test-0.8 on the host side for N minutes (default 10) while an ONVIF client
there asks quilbanod for the time, the network interfaces and the profiles in turn. The
stream goes in pieces of at most S seconds (default 600), one aravis run after the other:
arv-camera-test-0.8 takes --duration in milliseconds in a 32-bit number, so a run of more
than 2147 s would end at once. How long the runs took is printed with the figures. It
prints the resident memory of dexmoreld2 and quilbanod (at the start, after the first
minute, at the end, the highest, and once a minute), the frames aravis completed and
failed, the datagrams the host's own socket buffer dropped (RcvbufErrors), and the ONVIF
requests that succeeded and failed. It is a measurement that never fails on figures; it needs root and
a build (build/).
"""

import argparse
import ctypes
import http.client
import os
import re
import shutil
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import netbed  # noqa: E402
from netbed import BedCamera, HostGvcp  # noqa: E402
from onvif_camera import PASSWORD, QUILBANOD_BIN, USER, envelope  # noqa: E402

ARV_CAMERA_TEST = shutil.which("arv-camera-test-0.8")
REG_GVSP_PAYLOAD = 0xC300
REG_STREAM_RESOLUTION = 0x11000
RESOLUTION_1080P = 512
CLONE_NEWNET = 0x40000000
WARM_UP = 60
# The longest aravis run: its --duration, in milliseconds, must fit a 32-bit int.
LONGEST_PIECE = 2147
REQUESTS = [("GetSystemDateAndTime", False), ("GetNetworkInterfaces", True), ("GetProfiles", True)]


def counters(output: str) -> dict:
    return {name: int(value) for name, value in re.findall(r"(n_\w+)\s*=\s*(\d+)", output)}


def pieces(seconds: int, piece: int) -> list:
    """The lengths of the aravis runs that stream `seconds` in all, none longer than `piece`.

    >>> pieces(2400, 600)
    [600, 600, 600, 600]
    >>> pieces(60, 20), pieces(61, 20), pieces(5, 600)
    ([20, 20, 20], [20, 20, 20, 1], [5])
    """
    return [min(piece, seconds - start) for start in range(0, seconds, piece)]


def rss_kib(pid: int) -> int:
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def receive_buffer_errors(bed) -> int:
    snmp = bed.host(["cat", "/proc/net/snmp"]).stdout.decode().splitlines()
    for names, values in zip(snmp, snmp[1:]):
        if names.startswith("Udp:") and values.startswith("Udp:"):
            return int(dict(zip(names.split()[1:], values.split()[1:])).get("RcvbufErrors", 0))
    return 0


class Memory(threading.Thread):
    """Samples the resident memory of some processes until stopped."""

    def __init__(self, pids: dict, interval: float = 2.0):
        super().__init__(daemon=True)
        self.pids = pids
        self.interval = interval
        self.first = {name: rss_kib(pid) for name, pid in pids.items()}
        self.last = dict(self.first)
        self.highest = dict(self.first)
        # Streaming's buffers are taken in its first seconds: growth after that is what
        # a leak would show.
        self.warm = None
        self.started = time.monotonic()
        # One sample a minute, to tell a leak's steady climb from a plateau.
        self.minutes = []
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.wait(self.interval):
            self.sample()

    def sample(self):
        for name, pid in self.pids.items():
            value = rss_kib(pid)
            if value:
                self.last[name] = value
                self.highest[name] = max(self.highest[name], value)
        elapsed = time.monotonic() - self.started
        if self.warm is None and elapsed >= WARM_UP:
            self.warm = dict(self.last)
        if elapsed >= 60 * (len(self.minutes) + 1):
            self.minutes.append(dict(self.last))


class OnvifPoller(threading.Thread):
    """An ONVIF client on the host side: one request after the other, counted."""

    def __init__(self, bed, address: str, interval: float):
        super().__init__(daemon=True)
        self.namespace = "/run/netns/" + bed.host_ns
        self.address = address
        self.interval = interval
        self.ok = 0
        self.failed = 0
        self.failures = []
        self.ready = threading.Event()
        self.go = threading.Event()
        self.stopping = threading.Event()

    def run(self):
        # A thread's network namespace is its own: this one lives on the host side.
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open(self.namespace, os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                self.failures.append("setns: " + os.strerror(ctypes.get_errno()))
                return
        finally:
            os.close(fd)
        deadline = time.monotonic() + 30
        while self.ok == 0 and time.monotonic() < deadline and not self.stopping.is_set():
            self.ask("GetSystemDateAndTime", False)
            time.sleep(0.2)
        self.ready.set()
        self.go.wait()
        self.ok = self.failed = 0
        self.failures = []
        turn = 0
        while not self.stopping.is_set():
            operation, signed = REQUESTS[turn % len(REQUESTS)]
            turn += 1
            self.ask(operation, signed)
            self.stopping.wait(self.interval)

    def ask(self, operation: str, signed: bool):
        # Only ever from the host side's namespace: elsewhere the camera's address would
        # lead onto the machine's own network.
        if os.stat("/proc/thread-self/ns/net").st_ino != os.stat(self.namespace).st_ino:
            raise RuntimeError("ONVIF request outside the host side's namespace")
        namespace = "trt" if operation == "GetProfiles" else "tds"
        service = "Media" if namespace == "trt" else "device_service"
        body = envelope("<%s:%s/>" % (namespace, operation), USER if signed else None,
                        PASSWORD if signed else None).encode()
        try:
            connection = http.client.HTTPConnection(self.address, 80, timeout=10)
            connection.request("POST", "/onvif/" + service, body,
                               {"Content-Type": "application/soap+xml; charset=utf-8"})
            answer = connection.getresponse()
            text = answer.read()
            connection.close()
            if answer.status == 200 and (operation + "Response").encode() in text:
                self.ok += 1
                return
            problem = "%s: HTTP %d %r" % (operation, answer.status, text[:200])
        except (OSError, http.client.HTTPException) as error:
            problem = "%s: %s" % (operation, error)
        self.failed += 1
        if len(self.failures) < 5:
            self.failures.append(problem)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--piece", type=int, default=600,
                        help="seconds of one aravis run, at most %d (default 600)" % LONGEST_PIECE)
    parser.add_argument("--poll-interval", type=float, default=0.1, help="seconds between ONVIF requests")
    args = parser.parse_args()
    if netbed.REASON is not None:
        print("network_soak: " + netbed.REASON)
        return 1
    if ARV_CAMERA_TEST is None or not os.access(QUILBANOD_BIN, os.X_OK):
        print("network_soak: needs arv-camera-test-0.8 (aravis-tools) and a built quilbanod")
        return 1
    seconds = max(1, int(args.minutes * 60))
    if not 1 <= args.piece <= LONGEST_PIECE:
        print("network_soak: --piece takes 1 to %d seconds" % LONGEST_PIECE)
        return 2

    cam = BedCamera("P")
    try:
        cam.add_user_account("soak")
        cam.start()
        gvcp = HostGvcp(cam.bed)
        address = cam.wait_gev(gvcp)
        gvcp.close()
        pipe = cam.client()
        pipe.write(REG_GVSP_PAYLOAD, struct.pack("<I", 0))
        pipe.write(REG_STREAM_RESOLUTION, struct.pack("<I", RESOLUTION_1080P))
        cam.start_onvif(QUILBANOD_BIN)
        poller = OnvifPoller(cam.bed, address, args.poll_interval)
        poller.start()
        poller.ready.wait(60)
        if poller.ok == 0:
            print("network_soak: quilbanod does not answer: %s" % poller.failures)
            poller.stopping.set()
            poller.go.set()
            poller.join(30)
            return 1

        print("camera %s (eth0 %s) in %s, host side %s; %d s" % (
            address, cam.mac, cam.bed.camera_ns, cam.bed.host_ns, seconds))
        memory = Memory({"dexmoreld2": cam.process.pid, "quilbanod": cam.onvif.pid})
        dropped_before = receive_buffer_errors(cam.bed)
        memory.start()
        poller.go.set()
        found = {}
        streamed_seconds = 0.0
        runs = pieces(seconds, args.piece)
        output = ""
        silent = False
        for piece in runs:
            started = time.monotonic()
            streamed = cam.bed.host([ARV_CAMERA_TEST, "--no-packet-socket", "-n", address, "-a",
                                     "--duration", str(piece), "--features", "PixelFormat=Mono8"],
                                    timeout=piece + 120)
            streamed_seconds += time.monotonic() - started
            output = streamed.stdout.decode(errors="replace")
            for name, value in counters(output).items():
                found[name] = found.get(name, 0) + value
            if "n_completed_buffers" not in counters(output):
                silent = True
                break
        poller.stopping.set()
        poller.join(30)
        memory.stopping.set()
        memory.join(10)
        memory.sample()
        dropped = receive_buffer_errors(cam.bed) - dropped_before

        warm = memory.warm or memory.last
        print("memory (VmRSS, KiB)   start    after %ds      end  highest" % WARM_UP)
        for name in ("dexmoreld2", "quilbanod"):
            print("  %-18s %8d %8d %8d %8d" % (name, memory.first[name], warm[name], memory.last[name],
                                                memory.highest[name]))
        for name in ("dexmoreld2", "quilbanod"):
            print("  %-18s each minute: %s" % (name, " ".join(str(sample[name]) for sample in memory.minutes)))
        print("aravis ran %.0f s for the %d asked, in %d runs" % (streamed_seconds, seconds, len(runs)))
        print("frames: completed %d, failed %d, missing %d, missing packets %d, size mismatches %d" % (
            found.get("n_completed_buffers", 0), found.get("n_failures", 0), found.get("n_missing_frames", 0),
            found.get("n_missing_packets", 0), found.get("n_size_mismatch_errors", 0)))
        print("host socket buffer drops (RcvbufErrors): %d" % dropped)
        print("ONVIF requests: ok %d, failed %d%s" % (
            poller.ok, poller.failed, ("; first failures: %s" % poller.failures) if poller.failures else ""))
        if silent:
            print("an arv-camera-test run printed no counters:\n" + output[-2000:])
        print("daemon still running: %s, quilbanod still running: %s" % (
            cam.running(), cam.onvif is not None and cam.onvif.poll() is None))
        return 0
    finally:
        cam.cleanup()


if __name__ == "__main__":
    sys.exit(main())
