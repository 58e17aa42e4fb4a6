"""What the benchmarks share: where their sandboxes go, their end on a signal, and the
camera's CPU time per thread.

Threads are told apart by their names (/proc/PID/task/TID/comm): the simulated platform's
start with "sim-", GStreamer's and GLib's (started by the simulated media library) carry
their own names; everything else is the daemon's own. The simulated DMA engine copies on
the thread that asks, as the camera's engine copies while that thread sleeps: the time of
its copies, which the simulation adds up per thread in its memfd "sim-dma-time", is taken
off the thread and counted as the platform's, as "sim-dma". So is, as "sim-calls", the
simulated driver's and image library's own work in the calls of the daemon's threads
(their ioctls and library calls, less the waits in them and the copies), which the
simulation adds up in its memfd "sim-call-time" (records of the same layout); the vendor's
code does that work far more cheaply. The parsing checks itself with
`python3 -m doctest benchmarks/benchkit.py`.
"""

import os
import signal
import struct
import subprocess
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


def process_seconds(pid: int) -> float:
    """User and system CPU seconds of all the process's threads, ended ones too (to ticks)."""
    with open("/proc/%d/stat" % pid) as stat:
        return parse_stat(stat.read())[1] / TICKS


def parse_cgroup_mounts(mounts: str) -> list:
    """(version, mount point) of the cgroup hierarchies that account CPU, in the order they
    are tried: the unified one (cgroup v2 counts CPU in every group), then v1's cpuacct.

    >>> parse_cgroup_mounts("cgroup /sys/fs/cgroup/cpu cgroup rw,cpu 0 0\\n"
    ...                     "cgroup /sys/fs/cgroup/cpuacct cgroup rw,relatime,cpuacct 0 0\\n"
    ...                     "cgroup2 /sys/fs/cgroup/unified cgroup2 rw,relatime 0 0\\n")
    [(2, '/sys/fs/cgroup/unified'), (1, '/sys/fs/cgroup/cpuacct')]
    >>> parse_cgroup_mounts("cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,cpu,cpuacct 0 0\\n")
    [(1, '/sys/fs/cgroup/cpu,cpuacct')]
    """
    found = []
    for line in mounts.splitlines():
        fields = line.split()
        if len(fields) < 4:
            continue
        if fields[2] == "cgroup2":
            found.append((2, fields[1]))
        elif fields[2] == "cgroup" and "cpuacct" in fields[3].split(","):
            found.append((1, fields[1]))
    return sorted(found, key=lambda mount: -mount[0])


def parse_cpu_stat(text: str) -> float:
    """CPU seconds of a cgroup v2 group's cpu.stat.

    >>> parse_cpu_stat("usage_usec 413328\\nuser_usec 400000\\nsystem_usec 13328\\n")
    0.413328
    """
    for line in text.splitlines():
        key, _, value = line.partition(" ")
        if key == "usage_usec":
            return int(value) / 1e6
    raise ValueError("no usage_usec in cpu.stat")


