// Access to the video driver: its buffers mapped into the process, sensor-side registers
// through the driver, and the capture and feed threads that turn driver descriptors into
// frames and statistics for the device service object.
#pragma once

#include "capture/BinarySemaphore.h"
#include "capture/BitstreamQueue.h"
#include "capture/DummyFrameCheck.h"
#include "capture/FrameDetector.h"
#include "capture/FrameStore.h"
#include "control/AmbaConfig.h"
#include "control/VideoControl.h"
#include "platform/Iav.h"
#include "platform/ImageLib.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// What the capture side hands to the device service object.
// The first two slots of the device object's table of operations. Nothing calls them;
// the device answers both with 0.
class BaseControl {
public:
    virtual int reservedOperation0() = 0;
    virtual int reservedOperation1() = 0;
    virtual ~BaseControl() = default;
};

struct MappedBuffer {
    uint32_t size = 0;
    uint64_t offset = 0;
    uint8_t* map = nullptr;
    size_t mappedLength = 0; // what munmap must be given (the bitstream is mapped twice)
};

class AmbaControl : public BaseControl, public AmbaConfig, public VideoControl {
public:
    // The most frame data the bitstream queue describes at a time.
    static constexpr int64_t BITSTREAM_QUEUE_LIMIT = 0x600000;
    // After a trigger-mode change, and after each dummy frame, frames are checked this long.
    static constexpr int64_t kDummyCheckWindowMs = 200;
    static constexpr uint32_t kUnityGain = 1024;
    // The thermal feed's longest wait for a sensor frame, and its pause after the driver
    // refused an image.
    static constexpr int kFeedFrameWaitMs = 1000;
    static constexpr int kFeedRefusedPauseMs = 1000;

    AmbaControl();
    ~AmbaControl() override;

    int reservedOperation0() override { return 0; }
    int reservedOperation1() override { return 0; }
    // One captured frame: the driver's 640-byte descriptor query record.
    virtual void onFrame(const uint8_t* queryRecord) = 0;
    // One statistics frame: AE tile lumas, white-balance gains and the mean luma.
    virtual void onStatistics(const int32_t* aeTileLumas, int32_t red, int32_t green,
                              int32_t blue, double meanLuma) = 0;

    // -1 only when the driver cannot be opened; a buffer that cannot be mapped leaves its
    // users without frames but the camera running.
    int openDriver();
    // -1 when already running, or when the driver is not open: the camera then runs
    // without capture.
    int startCapture();
    int stopCapture();
    int startFeed() override;
    int stopFeed();

    int SPIRead(int chipSelect, uint32_t address, uint32_t* value) override;
    int SPIWrite(int chipSelect, uint32_t address, uint32_t value) override;

    // Pausing waits for a canvas on its way to the sink and turns away every canvas
    // queried before it: the stream set-up that follows may lay the canvases out anew.
    void setCapturePaused(bool paused) override;
    // Canvases queried in this epoch may reach the sink; each pause starts a new one.
    uint64_t captureEpoch() const { return m_captureEpoch; }
    void setJpegToSink(uint32_t mode) override { m_jpegToSink = mode; }
    void setTriggerMode(uint32_t mode) override;
    uint32_t triggerMode() const override { return m_triggerMode; }
    void setPseudoMultishotFrames(uint32_t frames, bool restartBurst) override;
    void softwareTrigger() override;
    void setTriggerEdge(int edge) override;
    void setFrameDetectorDelay(int delayNs) override;
    int frameDetectorDelay() override;
    void setBitstreamQueueEnabled(bool enabled) { m_bitstreamQueueEnabled = enabled; }
    bool bitstreamQueueEnabled() const { return m_bitstreamQueueEnabled; }
    // The bitstream queue's operations, each under m_bitstreamQueueMutex. Queueing drops
    // the oldest descriptors until the frame data described stays within
    // BITSTREAM_QUEUE_LIMIT; a frame larger than the limit is kept alone (the queue
    // empties first and the next one drops it).
    void queueBitstream(const FrameDescriptor& descriptor);
    // Takes the oldest descriptor; false when there is none.
    bool popBitstream(FrameDescriptor* descriptor);
    void flushBitstreamQueue();
    int64_t bitstreamQueueBytes() const;
    size_t bitstreamQueueSize() const;
    bool captureRunning() const { return m_captureRunning; }
    void setThermalRange(const ThermalRange& range) override;
    ThermalRange thermalRange() const;
    int getVideoProc(platform::IavVideoProc& record) override;
    int configureVideoProc(const platform::IavVideoProc& record) override;
    int applyVideoProc(const platform::IavVideoProcApply& apply) override;
    int queryStreamGop(platform::IavStreamGop& record) override;
    // Which of 255 consecutive canvases the DSP loop delivers, spread evenly for the
    // stream-1 frame factor; a factor that is not a positive fraction delivers every one.
    void setFrameRatePattern(int numerator, int denominator) override;
    bool frameRatePatternAt(size_t index) const { return m_frameRatePattern[index % 255] != 0; }
    int map_efm();

