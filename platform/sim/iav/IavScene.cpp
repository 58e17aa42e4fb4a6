// The test scene: smooth ramps (so JPEG keeps them close) that move with the frame number.
#include "IavScene.h"

#include "sim/IavControl.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

uint32_t triangle(uint32_t phase, uint32_t period)
{
    const uint32_t half = period / 2;
    return phase < half ? phase : period - 1 - phase;
}

} // namespace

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

uint8_t sceneLevelled(uint8_t base, uint32_t level)
{
    const uint32_t value = (static_cast<uint32_t>(base) * level + kSceneUnityLevel / 2) / kSceneUnityLevel;
    return static_cast<uint8_t>(std::min<uint32_t>(value, 255));
}

uint8_t sceneLuma(uint32_t x, uint32_t y, uint32_t frame, uint32_t level)
{
    const uint32_t phase = (x + 3 * y + 4 * frame) % kSceneLumaPeriod;
    return sceneLevelled(sceneBaseLuma(phase), level);
}

void sceneChroma(uint32_t x, uint32_t y, uint32_t frame, uint8_t* cb, uint8_t* cr)
{
    const uint32_t phase = (x / 2 + 2 * (y / 2) + frame) % kSceneChromaPeriod;
    *cb = sceneCb(phase);
    *cr = sceneCr(phase);
}

void ScenePainter::prepare(uint32_t level, uint32_t maxWidth, uint32_t maxHeight)
{
    if (level == m_level && maxWidth <= m_width && maxHeight <= m_height && !m_luma.empty())
        return;
    m_level = level;
    m_width = std::max(maxWidth, m_width);
    m_height = std::max(maxHeight, m_height);

    uint8_t lut[kSceneLumaPeriod];
    double sum = 0;
    for (uint32_t p = 0; p < kSceneLumaPeriod; ++p) {
        lut[p] = sceneLevelled(sceneBaseLuma(p), level);
        sum += lut[p];
    }
    m_meanLuma = sum / kSceneLumaPeriod;
    m_luma.resize(static_cast<size_t>(m_width) + 3 * static_cast<size_t>(m_height) + kSceneLumaPeriod);
    for (size_t i = 0; i < m_luma.size(); ++i)
        m_luma[i] = lut[i % kSceneLumaPeriod];

    const size_t pairs = m_width / 2 + m_height + kSceneChromaPeriod;
    m_chroma.resize(2 * pairs);
    m_cb.resize(pairs);
    m_cr.resize(pairs);
    double cbSum = 0;
    double crSum = 0;
    for (size_t k = 0; k < pairs; ++k) {
        const uint32_t phase = static_cast<uint32_t>(k % kSceneChromaPeriod);
        m_cb[k] = m_chroma[2 * k] = sceneCb(phase);
        m_cr[k] = m_chroma[2 * k + 1] = sceneCr(phase);
        if (k < kSceneChromaPeriod) {
            cbSum += m_cb[k];
            crSum += m_cr[k];
        }
    }
    m_meanCb = cbSum / kSceneChromaPeriod;
    m_meanCr = crSum / kSceneChromaPeriod;
}

void ScenePainter::paintLuma(uint8_t* plane, uint32_t width, uint32_t height, size_t pitch,
                             uint32_t frame) const
{
    const uint8_t* first = m_luma.data() + (4 * frame) % kSceneLumaPeriod;
    for (uint32_t y = 0; y < height; ++y)
        std::memcpy(plane + y * pitch, first + 3 * static_cast<size_t>(y), width);
}

void ScenePainter::paintChromaInterleaved(uint8_t* plane, uint32_t width, uint32_t height, size_t pitch,
                                          uint32_t frame) const
{
    const uint8_t* first = m_chroma.data() + 2 * (frame % kSceneChromaPeriod);
    for (uint32_t r = 0; r < height / 2; ++r)
        std::memcpy(plane + r * pitch, first + 4 * static_cast<size_t>(r), width & ~1u);
}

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
