// GigE Vision bootstrap block, camera block copy and the bootstrap file.
#include "gev/GEVRegisterSpace.h"

#include "log/Log.h"
#include "platform/Files.h"
#include "platform/Root.h"
#include "platform/Settings.h"
#include "registers/Registers.h"
#include "util/ByteOrder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* kBootstrapFile = "/root/bootstrap.dat";
constexpr const char* kUserSetChannelFile = "/root/user_set_channel.dat";
constexpr const char* kCameraImageFormat = "/root/camera_register_%02d.dat";

// Camera bytes that a factory reset must not wipe.
constexpr uint32_t kPreservedCameraStart = 0xF010;
constexpr uint32_t kPreservedCameraSize = 16;

struct WordValue {
    uint32_t address;
    uint32_t value;
};

// Written only when the bootstrap file is created.
constexpr WordValue kCreationValues[] = {
    {GEVRegisterSpace::kNetworkInterfaceCapability, 0xC0000007},
    {GEVRegisterSpace::kNetworkInterfaceConfiguration, 0xC0000006},
    {GEVRegisterSpace::kPersistentIpAddress, 0xC0A80180},      // 192.168.1.128
    {GEVRegisterSpace::kPersistentSubnetMask, 0xFFFFFF00},     // 255.255.255.0
    {GEVRegisterSpace::kPersistentDefaultGateway, 0xC0A80101}, // 192.168.1.1
};

// Written on every set-up, over whatever the file held: a host must never see stale
// capabilities, and stream settings start from their defaults after a restart.
constexpr WordValue kIdentityValues[] = {
    {GEVRegisterSpace::kVersion, 0x00020000},
    {GEVRegisterSpace::kNumberOfNetworkInterfaces, 1},
    {GEVRegisterSpace::kLinkSpeed, 1000},
    {GEVRegisterSpace::kNumberOfMessageChannels, 0},
    {GEVRegisterSpace::kNumberOfStreamChannels, 1},
    {GEVRegisterSpace::kGvspCapability, 0x80000000},
    {GEVRegisterSpace::kGvcpCapability, 0xFBA0007F},
    // The stream's packets carry 64-bit block ids.
    {GEVRegisterSpace::kGvspConfiguration, GEVRegisterSpace::kGvsp64BitBlockIds},
    {GEVRegisterSpace::kHeartbeatTimeout, 3000},
    {GEVRegisterSpace::kTimestampTickFrequencyHigh, 0},
    {GEVRegisterSpace::kTimestampTickFrequencyLow, 1000000},
    {GEVRegisterSpace::kStreamChannelPacketSize0, 0xC00005C8},
    {GEVRegisterSpace::kStreamChannelPacketDelay0, 0},
    {GEVRegisterSpace::kStreamChannelSourcePort0, 60875},
    {GEVRegisterSpace::kManifestTable, 1},
    {GEVRegisterSpace::kManifestTable + 8, 0x04204104},
};

// The camera block's factory image. Named registers among them are the device
// service's; GVCP reads them live, so only the unnamed words matter to hosts.
constexpr WordValue kCameraFactoryValues[] = {
    {0xA104, 1000},
    {0xB000, 1},
    {0xB00C, 30000},
    {REG_EXPOSURE_TIME, 30000},
    {0xB218, 1000},
    {0xB400, 30000},
    {0xB404, 30000},
    {0xC014, 1},
    {0xC018, 4096},
    {0xC01C, 2160},
    {REG_PIXEL_FORMAT, kPixelFormatMono8},
    {0xC060, 32},
    {0xC064, 4096},
    {0xC068, 16},
    {0xC06C, 16},
    {0xC070, 2160},
    {0xC074, 4},
    {0xC078, 16},
    {0xC07C, 4},
    {0xC200, 1},
    {REG_GAIN, 100},
    {0xD104, 100},
    {0xD108, 100},
    {0xD10C, 12800},
    {REG_WB_GAIN_G, 256},
    {0xD134, 256},
    {0xD144, 256},
    {0xD154, 256},
    {REG_WB_GAIN_B, 128},
    {0xD138, 128},
    {0xD148, 128},
    {0xD158, 128},
    {0xD12C, 1023},
    {0xD13C, 1023},
    {0xD14C, 1023},
    {0xD15C, 1023},
    {REG_DEVICE_ID, 20},
    {REG_GEV_MIRROR_10004, 32000},
    {0x10028, 1},
    {REG_RTSP_URL, 8},
    {0x11610, 1},
    {0x17204, 1000000},
    {REG_GVSP_PACKET_SIZE_MIN, 300},
    {REG_GVSP_PACKET_SIZE_MAX, 3800},
    {0x17210, 1},
    {REG_TCP_STREAM_MODE, 0},
    {0x18A00, 0x40333333}, // 2.8 as an IEEE 754 single
    {0x19100, 1},
    {0x19114, 8},
    {0x19118, 16},
    {0x1911C, 128},
};

