// Register reads of the device service object: the read hooks that refresh live
// registers before they are copied out, and the copies between the stream registers and
// the encoder configuration.
#include "service/AmbaService.h"

#include "log/Log.h"
#include "platform/Files.h"
#include "platform/Root.h"
#include "registers/Registers.h"
#include "util/SafeMath.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/sysinfo.h>

namespace {

constexpr const char* kFirmwareVersion = "1.5.11";
constexpr uint32_t kPixelRateMax = 0x0FF1A400;
constexpr uint32_t kJpegPayloadSize = 0x870000;
constexpr uint32_t kChunkListSize = 1564;
constexpr uint32_t kTextSize = 256;
constexpr uint32_t kDeviceIdSize = 64;
constexpr uint32_t kSerialFieldSize = 32;

// The stream registers that mirror a StreamConfig field one to one (the enable word is
// a bool and handled on its own).
struct StreamField {
    uint32_t stream1Address;
    int32_t StreamConfig::*field;
    bool stream1Only;
};

constexpr StreamField kStreamFields[] = {
    {REG_STREAM_RESOLUTION, &StreamConfig::resolution, false},
    {REG_STREAM_ENCODE_TYPE, &StreamConfig::encodeType, false},
    {REG_STREAM_DECIMATION, &StreamConfig::decimation, false},
    {REG_STREAM_OFFSET_X, &StreamConfig::offsetX, false},
    {REG_STREAM_OFFSET_Y, &StreamConfig::offsetY, false},
    {REG_STREAM_WIDTH, &StreamConfig::width, false},
    {REG_STREAM_HEIGHT, &StreamConfig::height, false},
    {REG_STREAM_FRAME_FACTOR_NUM, &StreamConfig::frameFactorNum, false},
    {REG_STREAM_FRAME_FACTOR_DEN, &StreamConfig::frameFactorDen, false},
    {REG_STREAM_SOURCE_WIDTH, &StreamConfig::sourceWidth, true},
    {REG_STREAM_SOURCE_HEIGHT, &StreamConfig::sourceHeight, true},
    {REG_STREAM_RATE_CONTROL, &StreamConfig::rateControl, false},
    {REG_STREAM_BITRATE, &StreamConfig::bitrate, false},
    {REG_STREAM_VBR_MIN_BITRATE, &StreamConfig::vbrMinimum, false},
    {REG_STREAM_VBR_MAX_BITRATE, &StreamConfig::vbrMaximum, false},
};

int32_t signedValue(const RegisterMap& map, uint32_t address)
{
    return static_cast<int32_t>(map.getValue(address));
}

// A double as a 32-bit integer, truncated toward zero, saturating at both ends; NaN
// (0/0 frame factors) gives 0. A plain conversion of an out-of-range value is undefined.
int32_t saturatingInt32(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= 2147483647.0)
        return INT32_MAX;
    if (value <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

} // namespace

struct AmbaService::ReadHook {
    // The hook runs for reads that start at first, first + stride, ... up to last.
    uint32_t first;
    uint32_t last;
    uint32_t stride;
    void (AmbaService::*refresh)(RegisterMap& map);
};

const AmbaService::ReadHook* AmbaService::_findReadHook(uint32_t address)
{
    constexpr uint32_t kStreams = kStreamRegisterStride * (kStreamCount - 1);
    constexpr auto streamRow = [](uint32_t stream1Address) {
        return ReadHook{stream1Address, stream1Address + kStreams, kStreamRegisterStride,
                        &AmbaService::_hookStreamRegisters};
    };
    auto single = [](uint32_t address, void (AmbaService::*refresh)(RegisterMap&)) {
        return ReadHook{address, address, 4, refresh};
    };
    // REG_FRAME_DETECTOR_DELAY joins this table with the frame detector that measures it.
    static const ReadHook kHooks[] = {
        single(REG_WIDTH, &AmbaService::_hookWidth),
        single(REG_HEIGHT, &AmbaService::_hookHeight),
        single(REG_PIXEL_FORMAT, &AmbaService::_hookPayloadSize),
        single(REG_FIRMWARE_VERSION, &AmbaService::_hookFirmwareVersion),
        single(REG_DEVICE_UPTIME, &AmbaService::_hookUptime),
        single(REG_FPGA_VERSION, &AmbaService::_hookFpgaVersion),
        single(REG_CUR_USER_SET, &AmbaService::_hookCurrentUserSet),
        single(REG_DEVICE_ID, &AmbaService::_hookDeviceId),
        {REG_CURRENT_IP_ADDRESS, REG_CURRENT_GATEWAY, 4, &AmbaService::_hookInterface},
        single(REG_MAC_ADDRESS, &AmbaService::_hookInterface),
        streamRow(REG_STREAM_RESOLUTION),
        streamRow(REG_STREAM_ENCODE_TYPE),
        streamRow(REG_STREAM_DECIMATION),
        streamRow(REG_STREAM_OFFSET_X),
        streamRow(REG_STREAM_OFFSET_Y),
        streamRow(REG_STREAM_WIDTH),
        streamRow(REG_STREAM_HEIGHT),
        streamRow(REG_STREAM_FRAME_FACTOR_NUM),
        streamRow(REG_STREAM_FRAME_FACTOR_DEN),
        streamRow(REG_STREAM_ENABLE),
        single(REG_PIXEL_RATE_MAX, &AmbaService::_hookPixelRateMax),
        single(REG_PIXEL_RATE, &AmbaService::_hookPixelRate),
        {REG_RTSP_URL, REG_RTSP_URL + kStreams, kStreamRegisterStride, &AmbaService::_hookRtspUrls},
        single(REG_AE_METERING_TILE_EN, &AmbaService::_hookMeteringTile),
        single(REG_LENS_PRESET_CURRENT, &AmbaService::_hookLensPresetCurrent),
    };
    for (const ReadHook& hook : kHooks) {
        if (address >= hook.first && address <= hook.last && (address - hook.first) % hook.stride == 0)
            return &hook;
    }
    return nullptr;
}

int AmbaService::_readReg(uint32_t address, void* destination, uint32_t length)
{
    return _readReg(address, destination, length, length);
}

int AmbaService::_readReg(uint32_t address, void* destination, uint32_t length, size_t capacity)
{
    if (length > capacity || (destination == nullptr && length > 0)) {
        dlog::print("_readReg: %u bytes at %x do not fit a destination of %zu, refused", length,
                    address, destination == nullptr ? size_t(0) : capacity);
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_deviceMutex);
    if (address < RegisterMap::kCameraBase) {
        // In wire order, running on into the GigE Vision copy of the camera block.
        if (uint64_t(address) + length <= GEVRegisterSpace::kSpaceEnd)
            m_gevRegisters.readBlock(address, destination, length);
        return 0;
    }
    // These two words are the GigE Vision side's, whatever the register map holds.
    if ((address == REG_DEVICE_ID && length == 4) || address == REG_GEV_MIRROR_10004) {
        const uint32_t value = m_gevRegisters.getValue(address);
        std::memcpy(destination, &value, std::min<uint32_t>(length, sizeof(value)));
        return 0;
    }
    RegisterMap* map = m_registerMap;
    if (map == nullptr)
        return 0;
    if (const ReadHook* hook = _findReadHook(address))
        (this->*hook->refresh)(*map);
    map->readBytes(address, destination, length);
    return 0;
}

void AmbaService::_loadStreamConfig()
{
    RegisterMap* map = m_registerMap;
    if (map == nullptr)
        return;
    for (int s = 1; s <= kStreamCount; ++s) {
        StreamConfig& config = stream(s - 1);
        for (const StreamField& field : kStreamFields) {
            if (s == 1 || !field.stream1Only)
                config.*field.field = signedValue(*map, streamRegister(field.stream1Address, s));
        }
        config.enable = map->getValue(streamRegister(REG_STREAM_ENABLE, s)) != 0;
    }
}

void AmbaService::_storeStreamConfig()
{
    RegisterMap* map = m_registerMap;
    if (map == nullptr)
        return;
    for (int s = 1; s <= kStreamCount; ++s) {
        const StreamConfig& config = stream(s - 1);
        for (const StreamField& field : kStreamFields) {
            if (s == 1 || !field.stream1Only)
                map->setValue(streamRegister(field.stream1Address, s),
                              static_cast<uint32_t>(config.*field.field));
        }
        map->setValue(streamRegister(REG_STREAM_ENABLE, s), config.enable ? 1 : 0);
    }
}

bool AmbaService::_readInterfaceInfo(InterfaceInfo& info)
{
    // The same queries as the GigE Vision server's, so both always agree.
    NetworkSetup network;
    return network.readInterfaceInfo(info);
}

void AmbaService::_hookWidth(RegisterMap& map)
{
    const uint32_t width = divideOrZero(map.getValue(REG_SENSOR_WIDTH),
                                        map.getValue(REG_STREAM_DECIMATION));
    map.setValue(REG_WIDTH, width / 16 * 16);
}

void AmbaService::_hookHeight(RegisterMap& map)
{
    const uint32_t height = divideOrZero(map.getValue(REG_SENSOR_HEIGHT),
                                         map.getValue(REG_STREAM_DECIMATION));
    map.setValue(REG_HEIGHT, height / 2 * 2);
}

void AmbaService::_hookPayloadSize(RegisterMap& map)
{
    uint32_t size = 0;
    if (map.getValue(REG_GVSP_PAYLOAD) != 0) {
        size = kJpegPayloadSize;
    } else {
        const uint32_t pixels = map.getValue(REG_STREAM_WIDTH) * map.getValue(REG_STREAM_HEIGHT);
        const uint32_t format = map.getValue(REG_PIXEL_FORMAT);
        if (format == kPixelFormatMono8)
            size = pixels;
        else if (format == kPixelFormatYuv420)
            size = pixels / 2 * 3;
        if (map.getValue(REG_CHUNK_ENABLE) != 0)
            size += kChunkListSize;
    }
    map.setValue(REG_PAYLOAD_SIZE, size);
}

void AmbaService::_hookFirmwareVersion(RegisterMap& map)
{
    char text[32] = {};
    std::memcpy(text, kFirmwareVersion, std::strlen(kFirmwareVersion));
    map.writeBytes(REG_FIRMWARE_VERSION, text, sizeof(text));
}

void AmbaService::_hookUptime(RegisterMap& map)
{
    struct sysinfo info {};
    const int result = ::sysinfo(&info);
    if (result != 0) {
        dlog::print("code error = %d\n", result);
        map.setValue(REG_DEVICE_UPTIME, 0xFFFFFFFF);
        return;
    }
    map.setValue(REG_DEVICE_UPTIME, static_cast<uint32_t>(info.uptime));
}

void AmbaService::_hookFpgaVersion(RegisterMap& map)
{
    map.writeBytes(REG_FPGA_VERSION, m_fpgaVersion, sizeof(m_fpgaVersion));
}

void AmbaService::_hookCurrentUserSet(RegisterMap& map)
{
    const int index = platform::readNumberFile("/root/CurUserSetIdx.dat", 0);
    map.setValue(REG_CUR_USER_SET, index >= 0 && index <= 3 ? static_cast<uint32_t>(index) : 0);
}

void AmbaService::_hookDeviceId(RegisterMap& map)
{
    // The serial field need not hold a NUL: the extra byte bounds the text.
    char serial[kSerialFieldSize + 1] = {};
    map.readBytes(REG_SERIAL_NUMBER, serial, kSerialFieldSize);
    char id[kDeviceIdSize] = {};
    std::snprintf(id, sizeof(id), "MARQUEL_%s", serial);
    map.writeBytes(REG_DEVICE_ID, id, sizeof(id));
}

void AmbaService::_hookInterface(RegisterMap& map)
{
    InterfaceInfo info;
    _readInterfaceInfo(info);
    map.writeBytes(REG_CURRENT_IP_ADDRESS, info.ip.octet, sizeof(info.ip.octet));
    map.writeBytes(REG_MAC_ADDRESS, info.mac, sizeof(info.mac));
    map.writeBytes(REG_CURRENT_SUBNET_MASK, info.netmask.octet, sizeof(info.netmask.octet));
    map.writeBytes(REG_CURRENT_GATEWAY, info.gateway.octet, sizeof(info.gateway.octet));
}

void AmbaService::_hookStreamRegisters(RegisterMap&)
{
    _storeStreamConfig();
}

void AmbaService::_hookPixelRateMax(RegisterMap& map)
{
    map.setValue(REG_PIXEL_RATE_MAX, kPixelRateMax);
}

void AmbaService::_hookPixelRate(RegisterMap& map)
{
    _storeStreamConfig();
    int32_t rate = 0;
    for (int s = 1; s <= kStreamCount; ++s) {
        if (map.getValue(streamRegister(REG_STREAM_ENABLE, s)) == 0)
            continue;
        const float width = static_cast<float>(signedValue(map, streamRegister(REG_STREAM_WIDTH, s)));
        const float height = static_cast<float>(signedValue(map, streamRegister(REG_STREAM_HEIGHT, s)));
        const float numerator =
            static_cast<float>(signedValue(map, streamRegister(REG_STREAM_FRAME_FACTOR_NUM, s)));
        const float denominator =
            static_cast<float>(signedValue(map, streamRegister(REG_STREAM_FRAME_FACTOR_DEN, s)));
        const double streamRate = static_cast<double>(width * height) * 30.0 *
                                  static_cast<double>(numerator / denominator);
        rate = saturatingInt32(streamRate + static_cast<double>(rate));
    }
    map.setValue(REG_PIXEL_RATE, static_cast<uint32_t>(rate));
}

void AmbaService::_hookRtspUrls(RegisterMap& map)
{
    InterfaceInfo info;
    _readInterfaceInfo(info);
    const uint8_t* ip = info.ip.octet;
    for (int s = 1; s <= kStreamCount; ++s) {
        char url[kTextSize] = {};
        std::snprintf(url, sizeof(url), "rtsp://%d.%d.%d.%d/stream%d", ip[0], ip[1], ip[2], ip[3], s);
        map.writeBytes(streamRegister(REG_RTSP_URL, s), url, sizeof(url));
    }
}

void AmbaService::_hookMeteringTile(RegisterMap& map)
{
    const uint32_t row = map.getValue(REG_AE_METERING_ROW);
    const uint32_t column = map.getValue(REG_AE_METERING_COLUMN);
    // A row beyond the image reads as an empty mask.
    uint32_t word = 0;
    const uint64_t rowAddress = uint64_t(REG_AE_METERING_TILE_EN_C0) + 4 * uint64_t(row);
    if (rowAddress < RegisterMap::kCameraEnd)
        map.readBytes(static_cast<uint32_t>(rowAddress), &word, sizeof(word));
    dlog::print("_readReg REG_AE_METERING_TILE_EN_C%d = %08x\n", static_cast<int>(row), word);
    map.setValue(REG_AE_METERING_TILE_EN, (word >> (column % 32)) & 1);
}

void AmbaService::_hookLensPresetCurrent(RegisterMap& map)
{
    map.setValue(REG_LENS_PRESET_CURRENT, static_cast<uint32_t>(platform::readNumberFile("/root/CurLensPreset", 0)));
}
