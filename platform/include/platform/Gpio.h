// Edges of a GPIO input line, as the sysfs GPIO interface reports them.
//
// Exporting a line and setting its direction and edge are shell commands of the caller;
// this seam only waits on the line's value file. On the camera an edge is POLLPRI on
// that file (openPolledGpioInput). A host build links the simulated lines of
// platform/sim/gpio as openGpioInput, where a regular file stands in for the value file:
// there an edge is a change of the file's content or an edge a test injects
// (sim/GpioControl.h).
#pragma once

#include <memory>
#include <string>

namespace platform {

enum class GpioWait {
    Edge,     // an edge of the configured kind; the level read after it is given
    Woken,    // wake() was called
    TimedOut,
    Failed,   // the value file cannot be waited on or read
};

// One opened input line. One thread waits; any thread may wake it.
class GpioInput {
public:
    virtual ~GpioInput() = default;
    // Waits up to `timeoutMs` (-1: without a bound). On Edge, *level is the line's level
    // (0 when the value file does not read as a number).
    virtual GpioWait waitEdge(int timeoutMs, int* level) = 0;
    // Ends the wait in progress with Woken, or the next one when none is in progress.
    virtual void wake() = 0;
};

// Opens `valuePath` (already resolved under the camera root), the value file of GPIO
// `line`, read-only. nullptr with errno set when it does not open.
std::unique_ptr<GpioInput> openGpioInput(int line, const std::string& valuePath);

// The camera's implementation: poll(POLLPRI) on the value file, with an eventfd beside
// it for wake().
std::unique_ptr<GpioInput> openPolledGpioInput(int line, const std::string& valuePath);

} // namespace platform
