#!/usr/bin/env python3
"""RTSP delivery of the camera's stream 2 next to GStreamer's own RTSP server, on this machine.

    benchmarks/rtsp_benchmark.py [--duration S] [--clients 1,8,32] [--codec h264|mjpeg]

Starts the camera (dexmoreld2 in a sandbox, in a private network namespace with only
loopback), sets stream 2 to the codec asked (720x480), records 2 x S seconds of it into a
file and serves that file with GStreamer's RTSP server (python gi, GstRtspServer) in a
namespace of its own. Then, for each client count, that many RTSP clients (ffmpeg over TCP,
copying, not decoding) read each server's stream for S seconds at once. Prints the frames per
second each client received over its whole run, connection set-up included (lowest, mean),
and the server's CPU use over the same time: the camera's with no
client first, since its simulated sensor and encoders run whatever the clients do. It is a
measurement, not a test: it never fails on figures. The parsing checks itself with
`python3 -m doctest benchmarks/rtsp_benchmark.py`.

H.264 needs the simulated encoder's real H.264; when the camera cannot describe the stream
(no parameter sets) the run says so and stops: use --codec mjpeg.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from camera import Camera  # noqa: E402
from gvcp_client import separate_namespace  # noqa: E402

REG_ACQUISITION_START = 0xB004
REG_STREAM2_ENCODE_TYPE = 0x11104
CODECS = {"h264": 1, "mjpeg": 4}
SYSTEM_PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
REFERENCE_PORT = 8554
TICKS = os.sysconf("SC_CLK_TCK")

# GStreamer's RTSP server on one file, each client its own pipeline from the start of it
# (as the camera gives each client its own from a key frame).
REFERENCE_SERVER = textwrap.dedent("""
    import sys, gi
    gi.require_version("Gst", "1.0"); gi.require_version("GstRtspServer", "1.0")
    from gi.repository import Gst, GstRtspServer, GLib
    Gst.init(None)
    path, port, codec = sys.argv[1], sys.argv[2], sys.argv[3]
    payload = {"h264": "h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1",
               "mjpeg": "jpegparse ! rtpjpegpay name=pay0 pt=26"}[codec]
    server = GstRtspServer.RTSPServer()
    server.set_service(port)
    server.get_thread_pool().set_max_threads(64)
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch("( filesrc location=%s ! matroskademux ! %s )" % (path, payload))
    server.get_mount_points().add_factory("/stream2", factory)
    server.attach(None)
    print("ready", flush=True)
    GLib.MainLoop().run()
""")


def cpu_seconds(pid: int) -> float:
    """User and system CPU time of a process so far."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def frame_lines(framecrc: str) -> int:
    """The packets ffmpeg's framecrc output lists (its header lines start with '#').

    >>> frame_lines("#tb 0: 1/90000\\n#media_type 0: video\\n0,  0,  0, 3000, 4242, 0xdeadbeef\\n"
    ...             "0, 3000, 3000, 3000, 1234, 0x0badf00d, F=0x0\\n")
    2
    >>> frame_lines("")
    0
    """
    return sum(1 for line in framecrc.splitlines() if line.strip() and not line.startswith("#"))


def in_namespace(pid: int, args):
    return ["nsenter", "-t", str(pid), "-n", "--"] + list(args)


def read_clients(pid: int, url: str, count: int, seconds: int):
    """Frames per second each of `count` clients received, reading `seconds` of the stream."""
    clients = []
    for _ in range(count):
        started = time.monotonic()
        process = subprocess.Popen(in_namespace(pid, ["ffmpeg", "-v", "error", "-rtsp_transport", "tcp",
                                                      "-i", url, "-t", str(seconds), "-c", "copy",
                                                      "-f", "framecrc", "-"]),
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   stdin=subprocess.DEVNULL, text=True)
        clients.append((process, started))
    rates = []
    for process, started in clients:
        try:
            output, _ = process.communicate(timeout=seconds + 60)
        except subprocess.TimeoutExpired:
            process.kill()
            output, _ = process.communicate()
        rates.append(frame_lines(output) / max(time.monotonic() - started, 1e-3))
    return rates


