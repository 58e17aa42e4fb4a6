// Capture commands: a host asks for chunk data on some of the next ten frames (bit k of
// `captureBits` for the (k+1)-th frame); the frame sink collects the commands that fire
// on each frame into the frame's chunk list. In chunk mode only frames that some command
// selects are delivered.
//
// Not thread-safe on its own: the device service calls every operation under the mutex
// that also guards its frame counter, so a command is never advanced and rewritten at
// the same time.
#pragma once

#include "frame/FrameInfo.h"

#include <cstddef>
#include <cstdint>

class CaptureCommand {
public:
    static constexpr uint32_t kFramesPerCommand = 10;
    static constexpr uint32_t kCaptureBitsMask = 0x3FF;

    CaptureCommand();

    void setEnable(uint32_t value) { m_enable = value & 0xFF; }
    bool isEnabled() const { return m_enable != 0; }
    void setParameter(uint32_t value) { m_parameter = value; }
    uint32_t getParameter() const { return m_parameter; }

    // Stores a command written as `length` bytes (at most one record is taken; a shorter
    // write leaves the rest of the record zero). 0, or -1 when all slots are active.
    int add(const void* data, size_t length);
    // The per-frame step: `list` gets the commands that fire on this frame.
    void collect(CaptureChunkList& list);
    void clear();

    const CaptureCommandRecord& slot(size_t index) const { return m_slots[index]; }

private:
    uint32_t m_enable = 0;
    uint32_t m_parameter = 10;
    CaptureCommandRecord m_slots[kMaxCaptureChunks] = {};
};
