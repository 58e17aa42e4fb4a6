#!/usr/bin/env python3
"""GVSP sending rate and losses of the camera next to aravis's own fake camera.

    benchmarks/gvsp_benchmark.py [--duration S] [--fps N] [--fast-fps N] [--tmpdir DIR] [--lossless]
                                 [--lossless-fast-fps N] [--factory-models] [--skip-fake]

Runs, one after the other and each in a private network namespace with only loopback,
the camera (dexmoreld2 in a sandbox, 1920x1080 Mono8, its simulated sensor raised above
the link's rate, to N frames/s at 1 Gb/s and --fast-fps at 10 Gb/s, so that the sending
path is what is measured) and arv-fake-gv-camera-0.8 at
the same size, each received by arv-camera-test-0.8 for S seconds, in four settings:
the camera's link at 1 Gb/s (its pacing) with 1500-byte packets, and at 10 Gb/s with
8000-byte packets; each with aravis's default receive buffer and with `-a` (a buffer the
size of a frame). The fake camera does not pace; it runs at the same packet size and
buffer. For each run: frames/s, Mb/s of image data and the share of a 1 Gb/s line the
frames take with their framing (at 1500-byte packets the image data can be 94% of the
line at most), frames failed
(incomplete at the host) and missing (never seen), packets resent, and the host's
socket-buffer drops (RcvbufErrors of /proc/net/snmp in the run's namespace).

--lossless adds 60 s runs at 1 Gb/s with both buffers, and one at 10 Gb/s with `-a` next
to the fake camera, with the sensor at --lossless-fast-fps (the figures a lossless stream
is judged by); --factory-models runs every model at its factory frame rate with aravis's
default receive buffer for S seconds (60 with --lossless).

Sandboxes go under DIR (TMPDIR, else /tmp) and are removed however the run ends; no
socket is opened in the caller's network namespace. It is a measurement, not a test:
it never fails on figures. The output parsing checks itself with
`python3 -m doctest benchmarks/gvsp_benchmark.py`.
"""

import argparse
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from camera import MODELS, Camera, _NETNS  # noqa: E402
from gvcp_client import LOOPBACK_LEASE, GvcpClient  # noqa: E402

REG_GVSP_PACKET_SIZE_MAX = 0x1720C
REG_GVSP_PAYLOAD = 0xC300
REG_STREAM_RESOLUTION = 0x11000
REG_STREAM_ENCODE_TYPE = 0x11004
RESOLUTION_1080P = 512
ENCODE_H264 = 1
ARV_CAMERA_TEST = shutil.which("arv-camera-test-0.8")
ARV_FAKE_CAMERA = shutil.which("arv-fake-gv-camera-0.8")
LINE_MBPS = 1000
FRAME_BYTES = 1920 * 1080
# (link Mb/s of the camera, packet size)
PACINGS = ((1000, 1500), (10000, 8000))
SNMP_MARK = "--snmp--"


# arv-camera-test's per-second line: "<n> frames/s - <rate> MiB/s[ - <n> errors]", the
# rate printed with %g, so a fast second reads "1.25e+03".
RATE_LINE = re.compile(r"^\s*(\d+) frames?/s\s*-\s*(\d+(?:\.\d*)?(?:[eE][+-]?\d+)?) MiB/s", re.M)


def rates(output: str):
    """Every (frames/s, MiB/s) second that arv-camera-test printed, in order.

    >>> sample = "\\n".join([
    ...     "gv packet size         = 1400 bytes",
    ...     "122 frames/s -    37.5 MiB/s - 10 errors",
    ...     "127 frames/s -      39 MiB/s",
    ...     "  1 frame/s -   0.125 MiB/s",
    ...     "654 frames/s - 1.25e+03 MiB/s",
    ...     "700 frames/s -  1.3E+03 MiB/s - 2 errors",
    ...     "n_completed_buffers    = 422"])
    >>> rates(sample)
    [(122.0, 37.5), (127.0, 39.0), (1.0, 0.125), (654.0, 1250.0), (700.0, 1300.0)]
    >>> rates("no rates here")
    []
    """
    return [(float(frames), float(mib)) for frames, mib in RATE_LINE.findall(output)]


