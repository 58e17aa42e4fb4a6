// The light the simulated sensor sees and what the DSP does to its colour.
//
// The video driver multiplies its scene level by the light, reports the cast in the raw
// channel means of its statistics and paints the residual cast (what the white-balance
// gains leave of it) into the pictures' chroma; the image library hands in the gains its
// white balance sets. Safe from any thread; a leaf lock, so callers may hold their own.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

constexpr uint32_t kSceneUnityWbGain = 4096;

struct SceneLightState {
    double light = 1.0;        // multiplies the scene level
    double red = 1.0;          // raw red relative to green of a grey object
    double blue = 1.0;         // raw blue relative to green
    uint32_t wbRed = kSceneUnityWbGain;   // the DSP's white-balance gains, 4096 = 1.0
    uint32_t wbGreen = kSceneUnityWbGain;
    uint32_t wbBlue = kSceneUnityWbGain;

    // What is left of the cast after the gains: exactly 1.0 each for a neutral picture.
    double residualRed() const;
    double residualBlue() const;
};

class SceneLight {
public:
    static SceneLightState state();
    // Neutral light, no cast, unity gains.
    static void reset();
    static void setLight(double factor);                 // negative is taken as 0
    static void setColourCast(double red, double blue);  // negative is taken as 0
    static void setWhiteBalanceGains(uint32_t red, uint32_t green, uint32_t blue);

    // Applies "light=0.25 red=1.4 blue=0.8" (any order, separated by blanks, commas or
    // line breaks); a key that is not given is 1.0. -1 when a word cannot be read, and
    // nothing is changed then.
    static int applyText(const std::string& text);
};

// Re-reads a scene file whenever it changes (size, time or identity) and applies it;
// the file missing leaves the scene as it is. Not thread-safe: one owner polls it.
class SceneFile {
public:
    // True when the file changed and was applied.
    bool poll(const std::string& path);

private:
    bool m_seen = false;
    uint64_t m_inode = 0;
    int64_t m_size = -1;
    int64_t m_mtimeNs = 0;
};

} // namespace sim
