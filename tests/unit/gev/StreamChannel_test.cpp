/*
 * Tests the GVSP sender on two kinds of ground: blocks sent through a real UDP socket to a
 * receiver on loopback, and blocks handed to a scripted replacement for the kernel call. A test
 * fills a RingFrame, describes it with a StreamBlock that only points into it, passes that to
 * sendBlock() or resendPackets(), and compares the collected datagrams with the frame's bytes. On
 * loopback the packets arrive on the receiver's own thread, so a test waits for the trailer, or
 * for a quiet spell, before it looks. Timing is checked against the steady clock or through a
 * clock installed with platform::ScopedClock, and counter checks take the difference between two
 * readings because one channel serves several blocks.
 */
#include "gev/GevChannels.h"

#include "frame/FrameInfo.h"
#include "gev/GvspReceiver.h"
#include "net/PrivateNetwork.h"
#include "platform/Clock.h"
#include "support/Eventually.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using gvsp_test::Block;
using gvsp_test::Bytes;
using gvsp_test::GvspReceiver;

constexpr size_t kFrontRoom = 2560;

// A frame in a stand-in ring: the room the frame store keeps in front of it, then the
// frame's bytes, all in a pattern so a misplaced or repeated piece shows.
struct RingFrame {
    // The term i * 7 alone repeats every 256 bytes; i / 251 shifts it slowly, so two pieces a
    // multiple of 256 bytes apart still differ. The seed tells the frames of one test apart.
    explicit RingFrame(size_t length, uint8_t seed = 0) : storage(kFrontRoom + length)
    {
        for (size_t i = 0; i < storage.size(); ++i)
            storage[i] = static_cast<uint8_t>(i * 7 + seed + i / 251);
    }
    // Only the start and end markers are JPEG; the bytes between stay pattern. The length must be
    // at least 2, since the end marker is written at length - 2, and at exactly 2 it overwrites
    // the second byte of the start marker.
    static RingFrame jpeg(size_t length)
    {
        RingFrame frame(length, 3);
        frame.data()[0] = 0xFF;
        frame.data()[1] = 0xD8;
        frame.data()[length - 2] = 0xFF;
        frame.data()[length - 1] = 0xD9;
        return frame;
    }
    // Points past the front room into the vector's own storage, so the pointer holds only while
    // this RingFrame lives and its storage is not resized.
    uint8_t* data() { return storage.data() + kFrontRoom; }
    // Copies the first `length` frame bytes, without the front room. It may be less than the frame
    // holds, as when an image is smaller than what is stored.
    Bytes bytes(size_t length) const
    {
        return Bytes(storage.begin() + kFrontRoom, storage.begin() + kFrontRoom + length);
    }
    std::vector<uint8_t> storage;
};

// Fills the whole struct, padding included, with a byte pattern before setting the count, so that
// bytesOf() can be compared with the wire byte for byte.
CaptureChunkList sampleChunks()
{
    CaptureChunkList chunks{};
    auto* bytes = reinterpret_cast<uint8_t*>(&chunks);
    for (size_t i = 0; i < sizeof(chunks); ++i)
        bytes[i] = static_cast<uint8_t>(0xA0 ^ i);
    chunks.count = 2;
    return chunks;
}

Bytes bytesOf(const CaptureChunkList& chunks)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&chunks);
    return Bytes(bytes, bytes + sizeof(chunks));
}

// The block borrows both the frame and the chunk list: the caller keeps them alive until the send
// returns. The timestamp has a different value in each byte, so a swapped byte order shows, and it
// moves with the id, so a leader left over from another block shows too.
StreamBlock jpegBlock(RingFrame& frame, size_t length, uint64_t id,
                      const CaptureChunkList* chunks = nullptr)
{
    StreamBlock block;
    block.pixelFormat = kPixelFormatJpeg;
    block.blockId = id;
    block.timestamp = 0x0102030405060708ull + id;
    block.dataLength = static_cast<uint32_t>(length);
    block.data = frame.data();
    if (chunks != nullptr) {
        block.chunkLength = kChunkListLength;
        block.chunkData = reinterpret_cast<const uint8_t*>(chunks);
    }
    return block;
}

// `stored` becomes the block's data length and may differ from what width, height and format give.
// Tests use that to have a frame with spare bytes (4000 for a 3072-byte image) or one that is a
// byte short (3071).
StreamBlock rawBlock(RingFrame& frame, uint32_t width, uint32_t height, uint32_t pixelFormat,
                     uint64_t id, size_t stored)
{
    StreamBlock block;
    block.width = width;
    block.height = height;
    block.pixelFormat = pixelFormat;
    block.blockId = id;
    block.timestamp = 0x1122334455667788ull;
    block.dataLength = static_cast<uint32_t>(stored);
    block.data = frame.data();
    return block;
}

// Fixture for sends over a real socket. Members go in reverse order of declaration, so the
// receiver's thread stops first, then the channel closes, and the temporary root goes last.
class StreamChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must come before any socket is opened, so that the channel and the receiver both live in
        // the test's own namespace. The receiver is built before setTarget() because its port is
        // known only once it is bound.
        REQUIRE_PRIVATE_NETWORK();
        channel = std::make_unique<StreamChannelServer>();
        ASSERT_EQ(channel->Start(0), 0);
        receiver = std::make_unique<GvspReceiver>();
        channel->setTarget(GvspReceiver::address(), receiver->port());
    }

    TempRoot root; // no eth0 MTU file: packet size 1480
    std::unique_ptr<StreamChannelServer> channel;
    std::unique_ptr<GvspReceiver> receiver;
};

// assemble() only compares the pieces with packet 1, so a block cut evenly to a wrong size would
// pass there; this pins the size itself. For P = 1480 a full datagram is 1472 bytes: 20 of header
// and 1452 of data.
void expectWellFormed(const Block& block, int packetSize)
{
    EXPECT_TRUE(block.problems.empty()) << ::testing::PrintToString(block.problems);
    // Every payload datagram but the last is P - 8 bytes: P - 28 data bytes.
    for (size_t k = 1; k + 2 < block.packets.size(); ++k)
        EXPECT_EQ(block.packets[k].bytes.size(), static_cast<size_t>(packetSize - 8)) << "packet " << k;
}

// `length` counts the JPEG bytes alone, while `payloadPackets` covers chunk bytes as well. With
// chunks, 5000 bytes become 6564 on the wire, and 6564 / 1452 rounds up to 5 packets.
struct JpegCase {
    const char* name;
    size_t length;
    bool chunks;
    size_t payloadPackets;
};