// Values a stored user-set image may not override.
constexpr WordValue kCameraFixedValues[] = {
    {0xB218, 1000},
    {0xD104, 100},
    {0xD108, 100},
    {0xD10C, 12800},
    {REG_WB_GAIN_G, 256},
    {0xD134, 256},
    {0xD144, 256},
    {0xD154, 256},
    {REG_WB_GAIN_B, 128},
    {0xD138, 128},
    {0xD148, 128},
    {0xD158, 128},
    {0xD12C, 1023},
    {0xD13C, 1023},
    {0xD14C, 1023},
    {0xD15C, 1023},
    {REG_DEVICE_ID, 20},
    {REG_GEV_MIRROR_10004, 32000},
    {0x10028, 1},
};

std::string bootstrapPath()
{
    return platform::rootPath(kBootstrapFile);
}

// The user set named by the channel file. False when the file does not open; a file
// shorter than one word names set 0. The value is read unsigned so that a negative
// number counts as out of range rather than as a set.
bool readUserSetChannel(uint32_t& value)
{
    FILE* file = std::fopen(platform::rootPath(kUserSetChannelFile).c_str(), "rb");
    if (file == nullptr)
        return false;
    uint8_t bytes[4] = {};
    const size_t got = std::fread(bytes, 1, sizeof(bytes), file);
    std::fclose(file);
    value = got == sizeof(bytes) ? byteorder::le32(bytes) : 0;
    return true;
}

} // namespace

GEVRegisterSpace::GEVRegisterSpace()
    : m_memoryWindowBase(0)
{
    std::memset(m_bootstrap, 0, sizeof(m_bootstrap));
    std::memset(m_camera, 0, sizeof(m_camera));
}

void GEVRegisterSpace::initialize()
{
    dlog::print("\t\t\tload bootstrap register");
    FILE* file = std::fopen(bootstrapPath().c_str(), "rb");
    if (file != nullptr) {
        // A short file replaces only the bytes it holds.
        const size_t got = std::fread(m_bootstrap, 1, sizeof(m_bootstrap), file);
        (void)got;
        std::fclose(file);
        // No application holds the control privilege after a restart.
        setValue(kControlChannelPrivilege, 0);
        setValue(kPrimaryApplicationPort, 0);
        setValue(kPrimaryApplicationIpAddress, 0);
    } else {
        // Every byte not named here, the User-defined Name included, starts at 0.
        std::memset(m_bootstrap, 0, sizeof(m_bootstrap));
        for (const WordValue& entry : kCreationValues)
            setValue(entry.address, entry.value);
        // The camera still comes up from memory when the file cannot be created.
        dlog::print("save bootstrap register");
        if (_writeBootstrapFile() == 0)
            sync();
    }

    for (const WordValue& entry : kIdentityValues)
        setValue(entry.address, entry.value);
    _writeText(kManufacturerName, "MARQUEL Co.,Ltd.", kDeviceTextSize);
    _writeText(kModelName, "Vorkan7-42Q", kDeviceTextSize);
    _writeText(kDeviceVersion, "1.5.11", kDeviceTextSize);
    const std::string info =
        platform::textSetting("DEXMOREL_MANUFACTURER_INFO", "http://www.marquel.co.kr");
    _writeText(kManufacturerInfo, info.c_str(), kManufacturerInfoSize);

    m_memoryWindowBase = kMemoryWindowBase;

    uint32_t channel = 0;
    const bool opened = readUserSetChannel(channel);
    if (opened && channel <= 3)
        dlog::print("user set channel = %u\n", channel);
    if (opened && channel >= 1 && channel <= 3) {
        loadCameraRegister(static_cast<int>(channel));
        // Even when the image is missing the register names the set that was asked for.
        setValue(REG_CUR_USER_SET, channel);
    } else {
        resetCameraRegisters();
        setValue(REG_CUR_USER_SET, 0);
    }
}

uint8_t* GEVRegisterSpace::_word(uint32_t address)
{
    const uint32_t aligned = address & ~3u;
    if (aligned < kBootstrapSize)
        return m_bootstrap + aligned;
    if (aligned < kSpaceEnd)
        return m_camera + (aligned - kCameraBase);
    return nullptr;
}

const uint8_t* GEVRegisterSpace::_word(uint32_t address) const
{
    return const_cast<GEVRegisterSpace*>(this)->_word(address);
}

void GEVRegisterSpace::setRaw(uint32_t address, uint32_t word)
{
    uint8_t* bytes = _word(address);
    if (bytes == nullptr)
        return;
    std::memcpy(bytes, &word, sizeof(word));
    // Hosts may clear it, but the camera must stay reachable by link-local address;
    // the bit is the lowest byte of the big-endian word.
    if (address == kNetworkInterfaceConfiguration)
        bytes[3] |= kLinkLocalBit;
}

uint32_t GEVRegisterSpace::getRaw(uint32_t address) const
{
    const uint8_t* bytes = _word(address);
    if (bytes == nullptr)
        return 0;
    uint32_t word;
    std::memcpy(&word, bytes, sizeof(word));
    return word;
}

