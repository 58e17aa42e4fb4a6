#!/usr/bin/env python3
"""What an idle camera costs: CPU per thread and memory, nothing connected.

    benchmarks/idle_benchmark.py [--seconds N] [--settle S] [--model LETTER] [--tmpdir DIR]

Starts dexmoreld2 in a sandbox of its own (made in DIR, default $TMPDIR or /tmp) and in a
network namespace of its own with only loopback, so no listener of it is reachable from
this machine, waits S seconds (default 5) for its start-up to settle, then measures N
seconds (default 60) with no client. Prints each thread's CPU use in percent of one core
by thread name, the daemon's own threads apart from the simulated platform's (names
starting "sim-", and GStreamer's and GLib's threads of the simulated media library; the
simulated DMA engine's copies, "sim-dma", are taken off the threads that asked for them,
and so is the simulated driver's and image library's own work in the calls of the daemon's
threads, "sim-calls": call logs, argument texts, look-ups that the vendor's code does far
more cheaply, the waits in the calls left to the threads; the daemon's threads are also
given with those calls on them); the CPU of the commands it ran (the sandbox's stand-ins of the camera's tools): the daemon
is started in a cgroup of the benchmark's own, whose CPU time keeps that of its members
that ended, and the commands are the group's time less the daemon's threads' (without a
writable cgroup v2 or v1 cpuacct hierarchy they are not measured, and said so); and the
memory: resident size and its breakdown by mapping (/proc/PID/smaps): the simulated
driver's buffers and the simulated encoders' replayed pictures (memfd mappings of their
own), the heap (the main malloc arena and the anonymous mappings that hold the other
arenas, large allocations and thread stacks), and code; the daemon's own heap is the heap
without the simulated platform's memfds. The sandbox and the cgroup go however the run
ends (Ctrl-C, SIGTERM, SIGHUP). It is a measurement: it never fails on figures. Needs a
build (build/).
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import benchkit  # noqa: E402
from camera import Camera  # noqa: E402
from gvcp_client import separate_namespace  # noqa: E402

SIMULATED_ENCODER_CACHE = "simulated encoders' replayed pictures"


def mapping_kind(header: str) -> str:
    """What one smaps mapping holds, from its header line.

    >>> mapping_kind("7f00-7f10 rw-s 00000000 00:01 5 /memfd:iav-buffer-0 (deleted)")
    'simulated driver buffers (DSP, bitstream, ...)'
    >>> mapping_kind("7f00-7f10 r--s 00042000 00:01 6 /memfd:sim-encoder-cache (deleted)")
    "simulated encoders' replayed pictures"
    >>> mapping_kind("5600-5700 rw-p 00000000 00:00 0 [heap]")
    'heap: main arena'
    >>> mapping_kind("7f00-7f10 rw-p 00000000 00:00 0")
    'heap: other arenas, large blocks, stacks'
    >>> mapping_kind("7f00-7f10 r-xp 00000000 08:01 77 /usr/lib/x86_64-linux-gnu/libc.so.6")
    'code and files'
    """
    fields = header.split(None, 5)
    path = fields[5].strip() if len(fields) > 5 else ""
    if path.startswith("/memfd:sim-encoder-cache"):
        return SIMULATED_ENCODER_CACHE
    if path.startswith("/memfd:"):
        return "simulated driver buffers (DSP, bitstream, ...)"
    if path == "[heap]":
        return "heap: main arena"
    if path == "" :
        return "heap: other arenas, large blocks, stacks"
    if path.startswith("["):
        return "kernel ([stack], [vdso], ...)"
    return "code and files"


def memory_by_kind(pid: int) -> dict:
    """Resident KiB per mapping kind."""
    kinds = {}
    kind = None
    with open("/proc/%d/smaps" % pid) as smaps:
        for line in smaps:
            first = line.split(None, 1)[0]
            if not first.endswith(":"):
                kind = mapping_kind(line)
            elif first == "Rss:" and kind is not None:
                kinds[kind] = kinds.get(kind, 0) + int(line.split()[1])
    return kinds


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=60, help="length of the measurement (default 60)")
    parser.add_argument("--settle", type=float, default=5, help="seconds after start-up before it (default 5)")
    parser.add_argument("--model", default="P", help="the sandbox's model letter (default P)")
    benchkit.add_sandbox_option(parser)
    options = parser.parse_args()
    benchkit.end_on_signals()

    group = None
    camera = None
    try:
        group, why_not = benchkit.CpuGroup.make("idle-benchmark")
        camera = Camera(options.model, parent=options.tmpdir,
                        launcher=group.launcher() if group else ())
        camera.add_user_account()
        camera.start()
        pid = camera.process.pid
        if not separate_namespace(pid):
            raise SystemExit("the camera does not run in a private network namespace")
        time.sleep(options.settle)
        use = benchkit.ThreadUse(pid, group).start()
        time.sleep(options.seconds)
        use.stop()
        print("idle camera, model %s, %.0f s, nothing connected; CPU in %% of one core" % (options.model, use.elapsed))
        for name, percent, simulated in use.rows():
            print("  %-16s %6.2f %%%s" % (name, percent, "   (simulated platform)" if simulated else ""))
        print("daemon's own threads   %6.2f %%" % use.daemon())
        print("daemon's threads with the simulated calls on them %6.2f %%   (%s added back)"
              % (use.daemon_with_calls(), benchkit.CALLS_ROW))
        print("simulated platform     %6.2f %%" % use.platform())
        if use.commands is None:
            print("commands it ran          not measured (no cgroup: %s)" % why_not)
            print("whole camera           %6.2f %%   (the commands it ran not counted)" % use.total())
        else:
            print("commands it ran        %6.2f %%   (the stand-ins of the camera's tools, own processes)"
                  % use.commands)
            print("whole camera           %6.2f %%" % (use.total() + use.commands))
        print("resident %.1f MB:" % (benchkit.status_kib(pid, "VmRSS") / 1024))
        kinds = memory_by_kind(pid)
        for kind, kib in sorted(kinds.items(), key=lambda item: -item[1]):
            print("  %-48s %7.1f MB" % (kind, kib / 1024))
        heap = sum(kib for kind, kib in kinds.items() if kind.startswith("heap"))
        # The simulated encoders' pictures are mapped from a memfd of their own, not the heap.
        print("daemon's own heap %.1f MB (with the simulated platform's smaller allocations; its replayed"
              " pictures %.1f MB apart)" % (heap / 1024, kinds.get(SIMULATED_ENCODER_CACHE, 0) / 1024))
    finally:
        if camera is not None:
            camera.cleanup()
        if group is not None:
            group.remove()


if __name__ == "__main__":
    main()
