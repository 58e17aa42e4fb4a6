// Capture-command registers: chunk mode, the command records that select frames for
// chunk data and their parameter, handed to the frame sink's command list.
#pragma once

#include "registers/RegisterMap.h"

#include <cstddef>
#include <cstdint>

// The frame sink's command list, each operation under the sink's lock.
class CaptureCommandSink {
public:
    virtual ~CaptureCommandSink() = default;
    virtual void setChunkEnable(uint32_t value) = 0;
    virtual void setCaptureParameter(uint32_t value) = 0;
    virtual int addCaptureCommand(const void* data, size_t length) = 0;
    virtual void clearCaptureCommands() = 0;
};

class CaptureCommandArea {
public:
    explicit CaptureCommandArea(CaptureCommandSink& sink);

    // Write actions.
    int writeChunkEnable(RegisterMap& map, uint32_t address, int32_t value);
    int writeClear(RegisterMap& map, uint32_t address, int32_t value);
    int writeParameter(RegisterMap& map, uint32_t address, int32_t value);
    // A whole command record, not a word: the register image keeps what it held.
    int writeCommand(const void* data, uint32_t length);

private:
    CaptureCommandSink& m_sink;
};
