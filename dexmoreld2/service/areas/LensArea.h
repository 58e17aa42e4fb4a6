// Lens registers: the preset the motorised lens stands at.
#pragma once

#include "registers/RegisterMap.h"

class LensArea {
public:
    // Read hook of REG_LENS_PRESET_CURRENT: the preset file, 0 when there is none.
    void hookPresetCurrent(RegisterMap& map);
};