def measure(pid: int, server_pid: int, url: str, count: int, seconds: int):
    before = cpu_seconds(server_pid)
    started = time.monotonic()
    rates = read_clients(pid, url, count, seconds)
    cpu = (cpu_seconds(server_pid) - before) / (time.monotonic() - started)
    return rates, cpu


def idle_cpu(pid: int, seconds: float) -> float:
    before = cpu_seconds(pid)
    time.sleep(seconds)
    return (cpu_seconds(pid) - before) / seconds


def start_camera(codec: str) -> Camera:
    camera = Camera("P")
    camera.add_user_account()
    camera.start()
    if not separate_namespace(camera.process.pid):
        raise SystemExit("the camera does not run in a private network namespace")
    client = camera.client()
    client.write(REG_STREAM2_ENCODE_TYPE, struct.pack("<I", CODECS[codec]))
    client.write(REG_ACQUISITION_START, struct.pack("<I", 1), timeout=30)
    return camera


def record(pid: int, url: str, path: str, seconds: int) -> str:
    done = subprocess.run(in_namespace(pid, ["ffmpeg", "-v", "error", "-y", "-rtsp_transport", "tcp", "-i", url,
                                             "-t", str(seconds), "-c", "copy", "-f", "matroska", path]),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=seconds + 60)
    return done.stderr.strip() if done.returncode != 0 else ""


def start_reference(path: str, codec: str) -> subprocess.Popen:
    script = ("ip link set lo up; exec %s -c '%s' %s %d %s"
              % (SYSTEM_PYTHON, REFERENCE_SERVER.replace("'", "'\\''"), path, REFERENCE_PORT, codec))
    server = subprocess.Popen(["unshare", "-n", "--", "/bin/sh", "-c", script], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True)
    if server.stdout.readline().strip() != "ready":
        server.kill()
        raise SystemExit("GStreamer's RTSP server did not start (python3-gi, gir1.2-gst-rtsp-server-1.0)")
    return server


def report(name: str, count: int, rates, cpu: float):
    print("%-26s %3d clients: frames/s per client min %5.1f mean %5.1f   CPU %5.1f %%"
          % (name, count, min(rates), sum(rates) / len(rates), 100 * cpu))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--duration", type=int, default=10, help="seconds each client reads")
    parser.add_argument("--clients", default="1,8,32", help="client counts, comma-separated")
    parser.add_argument("--codec", choices=sorted(CODECS), default="h264", help="stream 2's codec")
    options = parser.parse_args()
    counts = [int(n) for n in options.clients.split(",")]
    for tool in ("ffmpeg", "nsenter", "unshare"):
        if shutil.which(tool) is None:
            raise SystemExit("%s is not installed" % tool)

    camera = start_camera(options.codec)
    work = tempfile.mkdtemp(prefix="rtsp-bench.")
    reference = None
    try:
        pid = camera.process.pid
        url = "rtsp://127.0.0.1/stream2"
        path = os.path.join(work, "stream2.mkv")
        complaint = record(pid, url, path, 2 * options.duration + 5)
        if complaint:
            raise SystemExit("the camera's stream 2 (%s) cannot be read: %s" % (options.codec, complaint))
        reference = start_reference(path, options.codec)
        print("stream 2: %s 720x480; %d s per client; camera CPU with no client %.1f %%"
              % (options.codec, options.duration, 100 * idle_cpu(pid, 3)))
        for count in counts:
            report("camera (dexmoreld2)", count, *measure(pid, pid, url, count, options.duration))
            report("GStreamer RTSP server", count,
                   *measure(reference.pid, reference.pid, "rtsp://127.0.0.1:%d/stream2" % REFERENCE_PORT, count,
                            options.duration))
    finally:
        if reference is not None:
            reference.kill()
            reference.wait()
        camera.cleanup()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
