// Image registers: the automatic exposure's metering tiles, the IR-cut filter and the
// colour-matrix scale.
#pragma once

#include "control/EncoderSetup.h"
#include "control/LensMotion.h"
#include "control/VideoControl.h"
#include "registers/RegisterMap.h"

class ImageArea {
public:
    // The FPGA address of the IR-cut filter switch and its two positions.
    static constexpr uint32_t kFilterSwitchAddress = 0x7000;
    static constexpr uint32_t kFilterDayValue = 3;
    static constexpr uint32_t kFilterNightValue = 2;

    // The encoder set-up names the model; the zoom model drives its filter through the
    // lens controller, every other one through the FPGA.
    ImageArea(EncoderSetup& encoder, VideoControl& video, LensMotion& lens);

    // Write action of REG_AWB_AUTO: the library's own white balance (0 hands the DSP
    // the custom gains instead).
    int writeAwbAuto(RegisterMap& map, uint32_t address, int32_t value);

    // Read hook of REG_AE_METERING_TILE_EN: the tile of the row and column registers,
    // from the row's tile mask, as 0 or 1.
    void hookMeteringTile(RegisterMap& map);

    // The filter position of REG_FILTER_SWITCHER to the filter driver; an unknown
    // position moves nothing.
    void _writeReg_filterSwitcher(RegisterMap& map);
    // The RGB-to-YUV matrix scaled by REG_COLOR_MATRIX_SCALE (percent): the luma row on
    // every model, the chroma rows too on models 'P' and 'Q'; the rest of the library's
    // record as it was.
    void _applyColorMatrix(RegisterMap& map);

private:
    EncoderSetup& m_encoder;
    VideoControl& m_video;
    LensMotion& m_lens;
};
