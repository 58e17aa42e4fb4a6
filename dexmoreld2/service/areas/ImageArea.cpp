// Image registers.
#include "service/areas/ImageArea.h"

#include "log/Log.h"
#include "platform/ImageLib.h"
#include "registers/Registers.h"

#include <cmath>
#include <cstdint>

namespace {

// BT.601 full range, 1024 = 1.0: rows Y, U, V.
constexpr int16_t kRgbToYuv[9] = {306, 601, 117, -173, -339, 512, 512, -429, -83};

// A coefficient times the scale, truncated towards zero; a scale too large for the
// coefficient's 16 bits gives the largest coefficient of that sign.
int16_t scaledCoefficient(int16_t coefficient, double scale)
{
    const double value = std::trunc(coefficient * scale);
    if (value >= INT16_MAX)
        return INT16_MAX;
    if (value <= INT16_MIN)
        return INT16_MIN;
    return static_cast<int16_t>(value);
}

} // namespace

ImageArea::ImageArea(EncoderSetup& encoder, VideoControl& video, LensMotion& lens)
    : m_encoder(encoder)
    , m_video(video)
    , m_lens(lens)
{
}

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

void ImageArea::_writeReg_filterSwitcher(RegisterMap& map)
{
    const uint32_t position = map.getValue(REG_FILTER_SWITCHER);
    dlog::print("_writeReg_filterSwitcher() %d\n", static_cast<int>(position));
    if (m_encoder.modelCode() == 'Q') {
        // Each position first lets both lines of the filter driver down, then raises
        // the one it needs (none for position 1).
        struct Output {
            int chip;
            int level;
        };
        static constexpr Output kPosition0[] = {{0, 0}, {1, 0}, {0, 1}};
        static constexpr Output kPosition1[] = {{0, 0}, {1, 0}};
        static constexpr Output kPosition2[] = {{1, 0}, {0, 0}, {1, 1}};
        auto drive = [this](const auto& outputs) {
            for (const Output& output : outputs)
                m_lens.setFilterOutput(output.chip, output.level);
        };
        if (position == 0)
            drive(kPosition0);
        else if (position == 1)
            drive(kPosition1);
        else if (position == 2)
            drive(kPosition2);
    } else if (position == 0) {
        m_video.SPIWrite(1, kFilterSwitchAddress, kFilterDayValue);
    } else if (position == 1) {
        m_video.SPIWrite(1, kFilterSwitchAddress, kFilterNightValue);
    }
    dlog::print("_writeReg_filterSwitcher() done");
}

void ImageArea::_applyColorMatrix(RegisterMap& map)
{
    const ImgDspContext context{};
    ImgRgbToYuvMatrix matrix{};
    amba_img_dsp_get_rgb_to_yuv_matrix(&context, &matrix);
    const double scale = map.getValue(REG_COLOR_MATRIX_SCALE) / 100.0;
    const int model = m_encoder.modelCode();
    const int scaledRows = model == 'P' || model == 'Q' ? 3 : 1;
    for (int i = 0; i < 3 * scaledRows; ++i)
        matrix.matrix[i] = scaledCoefficient(kRgbToYuv[i], scale);
    amba_img_dsp_set_rgb_to_yuv_matrix(&context, &matrix);
}

int ImageArea::writeAwbAuto(RegisterMap&, uint32_t, int32_t value)
{
    dlog::print(" ------- img_enable_awb %d\n", 1);
    const uint32_t enable[kImgMaxChannels] = {1, 1, 1, 1};
    img_enable_awb(enable, kImgAllChannels);
    img_set_awb_mode(value == 0 ? kImgAwbModeCustom : kImgAwbModeAuto, kImgAllChannels);
    return 0;
}
