// Image registers.
#include "service/areas/ImageArea.h"

#include "log/Log.h"
#include "registers/Registers.h"

void ImageArea::hookMeteringTile(RegisterMap& map)
{
    const uint32_t row = map.getValue(REG_AE_METERING_ROW);
    const uint32_t column = map.getValue(REG_AE_METERING_COLUMN);
    // A row beyond the image reads as an empty mask.
    uint32_t word = 0;
    const uint64_t rowAddress = uint64_t(REG_AE_METERING_TILE_EN_C0) + 4 * uint64_t(row);
    if (rowAddress < RegisterMap::kCameraEnd)
        map.readBytes(static_cast<uint32_t>(rowAddress), &word, sizeof(word));
    dlog::print("_readReg REG_AE_METERING_TILE_EN_C%d = %08x\n", static_cast<int>(row), word);
    map.setValue(REG_AE_METERING_TILE_EN, (word >> (column % 32)) & 1);
}
