// Image registers: the image library's white balance, wide dynamic range, sharpening,
// saturation and exposure target, the automatic exposure's metering tiles, the return to
// the day state, the IR-cut filter and the colour-matrix scale.
#pragma once

#include "control/EncoderSetup.h"
#include "control/LensMotion.h"
#include "control/VideoControl.h"
#include "registers/RegisterMap.h"
#include "service/areas/LensArea.h"
#include "service/areas/TriggerArea.h"

#include <cstdint>

class ImageArea {
public:
    // The FPGA address of the IR-cut filter switch and its two positions.
    static constexpr uint32_t kFilterSwitchAddress = 0x7000;
    static constexpr uint32_t kFilterDayValue = 3;
    static constexpr uint32_t kFilterNightValue = 2;
    static constexpr uint32_t kMeteringTileRows = 12;
    // The saturation of the day state, and the image library's channel mask for it.
    static constexpr int32_t kDaySaturation = 64;
    static constexpr uint32_t kSaturationChannels = 1;

    // The encoder set-up names the model; the zoom model drives its filter through the
    // lens controller, every other one through the FPGA. The return to the day state
    // uses the IO outputs of the trigger area and the presets of the lens area.
    ImageArea(EncoderSetup& encoder, VideoControl& video, LensMotion& lens, LensArea& lensArea,
              TriggerArea& trigger);

    // Write action of REG_AWB_AUTO: the library's own white balance (0 hands the DSP
    // the custom gains instead).
    int writeAwbAuto(RegisterMap& map, uint32_t address, int32_t value);
    // The other write actions.
    int writeWdrEnable(RegisterMap& map, uint32_t address, int32_t value);
    int writeWdrStrength(RegisterMap& map, uint32_t address, int32_t value);
    int writeSharpness(RegisterMap& map, uint32_t address, int32_t value);
    int writeAwbMode(RegisterMap& map, uint32_t address, int32_t value);
    int writeAwbMethod(RegisterMap& map, uint32_t address, int32_t value);
    int writeSaturation(RegisterMap& map, uint32_t address, int32_t value);

    // The three white-balance gain registers, a quarter each, as the custom gains.
    int _applyWbGains(RegisterMap& map);
    // REG_AE_TARGET's low 16 bits as they are, the library's exposure target ratio of
    // every channel.
    int _applyAeTarget(RegisterMap& map);
    // Sets or clears the tile of the row and column registers in that row's tile mask,
    // as REG_AE_METERING_TILE_EN says; a row beyond the grid changes nothing.
    void _writeReg_meteringTile(RegisterMap& map);
    // Back to the day state, as far as the day/night registers let the switch drive
    // it: the exposure-active output off, the filter to day, the day preset, the day
    // saturation.
    void _resetDayNight(RegisterMap& map);

    // Read hook of REG_AE_METERING_TILE_EN: the tile of the row and column registers,
    // from the row's tile mask, as 0 or 1.
    void hookMeteringTile(RegisterMap& map);

    // The filter position of REG_FILTER_SWITCHER to the filter driver; an unknown
    // position moves nothing.
    void _writeReg_filterSwitcher(RegisterMap& map);
    // The RGB-to-YUV matrix scaled by REG_COLOR_MATRIX_SCALE (percent): the luma row on
    // every model, the chroma rows too on models 'P' and 'Q'; the rest of the library's
    // record as it was. When the library's record cannot be read, nothing is set and the
    // library's result is returned.
    int _applyColorMatrix(RegisterMap& map);

private:
    EncoderSetup& m_encoder;
    VideoControl& m_video;
    LensMotion& m_lens;
    LensArea& m_lensArea;
    TriggerArea& m_trigger;
};
