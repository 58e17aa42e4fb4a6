#!/usr/bin/env python3
"""RTSP delivery of the camera's stream 2 next to GStreamer's own RTSP server, on this machine.

    benchmarks/rtsp_benchmark.py [--duration S] [--clients 1,8,32] [--codec h264|mjpeg]
                                 [--rate FPS] [--tmpdir DIR]

Starts the camera (dexmoreld2 in a sandbox made in DIR, default $TMPDIR or /tmp, in a
private network namespace with only loopback), sets stream 2 to the codec asked (720x480),
records 2 x S seconds of it into a file and serves that file with GStreamer's RTSP server
(python gi, GstRtspServer) in a namespace of its own. Then, for each client count, that
many RTSP clients (ffmpeg over TCP, copying, not decoding) read each server's stream for S
seconds at once. Prints, per server and count: the frame rate each client received, by
the frames' arrival on this machine's clock (lowest, mean; and the lowest by the stream's
own time stamps), and whether every client reached the configured rate by arrival (FPS,
default 30, less 5 %); the CPU use in percent of one core. The
camera's CPU is split by thread name: its simulated sensor and encoders (threads
"sim-sensor", "sim-encoder N"), which run whatever the clients do, apart from the rest,
its serving cost (the daemon's RTSP thread, the media library's RTSP server and the
threads it starts), from which the same threads' use with no client is taken off. The
ratio is that serving cost over GStreamer's. No listener opens in the caller's network
namespace; the sandbox and the recording go however the run ends (Ctrl-C, SIGTERM,
SIGHUP). It is a measurement, not a test: it never fails on figures. The parsing checks
itself with `python3 -m doctest benchmarks/rtsp_benchmark.py`.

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
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import benchkit  # noqa: E402
from camera import Camera  # noqa: E402
from gvcp_client import separate_namespace  # noqa: E402

REG_ACQUISITION_START = 0xB004
REG_STREAM2_ENCODE_TYPE = 0x11104
CODECS = {"h264": 1, "mjpeg": 4}
SYSTEM_PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
REFERENCE_PORT = 8554
# The camera's threads that make the pictures and encode them, present with or without clients.
ENCODING_THREADS = ("sim-sensor", "sim-encoder")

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


def stream_rate(framecrc: str) -> float:
    """Frames per second over the packets' own time stamps (the first column's stream).

    >>> stream_rate("#tb 0: 1/90000\\n0, 0, 0, 3000, 10, 0x1\\n0, 3000, 3000, 3000, 10, 0x2\\n"
    ...             "0, 6000, 6000, 3000, 10, 0x3\\n")
    30.0
    >>> stream_rate("#tb 0: 1/90000\\n0, 0, 0, 3000, 10, 0x1\\n")
    0.0
    """
    base = None
    stamps = []
    for line in framecrc.splitlines():
        if line.startswith("#tb 0:"):
            numerator, denominator = line.split(":", 1)[1].strip().split("/")
            base = int(numerator) / int(denominator)
        elif line.strip() and not line.startswith("#"):
            stamps.append(int(line.split(",")[2]))
    if base is None or len(stamps) < 2 or max(stamps) == min(stamps):
        return 0.0
    return (len(stamps) - 1) / ((max(stamps) - min(stamps)) * base)


def in_namespace(pid: int, args):
    return ["nsenter", "-t", str(pid), "-n", "--"] + list(args)


def arrival_rate(arrivals) -> float:
    """Frames per second between the first and the last frame's arrival.

    >>> arrival_rate([10.0, 10.5, 11.0])
    2.0
    >>> arrival_rate([3.0])
    0.0
    """
    if len(arrivals) < 2 or arrivals[-1] <= arrivals[0]:
        return 0.0
    return (len(arrivals) - 1) / (arrivals[-1] - arrivals[0])


def read_clients(pid: int, url: str, count: int, seconds: int):
    """(rate by arrival, rate by time stamps) of each of `count` clients reading the stream
    for `seconds` after all have started. The arrival rate is this machine's clock's, so a
    server's time stamps cannot flatter it."""
    clients = []
    try:
        for _ in range(count):
            process = subprocess.Popen(in_namespace(pid, ["ffmpeg", "-v", "error", "-rtsp_transport", "tcp",
                                                          "-i", url, "-c", "copy", "-flush_packets", "1",
                                                          "-f", "framecrc", "-"]),
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                       stdin=subprocess.DEVNULL, text=True)
            arrivals, lines = [], []

            def collect(stream=process.stdout, arrivals=arrivals, lines=lines):
                for line in stream:
                    if line.strip() and not line.startswith("#"):
                        arrivals.append(time.monotonic())
                    lines.append(line)
            reader = threading.Thread(target=collect, daemon=True)
            reader.start()
            clients.append((process, reader, arrivals, lines))
        time.sleep(seconds)
    finally:
        for process, _, _, _ in clients:
            if process.poll() is None:
                process.terminate()
        for process, reader, _, _ in clients:
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            reader.join(10)
    return [(arrival_rate(arrivals), stream_rate("".join(lines))) for _, _, arrivals, lines in clients]


