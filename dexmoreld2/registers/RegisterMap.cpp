// Register image storage, bounds, persistence and the serial number.
#include "registers/RegisterMap.h"

#include "platform/Command.h"
#include "platform/Files.h"
#include "platform/Root.h"
#include "registers/Registers.h"

#include <cstdio>
#include <cstring>

namespace {

// Stores the register image as one block of bytes starting at kCameraBase, and the description
// archive as a second block that reads reach from kWindowBase up. Accesses are checked against the
// block's bounds and turned into an offset under m_mutex. The small writers go through
// writeBytes(), which takes that lock itself, so they must be called without it. The serial number
// comes from the network interface's MAC address and is written again whenever the image is
// replaced.
constexpr uint32_t kSerialNumberLength = 16;

// "Q5SE" and friends: the second MAC octet names the product line the unit was built as,
// whatever model it is later told to run as.
const char* serialPrefix(unsigned int secondOctet)
{
    // Each prefix must have exactly four characters, as writeSerialNumber() copies four. For an
    // octet not listed, the serial keeps its leading "0000".
    switch (secondOctet) {
    case 0x50: return "Q5SE";
    case 0x51: return "Q5ZE";
    case 0x52:
    case 0x53: return "Q5DE";
    case 0x55:
    case 0x56: return "Q5RE";
    default: return nullptr;
    }
}

} // namespace

RegisterMap::RegisterMap() : m_data(new uint8_t[kImageSize]())
{
    writeSerialNumber();
}

RegisterMap::~RegisterMap() = default;

// The sum is taken in 64 bits: in 32 bits, address 0xFFFFFFFC with length 8 would wrap to 4 and
// pass.
bool RegisterMap::inCameraRange(uint32_t address, uint32_t length)
{
    return address >= kCameraBase && uint64_t(address) + length <= kCameraEnd;
}

uint32_t RegisterMap::xmlSize() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_xmlSize;
}

int RegisterMap::readBytes(uint32_t address, void* destination, uint32_t length) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Reads may run up to kWindowPadding bytes past the archive's end; loadArchive() allocates
    // those bytes as zeros.
    if (address >= kWindowBase) {
        if (!m_xmlData ||
            uint64_t(address) + length > uint64_t(kWindowBase) + m_xmlSize + kWindowPadding)
            return -1;
        std::memcpy(destination, m_xmlData.get() + (address - kWindowBase), length);
        return 0;
    }
    if (!inCameraRange(address, length))
        return -1;
    std::memcpy(destination, m_data.get() + (address - kCameraBase), length);
    return 0;
}

int RegisterMap::writeBytes(uint32_t address, const void* source, uint32_t length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!inCameraRange(address, length))
        return -1;
    std::memcpy(m_data.get() + (address - kCameraBase), source, length);
    return 0;
}

// An address outside the image gives 0xFFFFFFFF, which a register may also hold, as the metering
// rows do after a reset.
uint32_t RegisterMap::getValue(uint32_t address) const
{
    uint32_t value = 0xFFFFFFFF;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (inCameraRange(address, sizeof(value)))
        std::memcpy(&value, m_data.get() + (address - kCameraBase), sizeof(value));
    return value;
}

int RegisterMap::setValue(uint32_t address, uint32_t value)
{
    return writeBytes(address, &value, sizeof(value));
}

// The terminating zero is written too, so "abc" takes 4 bytes. Bytes of a longer earlier text stay
// behind it.
void RegisterMap::writeText(uint32_t address, const char* text)
{
    writeBytes(address, text, static_cast<uint32_t>(std::strlen(text) + 1));
}

void RegisterMap::fill(uint32_t address, uint8_t value, uint32_t length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (inCameraRange(address, length))
        std::memset(m_data.get() + (address - kCameraBase), value, length);
}

void RegisterMap::writeSerialNumber()
{
    char serial[kSerialNumberLength + 1] = {};
    platform::CommandPipe pipe;
    if (pipe.open("/bin/cat /sys/class/net/eth0/address")) {
        uint8_t octets[platform::kMacAddressSize] = {};
        char line[128] = {};
        // Anything short of a whole MAC address is no address: the serial stays zero.
        if (pipe.readLine(line, sizeof(line)) && platform::parseMacAddress(line, octets) == 0) {
            // With second octet 0x50 and last octets AB and CD, this gives "0000ABCD", and the
            // prefix turns it into "Q5SEABCD". The remaining 8 bytes of the field are zero.
            std::snprintf(serial, sizeof(serial), "0000%02X%02X", octets[4], octets[5]);
            if (const char* prefix = serialPrefix(octets[1]))
                std::memcpy(serial, prefix, 4);
        }
    }
    writeBytes(REG_SERIAL_NUMBER, serial, kSerialNumberLength);
}

int RegisterMap::loadFile(const char* path)
{
    int result = -1;
    if (FILE* file = std::fopen(platform::rootPath(path).c_str(), "rb")) {
        {
            // Held in its own scope, because writeSerialNumber() below locks the same mutex.
            std::lock_guard<std::mutex> lock(m_mutex);
            std::fread(m_data.get(), 1, kImageSize, file);
        }
        std::fclose(file);
        result = 0;
    }
    // Replaces the serial number that came with the file, so an image saved on another unit does
    // not bring its serial along.
    writeSerialNumber();
    return result;
}

int RegisterMap::saveFile(const char* path) const
{
    // The image is copied under the lock and written outside it: a flash fsync must not
    // stall the frame sink, 3A, the pipe and GVCP, which all reach the map.
    std::unique_ptr<uint8_t[]> image(new uint8_t[kImageSize]);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::memcpy(image.get(), m_data.get(), kImageSize);
    }
    return platform::writeFileAtomically(platform::rootPath(path), image.get(), kImageSize);
}

int RegisterMap::loadArchive(const char* path)
{
    FILE* file = std::fopen(platform::rootPath(path).c_str(), "rb");
    if (file == nullptr)
        return -1;
    // Stays -1 when the seek fails, so the check below refuses the file.
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0)
        size = std::ftell(file);
    // The window must fit below the top of the 32-bit address space.
    if (size < 0 || uint64_t(size) + kWindowPadding > 0xFFFFFFFFu - kWindowBase ||
        std::fseek(file, 0, SEEK_SET) != 0) {
        std::fclose(file);
        return -1;
    }
    const uint32_t archiveSize = static_cast<uint32_t>(size);
    std::unique_ptr<uint8_t[]> window(new uint8_t[archiveSize + kWindowPadding]());
    const size_t got = std::fread(window.get(), 1, archiveSize, file);
    std::fclose(file);
    if (got != archiveSize)
        return -1;
    // The file was read without the lock; only the swap needs it. Data and size change together,
    // so readBytes() cannot check the new size against the old block. Each failure returns before
    // this point and leaves the earlier archive in use.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_xmlData = std::move(window);
    m_xmlSize = archiveSize;
    return 0;
}
