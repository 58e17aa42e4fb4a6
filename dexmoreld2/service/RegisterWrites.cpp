// Register writes of the device service object: the one entry for every writer (pipe,
// GVCP and its workers), the dispatcher that routes a camera address to its action, and
// the actions of the acquisition, stream-format, encoder, streaming and device registers.
#include "service/AmbaService.h"

#include "log/Log.h"
#include "platform/Command.h"
#include "platform/ImageLib.h"
#include "registers/Registers.h"
#include "service/StreamGeometry.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t kNtpServerSize = 256;
constexpr uint32_t kMaxWriteLength = 0x7FFFFFFF;

// The value of a word register: a shorter write is padded with zeros, never read past.
int32_t firstWord(const void* data, uint32_t length)
{
    uint8_t bytes[4] = {};
    if (data != nullptr)
        std::memcpy(bytes, data, std::min<uint32_t>(length, sizeof(bytes)));
    int32_t value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

// A host name or a numeric address for ntpd: letters, digits, '.', ':' and '-', ending in
// a NUL inside the register. The register is client text that ends up on ntpd's command
// line, so anything else is refused; a leading '-' would be taken for an option.
bool readHostName(const uint8_t* field, size_t size, std::string& name)
{
    const void* end = std::memchr(field, '\0', size);
    if (end == nullptr)
        return false;
    const size_t length = static_cast<size_t>(static_cast<const uint8_t*>(end) - field);
    if (length == 0 || field[0] == '-')
        return false;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t c = field[i];
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '-';
        if (!allowed)
            return false;
    }
    name.assign(reinterpret_cast<const char*>(field), length);
    return true;
}

bool isResolutionCode(int32_t value)
{
    return stream_geometry::isKnownResolution(value);
}

bool isNonNegative(int32_t value)
{
    return value >= 0;
}

int streamIndexOf(uint32_t address)
{
    return static_cast<int>((address - REG_STREAM_RESOLUTION) / kStreamRegisterStride);
}

} // namespace

struct AmbaService::WriteRoute {
    enum Storage : uint8_t {
        kStoreWord, // the action runs after the value's 4 bytes are stored
        kNotStored, // a command: only the action runs
    };
    // The route takes writes to first, first + stride, ... up to last.
    uint32_t first;
    uint32_t last;
    uint32_t stride;
    Storage storage;
    // A value this refuses is neither stored nor acted on; null accepts every value.
    bool (*accepts)(int32_t value);
    int (AmbaService::*act)(RegisterMap& map, uint32_t address, int32_t value);
};

