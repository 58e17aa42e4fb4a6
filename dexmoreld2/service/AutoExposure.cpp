// The camera's own automatic exposure, colour-matrix scale, white-balance mirror and
// day/night switch.
#include "service/AutoExposure.h"

#include "aaa/ImageLibGate.h"
#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/ImageLib.h"
#include "registers/Registers.h"

#include <algorithm>
#include <cmath>

namespace {

// Night and day write these two fixed values both to REG_SATURATION and to the image library, so a
// day switch sets 64 whatever the register held before the night.
constexpr int32_t kNightSaturation = 0;
constexpr int32_t kDaySaturation = 64;
// The image library's channel mask of the saturation.
constexpr uint32_t kSaturationChannels = 1;
// A darker frame divides a correction as if it were this bright, so that a black picture
// asks for a large step rather than an infinite one.
constexpr double kDarkestLuma = 1.0;
constexpr double kBrightestLuma = 255.0;

// The relative error (target - luma) / luma times `value`, damped by REG_AE_STEP_LIMIT.
double correction(double target, double luma, double value, uint32_t damping)
{
    // With target 100, luma 50 and value 2000 the relative error is 1, so the undamped step is
    // 2000; damping 0 makes it 200, 1 makes it 400 and 2 makes it 800. A luma of 0 divides by 1
    // instead.
    const double step = (target - luma) / std::max(luma, kDarkestLuma) * value;
    switch (damping) {
    case 0: return step / 10;
    case 1: return step / 5;
    case 2: return step / 2.5;
    default: return step;
    }
}

// value + step truncated, then raised to `low`, then lowered to `high` (so `high` wins
// when the limits cross), in double precision: no step overflows the register.
uint32_t stepWithin(uint32_t value, double step, uint32_t low, uint32_t high)
{
    // Truncation applies to the sum, not the step: 10 + 1.9 gives 11, while 10 - 1.9 gives 8, so a
    // downward move may be rounded up in size.
    double next = std::trunc(static_cast<double>(value) + step);
    // The negated test also catches a NaN, which ends at `low`. Together with the next limit it
    // keeps the result within uint32_t, so the cast at the end is always defined.
    if (!(next >= low))
        next = low;
    if (next > high)
        next = high;
    return static_cast<uint32_t>(next);
}

} // namespace

// The registers the loop reads once per statistics frame.
struct AutoExposure::Snapshot {
    // The registers are read one after another, so a writer may get in between two reads. What
    // matters is that the steps of one update decide on the same values; nothing written during
    // the update shows up in here.
    explicit Snapshot(const RegisterMap& map)
        : target(map.getValue(REG_AE_TARGET))
        , exposureAuto(map.getValue(REG_EXPOSURE_AUTO) != 0)
        , exposureMin(map.getValue(REG_EXPOSURE_AUTO_MIN))
        , exposureMax(map.getValue(REG_EXPOSURE_AUTO_MAX))
        , gainAuto(map.getValue(REG_GAIN_AUTO) != 0)
        , gainMin(map.getValue(REG_GAIN_AUTO_MIN))
        , gainMax(map.getValue(REG_GAIN_AUTO_MAX))
        , period(map.getValue(REG_AE_PERIOD))
        , damping(map.getValue(REG_AE_STEP_LIMIT))
        , periodCounter(map.getValue(REG_AE_PERIOD_COUNTER))
        , meteringMode(map.getValue(REG_AE_METERING_MODE))
        , colorMatrixAuto(map.getValue(REG_COLOR_MATRIX_AUTO) != 0)
        , colorMatrixMin(map.getValue(REG_COLOR_MATRIX_AUTO_MIN))
        , colorMatrixMax(map.getValue(REG_COLOR_MATRIX_AUTO_MAX))
        , exposure(map.getValue(REG_EXPOSURE_TIME))
        , gain(map.getValue(REG_GAIN))
        , colorMatrixScale(map.getValue(REG_COLOR_MATRIX_SCALE))
        , triggerMode(map.getValue(REG_TRIGGER_MODE))
        , dayNightAuto(map.getValue(REG_DAY_NIGHT_AUTO) != 0)
        , toNight(map.getValue(REG_DAY_NIGHT_TO_NIGHT))
        , toDay(map.getValue(REG_DAY_NIGHT_TO_DAY))
        , dayNightFilter(map.getValue(REG_DAY_NIGHT_FILTER) != 0)
        , dayNightLensPreset(map.getValue(REG_DAY_NIGHT_LENS_PRESET) != 0)
        , dayPreset(map.getValue(REG_DAY_NIGHT_DAY_PRESET))
        , nightPreset(map.getValue(REG_DAY_NIGHT_NIGHT_PRESET))
        , dayNightOutput(map.getValue(REG_DAY_NIGHT_IO_OUTPUT))
        , dayNightSaturation(map.getValue(REG_DAY_NIGHT_SATURATION) != 0)
    {
        for (int row = 0; row < kTileRows; ++row)
            tileRows[row] = map.getValue(REG_AE_METERING_TILE_EN_C0 + 4 * row);
    }