    // DMA inside the DSP buffer, source and destination given as the driver's physical
    // addresses (the DSP buffer's reported offset plus the offset within it). -1 without
    // reaching the driver when a row would leave the buffer or is wider than its pitch.
    int dmaCopyPhysical(uint64_t source, uint32_t sourcePitch, uint64_t destination,
                        uint32_t destinationPitch, uint32_t width, uint32_t height);
    // A 4:2:0 frame's luma plane, then its interleaved chroma plane (half the rows), into
    // DSP memory; the chroma destination is first filled with 128 over half the height
    // times the pitch, so what the copy leaves of each row is neutral.
    int copyCanvasToDsp(uint64_t lumaSource, uint64_t chromaSource, uint32_t sourcePitch,
                        uint64_t lumaDestination, uint64_t chromaDestination, uint32_t destinationPitch,
                        uint32_t width, uint32_t height);

    FrameStore& frameStore() { return m_frameStore; }
    FrameDetector* frameDetector() { return m_frameDetector.get(); }
    // Given once per sensor frame by the VCAP sync thread; the thermal feed waits on it.
    BinarySemaphore& vcapSignal() { return m_vcapSignal; }

    int iavFd() const { return m_iavFd; }
    const MappedBuffer& bitstreamBuffer() const { return m_bsb; }
    const MappedBuffer& dspBuffer() const { return m_dsp; }
    const MappedBuffer& overlayBuffer() const { return m_overlay; }
    const MappedBuffer& userBuffer() const { return m_userBuffer; }
    const MappedBuffer& efmBuffer(int partition) const { return m_efm[partition]; }

protected:
    // Thread bodies; each pass ends after at most one blocking descriptor query, so a
    // cleared run flag is seen within the driver's query timeout. Each returns its
    // thread's exit code, which nobody reads.
    static constexpr int kBitstreamLoopExitCode = 10000;
    static constexpr int kDspLoopExitCode = 10001;
    static constexpr int kVcapSyncExitCode = 10002;
    static constexpr int kThermalFeedExitCode = 10003;
    int doCaptureLoopBSB();
    int doCaptureLoopDSP();
    int doVcapSyncLoop();
    int doFeedImageLoop();
    // One thermal image coloured into user-buffer slot `slot` and encoded: 0, -1 when the
    // driver refused the encode (errno set), 1 when the slot is not in a mapped buffer.
    int _feedThermalImage(uint32_t slot, const uint8_t* image);

    // One pass's work on a descriptor the loops received.
    void _onBitstreamFrame(const platform::IavDescQuery& record);
    // `epoch`: captureEpoch() before the canvas was queried.
    void _onCanvas(const platform::IavDescQuery& record, uint64_t epoch);
    void _onStatistics();

