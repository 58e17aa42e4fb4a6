// Lens registers: the presets of the motorised lens and the targets handed to it.
#pragma once

#include "control/EncoderSetup.h"
#include "control/LensMotion.h"
#include "registers/RegisterMap.h"

#include <cstdint>

class LensArea {
public:
    // A preset that has no file yet.
    static constexpr int kDefaultZoom = 0;
    static constexpr int kDefaultFocus = 7;
    static constexpr int kDefaultFocusOffset = 50;
    static constexpr int kDefaultIris = 0;

    // The encoder set-up runs the file-system flush after a preset file is written.
    LensArea(EncoderSetup& encoder, LensMotion& lens);

    // Read hook of REG_LENS_PRESET_CURRENT: the preset file, 0 when there is none.
    void hookPresetCurrent(RegisterMap& map);

    // Preset `index` (-1: REG_LENS_PRESET_INDEX) into REG_ZOOM, REG_FOCUS,
    // REG_FOCUS_OFFSET and REG_IRIS; the defaults when its file is missing. The lens
    // does not move.
    void _loadLensPreset(RegisterMap& map, int index);
    // REG_ZOOM, REG_FOCUS, REG_FOCUS_OFFSET and REG_IRIS as preset `index` (-1:
    // REG_LENS_PRESET_INDEX); nothing when its file cannot be written.
    void _saveLensPreset(RegisterMap& map, int index);
    // Hands the lens registers to the lens as its targets: focus offset, zoom and focus,
    // iris.
    void moveToRegisters(RegisterMap& map);

    // Write actions.
    int writeZoomFocus(RegisterMap& map, uint32_t address, int32_t value);
    int writeFocusOffset(RegisterMap& map, uint32_t address, int32_t value);
    int writeIris(RegisterMap& map, uint32_t address, int32_t value);
    // The registers' targets after a reset of every axis.
    int writeApply(RegisterMap& map, uint32_t address, int32_t value);
    int writePresetLoad(RegisterMap& map, uint32_t address, int32_t value);
    int writePresetSave(RegisterMap& map, uint32_t address, int32_t value);
    // The preset the zoom model starts with.
    int writePresetCurrent(RegisterMap& map, uint32_t address, int32_t value);

private:
    // Replaces the camera file `cameraPath` with `text` and flushes the file systems;
    // nothing when it cannot be written.
    void _writeStateFile(const char* cameraPath, const char* text);

    EncoderSetup& m_encoder;
    LensMotion& m_lens;
};
