// The frame sink of the device service object: every frame the capture loops hand on
// passes through onFrame(), which gates it, builds its frame record, runs the capture
// commands, stores it for the GigE Vision transfer and tells the web proxy about JPEG
// frames.
//
// It runs on the capture threads once per frame: nothing here allocates, blocks or reads
// a register through its read hook.
#include "service/AmbaService.h"

#include "debug/DebuggingServer.h"
#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/Root.h"
#include "registers/Registers.h"

#include <cerrno>
#include <cstring>

using namespace pipe_protocol;

namespace {

namespace frame_desc = platform::frame_desc;
namespace canvas_desc = platform::canvas_desc;

constexpr uint32_t kUserAccountDelivers = 0x1;

uint32_t frameFormatOf(uint32_t kind, uint32_t streamType, uint32_t pixelFormat)
{
    switch (kind) {
    case platform::kIavDescFrame:
        switch (streamType) {
        case platform::kIavStreamH264: return kFrameFormatH264;
        case platform::kIavStreamH265: return kFrameFormatH265;
        case platform::kIavStreamMjpeg: return kFrameFormatJpeg;
        default: return kFrameFormatNone;
        }
    case platform::kIavDescCanvas:
        return pixelFormat == kPixelFormatMono8 ? kFrameFormatMono8 : kFrameFormatYuv420;
    case platform::kIavDescSensorFrame:
        return kFrameFormatDescriptor2;
    default:
        return kFrameFormatNone;
    }
}

// The record every delivered frame and notice starts from.
void startRecord(FrameInfo& info, uint32_t format)
{
    std::memset(&info, 0, sizeof(info));
    info.format = format;
    info.wallClockUs = static_cast<uint64_t>(platform::realtimeNs() / 1000);
    info.monotonicUs = static_cast<uint64_t>(platform::monotonicNs() / 1000);
}

} // namespace

void AmbaService::_prepareNoticeAddresses()
{
    for (auto [path, target] : {std::pair{WEB_STREAM_JPEG_PATH, &m_jpegNotice},
                                std::pair{WEB_STREAM_JPEG_B_PATH, &m_jpegNoticeB}}) {
        char mapped[sizeof(sockaddr_un::sun_path)];
        target->prepare(platform::rootSocketPath(path, mapped, sizeof(mapped)) == 0 ? mapped : nullptr);
    }
}

void AmbaService::_sendNotice(const FrameInfo& info, NoticeTarget& to)
{
    // No pipe socket (HDMI mode) or no proxy listening: the notice is simply not sent.
    if (sock.load() < 0)
        return;
    const sockaddr_un* address = to.due();
    if (address == nullptr)
        return;
    const ssize_t result = sendTo(&info, sizeof(info), address, PIPE_ADDRESS_LENGTH);
    to.sent(result < 0 ? errno : 0);
}

void AmbaService::onFrame(const uint8_t* queryRecord)
{
    RegisterMap* map = m_registerMap;
    if (map == nullptr || queryRecord == nullptr)
        return;
    if ((map->getValue(REG_USER_ACCOUNT) & kUserAccountDelivers) == 0)
        return;
    const int64_t nowMs = platform::monotonicMs();
    if (nowMs - m_frameHoldOffMark.load() < 200)
        return;

    platform::IavDescQuery record;
    std::memcpy(record.bytes, queryRecord, sizeof(record.bytes));
    const uint32_t kind = record.kind();
    const uint32_t stream = record.u32At(platform::kIavDescOffset);
    if (stream == 0) {
        _deliverMainStream(*map, record, kind);
        return;
    }
    constexpr size_t at = platform::kIavDescOffset;
    if (stream != 1 || kind != platform::kIavDescFrame ||
        record.u32At(at + frame_desc::kStreamType) != platform::kIavStreamMjpeg)
        return;
    // The second JPEG stream only tells the web proxy: never stored, counted or chunked.
    FrameInfo notice;
    startRecord(notice, kFrameFormatJpeg);
    notice.sequence = record.u32At(at + frame_desc::kFrameNumber);
    notice.offset = record.u32At(at + frame_desc::kDataOffset);
    notice.length = record.u32At(at + frame_desc::kSize);
    _sendNotice(notice, m_jpegNoticeB);
}

void AmbaService::_deliverMainStream(RegisterMap& map, const platform::IavDescQuery& record,
                                     uint32_t kind)
{
    constexpr size_t at = platform::kIavDescOffset;
    const uint32_t format = frameFormatOf(kind, record.u32At(at + frame_desc::kStreamType),
                                          map.getValue(REG_PIXEL_FORMAT));
    const uint32_t payloadMode = map.getValue(REG_GVSP_PAYLOAD);

    std::lock_guard<std::mutex> lock(m_sinkMutex);
    FrameInfo info;
    startRecord(info, format);
    if (m_captureCommand.isEnabled()) {
        // In chunk mode only frames that some capture command selects go out; every
        // main-stream frame advances the commands, whatever becomes of it.
        m_captureCommand.collect(info.chunks);
        if (info.chunks.count == 0)
            return;
        info.chunkLength = kChunkListLength;
    }

    const bool canvas = format == kFrameFormatYuv420 || format == kFrameFormatMono8;
    if (canvas && payloadMode == 0) {
        info.sequence = m_frameSequence++;
        info.offset = record.u32At(canvas_desc::kLumaOffset);
        info.length = record.u32At(canvas_desc::kChromaOffset);
        info.pitch = record.u16At(canvas_desc::kPitch);
        info.height = record.u16At(canvas_desc::kHeight);
        info.rx = map.getValue(REG_STREAM_OFFSET_X);
        info.ry = map.getValue(REG_STREAM_OFFSET_Y);
        info.rw = map.getValue(REG_STREAM_WIDTH);
        info.rh = map.getValue(REG_STREAM_HEIGHT);
        FrameInfo stored = info;
        m_frameStore.push(stored);
        debugText("image %d, format = YUV, timestamp = %d", static_cast<int>(info.sequence),
                  static_cast<int>(platform::monotonicMs()));
    } else if (format == kFrameFormatJpeg && payloadMode == 1) {
        info.sequence = m_frameSequence++;
        info.offset = record.u32At(at + frame_desc::kDataOffset);
        info.length = record.u32At(at + frame_desc::kSize);
        FrameInfo stored = info;
        m_frameStore.push(stored);
        debugText("image %d, format = JPEG, timestamp = %d", static_cast<int>(info.sequence),
                  static_cast<int>(platform::monotonicMs()));
        _sendNotice(info, m_jpegNotice);
    }
}

void AmbaService::setChunkEnable(uint32_t value)
{
    std::lock_guard<std::mutex> lock(m_sinkMutex);
    m_captureCommand.setEnable(value);
}

void AmbaService::setCaptureParameter(uint32_t value)
{
    std::lock_guard<std::mutex> lock(m_sinkMutex);
    m_captureCommand.setParameter(value);
}

int AmbaService::addCaptureCommand(const void* data, size_t length)
{
    std::lock_guard<std::mutex> lock(m_sinkMutex);
    return m_captureCommand.add(data, length);
}

void AmbaService::clearCaptureCommands()
{
    std::lock_guard<std::mutex> lock(m_sinkMutex);
    m_captureCommand.clear();
}
