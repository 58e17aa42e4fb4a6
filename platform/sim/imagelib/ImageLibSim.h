// Inside the simulated image libraries: one process-wide library state under one mutex,
// and the scope every entry point opens to check the life cycle, apply injected failures
// and log the call.
#pragma once

#include "sim/ImageLibControl.h"
#include "sim/ThreadTime.h"

#include <array>
#include <cstdarg>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim {
namespace detail {

// What a function needs of the life cycle before it may run.
enum class Need {
    Nothing,      // channel count, bayer lookup: usable before init
    Initialised,  // between img_lib_init and img_lib_deinit
    Running,      // between img_start_aaa and img_stop_aaa
};

using Bytes = std::vector<uint8_t>;

// One function of the library as the log knows it: its name once, and its calls over the
// whole run. Never removed, so the log's entries may point at it.
struct LoggedFunction {
    std::string name;
    uint64_t count = 0;
};

// A call as the log keeps it. The capture loop makes a few calls every frame and the log
// holds thousands: an entry names its function by pointer and is overwritten in place, so
// logging a call copies no name and, with short arguments, allocates nothing.
struct LoggedCall {
    uint64_t sequence = 0;
    LoggedFunction* function = nullptr;
    std::string arguments;
    int result = 0;
    ImageLibOutcome outcome = ImageLibOutcome::Ok;
    std::string note;

    ImageLibCall call() const;
};

struct ChannelState {
    uint32_t aeEnable = 1;
    uint32_t awbEnable = 1;
    uint32_t adjEnable = 1;
    uint16_t aeTargetRatio = kImgUnityRatio;
    uint32_t awbMode = kImgAwbModeAuto;
    uint32_t awbMethod = 0;
    uint32_t customGain[3] = {1024, 1024, 1024};
    int32_t saturation = 64;
    int32_t sharpening = 0;
    int32_t wdrEnable = 0;
    int32_t wdrStrength = 0;
    uint32_t sensorShutter = 0;
    uint32_t sensorAgc = 0;
    uint32_t hdrEnable = 0;
    ImgHdrBatch hdrBatch{};
    uint32_t shutterGroup[kImgMaxExposures] = {};
    uint32_t agcGroup[kImgMaxExposures] = {};
    uint32_t aeColumns = 12;
    uint32_t aeRows = 8;
    std::map<std::string, Bytes> blocks;     // HDR blocks and the 3A set-up records
    std::array<Bytes, kImgColorCorrectionFiles> ccTables;
    // The caller's 3D tables as given before the ISP was prepared: like the vendor's
    // library, the simulation reads them again in img_prepare_isp, so they must live
    // until then.
    std::array<const uint8_t*, kImgColorCorrectionFiles> ccSources{};
};

// The image-DSP parameters of one context (one channel).
struct ContextState {
    std::map<std::string, Bytes> blocks;     // "suffix" or "suffix#exposure"
    // Tables the per-exposure records point at; fixed arrays so the addresses handed
    // out by get stay valid for the life of the process.
    std::array<std::array<uint8_t, kImgHdrAlphaTableSize>, kImgMaxExposures> alphaTables{};
    std::array<std::array<uint8_t, kImgAmpLinearizationTableSize>, kImgMaxExposures> linTables{};
    // Where the caller's records said the tables are: read again whenever a configuration
    // is executed (amba_img_dsp_post_exe_cfg), so the caller keeps them alive.
    std::array<const uint8_t*, kImgMaxExposures> alphaSources{};
    std::array<const uint8_t*, kImgMaxExposures> linSources{};
    // The colour-correction blocks given before the ISP was prepared, read again by
    // img_prepare_isp.
    std::map<std::string, const uint8_t*> pendingBlocks;
};

class ImageLibSim {
public:
    static ImageLibSim& instance();

    std::mutex m_mutex;

    // life cycle
    bool m_initialised = false;
    bool m_pipelineConfigured = false;
    bool m_ispPrepared = false;
    bool m_running = false;
    uint32_t m_vinChannels = 1;
    int m_workMode = -1;
    ImgChannelConfig m_channelConfig[kImgMaxChannels] = {};

    std::array<ChannelState, kImgMaxChannels> m_channels;
    std::array<ContextState, kImgMaxChannels> m_contexts;
    uint64_t m_frames = 0;
    SceneSource m_scene;

    // log and failures
    // The retained calls, a ring once it holds m_logCapacity: the oldest at m_logFirst
    // (0 while it is not full).
    std::vector<LoggedCall> m_log;
    size_t m_logFirst = 0;
    size_t m_logCapacity = ImageLibControl::kDefaultLogCapacity;
    uint64_t m_sequence = 0;
    uint64_t m_misuses = 0;
    std::map<std::string, LoggedFunction, std::less<>> m_functions;
    // The callers' names are string literals: known by their address after the first call.
    std::unordered_map<const char*, LoggedFunction*> m_functionsByAddress;
    std::map<std::string, std::deque<int>> m_failNext;
    std::map<std::string, int> m_failAlways;
    FILE* m_trace = nullptr;

    // Library state as img_lib_init leaves it (the log and the failures stay).
    void resetLibrary();
    LoggedFunction& function(const char* name);
    void record(LoggedCall&& call);
    // The retained log oldest first, k from 0 to m_log.size().
    const LoggedCall& logged(size_t k) const { return m_log[(m_logFirst + k) % m_log.size()]; }
    void clearLog();
    // An injected result for this call of `function`, if one is pending.
    bool takeInjected(const std::string& function, int* result);

    // A block as stored, or its default when it was never set.
    Bytes contextBlock(uint32_t context, const std::string& key, size_t size) const;
    // The block as stored; nullptr when it was never set.
    const Bytes* storedBlock(uint32_t context, const std::string& key) const;
    ImgWbGain wbGain(uint32_t context) const;
    void setWbGain(uint32_t context, const ImgWbGain& gain);
    void applyCustomGain(uint32_t channel);

private:
    ImageLibSim();
};

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string formatWords(const uint32_t* words, size_t count);
std::string formatWords(const uint16_t* words, size_t count);

// Opened at the top of every entry point; holds the library lock until it is destroyed.
class CallScope {
public:
    CallScope(const char* function, Need need, std::string arguments);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    // True when the call was refused (life cycle or injected failure); result() is then
    // what to return.
    bool refused() const { return m_finished; }
    int result() const { return m_call.result; }
    ImageLibSim& lib() { return m_lib; }

    int ok(int result = 0, std::string note = std::string());
    int fail(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    int misuse(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    // Common checks of the arguments; false after recording the failure.
    bool checkContext(const ImgDspContext* context);
    bool checkChannel(uint32_t channel);
    bool checkPointer(const void* pointer, const char* what);

private:
    int finish(int result, ImageLibOutcome outcome, std::string note);

    // First, so that it spans the whole call: the library's work is the platform's.
    SimCallScope m_timed;
    ImageLibSim& m_lib;
    std::unique_lock<std::mutex> m_lock;
    LoggedCall m_call;
    bool m_finished = false;
};

} // namespace detail
} // namespace sim
