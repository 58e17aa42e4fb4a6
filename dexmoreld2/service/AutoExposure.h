// The camera's own automatic exposure. Each statistics frame of the DSP loop brings a mean
// brightness, the AE tile brightnesses and the white-balance gains the DSP uses; every
// (REG_AE_PERIOD + 1)-th frame this moves the exposure time, then the gain, towards the
// brightness target inside their limits, adapts the colour-matrix scale, mirrors the
// white-balance gains into their registers and switches the day and night settings by the
// exposure time. Its parameters and results are all camera registers.
//
// Runs on the DSP capture thread only, one frame at a time, and without the service's
// device mutex (a stop holds it while it joins that thread). Everything it reaches is safe
// from there: the register map locks itself, the areas' apply operations keep no state,
// the image library and the lens controller lock their own.
#pragma once

#include "registers/RegisterMap.h"
#include "service/areas/ImageArea.h"
#include "service/areas/LensArea.h"
#include "service/areas/TriggerArea.h"

#include <cstdint>

class AutoExposure {
public:
    // The AE tile grid of a statistics frame, row-major. Row r's enable mask is the
    // register REG_AE_METERING_TILE_EN_C0 + 4 x r; its bit c selects the tile of column c.
    static constexpr int kTileRows = 8;
    static constexpr int kTileColumns = 12;
    static constexpr int kTiles = kTileRows * kTileColumns;
    // No day/night switch follows the previous one within this time.
    static constexpr int64_t kDayNightHoldOffMs = 2000;

    AutoExposure(TriggerArea& trigger, ImageArea& image, LensArea& lens);

    // One statistics frame: `tiles` holds kTiles brightnesses (null: none), `brightness`
    // is the frame's mean on the 0..255 scale. Returns 0.
    int onStatistics(RegisterMap& map, const int32_t* tiles, int32_t gainR, int32_t gainG,
                     int32_t gainB, double brightness);

private:
    struct Snapshot;

    // The brightness the loop works on: the enabled tiles' mean in metering mode 1 when
    // any is enabled, else the frame's mean; within 0..255.
    static double _meteredBrightness(const Snapshot& registers, const int32_t* tiles,
                                     double brightness);
    void _switchDayNight(RegisterMap& map, const Snapshot& registers);
    // Night (true) or day settings: IO output, filter, saturation, lens preset.
    void _applyDayNight(RegisterMap& map, const Snapshot& registers, bool night);
    // The exposure and gain limits; true when one applied (then neither steps).
    bool _enforceLimits(RegisterMap& map, const Snapshot& registers);
    // false when the gain step found the brightness exactly on target and the update ends.
    bool _stepExposureOrGain(RegisterMap& map, const Snapshot& registers, double luma);
    bool _stepColorMatrix(RegisterMap& map, const Snapshot& registers, double luma);
    void _mirrorWhiteBalance(RegisterMap& map, int32_t gainR, int32_t gainG, int32_t gainB);

    void _writeExposure(RegisterMap& map, uint32_t exposure);
    void _writeGain(RegisterMap& map, uint32_t gain);

    TriggerArea& m_trigger;
    ImageArea& m_image;
    LensArea& m_lens;
    // Monotonic milliseconds of the last day/night switch. Only the DSP capture thread
    // touches it.
    int64_t m_dayNightSwitchMs = 0;
};
