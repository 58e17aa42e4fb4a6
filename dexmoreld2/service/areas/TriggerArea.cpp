// Trigger, exposure and gain registers: the FPGA and sensor writes behind them.
#include "service/areas/TriggerArea.h"

#include "capture/FrameDetector.h"
#include "log/Log.h"
#include "platform/Clock.h"
#include "registers/Registers.h"

#include <array>

namespace {

// The gain table: rows of {threshold in hundredths, code}. A gain g takes the code of the
// last row whose threshold is at or below it. The sensor's gain is a coarse factor f (one
// of seven) times a fine code of 2048 per unity, so within a segment the code rises by a
// fixed step and the threshold follows 100 x f x code / 2048, kept just below it so that
// a gain never gets a code larger than it asks for.
struct GainRow {
    uint16_t threshold;
    uint16_t code;
};

struct GainSegment {
    uint16_t firstRow;
    uint16_t lastRow;
    uint16_t firstThreshold;
    uint16_t lastThreshold;
    uint16_t factorTenths; // coarse factor x 10
    uint16_t firstCode;
    uint16_t step;
};

constexpr GainSegment kGainSegments[] = {
    {0, 42, 100, 149, 10, 2049, 24},      {43, 85, 150, 199, 15, 2058, 16},
    {86, 148, 201, 298, 20, 2067, 16},    {149, 234, 300, 399, 30, 2052, 8},
    {235, 361, 401, 598, 40, 2061, 8},    {362, 447, 600, 799, 60, 2054, 8},
    {448, 4285, 803, 12793, 80, 2063, 8},
};
constexpr size_t kGainRows = 4287;
// Only the upper bound of the last segment's last row.
constexpr GainRow kGainTableEnd = {12796, 32767};

constexpr std::array<GainRow, kGainRows> makeGainTable()
{
    std::array<GainRow, kGainRows> table{};
    for (const GainSegment& segment : kGainSegments) {
        uint32_t previous = 0;
        for (uint32_t row = segment.firstRow; row <= segment.lastRow; ++row) {
            const uint32_t code = segment.firstCode + segment.step * (row - segment.firstRow);
            // floor(100 x f x code / 2048 - 0.05), in integers: hundredths x 20480.
            uint32_t threshold = (100u * segment.factorTenths * code - 1024) / 20480;
            if (row == segment.firstRow) {
                threshold = segment.firstThreshold;
            } else {
                // Rises by one to four a row and leaves room for the rows still to come.
                const uint32_t roomAbove = segment.lastThreshold - (segment.lastRow - row);
                threshold = threshold > previous + 4 ? previous + 4 : threshold;
                threshold = threshold > roomAbove ? roomAbove : threshold;
                threshold = threshold <= previous ? previous + 1 : threshold;
            }
            table[row] = {static_cast<uint16_t>(threshold), static_cast<uint16_t>(code)};
            previous = threshold;
        }
    }
    table[kGainRows - 1] = kGainTableEnd;
    return table;
}

constexpr std::array<GainRow, kGainRows> kGainTable = makeGainTable();

constexpr bool rowIs(size_t row, uint16_t threshold, uint16_t code)
{
    return kGainTable[row].threshold == threshold && kGainTable[row].code == code;
}

static_assert(rowIs(0, 100, 2049) && rowIs(1, 101, 2073) && rowIs(42, 149, 3057) &&
                  rowIs(43, 150, 2058) && rowIs(85, 199, 2730) && rowIs(86, 201, 2067) &&
                  rowIs(148, 298, 3059) && rowIs(149, 300, 2052) && rowIs(234, 399, 2732) &&
                  rowIs(235, 401, 2061) && rowIs(361, 598, 3069) && rowIs(362, 600, 2054) &&
                  rowIs(447, 799, 2734) && rowIs(448, 803, 2063) && rowIs(4285, 12793, 32759) &&
                  rowIs(4286, 12796, 32767),
              "the gain table's boundary rows");

constexpr bool gainTableRises()
{
    for (size_t row = 1; row < kGainRows; ++row) {
        if (kGainTable[row].threshold <= kGainTable[row - 1].threshold)
            return false;
    }
    return true;
}
static_assert(gainTableRises(), "gain thresholds rise strictly");

// The FPGA's multi-exposure control word and its trigger activation.
constexpr uint32_t kMultiExposureControlAddress = 0x0000;
constexpr uint32_t kTriggerActivationAddress = 0x8000;
constexpr uint32_t kTimer5000Group = 0x5000;
constexpr uint32_t kTimer9000Group = 0x9000;
// Multi-exposure registers of shot k lie k x this above those of shot 0.
constexpr uint32_t kShotRegisterStride = REG_MULTI_EXPOSURE_TIME_1 - REG_MULTI_EXPOSURE_TIME_0;
static_assert(REG_MULTI_EXPOSURE_GAIN_3 - REG_MULTI_EXPOSURE_GAIN_0 == 3 * kShotRegisterStride,
              "the shots' registers are evenly spaced");
constexpr uint32_t kShots = 4;

// The FPGA's trigger line is held for this long by a pulse.
constexpr int64_t kTriggerPulseNs = 10000;
// After a change to the multi-exposure mode frames reach the sink this much later than
// after one to the single-exposure mode (300 ms after the set-up instead of 200).
constexpr int64_t kMultiExposureHoldOffMs = 100;
// A dummy-exposure request no more than this after the last one that ran is dropped.
constexpr int64_t kDummyCaptureIntervalMs = 34;

uint32_t shotOf(uint32_t address, uint32_t shot0Address)
{
    return (address - shot0Address) / kShotRegisterStride;
}

} // namespace