TEST_F(StreamChannelTest, JpegBlocksOnTheWire)
{
    const CaptureChunkList chunks = sampleChunks();
    const JpegCase cases[] = {
        {"1000 bytes: one payload packet", 1000, false, 1},
        {"three full pieces", 3 * 1452, false, 3},
        {"one byte past a piece", 1453, false, 2},
        {"chunk data in front of the JPEG", 5000, true, 5}, // 6564 bytes
    };
    uint64_t id = 100;
    for (const JpegCase& c : cases) {
        SCOPED_TRACE(c.name);
        RingFrame frame = RingFrame::jpeg(c.length);
        // The snapshot includes the front room, so a sender that built headers in place there and
        // did not put the old bytes back would be caught by the comparison at the end.
        const std::vector<uint8_t> before = frame.storage;
        const StreamBlock block = jpegBlock(frame, c.length, ++id, c.chunks ? &chunks : nullptr);
        ASSERT_EQ(channel->sendBlock(block, StreamChannelServer::kKindJpeg, true, false), 0);
        const auto received = receiver->waitForBlock(id);
        ASSERT_TRUE(received.has_value());
        const Block& b = *received;
        expectWellFormed(b, 1480);
        EXPECT_EQ(b.payloadPackets, c.payloadPackets);
        for (const gvsp_test::Packet& packet : b.packets)
            EXPECT_EQ(packet.sourcePort, channel->boundPort());

        ASSERT_EQ(b.leader.size(), 52u);
        // The chunk variant differs from the plain one by the 0x4000 bit, and leader and trailer
        // must both carry the same type.
        const uint16_t type = c.chunks ? 0x4006 : 0x0006;
        EXPECT_EQ(b.leader[20], 0);
        EXPECT_EQ(b.leader[21], 0);
        EXPECT_EQ(b.payloadType, type);
        EXPECT_EQ(b.timestamp, block.timestamp);
        EXPECT_EQ(b.leader64(32), c.length) << "payload data size counts the JPEG bytes only";
        EXPECT_EQ(b.leader64(40), 0u);
        EXPECT_EQ(b.leader32(48), kPixelFormatJpeg);

        // Chunk bytes come first and the JPEG follows at once, with no gap or fresh packet between
        // them. The leader's size field, checked above, leaves the chunk bytes out.
        Bytes expected = c.chunks ? bytesOf(chunks) : Bytes();
        const Bytes jpeg = frame.bytes(c.length);
        expected.insert(expected.end(), jpeg.begin(), jpeg.end());
        EXPECT_EQ(b.payload, expected);

        // Chunk data lengthens the trailer by two 32-bit words, from 24 to 32 bytes. Those words
        // are read only in that case, because a plain trailer ends before them.
        ASSERT_EQ(b.trailer.size(), c.chunks ? 32u : 24u);
        EXPECT_EQ(b.trailer16(20), 0);
        EXPECT_EQ(b.trailer16(22), type);
        if (c.chunks) {
            EXPECT_EQ(b.trailer32(24), kChunkListLength);
            EXPECT_EQ(b.trailer32(28), 0x00001326u);
        }
        EXPECT_EQ(frame.storage, before) << "the ring, and the room in front, stay as they were";
    }
}

// Spells out the smallest ordinary block in plain numbers: a leader, one payload datagram of 20 +
// 1000 = 1020 bytes, and a trailer, with ids 0, 1 and 2.
TEST_F(StreamChannelTest, ThousandByteJpegIsThreePacketsOfKnownSizes)
{
    RingFrame frame = RingFrame::jpeg(1000);
    ASSERT_EQ(channel->sendBlock(jpegBlock(frame, 1000, 7), 6, true, false), 0);
    const auto b = receiver->waitForBlock(7);
    ASSERT_TRUE(b.has_value());
    ASSERT_EQ(b->packets.size(), 3u);
    EXPECT_EQ(b->packets[0].packetId, 0u);
    EXPECT_EQ(b->packets[1].packetId, 1u);
    EXPECT_EQ(b->packets[1].bytes.size(), 1020u);
    EXPECT_EQ(b->packets[2].packetId, 2u);
}

// `payload` is what must reach the host and `stored` what the block claims to hold. For 12-bit
// YUV, 640 * 480 * 12 / 8 = 460800 bytes; in the third case 3072 of 4000 stored bytes go out.
struct RawCase {
    const char* name;
    uint32_t width, height, pixelFormat;
    size_t payload;  // width * height * bits per pixel / 8
    size_t stored;   // what the frame store holds, at least the payload
    int packetSize;
    const char* mtu; // eth0's MTU file at construction, nullptr: none
};

