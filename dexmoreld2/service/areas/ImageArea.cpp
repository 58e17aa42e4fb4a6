// Image registers.
#include "service/areas/ImageArea.h"

#include "aaa/AaaPrepare.h"
#include "aaa/ImageLibGate.h"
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
    // Truncation drops the fraction on both sides of zero: 601 at 0.5 is 300.5 and gives 300, -173
    // at 0.5 is -86.5 and gives -86.
    const double value = std::trunc(coefficient * scale);
    // The limits are tested while the value is still a double, since converting one that does not
    // fit int16_t is undefined. 601 at a scale of 60 is 36060 and comes out as 32767.
    if (value >= INT16_MAX)
        return INT16_MAX;
    if (value <= INT16_MIN)
        return INT16_MIN;
    return static_cast<int16_t>(value);
}

} // namespace

ImageArea::ImageArea(EncoderSetup& encoder, VideoControl& video, LensMotion& lens, LensArea& lensArea,
                     TriggerArea& trigger)
    : m_encoder(encoder)
    , m_video(video)
    , m_lens(lens)
    , m_lensArea(lensArea)
    , m_trigger(trigger)
{
}

void ImageArea::hookMeteringTile(RegisterMap& map)
{
    const uint32_t row = map.getValue(REG_AE_METERING_ROW);
    const uint32_t column = map.getValue(REG_AE_METERING_COLUMN);
    // A row beyond the image reads as an empty mask.
    uint32_t word = 0;
    // Worked out in 64 bits so that a huge row cannot wrap round: row 0x40000000 times 4 is 0 in
    // 32 bits and would pass for row 0.
    const uint64_t rowAddress = uint64_t(REG_AE_METERING_TILE_EN_C0) + 4 * uint64_t(row);
    if (rowAddress < RegisterMap::kCameraEnd)
        map.readBytes(static_cast<uint32_t>(rowAddress), &word, sizeof(word));
    dlog::print("_readReg REG_AE_METERING_TILE_EN_C%d = %08x\n", static_cast<int>(row), word);
    // The column wraps at the word's 32 bits, as it does in _writeReg_meteringTile: column 35
    // reads bit 3, so a mask of 0x8 gives 1. The result goes into the map for the read that
    // follows the hook.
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
        // The last entry is the line that stays up: chip 0 for position 0, chip 1 for position 2.
        // As both lines are let down before it, a change from one position to the other never asks
        // for both lines high at once. Keep that order when adding a position.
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
        // Only positions 0 and 1 exist on this path; position 2 writes nothing here, though it
        // drives an output on model 'Q'.
        m_video.SPIWrite(1, kFilterSwitchAddress, kFilterDayValue);
    } else if (position == 1) {
        m_video.SPIWrite(1, kFilterSwitchAddress, kFilterNightValue);
    }
    dlog::print("_writeReg_filterSwitcher() done");
}

int ImageArea::_applyColorMatrix(RegisterMap& map)
{
    // The register is a percentage: 100 gives 1.0 and leaves the table's coefficients as they are,
    // 50 halves them, 0 makes the scaled rows zero.
    const double scale = map.getValue(REG_COLOR_MATRIX_SCALE) / 100.0;
    const int model = m_encoder.modelCode();
    const int scaledRows = model == 'P' || model == 'Q' ? 3 : 1;
    return aaa::callImageLib("colour matrix", [&] {
        // The context the preparation set up, which the gate keeps from changing now.
        const ImgDspContext context = g_imgDspContext;
        ImgRgbToYuvMatrix matrix{};
        // The rows not scaled here (and on most models the chroma rows) are the
        // library's own: without them the record would zero the picture's colour.
        const int read = amba_img_dsp_get_rgb_to_yuv_matrix(&context, &matrix);
        if (read < 0) {
            dlog::print("colour matrix: the library's matrix cannot be read (%d): it stays as it is", read);
            return read;
        }
        // The matrix is stored row by row, so one scaled row covers coefficients 0 to 2 and three
        // rows cover 0 to 8. The scale is applied to the constant table, not to the matrix just
        // read, so repeated writes do not build up: 50 percent gives a luma row of 153, 300, 58
        // however often it is written.
        for (int i = 0; i < 3 * scaledRows; ++i)
            matrix.matrix[i] = scaledCoefficient(kRgbToYuv[i], scale);
        return amba_img_dsp_set_rgb_to_yuv_matrix(&context, &matrix);
    });
}

