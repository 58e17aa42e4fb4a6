// Stream format registers: load and store of the stream configuration, stream geometry,
// the deferred encoder rebuild, and the stream hooks and actions.
#include "service/areas/StreamFormatArea.h"

#include "aaa/ImageLibGate.h"
#include "log/Log.h"
#include "platform/ImageLib.h"
#include "registers/Registers.h"
#include "service/areas/StreamGeometry.h"
#include "util/SafeMath.h"

#include <cmath>

namespace {

// Keeps the stream registers, the StreamConfig objects of the encoder set-up and the running
// encoder in step. A format write loads the registers into the configuration, works out the
// geometry, stores the result back and sets needUpdateVideoFormat; _writeReg_steramFormat later
// carries it to the encoder. The read hooks go from configuration to registers, so a mirrored
// value that was changed only in its register is lost at the next such read. Stream 1's frame
// factor has its own path, which applies it at once.
constexpr uint32_t kPixelRateMax = 0x0FF1A400;

// The stream registers that mirror a StreamConfig field one to one (the enable word is
// a bool and handled on its own).
struct StreamField {
    // The same register of the other streams is found from this one with streamRegister().
    uint32_t stream1Address;
    int32_t StreamConfig::*field;
    // When true, load and store skip the field for the streams after the first, which keep what
    // their configuration holds.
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
    // Has to come first: every comparison with NaN is false, so it would fall through to the cast.
    if (std::isnan(value))
        return 0;
    if (value >= 2147483647.0)
        return INT32_MAX;
    if (value <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

// The division drops the offset inside a stream's block, so every register of one block gives the
// same index: one stride past REG_STREAM_RESOLUTION is index 1. The address must not lie below
// that register, or the subtraction wraps.
int streamIndexOf(uint32_t address)
{
    return static_cast<int>((address - REG_STREAM_RESOLUTION) / kStreamRegisterStride);
}

} // namespace

StreamFormatArea::StreamFormatArea(EncoderSetup& encoder, VideoControl& video,
                                   const StreamFormatState& state)
    : m_encoder(encoder)
    , m_video(video)
    , m_state(state)
{
}

void StreamFormatArea::loadStreamConfig(const RegisterMap& map)
{
    // Registers count streams from 1 and the encoder set-up from 0, hence s - 1.
    for (int s = 1; s <= kServedStreams; ++s) {
        StreamConfig& config = m_encoder.stream(s - 1);
        for (const StreamField& field : kStreamFields) {
            if (s == 1 || !field.stream1Only)
                config.*field.field = signedValue(map, streamRegister(field.stream1Address, s));
        }
        config.enable = map.getValue(streamRegister(REG_STREAM_ENABLE, s)) != 0;
    }
}

void StreamFormatArea::storeStreamConfig(RegisterMap& map)
{
    for (int s = 1; s <= kServedStreams; ++s) {
        const StreamConfig& config = m_encoder.stream(s - 1);
        for (const StreamField& field : kStreamFields) {
            if (s == 1 || !field.stream1Only)
                map.setValue(streamRegister(field.stream1Address, s),
                             static_cast<uint32_t>(config.*field.field));
        }
        map.setValue(streamRegister(REG_STREAM_ENABLE, s), config.enable ? 1 : 0);
    }
}

void StreamFormatArea::_updateStreamGeometry(RegisterMap& map)
{
    const uint32_t mask = stream_geometry::updateStreamGeometry(
        m_encoder.modelCode(), m_encoder.stream(0), m_encoder.stream(2));
    // The mask is not a StreamConfig field, so storeStreamConfig does not cover it and it is
    // written separately.
    map.setValue(REG_STREAM3_RESOLUTION_MASK, mask);
    storeStreamConfig(map);
}

void StreamFormatArea::_writeReg_steramFormat(RegisterMap& map)
{
    if (!m_state.needUpdateVideoFormat)
        return;
    dlog::print("\t\t\t_writeReg_steramFormat()");
    applyStreamFormatSteps(map);
    // Cleared only after the steps, and also in HDMI mode, where they return early. Without a new
    // format write the next call does nothing.
    m_state.needUpdateVideoFormat = false;
}

void StreamFormatArea::applyStreamFormatSteps(RegisterMap& map)
{
    // The HDMI set-up is fixed: stream-format changes never reach its encoder.
    if (m_state.hdmiMode == 1)
        return;
    // Runs before setupStreams so that the configuration and the registers already hold the final
    // geometry when the streams are set up.
    _updateStreamGeometry(map);
    if (m_state.thermalFeed)
        m_video.startFeed();
    // Capture stays paused while the streams are set up; every path that pauses it has to resume
    // it, or no capture follows.
    m_video.setCapturePaused(true);
    m_encoder.setupStreams();
    m_video.setCapturePaused(false);
    const uint32_t aeOff[4] = {};
    // Both calls run whatever the first one returns, and an AE error takes precedence: -1 from AE
    // and 0 from AWB report -1.
    aaa::callImageLib("AE and AWB reset", [&] {
        const int ae = img_enable_ae(aeOff, 0xFFFF);
        const int awb = img_set_awb_mode(10, 0xFFFF);
        return ae < 0 ? ae : awb;
    });
    map.setValue(REG_ACQUISITION_STATUS, 0);
}

void StreamFormatArea::applyStream1FrameFactor(const RegisterMap& map)
{
    const int32_t numerator = signedValue(map, REG_STREAM_FRAME_FACTOR_NUM);
    const int32_t denominator = signedValue(map, REG_STREAM_FRAME_FACTOR_DEN);
    // The configuration is updated along with the hardware; otherwise the next storeStreamConfig
    // would put the old factor back into the registers.
    m_encoder.stream(0).frameFactorNum = numerator;
    m_encoder.stream(0).frameFactorDen = denominator;
    m_video.setFrameRatePattern(numerator, denominator);
    m_encoder.setFrameFactor(0, numerator, denominator);
}

// The written value itself is not used: every stream register is read from the map, so the write
// must already be stored there when this runs.
int StreamFormatArea::writeStreamFormat(RegisterMap& map, uint32_t, int32_t)
{
    // Readers see the new values and their geometry at once; the encoder gets them at
    // the next acquisition start, so a host can change several registers first.
    loadStreamConfig(map);
    _updateStreamGeometry(map);
    m_state.needUpdateVideoFormat = true;
    dlog::print("m_needUpdateVideoFormat = true");
    return 0;
}

int StreamFormatArea::writeStream1FrameFactor(RegisterMap& map, uint32_t, int32_t)
{
    applyStream1FrameFactor(map);
    return 0;
}

int StreamFormatArea::writeQuality(RegisterMap&, uint32_t address, int32_t value)
{
    // One action serves the quality registers of all streams; the address tells which stream is
    // meant.
    m_encoder.setQuality(streamIndexOf(address), value);
    return 0;
}

int StreamFormatArea::_writeReg_PIPEn(RegisterMap& map, uint32_t, int32_t value)
{
    // PIP is stream 3 in the registers and index 2 in the encoder set-up. The switch itself is
    // passed on at once, while the stream set-up waits for the next _writeReg_steramFormat.
    const bool pip = value != 0;
    m_encoder.setPipEnabled(pip);
    dlog::level('I', "\t\t\t\t_writeReg_PIPEn() %d\n", pip ? 1 : 0);
    map.setValue(streamRegister(REG_STREAM_ENABLE, 3), pip ? 1 : 0);
    // Kept in step with the register: the set-up stores the configuration back over the
    // stream registers and would otherwise undo the PIP stream's enable.
    m_encoder.stream(2).enable = pip;
    m_state.needUpdateVideoFormat = true;
    return 0;
}

int StreamFormatArea::_restartPip(RegisterMap& map, uint32_t, int32_t)
{
    m_encoder.execute("/usr/local/bin/test_encode_generic --stop-multi 0~4", true);
    m_encoder.execute("/usr/local/bin/test_encode_generic --multi-chan-cfg /root/pip.lua "
                      "--hdmi 1080p --raw-capture 1 --enc-raw-yuv 1",
                      true);
    // Applies the format directly, after the stop and the start, instead of waiting for the flag.
    // The flag is left as it was, so a pending change still runs the steps again later.
    applyStreamFormatSteps(map);
    return 0;
}

void StreamFormatArea::hookStreamRegisters(RegisterMap& map)
{
    // Refreshes every served stream, whichever stream's register is being read.
    storeStreamConfig(map);
    // The IDR interval is the encoder's own: the driver tells it for each stream.
    for (int s = 1; s <= kServedStreams; ++s) {
        platform::IavStreamGop gop{};
        gop.streamId = static_cast<uint32_t>(s - 1);
        const bool known = m_video.queryStreamGop(gop) >= 0;
        // Counted in frames: a GOP of 30 with an IDR interval of 2 gives 60. A stream whose query
        // fails shows 0, not an old value.
        map.setValue(streamRegister(REG_STREAM_GOV_LENGTH, s), known ? gop.n * gop.idrInterval : 0);
    }
}

void StreamFormatArea::hookWidth(RegisterMap& map)
{
    const uint32_t width = divideOrZero(map.getValue(REG_SENSOR_WIDTH),
                                        map.getValue(REG_STREAM_DECIMATION));
    // Rounds down to a multiple of 16: a sensor width of 3000 with decimation 2 gives 1500, shown
    // as 1488.
    map.setValue(REG_WIDTH, width / 16 * 16);
}

void StreamFormatArea::hookHeight(RegisterMap& map)
{
    const uint32_t height = divideOrZero(map.getValue(REG_SENSOR_HEIGHT),
                                         map.getValue(REG_STREAM_DECIMATION));
    // Rounds down to an even number of lines: 1083 with decimation 2 gives 541, shown as 540.
    map.setValue(REG_HEIGHT, height / 2 * 2);
}

void StreamFormatArea::hookPixelRateMax(RegisterMap& map)
{
    // Written again on each hooked read, so the constant replaces anything stored in the register
    // meanwhile.
    map.setValue(REG_PIXEL_RATE_MAX, kPixelRateMax);
}

void StreamFormatArea::hookPixelRate(RegisterMap& map)
{
    // Brings the registers up to the configuration first, since the sum below is taken from the
    // registers.
    storeStreamConfig(map);
    int32_t rate = 0;
    for (int s = 1; s <= kServedStreams; ++s) {
        if (map.getValue(streamRegister(REG_STREAM_ENABLE, s)) == 0)
            continue;
        const float width = static_cast<float>(signedValue(map, streamRegister(REG_STREAM_WIDTH, s)));
        const float height = static_cast<float>(signedValue(map, streamRegister(REG_STREAM_HEIGHT, s)));
        const float numerator =
            static_cast<float>(signedValue(map, streamRegister(REG_STREAM_FRAME_FACTOR_NUM, s)));
        const float denominator =
            static_cast<float>(signedValue(map, streamRegister(REG_STREAM_FRAME_FACTOR_DEN, s)));
        // Pixels per second at a base of 30 frames: 1920x1080 with factor 1/2 gives 2073600 * 30 *
        // 0.5 = 31104000. The factor is divided as floats because 1/2 in integers would be 0.
        const double streamRate = static_cast<double>(width * height) * 30.0 *
                                  static_cast<double>(numerator / denominator);
        // The running total is limited after each stream, so it stops at 2147483647 instead of
        // overflowing. A positive numerator over 0 is infinite and ends at that limit too.
        rate = saturatingInt32(streamRate + static_cast<double>(rate));
    }
    map.setValue(REG_PIXEL_RATE, static_cast<uint32_t>(rate));
}
