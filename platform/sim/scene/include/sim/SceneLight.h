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

// The sensor's colour filters pass less red and blue than green, so a grey object under
// neutral light is grey only under these white-balance gains (the camera's factory
// gains), not under unity gains. The DSP starts with them.
constexpr uint32_t kSensorNeutralRedGain = 8320;
constexpr uint32_t kSensorNeutralBlueGain = 6680;
constexpr double kSensorRedResponse = double(kSceneUnityWbGain) / kSensorNeutralRedGain;
constexpr double kSensorBlueResponse = double(kSceneUnityWbGain) / kSensorNeutralBlueGain;

struct SceneLightState {
    double light = 1.0;        // multiplies the scene level
    double red = 1.0;          // the light's red relative to its green (its colour cast)
    double blue = 1.0;         // the light's blue relative to its green
    uint32_t wbRed = kSensorNeutralRedGain;   // the DSP's white-balance gains, 4096 = 1.0
    uint32_t wbGreen = kSceneUnityWbGain;
    uint32_t wbBlue = kSensorNeutralBlueGain;

    // Raw red and blue of a grey object relative to raw green: the cast seen through
    // the sensor's response.
    double rawRed() const { return red * kSensorRedResponse; }
    double rawBlue() const { return blue * kSensorBlueResponse; }
    // What is left of the raw cast after the gains: exactly 1.0 each for a neutral picture.
    double residualRed() const;
    double residualBlue() const;
};

class SceneLight {
public:
    static SceneLightState state();
    // Neutral light, no cast, the sensor's neutral gains.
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
