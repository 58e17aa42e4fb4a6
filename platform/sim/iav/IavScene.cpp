// The test scene: smooth ramps (so JPEG keeps them close) that move with the frame number.
#include "IavScene.h"

#include "sim/IavControl.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sim {

namespace {

// Expects phase < period. The peak value comes twice (for 256, phases 127 and 128 both give 127)
// and both ends are 0, so the ramp has no jump where it wraps.
uint32_t triangle(uint32_t phase, uint32_t period)
{
    const uint32_t half = period / 2;
    return phase < half ? phase : period - 1 - phase;
}

} // namespace

// Code 4099 has low bits 3, so its stage is 2 and its fine gain about 2.0, together about 4.0.
double sensorGain(uint32_t gainCode)
{
    // The code's low three bits select the coarse stage (1, 1.5, 2, 3, 4, 6 or 8 times); the
    // whole code is the fine gain, 2048 a unit. A code without a stage (the power-on 2048)
    // is fine gain alone.
    static constexpr double kCoarse[8] = {1.0, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0, 8.0};
    return kCoarse[gainCode & 7] * (gainCode / 2048.0);
}

uint32_t exposureLevel(uint32_t exposure, uint32_t gainCode)
{
    return litLevel(kSceneUnityLevel, (exposure / 10000.0) * sensorGain(gainCode));
}

// The clamp comes before the rounding and the cast, so a negative or huge product never reaches
// the integer conversion.
uint32_t litLevel(uint32_t level, double light)
{
    const double lit = level * light;
    return static_cast<uint32_t>(std::lround(std::clamp(lit, 0.0, static_cast<double>(kSceneMaxLevel))));
}

uint8_t sceneBaseLuma(uint32_t phase)
{
    // 16..235, the video range, so that a level above unity has headroom to show.
    return static_cast<uint8_t>(16 + (triangle(phase % kSceneLumaPeriod, kSceneLumaPeriod) * 219 + 63) / 127);
}

uint8_t sceneCb(uint32_t phase)
{
    return static_cast<uint8_t>(112 + 2 * triangle(phase % kSceneChromaPeriod, kSceneChromaPeriod));
}

uint8_t sceneCr(uint32_t phase)
{
    return static_cast<uint8_t>(150 - triangle(phase % kSceneChromaPeriod, kSceneChromaPeriod));
}

// Adding half a unit rounds to nearest, and bright values saturate at 255 instead of wrapping to
// dark ones.
uint8_t sceneLevelled(uint8_t base, uint32_t level)
{
    const uint32_t value = (static_cast<uint32_t>(base) * level + kSceneUnityLevel / 2) / kSceneUnityLevel;
    return static_cast<uint8_t>(std::min<uint32_t>(value, 255));
}

// A residual of 1.0 means no cast and gives 0; a red residual of 1.5 gives 0.5 x 91.264, rounded
// to 46.
int sceneChromaShift(double residual, bool red)
{
    // What a mid-grey object shows: Cr moves by 0.713 x (R - Y), Cb by 0.564 x (B - Y).
    const double perUnit = red ? 0.713 * 128 : 0.564 * 128;
    return static_cast<int>(std::lround(std::clamp((residual - 1.0) * perUnit, -255.0, 255.0)));
}

uint8_t sceneShifted(uint8_t chroma, int shift)
{
    return static_cast<uint8_t>(std::clamp(static_cast<int>(chroma) + shift, 0, 255));
}

// Computes a single pixel with the same phase formula that paintLuma gets by offsetting into the
// line, so the two must change together.
uint8_t sceneLuma(uint32_t x, uint32_t y, uint32_t frame, uint32_t level)
{
    const uint32_t phase = (x + 3 * y + 4 * frame) % kSceneLumaPeriod;
    return sceneLevelled(sceneBaseLuma(phase), level);
}

// x and y are luma coordinates; halving both gives each 2 x 2 block one Cb, Cr pair.
void sceneChroma(uint32_t x, uint32_t y, uint32_t frame, uint8_t* cb, uint8_t* cr, double residualRed,
                 double residualBlue)
{
    const uint32_t phase = (x / 2 + 2 * (y / 2) + frame) % kSceneChromaPeriod;
    *cb = sceneShifted(sceneCb(phase), sceneChromaShift(residualBlue, false));
    *cr = sceneShifted(sceneCr(phase), sceneChromaShift(residualRed, true));
}

// Ten bits hold each shift from -255 to 255 distinctly, negatives in two's complement (-1 becomes
// 1023). The frame number is not in the key, so a cache has to track it separately.
uint64_t ScenePainter::key() const
{
    return (static_cast<uint64_t>(m_level) << 20) ^ (static_cast<uint64_t>(m_cbShift & 0x3FF) << 10) ^
           static_cast<uint64_t>(m_crShift & 0x3FF);
}

