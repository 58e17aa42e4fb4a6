// The capture threads of AmbaControl: the bitstream loop (encoded frames: JPEG frames to
// the sink, every descriptor to the pipe's bitstream queue), the DSP loop (canvases to the
// sink, statistics to the 3A callback) and the VCAP sync thread (one signal per sensor
// frame). Each pass blocks in at most one descriptor query, so a cleared run flag is seen
// within the driver's query timeout.
//
// Which frames reach the sink is decided by the trigger mode: 0 free run, 1 and 2 frames
// the FPGA triggered, 3 frames matched to a trigger by the FrameDetector, 4 a burst of
// frames per trigger. For a while after a trigger-mode change, and after every dummy
// frame found, frames must pass the dummy-frame check first.
#include "control/AmbaControl.h"

#include "aaa/AaaPrepare.h"
#include "aaa/ImageLibGate.h"
#include "capture/StatisticsReduction.h"
#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/ThreadName.h"
#include "tuning/StatisticsServer.h"

#include <cerrno>
#include <cstring>

namespace {

using platform::IavDescQuery;
namespace frame_desc = platform::frame_desc;
namespace canvas_desc = platform::canvas_desc;

constexpr uint32_t kCodecH264 = 1;
constexpr uint32_t kCodecH265 = 2;
constexpr uint32_t kCodecMjpeg = 4;

constexpr uint32_t kModeFreeRun = 0;
constexpr uint32_t kModeHardwareTrigger = 3;
constexpr uint32_t kModePseudoMultishot = 4;

// Only canvas 0 is captured.
constexpr uint32_t kCanvasEnableMask = 0x1;
constexpr size_t kFrameRatePatternLength = 255;

// The built-in AAA set-up: one statistics channel.
constexpr uint32_t kStatisticsChannels = 1;
// What is read of a channel's parsed area: its grid, tile lumas and histograms (the
// reduction) and, after the histograms, its tile statistics of every exposure (the
// tuning tool's block). Only these pieces are cleared before a parse, not the 28 KB
// between the grid and the tile lumas that nobody reads.
struct ParsedPiece {
    size_t at;
    size_t size;
};
constexpr ParsedPiece kParsedPieces[] = {
    {kImgAaaGridColumnsOffset, kImgAaaGridRowsOffset + 1 - kImgAaaGridColumnsOffset},
    {kImgAaaTileLumaOffset, capture::kMaxAeTiles * kImgAaaTileLumaStride},
    {kImgAaaCfaHistogramOffset,
     kImgAaaTileStatsOffset + kImgMaxExposures * kImgAaaTileStatsPerExposure - kImgAaaCfaHistogramOffset},
};
static_assert(kImgAaaGridRowsOffset == kImgAaaGridColumnsOffset + 1, "grid bytes side by side");
static_assert(kImgAaaRgbHistogramOffset == kImgAaaCfaHistogramOffset + kImgHistogramBlockSize &&
                  kImgAaaTileStatsOffset == kImgAaaRgbHistogramOffset + kImgHistogramBlockSize,
              "histograms and tile statistics in one piece");
static_assert(kImgAaaTileLumaOffset + capture::kMaxAeTiles * kImgAaaTileLumaStride <= kImgAaaCfaHistogramOffset,
              "tile lumas before the histograms");
static_assert(kImgAaaTileStatsOffset + kImgMaxExposures * kImgAaaTileStatsPerExposure <= kImgAaaChannelArea,
              "within a channel's area");

bool usesFrameRatePattern(uint32_t mode)
{
    return mode == kModeFreeRun || mode == kModeHardwareTrigger || mode == kModePseudoMultishot;
}

void pauseBriefly()
{
    platform::sleepForMs(1);
}

} // namespace

void AmbaControl::setCapturePaused(bool paused)
{
    // A canvas copied after the set-up would read slots the new layout has partly painted
    // over, half one picture and half another.
    std::lock_guard<std::mutex> lock(m_canvasDeliveryMutex);
    m_capturePaused = paused;
    if (paused)
        ++m_captureEpoch;
}

bool AmbaControl::_takeTrigger(bool canvas, int64_t nowNs)
{
    if (!m_frameDetector)
        return false;
    const uint64_t at = static_cast<uint64_t>(nowNs);
    return canvas ? m_frameDetector->takeCanvasTrigger(at) : m_frameDetector->takeBitstreamTrigger(at);
}

