// Lens registers.
#include "service/areas/LensArea.h"

#include "platform/Files.h"
#include "registers/Registers.h"

void LensArea::hookPresetCurrent(RegisterMap& map)
{
    const int preset = platform::readNumberFile("/root/CurLensPreset", 0);
    map.setValue(REG_LENS_PRESET_CURRENT, static_cast<uint32_t>(preset));
}