const AmbaService::WriteRoute* AmbaService::_findWriteRoute(uint32_t address)
{
    using Action = int (AmbaService::*)(RegisterMap&, uint32_t, int32_t);
    constexpr uint32_t kStreams = kStreamRegisterStride * (kStreamCount - 1);
    auto stored = [](uint32_t address, Action act) {
        return WriteRoute{address, address, 4, WriteRoute::kStoreWord, nullptr, act};
    };
    auto command = [](uint32_t address, Action act) {
        return WriteRoute{address, address, 4, WriteRoute::kNotStored, nullptr, act};
    };
    // The same register of streams 1 to 3, or of streams 2 and 3 only.
    auto everyStream = [](uint32_t stream1Address, bool (*accepts)(int32_t), Action act) {
        return WriteRoute{stream1Address, stream1Address + kStreams, kStreamRegisterStride,
                          WriteRoute::kStoreWord, accepts, act};
    };
    auto laterStreams = [](uint32_t stream1Address, Action act) {
        return WriteRoute{stream1Address + kStreamRegisterStride, stream1Address + kStreams,
                          kStreamRegisterStride, WriteRoute::kStoreWord, nullptr, act};
    };
    const Action format = &AmbaService::_writeStreamFormat;

    // One table for every handled camera register, a section per subject; an address
    // that no row takes is stored as written. Rows never overlap.
    static const WriteRoute kRoutes[] = {
        // Acquisition, image format, encoder streams, RTSP and the device itself.
        command(REG_NTP_SYNC, &AmbaService::_writeNtpSync),
        command(REG_ACQUISITION_START, &AmbaService::_writeAcquisitionStart),
        command(REG_ACQUISITION_STOP, &AmbaService::_writeAcquisitionStop),
        stored(REG_PIXEL_FORMAT, &AmbaService::_writeStoreOnly),
        stored(REG_SENSOR_FLIP_1, &AmbaService::_writeFlip),
        stored(REG_SENSOR_FLIP_0, &AmbaService::_writeFlip),
        stored(REG_GVSP_PAYLOAD, &AmbaService::_writeGvspPayload),
        stored(REG_USER_ACCOUNT, &AmbaService::_writeUserAccount),
        command(REG_DEVICE_RESET, &AmbaService::_writeDeviceReset),
        command(REG_RTSP_RESTART, &AmbaService::_writeRtspRestart),
        command(REG_RTSP_STOP, &AmbaService::_writeRtspStop),
        command(REG_RTSP_START, &AmbaService::_writeRtspStart),
        everyStream(REG_STREAM_RESOLUTION, isResolutionCode, format),
        everyStream(REG_STREAM_ENCODE_TYPE, nullptr, format),
        everyStream(REG_STREAM_DECIMATION, isNonNegative, format),
        everyStream(REG_STREAM_OFFSET_X, isNonNegative, format),
        everyStream(REG_STREAM_OFFSET_Y, isNonNegative, format),
        everyStream(REG_STREAM_WIDTH, isNonNegative, format),
        everyStream(REG_STREAM_HEIGHT, isNonNegative, format),
        stored(REG_STREAM_FRAME_FACTOR_NUM, &AmbaService::_writeStream1FrameFactor),
        stored(REG_STREAM_FRAME_FACTOR_DEN, &AmbaService::_writeStream1FrameFactor),
        laterStreams(REG_STREAM_FRAME_FACTOR_NUM, format),
        laterStreams(REG_STREAM_FRAME_FACTOR_DEN, format),
        everyStream(REG_STREAM_ENABLE, nullptr, format),
        {REG_STREAM_SOURCE_WIDTH, REG_STREAM_SOURCE_WIDTH, 4, WriteRoute::kStoreWord, isNonNegative,
         format},
        {REG_STREAM_SOURCE_HEIGHT, REG_STREAM_SOURCE_HEIGHT, 4, WriteRoute::kStoreWord,
         isNonNegative, format},
        everyStream(REG_STREAM_QUALITY, nullptr, &AmbaService::_writeQuality),
        everyStream(REG_STREAM_RATE_CONTROL, nullptr, format),
        everyStream(REG_STREAM_BITRATE, nullptr, format),
        everyStream(REG_STREAM_VBR_MIN_BITRATE, nullptr, format),
        everyStream(REG_STREAM_VBR_MAX_BITRATE, nullptr, format),
        stored(REG_PIP_ENABLE, &AmbaService::_writePipEnable),
        command(REG_RESYNC_REQUEST, &AmbaService::_writeResyncRequest),
        command(REG_PIP_RESTART, &AmbaService::_writePipRestart),

        // Capture commands (the command record itself is taken before this table).
        stored(REG_CHUNK_ENABLE, &AmbaService::_writeChunkEnable),
        command(REG_CAPTURE_COMMAND_CLEAR, &AmbaService::_writeCaptureCommandClear),
        stored(REG_CAPTURE_COMMAND_PARAM, &AmbaService::_writeCaptureCommandParameter),

        // User sets (0xF300, 0xF304, 0xF310, 0xF314).
        // Trigger modes, exposure and gain through the FPGA (0xB018, 0xB034-0xB040,
        // 0xB050, 0xB054, 0xB100, 0xB600-0xB638, 0xD100, 0xE024-0xE038).
        // Serial port and external lens (0x12400-0x1242C, 0x19200-0x1920C, 0x19604).
        // Image, lens, window and accessory registers (0xD11C-0xD190, 0x12210-0x12250,
        // 0x122D0, 0x12300, 0x12350-0x1238C, 0x17804-0x17850,
        // 0x19104-0x19110).
        // Until their rows are here, those addresses are stored as written.
    };
    for (const WriteRoute& route : kRoutes) {
        if (address >= route.first && address <= route.last &&
            (address - route.first) % route.stride == 0)
            return &route;
    }
    return nullptr;
}

int AmbaService::writeRegister(uint32_t address, const void* data, uint32_t length)
{
    if (length > kMaxWriteLength || (data == nullptr && length > 0)) {
        dlog::print("write reg | addr = %x: a length of %d bytes is refused", address,
                    static_cast<int>(length));
        return -1;
    }
    const int32_t value = firstWord(data, length);
    dlog::print("---------- write reg | addr = %x, value = %d, len = %d\n", address, value,
                static_cast<int>(length));
    if (address >= RegisterMap::kCameraBase)
        return _writeReg(address, data, length);

    uint32_t raw;
    std::memcpy(&raw, &value, sizeof(raw));
    std::lock_guard<std::mutex> lock(m_deviceMutex);
    m_gevRegisters.setRaw(address, raw);
    if (GEVRegisterSpace::isPersistedRegister(address))
        m_gevRegisters.saveBootstrap();
    return 0;
}