TEST_F(StreamChannelTest, RawBlocksOnTheWire)
{
    // The jumbo case has to stay last: its MTU file and its new channel remain in place, so a case
    // after it with no MTU of its own would still find 8980 rather than 1480.
    const RawCase cases[] = {
        {"Mono8 640x480", 640, 480, kPixelFormatMono8, 307200, 307200, 1480, nullptr},
        {"YUV 4:2:0 640x480 (12 bits)", 640, 480, kPixelFormatYuv420, 460800, 460800, 1480, nullptr},
        {"stored length beyond the image", 64, 48, kPixelFormatMono8, 3072, 4000, 1480, nullptr},
        {"jumbo packets from a 9000-byte MTU", 640, 480, kPixelFormatMono8, 307200, 307200, 8980, "9000\n"},
    };
    uint64_t id = 0;
    for (const RawCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mtu != nullptr) {
            // The file has to exist before the channel is built, as the packet size is taken from
            // it then: 9000 gives 8980. A new channel knows nothing of the old one's socket or
            // target, so both are set up again.
            root.write("/sys/class/net/eth0/mtu", c.mtu);
            channel = std::make_unique<StreamChannelServer>();
            ASSERT_EQ(channel->Start(0), 0);
            channel->setTarget(GvspReceiver::address(), receiver->port());
        }
        ASSERT_EQ(channel->packetSize(), c.packetSize);
        RingFrame frame(c.stored, static_cast<uint8_t>(id));
        StreamBlock block = rawBlock(frame, c.width, c.height, c.pixelFormat, ++id, c.stored);
        // Where the region lies in the sensor's picture, and a predecessor the camera
        // dropped, both said by the leader alone.
        block.offsetX = 64 + static_cast<uint32_t>(id);
        block.offsetY = 0x01020304;
        // Even ids carry the flag and odd ones do not, so the loop covers both, and also shows
        // that a flag set for one block does not linger into the next.
        block.leaderFlags = id % 2 == 0 ? gvsp::kFlagPreviousBlockDropped : 0;
        ASSERT_EQ(channel->sendBlock(block, StreamChannelServer::kKindImage, true, false), 0);
        const auto received = receiver->waitForBlock(id);
        ASSERT_TRUE(received.has_value());
        const Block& b = *received;
        expectWellFormed(b, c.packetSize);
        const size_t piece = static_cast<size_t>(c.packetSize - 28);
        // Rounds up: at P = 1480, 307200 / 1452 gives 212 packets, and at 8980, 307200 / 8952
        // gives 35.
        EXPECT_EQ(b.payloadPackets, (c.payload + piece - 1) / piece);
        EXPECT_EQ(b.payload, frame.bytes(c.payload));

        ASSERT_EQ(b.leader.size(), 56u);
        EXPECT_EQ(b.payloadType, 0x0001);
        EXPECT_EQ(b.timestamp, block.timestamp);
        EXPECT_EQ(b.leader32(32), c.pixelFormat);
        EXPECT_EQ(b.leader32(36), c.width);
        EXPECT_EQ(b.leader32(40), c.height);
        EXPECT_EQ(b.leader32(44), 64 + id) << "offset x";
        EXPECT_EQ(b.leader32(48), 0x01020304u) << "offset y";
        EXPECT_EQ(b.leader32(52), 0u) << "padding";
        EXPECT_EQ(b.leader16(2), id % 2 == 0 ? 0x0002 : 0x0000) << "previous block dropped";
        // The dropped-block flag belongs to the leader alone; payload packets and the trailer must
        // leave the flags field at 0 even when the leader sets it.
        for (const gvsp_test::Packet& packet : b.packets) {
            if (packet.packetId != 0) {
                EXPECT_EQ(gvcp::be16(packet.bytes.data() + 2), 0) << "packet " << packet.packetId;
            }
        }
        ASSERT_EQ(b.trailer.size(), 28u);
        EXPECT_EQ(b.trailer16(22), 0x0001);
        EXPECT_EQ(b.trailer32(24), c.height);
    }
}

TEST_F(StreamChannelTest, BlockGoesInBatchesOfDatagrams)
{
    RingFrame frame(307200);
    // The counters run on for the life of the channel, so each check below uses the difference
    // between two readings.
    const auto before = channel->counters();
    ASSERT_EQ(channel->sendBlock(rawBlock(frame, 640, 480, kPixelFormatMono8, 1, 307200), 1, true,
                                 false),
              0);
    ASSERT_TRUE(receiver->waitForBlock(1).has_value());
    const auto after = channel->counters();
    // 212 payload packets, the leader and the trailer.
    EXPECT_EQ(after.datagrams - before.datagrams, 214u);
    // As many 1472-byte datagrams per call as the batch limits allow.
    const uint64_t perCall = std::min<uint64_t>(StreamChannelServer::kMaxBatch,
                                                StreamChannelServer::kMaxBatchBytes / 1472u);
    // The division rounds up and one further call is allowed. If twelve datagrams fit a call, 214
    // need 18 calls and 19 pass. The next check, fewer than 53 calls, holds the sender to real
    // batching even if the limits were made very small.
    EXPECT_LE(after.sendCalls - before.sendCalls, (214u + perCall - 1) / perCall + 1);
    EXPECT_LT(after.sendCalls - before.sendCalls, 214u / 4) << "not a call per datagram";
    EXPECT_EQ(after.pauses, before.pauses) << "no delay, no pauses";
}

// Each row spoils one thing and leaves the rest valid, so a refusal can be put down to that one
// cause. `message` is matched as a part of the output, while nullptr demands no output at all.
struct RefusedCase {
    const char* name;
    int packetSize;
    bool noDestination;
    bool jpeg;
    bool breakHeader;
    bool nullData;
    size_t length;      // JPEG length, or the stored length of a 64x48 Mono8 frame
    bool extendedId;
    bool chunkMode;
    const char* message; // nullptr: the block is dropped without a word
};

TEST_F(StreamChannelTest, RefusedBlocksSendNothing)
{
    const RefusedCase cases[] = {
        {"no destination", 1480, true, true, false, false, 1000, true, false, nullptr},
        {"packet size 0", 0, false, true, false, false, 1000, true, false,
         "W | packet size = 0, please check packet size.\n\n"},
        {"packet size without room for data", 28, false, true, false, false, 1000, true, false,
         "packet size = 28"},
        {"JPEG without start of image", 1480, false, true, true, false, 1000, true, false,
         "invalid jpeg header [12 34] 9 1000\n"},
        {"one-byte JPEG", 1480, false, true, false, false, 1, true, false, "invalid jpeg header [ff 00] 9 1\n"},
        {"JPEG without data", 1480, false, true, false, true, 1000, true, false, " null data\n"},
        {"image larger than the stored frame", 1480, false, false, false, false, 3071, true, false,
         "64x48 at 8 bits per pixel is 3072 bytes, only 3071 stored"},
        {"raw without data", 1480, false, false, false, true, 3072, true, false, " null data\n"},
        {"GVSP 1.x block", 1480, false, false, false, false, 3072, false, false, "not supported"},
        {"chunk-mode block", 1480, false, false, false, false, 3072, true, true, "not supported"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Size and target are set afresh for each row, because the channel is shared and the row
        // before may have left it without a destination or with a useless packet size.
        channel->setPacketSize(c.packetSize);
        if (c.noDestination)
            channel->setTarget(nullptr, 0);
        else
            channel->setTarget(GvspReceiver::address(), receiver->port());
        // The one-byte case still gets two bytes of storage, since RingFrame::jpeg() needs room
        // for its end marker. The block's length stays 1, so the second byte lies outside the
        // block.
        RingFrame frame = c.jpeg ? RingFrame::jpeg(std::max<size_t>(c.length, 2)) : RingFrame(c.length);
        if (c.breakHeader) {
            frame.data()[0] = 0x12;
            frame.data()[1] = 0x34;
        }
        StreamBlock block = c.jpeg ? jpegBlock(frame, c.length, 9)
                                   : rawBlock(frame, 64, 48, kPixelFormatMono8, 9, c.length);
        if (c.length == 1)
            block.data[1] = 0xD8; // not the block's: reading it would pass the check
        if (c.nullData)
            block.data = nullptr;
        const uint32_t kind = c.jpeg ? StreamChannelServer::kKindJpeg : StreamChannelServer::kKindImage;
        ::testing::internal::CaptureStdout();
        const int result = channel->sendBlock(block, kind, c.extendedId, c.chunkMode);
        const std::string output = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, -1);
        if (c.message != nullptr) {
            EXPECT_NE(output.find(c.message), std::string::npos) << output;
        } else {
            EXPECT_EQ(output, "");
        }
        // The receiver keeps all it has received since the test began, so an empty list here also
        // covers the rows before this one. The short wait gives a stray datagram time to arrive.
        EXPECT_TRUE(receiver->settle(30ms).empty());
    }
}

