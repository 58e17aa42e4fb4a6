// A scene in front of the sensor for the automatic exposure: the mean brightness grows
// with exposure time x gain x light and clips at white, as the simulated sensor's does.
// The unit tests and the settling benchmark close the loop through it.
#pragma once

#include "registers/Registers.h"
#include "service/AutoExposure.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

struct ExposurePlant {
    // Brightness at an exposure of 1000 and unity gain (100).
    double light = 1.0;

    double brightness(uint32_t exposure, uint32_t gain) const
    {
        return std::min(255.0, light * (exposure / 1000.0) * (gain / 100.0));
    }
};

// The factory's loop (target 100, exposure 20..10000, gain 100..1000) with both
// automatics on, `damping` and `period`, at the shortest exposure and unity gain.
inline void useDarkStart(RegisterMap& map, uint32_t damping, uint32_t period)
{
    map.setValue(REG_AE_TARGET, 100);
    map.setValue(REG_AE_PERIOD, period);
    map.setValue(REG_AE_STEP_LIMIT, damping);
    map.setValue(REG_EXPOSURE_AUTO, 1);
    map.setValue(REG_GAIN_AUTO, 1);
    map.setValue(REG_EXPOSURE_AUTO_MIN, 20);
    map.setValue(REG_EXPOSURE_AUTO_MAX, 10000);
    map.setValue(REG_GAIN_AUTO_MIN, 100);
    map.setValue(REG_GAIN_AUTO_MAX, 1000);
    map.setValue(REG_EXPOSURE_TIME, 20);
    map.setValue(REG_GAIN, 100);
}

// A frame counts as settled once this many frames in a row lie within 10% of the target.
constexpr int kSettledRun = 10;

// Feeds the loop the plant's brightness, one statistics frame at a time, until the
// brightness has settled; returns the frames it took up to the first of the settled run,
// or -1 when it did not settle within `maxFrames`. `onFrame(exposure, gain, brightness)`
// sees every frame.
template <typename OnFrame>
int framesToSettle(AutoExposure& loop, RegisterMap& map, const ExposurePlant& plant, int maxFrames,
                   OnFrame onFrame)
{
    const double target = map.getValue(REG_AE_TARGET);
    int run = 0;
    for (int frame = 0; frame < maxFrames; ++frame) {
        const uint32_t exposure = map.getValue(REG_EXPOSURE_TIME);
        const uint32_t gain = map.getValue(REG_GAIN);
        const double brightness = plant.brightness(exposure, gain);
        onFrame(exposure, gain, brightness);
        run = std::fabs(brightness - target) <= 0.1 * target ? run + 1 : 0;
        if (run == kSettledRun)
            return frame + 1 - kSettledRun;
        loop.onStatistics(map, nullptr, 4096, 4096, 4096, brightness);
    }
    return -1;
}
