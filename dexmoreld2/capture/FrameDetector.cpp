// Trigger input set-up, the listener thread and the trigger matching of the frame detector.
#include "capture/FrameDetector.h"

#include "debug/DebuggingServer.h"
#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/Command.h"
#include "platform/Files.h"
#include "platform/Root.h"
#include "platform/ThreadName.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

// The line set-up's commands are part of its output; the runner logs them at debug level
// only.
void printAndRun(const char* command)
{
    dlog::print("%s", command);
    platform::runCommand(command);
}

std::string gpioPath(int gpio, const char* file)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/sys/class/gpio/gpio%d/%s", gpio, file);
    return path;
}

uint64_t monotonicNs()
{
    return static_cast<uint64_t>(platform::monotonicNs());
}

void trimTo(std::deque<FrameDetector::TriggerRecord>& queue, size_t limit)
{
    // Drops from the front, so the oldest records go and the newest stay. Both callers already
    // hold m_mutex.
    while (queue.size() > limit)
        queue.pop_front();
}

} // namespace

// ---------------------------------------------------------------------------------------
// GPIOInterruptListener

GPIOInterruptListener::GPIOInterruptListener(int gpio) : m_gpio(gpio)
{
    if (m_gpio < 0)
        return;
    dlog::print("GPIOInterruptListener()");

    const std::string direction = platform::rootPath(gpioPath(m_gpio, "direction"));
    char command[96];
    // A line that is already exported skips the loop. Otherwise the export is repeated up to ten
    // times with 10 ms after each, and success is judged by the direction file appearing, not by
    // the command's result.
    for (int attempt = 0; attempt < 10 && !platform::fileExists(direction); ++attempt) {
        std::snprintf(command, sizeof(command), "/bin/echo %d > /sys/class/gpio/export", m_gpio);
        printAndRun(command);
        platform::sleepForMs(10);
    }
    if (!platform::fileExists(direction)) {
        dlog::print("Failed to init GPIO %d\n", m_gpio);
        std::exit(-2);
    }
    std::snprintf(command, sizeof(command), "/bin/echo in > /sys/class/gpio/gpio%d/direction", m_gpio);
    printAndRun(command);

    const std::string value = platform::rootPath(gpioPath(m_gpio, "value"));
    m_input = platform::openGpioInput(m_gpio, value);
    if (!m_input) {
        dlog::print("Failed to open %s\n", value.c_str());
        std::exit(-100);
    }
}

GPIOInterruptListener::~GPIOInterruptListener() = default;

void GPIOInterruptListener::setEdge(int edge)
{
    static const char* const kEdgeNames[] = {"rising", "falling", "both"};
    // The range check also guards the index into kEdgeNames, so it has to come before the lookup.
    if (m_gpio < 0 || edge < 0 || edge > 2)
        return;
    m_edge = edge;
    char command[96];
    std::snprintf(command, sizeof(command), "/bin/echo %s > /sys/class/gpio/gpio%d/edge",
                  kEdgeNames[edge], m_gpio);
    printAndRun(command);
}

platform::GpioWait GPIOInterruptListener::waitEdge(int timeoutMs, int* level)
{
    // m_input is null only for a negative line, as the constructor ends the process when the open
    // fails.
    return m_input ? m_input->waitEdge(timeoutMs, level) : platform::GpioWait::Failed;
}

void GPIOInterruptListener::wakeWaiter()
{
    if (m_input)
        m_input->wake();
}

// ---------------------------------------------------------------------------------------
// FrameDetector

FrameDetector::FrameDetector(int gpio) : GPIOInterruptListener(gpio)
{
    // The base constructor has exported the line by now, so its edge file can be written.
    setEdge(0);
}

FrameDetector::~FrameDetector()
{
    // The thread uses the queues and the mutex, so it must be joined before they are destroyed;
    // destroying a std::thread that is still joinable would end the process.
    stop();
}

int FrameDetector::delayForFrames(uint32_t frames)
{
    // 3 frames give 99999999, the default delay; 64 or more give 2133333312, which still fits an
    // int.
    return static_cast<int>(std::min(frames, kMaxDelayFrames) * kFramePeriodNs);
}

uint32_t FrameDetector::framesForDelay(int delayNs)
{
    // The period is cast to int to keep the division signed. A delay of 50000000 reads back as 1
    // frame.
    return static_cast<uint32_t>(delayNs / static_cast<int>(kFramePeriodNs));
}

void FrameDetector::SetDelay(int delayNs)
{
    dlog::print("\t\t!!!!    FrameDetector::SetDelay() => %d\n", delayNs);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_delayNs = delayNs;
}