template <typename Check>
bool AmbaControl::_passesTriggerMode(uint32_t mode, bool canvas, Check&& isReal)
{
    const int64_t nowNs = platform::monotonicNs();
    const int64_t nowMs = nowNs / 1000000;
    const bool checking = nowMs - m_dummyCheckMarkMs.load() < kDummyCheckWindowMs;
    if (mode == kModeFreeRun) {
        if (!checking || isReal())
            return true;
        m_dummyCheckMarkMs = nowMs;
        return false;
    }
    // A dummy frame moves the mark to itself, so a run of them keeps the check going.
    if (checking && !isReal()) {
        m_dummyCheckMarkMs = nowMs;
        return false;
    }
    const bool matched = _takeTrigger(canvas, nowNs);
    if (mode == kModeHardwareTrigger)
        return matched;
    // A trigger that matches while a burst runs does not extend it.
    if (matched && m_curPseudoMultishotFrameCount == 0)
        m_curPseudoMultishotFrameCount = m_pseudoMultishotFrames.load();
    const uint32_t remaining = m_curPseudoMultishotFrameCount;
    if (remaining == 0)
        return false;
    if (canvas)
        dlog::print("--- m_curPseudoMultishotFrameCount = %d\n", static_cast<int>(remaining));
    m_curPseudoMultishotFrameCount = remaining - 1;
    return true;
}

// ---------------------------------------------------------------------------------------
// Bitstream loop

int AmbaControl::doCaptureLoopBSB()
{
    platform::nameThisThread("capture bsb");
    dlog::print("---------------------------- doCaptureLoopBSB is started");
    m_codecClass = 0;
    while (m_captureRunning) {
        if (m_capturePaused) {
            pauseBriefly();
            continue;
        }
        IavDescQuery record{};
        record.setKind(platform::kIavDescFrame);
        record.setU32(platform::kIavDescOffset + frame_desc::kStreamId, platform::kIavAnyStream);
        if (platform::videoDriver().ioctl(m_iavFd, platform::IAV_IOC_QUERY_DESC,
                                          reinterpret_cast<uintptr_t>(&record)) < 0) {
            const int error = errno;
            // No frame within the driver's wait: normal while the stream is idle.
            if (error == EAGAIN)
                dlog::debug("EAGAIN");
            else
                dlog::print("--------- IAV_IOC_QUERY_DESC error %d\n", error);
            continue;
        }
        _onBitstreamFrame(record);
    }
    dlog::print("---------------------------- doCaptureLoopBSB is terminated");
    return kBitstreamLoopExitCode;
}

void AmbaControl::_onBitstreamFrame(const IavDescQuery& record)
{
    constexpr size_t at = platform::kIavDescOffset;
    const uint32_t stream = record.u32At(at + frame_desc::kStreamId);
    const uint32_t offset = record.u32At(at + frame_desc::kDataOffset);
    const uint32_t type = record.u32At(at + frame_desc::kStreamType);
    const uint32_t size = record.u32At(at + frame_desc::kSize);
    if (record.u32At(at + frame_desc::kFrameNumber) == platform::kIavNullFrameNumber || size == 0) {
        dlog::print("[stream %d] null frame detected\n", static_cast<int>(stream));
        return;
    }

    const bool jpegToSink = m_jpegToSink == 1;
    bool jpegFrame = false;
    switch (type) {
    case platform::kIavStreamH264:
        m_codecClass = kCodecH264;
        break;
    case platform::kIavStreamH265:
        m_codecClass = kCodecH265;
        break;
    case platform::kIavStreamMjpeg:
        if (jpegToSink)
            jpegFrame = true;
        else
            m_codecClass = kCodecMjpeg;
        break;
    default:
        jpegFrame = jpegToSink && m_codecClass == kCodecMjpeg;
        break;
    }
    if (jpegFrame) {
        _sinkJpeg(record, stream, offset, size);
        m_codecClass = kCodecMjpeg;
    }

    const uint32_t mode = m_triggerMode;
    if (usesFrameRatePattern(mode) && m_bitstreamQueueEnabled) {
        FrameDescriptor descriptor;
        std::memcpy(descriptor.bytes, record.bytes + at, sizeof(descriptor.bytes));
        queueBitstream(descriptor);
    }
}

