// Register access as the outside readers and writers (pipe, GVCP and its workers) see it:
// one flat address space, data in host order. The device service implements it; the
// GigE Vision device and register-action tests take it instead of the whole service.
#pragma once

#include <cstdint>

class RegisterAccess {
public:
    virtual ~RegisterAccess() = default;
    // Copies `length` bytes at `address` into `destination` after the address's read
    // hook refreshed it; 0, or -1 when refused.
    virtual int readRegister(uint32_t address, void* destination, uint32_t length) = 0;
    // Stores and acts on a write; 0, kRefused (the value, address or length is not taken:
    // nothing changed) or kNotSaved (taken, but what should last across a restart could
    // not be written, a full disk for one).
    virtual int writeRegister(uint32_t address, const void* data, uint32_t length) = 0;

    static constexpr int kRefused = -1;
    static constexpr int kNotSaved = -2;
};
