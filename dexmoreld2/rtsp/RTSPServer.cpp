// Start, stop and restart of the RTSP streaming thread, and the thread that runs the media
// library's engine.
#include "rtsp/RTSPServer.h"

#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/Root.h"
#include "platform/ThreadName.h"
#include "rtsp/MediaReport.h"
#include "util/StartThread.h"

#include <cstdio>
#include <string>

using platform::EECode;
using platform::EECode_OK;
using platform::MediaEngine;

namespace {

constexpr const char* kLogLevelFile = "/root/rtsp_log_level";
constexpr const char* kLibraryLogFile = "test_rtsp.log";
constexpr uint32_t kDefaultLogLevel = platform::kMediaLogInfo;

// A macro rather than a function, so that __func__ and __LINE__ name the place of the failure.
#define RTSP_ERROR(text)                                                                                  \
    reportMediaError(platform::mediaLibrary().logFacility(), (text), kRtspReportFile, __func__, __LINE__)
// The do/while makes the whole check one statement, so it can stand under an if without capturing
// a following else. The condition's own source text becomes the report.
#define RTSP_ASSERT(condition)                                                                            \
    do {                                                                                                  \
        if (!(condition))                                                                                 \
            reportMediaAssertion(platform::mediaLibrary().logFacility(), #condition, kRtspReportFile,   \
                                 __func__, __LINE__);                                                     \
    } while (0)

// The low byte is the library's log level; a non-zero second byte asks for its log file.
struct LogConfig {
    uint32_t level = kDefaultLogLevel;
    bool logFile = false;
};

// A missing file gives the defaults: the info level and no library log file.
LogConfig readLogConfig()
{
    LogConfig config;
    FILE* file = std::fopen(platform::rootPath(kLogLevelFile).c_str(), "r");
    if (file == nullptr)
        return config;
    int value = static_cast<int>(kDefaultLogLevel);
    // Text that does not begin with a decimal number counts as the default. The %d stops at the x
    // of a hexadecimal number, so "0x104" reads as 0.
    if (std::fscanf(file, "%d", &value) != 1)
        value = static_cast<int>(kDefaultLogLevel);
    std::fclose(file);
    // For example 260 is 0x104: level 4, and the second byte 1 turns the log file on. A plain 4
    // gives the same level without the file.
    config.level = static_cast<uint32_t>(value) & 0xFF;
    config.logFile = ((static_cast<uint32_t>(value) >> 8) & 0xFF) != 0;
    dlog::print("    [!] rtsp_log_level = %d\n", static_cast<int>(config.level));
    return config;
}

} // namespace

RTSPServer::~RTSPServer()
{
    std::lock_guard<std::mutex> lock(m_controlMutex);
    _stopThread();
    // _stopThread() returns early when the flag is clear, and destroying a std::thread that is
    // still joinable would terminate the process.
    if (m_thread.joinable())
        m_thread.join();
}

bool RTSPServer::start()
{
    std::lock_guard<std::mutex> lock(m_controlMutex);
    dlog::print("RTSP Server start! ---------------------------------------------");
    return _startThread();
}

void RTSPServer::stop()
{
    std::lock_guard<std::mutex> lock(m_controlMutex);
    dlog::print("RTSP Server stop! ---------------------------------------------");
    _stopThread();
}

bool RTSPServer::restart()
{
    // Held across both halves. The underscore methods take no control lock themselves; stop() and
    // start() would lock this non-recursive mutex a second time.
    std::lock_guard<std::mutex> lock(m_controlMutex);
    dlog::print("RTSP Server stop! ---------------------------------------------");
    _stopThread();
    dlog::print("RTSP Server start! ---------------------------------------------");
    if (!_startThread())
        return false;
    dlog::print("RTSP Server restart done ---------------------------------------------");
    return true;
}

bool RTSPServer::startThread()
{
    std::lock_guard<std::mutex> lock(m_controlMutex);
    if (m_runFlag.load() != 0)
        return false;
    return _startThread();
}

// The caller must hold m_controlMutex, which guards m_thread.
bool RTSPServer::_startThread()
{
    if (m_runFlag.load() != 0)
        return true;
    // A thread that ended by itself still has to be joined before the next one.
    if (m_thread.joinable())
        m_thread.join();
    // Set before the thread exists: threadStreaming() tests the flag first and would end at once
    // if it were still clear.
    m_runFlag = 1;
    std::string why;
    // The leading :: picks the free helper over the member of the same name. The thread keeps
    // using this object, so it must be joined before the object goes.
    if (!::startThread(m_thread, why, &RTSPServer::threadStreaming, this)) {
        // The write that asked for RTSP fails, the daemon goes on without it, and a later
        // start may succeed.
        m_runFlag = 0;
        dlog::print("RTSP start | no worker thread (%s), refused", why.c_str());
        return false;
    }
    return true;
}