int ImageArea::_applyWbGains(RegisterMap& map)
{
    ImgAwbCustomGain gain{};
    // All three gains come from the registers, so a change of one colour sends the other two again
    // as stored. The shift drops the two lowest bits: 1023 becomes 255, and anything below 4
    // becomes 0.
    gain.red = map.getValue(REG_WB_GAIN_R) >> 2;
    gain.green = map.getValue(REG_WB_GAIN_G) >> 2;
    gain.blue = map.getValue(REG_WB_GAIN_B) >> 2;
    const int result =
        aaa::callImageLib("white-balance gains", [&] { return img_set_awb_custom_gain(&gain, kImgAllChannels); });
    dlog::print("new wb gain = %d %d %d\n", static_cast<int>(gain.red), static_cast<int>(gain.green),
                static_cast<int>(gain.blue));
    return result;
}

int ImageArea::_applyAeTarget(RegisterMap& map)
{
    // Bits above the low 16 are dropped, so 0x10080 sets a ratio of 0x80. The library takes one
    // ratio per channel, and all four get the same one.
    const uint16_t ratio = static_cast<uint16_t>(map.getValue(REG_AE_TARGET) & 0xFFFF);
    const uint16_t ratios[kImgMaxChannels] = {ratio, ratio, ratio, ratio};
    return aaa::callImageLib("AE target", [&] { return img_set_ae_target_ratio(ratios, kImgAllChannels); });
}

void ImageArea::_writeReg_meteringTile(RegisterMap& map)
{
    // Checked before the address is formed: row 12 would already land on the word behind the last
    // row's mask and change a register that is no part of the grid.
    const uint32_t row = map.getValue(REG_AE_METERING_ROW);
    if (row >= kMeteringTileRows)
        return;
    // Masking with 31 keeps the shift below the word's width, beyond which it is undefined; column
    // 33 therefore means bit 1.
    const uint32_t mask = 1u << (map.getValue(REG_AE_METERING_COLUMN) & 31);
    const uint32_t rowAddress = REG_AE_METERING_TILE_EN_C0 + 4 * row;
    const uint32_t tiles = map.getValue(rowAddress);
    // Only the one bit changes. With tiles = 0x5, enabling column 1 stores 0x7 and disabling
    // column 0 stores 0x4.
    map.setValue(rowAddress, map.getValue(REG_AE_METERING_TILE_EN) != 0 ? tiles | mask : tiles & ~mask);
}

