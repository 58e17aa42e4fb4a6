// The simulated video driver: buffers in shared memory, a sensor thread that produces
// canvases and encoded frames, and the request handlers.
//
// Locks: m_lifecycle serialises open, close and reset (they start and join the sensor
// thread); m_poll serialises reading the stand-ins' logs and the scene file; m_mutex guards all state;
// m_content serialises writes into buffer memory (sensor thread, DMA copies) so that a
// copy never reads a half-painted frame, and guards the canvases still to be painted.
// Only m_lifecycle and m_poll are ever held while taking another lock (m_lifecycle ->
// m_poll -> m_mutex, m_lifecycle -> m_content); m_content is otherwise taken alone.
#pragma once

#include "EncoderCache.h"
#include "IavEncoderCommands.h"
#include "IavFailures.h"
#include "IavRawSource.h"
#include "IavScene.h"
#include "platform/Iav.h"
#include "platform/UniqueFd.h"
#include "sim/IavControl.h"
#include "sim/SceneLight.h"
#include "sim/ThreadTime.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace sim {

// Frames from one IDR to the next in every H.264 and H.265 stream, as the encoder tool
// leaves it when its command lines do not set it. It divides the 64-frame scene period,
// so that a replayed scene cycle holds whole GOPs at the common frame factors.
constexpr uint32_t kSimGopLength = 32;

// One driver buffer: a memfd the callers map, and the driver's own view of it. The
// bitstream buffer's own view is mirrored too, so a frame that runs past the end is
// written with one copy.
struct SimBuffer {
    uint32_t id = 0;
    uint32_t length = 0;        // whole pages
    uint64_t offset = 0;        // what mmap is given
    bool mirrored = false;
    platform::UniqueFd memfd;
    uint8_t* map = nullptr;
    size_t mapLength = 0;

    SimBuffer() = default;
    SimBuffer(const SimBuffer&) = delete;
    SimBuffer& operator=(const SimBuffer&) = delete;
    ~SimBuffer();
};
using BufferPtr = std::shared_ptr<SimBuffer>;

// nullptr with errno set when the memory cannot be had.
BufferPtr makeBuffer(uint32_t id, uint32_t length, uint64_t offset, bool mirrored);
// Maps `length` bytes of `memfd` twice in a row; MAP_FAILED with errno on failure.
void* mapMirror(int memfd, size_t length, int prot, int share, void* fixedAddress);

// Whether a file of the sandbox may have changed since the last look. The sensor and the
// canvas queries look at the stand-ins' files every frame, and a look by path is a walk
// through the sandbox's folders: an inotify watch on the file's folder tells first whether
// anything happened to the file at all. The kernel queues a write's event before the write
// returns, so what a stand-in wrote before the look is still seen by it.
class FileWatch {
public:
    // False only when the watch saw nothing happen to the file since the last look.
    bool mayHaveChanged(const std::string& path);
    // The next look reads the file whatever the watch saw.
    void forget() { m_watchedPath.clear(); }
    void clear();

private:
    platform::UniqueFd m_watch;
    std::string m_watchedPath;  // empty: no watch, every look reads
};

// A log that stand-ins append lines to; reads what was added since the last read. A log
// that was replaced or truncated is read again from its start.
class AppendedLog {
public:
    // The complete new lines of the log at `path`; `replaced` tells that they start a new
    // log, `firstOffset` where the first of them starts in it.
    std::vector<std::string> readNew(const std::string& path, bool* replaced, uint64_t* firstOffset);
    uint64_t inode() const { return m_inode; }
    void clear();

private:
    uint64_t m_offset = 0;
    uint64_t m_inode = 0;
    std::string m_partial;
    FileWatch m_watch;
};

class SimIav : public platform::VideoDriver {
public:
    static SimIav& instance();