    uint32_t target; // a brightness on the statistics' 0..255 scale
    bool exposureAuto;
    uint32_t exposureMin;
    uint32_t exposureMax;
    bool gainAuto;
    uint32_t gainMin;
    uint32_t gainMax;
    // Frames that are only counted between two updates; 0 updates on every counted frame.
    uint32_t period;
    uint32_t damping;
    uint32_t periodCounter;
    uint32_t meteringMode;
    // Only bits 0 to 11 of a row are looked at, one for each tile column.
    uint32_t tileRows[kTileRows];
    bool colorMatrixAuto;
    uint32_t colorMatrixMin;
    uint32_t colorMatrixMax;
    uint32_t exposure;
    uint32_t gain;
    uint32_t colorMatrixScale;
    // In mode 2 the exposure and gain steps are computed and logged but not written.
    uint32_t triggerMode;
    bool dayNightAuto;
    // Both thresholds are compared directly with REG_EXPOSURE_TIME, so they share its unit. A long
    // exposure stands for a dark scene.
    uint32_t toNight;
    uint32_t toDay;
    bool dayNightFilter;
    bool dayNightLensPreset;
    uint32_t dayPreset;
    uint32_t nightPreset;
    // 2 or 3 names the output to switch; another value leaves both outputs alone.
    uint32_t dayNightOutput;
    bool dayNightSaturation;
};

// Keeps references only, so the three areas must outlive this object; the service ensures that by
// declaring it after its RegisterActions.
AutoExposure::AutoExposure(TriggerArea& trigger, ImageArea& image, LensArea& lens)
    : m_trigger(trigger)
    , m_image(image)
    , m_lens(lens)
{
}

int AutoExposure::onStatistics(RegisterMap& map, const int32_t* tiles, int32_t gainR,
                               int32_t gainG, int32_t gainB, double brightness)
{
    const Snapshot registers(map);
    const double luma = _meteredBrightness(registers, tiles, brightness);
    // Metering on a frame too dark to measure: the frame does not count.
    if (registers.meteringMode == 1 && luma < 1.0)
        return 0;

    // With period 3 the counter is stored as 1, 2 and 3, and the fourth frame exceeds the period
    // and updates. A period lowered below the current counter makes the next counted frame update
    // at once.
    const uint32_t counter = registers.periodCounter + 1;
    if (registers.period >= counter) {
        map.setValue(REG_AE_PERIOD_COUNTER, counter);
        return 0;
    }
    // Reset before the steps, so that an early return below still starts a new full period.
    map.setValue(REG_AE_PERIOD_COUNTER, 0);

    // Judged on the exposure from the snapshot, before this update changes it, and even when the
    // brightness is already on target.
    _switchDayNight(map, registers);
    // A limit that applied replaces this update's exposure and gain steps.
    const bool limited = _enforceLimits(map, registers);
    if (!limited && !_stepExposureOrGain(map, registers, luma))
        return 0;
    // A scale that is exactly on target ends the update here, so the white-balance registers are
    // not mirrored on that frame.
    if (registers.colorMatrixAuto && !_stepColorMatrix(map, registers, luma))
        return 0;
    _mirrorWhiteBalance(map, gainR, gainG, gainB);
    return 0;
}

double AutoExposure::_meteredBrightness(const Snapshot& registers, const int32_t* tiles,
                                        double brightness)
{
    double luma = brightness;
    // Without tiles, or with no tile enabled, the frame's mean stands. Two enabled tiles of 40 and
    // 61 give 50.5; the fraction is kept for the step calculation.
    if (registers.meteringMode == 1 && tiles != nullptr) {
        int64_t sum = 0;
        int count = 0;
        for (int row = 0; row < kTileRows; ++row) {
            for (int column = 0; column < kTileColumns; ++column) {
                if ((registers.tileRows[row] >> column) & 1) {
                    sum += tiles[row * kTileColumns + column];
                    ++count;
                }
            }
        }
        if (count > 0)
            luma = static_cast<double>(sum) / count;
    }
    // Outside the scale (or not a number) the nearest end of it is the best guess.
    if (!(luma >= 0))
        return 0;
    return std::min(luma, kBrightestLuma);
}

