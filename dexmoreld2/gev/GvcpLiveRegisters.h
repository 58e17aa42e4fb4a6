// Camera registers that GVCP does not serve from its own copy: reads of these fetch the
// value from the device service object, writes are forwarded to it. Every other camera
// address lives only in the GigE Vision side's camera block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gvcp {

// A run of 32-bit registers, first and last word inclusive.
struct RegisterRun {
    uint32_t first;
    uint32_t last;
};

bool isLiveRead(uint32_t address);
bool isLiveWrite(uint32_t address);

// Number of registers in each list.
size_t liveReadCount();
size_t liveWriteCount();

} // namespace gvcp
