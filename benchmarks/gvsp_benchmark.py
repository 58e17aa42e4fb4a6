#!/usr/bin/env python3
"""GVSP sending rate of the camera next to aravis's own fake camera, on this machine.

    benchmarks/gvsp_benchmark.py [--duration S] [--fps N] [--link-mbps L]

Runs, one after the other and each in a private network namespace with only loopback,
the camera (dexmoreld2 in a sandbox, its simulated sensor raised to N frames/s so that
the sending path is what is measured) and arv-fake-gv-camera-0.8, both at 1920x1080
Mono8, each received by arv-camera-test-0.8 for S seconds: first at 1500-byte packets,
then at 8000-byte (jumbo) packets. The camera paces its stream to its link's speed,
which the sandbox gives as 1000 Mb/s; here its speed file says L Mb/s (10000 unless
told), so that loopback rather than a gigabit link is the limit, as for the fake camera,
which does not pace. Prints frames/s and MiB/s of both, their ratio and the frames each
failed (incomplete at the host) or missed (never seen).
It is a measurement, not a test: it never fails on figures. The output parsing checks
itself with `python3 -m doctest benchmarks/gvsp_benchmark.py`.
"""

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from camera import Camera  # noqa: E402
from gvcp_client import LOOPBACK_LEASE, GvcpClient  # noqa: E402

REG_GVSP_PACKET_SIZE_MAX = 0x1720C
REG_GVSP_PAYLOAD = 0xC300
REG_STREAM_RESOLUTION = 0x11000
REG_STREAM_ENCODE_TYPE = 0x11004
RESOLUTION_1080P = 512
ENCODE_H264 = 1
ARV_CAMERA_TEST = shutil.which("arv-camera-test-0.8")
ARV_FAKE_CAMERA = shutil.which("arv-fake-gv-camera-0.8")
PACKET_SIZES = (1500, 8000)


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


def steady_rate(output: str, duration: int):
    """Mean frames/s and MiB/s of arv-camera-test's per-second lines, the first two left
    out, and the frames/s the camera sent: complete ones, those the host could not
    complete and those it never saw a packet of.

    >>> lines = ["%d frames/s - %s MiB/s" % (f, m) for f, m in
    ...          [(1, "9"), (2, "9"), (100, "200"), (300, "1e+03")]]
    >>> steady_rate("\\n".join(lines + ["n_completed_buffers = 380", "n_failures = 10",
    ...                                  "n_missing_frames = 10"]), 4)
    (200.0, 600.0, 100.0)
    """
    samples = rates(output)[2:] or [(0.0, 0.0)]
    counts = counters(output)
    sent = (counts.get("n_completed_buffers", 0) + counts.get("n_failures", 0) +
            counts.get("n_missing_frames", 0)) / duration
    return (sum(f for f, _ in samples) / len(samples), sum(m for _, m in samples) / len(samples), sent)


def receive(prefix, packet_size: int, duration: int, extra=()):
    done = subprocess.run(prefix + [ARV_CAMERA_TEST, "--no-packet-socket", "-n", "127.0.0.1", "-a",
                                    "-i", str(packet_size), "--duration", str(duration)] + list(extra),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
                          timeout=duration + 60)
    size = re.search(r"gv packet size\s*=\s*(\d+)", done.stdout)
    if size is None or int(size.group(1)) != packet_size:
        print("  (the host reports a packet size of %s, not %d)" % (size.group(1) if size else "none", packet_size))
    return steady_rate(done.stdout, duration), done.stdout


def failed(output: str):
    """The frames the host could not complete and those it never saw.

    >>> failed("n_completed_buffers = 380\\nn_failures = 10\\nn_missing_frames = 2")
    (10, 2)
    >>> failed("")
    (0, 0)
    """
    counts = counters(output)
    return counts.get("n_failures", 0), counts.get("n_missing_frames", 0)


