// The write-route table of the camera registers: which registers act on a write, how
// the written value is stored, and the area action that runs for it.
#include "service/areas/RegisterActions.h"

#include "log/Log.h"
#include "registers/Registers.h"
#include "service/areas/StreamGeometry.h"

#include <algorithm>

namespace {

using register_actions::AreaOf;

template <auto Action>
int runAction(RegisterActions& actions, RegisterMap& map, uint32_t address, int32_t value)
{
    using Area = typename AreaOf<decltype(Action)>::type;
    return (actions.area<Area>().*Action)(map, address, value);
}

// A write whose action only applies the area's registers again from the map; what the
// hardware makes of them is not the write's result.
template <auto Apply>
int runApply(RegisterActions& actions, RegisterMap& map, uint32_t, int32_t)
{
    using Area = typename AreaOf<decltype(Apply)>::type;
    (actions.area<Area>().*Apply)(map);
    return 0;
}

// The same for an apply through the image library, whose result is the write's: a call
// refused, or not made since 3A does not run, fails the write.
template <auto Apply>
int runLibraryApply(RegisterActions& actions, RegisterMap& map, uint32_t, int32_t)
{
    using Area = typename AreaOf<decltype(Apply)>::type;
    return std::min((actions.area<Area>().*Apply)(map), 0);
}

bool isResolutionCode(int32_t value)
{
    return stream_geometry::isKnownResolution(value);
}

bool isNonNegative(int32_t value)
{
    return value >= 0;
}

bool isUserSet(int32_t value)
{
    return value >= UserSetArea::kFactorySet && value <= UserSetArea::kLastUserSet;
}

// A handled register whose write only stores its word.
int storeOnly(RegisterActions&, RegisterMap&, uint32_t, int32_t)
{
    return 0;
}

} // namespace

struct RegisterActions::WriteRoute {
    enum Storage : uint8_t {
        kStoreWord, // the action runs after the value's 4 bytes are stored
        kNotStored, // a command: only the action runs
        kByAction,  // the action decides whether the value is stored (and stores it)
    };
    // The route takes writes to first, first + stride, ... up to last.
    uint32_t first;
    uint32_t last;
    uint32_t stride;
    Storage storage;
    // A value this refuses is neither stored nor acted on; null accepts every value.
    bool (*accepts)(int32_t value);
    int (*act)(RegisterActions& actions, RegisterMap& map, uint32_t address, int32_t value);
};

