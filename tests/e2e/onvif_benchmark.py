"""Benchmark of the ONVIF road: requests per second of Media GetProfiles through nginx, and
the share of that time spent in pipe round trips to dexmoreld2.

    python3 onvif_benchmark.py [--seconds N] [--connections N]

wrk loads nginx on loopback inside the camera's network namespace for a bounded time.
quilbanod serves one request at a time, so a request takes 1/rate seconds; each
GetProfiles makes ten register reads, whose round trip pipe_roundtrip times with the same
pipe client. The suite entry runs it briefly and checks that it measured something.
"""

import argparse
import os
import re
import subprocess
import sys
import unittest

from onvif_camera import OnvifSystem, PASSWORD, USER, envelope, which

PIPE_ROUNDTRIP_BIN = os.environ.get("PIPE_ROUNDTRIP_BIN", "")
READS_PER_GETPROFILES = 10  # two profiles, five register reads each

WRK_SCRIPT = """
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/soap+xml; charset=utf-8"
wrk.body = [[%s]]
"""


def measure(system: OnvifSystem, seconds: int, connections: int) -> dict:
    script = system.cam.path("/tmp/getprofiles.lua")
    with open(script, "w") as f:
        f.write(WRK_SCRIPT % envelope("<trt:GetProfiles/>", USER, PASSWORD))
    load = system.run(["wrk", "-t1", "-c%d" % connections, "-d%ds" % seconds, "--timeout", "10s",
                       "-s", script, system.url("Media")], timeout=seconds + 60)
    report = load.stdout.decode("utf-8", "replace")
    rate = re.search(r"Requests/sec:\s+([\d.]+)", report)
    errors = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", report)
    result = {"requests_per_second": float(rate.group(1)) if rate else 0.0,
              "non_2xx": int(errors.group(1)) if errors else 0, "wrk": report}

    rtt = subprocess.run([PIPE_ROUNDTRIP_BIN, "2000"], env=dict(os.environ, CAMERA_ROOT=system.cam.root),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    found = re.search(r"round_trip_us ([\d.]+)", rtt.stdout)
    result["pipe_round_trip_us"] = float(found.group(1)) if found else 0.0
    per_request_s = 1.0 / result["requests_per_second"] if result["requests_per_second"] else 0.0
    pipe_s = READS_PER_GETPROFILES * result["pipe_round_trip_us"] / 1e6
    result["pipe_share"] = pipe_s / per_request_s if per_request_s else 0.0
    return result


def report(result: dict) -> str:
    return ("GetProfiles through nginx: %.0f requests/s (%d non-2xx)\n"
            "pipe round trip: %.1f us, %d per request: %.0f%% of the request time\n"
            % (result["requests_per_second"], result["non_2xx"], result["pipe_round_trip_us"],
               READS_PER_GETPROFILES, 100 * result["pipe_share"]))


class Benchmark(unittest.TestCase):

    def test_benchmark_measures_rate_and_pipe_share(self):
        if which("wrk") is None:
            self.skipTest("wrk is not installed")
        if not os.access(PIPE_ROUNDTRIP_BIN, os.X_OK):
            self.skipTest("pipe_roundtrip not built")
        system = OnvifSystem(self)
        self.addCleanup(system.cleanup)
        result = measure(system, seconds=2, connections=2)
        print("\n" + report(result))
        self.assertGreater(result["requests_per_second"], 0, result["wrk"])
        self.assertEqual(result["non_2xx"], 0, result["wrk"])
        self.assertGreater(result["pipe_round_trip_us"], 0)
        self.assertLess(result["pipe_share"], 1.0)


def main():
    global PIPE_ROUNDTRIP_BIN
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--connections", type=int, default=4)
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
