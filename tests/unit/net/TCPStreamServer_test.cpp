/*
 * Checks the bytes a stream server puts on a client's connection: for each frame a fixed header,
 * then chunk bytes if there are any, then the image. Frames carry a byte pattern and their own
 * sequence number, so a reader can tell a whole frame from a torn, shifted or mixed one. Tests
 * build a frame record, derive its header, send both through the server and read them back on
 * loopback sockets, some with a sender thread running while clients join, pause or never read. The
 * stall limit is tested on a clock that the test steps.
 */
#include "net/TCPStreamServer.h"

#include "gev/GvspProtocol.h"
#include "net/PrivateNetwork.h"
#include "platform/Clock.h"
#include "support/Eventually.h"
#include "support/NetClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using netclient::greetedClient;
using netclient::receiveExactly;

// Fewer bytes than a header give an all-zero header, which hasMagic then rejects, so callers may
// pass a short read. The copy avoids reading a struct out of a byte buffer in place.
StreamFrameHeader headerOf(const Bytes& bytes)
{
    StreamFrameHeader header{};
    if (bytes.size() >= sizeof(header))
        std::memcpy(&header, bytes.data(), sizeof(header));
    return header;
}

bool hasMagic(const StreamFrameHeader& header)
{
    return header.magic[0] == 'W' && header.magic[1] == 'Q' && header.magic[2] == 'X' &&
           header.magic[3] == 0x01;
}

// Frame bytes whose first eight carry the sequence, so a reader can tell which frame a
// run of bytes belongs to.
struct PatternFrame {
    explicit PatternFrame(size_t length) : bytes(length)
    {
        // i * 13 alone repeats every 256 bytes; i / 509 adds one more every 509 bytes, so byte 0
        // is 0 but byte 512 is 1. Image data shifted by 256 bytes therefore does not match.
        for (size_t i = 0; i < length; ++i)
            bytes[i] = static_cast<uint8_t>(i * 13 + i / 509);
    }
    // Overwrites the first eight bytes, so a frame must be at least that long.
    void stamp(uint64_t sequence) { std::memcpy(bytes.data(), &sequence, sizeof(sequence)); }
    // The length is compared first, which also makes the eight-byte copy valid. The frame's own
    // first eight bytes are left out of the comparison, so one unstamped pattern can check frames
    // of any sequence.
    bool matches(const Bytes& received, uint64_t sequence) const
    {
        if (received.size() != bytes.size())
            return false;
        uint64_t carried = 0;
        std::memcpy(&carried, received.data(), sizeof(carried));
        return carried == sequence &&
               std::equal(received.begin() + 8, received.end(), bytes.begin() + 8);
    }
    Bytes bytes;
};

// Mono8 has one byte per pixel, so 1280 x 1024 gives a length of 1310720. The time is the sequence
// plus 1000, so the two cannot be mistaken for each other.
FrameInfo mono8Frame(uint32_t width, uint32_t height, uint64_t sequence)
{
    FrameInfo frame{};
    frame.format = kFrameFormatMono8;
    frame.rw = width;
    frame.rh = height;
    frame.length = width * height;
    frame.sequence = sequence;
    frame.monotonicUs = 1000 + sequence;
    return frame;
}

class TCPStreamServerTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_PRIVATE_NETWORK(); }
};

TEST_F(TCPStreamServerTest, StartAndStopEachHappenOnce)
{
    TCPStreamServer server;
    EXPECT_EQ(server.Stop(), -1) << "never started";
    ASSERT_EQ(server.Start(0), 0);
    const uint16_t port = server.boundPort();
    EXPECT_EQ(server.Start(0), -1);
    EXPECT_EQ(server.Start(), -1);
    EXPECT_EQ(server.boundPort(), port) << "a second start changes nothing";
    EXPECT_TRUE(server.isRunning());
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_FALSE(server.isRunning());
    EXPECT_EQ(server.Stop(), -1);

    ::unsetenv("DEXMOREL_TCP_STREAM_PORT");
    // The port variable is looked up at each Start without a port: the same server gets the
    // default port first and 5123 after the variable is set.
    ASSERT_EQ(server.Start(), 0);
    EXPECT_EQ(server.boundPort(), TCPStreamServer::kDefaultPort);
    EXPECT_EQ(server.Stop(), 0);
    ::setenv("DEXMOREL_TCP_STREAM_PORT", "5123", 1);
    ASSERT_EQ(server.Start(), 0);
    EXPECT_EQ(server.boundPort(), 5123);
    EXPECT_EQ(server.Stop(), 0);
    ::unsetenv("DEXMOREL_TCP_STREAM_PORT");
}

