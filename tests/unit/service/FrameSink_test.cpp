// The frame sink: the gates, the frame records it stores and the notices the web proxy
// gets, fed with descriptors on a stepped clock.
#include "frame/FrameInfo.h"
#include "pipe/PipeProtocol.h"
#include "platform/Clock.h"
#include "platform/Iav.h"
#include "platform/UniqueFd.h"
#include "registers/Registers.h"
#include "service/AmbaService.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using platform::IavDescQuery;
namespace frame_desc = platform::frame_desc;
namespace canvas_desc = platform::canvas_desc;

// The stepped clock counts nanoseconds, so 3600 * 1000 * kMs is an hour, and monotonicNs() / kMs
// gives the milliseconds that the hold-off mark takes.
constexpr int64_t kMs = 1000000;
constexpr uint32_t kMono8 = 0x01080001;

// A unix datagram socket where the web proxy would listen.
class NoticeReceiver {
public:
    // A receiver has to exist before the frame whose notice it should get is fed. The unlink comes
    // first because bind fails on a path that already exists.
    NoticeReceiver(const TempRoot& root, const char* path)
    {
        m_fd.reset(::socket(AF_UNIX, SOCK_DGRAM, 0));
        sockaddr_un own{};
        own.sun_family = AF_UNIX;
        std::snprintf(own.sun_path, sizeof(own.sun_path), "%s%s", root.path().c_str(), path);
        ::unlink(own.sun_path);
        EXPECT_EQ(::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&own), sizeof(own)), 0);
    }
    // The next notice, or nothing within `timeoutMs`; a notice of another size fails.
    std::optional<FrameInfo> next(int timeoutMs = 100)
    {
        // A notice already queued is returned at once. A test that expects none waits the whole
        // timeout, so each such check costs 100 ms.
        pollfd waiting{m_fd.get(), POLLIN, 0};
        if (::poll(&waiting, 1, timeoutMs) != 1)
            return std::nullopt;
        // Larger than a FrameInfo on purpose: recv cuts a datagram to the buffer it is given, so
        // with a buffer of the exact size an oversized notice would pass the length check below.
        uint8_t buffer[4096];
        const ssize_t got = ::recv(m_fd.get(), buffer, sizeof(buffer), 0);
        EXPECT_EQ(got, static_cast<ssize_t>(sizeof(FrameInfo)));
        FrameInfo info;
        std::memcpy(&info, buffer, sizeof(info));
        return info;
    }

private:
    platform::UniqueFd m_fd;
};

// Streams count from 0 here: 0 is the main stream, 1 the second. Fields not set stay zero, the
// descriptor kind among them.
IavDescQuery jpegFrame(uint32_t stream, uint32_t offset, uint32_t size, uint32_t number)
{
    IavDescQuery record{};
    // The fields of a frame descriptor are written relative to this offset within the query
    // record, while canvasFrame() uses the canvas offsets as they are.
    constexpr size_t at = platform::kIavDescOffset;
    record.setU32(at + frame_desc::kStreamId, stream);
    record.setU32(at + frame_desc::kDataOffset, offset);
    record.setU32(at + frame_desc::kStreamType, platform::kIavStreamMjpeg);
    record.setU32(at + frame_desc::kFrameNumber, number);
    record.setU32(at + frame_desc::kSize, size);
    return record;
}

// The canvas is larger than the region that SetUp puts in the stream registers: 16 + 320 = 336 of
// 640 columns, 8 + 240 = 248 of 480 rows. Change one only with the other in mind.
IavDescQuery canvasFrame()
{
    IavDescQuery record{};
    record.setKind(platform::kIavDescCanvas);
    record.setU32(canvas_desc::kLumaOffset, 0x100000);
    record.setU32(canvas_desc::kChromaOffset, 0x200000);
    record.setU16(canvas_desc::kWidth, 640);
    record.setU16(canvas_desc::kHeight, 480);
    record.setU16(canvas_desc::kPitch, 640);
    return record;
}