// A block takes its destination, packet size and delay when it starts. The test changes all three
// while the first block is paused after its leader, then checks that this block finishes with the
// old values and the next one uses the new.
TEST_F(StreamChannelTest, GvcpChangesDuringABlockApplyFromTheNextBlock)
{
    // The block's pauses are on a clock the test steps, and long: the block waits in its
    // first pause, after the leader, until the changes are made.
    platform::SteppedClock clock;
    platform::ScopedClock installed(clock);
    constexpr uint32_t kDelayNs = 4000000000u;
    GvspReceiver other;
    channel->setPacketDelay(kDelayNs);
    RingFrame first(307200, 1);
    RingFrame second(307200, 2);
    std::atomic<bool> sending{true};
    int firstResult = -2;
    // The send needs its own thread because it blocks in a pause until this thread steps the
    // clock. firstResult is a plain int and may be read only after the join; it starts at -2,
    // which is neither of the results the tests expect from a send.
    std::thread sender([&] {
        firstResult = channel->sendBlock(rawBlock(first, 640, 480, kPixelFormatMono8, 1, 307200), 1,
                                         true, false);
        sending = false;
    });
    // Seeing the leader is not enough: the sender must also be asleep on the stepped clock, or the
    // changes could come before its first pause. This is EXPECT, not ASSERT, because returning
    // with the thread unjoined would end the whole program.
    EXPECT_TRUE(eventually([&] { return receiver->sawLeaderOf(1) && clock.sleepers() == 1; }));
    channel->setTarget(GvspReceiver::address(), other.port());
    channel->setPacketSize(1000);
    channel->setPacketDelay(0);
    EXPECT_TRUE(sending) << "the changes must land in the middle of the block";
    // Through the rest of the block's pauses, which keep its delay.
    while (sending) {
        // Advances only when someone sleeps, so that a step is not spent before the next pause
        // begins. One step of 4 s ends any pause of this block, whose pauses together are cut to a
        // second. The test for `sending` ends the wait once the last pause is over.
        if (eventually([&] { return !sending || clock.sleepers() > 0; }))
            clock.advance(kDelayNs);
    }
    sender.join();
    EXPECT_EQ(firstResult, 0);

    const auto whole = receiver->waitForBlock(1);
    ASSERT_TRUE(whole.has_value());
    expectWellFormed(*whole, 1480);
    EXPECT_EQ(whole->payload, first.bytes(307200));
    // The second receiver must still be empty here. It gets block 2 next, and with P = 1000 that
    // block comes in datagrams of 992 bytes, 972 of them data.
    EXPECT_TRUE(other.settle(50ms).empty()) << "no packet of the running block went elsewhere";

    ASSERT_EQ(channel->sendBlock(rawBlock(second, 640, 480, kPixelFormatMono8, 2, 307200), 1, true,
                                 false),
              0);
    const auto next = other.waitForBlock(2);
    ASSERT_TRUE(next.has_value());
    expectWellFormed(*next, 1000);
    EXPECT_EQ(next->payload, second.bytes(307200));
}

// `payloadPackets` is an input here: the frame length is worked out from it, so that each row gets
// exactly that many packets.
struct DelayCase {
    const char* name;
    int packetSize;
    uint32_t payloadPackets;
    uint32_t delayNs;
};

TEST_F(StreamChannelTest, PacketDelayPausesEveryFewPacketsWhateverThePieceSize)
{
    const DelayCase cases[] = {
        {"pieces a multiple of 5 (1450 bytes)", 1478, 11, 1000000},
        {"pieces of 1000 bytes", 1028, 25, 1000000},
        {"pieces of 1452 bytes", 1480, 9, 1000000},
        {"no delay", 1478, 11, 0},
    };
    uint64_t id = 0;
    for (const DelayCase& c : cases) {
        SCOPED_TRACE(c.name);
        channel->setPacketSize(c.packetSize);
        channel->setPacketDelay(c.delayNs);
        // The last packet carries one byte.
        const size_t length = static_cast<size_t>(c.packetSize - 28) * (c.payloadPackets - 1) + 1;
        // For 11 packets of 1450 bytes the length is 1450 * 10 + 1 = 14501. Ending on a single
        // byte shows that pauses are counted by packets and not by the bytes sent.
        RingFrame frame = RingFrame::jpeg(length);
        const auto before = channel->counters();
        const auto begin = std::chrono::steady_clock::now();
        ASSERT_EQ(channel->sendBlock(jpegBlock(frame, length, ++id), 6, true, false), 0);
        const auto elapsed = std::chrono::steady_clock::now() - begin;
        const auto received = receiver->waitForBlock(id);
        ASSERT_TRUE(received.has_value());
        expectWellFormed(*received, c.packetSize);
        EXPECT_EQ(received->payloadPackets, c.payloadPackets);

        // After the leader, after every fifth payload packet and after the trailer.
        const uint64_t pauses = c.delayNs == 0 ? 0 : 2 + c.payloadPackets / 5;
        // 11 payload packets give 2 + 11 / 5 = 4 pauses, 25 give 7 and 9 give 3. When the last
        // payload packet is itself a fifth one, as with 25, its pause still counts beside the
        // trailer's.
        EXPECT_EQ(channel->counters().pauses - before.pauses, pauses);
        // A lower bound only, since a busy machine may stretch any pause. Four pauses of 1000000
        // ns must take at least 4000 microseconds, and with no delay the bound is 0.
        EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count(),
                  static_cast<long long>(c.delayNs / 1000 * pauses))
            << "each pause lasts the delay";
    }
}