TriggerArea::TriggerArea(EncoderSetup& encoder, VideoControl& video)
    : m_encoder(encoder)
    , m_video(video)
{
}

uint16_t TriggerArea::gainCode(uint32_t gain)
{
    if (gain < kGainTable.front().threshold || gain >= kGainTableEnd.threshold)
        return kNoGainCode;
    // The table is short enough that a linear search costs less than a frame's statistics.
    for (size_t row = 0; row + 1 < kGainRows; ++row) {
        if (kGainTable[row].threshold <= gain && gain < kGainTable[row + 1].threshold)
            return kGainTable[row].code != 0 ? kGainTable[row].code : kNoGainCode;
    }
    return kNoGainCode;
}

void TriggerArea::writeFpgaTime(uint32_t group, uint32_t value)
{
    const uint32_t ticks = (value > kMaxFpgaTime ? kMaxFpgaTime : value) * kFpgaTicksPerUnit;
    m_video.SPIWrite(1, (group | (ticks >> 16)) & 0xFFFF, ticks & 0xFFF0);
}

void TriggerArea::_applyGain(uint32_t gain)
{
    std::lock_guard<std::mutex> lock(m_modeMutex);
    _applyGainLocked(gain);
}

void TriggerArea::_applyGainLocked(uint32_t gain)
{
    dlog::print("gain val = %d\n", static_cast<int>(gain));
    const uint16_t code = gainCode(gain);
    switch (m_video.triggerMode()) {
    case 0:
    case 3:
    case 4:
        m_video.SPIWrite(0, kSensorGainRegister, code);
        break;
    case 1:
        m_video.SPIWrite(1, kGainGroup, code);
        break;
    default:
        break;
    }
}

void TriggerArea::applyExposure(uint32_t exposure)
{
    std::lock_guard<std::mutex> lock(m_modeMutex);
    _applyExposureLocked(exposure);
}

void TriggerArea::_applyExposureLocked(uint32_t exposure)
{
    if (m_video.triggerMode() != 2)
        writeFpgaTime(kExposureGroup, exposure);
}

void TriggerArea::_applyIoOutputs(RegisterMap& map)
{
    struct Output {
        uint32_t sourceRegister;
        uint32_t inverterRegister;
        uint32_t base; // off; +0x400 inverted; +0x800 exposure active; +0xC00 both
    };
    static constexpr Output kOutputs[] = {
        {REG_IO2_SOURCE, REG_IO2_INVERTER, 0x4000},
        {REG_IO3_SOURCE, REG_IO3_INVERTER, 0xA000},
    };
    for (const Output& output : kOutputs) {
        const uint32_t source = map.getValue(output.sourceRegister);
        const uint32_t inverted = map.getValue(output.inverterRegister) != 0 ? 0x400 : 0;
        if (source == 0)
            m_video.SPIWrite(1, output.base + inverted, 0);
        else if (source == 1)
            m_video.SPIWrite(1, output.base + 0x800 + inverted, 0);
    }
}