    int open(const char* path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, uintptr_t arg) override;
    void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) override;
    int munmap(void* addr, size_t length) override;

    // IavControl's work.
    void reset();
    IavFailures& failures() { return m_failures; }
    void runEncoderCommand(const std::string& line);
    IavEncoderState encoderState();
    void runVinCommand(const std::string& line);
    IavBoardState boardState();
    std::vector<IavVinAccess> vinAccesses();
    void clearVinAccesses();
    std::vector<uint16_t> aaaChannelNotices();
    std::vector<platform::IavRawEncode> rawEncodes();
    std::vector<platform::IavVideoProc> appliedVideoProcs();
    std::vector<uint32_t> multiChanCfgApplies();
    IavExposure exposure();
    uint64_t sensorFrames();
    int takeLoggedFrames(int fd, uint32_t stream, std::vector<IavLoggedFrame>* frames, bool* lost);
    int openHandles();
    uint32_t bufferLength(uint32_t bufferId);
    void setBitstreamWritePosition(uint32_t offset);
    void setSceneLevel(uint32_t level);
    void setSensorRunning(bool running);
    void setQueryTimeoutMs(uint32_t ms);
    void setIavState(uint32_t state);
    void setVinChannelCount(uint8_t count);
    void setVinFormat(uint8_t format);
    void setSensorId(uint32_t sensorId);
    void setRawEncodeFromFrameBuffer(bool on);
    void setDspPartitionMap(uint32_t map);