int FrameDetector::GetDelay()
{
    int64_t delay;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        delay = m_delayNs;
    }
    // SetDelay stores an int, so the low 32 bits are the whole value.
    const int value = static_cast<int>(delay);
    dlog::print("\t\t!!!!    FrameDetector::GetDelay() => %d\n", value);
    return value;
}

void FrameDetector::start()
{
    if (!hasLine())
        return;
    std::lock_guard<std::mutex> lock(m_threadMutex);
    // Joinable means the listener is already running, so a second start does nothing. After stop()
    // has joined it, it can be started again.
    if (m_thread.joinable())
        return;
    // Set before the thread exists, or run() could see false and return at once.
    m_running = true;
    m_thread = std::thread(&FrameDetector::run, this);
}

void FrameDetector::stop()
{
    if (!hasLine())
        return;
    std::lock_guard<std::mutex> lock(m_threadMutex);
    // The flag is cleared before the wake-up: in the other order the thread could wake, still see
    // true and go back to an unbounded wait, and the join would hang. Joining under m_threadMutex
    // cannot deadlock, since run() never takes that mutex.
    m_running = false;
    wakeWaiter();
    if (m_thread.joinable())
        m_thread.join();
}

void FrameDetector::run()
{
    platform::nameThisThread("frame detector");
    while (m_running) {
        int level = 0;
        const platform::GpioWait result = waitEdge(m_waitTimeoutMs, &level);
        if (result == platform::GpioWait::Failed) {
            // Nothing to wait on: do not spin, but stay ready for a stop.
            platform::sleepForMs(10);
            continue;
        }
        // Timeouts and wake-ups are no triggers.
        if (result != platform::GpioWait::Edge)
            continue;
        const uint64_t t = monotonicNs();
        // Only hardware edges update this; trigger() leaves it alone. It is atomic because
        // lastTriggerNs() reads it without a lock.
        m_lastTriggerNs = t;
        append({t, t + 5});
        debugText("+ trigger detected, sig = %d [ts = %lld]\n", level,
                  static_cast<long long>(t / 1000000));
    }
}

void FrameDetector::trigger()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t t = monotonicNs();
    m_bitstreamTriggers.push_back({t, t});
    m_canvasTriggers.push_back({t, t});
    trimTo(m_bitstreamTriggers, kMaxQueuedSoftwareTriggers);
    trimTo(m_canvasTriggers, kMaxQueuedSoftwareTriggers);
}

void FrameDetector::append(const TriggerRecord& record)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bitstreamTriggers.push_back(record);
    m_canvasTriggers.push_back(record);
    // The limit counts software records too: with 30 of them queued, one edge leaves the newest
    // nine and itself.
    trimTo(m_bitstreamTriggers, kMaxQueuedTriggers);
    trimTo(m_canvasTriggers, kMaxQueuedTriggers);
}

bool FrameDetector::take(std::deque<TriggerRecord>& queue, uint64_t frameTimeNs)
{
    if (frameTimeNs == 0)
        frameTimeNs = monotonicNs();
    std::lock_guard<std::mutex> lock(m_mutex);
    // A negative delay only comes from a frame count whose product overflowed an int; it
    // is taken as no delay rather than letting the sign-extended sum wrap around to a time
    // that depends on the uptime. The sum saturates for the same reason.
    const uint64_t delay = m_delayNs > 0 ? static_cast<uint64_t>(m_delayNs) : 0;
    size_t due = 0; // one past the newest due record
    // The scan goes to the end because the order is not strict: run() reads an edge's time before
    // append() locks, so a later software trigger can be queued ahead of it.
    for (size_t i = 0; i < queue.size(); ++i) {
        const uint64_t at = queue[i].timeNs;
        const uint64_t dueAt = at > std::numeric_limits<uint64_t>::max() - delay
                                   ? std::numeric_limits<uint64_t>::max()
                                   : at + delay;
        if (dueAt <= frameTimeNs)
            due = i + 1;
    }
    if (due == 0)
        return false;
    // Several due triggers count as one. With the default delay and records at 1000, 1050 and 1200
    // ms, a frame at 1160 ms makes due 2: the first two go, the third stays for a later frame.
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(due));
    return true;
}

bool FrameDetector::takeBitstreamTrigger(uint64_t frameTimeNs)
{
    return take(m_bitstreamTriggers, frameTimeNs);
}

bool FrameDetector::takeCanvasTrigger(uint64_t frameTimeNs)
{
    return take(m_canvasTriggers, frameTimeNs);
}

size_t FrameDetector::pendingBitstreamTriggers() const
{
    // The count includes records that are not due yet, and may be out of date once the lock is
    // released.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bitstreamTriggers.size();
}

size_t FrameDetector::pendingCanvasTriggers() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_canvasTriggers.size();
}