// The thresholds are meant to leave a gap: with toNight 20000 and toDay 5000, an exposure of 10000
// switches nothing, which stops the settings from flapping. The hold-off is tested once, ahead of
// both comparisons.
void AutoExposure::_switchDayNight(RegisterMap& map, const Snapshot& registers)
{
    if (!registers.exposureAuto || !registers.dayNightAuto)
        return;
    if (platform::monotonicMs() - m_dayNightSwitchMs <= kDayNightHoldOffMs)
        return;
    // Neither side is remembered: while the exposure stays beyond a threshold, the same
    // settings are applied again each time the hold-off has passed.
    if (registers.exposure >= registers.toNight) {
        _applyDayNight(map, registers, true);
        // Taken after the settings were applied, so the time they needed does not eat into the
        // hold-off.
        m_dayNightSwitchMs = platform::monotonicMs();
        dlog::level('I', "      ------------------------ day => night");
    }
    if (registers.exposure <= registers.toDay) {
        _applyDayNight(map, registers, false);
        m_dayNightSwitchMs = platform::monotonicMs();
        dlog::level('I', "      ------------------------ night => day");
    }
}

void AutoExposure::_applyDayNight(RegisterMap& map, const Snapshot& registers, bool night)
{
    struct Output {
        uint32_t number;
        uint32_t sourceRegister;
        const char* exposureActive;
        const char* off;
    };
    static constexpr Output kOutputs[] = {
        {2, REG_IO2_SOURCE, "      IO2 : source = exposure active", "      IO2 : source = off"},
        {3, REG_IO3_SOURCE, "      IO3 : source = exposure active", "      IO3 : source = off"},
    };
    // Source 1 follows the exposure-active signal, 0 is off.
    const uint32_t from = night ? 0 : 1;
    for (const Output& output : kOutputs) {
        // Only an output still on the opposite side is flipped: night turns 0 into 1, day turns 1
        // into 0. A source with any other value was chosen for another use and stays, and a
        // repeated switch to the same side changes nothing here.
        if (registers.dayNightOutput != output.number || map.getValue(output.sourceRegister) != from)
            continue;
        map.setValue(output.sourceRegister, 1 - from);
        m_trigger._applyIoOutputs(map);
        dlog::level('I', "%s", night ? output.exposureActive : output.off);
    }

    if (registers.dayNightFilter) {
        map.setValue(REG_FILTER_SWITCHER, night ? 1 : 0);
        m_image._writeReg_filterSwitcher(map);
    }
    if (registers.dayNightSaturation) {
        const int32_t saturation = night ? kNightSaturation : kDaySaturation;
        map.setValue(REG_SATURATION, static_cast<uint32_t>(saturation));
        aaa::callImageLib("saturation", [&] { return img_set_color_saturation(saturation, kSaturationChannels); });
    }
    if (registers.dayNightLensPreset) {
        // The preset must be loaded first, because moveToRegisters is given nothing but the map to
        // find its destination.
        m_lens._loadLensPreset(map, static_cast<int>(night ? registers.nightPreset : registers.dayPreset));
        m_lens.moveToRegisters(map);
    }
}

// Applies at most one correction per update, gain before exposure; if both are out of range, the
// exposure waits for the next update. The last correction trades gain for exposure: at exposure
// 4000 of 10000 with gain 30 and minimum 0, the gain drops to 0 and the exposure can then rise in
// later updates.
bool AutoExposure::_enforceLimits(RegisterMap& map, const Snapshot& registers)
{
    const uint32_t exposure = registers.exposure;
    const uint32_t gain = registers.gain;
    if (registers.gainAuto && registers.gainMin > gain) {
        _writeGain(map, registers.gainMin);
    } else if (registers.gainAuto && registers.gainMax < gain) {
        _writeGain(map, registers.gainMax);
    } else if (registers.exposureAuto && registers.exposureMin > exposure) {
        _writeExposure(map, registers.exposureMin);
    } else if (registers.exposureAuto && registers.exposureMax < exposure) {
        _writeExposure(map, registers.exposureMax);
    } else if (registers.exposureAuto && registers.gainAuto && exposure < registers.exposureMax &&
               gain > registers.gainMin) {
        // While the exposure has headroom the gain stays at its minimum.
        _writeGain(map, registers.gainMin);
    } else {
        return false;
    }
    return true;
}