// SCPD reaches 4.29 s per pause: a block's pauses are cut to a second together, and a
// short delay stays as asked.
TEST(StreamChannelPause, ABlocksPausesLastASecondTogetherAtMost)
{
    // The pause is the smaller of the delay and a second shared among the pauses. 212 packets make
    // 212 / 5 + 2 = 44 pauses of 22727272 ns. For 9 packets, three pauses of 400 ms would take 1.2
    // s, so each is cut to a third of a second.
    struct Case {
        const char* name;
        uint32_t delayNs;
        uint64_t payloadPackets;
        int64_t pauseNs;
    } const cases[] = {
        {"no delay", 0, 212, 0},
        {"a short delay", 1000000, 9, 1000000},
        {"the longest delay, one payload packet", UINT32_MAX, 1, 500000000},
        {"the longest delay, a 640 x 480 Mono8 frame", UINT32_MAX, 212, 1000000000 / 44},
        {"a delay a little too long for the block", 400000000, 9, 1000000000 / 3},
        {"more pauses than nanoseconds in a second", UINT32_MAX, 5000000000ull, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StreamChannelServer::pauseOf(c.delayNs, c.payloadPackets), c.pauseNs);
        const uint64_t pauses = c.payloadPackets / StreamChannelServer::kPacketsPerPause + 2;
        if (c.delayNs != 0) {
            // Allows one nanosecond per pause over the limit. The last row needs it: 1000000002
            // pauses would each round down to 0 ns, but a wanted delay keeps at least 1 ns, which
            // puts the sum 2 ns over a second.
            EXPECT_LE(int64_t(pauses) * c.pauseNs, StreamChannelServer::kMaxBlockPausesNs + int64_t(pauses));
        }
    }
}

// Another clock's time, on which every timed wait lasts sixty times what it was asked
// to: a wait that nothing ends early then far outlasts any time a test allows for it.
class StretchedWaits : public platform::Clock {
public:
    static constexpr int64_t kStretch = 60;
    explicit StretchedWaits(platform::Clock& time)
        : m_time(time)
    {
    }
    int64_t monotonicNs() const override { return m_time.monotonicNs(); }
    int64_t realtimeNs() const override { return m_time.realtimeNs(); }
    void sleepFor(int64_t ns) override { m_time.sleepFor(ns); }
    bool waitFor(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, int64_t ns,
                 const std::function<bool()>& done) override
    {
        // Dividing the maximum first keeps ns * kStretch from overflowing: a wait too long to
        // multiply becomes the longest that fits. `done` is passed on unchanged, so a wake-up
        // still ends a stretched wait early.
        const int64_t longest = std::numeric_limits<int64_t>::max() / kStretch;
        return m_time.waitFor(wake, lock, ns > longest ? std::numeric_limits<int64_t>::max() : ns * kStretch, done);
    }

private:
    platform::Clock& m_time;
};

// A stop must not wait for a block's pauses: cancelWaits() ends the one under way and
// those after it, and the block still goes whole.
TEST_F(StreamChannelTest, CancelledWaitsEndALongPacketDelayAtOnce)
{
    // With one payload packet there are two pauses, after the leader and after the trailer, and
    // the one-second limit cuts each to half a second. The clock below turns each into 30 s.
    channel->setPacketDelay(UINT32_MAX);
    RingFrame frame = RingFrame::jpeg(1000);
    const auto before = channel->counters();
    {
        // Two pauses of half a second each: half a minute each on this clock, uncancelled.
        // Static: it outlives a channel thread that took it just before the scope ends.
        static StretchedWaits stretched(platform::clock());
        platform::ScopedClock installed(stretched);
        int result = -2;
        std::thread sender([&] { result = channel->sendBlock(jpegBlock(frame, 1000, 1), 6, true, false); });
        // The leader's arrival shows that the send has begun, with the long pause right behind it.
        // A failure here does not leave the test, so the cancel and the join below still run.
        EXPECT_TRUE(eventually([&] { return receiver->sawLeaderOf(1); }, 20s));
        const auto cancelled = std::chrono::steady_clock::now();
        channel->cancelWaits();
        sender.join();
        // 20 s lies below the 30 s of a single stretched pause, so the check fails if even one of
        // the two runs its full length, yet it leaves a slow machine plenty of time.
        EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 20s) << "a pause went on after the cancel";
        EXPECT_EQ(result, 0);
    }
    // A cancelled pause is still counted, so the total is 2 as for a block sent undisturbed.
    EXPECT_EQ(channel->counters().pauses - before.pauses, 2u);
    const auto received = receiver->waitForBlock(1);
    ASSERT_TRUE(received.has_value());
    expectWellFormed(*received, 1480);

    // Waits are back once resumed.
    channel->resumeWaits();
    channel->setPacketDelay(20000000);
    const auto again = std::chrono::steady_clock::now();
    ASSERT_EQ(channel->sendBlock(jpegBlock(frame, 1000, 2), 6, true, false), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - again, 40ms) << "two pauses of 20 ms";
}

// Takes what its script allows of each batch, as a kernel with a full buffer or a
// passing error would, and keeps the datagrams taken.
class ScriptedChannel : public StreamChannelServer {
public:
    struct Step {
        // `error` counts only when `take` is 0 or less; a step that takes something succeeds
        // whatever `error` holds.
        int take;  // > 0: at most that many datagrams go
        int error; // else: the call fails with this errno
    };
    std::deque<Step> script;
    int failAlways = 0; // once the script is done: every call fails with it (0: none)
    int calls = 0;
    std::vector<gvsp_test::Packet> taken;

protected:
    // Keeps the contract of sendmmsg(): the number of messages taken, which may be less than
    // asked, with msg_len filled in for those, or -1 with errno set and nothing taken.
    int transmit(mmsghdr* messages, unsigned count) override
    {
        ++calls;
        Step step{static_cast<int>(count), 0};
        if (!script.empty()) {
            step = script.front();
            script.pop_front();
        } else if (failAlways != 0) {
            step = Step{0, failAlways};
        }
        if (step.take <= 0) {
            errno = step.error;
            return -1;
        }
        // A step may allow more than the batch holds, as the 70 in the first test may, so the
        // smaller number counts.
        const unsigned n = std::min(count, static_cast<unsigned>(step.take));
        for (unsigned i = 0; i < n; ++i) {
            Bytes datagram;
            const msghdr& header = messages[i].msg_hdr;
            // A datagram may be spread over several buffers, for example header and data apart.
            // They are joined in order into a copy, which stays valid after the sender reuses its
            // own memory.
            for (size_t v = 0; v < header.msg_iovlen; ++v) {
                const auto* base = static_cast<const uint8_t*>(header.msg_iov[v].iov_base);
                datagram.insert(datagram.end(), base, base + header.msg_iov[v].iov_len);
            }
            messages[i].msg_len = static_cast<unsigned>(datagram.size());
            taken.push_back(gvsp_test::parsePacket(datagram.data(), datagram.size()));
        }
        return static_cast<int>(n);
    }
};