int AmbaService::_writeReg(uint32_t address, const void* data, uint32_t length)
{
    if (length > kMaxWriteLength || (data == nullptr && length > 0)) {
        dlog::print("_writeReg | addr = %x: a length of %d bytes is refused", address,
                    static_cast<int>(length));
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_deviceMutex);
    return _dispatchWrite(address, data, length);
}

int AmbaService::_dispatchWrite(uint32_t address, const void* data, uint32_t length)
{
    RegisterMap* map = m_registerMap;
    if (map == nullptr)
        return -1;
    // A whole record, not a word: the register image keeps what it held.
    if (address == REG_CAPTURE_COMMAND) {
        addCaptureCommand(data, length);
        return 0;
    }
    const WriteRoute* route = _findWriteRoute(address);
    if (route == nullptr)
        return map->writeBytes(address, data, length);

    const int32_t value = firstWord(data, length);
    if (route->accepts != nullptr && !route->accepts(value)) {
        dlog::print("write reg | addr = %x: value %d is refused", address, value);
        return -1;
    }
    if (route->storage == WriteRoute::kStoreWord)
        map->setValue(address, static_cast<uint32_t>(value));
    return (this->*route->act)(*map, address, value);
}

void AmbaService::_startRtspIfEnabled()
{
    RegisterMap* map = m_registerMap;
    if (map != nullptr && map->getValue(REG_RTSP_ENABLE) != 0)
        m_rtspServer.startThread();
}

int AmbaService::_writeNtpSync(RegisterMap& map, uint32_t, int32_t)
{
    uint8_t field[kNtpServerSize] = {};
    std::string server;
    if (map.readBytes(REG_NTP_SERVER, field, sizeof(field)) != 0 ||
        !readHostName(field, sizeof(field), server)) {
        dlog::print("ntp: REG_NTP_SERVER holds no host name or address, nothing run");
        return -1;
    }
    // In the background: ntpd may take seconds, and the GVCP control thread must not wait.
    return platform::runProgram({"/usr/sbin/ntpd", "-dq", "-p", server}, false);
}

int AmbaService::_writeAcquisitionStart(RegisterMap& map, uint32_t, int32_t)
{
    const auto begin = std::chrono::steady_clock::now();
    dlog::print("\t\t\tacquisition start");
    if (m_needUpdateVideoFormat)
        _applyStreamFormat();
    startStreams();
    map.setValue(REG_ACQUISITION_STATUS, 1);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begin);
    dlog::print("REG_ACQUISITION_START proc time = %d\n", static_cast<int>(elapsed.count()));
    return 0;
}

int AmbaService::_writeAcquisitionStop(RegisterMap& map, uint32_t, int32_t)
{
    // The encoder keeps running; only the stream channel stops sending.
    map.setValue(REG_ACQUISITION_STATUS, 0);
    return 0;
}

int AmbaService::_writeStoreOnly(RegisterMap&, uint32_t, int32_t)
{
    return 0;
}

int AmbaService::_writeFlip(RegisterMap& map, uint32_t, int32_t)
{
    const uint32_t flip = (map.getValue(REG_SENSOR_FLIP_1) != 0 ? 2 : 0) |
                          (map.getValue(REG_SENSOR_FLIP_0) != 0 ? 1 : 0);
    SPIWrite(0, 39, flip);
    _applyStream1FrameFactor();
    return 0;
}

int AmbaService::_writeGvspPayload(RegisterMap&, uint32_t, int32_t value)
{
    m_jpegToSink = static_cast<uint32_t>(value);
    return 0;
}

int AmbaService::_writeStreamFormat(RegisterMap&, uint32_t, int32_t)
{
    // Readers see the new values and their geometry at once; the encoder gets them at
    // the next acquisition start, so a host can change several registers first.
    _loadStreamConfig();
    _updateStreamGeometry();
    m_needUpdateVideoFormat = true;
    dlog::print("m_needUpdateVideoFormat = true");
    return 0;
}

