// Lens registers.
#include "service/areas/LensArea.h"

#include "log/Log.h"
#include "platform/Files.h"
#include "platform/Root.h"
#include "registers/Registers.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kPresetPathSize = 32;

void presetPath(char (&path)[kPresetPathSize], int index)
{
    // Two digits at least: index 3 gives /root/LensPreset03, index 120 gives /root/LensPreset120.
    // The longest int takes 11 characters, which makes 28 with the NUL and fits the 32 bytes.
    std::snprintf(path, sizeof(path), "/root/LensPreset%02d", index);
}

// A lens register as a signed number, `fallback` when the map cannot give it.
int lensRegister(const RegisterMap& map, uint32_t address, int fallback)
{
    int32_t value = fallback;
    if (map.readBytes(address, &value, sizeof(value)) != 0)
        return fallback;
    return value;
}

} // namespace

LensArea::LensArea(EncoderSetup& encoder, LensMotion& lens)
    : m_encoder(encoder)
    , m_lens(lens)
{
}

void LensArea::hookPresetCurrent(RegisterMap& map)
{
    // Read from the file at every hook, so the register shows the number that writePresetCurrent
    // last got onto the disk.
    const int preset = platform::readNumberFile("/root/CurLensPreset", 0);
    map.setValue(REG_LENS_PRESET_CURRENT, static_cast<uint32_t>(preset));
}

void LensArea::_loadLensPreset(RegisterMap& map, int index)
{
    // -1 stands for the preset chosen in the index register; _resetDayNight passes a number of its
    // own.
    if (index == -1)
        index = static_cast<int>(map.getValue(REG_LENS_PRESET_INDEX));
    // These stand when the file is missing, so the registers are overwritten in any case. A file
    // holding only "120 40" gives zoom 120 and focus 40 with the default offset and iris.
    int zoom = kDefaultZoom;
    int focus = kDefaultFocus;
    int focusOffset = kDefaultFocusOffset;
    int iris = kDefaultIris;
    char path[kPresetPathSize];
    presetPath(path, index);
    if (FILE* file = std::fopen(platform::rootPath(path).c_str(), "r")) {
        // A short file keeps the defaults of the values it lacks.
        [[maybe_unused]] const int fields = std::fscanf(file, "%d %d %d %d", &zoom, &focus, &focusOffset, &iris);
        std::fclose(file);
        dlog::level('I', "lens preset %d : %d %d %d %d", index, zoom, focus, focusOffset, iris);
    }
    // Negative values survive the trip through the unsigned registers, as moveToRegisters casts
    // them back to int. Nothing moves until it is called.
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

void LensArea::_saveLensPreset(RegisterMap& map, int index)
{
    if (index == -1)
        index = static_cast<int>(map.getValue(REG_LENS_PRESET_INDEX));
    char text[64];
    // The order zoom, focus, focus offset, iris must match the fscanf in _loadLensPreset. Four
    // ints of at most 11 characters, three spaces and a NUL need 48 bytes of the 64.
    std::snprintf(text, sizeof(text), "%d %d %d %d", lensRegister(map, REG_ZOOM, kDefaultZoom),
                  lensRegister(map, REG_FOCUS, kDefaultFocus),
                  lensRegister(map, REG_FOCUS_OFFSET, kDefaultFocusOffset),
                  lensRegister(map, REG_IRIS, kDefaultIris));
    char path[kPresetPathSize];
    presetPath(path, index);
    _writeStateFile(path, text);
}

void LensArea::_writeStateFile(const char* cameraPath, const char* text)
{
    if (platform::writeFileAtomically(platform::rootPath(cameraPath), text, std::strlen(text)) != 0)
        return;
    // Flushes the new file to storage; left in the page cache, it could be lost in a power cut. A
    // failed write has nothing to flush and returns earlier.
    m_encoder.execute("/bin/sync", true);
}

int LensArea::writeZoomFocus(RegisterMap& map, uint32_t, int32_t)
{
    // Both targets come from the map, not from the written value, so the lens gets a complete pair
    // even when only one of them changed.
    const int zoom = static_cast<int>(map.getValue(REG_ZOOM));
    const int focus = static_cast<int>(map.getValue(REG_FOCUS));
    dlog::print("zoom focus = %d %d\n", zoom, focus);
    m_lens.setZoomFocus(zoom, focus);
    return 0;
}

int LensArea::writeFocusOffset(RegisterMap&, uint32_t, int32_t value)
{
    m_lens.setFocusOffset(value);
    return 0;
}

int LensArea::writeIris(RegisterMap&, uint32_t, int32_t value)
{
    m_lens.setIris(value);
    return 0;
}

int LensArea::writeApply(RegisterMap& map, uint32_t, int32_t)
{
    const int zoom = static_cast<int>(map.getValue(REG_ZOOM));
    const int focus = static_cast<int>(map.getValue(REG_FOCUS));
    const int focusOffset = static_cast<int>(map.getValue(REG_FOCUS_OFFSET));
    const int iris = static_cast<int>(map.getValue(REG_IRIS));
    // Same order as moveToRegisters, offset first and iris last, but with the axes reset before
    // the move. All four targets are read from the map before the lens is touched.
    m_lens.setFocusOffset(focusOffset);
    m_lens.resetAxes();
    m_lens.setZoomFocus(zoom, focus);
    m_lens.setIris(iris);
    return 0;
}

int LensArea::writePresetLoad(RegisterMap& map, uint32_t, int32_t)
{
    // The load must come first: moveToRegisters sends whatever the registers hold, which would
    // otherwise be the old position.
    _loadLensPreset(map, -1);
    moveToRegisters(map);
    return 0;
}

int LensArea::writePresetSave(RegisterMap& map, uint32_t, int32_t)
{
    _saveLensPreset(map, -1);
    return 0;
}

int LensArea::writePresetCurrent(RegisterMap&, uint32_t, int32_t value)
{
    // Room for the longest int32_t, 11 characters and a NUL. Only the number is recorded here: no
    // preset is loaded and the lens stays where it is.
    char text[16];
    std::snprintf(text, sizeof(text), "%d", static_cast<int>(value));
    _writeStateFile("/root/CurLensPreset", text);
    return 0;
}
