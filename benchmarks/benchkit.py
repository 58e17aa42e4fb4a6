"""What the benchmarks share: where their sandboxes go, their end on a signal, and the
camera's CPU time per thread.

Threads are told apart by their names (/proc/PID/task/TID/comm): the simulated platform's
start with "sim-", GStreamer's and GLib's (started by the simulated media library) carry
their own names; everything else is the daemon's own. The simulated DMA engine copies on
the thread that asks, as the camera's engine copies while that thread sleeps: the time of
its copies, which the simulation adds up per thread in its memfd "sim-dma-time", is taken
off the thread and counted as the platform's, as "sim-dma". The parsing checks itself with
`python3 -m doctest benchmarks/benchkit.py`.
"""

import os
import signal
import struct
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")

# Names of threads GStreamer and GLib start for the simulated media library's RTSP server.
_MEDIA_PREFIXES = ("sim-", "gmain", "gdbus", "pool")


def add_sandbox_option(parser):
    """--tmpdir: the folder the benchmark's sandboxes are made in ($TMPDIR, else /tmp)."""
    parser.add_argument("--tmpdir", default=tempfile.gettempdir(),
                        help="folder for the benchmark's sandboxes (default: $TMPDIR, else /tmp)")


def end_on_signals():
    """SIGTERM and SIGHUP end the benchmark as Ctrl-C does, through its clean-up."""
    def stop(signum, _frame):
        raise SystemExit("stopped by signal %d" % signum)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop)


def parse_stat(text: str):
    """(name, user+system ticks) of one /proc/.../stat line; the name may hold spaces.

    >>> parse_stat("42 (sim-encoder 1) S 1 2 3 4 5 6 7 8 9 10 17 4 0 0")
    ('sim-encoder 1', 21)
    """
    name = text[text.index("(") + 1:text.rindex(")")]
    fields = text.rsplit(")", 1)[1].split()
    return name, int(fields[11]) + int(fields[12])


def children_ticks(pid: int) -> int:
    """User and system ticks of the process's children that have ended and been waited for
    (the commands it ran)."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[13]) + int(fields[14])


# The simulation's DMA time records: thread id, 4 bytes unused, nanoseconds, copies.
_DMA_RECORD = struct.Struct("<iIQQ")
DMA_ROW = "sim-dma"


def parse_dma_records(data: bytes) -> dict:
    """{tid: nanoseconds} of the records in use.

    >>> parse_dma_records(_DMA_RECORD.pack(41, 0, 2500000, 7) + _DMA_RECORD.pack(0, 0, 0, 0))
    {'41': 2500000}
    """
    times = {}
    for at in range(0, len(data) - _DMA_RECORD.size + 1, _DMA_RECORD.size):
        tid, _, ns, _ = _DMA_RECORD.unpack_from(data, at)
        if tid == 0:
            break
        times[str(tid)] = ns
    return times


def dma_ns(pid: int) -> dict:
    """{tid: nanoseconds} the simulated DMA engine has copied on each thread; empty when
    the process has made no copy (or has no simulation)."""
    fds = "/proc/%d/fd" % pid
    try:
        names = os.listdir(fds)
    except OSError:
        return {}
    for fd in names:
        try:
            if not os.readlink(os.path.join(fds, fd)).startswith("/memfd:sim-dma-time"):
                continue
            with open(os.path.join(fds, fd), "rb") as memfd:
                return parse_dma_records(memfd.read())
        except OSError:
            continue
    return {}


def thread_seconds(pid: int) -> dict:
    """{tid: (name, CPU seconds)} of the process's threads now: the scheduler's run time in
    nanoseconds where the kernel keeps it (a thread that runs a little each frame stays
    under one 10 ms tick most of the time, so ticks would round it away), else ticks."""
    seconds = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return seconds
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as stat:
                name, ticks = parse_stat(stat.read())
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as schedstat:
                    seconds[tid] = (name, int(schedstat.read().split()[0]) / 1e9)
            except OSError:
                seconds[tid] = (name, ticks / TICKS)
        except (OSError, ValueError):
            pass  # the thread ended meanwhile
    return seconds


def simulated(name: str) -> bool:
    """Whether a thread is the simulated platform's rather than the daemon's own.

    >>> [simulated(n) for n in ("sim-sensor", "sender", "gmain", "encoder 1", "pool-dexmoreld2")]
    [True, False, True, False, True]
    """
    return name.startswith(_MEDIA_PREFIXES)


class ThreadUse:
    """CPU use per thread name between start() and stop(), in percent of one core."""

    def __init__(self, pid: int):
        self.pid = pid
        self.before = {}
        self.dma_before = {}
        self.started = 0.0
        self.by_name = {}
        self.elapsed = 0.0
        self.children_before = 0
        self.children = 0.0  # the commands that ended meanwhile, in percent of one core

    def start(self):
        self.before = thread_seconds(self.pid)
        self.dma_before = dma_ns(self.pid)
        self.children_before = children_ticks(self.pid)
        self.started = time.monotonic()
        return self

    def stop(self):
        after = thread_seconds(self.pid)
        dma_after = dma_ns(self.pid)
        self.elapsed = max(time.monotonic() - self.started, 1e-6)
        self.children = 100.0 * (children_ticks(self.pid) - self.children_before) / TICKS / self.elapsed
        self.by_name = {}
        for tid, (name, seconds) in after.items():
            # A thread started meanwhile counts from zero.
            spent = seconds - self.before.get(tid, (name, 0))[1]
            self.by_name[name] = self.by_name.get(name, 0.0) + 100.0 * spent / self.elapsed
        # The DMA engine's copies, off the threads that asked for them.
        for tid, ns in dma_after.items():
            copied = 100.0 * (ns - self.dma_before.get(tid, 0)) / 1e9 / self.elapsed
            if tid not in after or copied <= 0:
                continue
            name = after[tid][0]
            self.by_name[name] = max(0.0, self.by_name[name] - copied)
            self.by_name[DMA_ROW] = self.by_name.get(DMA_ROW, 0.0) + copied
        return self

    def total(self, which=None) -> float:
        """Percent of a core: all threads, or those for which which(name) holds."""
        return sum(use for name, use in self.by_name.items() if which is None or which(name))

    def daemon(self) -> float:
        return self.total(lambda name: not simulated(name))

    def platform(self) -> float:
        return self.total(simulated)

    def rows(self):
        """(name, percent, simulated) rows, busiest first."""
        return sorted(((name, use, simulated(name)) for name, use in self.by_name.items()),
                      key=lambda row: -row[1])


def status_kib(pid: int, field: str) -> int:
    """A size line of /proc/PID/status (VmRSS, RssAnon, ...), in KiB."""
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0
