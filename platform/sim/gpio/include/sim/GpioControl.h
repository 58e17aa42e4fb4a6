// Control of the simulated GPIO inputs (platform/Gpio.h on a host build).
//
// An opened input reports an edge when the content of its value file changes (looked at
// whenever the file is written, inotify telling; a file that reads empty is taken as being
// rewritten and waits for its new content), so `echo 1 > <root>/sys/class/gpio/gpio20/value` triggers a sandboxed daemon.
// Tests inject edges in-process instead, without touching the file. Timeouts are on the
// platform clock (platform/Clock.h), so a test that steps it times waits out at once.
// Safe from any thread.
#pragma once

namespace sim {

class GpioControl {
public:
    // One edge on `line`, after which the line reads `level`, for every input of the
    // line that is open now; each takes it with its next wait, in order.
    static void pulse(int line, int level);
    // How many inputs of `line` are open.
    static int openInputs(int line);
    // Until every open input of `line` (at least one) has taken its injected edges and
    // wake-ups, has looked at its value file since the call, and is back waiting for the
    // next: true, or false after `timeoutMs`.
    static bool waitIdle(int line, int timeoutMs);
    // How many waits of the open inputs of `line` have timed out.
    static unsigned timeouts(int line);
};

} // namespace sim