struct HeaderCase {
    const char* name;
    uint32_t format, rw, rh, length, chunkLength;
    uint32_t kind, width, height, pixelFormat, dataSize;
};

// Needs no sockets, so it is a plain TEST that also runs where the private network is not
// available.
TEST(StreamFrameHeaderTest, FieldsFollowTheFrameRecord)
{
    // YUV 4:2:0 takes one and a half bytes per pixel: 1920 x 1080 x 1.5 = 3110400. For JPEG the
    // data size is the image alone and the chunk length stands apart. H.264 gives kind 0 and no
    // sizes, yet its sequence and time are still filled in.
    const HeaderCase cases[] = {
        {"Mono8 1280x1024", kFrameFormatMono8, 1280, 1024, 1310720, 0, 1, 1280, 1024, 0x01080001, 1310720},
        {"YUV 4:2:0 1920x1080", kFrameFormatYuv420, 1920, 1080, 3110400, 0, 1, 1920, 1080, 0x820C0001, 3110400},
        {"JPEG with chunk data: no sizes", kFrameFormatJpeg, 640, 480, 54321, kChunkListLength, 6, 0, 0,
         0x020C005A, 54321},
        {"H.264: not a stream frame", kFrameFormatH264, 640, 480, 9999, 0, 0, 0, 0, 0, 0},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        FrameInfo frame{};
        frame.format = c.format;
        frame.rw = c.rw;
        frame.rh = c.rh;
        frame.length = c.length;
        frame.chunkLength = c.chunkLength;
        // The eight bytes all differ, so a wrong byte order or swapped halves show.
        frame.sequence = 0x1122334455667788ull;
        frame.monotonicUs = 0x0102030405060708ull;
        const StreamFrameHeader header = makeStreamFrameHeader(frame);
        uint8_t raw[128];
        // Copies 128 bytes out of the header, so the struct must not be shorter than that.
        std::memcpy(raw, &header, sizeof(raw));
        // Reads little-endian whatever the machine: 88 77 66 55 in hex gives 0x55667788. The top
        // byte is widened first, since shifting it by 24 as an int could reach the sign bit.
        auto u32 = [&](size_t at) {
            return static_cast<uint32_t>(raw[at] | raw[at + 1] << 8 | raw[at + 2] << 16 |
                                         static_cast<uint32_t>(raw[at + 3]) << 24);
        };
        auto u64 = [&](size_t at) { return u32(at) | static_cast<uint64_t>(u32(at + 4)) << 32; };
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw), 3), "WQX");
        EXPECT_EQ(raw[3], 0x01);
        EXPECT_EQ(u32(4), c.kind);
        EXPECT_EQ(u32(8), c.width);
        EXPECT_EQ(u32(12), c.height);
        EXPECT_EQ(u32(16), c.pixelFormat);
        EXPECT_EQ(u32(20), c.dataSize);
        EXPECT_EQ(u64(24), frame.sequence);
        EXPECT_EQ(u64(32), frame.monotonicUs);
        EXPECT_EQ(u32(40), c.chunkLength);
        // What follows the last field must be zero, not leftover memory.
        EXPECT_TRUE(std::all_of(raw + 44, raw + 128, [](uint8_t b) { return b == 0; }));
    }
}

struct FrameCase {
    const char* name;
    FrameInfo frame;
    bool chunks;
};

