// The moving test scene and the painter that writes it into canvases and encoder input.
//
// The scene is built so that every row of every plane is a slice of one precomputed line:
// luma depends on (x + 3y + 4n) mod 256, chroma on (k + 2r + n) mod 64 for chroma pair k
// of chroma row r. Painting a 4K canvas is then a few thousand memcpy calls, and the
// encoder needs no copy at all: its planes are the lines themselves, read with a row
// stride of 3 (luma) and 2 (chroma), since row y + 1 starts three bytes further on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

constexpr uint32_t kSceneLumaPeriod = 256;
constexpr uint32_t kSceneChromaPeriod = 64;
// Frames after which the whole scene is the same again: luma moves 4 phases a frame.
constexpr uint32_t kScenePeriod = 64;
static_assert((4 * kScenePeriod) % kSceneLumaPeriod == 0, "luma repeats within the scene period");
static_assert(kScenePeriod % kSceneChromaPeriod == 0, "chroma repeats within the scene period");

// The level of an exposure and gain code: 256 at exposure 10000 and gain 2048, at most 16x.
constexpr uint32_t kSceneMaxLevel = 16 * 256;
// The sensor's gain factor for a gain code, and the scene level of an exposure and code.
double sensorGain(uint32_t gainCode);
uint32_t exposureLevel(uint32_t exposure, uint32_t gainCode);
// A level under a light factor, within 0..kSceneMaxLevel.
uint32_t litLevel(uint32_t level, double light);

// Scene values before the level is applied.
uint8_t sceneBaseLuma(uint32_t phase);   // phase = (x + 3y + 4n) mod 256
uint8_t sceneCb(uint32_t phase);         // phase = (k + 2r + n) mod 64
uint8_t sceneCr(uint32_t phase);
uint8_t sceneLevelled(uint8_t base, uint32_t level);
// How far a residual colour cast moves Cb (blue) or Cr (red) of the whole picture.
int sceneChromaShift(double residual, bool red);
uint8_t sceneShifted(uint8_t chroma, int shift);

class ScenePainter {
public:
    // Rebuilds the lines when the level or the chroma shifts change or a picture
    // outgrows them; true when it did.
    bool prepare(uint32_t level, int cbShift, int crShift, uint32_t maxWidth, uint32_t maxHeight);
    // A key that changes whenever the pictures do (for caches of encoded pictures).
    uint64_t key() const;

    // Luma plane of `height` rows of `width` bytes, rows `pitch` apart; from row `from` on.
    void paintLuma(uint8_t* plane, uint32_t width, uint32_t height, size_t pitch, uint32_t frame,
                   uint32_t from = 0) const;
    // Interleaved Cb/Cr plane: height / 2 rows of width bytes; from chroma row `from` on.
    void paintChromaInterleaved(uint8_t* plane, uint32_t width, uint32_t height, size_t pitch, uint32_t frame,
                                uint32_t from = 0) const;
    // The Y, Cb and Cr planes of a width x height picture (4:2:0) in place, with their
    // row strides; valid until the next prepare.
    void encoderPlanes(uint32_t frame, const uint8_t* planes[3], int strides[3]) const;

    // Mean luma of each of columns x rows tiles of a width x height luma plane of `frame`,
    // from a subsample of it (cheap enough for every 4K frame).
    void tileMeans(uint32_t width, uint32_t height, uint32_t frame, uint32_t columns, uint32_t rows,
                   uint8_t* means) const;

    // Mean luma, Cb and Cr of the levelled scene (every picture of it large enough).
    double meanLuma() const { return m_meanLuma; }
    double meanCb() const { return m_meanCb; }
    double meanCr() const { return m_meanCr; }

private:
    uint32_t m_level = 0;
    int m_cbShift = 0;
    int m_crShift = 0;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    std::vector<uint8_t> m_luma;        // width + 3 x height + one period
    std::vector<uint8_t> m_chroma;      // Cb, Cr pairs: width / 2 + height + one period
    std::vector<uint8_t> m_cb;
    std::vector<uint8_t> m_cr;
    double m_meanLuma = 0;
    double m_meanCb = 0;
    double m_meanCr = 0;
};

} // namespace sim