bool ScenePainter::prepare(uint32_t level, int cbShift, int crShift, uint32_t maxWidth, uint32_t maxHeight)
{
    // The empty test makes the first call build even when its arguments equal the zero defaults.
    // Smaller sizes are served by the existing lines.
    if (level == m_level && cbShift == m_cbShift && crShift == m_crShift && maxWidth <= m_width &&
        maxHeight <= m_height && !m_luma.empty())
        return false;
    m_level = level;
    m_cbShift = cbShift;
    m_crShift = crShift;
    // Sizes only grow, so pictures of different sizes can take turns without a rebuild each time.
    m_width = std::max(maxWidth, m_width);
    m_height = std::max(maxHeight, m_height);

    uint8_t lut[kSceneLumaPeriod];
    double sum = 0;
    for (uint32_t p = 0; p < kSceneLumaPeriod; ++p) {
        lut[p] = sceneLevelled(sceneBaseLuma(p), level);
        sum += lut[p];
    }
    m_meanLuma = sum / kSceneLumaPeriod;
    // A row may start up to one period in for the frame, plus 3 bytes per row above it, then runs
    // for width bytes. For 1920 x 1080 that is 1920 + 3240 + 256 = 5416 bytes.
    m_luma.resize(static_cast<size_t>(m_width) + 3 * static_cast<size_t>(m_height) + kSceneLumaPeriod);
    for (size_t i = 0; i < m_luma.size(); ++i)
        m_luma[i] = lut[i % kSceneLumaPeriod];

    // Counted in pairs: half the width, two pairs for each of height / 2 chroma rows, and one
    // period for the frame offset.
    const size_t pairs = m_width / 2 + m_height + kSceneChromaPeriod;
    m_chroma.resize(2 * pairs);
    m_cb.resize(pairs);
    m_cr.resize(pairs);
    double cbSum = 0;
    double crSum = 0;
    for (size_t k = 0; k < pairs; ++k) {
        const uint32_t phase = static_cast<uint32_t>(k % kSceneChromaPeriod);
        // The same samples are stored interleaved for canvases and split for the encoder, so both
        // show identical colours.
        m_cb[k] = m_chroma[2 * k] = sceneShifted(sceneCb(phase), cbShift);
        m_cr[k] = m_chroma[2 * k + 1] = sceneShifted(sceneCr(phase), crShift);
        // Summing just the first period counts each phase once; the rest of the line would bias
        // the mean.
        if (k < kSceneChromaPeriod) {
            cbSum += m_cb[k];
            crSum += m_cr[k];
        }
    }
    m_meanCb = cbSum / kSceneChromaPeriod;
    m_meanCr = crSum / kSceneChromaPeriod;
    return true;
}

// Width and height must not exceed those given to prepare, or the copy reads past the line. Rows
// above `from` are left untouched.
void ScenePainter::paintLuma(uint8_t* plane, uint32_t width, uint32_t height, size_t pitch, uint32_t frame,
                             uint32_t from) const
{
    const uint8_t* first = m_luma.data() + (4 * frame) % kSceneLumaPeriod;
    for (uint32_t y = from; y < height; ++y)
        std::memcpy(plane + y * pitch, first + 3 * static_cast<size_t>(y), width);
}

void ScenePainter::paintChromaInterleaved(uint8_t* plane, uint32_t width, uint32_t height, size_t pitch,
                                          uint32_t frame, uint32_t from) const
{
    // The offset is doubled because a frame moves the chroma by one pair, which is two bytes; in
    // the loop, 4 bytes a row are likewise two pairs.
    const uint8_t* first = m_chroma.data() + 2 * (frame % kSceneChromaPeriod);
    for (uint32_t r = from; r < height / 2; ++r)
        std::memcpy(plane + r * pitch, first + 4 * static_cast<size_t>(r), width & ~1u);
}

void ScenePainter::tileMeans(uint32_t width, uint32_t height, uint32_t frame, uint32_t columns, uint32_t rows,
                             uint8_t* means) const
{
    // About 16 x 16 samples a tile: the values are those paintLuma writes.
    const uint8_t* first = m_luma.data() + (4 * frame) % kSceneLumaPeriod;
    for (uint32_t r = 0; r < rows; ++r) {
        // Multiplying before dividing spreads the remainder over the tiles, so neighbours meet
        // without gaps: 1080 rows in 7 tiles start at 0, 154, 308, 462 and so on.
        const uint32_t y0 = r * height / rows;
        // At least one row is kept even when there are more tiles than rows, so count cannot be 0
        // in the division below.
        const uint32_t y1 = std::max(y0 + 1, (r + 1) * height / rows);
        const uint32_t stepY = std::max(1u, (y1 - y0) / 16);
        for (uint32_t c = 0; c < columns; ++c) {
            const uint32_t x0 = c * width / columns;
            const uint32_t x1 = std::max(x0 + 1, (c + 1) * width / columns);
            const uint32_t stepX = std::max(1u, (x1 - x0) / 16);
            uint32_t sum = 0;
            uint32_t count = 0;
            for (uint32_t y = y0; y < y1; y += stepY) {
                for (uint32_t x = x0; x < x1; x += stepX) {
                    sum += first[x + 3 * static_cast<size_t>(y)];
                    ++count;
                }
            }
            means[r * columns + c] = static_cast<uint8_t>((sum + count / 2) / count);
        }
    }
}

// Nothing is copied: the rows overlap inside the shared lines, so the encoder must treat the
// planes as read-only. The picture must fit the size last prepared.
void ScenePainter::encoderPlanes(uint32_t frame, const uint8_t* planes[3], int strides[3]) const
{
    planes[0] = m_luma.data() + (4 * frame) % kSceneLumaPeriod;
    planes[1] = m_cb.data() + frame % kSceneChromaPeriod;
    planes[2] = m_cr.data() + frame % kSceneChromaPeriod;
    strides[0] = 3;
    strides[1] = 2;
    strides[2] = 2;
}

} // namespace sim