void AmbaControl::queueBitstream(const FrameDescriptor& descriptor)
{
    std::lock_guard<std::mutex> lock(m_bitstreamQueueMutex);
    while (!m_bitstreamQueue.empty() && m_bitstreamQueueBytes + descriptor.frameSize() > BITSTREAM_QUEUE_LIMIT) {
        dlog::printRepeating("---- buffer full [%d]\n", static_cast<int>(m_bitstreamQueueBytes));
        m_bitstreamQueueBytes -= m_bitstreamQueue.front().frameSize();
        m_bitstreamQueue.pop_front();
    }
    m_bitstreamQueue.push_back(descriptor);
    m_bitstreamQueueBytes += descriptor.frameSize();
}

bool AmbaControl::popBitstream(FrameDescriptor* descriptor)
{
    std::lock_guard<std::mutex> lock(m_bitstreamQueueMutex);
    if (m_bitstreamQueue.empty())
        return false;
    *descriptor = m_bitstreamQueue.front();
    m_bitstreamQueue.pop_front();
    m_bitstreamQueueBytes -= descriptor->frameSize();
    return true;
}

void AmbaControl::flushBitstreamQueue()
{
    std::lock_guard<std::mutex> lock(m_bitstreamQueueMutex);
    m_bitstreamQueue.clear();
    m_bitstreamQueueBytes = 0;
}

int64_t AmbaControl::bitstreamQueueBytes() const
{
    std::lock_guard<std::mutex> lock(m_bitstreamQueueMutex);
    return m_bitstreamQueueBytes;
}

size_t AmbaControl::bitstreamQueueSize() const
{
    std::lock_guard<std::mutex> lock(m_bitstreamQueueMutex);
    return m_bitstreamQueue.size();
}

bool AmbaControl::_isRealJpeg(const uint8_t* data, uint32_t size)
{
    return m_dummyCheck.checkDummyFrameJPEG(data, static_cast<int>(size), m_wbGains[0], m_wbGains[1],
                                            m_wbGains[2]);
}

void AmbaControl::_sinkJpeg(const IavDescQuery& record, uint32_t stream, uint32_t offset, uint32_t size)
{
    // The ring is mapped twice its size, so a frame that wraps its end reads as one piece;
    // a descriptor pointing anywhere else is not read.
    if (m_bsb.map == nullptr || offset >= m_bsb.size || size > m_bsb.size)
        return;
    const uint8_t* data = m_bsb.map + offset;
    auto isReal = [&] { return _isRealJpeg(data, size); };

    if (stream == 1) {
        if (isReal())
            onFrame(record.bytes);
        return;
    }
    if (stream != 0)
        return;
    const uint32_t mode = m_triggerMode;
    if (mode == kModeFreeRun && (size < 2 || data[size - 2] != 0xFF || data[size - 1] != 0xD9))
        dlog::print("doCaptureLoopBSB() jpeg image eoi error");
    const bool deliver = usesFrameRatePattern(mode) ? _passesTriggerMode(mode, false, isReal) : isReal();
    if (deliver)
        onFrame(record.bytes);
}

// ---------------------------------------------------------------------------------------
// DSP loop

int AmbaControl::doCaptureLoopDSP()
{
    platform::nameThisThread("capture dsp");
    dlog::print("                     ------ doCaptureLoopDSP start-----");
    m_canvasCount = 0;
    while (m_captureRunning) {
        if (m_capturePaused) {
            pauseBriefly();
            continue;
        }
        for (uint32_t canvas = 0; canvas < platform::kIavMaxCanvases; ++canvas) {
            if ((kCanvasEnableMask & (1u << canvas)) == 0)
                continue;
            const uint64_t epoch = m_captureEpoch;
            IavDescQuery record{};
            record.setKind(platform::kIavDescCanvas);
            record.setU16(canvas_desc::kCanvasIdShifted, static_cast<uint16_t>(canvas << 1));
            if (platform::videoDriver().ioctl(m_iavFd, platform::IAV_IOC_QUERY_DESC,
                                              reinterpret_cast<uintptr_t>(&record)) < 0)
                continue;
            _onCanvas(record, epoch);
        }
    }
    return kDspLoopExitCode;
}