def counters(output: str):
    """arv-camera-test's closing "n_name = value" counters.

    >>> counters("n_completed_buffers    = 422\\nn_failures             = 23\\nn_missing_frames = 1")
    {'n_completed_buffers': 422, 'n_failures': 23, 'n_missing_frames': 1}
    """
    return {name: int(value) for name, value in re.findall(r"(n_\w+)\s*=\s*(\d+)", output)}


def steady_rate(output: str):
    """Mean frames/s and MiB/s of arv-camera-test's per-second lines, the first two left
    out.

    >>> lines = ["%d frames/s - %s MiB/s" % (f, m) for f, m in
    ...          [(1, "9"), (2, "9"), (100, "200"), (300, "1e+03")]]
    >>> steady_rate("\\n".join(lines))
    (200.0, 600.0)
    """
    samples = rates(output)[2:] or [(0.0, 0.0)]
    return (sum(f for f, _ in samples) / len(samples), sum(m for _, m in samples) / len(samples))


def payload_bytes(output: str) -> int:
    """The frame size arv-camera-test read from the camera, 0 when it printed none.

    >>> payload_bytes("image height           = 2160\\npayload                = 8294400 bytes")
    8294400
    >>> payload_bytes("")
    0
    """
    found = re.search(r"^payload\s*=\s*(\d+) bytes", output, re.M)
    return int(found.group(1)) if found else 0


def rcvbuf_errors(snmp: str) -> int:
    """RcvbufErrors of the Udp lines of /proc/net/snmp.

    >>> rcvbuf_errors("Udp: InDatagrams RcvbufErrors\\nUdp: 10 3\\nUdpLite: InDatagrams RcvbufErrors\\nUdpLite: 0 0")
    3
    >>> rcvbuf_errors("")
    0
    """
    lines = snmp.splitlines()
    for names, values in zip(lines, lines[1:]):
        if names.startswith("Udp:") and values.startswith("Udp:"):
            return int(dict(zip(names.split()[1:], values.split()[1:])).get("RcvbufErrors", 0))
    return 0


def host_run(prefix, packet_size: int, duration: int, large_buffer: bool, extra=()):
    """arv-camera-test behind `prefix` (a shell in the run's namespace), with the host's
    socket-buffer drops: (output, RcvbufErrors during the run)."""
    command = [ARV_CAMERA_TEST, "--no-packet-socket", "-n", "127.0.0.1", "-i", str(packet_size),
               "--duration", str(duration)] + (["-a"] if large_buffer else []) + list(extra)
    script = ('cat /proc/net/snmp; echo %s; "$@"; echo %s; cat /proc/net/snmp' % (SNMP_MARK, SNMP_MARK))
    done = subprocess.run(prefix + ["/bin/sh", "-c", script, "sh"] + command, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, errors="replace", timeout=duration + 90)
    parts = done.stdout.split(SNMP_MARK + "\n")
    if len(parts) != 3:
        return done.stdout, 0
    return parts[1], rcvbuf_errors(parts[2]) - rcvbuf_errors(parts[0])


# What a datagram costs on a link besides its data: GVSP, UDP and IP headers, Ethernet
# header and checksum, preamble and inter-frame gap.
DATAGRAM_OVERHEAD = 20 + 8 + 20 + 14 + 4 + 8 + 12