const RegisterActions::WriteRoute* RegisterActions::_findWriteRoute(uint32_t address)
{
    using Action = int (*)(RegisterActions&, RegisterMap&, uint32_t, int32_t);
    constexpr uint32_t kStreams = kStreamRegisterStride * (StreamFormatArea::kServedStreams - 1);
    auto stored = [](uint32_t address, Action act) {
        return WriteRoute{address, address, 4, WriteRoute::kStoreWord, nullptr, act};
    };
    auto command = [](uint32_t address, Action act) {
        return WriteRoute{address, address, 4, WriteRoute::kNotStored, nullptr, act};
    };
    auto storedByAction = [](uint32_t address, Action act) {
        return WriteRoute{address, address, 4, WriteRoute::kByAction, nullptr, act};
    };
    // The same register of each multi-exposure shot.
    auto everyShot = [](uint32_t shot0Address, uint32_t shot3Address, Action act) {
        return WriteRoute{shot0Address, shot3Address, (shot3Address - shot0Address) / 3,
                          WriteRoute::kStoreWord, nullptr, act};
    };
    // The same register of every stream, or of every stream but the first.
    auto everyStream = [](uint32_t stream1Address, bool (*accepts)(int32_t), Action act) {
        return WriteRoute{stream1Address, stream1Address + kStreams, kStreamRegisterStride,
                          WriteRoute::kStoreWord, accepts, act};
    };
    auto laterStreams = [](uint32_t stream1Address, Action act) {
        return WriteRoute{stream1Address + kStreamRegisterStride, stream1Address + kStreams,
                          kStreamRegisterStride, WriteRoute::kStoreWord, nullptr, act};
    };
    auto stream1Only = [](uint32_t address, bool (*accepts)(int32_t), Action act) {
        return WriteRoute{address, address, 4, WriteRoute::kStoreWord, accepts, act};
    };
    const Action format = runAction<&StreamFormatArea::writeStreamFormat>;
    const Action frameFactor1 = runAction<&StreamFormatArea::writeStream1FrameFactor>;

    // One table for every handled camera register, a section per area; an address that
    // no row takes is stored as written. Rows never overlap.
    static const WriteRoute kRoutes[] = {
        // Acquisition.
        command(REG_ACQUISITION_START, runAction<&AcquisitionArea::writeStart>),
        command(REG_ACQUISITION_STOP, runAction<&AcquisitionArea::writeStop>),
        stored(REG_PIXEL_FORMAT, runAction<&AcquisitionArea::writePixelFormat>),
        stored(REG_SENSOR_FLIP_1, runAction<&AcquisitionArea::writeFlip>),
        stored(REG_SENSOR_FLIP_0, runAction<&AcquisitionArea::writeFlip>),
        stored(REG_GVSP_PAYLOAD, runAction<&AcquisitionArea::writeGvspPayload>),

        // Stream format and the encoder streams.
        everyStream(REG_STREAM_RESOLUTION, isResolutionCode, format),
        everyStream(REG_STREAM_ENCODE_TYPE, nullptr, format),
        everyStream(REG_STREAM_DECIMATION, isNonNegative, format),
        everyStream(REG_STREAM_OFFSET_X, isNonNegative, format),
        everyStream(REG_STREAM_OFFSET_Y, isNonNegative, format),
        everyStream(REG_STREAM_WIDTH, isNonNegative, format),
        everyStream(REG_STREAM_HEIGHT, isNonNegative, format),
        stored(REG_STREAM_FRAME_FACTOR_NUM, frameFactor1),
        stored(REG_STREAM_FRAME_FACTOR_DEN, frameFactor1),
        laterStreams(REG_STREAM_FRAME_FACTOR_NUM, format),
        laterStreams(REG_STREAM_FRAME_FACTOR_DEN, format),
        everyStream(REG_STREAM_ENABLE, nullptr, format),
        stream1Only(REG_STREAM_SOURCE_WIDTH, isNonNegative, format),
        stream1Only(REG_STREAM_SOURCE_HEIGHT, isNonNegative, format),
        everyStream(REG_STREAM_QUALITY, nullptr, runAction<&StreamFormatArea::writeQuality>),
        everyStream(REG_STREAM_RATE_CONTROL, nullptr, format),
        everyStream(REG_STREAM_BITRATE, nullptr, format),
        everyStream(REG_STREAM_VBR_MIN_BITRATE, nullptr, format),
        everyStream(REG_STREAM_VBR_MAX_BITRATE, nullptr, format),
        stored(REG_PIP_ENABLE, runAction<&StreamFormatArea::_writeReg_PIPEn>),
        command(REG_PIP_RESTART, runAction<&StreamFormatArea::_restartPip>),

        // RTSP streaming.
        command(REG_RTSP_RESTART, runAction<&StreamingArea::writeRestart>),
        command(REG_RTSP_STOP, runAction<&StreamingArea::writeStop>),
        command(REG_RTSP_START, runAction<&StreamingArea::writeStart>),

        // The device itself.
        command(REG_NTP_SYNC, runAction<&DeviceArea::writeNtpSync>),
        stored(REG_USER_ACCOUNT, runAction<&DeviceArea::writeUserAccount>),
        command(REG_DEVICE_RESET, runAction<&DeviceArea::writeDeviceReset>),
        command(REG_RESYNC_REQUEST, runAction<&DeviceArea::writeResyncRequest>),

        // Capture commands (the command record itself is taken before this table).
        stored(REG_CHUNK_ENABLE, runAction<&CaptureCommandArea::writeChunkEnable>),
        command(REG_CAPTURE_COMMAND_CLEAR, runAction<&CaptureCommandArea::writeClear>),
        stored(REG_CAPTURE_COMMAND_PARAM, runAction<&CaptureCommandArea::writeParameter>),

        // User sets. The selector names a set that exists: the factory set or one of the
        // three that a save may write.
        stored(REG_CUR_USER_SET, runAction<&UserSetArea::writeCurrentUserSet>),
        {REG_USER_SET_SELECTOR, REG_USER_SET_SELECTOR, 4, WriteRoute::kStoreWord, isUserSet, storeOnly},
        command(REG_USER_SET_LOAD, runAction<&UserSetArea::writeLoad>),
        command(REG_USER_SET_SAVE, runAction<&UserSetArea::writeSave>),

        // Trigger modes, exposure and gain through the FPGA. The exposure and the gain
        // are dropped, not stored, while their automatic control is on.
        storedByAction(REG_EXPOSURE_TIME, runAction<&TriggerArea::writeExposureTime>),
        command(REG_TRIGGER_SOFTWARE, runAction<&TriggerArea::writeTriggerSoftware>),
        stored(REG_TRIGGER_ACTIVATION, runAction<&TriggerArea::writeTriggerActivation>),
        stored(REG_FPGA_TIMER_5000, runAction<&TriggerArea::writeFpgaTimer>),
        stored(REG_FPGA_TIMER_9000, runAction<&TriggerArea::writeFpgaTimer>),
        stored(REG_PSEUDO_MULTISHOT_COUNT, runAction<&TriggerArea::writePseudoMultishotCount>),
        stored(REG_FRAME_DETECTOR_DELAY, runAction<&TriggerArea::writeFrameDetectorDelay>),
        stored(REG_TRIGGER_MODE, runAction<&TriggerArea::writeTriggerMode>),
        stored(REG_MULTI_EXPOSURE_CONTROL, runAction<&TriggerArea::writeMultiExposureControl>),
        everyShot(REG_MULTI_EXPOSURE_TIME_0, REG_MULTI_EXPOSURE_TIME_3,
                  runAction<&TriggerArea::writeMultiExposureTime>),
        everyShot(REG_MULTI_EXPOSURE_GAIN_0, REG_MULTI_EXPOSURE_GAIN_3,
                  runAction<&TriggerArea::writeMultiExposureGain>),
        storedByAction(REG_GAIN, runAction<&TriggerArea::writeGain>),
        stored(REG_IO2_INVERTER, runApply<&TriggerArea::_applyIoOutputs>),
        stored(REG_IO2_SOURCE, runApply<&TriggerArea::_applyIoOutputs>),
        stored(REG_IO3_INVERTER, runApply<&TriggerArea::_applyIoOutputs>),
        stored(REG_IO3_SOURCE, runApply<&TriggerArea::_applyIoOutputs>),
        // Serial port and external lens. The lens keeps the registers it was last told
        // (mode, axes, startup preset) itself; the transfer buffers are plain stores.
        command(REG_EXT_LENS_CONNECT, runAction<&SerialArea::writeLensConnect>),
        storedByAction(REG_EXT_LENS_MODE, runAction<&SerialArea::writeLensMode>),
        command(REG_EXT_LENS_TYPE, runAction<&SerialArea::writeLensType>),
        {REG_EXT_LENS_AXIS0, REG_EXT_LENS_AXIS2, 4, WriteRoute::kByAction, nullptr,
         runAction<&SerialArea::writeLensAxis>},
        command(REG_EXT_LENS_RESET, runAction<&SerialArea::writeLensReset>),
        command(REG_EXT_LENS_PRESET_LOAD, runAction<&SerialArea::writeLensPresetLoad>),
        command(REG_EXT_LENS_PRESET_SAVE, runAction<&SerialArea::writeLensPresetSave>),
        storedByAction(REG_EXT_LENS_STARTUP_PRESET, runAction<&SerialArea::writeLensStartupPreset>),
        command(REG_UART_READ, runAction<&SerialArea::writeUartRead>),
        command(REG_UART_WRITE, runAction<&SerialArea::writeUartWrite>),
        stored(REG_UART_BAUD_RATE, runAction<&SerialArea::writeBaudRate>),
        // Image registers.
        stored(REG_AWB_AUTO, runAction<&ImageArea::writeAwbAuto>),

        // Image, lens, window and accessory registers.
        stored(REG_WB_GAIN_R, runLibraryApply<&ImageArea::_applyWbGains>),
        stored(REG_WB_GAIN_G, runLibraryApply<&ImageArea::_applyWbGains>),
        stored(REG_WB_GAIN_B, runLibraryApply<&ImageArea::_applyWbGains>),
        stored(REG_WDR_ENABLE, runAction<&ImageArea::writeWdrEnable>),
        stored(REG_WDR_STRENGTH, runAction<&ImageArea::writeWdrStrength>),
        stored(REG_SHARPNESS, runAction<&ImageArea::writeSharpness>),
        stored(REG_AWB_MODE, runAction<&ImageArea::writeAwbMode>),
        stored(REG_AWB_METHOD, runAction<&ImageArea::writeAwbMethod>),
        stored(REG_SATURATION, runAction<&ImageArea::writeSaturation>),
        stored(REG_AE_TARGET, runLibraryApply<&ImageArea::_applyAeTarget>),
        stored(REG_AE_METERING_MODE, storeOnly),
        stored(REG_AE_METERING_ROW, storeOnly),
        stored(REG_AE_METERING_COLUMN, storeOnly),
        stored(REG_AE_METERING_TILE_EN, runApply<&ImageArea::_writeReg_meteringTile>),
        stored(REG_DAY_NIGHT_AUTO, runApply<&ImageArea::_resetDayNight>),
        stored(REG_FILTER_SWITCHER, runApply<&ImageArea::_writeReg_filterSwitcher>),
        stored(REG_ZOOM, runAction<&LensArea::writeZoomFocus>),
        stored(REG_FOCUS, runAction<&LensArea::writeZoomFocus>),
        stored(REG_FOCUS_OFFSET, runAction<&LensArea::writeFocusOffset>),
        stored(REG_IRIS, runAction<&LensArea::writeIris>),
        command(REG_LENS_APPLY, runAction<&LensArea::writeApply>),
        stored(REG_LENS_PRESET_INDEX, storeOnly),
        command(REG_LENS_PRESET_LOAD, runAction<&LensArea::writePresetLoad>),
        command(REG_LENS_PRESET_SAVE, runAction<&LensArea::writePresetSave>),
        stored(REG_LENS_PRESET_CURRENT, runAction<&LensArea::writePresetCurrent>),
        {REG_DPTZ_BUF2_X, REG_DPTZ_BUF2_HEIGHT, 4, WriteRoute::kStoreWord, nullptr,
         runApply<&WindowArea::_applyDptzBuffer2>},
        {REG_DPTZ_BUF1_X, REG_DPTZ_BUF1_HEIGHT, 4, WriteRoute::kStoreWord, nullptr,
         runApply<&WindowArea::_applyDptzBuffer1>},
        {REG_THERMAL_MANUAL_RANGE, REG_THERMAL_SPAN_MODE, 4, WriteRoute::kStoreWord, nullptr,
         runApply<&WindowArea::_mirrorThermalRange>},
        stored(REG_GPIO40_OUTPUT, runAction<&WindowArea::writeGpio40Output>),
        stored(REG_COLOR_MATRIX_SCALE, runLibraryApply<&ImageArea::_applyColorMatrix>),
        stored(REG_SPI_ADDRESS, storeOnly),
        stored(REG_SPI_VALUE, storeOnly),
        command(REG_SPI_READ, runAction<&WindowArea::writeSpiRead>),
        command(REG_SPI_WRITE, runAction<&WindowArea::writeSpiWrite>),
    };
    for (const WriteRoute& route : kRoutes) {
        if (address >= route.first && address <= route.last &&
            (address - route.first) % route.stride == 0)
            return &route;
    }
    return nullptr;
}

int RegisterActions::write(RegisterMap& map, uint32_t address, const void* data, uint32_t length)
{
    if (address == REG_CAPTURE_COMMAND)
        return m_captureCommands.writeCommand(data, length);
    const WriteRoute* route = _findWriteRoute(address);
    // A value cut short is no value: taking its missing bytes as zeros would act on a
    // value nobody sent (a user-account write of nothing deleting the accounts).
    const uint32_t needed = route != nullptr ? sizeof(int32_t) : 1;
    if (length < needed) {
        dlog::print("write reg | addr = %x: %u bytes, short of the register's %u: refused", address,
                    length, needed);
        return -1;
    }
    if (route == nullptr)
        return map.writeBytes(address, data, length);

    const int32_t value = firstWord(data, length);
    if (route->accepts != nullptr && !route->accepts(value)) {
        dlog::print("write reg | addr = %x: value %d is refused", address, value);
        return -1;
    }
    if (route->storage == WriteRoute::kStoreWord)
        map.setValue(address, static_cast<uint32_t>(value));
    return route->act(*this, map, address, value);
}