// Tests call the sink on their own thread and look at the store right after. Member order matters:
// the clock is declared before the ScopedClock that refers to it, and the service, declared last,
// goes first.
class FrameSinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root.write("/dev/iav", "");
        m_root.write("/sys/class/net/eth0/address", "00:50:00:10:ab:0c\n");
        m_service = std::make_unique<AmbaService>();
        ASSERT_EQ(m_service->start('P', 0, 0), 0);
        RegisterMap& map = *m_service->registerMap();
        // The sink drops frames while this register is 0, so every test starts with that gate
        // open.
        map.setValue(REG_USER_ACCOUNT, 1);
        map.setValue(REG_STREAM_OFFSET_X, 16);
        map.setValue(REG_STREAM_OFFSET_Y, 8);
        map.setValue(REG_STREAM_WIDTH, 320);
        map.setValue(REG_STREAM_HEIGHT, 240);
        map.setValue(REG_GVSP_PAYLOAD, 0);
        // Nothing the simulated sensor makes may reach the sink during a test.
        m_service->stopCapture();
        // Only after capture has stopped: a frame delivered between a drain and the stop would
        // stay in the store and be taken for the first frame of the test.
        drain();
    }
    void TearDown() override { m_service.reset(); }

    void drain()
    {
        FrameInfo frame;
        while (m_service->frameStore().peek(frame) >= 0)
            m_service->frameStore().pop();
    }
    // The oldest stored frame, taken out of the store.
    std::optional<FrameInfo> stored()
    {
        // A negative peek means that the store is empty. The record is copied out before pop gives
        // up the entry.
        FrameInfo frame;
        if (m_service->frameStore().peek(frame) < 0)
            return std::nullopt;
        m_service->frameStore().pop();
        return frame;
    }
    RegisterMap& map() { return *m_service->registerMap(); }
    void feed(const IavDescQuery& record) { m_service->onFrame(record.bytes); }

    // The sink's gate and time stamps read this clock; an hour after its start.
    platform::SteppedClock m_clock{3600 * 1000 * kMs};
    platform::ScopedClock m_useClock{m_clock};
    TempRoot m_root;
    std::unique_ptr<AmbaService> m_service;
};

// Payload mode 1 is set first, so that the JPEGs fed here would pass but for the gate under test.
// Each drop is checked in the store and, for the account gate, at the proxy's socket too.
TEST_F(FrameSinkTest, GatesDropFramesBeforeAnythingIsBuilt)
{
    NoticeReceiver notices(m_root, pipe_protocol::WEB_STREAM_JPEG_PATH);
    map().setValue(REG_GVSP_PAYLOAD, 1);
    map().setValue(REG_USER_ACCOUNT, 0);
    feed(jpegFrame(0, 0, 5000, 1));
    EXPECT_FALSE(stored());
    EXPECT_FALSE(notices.next());

    map().setValue(REG_USER_ACCOUNT, 1);
    // The mark is in milliseconds. With the clock at 3600000, a frame at 3600199 is 199 ms after
    // it and dropped; one at 3600200 is let through, so the limit itself already counts as past.
    m_service->setFrameHoldOffMark(m_clock.monotonicNs() / kMs);
    m_clock.advanceMs(199);
    feed(jpegFrame(0, 0, 5000, 2));
    EXPECT_FALSE(stored()) << "199 ms after the hold-off mark";
    m_clock.advanceMs(1);
    feed(jpegFrame(0, 0, 5000, 3));
    EXPECT_TRUE(stored()) << "200 ms after it";
    EXPECT_TRUE(notices.next());
}

TEST_F(FrameSinkTest, PayloadModeChoosesCanvasesOrJpegs)
{
    struct Case {
        uint32_t payload;
        uint32_t pixelFormat;
        bool jpeg;
        std::optional<uint32_t> format; // what is stored, if anything
    };
    // Mode 0 stores canvases, in the format the pixel format register picks, and mode 1 stores
    // JPEGs; the other kind leaves the store empty. A case feeds one frame and stored() takes it
    // out again, so the next begins with an empty store.
    const Case cases[] = {
        {0, 0x020C0001, false, kFrameFormatYuv420},
        {0, kMono8, false, kFrameFormatMono8},
        {0, 0, true, std::nullopt},
        {1, 0, false, std::nullopt},
        {1, 0, true, kFrameFormatJpeg},
    };
    for (const Case& c : cases) {
        map().setValue(REG_GVSP_PAYLOAD, c.payload);
        map().setValue(REG_PIXEL_FORMAT, c.pixelFormat);
        feed(c.jpeg ? jpegFrame(0, 4096, 3000, 9) : canvasFrame());
        const std::optional<FrameInfo> frame = stored();
        ASSERT_EQ(frame.has_value(), c.format.has_value()) << "payload " << c.payload << ", jpeg " << c.jpeg;
        if (frame) {
            EXPECT_EQ(frame->format, *c.format);
        }
    }
}

