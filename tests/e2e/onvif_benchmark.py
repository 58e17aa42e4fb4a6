"""Benchmark of the ONVIF road: requests per second of Media GetProfiles through nginx on one
connection, against the same nginx serving a 3 KB static file, and the pipe reads per request.

    python3 onvif_benchmark.py [--seconds N] [--connections N]

wrk loads nginx on loopback inside the camera's network namespace for a bounded time, first
with GetProfiles, then with GET of a 3 KB file from the web root, each after an untimed
warm-up run of the same load. quilbanod reports the requests it took in and the pipe reads
it made (SIGUSR1, a line in its log), which gives the reads per request; pipe_roundtrip times
the read GetProfiles makes (the stream-register block) with the same pipe client. The suite
entry runs it briefly and checks the figures.
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import time
import unittest

from onvif_camera import OnvifSystem, PASSWORD, USER, envelope, which

PIPE_ROUNDTRIP_BIN = os.environ.get("PIPE_ROUNDTRIP_BIN", "")
STATIC_FILE = "/root/datas/datas/benchmark-3k.html"
STATIC_SIZE = 3 * 1024
WARM_UP_SECONDS = 3

WRK_SCRIPT = """
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/soap+xml; charset=utf-8"
wrk.body = [[%s]]
"""


def wrk(system: OnvifSystem, url: str, seconds: int, connections: int, script=None) -> dict:
    args = ["wrk", "-t1", "-c%d" % connections, "-d%ds" % seconds, "--timeout", "10s"]
    if script:
        args += ["-s", script]
    load = system.run(args + [url], timeout=seconds + 60)
    report = load.stdout.decode("utf-8", "replace")
    rate = re.search(r"Requests/sec:\s+([\d.]+)", report)
    errors = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", report)
    return {"rate": float(rate.group(1)) if rate else 0.0, "non_2xx": int(errors.group(1)) if errors else 0,
            "report": report}


def quilbanod_statistics(system: OnvifSystem):
    """(requests, pipe reads) quilbanod reports on SIGUSR1."""
    log = system.cam.path("/var/log/quilbanod.log")
    seen = len(re.findall(r"statistics: ", open(log, errors="replace").read()))
    os.kill(system.quilbanod_pid(), signal.SIGUSR1)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        found = re.findall(r"statistics: (\d+) requests, (\d+) pipe reads", open(log, errors="replace").read())
        if len(found) > seen:
            return int(found[-1][0]), int(found[-1][1])
        time.sleep(0.05)
    raise AssertionError("quilbanod reported no statistics")


def measure(system: OnvifSystem, seconds: int, connections: int) -> dict:
    script = system.cam.path("/tmp/getprofiles.lua")
    with open(script, "w") as f:
        f.write(WRK_SCRIPT % envelope("<trt:GetProfiles/>", USER, PASSWORD))
    static_url = "http://127.0.0.1:%d/datas/%s" % (system.http_port, os.path.basename(STATIC_FILE))
    system.cam.write_file(STATIC_FILE, "x" * (STATIC_SIZE - 1) + "\n")
    # Each rate is taken after a short run of the same load: the first seconds under load
    # run slower (about 10% on a machine of many idle cores), and without this only the
    # first rate would pay for them.
    wrk(system, system.url("Media"), WARM_UP_SECONDS, connections, script)
    before = quilbanod_statistics(system)
    onvif = wrk(system, system.url("Media"), seconds, connections, script)
    after = quilbanod_statistics(system)
    wrk(system, static_url, WARM_UP_SECONDS, connections)
    static = wrk(system, static_url, seconds, connections)
    requests = after[0] - before[0]
    result = {"requests_per_second": onvif["rate"], "non_2xx": onvif["non_2xx"], "wrk": onvif["report"],
              "static_per_second": static["rate"], "static_non_2xx": static["non_2xx"], "static_wrk": static["report"],
              "pipe_reads_per_request": (after[1] - before[1]) / requests if requests else 0.0}
    result["ratio"] = result["requests_per_second"] / result["static_per_second"] if static["rate"] else 0.0

    rtt = subprocess.run([PIPE_ROUNDTRIP_BIN, "2000"], env=dict(os.environ, CAMERA_ROOT=system.cam.root),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    found = re.search(r"round_trip_us ([\d.]+)", rtt.stdout)
    result["pipe_round_trip_us"] = float(found.group(1)) if found else 0.0
    per_request_s = 1.0 / result["requests_per_second"] if result["requests_per_second"] else 0.0
    pipe_s = result["pipe_reads_per_request"] * result["pipe_round_trip_us"] / 1e6
    result["pipe_share"] = pipe_s / per_request_s if per_request_s else 0.0
    return result


def report(result: dict) -> str:
    return ("GetProfiles through nginx: %.0f requests/s (%d non-2xx)\n"
            "3 KB static file through the same nginx: %.0f requests/s\n"
            "GetProfiles at %.0f%% of the static-file rate\n"
            "pipe reads per request: %.2f, round trip %.1f us: %.0f%% of the request time\n"
            % (result["requests_per_second"], result["non_2xx"], result["static_per_second"], 100 * result["ratio"],
               result["pipe_reads_per_request"], result["pipe_round_trip_us"], 100 * result["pipe_share"]))


class Benchmark(unittest.TestCase):

    def test_benchmark_measures_rates_and_pipe_reads(self):
        if which("wrk") is None:
            self.skipTest("wrk is not installed")
        if not os.access(PIPE_ROUNDTRIP_BIN, os.X_OK):
            self.skipTest("pipe_roundtrip not built")
        system = OnvifSystem(self)
        self.addCleanup(system.cleanup)
        result = measure(system, seconds=2, connections=1)
        print("\n" + report(result))
        self.assertGreater(result["requests_per_second"], 0, result["wrk"])
        self.assertEqual(result["non_2xx"], 0, result["wrk"])
        self.assertGreater(result["static_per_second"], 0, result["static_wrk"])
        self.assertEqual(result["static_non_2xx"], 0, result["static_wrk"])
        # Both profiles' stream registers come in one block.
        self.assertGreater(result["pipe_reads_per_request"], 0.9)
        self.assertLessEqual(result["pipe_reads_per_request"], 1.0)
        self.assertGreater(result["pipe_round_trip_us"], 0)


def main():
    global PIPE_ROUNDTRIP_BIN
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--connections", type=int, default=1)
    options = parser.parse_args()
    if not PIPE_ROUNDTRIP_BIN:
        PIPE_ROUNDTRIP_BIN = os.path.join(os.path.dirname(os.environ.get("QUILBANOD_BIN", "")), "pipe_roundtrip")
    system = OnvifSystem(unittest.TestCase())
    try:
        sys.stdout.write(report(measure(system, options.seconds, options.connections)))
    finally:
        system.cleanup()


if __name__ == "__main__":
    main()
