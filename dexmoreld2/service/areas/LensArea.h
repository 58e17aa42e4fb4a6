// Lens registers: the presets of the motorised lens and the targets handed to it.
#pragma once

#include "control/LensMotion.h"
#include "registers/RegisterMap.h"

class LensArea {
public:
    // A preset that has no file yet.
    static constexpr int kDefaultZoom = 0;
    static constexpr int kDefaultFocus = 7;
    static constexpr int kDefaultFocusOffset = 50;
    static constexpr int kDefaultIris = 0;

    explicit LensArea(LensMotion& lens);

    // Read hook of REG_LENS_PRESET_CURRENT: the preset file, 0 when there is none.
    void hookPresetCurrent(RegisterMap& map);

    // Preset `index` (-1: REG_LENS_PRESET_INDEX) into REG_ZOOM, REG_FOCUS,
    // REG_FOCUS_OFFSET and REG_IRIS; the defaults when its file is missing. The lens
    // does not move.
    void _loadLensPreset(RegisterMap& map, int index);
    // Hands the lens registers to the lens as its targets: focus offset, zoom and focus,
    // iris.
    void moveToRegisters(RegisterMap& map);

private:
    LensMotion& m_lens;
};