void GEVRegisterSpace::setValue(uint32_t address, uint32_t value)
{
    uint8_t* bytes = _word(address);
    if (bytes == nullptr)
        return;
    byteorder::putBe32(bytes, value);
}

uint32_t GEVRegisterSpace::getValue(uint32_t address) const
{
    const uint8_t* bytes = _word(address);
    if (bytes == nullptr)
        return 0;
    return byteorder::be32(bytes);
}

bool GEVRegisterSpace::isPersistedRegister(uint32_t address)
{
    switch (address) {
    case kNetworkInterfaceConfiguration:
    case kPersistentIpAddress:
    case kPersistentSubnetMask:
    case kPersistentDefaultGateway:
    case kHeartbeatTimeout:
    case kGvcpConfiguration:
        return true;
    default:
        return false;
    }
}

void GEVRegisterSpace::decodeAddress(uint32_t address, AddressInfo& info) const
{
    if (address < kBootstrapSize)
        info = AddressInfo{0, address, address, address};
    else if (address < kSpaceEnd)
        info = AddressInfo{1, address, address, address - kCameraBase};
}

int GEVRegisterSpace::readBlock(uint32_t address, void* dest, uint32_t length) const
{
    if (static_cast<uint64_t>(address) + length > kSpaceEnd) {
        dlog::print("register block 0x%08x (%u bytes) lies outside the register space",
                    address, length);
        return -1;
    }
    uint8_t* out = static_cast<uint8_t*>(dest);
    if (address < kBootstrapSize && length > 0) {
        const uint32_t n = std::min(length, kBootstrapSize - address);
        std::memcpy(out, m_bootstrap + address, n);
        out += n;
        address += n;
        length -= n;
    }
    if (length > 0)
        std::memcpy(out, m_camera + (address - kCameraBase), length);
    return 0;
}

int GEVRegisterSpace::writeBlock(uint32_t address, const void* src, uint32_t length)
{
    if (static_cast<uint64_t>(address) + length > kSpaceEnd) {
        dlog::print("register block 0x%08x (%u bytes) lies outside the register space",
                    address, length);
        return -1;
    }
    const uint8_t* in = static_cast<const uint8_t*>(src);
    if (address < kBootstrapSize && length > 0) {
        const uint32_t n = std::min(length, kBootstrapSize - address);
        std::memcpy(m_bootstrap + address, in, n);
        in += n;
        address += n;
        length -= n;
    }
    if (length > 0)
        std::memcpy(m_camera + (address - kCameraBase), in, length);
    return 0;
}

int GEVRegisterSpace::_writeBootstrapFile() const
{
    return platform::writeFileAtomically(bootstrapPath(), m_bootstrap, sizeof(m_bootstrap));
}

int GEVRegisterSpace::saveBootstrap()
{
    dlog::print("save bootstrap register");
    if (_writeBootstrapFile() != 0) {
        dlog::print("cannot write %s: %s", bootstrapPath().c_str(), std::strerror(errno));
        return -1;
    }
    // The file's bytes are already on disk; this also makes the rename durable.
    sync();
    return 0;
}

void GEVRegisterSpace::resetCameraRegisters()
{
    uint8_t preserved[kPreservedCameraSize];
    uint8_t* keep = m_camera + (kPreservedCameraStart - kCameraBase);
    std::memcpy(preserved, keep, sizeof(preserved));
    std::memset(m_camera, 0, sizeof(m_camera));
    std::memcpy(keep, preserved, sizeof(preserved));
    for (const WordValue& entry : kCameraFactoryValues)
        setValue(entry.address, entry.value);
}

int GEVRegisterSpace::loadCameraRegister(int n)
{
    char relative[64];
    std::snprintf(relative, sizeof(relative), kCameraImageFormat, n);
    const std::string path = platform::rootPath(relative);
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        dlog::print("no camera register image %s: factory values", path.c_str());
        resetCameraRegisters();
        return -1;
    }
    const size_t got = std::fread(m_camera, 1, sizeof(m_camera), file);
    (void)got;
    std::fclose(file);

    uint32_t channel = 0;
    if (readUserSetChannel(channel) && channel <= 3) {
        dlog::print("user set channel = %u\n", channel);
        setValue(REG_CUR_USER_SET, channel);
    } else {
        setValue(REG_CUR_USER_SET, 0);
    }

    for (const WordValue& entry : kCameraFixedValues)
        setValue(entry.address, entry.value);
    return 0;
}

void GEVRegisterSpace::_writeText(uint32_t address, const char* text, uint32_t fieldSize)
{
    // The terminating NUL goes over the field's start; bytes behind it stay as they were.
    const uint32_t length =
        static_cast<uint32_t>(std::min<size_t>(std::strlen(text), fieldSize - 1));
    std::memcpy(m_bootstrap + address, text, length);
    m_bootstrap[address + length] = 0;
}
