// The chip vendor's media library (the RTSP server, its stream sources and the network
// transmission) as this system calls it.
//
// These are the project's own declarations, written from the calling code: the library's
// functions, the engine object with its operations at the positions of its table of virtual
// operations that callers rely on, the numbers they pass and the log facility that callers
// report their errors through. The engine is the library's object and is only used through
// that table, so the positions are part of the interface: a position that this system does
// not use still holds a placeholder.
//
// The functions go through MediaLibrary, which the implementation library provides
// (linkedMediaLibrary(), the simulated one on a host build, platform/sim/media); a test
// installs a fake of its own with setMediaLibrary(). The selection lives in this header so
// that only the code that calls the library names the implementation.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace platform {

// Results of the library's calls.
enum EECode : int32_t {
    EECode_OK = 0,
    EECode_Error = 1,
    EECode_BadParam = 2,
    EECode_BadState = 3,
    EECode_NoMemory = 4,
    EECode_NotSupported = 5,
};

// DSP modes of gfAmbaDSPGetMode that carry video: the main buffer is up (preview), and
// encoders run as well.
constexpr uint32_t kDspModePreview = 3;
constexpr uint32_t kDspModeEncoding = 4;

// Component kinds of CreateComponent.
constexpr uint32_t kMediaComponentVideoSource = 3;
constexpr uint32_t kMediaComponentRtspTransmitter = 8;
constexpr uint32_t kMediaComponentStreamingServer = 128;

// Configuration values of GenericControl: with 1, the sources stamp each frame with the
// time it reaches them (a live source) rather than with the encoder's time.
constexpr uint32_t kMediaConfigArrivalTimestamps = 17;

// Log levels of gfSetLogLevel; errors are reported from kMediaLogError on.
constexpr uint32_t kMediaLogNone = 0;
constexpr uint32_t kMediaLogError = 1;
constexpr uint32_t kMediaLogWarning = 2;
constexpr uint32_t kMediaLogNotice = 3;
constexpr uint32_t kMediaLogInfo = 4;
constexpr uint32_t kMediaLogDebug = 5;
constexpr uint32_t kMediaLogVerbose = 6;

// The library's log facility: its level, its output switches and its two output files. The
// library owns and writes it; callers read it to route their own error reports the same
// way. The files are opened and closed by the library's calls (gfOpenLogFile,
// gfCloseLogFile) on the caller's thread.
struct MediaLogFacility {
    std::atomic<uint32_t> level{kMediaLogInfo};
    std::atomic<bool> toConsole{true};
    std::atomic<bool> toFile{true};
    std::atomic<FILE*> logFile{nullptr};
    std::atomic<FILE*> snapshotFile{nullptr};
};

// The tag in front of an error report's text, and the colour it is shown in on a console.
constexpr const char* kMediaLogErrorTag = "[Error]: ";
constexpr const char* kMediaLogRed = "\33[40;31m\33[1m";
constexpr const char* kMediaLogNormal = "\33[0m";