def encoding(name: str) -> bool:
    return name.startswith(ENCODING_THREADS)


def measure(pid: int, server_pid: int, url: str, count: int, seconds: int):
    """The clients' rates and the server's per-thread use while they read."""
    use = benchkit.ThreadUse(server_pid).start()
    rates = read_clients(pid, url, count, seconds)
    return rates, use.stop()


def start_camera(camera: Camera, codec: str):
    camera.add_user_account()
    camera.start()
    if not separate_namespace(camera.process.pid):
        raise SystemExit("the camera does not run in a private network namespace")
    client = camera.client()
    client.write(REG_STREAM2_ENCODE_TYPE, struct.pack("<I", CODECS[codec]))
    client.write(REG_ACQUISITION_START, struct.pack("<I", 1), timeout=30)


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


def rate_text(rates, configured: float) -> str:
    """Lowest and mean rate per client by arrival, whether every client reached the
    configured rate that way, and the lowest rate by the stream's time stamps.

    >>> rate_text([(30.0, 30.0), (29.0, 15.0)], 30)
    'frames/s per client min 29.0 mean 29.5 (all at rate; by time stamps min 15.0)'
    >>> rate_text([(29.0, 30.0), (10.0, 12.0)], 30)
    'frames/s per client min 10.0 mean 19.5 (1 of 2 below 28.5; by time stamps min 12.0)'
    """
    arrived = [rate for rate, _ in rates]
    floor = 0.95 * configured
    below = sum(1 for rate in arrived if rate < floor)
    verdict = "all at rate" if below == 0 else "%d of %d below %.1f" % (below, len(arrived), floor)
    return "frames/s per client min %4.1f mean %4.1f (%s; by time stamps min %.1f)" % (
        min(arrived), sum(arrived) / len(arrived), verdict, min(stamped for _, stamped in rates))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--duration", type=int, default=10, help="seconds each client reads")
    parser.add_argument("--clients", default="1,8,32", help="client counts, comma-separated")
    parser.add_argument("--codec", choices=sorted(CODECS), default="h264", help="stream 2's codec")
    parser.add_argument("--rate", type=float, default=30, help="stream 2's configured frames per second")
    benchkit.add_sandbox_option(parser)
    options = parser.parse_args()
    counts = [int(n) for n in options.clients.split(",")]
    for tool in ("ffmpeg", "nsenter", "unshare"):
        if shutil.which(tool) is None:
            raise SystemExit("%s is not installed" % tool)
    benchkit.end_on_signals()

    camera = Camera("P", parent=options.tmpdir)
    work = tempfile.mkdtemp(prefix="rtsp-bench.", dir=options.tmpdir)
    reference = None
    try:
        start_camera(camera, options.codec)
        pid = camera.process.pid
        url = "rtsp://127.0.0.1/stream2"
        path = os.path.join(work, "stream2.mkv")
        complaint = record(pid, url, path, 2 * options.duration + 5)
        if complaint:
            raise SystemExit("the camera's stream 2 (%s) cannot be read: %s" % (options.codec, complaint))
        reference = start_reference(path, options.codec)
        idle = benchkit.ThreadUse(pid).start()
        time.sleep(options.duration)
        idle.stop()
        idle_serving = idle.total(lambda name: not encoding(name))
        print("stream 2: %s 720x480; %d s per client; camera with no client: encoders %.1f %%, the rest %.1f %%"
              % (options.codec, options.duration, idle.total(encoding), idle_serving))
        for count in counts:
            rates, use = measure(pid, pid, url, count, options.duration)
            serving = max(use.total(lambda name: not encoding(name)) - idle_serving, 0.0)
            print("camera     %3d clients: %s   serving %5.1f %% (encoders apart: %5.1f %%)"
                  % (count, rate_text(rates, options.rate), serving, use.total(encoding)))
            busiest = [(name, percent) for name, percent, _ in use.rows() if not encoding(name)][:4]
            print("           busiest serving threads: %s"
                  % ", ".join("%s %.1f %%" % (name, percent) for name, percent in busiest))
            reference_rates, reference_use = measure(reference.pid, reference.pid,
                                                     "rtsp://127.0.0.1:%d/stream2" % REFERENCE_PORT, count,
                                                     options.duration)
            gstreamer = reference_use.total()
            print("GStreamer  %3d clients: %s   serving %5.1f %%   camera/GStreamer %.2f"
                  % (count, rate_text(reference_rates, options.rate), gstreamer,
                     serving / gstreamer if gstreamer > 0 else float("nan")))
    finally:
        if reference is not None:
            reference.kill()
            reference.wait()
        camera.cleanup()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