void RTSPServer::_stopThread()
{
    if (m_runFlag.load() == 0)
        return;
    {
        // Under the wake mutex, so the thread cannot miss the notification between
        // testing the flag and starting to wait.
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_runFlag = 0;
    }
    // The wake mutex is released by now. The waiting thread has to take it again to leave its
    // wait, so joining while holding it would deadlock.
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

bool RTSPServer::_waitWhileRunning(int64_t ms)
{
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    // Milliseconds to nanoseconds: 500 becomes 500000000. The predicate ends the wait at once if
    // the flag was cleared beforehand, and ignores spurious wake-ups.
    platform::waitFor(m_wake, lock, ms * 1000000, [this] { return m_runFlag.load() == 0; });
    return m_runFlag.load() != 0;
}

void RTSPServer::_waitForStop()
{
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    m_wake.wait(lock, [this] { return m_runFlag.load() == 0; });
}

// The loop repeats only while the DSP is in another mode; every other path returns, so one thread
// runs at most one engine. The log settings are read once per thread, so a changed file takes
// effect at the next start.
void RTSPServer::threadStreaming()
{
    platform::nameThisThread("rtsp");
    const LogConfig config = readLogConfig();
    while (m_runFlag.load() != 0) {
        uint32_t mode = 0;
        if (platform::gfAmbaDSPGetMode(&mode) != EECode_OK) {
            RTSP_ERROR("IAV driver or ucode not loaded");
            return;
        }
        if (mode != platform::kDspModePreview && mode != platform::kDspModeEncoding) {
            // The result is not needed, since the loop condition tests the flag again.
            _waitWhileRunning(kDspPollMs);
            continue;
        }
        // A stop may have come during the mode query; this avoids building an engine only to tear
        // it down.
        if (m_runFlag.load() == 0)
            return;
        // Level 0 leaves the library's own levels untouched.
        if (config.level != 0) {
            platform::gfSetLogLevel(config.level);
            platform::gfPreSetAllLogLevel(config.level);
        }
        if (config.logFile)
            platform::gfOpenLogFile(kLibraryLogFile);
        MediaEngine* engine = platform::CreateLWMDEngine();
        if (engine == nullptr) {
            RTSP_ERROR("CreateLWMDEngine() fail");
            return;
        }
        // Failed or stopped, the run comes back here, so the engine is destroyed on each of its
        // return paths.
        __test_rtsp_streaming(engine);
        engine->Destroy();
        platform::gfCloseLogFile();
        return;
    }
}

int RTSPServer::__test_rtsp_streaming(MediaEngine* engine)
{
    dlog::print("        __test_rtsp_streaming()");
    uint32_t max_enc_stream_number = platform::gfGetMaxEncodingStreamNumber();
    RTSP_ASSERT(max_enc_stream_number <= DMaxStreamNumber);
    // The assertion only reports. This clamp keeps the loops inside the two arrays below: a
    // library maximum of 20 would be cut to 16.
    if (max_enc_stream_number > DMaxStreamNumber)
        max_enc_stream_number = DMaxStreamNumber;

    uint32_t arrivalTimestamps = 1;
    engine->GenericControl(platform::kMediaConfigArrivalTimestamps, &arrivalTimestamps);

    EECode err = engine->Initialize(1);
    RTSP_ASSERT(EECode_OK == err);

    uint32_t videoSource = 0;
    uint32_t transmitter = 0;
    uint32_t server = 0;
    err = engine->CreateComponent(platform::kMediaComponentVideoSource, &videoSource, "AMBA");
    RTSP_ASSERT(EECode_OK == err);
    err = engine->CreateComponent(platform::kMediaComponentRtspTransmitter, &transmitter, "AUTO");
    RTSP_ASSERT(EECode_OK == err);
    err = engine->CreateComponent(platform::kMediaComponentStreamingServer, &server, "PRRTSP");
    RTSP_ASSERT(EECode_OK == err);

    uint32_t connections[DMaxStreamNumber] = {};
    uint32_t pipelines[DMaxStreamNumber] = {};
    // All streams share one source, one transmitter and one server. The connection comes first
    // because its id goes into the pipeline set-up.
    for (uint32_t i = 0; i < max_enc_stream_number; ++i) {
        if (engine->ConnectComponent(&connections[i], videoSource, transmitter, 1) != EECode_OK) {
            RTSP_ERROR("connect video source and rtsp transmiter fail");
            return -1;
        }
        if (engine->SetupStreamingPipeline(&pipelines[i], transmitter, server, videoSource, 0, connections[i], 0) !=
            EECode_OK) {
            RTSP_ERROR("setup streaming pipeline fail");
            return -1;
        }
    }
    if (engine->FinalizeConfigProcessPipeline() != EECode_OK) {
        RTSP_ERROR("FinalizeConfigProcessPipeline fail");
        return -1;
    }
    for (uint32_t j = 0; j < max_enc_stream_number; ++j) {
        char url[64] = {};
        // Names count from 1: pipelines[0] becomes "stream1" and the last possible one "stream16".
        std::snprintf(url, sizeof(url), "%s%d", "stream", static_cast<int>(j + 1));
        if (engine->SetStreamingUrl(pipelines[j], url) != EECode_OK) {
            RTSP_ERROR("SetStreamingUrl fail");
            return -1;
        }
    }
    if (engine->RunProcessing() != EECode_OK) {
        RTSP_ERROR("RunProcessing fail");
        return -1;
    }
    if (engine->Start() != EECode_OK) {
        RTSP_ERROR("Start fail");
        return -1;
    }
    // The thread spends its working life here. If a stop came during the set-up, the wait returns
    // at once and the normal shutdown follows.
    _waitForStop();
    // Shutdown mirrors the start-up: Stop() undoes Start(), then ExitProcessing() undoes
    // RunProcessing().
    if (engine->Stop() != EECode_OK) {
        RTSP_ERROR("Stop fail");
        return -1;
    }
    if (engine->ExitProcessing() != EECode_OK) {
        RTSP_ERROR("ExitProcessing fail");
        return -1;
    }
    return 0;
}