void AmbaControl::_onCanvas(const IavDescQuery& record, uint64_t epoch)
{
    {
        // The AAA thread may be taking the library down or setting it up again.
        const aaa::ImageLibUse library;
        ImgWbGain gain{};
        if (library.running() && amba_img_dsp_get_wb_gain(&g_imgDspContext, &gain) == 0) {
            m_wbGains[0] = gain.red;
            m_wbGains[1] = gain.green;
            m_wbGains[2] = gain.blue;
        }
    }

    std::unique_lock<std::mutex> delivery(m_canvasDeliveryMutex);
    if (m_jpegToSink == 0 && !m_capturePaused && epoch == m_captureEpoch) {
        const uint32_t luma = record.u32At(canvas_desc::kLumaOffset);
        const uint32_t chroma = record.u32At(canvas_desc::kChromaOffset);
        const uint32_t pixels = uint32_t(record.u16At(canvas_desc::kWidth)) * record.u16At(canvas_desc::kHeight);
        // The check reads the first 256 luma and 128 chroma bytes.
        const bool readable = m_dsp.map != nullptr && uint64_t(luma) + 256 <= m_dsp.size &&
                              uint64_t(chroma) + 128 <= m_dsp.size;
        auto isReal = [&] {
            return readable && checkDummyFrameYUV(m_dsp.map + luma, m_dsp.map + chroma, pixels,
                                                  m_wbGains[0], m_wbGains[1], m_wbGains[2]);
        };
        const uint32_t mode = m_triggerMode;
        if (usesFrameRatePattern(mode)) {
            const bool due = m_frameRatePattern[m_canvasCount % kFrameRatePatternLength] != 0;
            ++m_canvasCount;
            if (due && _passesTriggerMode(mode, true, isReal))
                onFrame(record.bytes);
        } else if (mode == 1 || mode == 2) {
            if (isReal())
                onFrame(record.bytes);
        }
    }
    delivery.unlock();

    const aaa::ImageLibUse library;
    if (library.running())
        _onStatistics();
}

void AmbaControl::_onStatistics()
{
    img_config_vin_channel_num(kStatisticsChannels);
    platform::IavStatisticsRead read{};
    ImgStatPointers pointers{};
    read.area[0] = m_statisticsArea.data();
    pointers.area[0] = m_statisticsArea.data();
    if (platform::videoDriver().ioctl(m_iavFd, platform::IAV_IOC_IMG_READ_STATISTICS,
                                      reinterpret_cast<uintptr_t>(&read)) < 0)
        return;
    // Nothing older than this frame may show in what is read of each channel's area.
    for (uint32_t channel = 0; channel < kStatisticsChannels; ++channel)
        for (const ParsedPiece& piece : kParsedPieces)
            std::memset(m_parseArea.data() + channel * kImgAaaChannelArea + piece.at, 0, piece.size);
    if (parse_aaa_data(&pointers, g_channelConfig, m_parseArea.data()) < 0) {
        dlog::print("parse_aaa_data");
        return;
    }
    const uint8_t* parsed = m_parseArea.data();
    // The tuning tool's statistics service sends from what the last frame gave.
    tuning::statisticsArea().publish(parsed, kStatisticsChannels);

    const capture::StatisticsFrame frame = capture::reduceStatistics(parsed);
    if (frame.tooFewSamples)
        return;
    if (frame.mean > 255.0) {
        dlog::print("---------------");
        dlog::print("Y\tR\tG\tB");
        for (uint32_t bin = 0; bin < kImgHistogramBins; ++bin)
            dlog::print("%d\t%d\t%d\t%d\n", static_cast<int>(frame.histogram[0][bin]),
                        static_cast<int>(frame.histogram[1][bin]), static_cast<int>(frame.histogram[2][bin]),
                        static_cast<int>(frame.histogram[3][bin]));
        dlog::print("---------------");
    }
    if (frame.flat)
        return;
    onStatistics(frame.tiles, static_cast<int32_t>(m_wbGains[0].load()), static_cast<int32_t>(m_wbGains[1].load()),
                 static_cast<int32_t>(m_wbGains[2].load()), frame.mean);
}

// ---------------------------------------------------------------------------------------
// VCAP sync thread

int AmbaControl::doVcapSyncLoop()
{
    platform::nameThisThread("vcap sync");
    while (m_captureRunning) {
        if (m_capturePaused) {
            pauseBriefly();
            continue;
        }
        IavDescQuery record{};
        record.setKind(platform::kIavDescSensorFrame);
        if (platform::videoDriver().ioctl(m_iavFd, platform::IAV_IOC_QUERY_DESC,
                                          reinterpret_cast<uintptr_t>(&record)) == 0)
            m_vcapSignal.post();
    }
    return kVcapSyncExitCode;
}