// Fixture for scripted sends. The channel is not started and nothing listens on port 5000: a
// destination is needed only because a block without one is dropped before transmit() is reached.
class StreamChannelSendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        channel.setTarget(GvspReceiver::address(), 5000);
        channel.setPacketSize(1480);
    }
    TempRoot root;
    ScriptedChannel channel;
};

TEST_F(StreamChannelSendTest, PartialBatchesAndPassingErrorsResumeWhereTheyStopped)
{
    // Two short batches take ids 0 to 2 and then id 3, four errors in a row take nothing, and the
    // send must go on at id 4. Skipping or repeating a packet after any of these steps would break
    // the consecutive ids that assemble() checks.
    channel.script = {{3, 0}, {1, 0}, {0, EAGAIN}, {0, EAGAIN}, {0, ENOBUFS}, {0, EINTR}, {70, 0}};
    RingFrame frame(307200);
    ::testing::internal::CaptureStdout();
    const int result =
        channel.sendBlock(rawBlock(frame, 640, 480, kPixelFormatMono8, 5, 307200), 1, true, false);
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(output.find("fail"), std::string::npos) << output;
    EXPECT_EQ(output.find("not sent"), std::string::npos) << output;
    const Block b = gvsp_test::assemble(5, channel.taken);
    EXPECT_EQ(channel.taken.size(), 214u);
    expectWellFormed(b, 1480);
    EXPECT_EQ(b.payload, frame.bytes(307200));
    // Errors that pass count as retries and not as failures: this counter is for packets given up
    // for good.
    EXPECT_EQ(channel.counters().failures, 0u);
}

TEST_F(StreamChannelSendTest, FailedJpegPacketIsReportedAndTheRestStillGoes)
{
    // Leader and payload packet 1 go, packet 2 is refused, the rest goes.
    channel.script = {{2, 0}, {0, EMSGSIZE}};
    RingFrame frame = RingFrame::jpeg(5000); // four payload packets
    ::testing::internal::CaptureStdout();
    const int result = channel.sendBlock(jpegBlock(frame, 5000, 8), 6, true, false);
    const std::string output = ::testing::internal::GetCapturedStdout();
    // One lost packet makes the whole send report -1, although the other five went out. The 1472
    // in the message is the size of the refused datagram.
    EXPECT_EQ(result, -1);
    EXPECT_NE(output.find("sendto() fail [-1 - 1472]\n"), std::string::npos) << output;
    std::vector<uint32_t> ids;
    for (const auto& packet : channel.taken)
        ids.push_back(packet.packetId);
    EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 3, 4, 5}));
    EXPECT_EQ(channel.counters().failures, 1u);
}

// `maxCalls` is compared exactly. A full buffer gets the first call and kMaxSendRetries further
// ones, while a closed socket cannot recover and gets a single call.
struct StuckCase {
    const char* name;
    int error;
    int maxCalls;
};

TEST_F(StreamChannelSendTest, SocketThatStaysUnusableGivesUpTheBlockSoon)
{
    const StuckCase cases[] = {
        {"buffer stays full", ENOBUFS, StreamChannelServer::kMaxSendRetries + 1},
        {"socket closed", EBADF, 1},
    };
    for (const StuckCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh channel for each row, so that the call and failure counts start from 0.
        ScriptedChannel stuck;
        stuck.setTarget(GvspReceiver::address(), 5000);
        stuck.setPacketSize(1480);
        stuck.failAlways = c.error;
        RingFrame frame(307200);
        const auto begin = std::chrono::steady_clock::now();
        ::testing::internal::CaptureStdout();
        const int result =
            stuck.sendBlock(rawBlock(frame, 640, 480, kPixelFormatMono8, 6, 307200), 1, true, false);
        const std::string output = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, -1);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
        EXPECT_EQ(stuck.calls, c.maxCalls);
        EXPECT_NE(output.find("image block 6: 214 of 214 packets not sent"), std::string::npos)
            << output;
        // All 214 packets count as failed, also those in later batches that were not tried once
        // the block was given up.
        EXPECT_EQ(stuck.counters().failures, 214u);
    }
}

// A packet sent again is its first copy with the resend flag added, byte for byte.
void expectResentCopy(const gvsp_test::Packet& resent, const gvsp_test::Packet& original)
{
    SCOPED_TRACE("packet " + std::to_string(original.packetId));
    // Stops the helper here on a size mismatch, as the byte comparisons below assume equal
    // lengths. ASSERT leaves only this function, so the calling test goes on.
    ASSERT_EQ(resent.bytes.size(), original.bytes.size());
    // The resend bit is added to the flags the first copy had, so a resent leader keeps its
    // dropped-block flag: 0x0002 becomes 0x0003. Bytes 2 and 3 are then evened out so that the
    // rest can be compared whole.
    EXPECT_EQ(gvcp::be16(resent.bytes.data() + 2), gvcp::be16(original.bytes.data() + 2) | 0x0001);
    Bytes flagless = resent.bytes;
    flagless[2] = original.bytes[2];
    flagless[3] = original.bytes[3];
    EXPECT_EQ(flagless, original.bytes);
}

// ---- pacing and resends ----------------------------------------------------------------

TEST_F(StreamChannelTest, BlocksNeverLeaveFasterThanTheLink)
{
    struct Case {
        const char* speedFile; // nullptr: no file, a gigabit port is assumed
        int64_t mbps;
    } const cases[] = {{"100\n", 100}, {nullptr, 1000}, {"-1\n", 1000}, {"250", 250}};
    constexpr uint32_t kWidth = 1000, kHeight = 1000; // 689 payload packets of 1452 bytes
    RingFrame frame(kWidth * kHeight);
    uint64_t id = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speedFile != nullptr ? c.speedFile : "no speed file");
        // The channel was built before this file was written and is not rebuilt between rows, so
        // the speed has to be picked up at sending time. The row without a file must remove the
        // one the first row left.
        if (c.speedFile != nullptr)
            root.write("/sys/class/net/eth0/speed", c.speedFile);
        else
            ::unlink(root.file("/sys/class/net/eth0/speed").c_str());
        const auto begin = std::chrono::steady_clock::now();
        ASSERT_EQ(channel->sendBlock(rawBlock(frame, kWidth, kHeight, kPixelFormatMono8, ++id,
                                              kWidth * kHeight),
                                     1, true, false),
                  0);
        const auto elapsed = std::chrono::steady_clock::now() - begin;
        const auto received = receiver->waitForBlock(id);
        ASSERT_TRUE(received.has_value());
        expectWellFormed(*received, 1480);
        // What the block puts on the wire, framing included, at the link's rate. The last
        // batch is not waited out (the link is busy with it after the send returns), and
        // an idle link may start up to the pacing credit early.
        const int64_t wireBits = (int64_t(kWidth) * kHeight + 691 * (28 + 66)) * 8;
        // Bits divided by megabits per second give microseconds. The block is 8519632 bits, so it
        // needs about 85 ms at 100 Mbit/s, 34 ms at 250 and 8.5 ms at a gigabit.
        const int64_t linkUs = wireBits / c.mbps;
        // The number of packets in one full batch, rounded up, so that the allowance for the last
        // batch includes the framing of each of them.
        const int64_t batchPackets = StreamChannelServer::kMaxBatchBytes / 1480 + 1;
        const int64_t lastBatchUs =
            (int64_t(StreamChannelServer::kMaxBatchBytes) + batchPackets * StreamChannelServer::kWireOverhead) * 8 /
            c.mbps;
        // Only a minimum is checked, and `elapsed` covers the send call alone, having been taken
        // before the wait for the receiver.
        EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count(),
                  linkUs - lastBatchUs - StreamChannelServer::kPacingCreditNs / 1000);
    }
}