// Brightening uses up the exposure before the gain, and darkening lowers the gain to its minimum
// before the exposure. At most one of the two moves per update, since both act on the same
// brightness.
bool AutoExposure::_stepExposureOrGain(RegisterMap& map, const Snapshot& registers, double luma)
{
    // Both sides as signed 64-bit numbers: a target above INT32_MAX is simply far away.
    const int64_t level = static_cast<int64_t>(luma);
    const int64_t target = registers.target;
    const double targetLuma = static_cast<double>(registers.target);
    const uint32_t exposure = registers.exposure;
    const uint32_t gain = registers.gain;

    if (registers.exposureAuto &&
        ((exposure > registers.exposureMin && gain == registers.gainMin && level > target) ||
         (exposure < registers.exposureMax && level < target))) {
        double step = correction(targetLuma, luma, exposure, registers.damping);
        // A step below 1 could vanish in the truncation and leave the loop stuck short of the
        // target. It also lets an exposure of 0, whose proportional step is 0, climb again.
        if (std::fabs(step) < 1)
            step = step < 0 ? -1 : 1;
        const uint32_t next = stepWithin(exposure, step, registers.exposureMin, registers.exposureMax);
        if (registers.triggerMode != 2)
            _writeExposure(map, next);
        dlog::print("AEC : %d [%d %d]\n", static_cast<int>(next), static_cast<int>(registers.target),
                    static_cast<int>(level));
        return true;
    }

    // Reached when the exposure is not automatic, is at the limit that matters, or must wait for
    // the gain to come down.
    if (registers.gainAuto && ((gain > registers.gainMin && level > target) ||
                               (gain < registers.gainMax && level < target))) {
        double step = correction(targetLuma, luma, gain, registers.damping);
        if (std::fabs(step) < 1) {
            if (targetLuma == luma)
                return false;
            // The direction comes from the brightness, because at gain 0 the correction is 0
            // whatever the error is.
            step = targetLuma < luma ? -1 : 1;
        }
        const uint32_t next = stepWithin(gain, step, registers.gainMin, registers.gainMax);
        if (registers.triggerMode != 2)
            _writeGain(map, next);
        dlog::print("AGC : %d [%d %d]\n", static_cast<int>(next), static_cast<int>(registers.target),
                    static_cast<int>(level));
    }
    // Also true when nothing needed a step, so the colour matrix and white balance still get their
    // turn.
    return true;
}

// The scale is a percentage. Scale 100, luma 80, target 100 and damping 0 give a step of 2.5,
// stored as 102. Scale 150 on luma 200 would be 300 and is taken as 255.
bool AutoExposure::_stepColorMatrix(RegisterMap& map, const Snapshot& registers, double luma)
{
    const uint32_t scale = registers.colorMatrixScale;
    // The brightness the scale gives the picture.
    const double scaled = std::min(scale / 100.0 * luma, kBrightestLuma);
    const double targetLuma = static_cast<double>(registers.target);
    double step = correction(targetLuma, scaled, scale, registers.damping);
    // There is no dead band here: only an exact match stops the scale, and any smaller error still
    // moves it by 1 within its limits.
    if (std::fabs(step) < 1) {
        if (targetLuma == scaled)
            return false;
        step = targetLuma < scaled ? -1 : 1;
    }
    // The register is set first, as _applyColorMatrix receives the new scale only through the map.
    map.setValue(REG_COLOR_MATRIX_SCALE,
                 stepWithin(scale, step, registers.colorMatrixMin, registers.colorMatrixMax));
    m_image._applyColorMatrix(map);
    return true;
}

void AutoExposure::_mirrorWhiteBalance(RegisterMap& map, int32_t gainR, int32_t gainG, int32_t gainB)
{
    if (map.getValue(REG_AWB_AUTO) == 0)
        return;
    map.setValue(REG_WB_GAIN_R, static_cast<uint32_t>(gainR));
    map.setValue(REG_WB_GAIN_G, static_cast<uint32_t>(gainG));
    map.setValue(REG_WB_GAIN_B, static_cast<uint32_t>(gainB));
    ImgAwbCustomGain custom{};
    // The library gets a quarter of each gain, rounded towards zero, while the registers keep the
    // full value: 4096 is mirrored as 4096 and passed on as 1024.
    custom.red = static_cast<uint32_t>(gainR / 4);
    custom.green = static_cast<uint32_t>(gainG / 4);
    custom.blue = static_cast<uint32_t>(gainB / 4);
    aaa::callImageLib("white-balance gains", [&] { return img_set_awb_custom_gain(&custom, kImgAllChannels); });
}

// Calls the area and the map directly instead of writeRegister, which would take the device mutex
// and could deadlock with a stop that is joining this thread. A plain setValue would leave the
// hardware side untouched, so both calls are needed.
void AutoExposure::_writeExposure(RegisterMap& map, uint32_t exposure)
{
    m_trigger.applyExposure(exposure);
    map.setValue(REG_EXPOSURE_TIME, exposure);
}

void AutoExposure::_writeGain(RegisterMap& map, uint32_t gain)
{
    // The register follows the apply call, so a reader does not see a gain that has not yet been
    // handed on.
    m_trigger._applyGain(gain);
    map.setValue(REG_GAIN, gain);
}