    std::unique_ptr<FrameDetector> m_frameDetector;
    DummyFrameCheck m_dummyCheck;
    FrameStore m_frameStore;
    // Encoded frames not yet taken by a pipe client, oldest first, with the sum of their
    // sizes; both only under the mutex (the bitstream loop appends, the pipe thread pops
    // and flushes).
    std::deque<FrameDescriptor> m_bitstreamQueue;
    int64_t m_bitstreamQueueBytes = 0;
    mutable std::mutex m_bitstreamQueueMutex;
    int m_iavFd = -1;
    MappedBuffer m_bsb;
    MappedBuffer m_dsp;
    MappedBuffer m_overlay;
    uint32_t m_overlayAreaCount = 0;
    MappedBuffer m_userBuffer;
    uint32_t m_rawEncodeFromFrameBuffer = 0;
    MappedBuffer m_efm[2];

    std::atomic<bool> m_captureRunning{false};
    std::thread m_bsbThread;
    std::thread m_dspThread;
    std::thread m_vcapThread;
    std::atomic<bool> m_feedRunning{false};
    std::thread m_feedThread;
    // Held by openDriver while it replaces the descriptor and the maps, and by the feed
    // thread for each image it writes into the user buffer and hands to the driver.
    std::mutex m_driverMutex;

    std::atomic<uint32_t> m_triggerMode{0};
    std::atomic<int64_t> m_dummyCheckMarkMs{0};
    std::atomic<uint32_t> m_jpegToSink{0};
    std::atomic<uint32_t> m_pseudoMultishotFrames{0};
    std::atomic<uint32_t> m_curPseudoMultishotFrameCount{0};
    std::atomic<uint8_t> m_frameRatePattern[255];
    std::atomic<bool> m_capturePaused{false};
    std::atomic<uint64_t> m_captureEpoch{0};
    // Held from the pause check of a canvas to the end of its delivery, and by a pause.
    std::mutex m_canvasDeliveryMutex;
    std::atomic<bool> m_bitstreamQueueEnabled{true};
    std::atomic<uint32_t> m_wbGains[3] = {{kUnityGain}, {kUnityGain}, {kUnityGain}};
    // Manual range, span mode, range minimum, range maximum, range span: written by the
    // register writes, read by the thermal feed.
    std::atomic<uint32_t> m_thermalRange[5] = {{0}, {0}, {0}, {0}, {0}};
    BinarySemaphore m_vcapSignal;
    // The AAA thread (aaa/AaaSession.h), started by openDriver.
    std::thread m_aaaThread;

private:
    // The offset within the DSP buffer of `rows` rows of `width` bytes, `pitch` apart, from
    // a physical address; false when they do not lie inside the mapped buffer.
    bool _dspRows(uint64_t physical, uint32_t pitch, uint32_t width, uint32_t rows, uint64_t* offset) const;

    // Free run, hardware trigger and pseudo multi-shot, shared by both loops: whether
    // this frame goes to the sink. `isReal` runs the dummy-frame check of the frame.
    template <typename Check>
    bool _passesTriggerMode(uint32_t mode, bool canvas, Check&& isReal);
    bool _takeTrigger(bool canvas, int64_t nowNs);
    void _sinkJpeg(const platform::IavDescQuery& record, uint32_t stream, uint32_t offset,
                   uint32_t size);
    bool _isRealJpeg(const uint8_t* data, uint32_t size);

    // The bitstream loop's codec class of the last descriptor (none before the first).
    uint32_t m_codecClass = 0;
    // The DSP loop's frame counter and work areas, reused for every frame.
    uint64_t m_canvasCount = 0;
    std::vector<uint8_t> m_statisticsArea;
    std::vector<uint8_t> m_parseArea;

    int _queryBuffer(uint32_t id, MappedBuffer& buffer);
    void _mapBuffer(uint32_t id, MappedBuffer& buffer, size_t length, int protection,
                    const char* name, const char* queryError);
    void _mapUserBuffer();
    int _readSystemResource(uint8_t* record);
    int _accessVinRegister(bool write, int chipSelect, uint32_t address, uint32_t* value);
    void _releaseDriver();

    // The board switch routes every sensor-side access to the sensor or to the FPGA: held
    // from the switch to the sensor to the switch back, and by every FPGA access, so that
    // no access of another thread lands on the wrong device in between.
    std::mutex m_vinAccessMutex;
};
