// Control and inspection of the simulated image libraries (platform/ImageLib.h).
//
// The simulation keeps a log of every call (function name, key arguments, result and
// whether the call broke the library's life cycle), checks the life cycle
// (init -> pipeline -> prepare ISP -> start ... stop -> deinit), stores every block that
// is set so that a later get returns it, and synthesises statistics for parse_aaa_data.
// Tests and the sandbox steer it from here; all of it is safe from any thread.
#pragma once

#include "platform/ImageLib.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace sim {

enum class ImageLibOutcome {
    Ok,        // the call did its work
    Failed,    // rejected its arguments
    Misuse,    // called outside the life-cycle state it needs
    Injected,  // failed because a test asked for it
};

struct ImageLibCall {
    uint64_t sequence = 0;     // 1, 2, ... over the whole run
    std::string function;
    std::string arguments;     // "key=value key=value"
    int result = 0;
    ImageLibOutcome outcome = ImageLibOutcome::Ok;
    std::string note;          // why a call failed or was refused

    // The value of one "key=value" argument; empty when absent.
    std::string arg(const std::string& key) const;
};

// What the scene looks like to one channel in one statistics frame.
struct SceneSample {
    double luma = 128.0;       // mean brightness, 0..255
    double redRatio = 0.62;    // raw red / raw green
    double blueRatio = 0.75;   // raw blue / raw green
    double vignetting = 0.1;   // brightness lost from the centre to the corners
    double spread = 3.0;       // histogram width (standard deviation in bins)
};

struct SceneQuery {
    uint32_t channel = 0;
    uint64_t frame = 0;        // parse_aaa_data calls so far
    uint32_t sensorShutter = 0; // last img_set_sensor_shutter of the channel
    uint32_t sensorAgc = 0;
};

// Decides the scene of each statistics frame that the driver left empty. It runs inside
// parse_aaa_data with the library locked, so it must not call back into the library;
// this is where the brightness can be made to follow the exposure and gain.
using SceneSource = std::function<SceneSample(const SceneQuery&)>;

// The simulated driver may describe the scene itself: area 0 of the statistics record
// then holds one of these per VIN channel. A record whose magic is not set (or a null
// area) makes the library synthesise the channel from the scene source.
constexpr uint32_t kSimStatisticsMagic = 0x53544131; // "1ATS"
struct SimStatisticsRecord {
    uint32_t magic;
    uint32_t frame;
    uint8_t columns;           // AE grid; 0 keeps the configured grid
    uint8_t rows;
    uint8_t meanRed;           // raw channel means, 0..255
    uint8_t meanGreen;
    uint8_t meanBlue;
    uint8_t reserved[3];
    uint8_t tileLuma[kImgMaxAeTiles];
};
static_assert(sizeof(SimStatisticsRecord) == 112, "SimStatisticsRecord size");
constexpr size_t kSimStatisticsAreaSize = kImgMaxChannels * sizeof(SimStatisticsRecord);

// A snapshot of the live 3A controls.
struct ImageLibLiveState {
    bool initialised = false;
    bool running = false;
    uint32_t vinChannels = 1;
    int workMode = -1;
    uint32_t aeEnable[kImgMaxChannels] = {};
    uint32_t awbEnable[kImgMaxChannels] = {};
    uint32_t adjEnable[kImgMaxChannels] = {};
    uint16_t aeTargetRatio[kImgMaxChannels] = {};
    uint32_t awbMode[kImgMaxChannels] = {};
    uint32_t awbMethod[kImgMaxChannels] = {};
    uint32_t customGain[kImgMaxChannels][3] = {};
    int32_t saturation[kImgMaxChannels] = {};
    int32_t sharpening[kImgMaxChannels] = {};
    int32_t wdrEnable[kImgMaxChannels] = {};
    int32_t wdrStrength[kImgMaxChannels] = {};
};

class ImageLibControl {
public:
    // Power-on state: not initialised, default blocks, empty log, no injected failures,
    // the mid-grey scene.
    static void reset();

    // The next `times` calls of `function` return `result` without doing anything.
    static void failNext(const std::string& function, int result = -1, int times = 1);
    // Every call of `function` returns `result` until clearFailures.
    static void failAlways(const std::string& function, int result = -1);
    static void clearFailures();

    // The retained log (the most recent calls, see setLogCapacity), oldest first.
    // A running camera makes about a hundred calls a second and nobody reads its log, so
    // the default keeps a test's worth of calls, not a day's.
    static constexpr size_t kDefaultLogCapacity = 4096;
    static std::vector<ImageLibCall> calls();
    static std::vector<ImageLibCall> calls(const std::string& function);
    static std::vector<ImageLibCall> misuses();
    // Counts over the whole run, also of calls the log no longer holds.
    static uint64_t callCount(const std::string& function);
    static uint64_t misuseCount();
    static void clearLog();
    static void setLogCapacity(size_t entries);
    // One line per call: "#seq function(arguments) = result [outcome: note]".
    static std::string formatLog(size_t lastEntries = 0);
    static void printLog(FILE* out, size_t lastEntries = 0);
    // Prints every call as it happens (nullptr: off).
    static void setTrace(FILE* out);

    static ImageLibLiveState liveState();
    // nullptr restores the mid-grey scene (SceneSample's defaults).
    static void setSceneSource(SceneSource source);
};

} // namespace sim