TEST_F(StreamChannelTest, SpreadBlockTakesItsTimeAndNoMoreThanSixteenLinkTimes)
{
    // No speed file: a gigabit link. 1000 x 1000 Mono8 is about 8.6 ms on it.
    constexpr uint32_t kWidth = 1000, kHeight = 1000;
    RingFrame frame(kWidth * kHeight);
    // Sixteen link times of about 8.6 ms make some 137 ms, hence the 130 in the second row. Its
    // upper bound of 5 s lies well under the 10 s asked for, so a spread that was not cut would
    // fail.
    struct Case {
        const char* what;
        int64_t spreadMs;
        int64_t atLeastMs; // the last batch and the pacing credit may go early
        int64_t belowMs;   // 0: no bound (a slow machine only takes longer)
    } const cases[] = {
        {"spread over 40 ms", 40, 39, 0},
        {"a spread longer than sixteen link times is cut to them", 10000, 130, 5000},
    };
    uint64_t id = 900;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Given in nanoseconds and set again for each row, as it is meant for the next block only.
        channel->spreadNextBlock(c.spreadMs * 1000000);
        const auto begin = std::chrono::steady_clock::now();
        ASSERT_EQ(channel->sendBlock(rawBlock(frame, kWidth, kHeight, kPixelFormatMono8, ++id, kWidth * kHeight),
                                     StreamChannelServer::kKindImage, true, false),
                  0);
        const int64_t elapsedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
        ASSERT_TRUE(receiver->waitForBlock(id).has_value());
        EXPECT_GE(elapsedMs, c.atLeastMs);
        if (c.belowMs > 0) {
            EXPECT_LT(elapsedMs, c.belowMs);
        }
    }
}

TEST_F(StreamChannelTest, ResendsGoOutBetweenTheBatchesOfTheBlockBeingSent)
{
    // 212 payload packets, a dozen to a batch: the hook runs after each batch.
    RingFrame frame(307200, 9);
    const StreamBlock block = rawBlock(frame, 640, 480, kPixelFormatMono8, 21, 307200);
    // The resend request describes the block without its frame pointer, so the bytes can come only
    // from the reader passed along with it.
    StreamBlock held = block;
    held.data = nullptr;
    int calls = 0;
    int depth = 0;
    int deepest = 0;
    // `depth` would reach 2 if the resend inside the hook set off the hook again. By the third
    // call some three dozen packets are out, so ids 2 to 4 have already gone once.
    channel->setBetweenBatches([&] {
        ++calls;
        deepest = std::max(deepest, ++depth);
        // Packets of the block on its way, as a host asks once later ones arrived.
        if (calls == 3) {
            channel->resendPackets(held, StreamChannelServer::kKindImage, 2, 4,
                                   [&](uint64_t offset, uint8_t* out, size_t length) {
                                       std::memcpy(out, frame.data() + offset, length);
                                       return true;
                                   });
        }
        --depth;
    });
    ASSERT_EQ(channel->sendBlock(block, StreamChannelServer::kKindImage, true, false), 0);
    // The resends go before the trailer: once it is in, everything is.
    ASSERT_TRUE(receiver->waitForBlock(21).has_value());
    const std::vector<gvsp_test::Packet> got = receiver->settle(50ms);
    // The block's 214 packets and three resent ones. The raw list is used because assemble() would
    // report the repeated ids as problems.
    ASSERT_EQ(got.size(), 214u + 3u);
    EXPECT_GT(calls, 10);
    EXPECT_EQ(deepest, 1) << "the hook's own sends do not call it again";
    // The three resent packets come well before the trailer, right after a batch.
    std::vector<size_t> positions;
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i].packetId >= 2 && got[i].packetId <= 4)
            positions.push_back(i);
    }
    // Each of the three ids appears twice. Positions 0 to 2 are the first copies and 3 to 5 the
    // resent ones, which must follow one another with no packet of the block between them.
    ASSERT_EQ(positions.size(), 6u);
    EXPECT_EQ(positions[4], positions[3] + 1);
    EXPECT_EQ(positions[5], positions[4] + 1);
    // Three batches of about a dozen put the resends near position 36. The limit of 60 leaves some
    // room, but fails if they were held back until the block was nearly done.
    EXPECT_LT(positions[5], size_t(60));
    expectResentCopy(got[positions[3]], got[positions[0]]);
    EXPECT_EQ(got.back().format, gvsp_test::kTrailer);

    // Outside a block the hook stays quiet.
    const int before = calls;
    channel->resendPackets(held, StreamChannelServer::kKindImage, 5, 5,
                           [&](uint64_t offset, uint8_t* out, size_t length) {
                               std::memcpy(out, frame.data() + offset, length);
                               return true;
                           });
    EXPECT_EQ(calls, before);
    // The hook refers to this test's local variables, while the channel belongs to the fixture and
    // outlives them, so it is taken out before they go.
    channel->setBetweenBatches(nullptr);
}

// What the receiver got after the first `skip` datagrams.
std::vector<gvsp_test::Packet> after(GvspReceiver& receiver, size_t skip)
{
    std::vector<gvsp_test::Packet> all = receiver.settle(50ms);
    // The smaller of the two counts keeps the start within the list when fewer than `skip`
    // datagrams have arrived; the result is then empty.
    return std::vector<gvsp_test::Packet>(all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())),
                                          all.end());
}