def run_camera(packet_size: int, duration: int, fps: int, link_mbps: int):
    os.environ["DEXMOREL_SIM_FPS"] = str(fps)
    with Camera("P") as cam:
        cam.write_file("/var/lib/sim/dhcp.lease", LOOPBACK_LEASE + "\n")
        cam.add_user_account("bench")
        cam.write_file("/sys/class/net/eth0/speed", "%d\n" % link_mbps)
        cam.start()
        pipe = cam.client()
        # Raw 1080p Mono8 canvases; the main stream as H.264, whose simulated frames cost
        # nothing to make, so the sensor is not held up by a 4K JPEG encoder.
        pipe.write(REG_GVSP_PAYLOAD, struct.pack("<I", 0))
        pipe.write(REG_STREAM_RESOLUTION, struct.pack("<I", RESOLUTION_1080P))
        pipe.write(REG_STREAM_ENCODE_TYPE, struct.pack("<I", ENCODE_H264))
        # The camera's packet-size limit is 3800 bytes unless a host raises it.
        gvcp = GvcpClient(cam, timeout=0.3)
        deadline = time.monotonic() + 60
        while gvcp.read_regs(0x0000) is None and time.monotonic() < deadline:
            pass
        gvcp.write_reg(REG_GVSP_PACKET_SIZE_MAX, 9000)
        gvcp.close()
        time.sleep(1)
        prefix = ["nsenter", "-t", str(cam.process.pid), "-n", "--"]
        rate, output = receive(prefix, packet_size, duration, ["--features", "PixelFormat=Mono8"])
    return rate, output


def run_fake(packet_size: int, duration: int):
    script = ('ip link set lo up; "$0" -i 127.0.0.1 >/dev/null 2>&1 & fake=$!; sleep 1; '
              '"$@"; kill $fake')
    prefix = ["unshare", "-n", "--", "/bin/sh", "-c", script, ARV_FAKE_CAMERA]
    return receive(prefix, packet_size, duration, ["-w", "1920", "-h", "1080", "-f", "1000"])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--duration", type=int, default=8)
    parser.add_argument("--fps", type=int, default=240, help="the simulated sensor's frame rate")
    parser.add_argument("--link-mbps", type=int, default=10000, help="the camera's link speed")
    args = parser.parse_args()
    if ARV_CAMERA_TEST is None or ARV_FAKE_CAMERA is None:
        print("gvsp_benchmark: aravis-tools (arv-camera-test-0.8, arv-fake-gv-camera-0.8) not installed")
        return 1
    print("1920x1080 Mono8 over loopback, %d s per run; camera sensor at %d frames/s, link %d Mb/s; load %.1f" % (
        args.duration, args.fps, args.link_mbps, os.getloadavg()[0]))
    print("received: whole frames as arv-camera-test counts them; sent: those, the frames the")
    print("host could not complete (its socket buffer overflowing) and those it missed entirely;")
    print("failed/missed: frames over the whole run")
    print("%-7s %-46s %-46s %s" % ("packet", "camera: received (sent) failed/missed",
                                   "arv-fake-gv-camera: received (sent) failed/missed", "ratio of received"))
    for packet_size in PACKET_SIZES:
        (camera_fps, camera_mib, camera_sent), camera_output = run_camera(packet_size, args.duration, args.fps,
                                                                          args.link_mbps)
        (fake_fps, fake_mib, fake_sent), fake_output = run_fake(packet_size, args.duration)
        ratio = camera_fps / fake_fps if fake_fps else float("inf")
        print("%-7d %6.1f fps %7.1f MiB/s (%5.1f fps) %4d/%-4d %6.1f fps %7.1f MiB/s (%5.1f fps) %4d/%-4d %.2f" % (
            (packet_size, camera_fps, camera_mib, camera_sent) + failed(camera_output) +
            (fake_fps, fake_mib, fake_sent) + failed(fake_output) + (ratio,)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
