// The trigger input and the frame detector of the frame-detector trigger modes.
//
// GPIOInterruptListener configures the trigger input line through the sysfs GPIO
// interface; FrameDetector records the time of every trigger (an edge of that line, or a
// software trigger) and answers, for each captured frame, whether a trigger is due for it.
// Every trigger goes into two queues, one taken by the bitstream capture loop and one by
// the DSP capture loop, so both loops see every trigger.
#pragma once

#include "platform/Gpio.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

class GPIOInterruptListener {
public:
    // Exports line `gpio` as an input and opens its value file; a negative line is a
    // model without a trigger input, which touches nothing. Ends the process (-2) when
    // the line cannot be exported and (-100) when its value file does not open.
    explicit GPIOInterruptListener(int gpio);
    virtual ~GPIOInterruptListener();
    GPIOInterruptListener(const GPIOInterruptListener&) = delete;
    GPIOInterruptListener& operator=(const GPIOInterruptListener&) = delete;

    // 0 rising, 1 falling, 2 both; any other value leaves the line (and edge()) as it was.
    void setEdge(int edge);
    int gpio() const { return m_gpio; }
    int edge() const { return m_edge; }

protected:
    bool hasLine() const { return m_gpio >= 0; }
    // The next edge of the line, a wake-up or the timeout; Failed without a line.
    platform::GpioWait waitEdge(int timeoutMs, int* level);
    // Ends the wait in progress (or the next one).
    void wakeWaiter();

private:
    const int m_gpio;
    std::atomic<int> m_edge{0};
    std::unique_ptr<platform::GpioInput> m_input;
};

class FrameDetector : public GPIOInterruptListener {
public:
    // One frame period at 30 frames per second: the unit of REG_FRAME_DETECTOR_DELAY.
    static constexpr uint32_t kFramePeriodNs = 33333333;
    static constexpr int kDefaultDelayNs = 99999999;
    // Hardware edges keep each queue at this many records.
    static constexpr size_t kMaxQueuedTriggers = 10;
    // Software triggers are not trimmed to the edges' ten, only kept from growing without
    // end when a client keeps writing them in free run (no frame takes them); 4 KiB a queue.
    static constexpr size_t kMaxQueuedSoftwareTriggers = 256;
    static_assert(kMaxQueuedSoftwareTriggers > kMaxQueuedTriggers, "software triggers outlast the edges' trim");

    struct TriggerRecord {
        uint64_t timeNs;
        uint64_t secondNs; // hardware: time + 5; software: time
    };
    static_assert(sizeof(TriggerRecord) == 16, "TriggerRecord size");

    explicit FrameDetector(int gpio);
    ~FrameDetector() override;

    // The longest delay the register can ask for: more frame periods would not fit an int.
    static constexpr uint32_t kMaxDelayFrames = 64;
    static_assert(uint64_t(kMaxDelayFrames + 1) * kFramePeriodNs > 0x7FFFFFFFu &&
                      uint64_t(kMaxDelayFrames) * kFramePeriodNs <= 0x7FFFFFFFu,
                  "the longest delay that fits an int");

    // The delay of `frames` frame periods as the register writers hand it to SetDelay. A
    // longer count (a negative register value among them) gives the longest delay: the
    // product would otherwise wrap into a negative or a short delay.
    static int delayForFrames(uint32_t frames);
    // The register's read-back of a delay: whole frame periods, truncated toward zero.
    static uint32_t framesForDelay(int delayNs);

    void SetDelay(int delayNs);
    int GetDelay();

    // The listener thread, only when there is a trigger line.
    void start();
    void stop();

    // Software trigger.
    void trigger();
    // Whether a trigger is due for a frame at `frameTimeNs` (monotonic; 0: now): takes the
    // newest due trigger and every older one.
    bool takeBitstreamTrigger(uint64_t frameTimeNs);
    bool takeCanvasTrigger(uint64_t frameTimeNs);

    size_t pendingBitstreamTriggers() const;
    size_t pendingCanvasTriggers() const;
    uint64_t lastTriggerNs() const { return m_lastTriggerNs; }

protected:
    // How long one wait of the listener lasts (-1: until an edge or a wake-up). A stop
    // wakes it, also one that comes before the wait, so it needs no bound.
    int m_waitTimeoutMs = -1;

private:
    void run();
    void append(const TriggerRecord& record);
    bool take(std::deque<TriggerRecord>& queue, uint64_t frameTimeNs);

    std::atomic<uint64_t> m_lastTriggerNs{0};
    mutable std::mutex m_mutex;
    std::deque<TriggerRecord> m_bitstreamTriggers;
    std::deque<TriggerRecord> m_canvasTriggers;
    int64_t m_delayNs = kDefaultDelayNs; // under m_mutex

    std::mutex m_threadMutex; // start and stop
    std::atomic<bool> m_running{false};
    std::thread m_thread;
};
