"""How the daemon ends (SIGTERM, the hardware watchdog) and how it idles meanwhile."""

import os
import time
import unittest

from camera import CameraTestCase

MARKER = "/tmp/dexmoreld"

# The threads of an idle camera that wait for a client, a datagram or a stop, and for
# nothing else: with nobody connected nothing may wake them.
WAITING_THREADS = ("pipe", "gvcp", "gvcp worker", "resend", "ManagingServer", "DebuggingServer", "tcp",
                   "tuning", "statistics", "rtsp", "frame detector", "aaa")
# A thread that slept all along may still show a switch or two (a signal, the kernel's
# own doings); a thread that looks at anything on a timeout shows one each time.
QUIET_SECONDS = 3
MOST_SWITCHES = 2


def context_switches(pid: int) -> dict:
    """{tid: (name, voluntary + involuntary context switches so far)} of the process."""
    switches = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        task = "/proc/%d/task/%s" % (pid, tid)
        try:
            with open(task + "/comm") as comm:
                name = comm.read().rstrip("\n")
            with open(task + "/status") as status:
                count = sum(int(line.split()[1]) for line in status
                            if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")))
        except OSError:
            continue  # the thread ended meanwhile
        switches[tid] = (name, count)
    return switches


def restless_threads(pid: int, names, seconds: float) -> list:
    """The threads named in `names` that switched more than MOST_SWITCHES times in
    `seconds`, as "name (tid): count" texts, and a text for each name no thread carries."""
    before = context_switches(pid)
    time.sleep(seconds)
    after = context_switches(pid)
    found = set()
    restless = []
    for tid, (name, count) in sorted(after.items()):
        if name not in names or tid not in before:
            continue
        found.add(name)
        switched = count - before[tid][1]
        if switched > MOST_SWITCHES:
            restless.append("%s (%s): %d" % (name, tid, switched))
    restless += ["%s: no such thread" % name for name in names if name not in found]
    return restless


class Termination(CameraTestCase):

    def test_sigterm_removes_the_marker_and_exits_0(self):
        cam = self.camera()
        cam.write_file(MARKER, "")
        cam.start()
        self.assertEqual(cam.terminate(), 0, cam.tail())
        self.assertFalse(os.path.exists(cam.path(MARKER)))


class Watchdog(CameraTestCase):

    def watchdog_camera(self):
        cam = self.camera()
        cam.write_file("/root/watchdog", "1\n")
        return cam

    def test_feeds_a_working_device(self):
        cam = self.watchdog_camera()
        cam.start()
        self.assertTrue(cam.wait_for_output("[!] watchdog is enabled."), cam.tail())
        # The first feed follows the message; on a busy machine not at once.
        deadline = time.monotonic() + 10
        feed = cam.read_file("/dev/watchdog")
        while not feed and time.monotonic() < deadline:
            time.sleep(0.1)
            feed = cam.read_file("/dev/watchdog")
        self.assertGreaterEqual(len(feed), 1)
        self.assertEqual(feed, bytes(len(feed)))
        self.assertTrue(cam.running())
        cam.stop()

    def test_refusing_device_stops_in_order_with_status_0(self):
        cam = self.watchdog_camera()
        os.unlink(cam.path("/dev/watchdog"))
        os.symlink("/dev/full", cam.path("/dev/watchdog"))
        cam.write_file(MARKER, "")
        cam.start(wait_ready=False)
        self.assertEqual(cam.wait_exit(), 0, cam.tail())
        self.assertIn("[!] watchdog is enabled.", cam.output)
        # Ended by its own stop, not by the SIGTERM handler that removes the marker.
        self.assertTrue(os.path.exists(cam.path(MARKER)))

    def test_missing_device_exits_1(self):
        cam = self.watchdog_camera()
        os.unlink(cam.path("/dev/watchdog"))
        cam.start(wait_ready=False)
        self.assertEqual(cam.wait_exit(), 1, cam.tail())
        self.assertIn("watchdog: No such file or directory", cam.output)

    def test_switch_off_idles_without_the_device_and_nothing_polls(self):
        cam = self.camera()
        cam.write_file("/root/watchdog", "0\n")
        os.unlink(cam.path("/dev/watchdog"))
        cam.start()
        self.assertNotIn("watchdog is enabled", cam.output)
        # Start-up goes on a while after the pipe answers (the 3A start brings up the
        # tuning services, the RTSP thread waits for the DSP): one quiet span once it is
        # over suffices, while a thread that wakes on a timeout is never quiet for one.
        deadline = time.monotonic() + 30
        restless = restless_threads(cam.process.pid, WAITING_THREADS, QUIET_SECONDS)
        while restless and time.monotonic() < deadline:
            restless = restless_threads(cam.process.pid, WAITING_THREADS, QUIET_SECONDS)
        self.assertEqual(restless, [], "context switches in %d s of an idle camera" % QUIET_SECONDS)
        cam.stop()


if __name__ == "__main__":
    unittest.main()