def wire_bytes(packet_size: int, frame_bytes: int = FRAME_BYTES) -> int:
    """A frame's bytes on the link at a packet size: its data, and for each of its
    datagrams (leader and trailer included) the framing around the data.

    >>> wire_bytes(1500)  # 1429 payload packets of 1452 bytes, leader, trailer
    2196666
    >>> wire_bytes(1500, 3840 * 2160)  # 5715 datagrams, as aravis counts them
    8785890
    """
    piece = packet_size - 48
    packets = -(-frame_bytes // piece) + 2
    return frame_bytes + packets * DATAGRAM_OVERHEAD


class Result:
    def __init__(self, output: str, drops: int, packet_size: int):
        self.fps, _ = steady_rate(output)
        found = counters(output)
        # aravis counts its "MiB" in millions of bytes; the frames say it plainly. A
        # model's factory frames are the size its sensor gives.
        frame_bytes = payload_bytes(output) or FRAME_BYTES
        self.mbps = self.fps * frame_bytes * 8 / 1e6
        self.line = self.fps * wire_bytes(packet_size, frame_bytes) * 8 / (LINE_MBPS * 1e6)
        self.failed = found.get("n_failures", 0)
        self.missing = found.get("n_missing_frames", 0)
        self.resent = found.get("n_resent_packets", 0)
        self.completed = found.get("n_completed_buffers", 0)
        self.drops = drops
        self.output = output

    def cells(self) -> str:
        return "%6.1f fps %6.0f Mb/s (%3.0f%% of a 1 Gb/s line) %4d/%-4d %7d %7d" % (
            self.fps, self.mbps, 100.0 * self.line, self.failed, self.missing, self.resent, self.drops)


def start_camera(parent: str, model: str, fps: int, link_mbps: int, raw_1080p: bool) -> Camera:
    if fps:
        os.environ["DEXMOREL_SIM_FPS"] = str(fps)
    else:
        os.environ.pop("DEXMOREL_SIM_FPS", None)
    cam = Camera(model, parent=parent)
    try:
        cam.write_file("/var/lib/sim/dhcp.lease", LOOPBACK_LEASE + "\n")
        cam.add_user_account("bench")
        cam.write_file("/sys/class/net/eth0/speed", "%d\n" % link_mbps)
        cam.start()
        pipe = cam.client()
        # Raw canvases (aravis cannot assemble JPEG blocks); the main stream as H.264,
        # whose simulated frames cost nothing to make.
        pipe.write(REG_GVSP_PAYLOAD, struct.pack("<I", 0))
        if raw_1080p:
            pipe.write(REG_STREAM_RESOLUTION, struct.pack("<I", RESOLUTION_1080P))
            pipe.write(REG_STREAM_ENCODE_TYPE, struct.pack("<I", ENCODE_H264))
        gvcp = GvcpClient(cam, timeout=0.3)
        deadline = time.monotonic() + 60
        while gvcp.read_regs(0x0000) is None and time.monotonic() < deadline:
            pass
        # The camera's packet-size limit is 3800 bytes unless a host raises it.
        gvcp.write_reg(REG_GVSP_PACKET_SIZE_MAX, 9000)
        gvcp.close()
        return cam
    except BaseException:
        cam.cleanup()
        raise


def run_camera(parent: str, link_mbps: int, packet_size: int, duration: int, fps: int, large_buffer: bool,
               model: str = "P", raw_1080p: bool = True) -> Result:
    cam = start_camera(parent, model, fps, link_mbps, raw_1080p)
    try:
        prefix = ["nsenter", "-t", str(cam.process.pid), "-n", "--"]
        return Result(*host_run(prefix, packet_size, duration, large_buffer, ["--features", "PixelFormat=Mono8"]),
                      packet_size)
    finally:
        cam.cleanup()


def run_fake(packet_size: int, duration: int, large_buffer: bool) -> Result:
    script = ('ip link set lo up; "$0" -i 127.0.0.1 >/dev/null 2>&1 & fake=$!; sleep 1; '
              '"$@"; kill $fake')
    prefix = ["unshare", "-n", "--", "/bin/sh", "-c", script, ARV_FAKE_CAMERA]
    return Result(*host_run(prefix, packet_size, duration, large_buffer, ["-w", "1920", "-h", "1080", "-f", "1000"]),
                  packet_size)


def beside_fake(camera: Result, packet_size: int, duration: int, large_buffer: bool) -> str:
    """The fake camera's cells for the same setting, and the camera's frame rate against it."""
    fake = run_fake(packet_size, duration, large_buffer)
    return " | %s | %.2fx" % (fake.cells(), camera.fps / fake.fps if fake.fps else float("inf"))


HEADER = "fps, Mb/s, failed/missing frames, resent packets, RcvbufErrors"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog=__doc__.split("\n", 2)[2])
    parser.add_argument("--duration", type=int, default=10, help="seconds per run (default 10)")
    parser.add_argument("--fps", type=int, default=240,
                        help="the simulated sensor's frame rate at the 1 Gb/s pacing (default 240)")
    parser.add_argument("--fast-fps", type=int, default=720,
                        help="the same at the 10 Gb/s pacing, above that link's rate too (default 720)")
    parser.add_argument("--tmpdir", default=None, help="where the sandboxes go (default: TMPDIR, else /tmp)")
    parser.add_argument("--lossless", action="store_true",
                        help="add 60 s runs at 1 Gb/s with both buffers and at 10 Gb/s with -a")
    parser.add_argument("--lossless-fast-fps", type=int, default=300,
                        help="the sensor's rate in the 60 s run at 10 Gb/s (default 300)")
    parser.add_argument("--factory-models", action="store_true",
                        help="every model at its factory frame rate, aravis's default receive buffer")
    parser.add_argument("--skip-fake", action="store_true", help="leave out aravis's fake camera")
    args = parser.parse_args()
    if ARV_CAMERA_TEST is None or ARV_FAKE_CAMERA is None:
        print("gvsp_benchmark: aravis-tools (arv-camera-test-0.8, arv-fake-gv-camera-0.8) not installed")
        return 1
    if _NETNS is None:
        print("gvsp_benchmark: no private network namespace here (unshare -n); not run")
        return 1
    # A SIGTERM ends the run through the same clean-ups as an interrupt.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    parent = tempfile.mkdtemp(prefix="gvsp-bench.", dir=args.tmpdir or tempfile.gettempdir())
    try:
        print("1920x1080 Mono8 over loopback, %d s per run, camera sensor at %d frames/s (%d at 10 Gb/s); "
              "load %.1f" % (args.duration, args.fps, args.fast_fps, os.getloadavg()[0]))
        print("%-22s %-8s | camera: %s | arv-fake-gv-camera" % ("pacing, packet", "buffer", HEADER))
        for link, packet_size in PACINGS:
            for large in (False, True):
                fps = args.fps if link <= LINE_MBPS else args.fast_fps
                camera = run_camera(parent, link, packet_size, args.duration, fps, large)
                line = "%5d Mb/s, %4d bytes   %-8s | %s" % (link, packet_size, "-a" if large else "default",
                                                           camera.cells())
                if not args.skip_fake:
                    line += beside_fake(camera, packet_size, args.duration, large)
                print(line, flush=True)
        if args.lossless:
            print("60 s at the 1 Gb/s pacing, 1500-byte packets:")
            for large in (False, True):
                camera = run_camera(parent, 1000, 1500, 60, args.fps, large)
                print("  %-8s %s" % ("-a" if large else "default", camera.cells()), flush=True)
            # A frame the host lost is asked for again only after aravis's packet timeout
            # (20 ms); at this rate the frame store still holds it then, which it cannot
            # while the sensor outruns a 10 Gb/s link.
            print("60 s at the 10 Gb/s pacing, 8000-byte packets, -a, camera sensor at %d frames/s:"
                  % args.lossless_fast_fps)
            camera = run_camera(parent, 10000, 8000, 60, args.lossless_fast_fps, True)
            line = "  %-8s %s" % ("-a", camera.cells())
            if not args.skip_fake:
                line += beside_fake(camera, 8000, 60, True)
            print(line, flush=True)
        if args.factory_models:
            seconds = 60 if args.lossless else args.duration
            print("factory frame rate, aravis's default receive buffer, %d s:" % seconds)
            for model in MODELS:
                camera = run_camera(parent, 1000, 1500, seconds, 0, False, model.code, raw_1080p=False)
                print("  %-20s completed %5d %s" % (model.name, camera.completed, camera.cells()), flush=True)
    finally:
        shutil.rmtree(parent, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