class CpuGroup:
    """A cgroup of the benchmark's own that the camera is started in, so the CPU of the
    commands it runs is counted: the daemon ignores SIGCHLD, the kernel reaps its children
    and their time never reaches its cutime, but a group's CPU time keeps what its ended
    members used. make() gives the group, or None and why no hierarchy let the benchmark
    make one; remove() ends what is left in it and removes it."""

    def __init__(self, version: int, path: str):
        self.version = version
        self.path = path

    @classmethod
    def make(cls, name: str):
        try:
            with open("/proc/self/mounts") as mounts:
                hierarchies = parse_cgroup_mounts(mounts.read())
        except OSError as error:
            return None, "no mount table: %s" % error.strerror
        if not hierarchies:
            return None, "no cgroup hierarchy that accounts CPU is mounted"
        problems = []
        for version, mount in hierarchies:
            # The benchmark's own group first (where a delegated user may write), then the root.
            own = os.path.normpath(os.path.join(mount, own_cgroup(version)))
            for parent in dict.fromkeys((own, mount)):
                path = os.path.join(parent, "%s.%d" % (name, os.getpid()))
                try:
                    os.mkdir(path)
                except OSError as error:
                    problems.append("%s: %s" % (path, error.strerror))
                    continue
                group = cls(version, path)
                # A process of ours that joins and ends: what the daemon's start will do.
                joined = subprocess.run(group.launcher() + ["true"], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
                if joined.returncode == 0:
                    return group, ""
                problems.append("%s: no process can join: %s" % (path, joined.stderr.strip()))
                group.remove()
        return None, "; ".join(problems)

    def _procs(self) -> str:
        return os.path.join(self.path, "cgroup.procs")

    def launcher(self) -> list:
        """A command that moves itself into the group and then becomes the words after it,
        so the daemon is a member before it runs anything."""
        return ["/bin/sh", "-c", 'echo $$ > "$0" && exec "$@"', self._procs()]

    def seconds(self) -> float:
        """CPU seconds of the group's members so far, those that have ended included."""
        if self.version == 2:
            with open(os.path.join(self.path, "cpu.stat")) as stat:
                return parse_cpu_stat(stat.read())
        with open(os.path.join(self.path, "cpuacct.usage")) as usage:
            return int(usage.read()) / 1e9

    def members(self) -> list:
        try:
            with open(self._procs()) as procs:
                return [int(pid) for pid in procs.read().split()]
        except OSError:
            return []

    def remove(self):
        """Ends the processes still in the group (what the camera started and left
        running; nothing else can be in it) and removes the group."""
        deadline = time.monotonic() + 5
        while True:
            for pid in self.members():
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            try:
                os.rmdir(self.path)
                return
            except FileNotFoundError:
                return
            except OSError as error:
                if time.monotonic() > deadline:
                    print("warning: cgroup %s not removed: %s" % (self.path, error.strerror))
                    return
            time.sleep(0.05)


def own_cgroup(version: int) -> str:
    """The benchmark's own group in a hierarchy, relative to its mount ("" for the root)."""
    try:
        with open("/proc/self/cgroup") as groups:
            for line in groups:
                _, controllers, path = line.rstrip("\n").split(":", 2)
                if (version == 2 and controllers == "") or \
                        (version == 1 and "cpuacct" in controllers.split(",")):
                    return path.lstrip("/")
    except (OSError, ValueError):
        pass
    return ""


# The simulation's thread time records: thread id, 4 bytes unused, nanoseconds, spans.
_TIME_RECORD = struct.Struct("<iIQQ")
DMA_ROW = "sim-dma"
CALLS_ROW = "sim-calls"
# The row, the memfd, and whether the time is taken off the simulated platform's own
# threads too (the copies are; a call of one is the platform's either way).
_SIMULATION_TIMES = ((DMA_ROW, "sim-dma-time", True), (CALLS_ROW, "sim-call-time", False))


def parse_time_records(data: bytes) -> dict:
    """{tid: nanoseconds} of the records in use.

    >>> parse_time_records(_TIME_RECORD.pack(41, 0, 2500000, 7) + _TIME_RECORD.pack(0, 0, 0, 0))
    {'41': 2500000}
    """
    times = {}
    for at in range(0, len(data) - _TIME_RECORD.size + 1, _TIME_RECORD.size):
        tid, _, ns, _ = _TIME_RECORD.unpack_from(data, at)
        if tid == 0:
            break
        times[str(tid)] = ns
    return times


def simulation_ns(pid: int, memfd: str) -> dict:
    """{tid: nanoseconds} the simulation has added up on each thread in its memfd `memfd`;
    empty when it has not made it (or the process has no simulation)."""
    fds = "/proc/%d/fd" % pid
    try:
        names = os.listdir(fds)
    except OSError:
        return {}
    for fd in names:
        try:
            if not os.readlink(os.path.join(fds, fd)).startswith("/memfd:%s " % memfd):
                continue
            with open(os.path.join(fds, fd), "rb") as records:
                return parse_time_records(records.read())
        except OSError:
            continue
    return {}


def simulation_times(pid: int) -> dict:
    """{row: {tid: nanoseconds}} of each kind of the simulation's time on callers' threads."""
    return {row: simulation_ns(pid, memfd) for row, memfd, _ in _SIMULATION_TIMES}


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
    """CPU use per thread name between start() and stop(), in percent of one core; with
    the CpuGroup the process was started in, also that of the commands it ran meanwhile
    (`commands`; None without a group)."""

    def __init__(self, pid: int, group: CpuGroup = None):
        self.pid = pid
        self.group = group
        self.before = {}
        self.simulation_before = {}
        self.started = 0.0
        self.by_name = {}
        self.elapsed = 0.0
        self.group_before = 0.0
        self.process_before = 0.0
        self.commands = None

    def start(self):
        if self.group is not None:
            self.group_before = self.group.seconds()
            self.process_before = process_seconds(self.pid)
        self.before = thread_seconds(self.pid)
        self.simulation_before = simulation_times(self.pid)
        self.started = time.monotonic()
        return self

    def stop(self):
        if self.group is not None:
            group_spent = self.group.seconds() - self.group_before
            process_spent = process_seconds(self.pid) - self.process_before
        after = thread_seconds(self.pid)
        simulation_after = simulation_times(self.pid)
        self.elapsed = max(time.monotonic() - self.started, 1e-6)
        self.by_name = {}
        own = 0.0
        for tid, (name, seconds) in after.items():
            # A thread started meanwhile counts from zero.
            spent = seconds - self.before.get(tid, (name, 0))[1]
            own += spent
            self.by_name[name] = self.by_name.get(name, 0.0) + 100.0 * spent / self.elapsed
        if self.group is not None:
            # A thread that ended meanwhile took its run time with it; the process's own
            # count keeps it, if only to the tick.
            if any(tid not in after for tid in self.before):
                own = process_spent
            self.commands = max(0.0, 100.0 * (group_spent - own) / self.elapsed)
        # The simulation's time on the threads that called it, off them.
        for row, _, from_simulated in _SIMULATION_TIMES:
            before = self.simulation_before.get(row, {})
            for tid, ns in simulation_after[row].items():
                moved = 100.0 * (ns - before.get(tid, 0)) / 1e9 / self.elapsed
                if tid not in after or moved <= 0:
                    continue
                name = after[tid][0]
                if simulated(name) and not from_simulated:
                    continue
                # A call is timed by the clock, not by the thread's run time: a lock it
                # waited for is no time the thread ran.
                moved = min(moved, self.by_name[name])
                self.by_name[name] = max(0.0, self.by_name[name] - moved)
                self.by_name[row] = self.by_name.get(row, 0.0) + moved
        return self

    def total(self, which=None) -> float:
        """Percent of a core: all threads, or those for which which(name) holds (the
        commands apart)."""
        return sum(use for name, use in self.by_name.items() if which is None or which(name))

    def daemon(self) -> float:
        return self.total(lambda name: not simulated(name))

    def daemon_with_calls(self) -> float:
        """The daemon's threads with the simulated driver's and library's calls left on them."""
        return self.daemon() + self.by_name.get(CALLS_ROW, 0.0)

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
