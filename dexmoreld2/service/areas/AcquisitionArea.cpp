// Acquisition registers: start and stop, pixel format, GVSP payload and sensor flips.
#include "service/areas/AcquisitionArea.h"

#include "frame/FrameInfo.h"
#include "log/Log.h"
#include "platform/Clock.h"
#include "registers/Registers.h"

namespace {

// Reported for every JPEG frame, because a compressed length does not follow from width, height
// and pixel format.
constexpr uint32_t kJpegPayloadSize = 0x870000;

} // namespace

AcquisitionArea::AcquisitionArea(EncoderSetup& encoder, VideoControl& video,
                                 StreamFormatArea& streamFormat)
    : m_encoder(encoder)
    , m_video(video)
    , m_streamFormat(streamFormat)
{
}

int AcquisitionArea::writeStart(RegisterMap& map, uint32_t, int32_t)
{
    const int64_t beginMs = platform::monotonicMs();
    dlog::print("\t\t\tacquisition start");
    // The format held in the registers is applied before the streams start, and the status turns 1
    // only after startStreams has returned.
    m_streamFormat._writeReg_steramFormat(map);
    m_encoder.startStreams();
    map.setValue(REG_ACQUISITION_STATUS, 1);
    dlog::print("REG_ACQUISITION_START proc time = %d\n",
                static_cast<int>(platform::monotonicMs() - beginMs));
    return 0;
}

int AcquisitionArea::writeStop(RegisterMap& map, uint32_t, int32_t)
{
    // The encoder keeps running; only the stream channel stops sending.
    map.setValue(REG_ACQUISITION_STATUS, 0);
    return 0;
}

int AcquisitionArea::writePixelFormat(RegisterMap&, uint32_t, int32_t)
{
    // Stored only: the capture side reads the register for every frame.
    return 0;
}

int AcquisitionArea::writeFlip(RegisterMap& map, uint32_t, int32_t)
{
    // Any non-zero register counts as set: FLIP_1 = 5 with FLIP_0 = 0 gives 2, both set give 3.
    const uint32_t flip = (map.getValue(REG_SENSOR_FLIP_1) != 0 ? 2 : 0) |
                          (map.getValue(REG_SENSOR_FLIP_0) != 0 ? 1 : 0);
    m_video.SPIWrite(0, 39, flip);
    m_streamFormat.applyStream1FrameFactor(map);
    return 0;
}

int AcquisitionArea::writeGvspPayload(RegisterMap&, uint32_t, int32_t value)
{
    m_video.setJpegToSink(static_cast<uint32_t>(value));
    return 0;
}

void AcquisitionArea::hookPayloadSize(RegisterMap& map)
{
    uint32_t size = 0;
    if (map.getValue(REG_GVSP_PAYLOAD) != 0) {
        size = kJpegPayloadSize;
    } else {
        // At 1920 x 1080 this is 2073600 pixels: Mono8 reports 2073600 bytes and YUV420, at one
        // and a half bytes a pixel, 3110400. Any other format adds no image bytes.
        const uint32_t pixels = map.getValue(REG_STREAM_WIDTH) * map.getValue(REG_STREAM_HEIGHT);
        const uint32_t format = map.getValue(REG_PIXEL_FORMAT);
        if (format == kPixelFormatMono8)
            size = pixels;
        else if (format == kPixelFormatYuv420)
            size = pixels / 2 * 3;
        // The chunk list counts only towards uncompressed frames; the JPEG size above is reported
        // without it, whatever REG_CHUNK_ENABLE holds.
        if (map.getValue(REG_CHUNK_ENABLE) != 0)
            size += kChunkListLength;
    }
    map.setValue(REG_PAYLOAD_SIZE, size);
}