int AmbaService::_writeStream1FrameFactor(RegisterMap&, uint32_t, int32_t)
{
    _applyStream1FrameFactor();
    return 0;
}

int AmbaService::_writeQuality(RegisterMap&, uint32_t address, int32_t value)
{
    setQuality(streamIndexOf(address), value);
    return 0;
}

int AmbaService::_writeRtspRestart(RegisterMap&, uint32_t, int32_t)
{
    m_rtspServer.restart();
    return 0;
}

int AmbaService::_writeRtspStop(RegisterMap&, uint32_t, int32_t)
{
    m_rtspServer.stop();
    return 0;
}

int AmbaService::_writeRtspStart(RegisterMap&, uint32_t, int32_t)
{
    m_rtspServer.start();
    return 0;
}

int AmbaService::_writeUserAccount(RegisterMap& map, uint32_t, int32_t value)
{
    // Only the removal acts: an account is created through the user file itself.
    if (value == 0) {
        platform::runCommand("/bin/rm /root/user");
        map.setValue(REG_USER_ACCOUNT, 0);
    }
    return 0;
}

int AmbaService::_writeDeviceReset(RegisterMap&, uint32_t, int32_t)
{
    dlog::print("\t\t\t-- device reset");
    dlog::print("%s", std::string(58, '-').c_str());
    platform::runCommand("/bin/sync");
    platform::runCommand("/sbin/shutdown -r now");
    return 0;
}

int AmbaService::_writePipEnable(RegisterMap& map, uint32_t, int32_t value)
{
    const bool pip = value != 0;
    setPipEnabled(pip);
    dlog::level('I', "\t\t\t\t_writeReg_PIPEn() %d\n", pip ? 1 : 0);
    map.setValue(streamRegister(REG_STREAM_ENABLE, 3), pip ? 1 : 0);
    // Kept in step with the register: the set-up stores the configuration back over the
    // stream registers and would otherwise undo the PIP stream's enable.
    stream(2).enable = pip;
    m_needUpdateVideoFormat = true;
    return 0;
}

int AmbaService::_writeResyncRequest(RegisterMap&, uint32_t, int32_t)
{
    m_resyncRequested = true;
    return 0;
}

int AmbaService::_writePipRestart(RegisterMap&, uint32_t, int32_t)
{
    _restartPip();
    return 0;
}

void AmbaService::_restartPip()
{
    execute("/usr/local/bin/test_encode_generic --stop-multi 0~4");
    execute("/usr/local/bin/test_encode_generic --multi-chan-cfg /root/pip.lua --hdmi 1080p "
            "--raw-capture 1 --enc-raw-yuv 1");
    _applyStreamFormatSteps();
}

void AmbaService::_applyStreamFormat()
{
    dlog::print("\t\t\t_writeReg_steramFormat()");
    _applyStreamFormatSteps();
    m_needUpdateVideoFormat = false;
}

void AmbaService::_applyStreamFormatSteps()
{
    // The HDMI set-up is fixed: stream-format changes never reach its encoder.
    if (m_hdmiMode == 1)
        return;
    _updateStreamGeometry();
    if (m_thermalFeed)
        startFeed();
    setCapturePaused(true);
    setupStreams();
    setCapturePaused(false);
    const uint32_t aeOff[4] = {};
    img_enable_ae(aeOff, 0xFFFF);
    img_set_awb_mode(10, 0xFFFF);
    if (RegisterMap* map = m_registerMap)
        map->setValue(REG_ACQUISITION_STATUS, 0);
}

void AmbaService::_applyStream1FrameFactor()
{
    RegisterMap* map = m_registerMap;
    if (map == nullptr)
        return;
    const int32_t numerator = static_cast<int32_t>(map->getValue(REG_STREAM_FRAME_FACTOR_NUM));
    const int32_t denominator = static_cast<int32_t>(map->getValue(REG_STREAM_FRAME_FACTOR_DEN));
    stream(0).frameFactorNum = numerator;
    stream(0).frameFactorDen = denominator;
    setFrameRatePattern(numerator, denominator);
    setFrameFactor(0, numerator, denominator);
}

void AmbaService::_updateStreamGeometry()
{
    RegisterMap* map = m_registerMap;
    if (map == nullptr)
        return;
    const uint32_t mask = stream_geometry::updateStreamGeometry(modelCode(), stream(0), stream(2));
    map->setValue(REG_STREAM3_RESOLUTION_MASK, mask);
    _storeStreamConfig();
}
