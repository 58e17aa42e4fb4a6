// The SPI bus through the kernel's spidev character device.
#include "platform/Spi.h"

#include "platform/UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

// Owns the descriptor of one spidev node. The setters and getters go through control(), which
// turns the ioctl result into 0 or -1 and leaves errno for the caller.
class Spidev : public SpiDevice {
public:
    explicit Spidev(UniqueFd fd) : m_fd(std::move(fd)) {}

    int setMode(uint8_t mode) override { return control(SPI_IOC_WR_MODE, &mode); }
    int mode(uint8_t* mode) override { return control(SPI_IOC_RD_MODE, mode); }
    int setBitsPerWord(uint8_t bits) override { return control(SPI_IOC_WR_BITS_PER_WORD, &bits); }
    int bitsPerWord(uint8_t* bits) override { return control(SPI_IOC_RD_BITS_PER_WORD, bits); }
    int setSpeedHz(uint32_t hz) override { return control(SPI_IOC_WR_MAX_SPEED_HZ, &hz); }
    int speedHz(uint32_t* hz) override { return control(SPI_IOC_RD_MAX_SPEED_HZ, hz); }
    int setLsbFirst(bool lsbFirst) override
    {
        uint8_t value = lsbFirst ? 1 : 0;
        return control(SPI_IOC_WR_LSB_FIRST, &value);
    }

    int transfer(const uint8_t* tx, uint8_t* rx, size_t length) override
    {
        // Zeroed so that the speed and word size of this message stay 0, which makes spidev use
        // the values set on the device.
        spi_ioc_transfer message{};
        message.tx_buf = reinterpret_cast<uintptr_t>(tx);
        message.rx_buf = reinterpret_cast<uintptr_t>(rx);
        message.len = static_cast<uint32_t>(length);
        // On success the ioctl returns the number of bytes moved, so every result that is not
        // negative becomes 0.
        return ::ioctl(m_fd.get(), SPI_IOC_MESSAGE(1), &message) < 0 ? -1 : 0;
    }

    int close() override
    {
        if (!m_fd) {
            errno = EBADF;
            return -1;
        }
        // Ownership is released before closing, so the destructor does not close the same number
        // again; a second close() ends in EBADF above.
        return ::close(m_fd.release()) == 0 ? 0 : -1;
    }

private:
    // T must have the size the request encodes: one byte for mode, word size and bit order, four
    // for the speed.
    template <typename T>
    int control(unsigned long request, T* value)
    {
        return ::ioctl(m_fd.get(), request, value) < 0 ? -1 : 0;
    }

    UniqueFd m_fd;
};

} // namespace

std::unique_ptr<SpiDevice> openSpidev(const std::string& devicePath)
{
    UniqueFd fd(::open(devicePath.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd)
        return nullptr;
    return std::make_unique<Spidev>(std::move(fd));
}

} // namespace platform