TEST_F(TCPStreamServerTest, GreetedClientReceivesHeaderChunkBytesAndFrame)
{
    FrameInfo jpeg{};
    jpeg.format = kFrameFormatJpeg;
    jpeg.length = 20000;
    jpeg.chunkLength = kChunkListLength;
    jpeg.sequence = 41;
    jpeg.monotonicUs = 777;
    jpeg.chunks.count = 1;
    jpeg.chunks.entries[0].id = 0xC0FFEE;
    jpeg.chunks.entries[0].parameters[127] = 0x5A;
    const FrameCase cases[] = {
        {"Mono8 1280x1024", mono8Frame(1280, 1024, 40), false},
        {"JPEG with chunk data", jpeg, true},
    };
    // Both frames go over one connection, so a byte too many or too few in the first would break
    // the header of the second.
    TCPStreamServer server;
    ASSERT_EQ(server.Start(0), 0);
    const int client = greetedClient(server);
    ASSERT_GE(client, 0);
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        PatternFrame data(c.frame.length);
        data.stamp(c.frame.sequence);
        const StreamFrameHeader header = makeStreamFrameHeader(c.frame);
        // The chunk list is passed in both cases; with a chunk length of 0 none of it may be sent.
        server.sendFrame(header, data.bytes.data(), c.frame.length, c.frame.chunkLength,
                         reinterpret_cast<const uint8_t*>(&c.frame.chunks));

        const StreamFrameHeader got = headerOf(receiveExactly(client, sizeof(StreamFrameHeader)));
        EXPECT_EQ(std::memcmp(&got, &header, sizeof(got)), 0);
        EXPECT_TRUE(hasMagic(got));
        if (c.chunks) {
            EXPECT_EQ(got.kind, 6u);
            EXPECT_EQ(got.width, 0u);
            EXPECT_EQ(got.height, 0u);
            EXPECT_EQ(got.chunkLength, kChunkListLength);
            // Chunk bytes lie between header and image and are not part of dataSize, so they have
            // to be read off first.
            const Bytes chunkBytes = receiveExactly(client, kChunkListLength);
            ASSERT_EQ(chunkBytes.size(), kChunkListLength);
            EXPECT_EQ(std::memcmp(chunkBytes.data(), &c.frame.chunks, kChunkListLength), 0);
        } else {
            EXPECT_EQ(got.kind, 1u);
            EXPECT_EQ(got.width, 1280u);
            EXPECT_EQ(got.height, 1024u);
            EXPECT_EQ(got.pixelFormat, kPixelFormatMono8);
            EXPECT_EQ(got.dataSize, 1310720u);
            EXPECT_EQ(got.chunkLength, 0u);
        }
        EXPECT_TRUE(data.matches(receiveExactly(client, got.dataSize), c.frame.sequence));
    }

    const uint8_t text[] = {'h', 'e', 'l', 'l', 'o'};
    server.sendPacket(text, sizeof(text));
    // A packet has no frame header, only its length as four big-endian bytes: 5 becomes 0, 0, 0,
    // 5.
    EXPECT_EQ(receiveExactly(client, 9), (Bytes{0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'}));
    ::close(client);
}

TEST_F(TCPStreamServerTest, FrameThatDisagreesWithItsHeaderIsNotSent)
{
    TCPStreamServer server;
    ASSERT_EQ(server.Start(0), 0);
    const int client = greetedClient(server);
    ASSERT_GE(client, 0);
    // All three calls use this one header and sequence. A short frame sent by mistake would pull
    // the next header into the image, and extra bytes would be left over for the last read.
    const FrameInfo frame = mono8Frame(64, 48, 3);
    PatternFrame data(frame.length);
    data.stamp(3);
    const StreamFrameHeader header = makeStreamFrameHeader(frame);
    CaptureChunkList chunks{};
    // Fewer bytes than the header counts, and chunk bytes the header does not announce.
    server.sendFrame(header, data.bytes.data(), frame.length - 1, 0, nullptr);
    server.sendFrame(header, data.bytes.data(), frame.length, kChunkListLength,
                     reinterpret_cast<const uint8_t*>(&chunks));
    server.sendFrame(header, data.bytes.data(), frame.length, 0, nullptr);
    const StreamFrameHeader got = headerOf(receiveExactly(client, sizeof(StreamFrameHeader)));
    EXPECT_TRUE(hasMagic(got));
    EXPECT_TRUE(data.matches(receiveExactly(client, got.dataSize), 3));
    EXPECT_TRUE(receiveExactly(client, 1, 100ms).empty());
    EXPECT_EQ(server.clientCount(), 1);
    ::close(client);
}

// Reads up to `wanted` frames, until the connection ends, and then closes it; counts the
// frames that arrived whole and intact.
struct FrameReader {
    // The thread uses the pattern by reference and closes the socket itself, so the pattern must
    // outlive this object and the caller must not close the descriptor.
    FrameReader(int socket, const PatternFrame& pattern, size_t wanted = SIZE_MAX)
        : frames(0), broken(false)
    {
        thread = std::thread([this, socket, &pattern, wanted] {
            while (static_cast<size_t>(frames) < wanted) {
                const Bytes headerBytes = receiveExactly(socket, sizeof(StreamFrameHeader), 5000ms);
                // Not one byte within the time limit counts as the end of the stream, not as
                // damage.
                if (headerBytes.empty())
                    break;
                const StreamFrameHeader header = headerOf(headerBytes);
                // The order matters: the image is read only once the header is known to be whole,
                // since the dataSize of a bad one means nothing.
                if (headerBytes.size() != sizeof(StreamFrameHeader) || !hasMagic(header) ||
                    !pattern.matches(receiveExactly(socket, header.dataSize, 5000ms), header.sequence)) {
                    broken = true;
                    break;
                }
                ++frames;
            }
            // A reader that is done must not look like one that stopped reading.
            ::close(socket);
        });
    }
    // Waits for the thread, which ends when it has its frames, at the first damage, or when
    // nothing more arrives.
    ~FrameReader() { thread.join(); }
    std::atomic<int> frames;
    std::atomic<bool> broken;
    std::thread thread;
};

TEST_F(TCPStreamServerTest, ClientJoiningMidStreamStartsAtAHeader)
{
    TCPStreamServer server;
    ASSERT_EQ(server.Start(0), 0);
    PatternFrame pattern(640 * 480);
    std::atomic<bool> streaming{true};
    std::thread sender([&] {
        // The sender stamps its own copy, as the readers compare against the shared pattern at the
        // same time.
        PatternFrame data(640 * 480);
        for (uint64_t sequence = 1; streaming; ++sequence) {
            const FrameInfo frame = mono8Frame(640, 480, sequence);
            data.stamp(sequence);
            server.sendFrame(makeStreamFrameHeader(frame), data.bytes.data(), frame.length, 0, nullptr);
            std::this_thread::sleep_for(500us);
        }
    });
    {
        std::vector<std::unique_ptr<FrameReader>> readers;
        for (int i = 0; i < 8; ++i) {
            // Early readers leave while later ones join: the count tells nothing here.
            const int fd = greetedClient(server, 0, false);
            if (fd < 0) {
                // Recorded without leaving the test: a return here would destroy the running
                // sender thread unjoined, which ends the program.
                ADD_FAILURE() << "client " << i << " not admitted";
                break;
            }
            readers.push_back(std::make_unique<FrameReader>(fd, pattern, 5));
            // The gaps grow from 700 to 2800 microseconds while the sender pauses 500 between
            // frames, so clients join at different points of the stream.
            std::this_thread::sleep_for(std::chrono::microseconds(700 + 300 * i));
        }
        for (const auto& reader : readers) {
            EXPECT_TRUE(eventually([&] { return reader->frames >= 5 || reader->broken; }, 5000ms));
            EXPECT_FALSE(reader->broken) << "a late client saw bytes before a header";
            EXPECT_EQ(reader->frames.load(), 5);
        }
        streaming = false;
        sender.join();
    }
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(TCPStreamServerTest, ClientThatNeverReadsSkipsFramesAndGoesAfterALongStall)
{
    // The stall is timed on a clock the test steps; the stream itself runs in real time.
    platform::SteppedClock clock;
    platform::ScopedClock installed(clock);
    TCPStreamServer server;
    ASSERT_EQ(server.Start(0), 0);
    const PatternFrame pattern(1280 * 1024);
    PatternFrame data(1280 * 1024);
    const int reading = greetedClient(server);
    ASSERT_GE(reading, 0);
    FrameReader reader(reading, pattern);
    const int deaf = greetedClient(server, 64 * 1024);
    ASSERT_GE(deaf, 0);
    ASSERT_EQ(server.clientCount(), 2);

    int sent = 0;
    auto slowest = std::chrono::steady_clock::duration::zero();
    // Sends one frame and times only the sendFrame call, not the wait for the reader. False means
    // the reader did not keep up.
    auto sendOne = [&](uint64_t sequence) {
        // In step with the reader, so that only the deaf client ever falls behind, however
        // slowly this machine runs the reader.
        if (!eventually([&] { return reader.frames == sent || reader.broken; }, 5000ms))
            return false;
        const FrameInfo frame = mono8Frame(1280, 1024, sequence);
        data.stamp(sequence);
        const auto begin = std::chrono::steady_clock::now();
        server.sendFrame(makeStreamFrameHeader(frame), data.bytes.data(), frame.length, 0, nullptr);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - begin);
        ++sent;
        return true;
    };
    // Forty frames are about 52 MB, far more than the deaf client's connection can hold. The
    // stepped clock does not move meanwhile, so no stall time adds up.
    for (uint64_t sequence = 1; sequence <= 40; ++sequence)
        ASSERT_TRUE(sendOne(sequence));
    EXPECT_EQ(server.clientCount(), 2) << "a client that falls behind is not dropped at once";
    // 100 ms short of the limit the client must stay; the next step reaches the limit exactly, and
    // the frame after it drops the client.
    clock.advanceMs(TCPStreamServer::kStallLimitMs - 100);
    ASSERT_TRUE(sendOne(41));
    EXPECT_EQ(server.clientCount(), 2);
    clock.advanceMs(100);
    ASSERT_TRUE(sendOne(42));
    EXPECT_EQ(server.clientCount(), 1) << "after the stall limit the deaf client is dropped";
    // The deaf client never reads: a send that waited for it would never end. The bound
    // turns that into a failure, far above what the slowest machine takes for a frame.
    EXPECT_LT(slowest, 20s) << "one frame never waits for a client";
    EXPECT_TRUE(eventually([&] { return reader.frames == sent || reader.broken; }, 5000ms));
    EXPECT_FALSE(reader.broken);
    EXPECT_EQ(reader.frames.load(), sent) << "the reading client got every frame";

    // A deaf client while frames keep coming does not hold up Stop either.
    const int deafToo = greetedClient(server, 64 * 1024);
    ASSERT_GE(deafToo, 0);
    std::atomic<bool> streaming{true};
    std::atomic<int> sentToo{0};
    std::thread sender([&] {
        for (uint64_t sequence = 1000; streaming; ++sequence, ++sentToo) {
            const FrameInfo frame = mono8Frame(1280, 1024, sequence);
            data.stamp(sequence);
            server.sendFrame(makeStreamFrameHeader(frame), data.bytes.data(), frame.length, 0, nullptr);
        }
    });
    EXPECT_TRUE(eventually([&] { return sentToo >= 3; }));
    const auto begin = std::chrono::steady_clock::now();
    // The sender is told to end only afterwards, so sendFrame may be called during Stop and after
    // it, and the server has to cope with both.
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s) << "Stop never waits for the deaf client";
    streaming = false;
    sender.join();
    ::close(deaf);
    ::close(deafToo);
}

TEST_F(TCPStreamServerTest, ClientThatPausesResumesAtAFrameHeader)
{
    // 1080p Mono8 at about 50 frames/s; the client stops reading for half a second.
    constexpr uint32_t kWidth = 1920, kHeight = 1080;
    TCPStreamServer server;
    ASSERT_EQ(server.Start(0), 0);
    const PatternFrame pattern(kWidth * kHeight);
    const int client = greetedClient(server, 64 * 1024);
    ASSERT_GE(client, 0);
    std::atomic<bool> streaming{true};
    std::atomic<uint64_t> last{0};
    std::thread sender([&] {
        PatternFrame data(kWidth * kHeight);
        for (uint64_t sequence = 1; streaming; ++sequence) {
            const FrameInfo frame = mono8Frame(kWidth, kHeight, sequence);
            data.stamp(sequence);
            server.sendFrame(makeStreamFrameHeader(frame), data.bytes.data(), frame.length, 0, nullptr);
            // Set after sendFrame returns, so it counts only frames already offered to the client.
            last = sequence;
            std::this_thread::sleep_for(20ms);
        }
    });
    // The pause lasts ten frames or more, however slowly the sender runs: far more than
    // the client's socket holds, so frames must be skipped.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(eventually([&] { return last >= 10; }, 30000ms));
    const uint64_t sentDuringPause = last;
    std::vector<uint64_t> sequences;
    bool broken = false;
    // Reads past the pause: if frame 25 was the last one sent then, the loop goes on until one
    // numbered 40 or higher arrives, which covers frames sent after reading resumed.
    while (!broken && (sequences.empty() || sequences.back() < sentDuringPause + 15)) {
        const Bytes headerBytes = receiveExactly(client, sizeof(StreamFrameHeader), 3000ms);
        const StreamFrameHeader header = headerOf(headerBytes);
        broken = headerBytes.size() != sizeof(StreamFrameHeader) || !hasMagic(header) ||
                 !pattern.matches(receiveExactly(client, header.dataSize, 3000ms), header.sequence);
        if (!broken)
            sequences.push_back(header.sequence);
    }
    // The sender is joined before the ASSERT below can leave the test.
    streaming = false;
    sender.join();
    EXPECT_FALSE(broken) << "after " << sequences.size() << " whole frames";
    EXPECT_TRUE(std::is_sorted(sequences.begin(), sequences.end()));
    ASSERT_FALSE(sequences.empty());
    // The client was there from frame 1, so with nothing skipped the count would equal the last
    // number; 20 frames ending at number 40 mean that 20 were skipped.
    EXPECT_LT(sequences.size(), sequences.back()) << "the frames it had no room for were skipped";
    EXPECT_EQ(server.clientCount(), 1);
    ::close(client);
}

class ActivityProbe : public TCPStreamServer {
public:
    // The client threads call virtual hooks until they are joined: stopped
    // only in the base's destructor, they would race the change of vtable.
    ~ActivityProbe() override
    {
        // The test leaves the server running, so both levels are stopped here, the stream side
        // first.
        Stop();
        TCPServer::Stop();
    }

    using TCPServer::lastActivity;
};

TEST_F(TCPStreamServerTest, WhatAClientSendsStampsItsActivity)
{
    platform::SteppedClock clock;
    platform::ScopedClock installed(clock);
    ActivityProbe server;
    ASSERT_EQ(server.Start(0), 0);
    const int client = greetedClient(server);
    ASSERT_GE(client, 0);
    const uint64_t admitted = server.lastActivity(0);
    EXPECT_NE(admitted, 0u);
    // Without this step the new stamp would equal the old one and could not be told from it.
    clock.advanceMs(30);
    ASSERT_EQ(::send(client, "ping", 4, MSG_NOSIGNAL), 4);
    EXPECT_TRUE(eventually([&] { return server.lastActivity(0) > admitted; }));
    EXPECT_EQ(server.clientCount(), 1);
    ::close(client);
}

} // namespace