TEST_F(FrameSinkTest, StoredCanvasRecordNamesTheRegionAndCountsFrames)
{
    // Frames delivered before SetUp stopped capture may have moved the counter, so the test counts
    // from its present value: if it stands at 7, the canvas gets 7 and the JPEG 8.
    const uint64_t first = m_service->deliveredFrames();
    feed(canvasFrame());
    map().setValue(REG_GVSP_PAYLOAD, 1);
    // Opened after the canvas was fed, so the one notice read below can only be the JPEG's.
    NoticeReceiver notices(m_root, pipe_protocol::WEB_STREAM_JPEG_PATH);
    feed(jpegFrame(0, 4096, 3000, 77));

    const std::optional<FrameInfo> canvas = stored();
    ASSERT_TRUE(canvas);
    EXPECT_EQ(canvas->sequence, first);
    // Pitch and height describe the whole canvas; rx, ry, rw and rh are the region from the stream
    // registers.
    EXPECT_EQ(canvas->pitch, 640u);
    EXPECT_EQ(canvas->height, 480u);
    EXPECT_EQ(canvas->rx, 16u);
    EXPECT_EQ(canvas->ry, 8u);
    EXPECT_EQ(canvas->rw, 320u);
    EXPECT_EQ(canvas->rh, 240u);
    // In 4:2:0, 320 x 240 gives 76800 bytes of luma and half as many of chroma: 115200 for the
    // region, not for the canvas.
    EXPECT_EQ(canvas->length, 320u * 240 * 3 / 2) << "the bytes stored";
    EXPECT_EQ(canvas->chunkLength, 0u);
    EXPECT_NE(canvas->monotonicUs, 0u);
    EXPECT_NE(canvas->wallClockUs, 0u);

    const std::optional<FrameInfo> jpeg = stored();
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->sequence, first + 1) << "one counter for canvases and JPEGs";
    EXPECT_EQ(jpeg->length, 3000u);

    // The notice tells where the JPEG lies in the bitstream buffer, not in the store.
    const std::optional<FrameInfo> notice = notices.next();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->format, kFrameFormatJpeg);
    // The descriptor said frame 77, but a main-stream notice carries the sink's own counter, the
    // same number as the stored record.
    EXPECT_EQ(notice->sequence, first + 1);
    EXPECT_EQ(notice->offset, 4096u);
    EXPECT_EQ(notice->length, 3000u);
    // With no slot size and no region, a reader can't mistake the notice for a record of the
    // store.
    EXPECT_EQ(notice->slotSize, 0u);
    EXPECT_EQ(notice->rw, 0u);
}

TEST_F(FrameSinkTest, SecondStreamOnlyNotifiesTheProxy)
{
    NoticeReceiver main(m_root, pipe_protocol::WEB_STREAM_JPEG_PATH);
    NoticeReceiver second(m_root, pipe_protocol::WEB_STREAM_JPEG_B_PATH);
    map().setValue(REG_GVSP_PAYLOAD, 1);
    // Chunk mode with no command stops every main-stream frame, not the second stream.
    m_service->setChunkEnable(1);
    const uint64_t before = m_service->deliveredFrames();
    feed(jpegFrame(1, 8192, 1234, 4242));
    // The main-stream frame is the counterpart: it shows that chunk mode is really stopping frames
    // while the second stream's notice gets through.
    feed(jpegFrame(0, 0, 1000, 1));

    const std::optional<FrameInfo> notice = second.next();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->sequence, 4242u) << "the driver's frame number";
    EXPECT_EQ(notice->offset, 8192u);
    EXPECT_EQ(notice->length, 1234u);
    EXPECT_EQ(notice->chunkLength, 0u);
    EXPECT_FALSE(main.next());
    EXPECT_FALSE(stored());
    // Neither frame moves the counter, so second-stream traffic leaves no gaps in the main
    // stream's sequence numbers.
    EXPECT_EQ(m_service->deliveredFrames(), before);
}

TEST_F(FrameSinkTest, ChunkModeDeliversOnlyFramesACommandSelects)
{
    map().setValue(REG_GVSP_PAYLOAD, 1);
    m_service->setChunkEnable(1);
    CaptureCommandRecord command{};
    command.id = 5;
    // Bit n stands for frame n + 1 after the command. Bit 0 is clear and falls to the canvas; bits
    // 1 and 2 select the JPEGs numbered 2 and 3; JPEG 4 lies past the last set bit and is dropped.
    command.captureBits = 0b110; // the second and third frame after it
    command.parameters[0] = 0xC3;
    // Writes go through the register dispatcher as a host's would.
    ASSERT_EQ(m_service->writeRegister(REG_CAPTURE_COMMAND, &command, sizeof(command)), 0);

    // The first frame is a canvas, which payload mode 1 does not deliver: it still
    // advances the command.
    feed(canvasFrame());
    feed(jpegFrame(0, 0, 2000, 2));
    feed(jpegFrame(0, 0, 2000, 3));
    feed(jpegFrame(0, 0, 2000, 4));

    const std::optional<FrameInfo> selected = stored();
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->chunkLength, kChunkListLength);
    EXPECT_EQ(selected->chunks.count, 1u);
    EXPECT_EQ(selected->chunks.entries[0].id, 5u);
    EXPECT_EQ(selected->chunks.entries[0].emitCount, 1u);
    EXPECT_EQ(selected->chunks.entries[0].parameters[0], 0xC3);
    const std::optional<FrameInfo> next = stored();
    ASSERT_TRUE(next);
    // The count goes up with each frame the command selects, not with each frame that passes: the
    // canvas did not raise it.
    EXPECT_EQ(next->chunks.entries[0].emitCount, 2u);
    EXPECT_EQ(next->sequence, selected->sequence + 1);
    EXPECT_FALSE(stored());

    // The chunk enable register turns the mode off again; clear empties the slots.
    const uint32_t off = 0;
    m_service->writeRegister(REG_CHUNK_ENABLE, &off, sizeof(off));
    feed(jpegFrame(0, 0, 2000, 5));
    EXPECT_TRUE(stored());
}

} // namespace