bool TriggerArea::_hasTriggerSwitch() const
{
    const int model = m_encoder.modelCode();
    return model != 'R' && model != 'S' && model != 'U' && model != 'V';
}

void TriggerArea::_runVinTool(const char* command)
{
    m_encoder.execute(command, true);
}

void TriggerArea::_applyTriggerActivation(uint32_t activation)
{
    m_video.SPIWrite(1, kTriggerActivationAddress, activation);
    if (activation == 0 || activation == 1)
        m_video.setTriggerEdge(static_cast<int>(activation));
}

void TriggerArea::_loadMultiExposureControl(uint32_t control)
{
    _runVinTool("/usr/local/bin/test_vin -x 22 -v 0");
    m_video.SPIWrite(1, kMultiExposureControlAddress, control);
    _runVinTool("/usr/local/bin/test_vin -x 22 -v 1");
    triggerPulse();
}

void TriggerArea::triggerPulse()
{
    const uint32_t mode = m_video.triggerMode();
    if (mode == 3 || mode == 4) {
        m_video.softwareTrigger();
        return;
    }
    _runVinTool("/usr/local/bin/test_vin -x 23 -v 1");
    platform::sleepFor(kTriggerPulseNs);
    _runVinTool("/usr/local/bin/test_vin -x 23 -v 0");
}

void TriggerArea::_setTriggerMode(RegisterMap& map, uint32_t mode)
{
    std::lock_guard<std::mutex> lock(m_modeMutex);
    // Also restarts the capture loops' window of dummy-frame checks.
    m_video.setTriggerMode(mode);
    dlog::print("trigger mode ======================== %d\n", static_cast<int>(mode));
    _runVinTool("/usr/local/bin/test_vin -x 22 -v 0");

    if (mode == 0 || mode == 3 || mode == 4) {
        m_video.setPseudoMultishotFrames(map.getValue(REG_PSEUDO_MULTISHOT_COUNT), true);
        if (_hasTriggerSwitch())
            _runVinTool("/usr/local/bin/test_vin -x 107 -v 0");
        writeFpgaTime(kExposureGroup, map.getValue(REG_EXPOSURE_TIME));
        // Unlike _applyGain, the sensor and the FPGA's single gain both get the code.
        const uint32_t gain = map.getValue(REG_GAIN);
        dlog::print("gain val = %d\n", static_cast<int>(gain));
        const uint16_t code = gainCode(gain);
        m_video.SPIWrite(0, kSensorGainRegister, code);
        m_video.SPIWrite(1, kGainGroup, code);
    } else {
        if (_hasTriggerSwitch())
            _runVinTool("/usr/local/bin/test_vin -x 107 -v 1");
        _runVinTool("/usr/local/bin/test_vin -x 23 -v 0");
        _applyTriggerActivation(map.getValue(REG_TRIGGER_ACTIVATION));
        if (mode == 1) {
            _loadMultiExposureControl(1);
            writeFpgaTime(kExposureGroup, map.getValue(REG_EXPOSURE_TIME));
            _applyGainLocked(map.getValue(REG_GAIN));
            m_video.setFrameHoldOffMark(platform::monotonicMs());
        } else if (mode == 2) {
            _loadMultiExposureControl(map.getValue(REG_MULTI_EXPOSURE_CONTROL));
            for (uint32_t shot = 0; shot < kShots; ++shot) {
                writeFpgaTime(kExposureGroup + shot * kShotStride,
                              map.getValue(REG_MULTI_EXPOSURE_TIME_0 + shot * kShotRegisterStride));
            }
            for (uint32_t shot = 0; shot < kShots; ++shot) {
                const uint32_t gain = map.getValue(REG_MULTI_EXPOSURE_GAIN_0 + shot * kShotRegisterStride);
                m_video.SPIWrite(1, kGainGroup + shot * kShotStride, gainCode(gain));
            }
            m_video.setFrameHoldOffMark(platform::monotonicMs() + kMultiExposureHoldOffMs);
        }
    }
    _runVinTool("/usr/local/bin/test_vin -x 22 -v 1");
}