TEST_F(StreamChannelTest, ResentPacketsAreTheOriginalsAndAGoneBlockIsReported)
{
    const CaptureChunkList chunks = sampleChunks();
    // A Mono8 block of 212 payload packets and a JPEG whose chunk bytes fill packet 1 and
    // the start of packet 2.
    RingFrame image(307200, 5);
    RingFrame jpeg = RingFrame::jpeg(20000);
    // The chunk list is 1564 bytes long: packet 1 carries 1452 of them, and packet 2 the other 112
    // followed by the first 1340 bytes of the JPEG. Resending packet 2 therefore needs both
    // sources.
    const StreamBlock blocks[] = {rawBlock(image, 640, 480, kPixelFormatMono8, 7, 307200),
                                  jpegBlock(jpeg, 20000, 8, &chunks)};
    const uint32_t kinds[] = {StreamChannelServer::kKindImage, StreamChannelServer::kKindJpeg};
    std::vector<gvsp_test::Packet> originals[2];
    for (int b = 0; b < 2; ++b) {
        ASSERT_EQ(channel->sendBlock(blocks[b], kinds[b], true, false), 0);
        ASSERT_TRUE(receiver->waitForBlock(blocks[b].blockId).has_value());
        // The receiver still holds the packets of the block before, so they are filtered by block
        // id. The list is in arrival order, which makes the index the packet id.
        for (const gvsp_test::Packet& packet : receiver->settle(20ms)) {
            if (packet.blockId == blocks[b].blockId)
                originals[b].push_back(packet);
        }
    }
    ASSERT_EQ(originals[0].size(), 214u);
    ASSERT_EQ(originals[1].size(), 17u); // 21564 bytes in 15 packets

    struct Case {
        const char* what;
        int block;
        uint32_t first, last;
        // An empty range is written as 1 to 0, because 0 to 0 already means the leader. `gone`
        // makes the reader refuse, as it would for a frame that has been overwritten.
        uint32_t firstSent, lastSent; // ids sent again; firstSent > lastSent: none
        bool gone;
    } const cases[] = {
        {"a run of payload packets", 0, 5, 9, 5, 9, false},
        {"the leader", 0, 0, 0, 0, 0, false},
        {"the whole block, read in several steps", 0, 0, 213, 0, 213, false},
        {"past the trailer: up to the trailer", 0, 210, 400, 210, 213, false},
        {"only ids past the trailer: nothing", 0, 300, 310, 1, 0, false},
        {"chunk bytes, then chunk and JPEG bytes", 1, 1, 3, 1, 3, false},
        {"the JPEG trailer with its chunk length", 1, 16, 16, 16, 16, false},
        {"a block no longer held", 0, 40, 50, 1, 0, true},
        {"a block no longer held, from the leader", 1, 0, 4, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const StreamBlock& block = blocks[c.block];
        RingFrame& frame = c.block == 0 ? image : jpeg;
        StreamBlock held = block;
        held.data = nullptr; // only the reader gives frame bytes
        const size_t before = receiver->count();
        const auto beforeCounters = channel->counters();
        // The offset given to the reader counts from the start of the frame data, without the
        // chunk bytes in front. The result is the number of packets sent again; the notice that a
        // block is gone is not part of it.
        const int sent = channel->resendPackets(
            held, kinds[c.block], c.first, c.last, [&](uint64_t offset, uint8_t* out, size_t length) {
                if (c.gone || offset + length > block.dataLength)
                    return false;
                std::memcpy(out, frame.data() + offset, length);
                return true;
            });
        const std::vector<gvsp_test::Packet> got = after(*receiver, before);
        // A request for 210 to 400 stops at the trailer, id 213, and so expects 4 packets. With an
        // empty range the count is 0.
        const uint32_t expected = c.firstSent <= c.lastSent ? c.lastSent - c.firstSent + 1 : 0;
        EXPECT_EQ(sent, static_cast<int>(expected));
        ASSERT_EQ(got.size(), expected + (c.gone ? 1 : 0));
        for (uint32_t i = 0; i < expected; ++i) {
            const gvsp_test::Packet& original = originals[c.block][c.firstSent + i];
            EXPECT_EQ(got[i].packetId, c.firstSent + i);
            expectResentCopy(got[i], original);
            EXPECT_EQ(got[i].sourcePort, channel->boundPort());
        }
        EXPECT_EQ(channel->counters().resent - beforeCounters.resent, expected);
        if (c.gone) {
            // A single notice follows whatever could still be sent, not one for each missing
            // packet: the request for ids 40 to 50 gets just one.
            const gvsp_test::Packet& removed = got.back();
            ASSERT_EQ(removed.bytes.size(), 20u) << "a bare header";
            EXPECT_EQ(gvcp::be16(removed.bytes.data()), 0x8012) << "packet removed from memory";
            EXPECT_EQ(removed.format, gvsp_test::kPayload) << "a leader format would promise a leader";
            EXPECT_EQ(removed.blockId, block.blockId);
            // The leader needs no frame bytes, so it can be sent again even for a gone block, and
            // the first id that cannot be served is then 1. For a request starting at 40 it is 40.
            EXPECT_EQ(removed.packetId, std::max(c.first, 1u));
            EXPECT_EQ(channel->counters().unavailable - beforeCounters.unavailable, 1u);
        }
    }

    // A request for a block the store never knew of, and one with no destination.
    const size_t before = receiver->count();
    ASSERT_EQ(channel->sendRemoved(99, 12), 0);
    const std::vector<gvsp_test::Packet> got = after(*receiver, before);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(gvcp::be16(got[0].bytes.data()), 0x8012);
    EXPECT_EQ(got[0].blockId, 99u);
    EXPECT_EQ(got[0].packetId, 12u);
    ASSERT_EQ(channel->sendRemoved(99, 0), 0);
    // Skips one more datagram than before, as the notice for packet 12 has arrived since `before`
    // was read.
    const std::vector<gvsp_test::Packet> leader = after(*receiver, before + 1);
    ASSERT_EQ(leader.size(), 1u);
    EXPECT_EQ(leader[0].bytes.size(), 20u);
    EXPECT_EQ(leader[0].format, gvsp_test::kPayload) << "for a lost leader too";
    EXPECT_EQ(leader[0].packetId, 0u);
    // Without a destination both calls must return -1. A result of 0 from resendPackets() would
    // look like a request that simply matched no packets.
    channel->setTarget(nullptr, 0);
    EXPECT_EQ(channel->sendRemoved(99, 12), -1);
    EXPECT_EQ(channel->resendPackets(blocks[0], kinds[0], 1, 2, [](uint64_t, uint8_t*, size_t) { return true; }),
              -1);
}

} // namespace