void ImageArea::_resetDayNight(RegisterMap& map)
{
    // The filter, lens and saturation steps each have their own switch, so any of them can be left
    // out; the IO step depends on the output number instead.
    const bool filter = map.getValue(REG_DAY_NIGHT_FILTER) != 0;
    const bool lensPreset = map.getValue(REG_DAY_NIGHT_LENS_PRESET) != 0;
    const uint32_t dayPreset = map.getValue(REG_DAY_NIGHT_DAY_PRESET);
    const bool saturation = map.getValue(REG_DAY_NIGHT_SATURATION) != 0;
    const uint32_t output = map.getValue(REG_DAY_NIGHT_IO_OUTPUT);

    // The night state sets the chosen output to follow the exposure (source 1).
    struct Output {
        uint32_t number;
        uint32_t sourceRegister;
        const char* off;
    };
    static constexpr Output kOutputs[] = {
        {2, REG_IO2_SOURCE, "      IO2 : source = off"},
        {3, REG_IO3_SOURCE, "      IO3 : source = off"},
    };
    for (const Output& candidate : kOutputs) {
        // An output is switched off only if it is the chosen one and still follows the exposure. A
        // source other than 1 is left alone, and so are both outputs when the number is neither 2
        // nor 3.
        if (output != candidate.number || map.getValue(candidate.sourceRegister) != 1)
            continue;
        map.setValue(candidate.sourceRegister, 0);
        m_trigger._applyIoOutputs(map);
        dlog::level('I', "%s", candidate.off);
    }
    if (filter) {
        // The position must be in the register first, because _writeReg_filterSwitcher takes it
        // from there.
        map.setValue(REG_FILTER_SWITCHER, 0);
        _writeReg_filterSwitcher(map);
    }
    if (lensPreset) {
        // Loading only fills the lens registers; the move after it is what reaches the lens. A day
        // preset register of 0xFFFFFFFF arrives as -1 and makes the loader use
        // REG_LENS_PRESET_INDEX instead.
        m_lensArea._loadLensPreset(map, static_cast<int>(dayPreset));
        m_lensArea.moveToRegisters(map);
    }
    if (saturation) {
        // The register is set together with the library, so a reader sees the day value of 64 and
        // not the night's.
        map.setValue(REG_SATURATION, static_cast<uint32_t>(kDaySaturation));
        aaa::callImageLib("saturation", [] { return img_set_color_saturation(kDaySaturation, kSaturationChannels); });
    }
}

int ImageArea::writeWdrEnable(RegisterMap&, uint32_t, int32_t value)
{
    return aaa::callImageLib("WDR enable", [&] { return img_set_wdr_enable(value, kImgAllChannels); });
}

int ImageArea::writeWdrStrength(RegisterMap&, uint32_t, int32_t value)
{
    return aaa::callImageLib("WDR strength", [&] { return img_set_wdr_strength(value, kImgAllChannels); });
}

int ImageArea::writeSharpness(RegisterMap&, uint32_t, int32_t value)
{
    return aaa::callImageLib("sharpness", [&] { return img_set_sharpening_strength(value, kImgAllChannels); });
}

int ImageArea::writeAwbMode(RegisterMap&, uint32_t, int32_t value)
{
    return aaa::callImageLib("AWB mode",
                             [&] { return img_set_awb_mode(static_cast<uint32_t>(value), kImgAllChannels); });
}

int ImageArea::writeAwbMethod(RegisterMap&, uint32_t, int32_t value)
{
    return aaa::callImageLib("AWB method",
                             [&] { return img_set_awb_method(static_cast<uint32_t>(value), kImgAllChannels); });
}

int ImageArea::writeSaturation(RegisterMap&, uint32_t, int32_t value)
{
    // Uses the narrower channel mask that _resetDayNight uses too, not kImgAllChannels as the
    // neighbouring actions do.
    return aaa::callImageLib("saturation", [&] { return img_set_color_saturation(value, kSaturationChannels); });
}

int ImageArea::writeAwbAuto(RegisterMap&, uint32_t, int32_t value)
{
    dlog::print(" ------- img_enable_awb %d\n", 1);
    // White balance is switched on for every channel whatever the value; the value only picks the
    // mode, custom gains for 0 and automatic for anything else.
    const uint32_t enable[kImgMaxChannels] = {1, 1, 1, 1};
    return aaa::callImageLib("automatic white balance", [&] {
        const int enabled = img_enable_awb(enable, kImgAllChannels);
        const int mode = img_set_awb_mode(value == 0 ? kImgAwbModeCustom : kImgAwbModeAuto, kImgAllChannels);
        // The mode is set even when enabling failed, and the first failure wins: -1 from enabling
        // and 0 from the mode return -1.
        return enabled < 0 ? enabled : mode;
    });
}
