// Image registers: the automatic exposure's metering tiles.
#pragma once

#include "registers/RegisterMap.h"

class ImageArea {
public:
    // Read hook of REG_AE_METERING_TILE_EN: the tile of the row and column registers,
    // from the row's tile mask, as 0 or 1.
    void hookMeteringTile(RegisterMap& map);
};