// The exposure and the gain belong to the automatic exposure while it is on: a client's
// write then is dropped, not stored for later.
int TriggerArea::writeExposureTime(RegisterMap& map, uint32_t address, int32_t value)
{
    if (map.getValue(REG_EXPOSURE_AUTO) != 0)
        return 0;
    // The client's value is kept even where the FPGA write has to clamp it.
    map.setValue(address, static_cast<uint32_t>(value));
    applyExposure(static_cast<uint32_t>(value));
    return 0;
}

int TriggerArea::writeGain(RegisterMap& map, uint32_t address, int32_t value)
{
    if (map.getValue(REG_GAIN_AUTO) != 0)
        return 0;
    map.setValue(address, static_cast<uint32_t>(value));
    _applyGain(static_cast<uint32_t>(value));
    return 0;
}

int TriggerArea::writeTriggerSoftware(RegisterMap&, uint32_t, int32_t)
{
    triggerPulse();
    return 0;
}

int TriggerArea::writeTriggerActivation(RegisterMap&, uint32_t, int32_t value)
{
    _applyTriggerActivation(static_cast<uint32_t>(value));
    return 0;
}

int TriggerArea::writeFpgaTimer(RegisterMap&, uint32_t address, int32_t value)
{
    writeFpgaTime(address == REG_FPGA_TIMER_5000 ? kTimer5000Group : kTimer9000Group,
                  static_cast<uint32_t>(value));
    return 0;
}

int TriggerArea::writePseudoMultishotCount(RegisterMap&, uint32_t, int32_t value)
{
    // A burst under way keeps its count; the next trigger's burst takes the new one.
    m_video.setPseudoMultishotFrames(static_cast<uint32_t>(value), false);
    return 0;
}

int TriggerArea::writeFrameDetectorDelay(RegisterMap&, uint32_t, int32_t value)
{
    m_video.setFrameDetectorDelay(FrameDetector::delayForFrames(static_cast<uint32_t>(value)));
    return 0;
}

int TriggerArea::writeTriggerMode(RegisterMap& map, uint32_t, int32_t value)
{
    _setTriggerMode(map, static_cast<uint32_t>(value));
    return 0;
}

int TriggerArea::writeMultiExposureControl(RegisterMap&, uint32_t, int32_t value)
{
    _loadMultiExposureControl(static_cast<uint32_t>(value));
    return 0;
}

// Outside the multi-exposure mode the shots' registers are only kept: the next change to
// that mode writes all four.
int TriggerArea::writeMultiExposureTime(RegisterMap&, uint32_t address, int32_t value)
{
    if (m_video.triggerMode() == 2)
        writeFpgaTime(kExposureGroup + shotOf(address, REG_MULTI_EXPOSURE_TIME_0) * kShotStride,
                      static_cast<uint32_t>(value));
    return 0;
}

int TriggerArea::writeMultiExposureGain(RegisterMap&, uint32_t address, int32_t value)
{
    if (m_video.triggerMode() == 2)
        m_video.SPIWrite(1, kGainGroup + shotOf(address, REG_MULTI_EXPOSURE_GAIN_0) * kShotStride,
                         gainCode(static_cast<uint32_t>(value)));
    return 0;
}

void TriggerArea::hookFrameDetectorDelay(RegisterMap& map)
{
    map.setValue(REG_FRAME_DETECTOR_DELAY,
                 FrameDetector::framesForDelay(m_video.frameDetectorDelay()));
}

void TriggerArea::requestDummyCapture(bool second)
{
    if (!_hasTriggerSwitch())
        return;
    const int64_t nowMs = platform::monotonicMs();
    if (nowMs - m_lastDummyCaptureMs <= kDummyCaptureIntervalMs)
        return;
    dlog::print("\t\t\tdummy capture");
    m_lastDummyCaptureMs = nowMs;
    if (second) {
        dlog::print("SPI write : 0x7000 0x0000");
        m_video.SPIWrite(1, 0x7000, 0);
    } else {
        dlog::print("SPI write : 0x3000 0x0000");
        m_video.SPIWrite(1, 0x3000, 0);
    }
}
