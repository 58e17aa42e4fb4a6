// Camera registers that GVCP does not serve from its own copy: reads of these fetch the
// value from the device service object, writes are forwarded to it. Every other camera
// address lives only in the GigE Vision side's camera block.
//
// Two sources make a register live: the fixed read and write lists (words the service
// acts on, some of which no feature names), and the register table, so that every
// register a GenICam description names reads and writes the same over GVCP as over the
// pipe.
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

// True for the first address of a register of the register table (any stream of a
// per-stream one) inside the GVCP camera window.
bool isNamedCameraRegister(uint32_t address);

// The width in bytes of the register of the table that starts at `address`, 0 for none;
// whether it is a word (a 32-bit number, big-endian on the wire whichever command
// carries it) rather than a text or a byte block.
uint32_t namedRegisterWidth(uint32_t address);
bool isNamedWord(uint32_t address);
// The register of the table (any stream) that holds the byte at `address`: true with its
// first address and width, false for a byte of no register.
bool namedRegisterHolding(uint32_t address, uint32_t* first, uint32_t* width);
// A register of the table that only the camera sets: a host's write of it is refused.
bool isReadOnlyCameraRegister(uint32_t address);

// Number of registers in each fixed list.
size_t liveReadListCount();
size_t liveWriteListCount();

} // namespace gvcp