private:
    SimIav();

    struct Handle {
        uint64_t frameCursor = 0;                  // next frame sequence, any stream
        uint64_t streamCursor[4] = {};             // per stream when the query names one
        uint64_t canvasSeen[platform::kIavMaxCanvases] = {};
        uint64_t sensorSeen = 0;
    };
    struct FrameEntry {
        uint64_t sequence = 0;
        uint32_t stream = 0;
        uint8_t descriptor[platform::kIavFrameDescSize] = {};
        EncodedPtr bytes;  // H.264 and H.265: what went into the ring (takeLoggedFrames)
    };
    struct Latest {
        uint64_t sequence = 0;                     // 0: nothing yet
        platform::IavDescQuery record{};
    };
    struct CanvasLayout {
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t pitch = 0;
        uint32_t slots = 0;
        size_t slotBytes = 0;
        size_t lumaBytes = 0;
        bool operator==(const CanvasLayout& o) const
        {
            return width == o.width && height == o.height && pitch == o.pitch && slots == o.slots &&
                   slotBytes == o.slotBytes && lumaBytes == o.lumaBytes;
        }
    };
    // A canvas painted only at its head (the first kCanvasHeadBytes of each plane) in a
    // sandbox, where nothing but the DMA engine reads a canvas past it: the rest is painted
    // as it would have been for its frame, with the lines of then, once a copy reads or
    // writes the slot, or once a canvas of another layout is painted over it.
    struct LazyCanvas {
        BufferPtr dsp;
        size_t begin = 0;                          // the slot's bytes in the DSP buffer
        size_t end = 0;
        CanvasLayout layout;
        uint32_t frame = 0;
        uint32_t lumaRows = 0;                     // rows of each plane already painted
        uint32_t chromaRows = 0;
        std::shared_ptr<const ScenePainter> painter;
    };
    struct DptzKey {
        uint32_t channel;
        uint32_t buffer;
        bool operator<(const DptzKey& o) const { return channel != o.channel ? channel < o.channel : buffer < o.buffer; }
    };

    // Set-up (m_mutex held).
    void publishBufferLocked(uint32_t id, const SimBuffer* buffer);
    void publishHandleLocked(int fd, bool open);
    void configureLocked();
    int ensureBuffersLocked();
    BufferPtr bufferByIdLocked(uint32_t id) const;
    BufferPtr bufferByOffsetLocked(uint64_t offset) const;
    CanvasLayout canvasLayoutLocked() const;
    void recomputeLevelLocked();
    void releaseAllLocked();

    // Sensor thread.
    void startSensor();
    void stopSensor();
    void runSensor();
    void pollEncoderCalls();
    void pollSceneFile();
    // A stand-in file's path (one of the m_*Path members) after configuring; false
    // without a sandbox. Takes m_mutex.
    bool sandboxPath(const std::string SimIav::*member, std::string* path);
    struct SensorWork;
    // Paints, encodes and publishes one sensor frame at `level`; false when the sensor was
    // stopped meanwhile. Called with m_mutex held by `lock`, which it releases meanwhile.
    bool makeFrame(SensorWork& work, std::unique_lock<std::mutex>& lock, uint32_t level, int64_t captureNs);
    // Paints `frame` into `slot` of canvas 0 with `painter`: wholly, or with `lines` only
    // its head, the rest left to `lines`; m_content held.
    void paintCanvasLocked(const BufferPtr& dsp, const CanvasLayout& layout, uint32_t slot, uint32_t frame,
                           const ScenePainter& painter, const std::shared_ptr<const ScenePainter>& lines);
    static void finishCanvas(const LazyCanvas& canvas);
    // Paints the rest of every lazy canvas of `buffer` that bytes [begin, end) touch;
    // m_content held.
    void finishCanvasesLocked(const SimBuffer& buffer, uint64_t begin, uint64_t end);

    // Board lines and the FPGA's trigger (IavBoard.cpp).
    void pollBoardCalls();
    void applyBoardLineLocked(const std::string& line, bool history);
    void fireTriggerLocked();
    uint32_t shotLevelLocked(uint32_t shot) const;
    void resetBoardLocked();

    // Request handlers: 0 or an errno value.
    int queryBuf(int fd, uintptr_t arg);
    int queryDesc(int fd, uintptr_t arg);
    void notifyQueriesLocked();
    int gdmaCopy(int fd, uintptr_t arg);
    int allocAnon(int fd, uintptr_t arg);
    int freeBuf(int fd, uintptr_t arg);
    int querySubBuf(int fd, uintptr_t arg);
    int queryCanvasMemBlock(int fd, uintptr_t arg);
    int simpleRequest(int fd, unsigned long request, uintptr_t arg);
    int statisticsRead(int fd, uintptr_t arg);
    int videoProc(int fd, unsigned long request, uintptr_t arg);
    int vinRegister(int fd, bool write, uintptr_t arg);

    std::mutex m_lifecycle;
    std::mutex m_poll;
    std::mutex m_mutex;
    std::mutex m_content;
    std::vector<LazyCanvas> m_lazyCanvases;  // under m_content
    ThreadTime m_dmaTime{"sim-dma-time"};
    // New descriptors wake only the queries they answer: a stream's frames those of that
    // stream and those of any stream, a sensor frame those of canvases and sensor frames.
    // Closed handles wake them all (notifyQueriesLocked).
    std::condition_variable m_streamFramesReady[4];
    std::condition_variable m_anyFrameReady;
    std::condition_variable m_latestReady;
    std::condition_variable m_tick;        // sensor thread's sleep

    IavFailures m_failures;
    SensorStalls m_stalls;           // under m_mutex
    int64_t m_stalledUntilNs = 0;    // under m_mutex; the sensor makes no frame before it

    // The buffer query runs without m_mutex: the frame store asks for every id from 0 to
    // 65,534 at start. Written under m_mutex, then m_published is advanced (release); the
    // query reads m_published (acquire), then the slots relaxed, so one synchronising load
    // covers all of them. Length 0 is no buffer; descriptors from kFastHandles on take the
    // locked way.
    struct BufferSlot {
        std::atomic<uint32_t> length{0};
        std::atomic<uint64_t> offset{0};
    };
    static constexpr int kFastHandles = 1024;
    std::unique_ptr<BufferSlot[]> m_bufferSlots;
    std::unique_ptr<std::atomic<bool>[]> m_openHandles;
    std::atomic<uint64_t> m_published{0};

    // Everything below under m_mutex.
    bool m_configured = false;
    bool m_sandbox = false;
    std::string m_callsPath;
    std::string m_boardPath;
    std::string m_scenePath;
    uint64_t m_boardHistoryInode = 0;           // the board log as it was when the driver
    uint64_t m_boardHistoryBytes = 0;           // started: set-ups of earlier runs
    std::map<int, Handle> m_handles;
    std::array<BufferPtr, 5> m_fixed{};
    std::unordered_map<uint32_t, BufferPtr> m_anon;
    std::map<uint64_t, uint32_t> m_anonRanges;  // offset -> id
    uint64_t m_anonBytes = 0;

    IavEncoderState m_encoder;
    uint32_t m_nextSession = 1;

    std::deque<FrameEntry> m_frames;
    uint64_t m_nextFrameSequence = 1;
    Latest m_canvas[platform::kIavMaxCanvases];
    Latest m_sensor;
    uint64_t m_sensorFrame = 0;
    CanvasLayout m_canvasLayout;                // of the frames in m_canvas[0]
    uint32_t m_writePosition = 0;
    bool m_writePositionSet = false;
    double m_meanLuma = 128;
    double m_meanCb = 128;
    double m_meanCr = 128;

    uint8_t m_tileLuma[96] = {};                // 12 x 8 tile means of the last frame
    double m_frameCastRed = kSensorRedResponse; // the raw cast the last frame was made under
    double m_frameCastBlue = kSensorBlueResponse;

    uint32_t m_exposure = 10000;
    uint32_t m_gainCode = 2048;
    uint32_t m_shotExposure[4] = {10000, 10000, 10000, 10000}; // FPGA time groups 0x1000 + 0x400k
    uint32_t m_shotGain[4] = {2048, 2048, 2048, 2048};         // FPGA 0x2000 + 0x400k
    uint32_t m_levelOverride = 0;
    uint32_t m_level = kSceneUnityLevel;
    std::map<uint32_t, uint32_t> m_vinRegisters;
    std::deque<IavVinAccess> m_vinAccesses;
    uint64_t m_vinSequence = 0;
    std::vector<uint16_t> m_aaaNotices;
    std::deque<platform::IavRawEncode> m_rawEncodes;
    RawImagePtr m_rawImage;                     // of the last raw encode, for -b 4 streams
    std::map<DptzKey, platform::IavVideoProc> m_dptzPending;
    std::map<DptzKey, platform::IavVideoProc> m_dptzApplied;
    std::vector<platform::IavVideoProc> m_dptzApplyLog;
    std::vector<uint32_t> m_multiChanApplies;

    bool m_sensorRunning = true;
    uint32_t m_queryTimeoutMs = 100;
    uint32_t m_iavState = 1;
    uint8_t m_vinChannels = 1;
    uint8_t m_vinFormat = 0;      // kIavVinFormatRaw
    uint32_t m_sensorId = 12306;  // IMX226
    bool m_rawEncodeFromFrameBuffer = false;
    uint32_t m_dspPartitionMap = 0;

    // Board line 21, the switch in front of the sensor-side register bus: 0 the image
    // sensor, anything else the FPGA (where the daemon leaves it between accesses).
    uint32_t m_spiSelect = 1;
    // Board lines 22, 23 and 107, and the shots a trigger has still to make (their levels,
    // the next one's index, the time the FPGA fired).
    uint32_t m_fpgaRun = 0;
    uint32_t m_triggerLine = 0;
    uint32_t m_sensorTriggered = 0;
    std::vector<uint32_t> m_shots;
    size_t m_nextShot = 0;
    int64_t m_firedNs = 0;
    uint64_t m_triggers = 0;
    uint64_t m_triggeredFrames = 0;
    bool m_wake = false;                        // the sensor thread has news

    // The sensor thread; m_stop under m_mutex.
    std::thread m_sensorThread;
    bool m_stop = false;

    // The stand-ins' logs as read so far and the scene file; under m_poll.
    AppendedLog m_encoderCalls;
    AppendedLog m_boardCalls;
    SceneFile m_sceneFile;
    FileWatch m_sceneWatch;
};

} // namespace sim
