// Lens registers.
#include "service/areas/LensArea.h"

#include "log/Log.h"
#include "platform/Files.h"
#include "platform/Root.h"
#include "registers/Registers.h"

#include <cstdio>

LensArea::LensArea(LensMotion& lens)
    : m_lens(lens)
{
}

void LensArea::hookPresetCurrent(RegisterMap& map)
{
    const int preset = platform::readNumberFile("/root/CurLensPreset", 0);
    map.setValue(REG_LENS_PRESET_CURRENT, static_cast<uint32_t>(preset));
}

void LensArea::_loadLensPreset(RegisterMap& map, int index)
{
    if (index == -1)
        index = static_cast<int>(map.getValue(REG_LENS_PRESET_INDEX));
    int zoom = kDefaultZoom;
    int focus = kDefaultFocus;
    int focusOffset = kDefaultFocusOffset;
    int iris = kDefaultIris;
    char path[32];
    std::snprintf(path, sizeof(path), "/root/LensPreset%02d", index);
    if (FILE* file = std::fopen(platform::rootPath(path).c_str(), "r")) {
        // A short file keeps the defaults of the values it lacks.
        [[maybe_unused]] const int fields = std::fscanf(file, "%d %d %d %d", &zoom, &focus, &focusOffset, &iris);
        std::fclose(file);
        dlog::level('I', "lens preset %d : %d %d %d %d", index, zoom, focus, focusOffset, iris);
    }
    map.setValue(REG_ZOOM, static_cast<uint32_t>(zoom));
    map.setValue(REG_FOCUS, static_cast<uint32_t>(focus));
    map.setValue(REG_FOCUS_OFFSET, static_cast<uint32_t>(focusOffset));
    map.setValue(REG_IRIS, static_cast<uint32_t>(iris));
}

void LensArea::moveToRegisters(RegisterMap& map)
{
    const int zoom = static_cast<int>(map.getValue(REG_ZOOM));
    const int focus = static_cast<int>(map.getValue(REG_FOCUS));
    m_lens.setFocusOffset(static_cast<int>(map.getValue(REG_FOCUS_OFFSET)));
    dlog::print("zoom focus = %d %d\n", zoom, focus);
    m_lens.setZoomFocus(zoom, focus);
    m_lens.setIris(static_cast<int>(map.getValue(REG_IRIS)));
}