// The library's engine. Positions in its table of virtual operations count from 0; the
// comment before each operation gives it. Identifiers are filled by the calls that create
// the objects they name. The engine is destroyed through Destroy, never with delete.
class MediaEngine {
public:
    // 0: the library's own release of an object; not used here.
    virtual void Delete() = 0;
    // 1: prepares the engine (this system passes 1).
    virtual EECode Initialize(uint32_t mode) = 0;
    // 2: completes the pipelines set up so far.
    virtual EECode FinalizeConfigProcessPipeline() = 0;
    // 3: a component of `kind` named `name`; its identifier goes to `id`.
    virtual EECode CreateComponent(uint32_t kind, uint32_t* id, const char* name) = 0;
    // 4: connects `upstream` to `downstream` (this system passes 1 for `flags`).
    virtual EECode ConnectComponent(uint32_t* connection, uint32_t upstream, uint32_t downstream,
                                    uint32_t flags) = 0;
    // 5, 6: not used here.
    virtual EECode Reserved5() { return EECode_NotSupported; }
    virtual EECode Reserved6() { return EECode_NotSupported; }
    // 7: a streaming pipeline from transmitter, server, video source and the connection of
    // source and transmitter (this system passes 0 for the audio source and connection and
    // for `flags`).
    virtual EECode SetupStreamingPipeline(uint32_t* pipeline, uint32_t transmitter, uint32_t server,
                                          uint32_t videoSource, uint32_t audioSource,
                                          uint32_t videoConnection, uint32_t audioConnection) = 0;
    // 8: sets configuration value `id` from the value at `parameter`.
    virtual EECode GenericControl(uint32_t id, void* parameter) = 0;
    // 9, 10: not used here.
    virtual EECode Reserved9() { return EECode_NotSupported; }
    virtual EECode Reserved10() { return EECode_NotSupported; }
    // 11: the name clients ask for the pipeline by ("stream1").
    virtual EECode SetStreamingUrl(uint32_t pipeline, const char* url) = 0;
    // 12: not used here.
    virtual EECode Reserved12() { return EECode_NotSupported; }
    // 13, 14: bring the engine's processing up and down.
    virtual EECode RunProcessing() = 0;
    virtual EECode ExitProcessing() = 0;
    // 15, 16: serving begins and ends.
    virtual EECode Start() = 0;
    virtual EECode Stop() = 0;
    // 17: destroys the engine; the pointer is invalid afterwards.
    virtual void Destroy() = 0;

protected:
    ~MediaEngine() = default;
};

// The library's functions. Each implementation library defines linkedMediaLibrary().
class MediaLibrary {
public:
    virtual ~MediaLibrary() = default;
    // EECode_OK with the DSP's current mode in `mode`; another code when the video driver
    // or the DSP's code is not loaded.
    virtual EECode gfAmbaDSPGetMode(uint32_t* mode) = 0;
    virtual void gfSetLogLevel(uint32_t level) = 0;
    virtual void gfPreSetAllLogLevel(uint32_t level) = 0;
    virtual EECode gfOpenLogFile(const char* name) = 0;
    virtual void gfCloseLogFile() = 0;
    // A new engine, or null.
    virtual MediaEngine* CreateLWMDEngine() = 0;
    virtual uint32_t gfGetMaxEncodingStreamNumber() = 0;
    virtual MediaLogFacility& logFacility() = 0;
};

// The library the build links (the simulated one on a host build).
MediaLibrary& linkedMediaLibrary();

namespace detail {
inline std::atomic<MediaLibrary*>& installedMediaLibrary()
{
    static std::atomic<MediaLibrary*> installed{nullptr};
    return installed;
}
} // namespace detail

// The library in use: the linked one unless a test installed another.
inline MediaLibrary& mediaLibrary()
{
    MediaLibrary* installed = detail::installedMediaLibrary().load();
    return installed != nullptr ? *installed : linkedMediaLibrary();
}
// Installs `library` for the whole process (not owned; it must outlive its use); null puts
// the linked one back.
inline void setMediaLibrary(MediaLibrary* library)
{
    detail::installedMediaLibrary() = library;
}

// The library's calls under the names callers know them by.
inline EECode gfAmbaDSPGetMode(uint32_t* mode) { return mediaLibrary().gfAmbaDSPGetMode(mode); }
inline void gfSetLogLevel(uint32_t level) { mediaLibrary().gfSetLogLevel(level); }
inline void gfPreSetAllLogLevel(uint32_t level) { mediaLibrary().gfPreSetAllLogLevel(level); }
inline EECode gfOpenLogFile(const char* name) { return mediaLibrary().gfOpenLogFile(name); }
inline void gfCloseLogFile() { mediaLibrary().gfCloseLogFile(); }
inline MediaEngine* CreateLWMDEngine() { return mediaLibrary().CreateLWMDEngine(); }
inline uint32_t gfGetMaxEncodingStreamNumber() { return mediaLibrary().gfGetMaxEncodingStreamNumber(); }

} // namespace platform
