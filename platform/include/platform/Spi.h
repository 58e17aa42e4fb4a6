// A full-duplex SPI bus as the kernel's spidev interface offers it.
//
// The daemon opens the device, sets its mode, word size, clock and bit order, reads each
// back, and exchanges short frames. On the camera this is the spidev character device
// (openSpidev, host/Spi.cpp); a host build links the simulated bus of platform/sim/lens
// as openSpiDevice, with the lens's stepper drivers behind it (sim/LensControl.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// One opened bus. Each call is one ioctl on the camera: 0, or -1 with errno set.
class SpiDevice {
public:
    virtual ~SpiDevice() = default;
    virtual int setMode(uint8_t mode) = 0;
    virtual int mode(uint8_t* mode) = 0;
    virtual int setBitsPerWord(uint8_t bits) = 0;
    virtual int bitsPerWord(uint8_t* bits) = 0;
    virtual int setSpeedHz(uint32_t hz) = 0;
    virtual int speedHz(uint32_t* hz) = 0;
    virtual int setLsbFirst(bool lsbFirst) = 0;
    // Clocks `length` bytes of `tx` out while `length` bytes come into `rx`.
    virtual int transfer(const uint8_t* tx, uint8_t* rx, size_t length) = 0;
    // Closes the device; later calls fail. 0, or -1 with errno set.
    virtual int close() = 0;
};

// Opens `devicePath` (already resolved under the camera root) for reading and writing.
// nullptr with errno set when it does not open.
std::unique_ptr<SpiDevice> openSpiDevice(const std::string& devicePath);

// The camera's implementation: the spidev ioctls on the character device.
std::unique_ptr<SpiDevice> openSpidev(const std::string& devicePath);

} // namespace platform
