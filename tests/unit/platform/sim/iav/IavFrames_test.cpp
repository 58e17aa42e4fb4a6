// What the capture loops get from the simulated driver: real JPEG frames in the bitstream
// ring, canvases of the test scene in the DSP buffer, sensor frames, and queries that give
// up in time.
#include "platform/sim/iav/IavFixture.h"

#include "platform/Clock.h"
#include "sim/SceneLight.h"
#include "support/TempRoot.h"

#include <turbojpeg.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace platform;

namespace {

class IavFrames : public IavFixture {
protected:
    void configure(const std::vector<std::string>& lines)
    {
        for (const std::string& line : lines)
            sim::IavControl::runEncoderCommand(line);
    }
};

struct Decoded {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> luma;
};

bool decodeJpeg(const uint8_t* data, size_t size, Decoded* out)
{
    tjhandle handle = tjInitDecompress();
    int subsampling = 0;
    int colourspace = 0;
    bool ok = tjDecompressHeader3(handle, data, size, &out->width, &out->height, &subsampling, &colourspace) == 0;
    if (ok) {
        // Grey output is the luma plane as the encoder was given it.
        out->luma.resize(static_cast<size_t>(out->width) * out->height);
        ok = tjDecompress2(handle, data, size, out->luma.data(), out->width, 0, out->height, TJPF_GRAY,
                           TJFLAG_ACCURATEDCT) == 0;
    }
    tjDestroy(handle);
    return ok;
}

// Mean and largest difference between a decoded picture and the scene.
void expectShowsScene(const Decoded& picture, uint32_t frame, const std::string& what)
{
    double sum = 0;
    int worst = 0;
    int samples = 0;
    for (int y = 3; y < picture.height; y += 7) {
        for (int x = 5; x < picture.width; x += 11) {
            const int expected = sim::sceneLuma(static_cast<uint32_t>(x), static_cast<uint32_t>(y), frame);
            const int got = picture.luma[static_cast<size_t>(y) * picture.width + x];
            sum += std::abs(got - expected);
            worst = std::max(worst, std::abs(got - expected));
            ++samples;
        }
    }
    EXPECT_LT(sum / samples, 2.0) << what;
    EXPECT_LE(worst, 12) << what;
}

TEST_F(IavFrames, MjpegStreamsCarryJpegsOfTheSceneAtTheirConfiguredSizes)
{
    configure({"test_encode -A -m 640x352 --quality 90 -B --frame-factor 1/2 -m 320x240 --quality 90",
               "test_encode -A -e", "test_encode -B -e"});
    uint8_t* ring = mapBuffer(kIavBufferBitstream, 2);
    ASSERT_NE(ring, nullptr);
    const uint32_t ringLength = queryBuffer(kIavBufferBitstream).length;

    struct Expected {
        uint32_t stream;
        int width;
        int height;
    };
    for (const Expected& e : {Expected{0, 640, 352}, Expected{1, 320, 240}}) {
        IavDescQuery query;
        ASSERT_TRUE(nextFrame(&query, e.stream)) << e.stream;
        EXPECT_EQ(frameField(query, frame_desc::kStreamId), e.stream);
        EXPECT_EQ(frameField(query, frame_desc::kStreamType), kIavStreamMjpeg);
        EXPECT_EQ(query.bytes[kIavDescOffset + frame_desc::kPictureFlags] & kIavPictureTypeMask, kIavPictureJpeg);
        const uint32_t offset = frameField(query, frame_desc::kDataOffset);
        const uint32_t size = frameField(query, frame_desc::kSize);
        ASSERT_LT(offset, ringLength);
        ASSERT_GT(size, 2u);
        const uint8_t* jpeg = ring + offset;
        EXPECT_EQ(jpeg[size - 2], 0xFF);
        EXPECT_EQ(jpeg[size - 1], 0xD9);

        Decoded picture;
        ASSERT_TRUE(decodeJpeg(jpeg, size, &picture)) << e.stream;
        EXPECT_EQ(picture.width, e.width);
        EXPECT_EQ(picture.height, e.height);
        expectShowsScene(picture, frameField(query, frame_desc::kSensorFrame), "stream " + std::to_string(e.stream));
    }
}

TEST_F(IavFrames, FrameFactorTakesEveryNthSensorFrame)
{
    configure({"test_encode -A -m 320x240 --frame-factor 1/3", "test_encode -A -e"});
    IavDescQuery first;
    IavDescQuery second;
    ASSERT_TRUE(nextFrame(&first, 0));
    ASSERT_TRUE(nextFrame(&second, 0));
    EXPECT_EQ(frameField(second, frame_desc::kSensorFrame) - frameField(first, frame_desc::kSensorFrame), 3u);
    EXPECT_EQ(frameField(second, frame_desc::kFrameNumber), frameField(first, frame_desc::kFrameNumber) + 1);
}

TEST_F(IavFrames, StoppedStreamEndsWithANullFrame)
{
    configure({"test_encode -A -m 320x240", "test_encode -A -e"});
    IavDescQuery query;
    ASSERT_TRUE(nextFrame(&query, 0));
    const uint32_t session = frameField(query, frame_desc::kSessionId);
    sim::IavControl::runEncoderCommand("test_encode --stop-multi 0~3");
    bool ended = false;
    while (!ended && nextDescriptor(&query, kIavDescFrame, 0, 3000))
        ended = (query.bytes[kIavDescOffset + frame_desc::kPictureFlags] & kIavStreamEnd) != 0;
    ASSERT_TRUE(ended);
    EXPECT_EQ(frameField(query, frame_desc::kSize), 0u);
    EXPECT_EQ(frameField(query, frame_desc::kFrameNumber), kIavNullFrameNumber);

    // A restart is a new session whose frames count from 0 again.
    sim::IavControl::runEncoderCommand("test_encode -A -e");
    ASSERT_TRUE(nextFrame(&query, 0));
    EXPECT_NE(frameField(query, frame_desc::kSessionId), session);
    EXPECT_EQ(frameField(query, frame_desc::kFrameNumber), 0u);
}

TEST_F(IavFrames, FrameThatWrapsTheRingEndReadsAsOnePieceThroughTheMirror)
{
    configure({"test_encode -A -m 640x480 --quality 90", "test_encode -A -e"});
    const IavQueryBuf bitstream = queryBuffer(kIavBufferBitstream);
    uint8_t* ring = map(2 * static_cast<size_t>(bitstream.length), bitstream.offset, PROT_READ);
    ASSERT_NE(ring, nullptr);
    const uint32_t start = bitstream.length - 1000;
    sim::IavControl::setBitstreamWritePosition(start);

    IavDescQuery query;
    bool found = false;
    for (int i = 0; i < 10 && !found; ++i) {
        ASSERT_TRUE(nextFrame(&query, 0));
        found = frameField(query, frame_desc::kDataOffset) == start;
    }
    ASSERT_TRUE(found) << "no frame started where the ring was set to";
    const uint32_t size = frameField(query, frame_desc::kSize);
    ASSERT_GT(size, 1000u) << "the frame must run past the end";

    Decoded picture;
    ASSERT_TRUE(decodeJpeg(ring + start, size, &picture));
    EXPECT_EQ(picture.width, 640);
    expectShowsScene(picture, frameField(query, frame_desc::kSensorFrame), "wrapped frame");
    // Its tail is stored at the ring's start.
    EXPECT_EQ(ring[start + size - 1 - bitstream.length], 0xD9);

    // The next frame follows the wrapped one near the start of the ring.
    ASSERT_TRUE(nextFrame(&query, 0));
    EXPECT_LT(frameField(query, frame_desc::kDataOffset), size);
}

TEST_F(IavFrames, CanvasDescriptorsDescribeTheSceneInTheDspBuffer)
{
    uint8_t* dsp = mapBuffer(kIavBufferDsp);
    ASSERT_NE(dsp, nullptr);
    const uint32_t dspLength = queryBuffer(kIavBufferDsp).length;

    struct Case {
        const char* setup;  // main buffer set-up
        uint32_t width;
        uint32_t height;
        uint32_t level;
    };
    const Case cases[] = {
        {"test_encode -X --bsize 1920x1080", 1920, 1080, sim::kSceneUnityLevel},
        {"test_encode -X --bsize 1920x1080", 1920, 1080, 2 * sim::kSceneUnityLevel}, // clipped at white
        {"test_encode -X --bsize 1000x562", 1000, 562, sim::kSceneUnityLevel},       // rows padded
    };
    for (const Case& c : cases) {
        sim::IavControl::runEncoderCommand(c.setup);
        sim::IavControl::setSceneLevel(c.level);
        IavDescQuery query;
        ASSERT_TRUE(canvasAfterChange(&query));
        EXPECT_EQ(query.kind(), kIavDescCanvas);
        EXPECT_EQ(query.u16At(canvas_desc::kCanvasIdShifted), 0);
        const uint32_t width = query.u16At(canvas_desc::kWidth);
        const uint32_t height = query.u16At(canvas_desc::kHeight);
        const uint32_t pitch = query.u16At(canvas_desc::kPitch);
        const uint32_t luma = query.u32At(canvas_desc::kLumaOffset);
        const uint32_t chroma = query.u32At(canvas_desc::kChromaOffset);
        const uint32_t frame = query.u32At(canvas_desc::kSensorFrame);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        ASSERT_GE(pitch, width);
        ASSERT_GE(chroma, luma + pitch * height);
        ASSERT_LE(chroma + pitch * height / 2, dspLength);

        const uint32_t points[][2] = {{0, 0}, {1, 0}, {0, 1}, {17, 33}, {1, height - 1}, {width - 1, 0},
                                      {width / 2, height / 3}, {width - 1, height - 1}};
        for (const auto& p : points) {
            const uint32_t x = p[0];
            const uint32_t y = p[1];
            EXPECT_EQ(dsp[luma + y * pitch + x], sim::sceneLuma(x, y, frame, c.level)) << x << "," << y;
            uint8_t cb = 0;
            uint8_t cr = 0;
            sim::sceneChroma(x, y, frame, &cb, &cr);
            EXPECT_EQ(dsp[chroma + (y / 2) * pitch + (x & ~1u)], cb) << x << "," << y;
            EXPECT_EQ(dsp[chroma + (y / 2) * pitch + (x & ~1u) + 1], cr) << x << "," << y;
        }
    }
}

TEST_F(IavFrames, SceneFollowsTheExposureWrittenToTheFpga)
{
    // Exposure 20000 at 48 ticks a unit: 960000 = 0xEA600, high bits in the address.
    IavVinRegister reg{0, 0x1000 | 0xE, 0xA600};
    ASSERT_EQ(request(IAV_IOC_VIN_REG_WRITE, &reg), 0);
    EXPECT_EQ(sim::IavControl::exposure().exposure, 20000u);
    EXPECT_EQ(sim::IavControl::exposure().level, 2 * sim::kSceneUnityLevel);
    // Half the gain code brings the scene back to unity.
    reg = {0, 34, 1024};
    ASSERT_EQ(request(IAV_IOC_VIN_REG_WRITE, &reg), 0);
    EXPECT_EQ(sim::IavControl::exposure().level, sim::kSceneUnityLevel);

    reg = {0, 0x1000 | 0xE, 0xA600};
    ASSERT_EQ(request(IAV_IOC_VIN_REG_WRITE, &reg), 0);
    reg = {0, 0x2000, 2048};
    ASSERT_EQ(request(IAV_IOC_VIN_REG_WRITE, &reg), 0);
    uint8_t* dsp = mapBuffer(kIavBufferDsp);
    IavDescQuery query;
    ASSERT_TRUE(canvasAfterChange(&query));
    const uint32_t frame = query.u32At(canvas_desc::kSensorFrame);
    const uint32_t luma = query.u32At(canvas_desc::kLumaOffset);
    const uint32_t pitch = query.u16At(canvas_desc::kPitch);
    for (uint32_t x = 0; x < 256; x += 37)
        EXPECT_EQ(dsp[luma + 5 * pitch + x], sim::sceneLuma(x, 5, frame, 2 * sim::kSceneUnityLevel)) << x;
}

TEST_F(IavFrames, SensorFramesArriveOncePerFrame)
{
    IavDescQuery first;
    IavDescQuery second;
    ASSERT_TRUE(nextDescriptor(&first, kIavDescSensorFrame, 0));
    ASSERT_TRUE(nextDescriptor(&second, kIavDescSensorFrame, 0));
    EXPECT_EQ(first.kind(), kIavDescSensorFrame);
    // Each query waits for a newer frame; a slow reader misses frames, never sees one twice.
    const uint32_t frames = second.u32At(sensor_desc::kSensorFrame) - first.u32At(sensor_desc::kSensorFrame);
    EXPECT_GE(frames, 1u);
    // At most the sensor's 30 frames a second (a loaded machine may make fewer).
    const uint64_t gapUs = second.u64At(sensor_desc::kCaptureTimeUs) - first.u64At(sensor_desc::kCaptureTimeUs);
    EXPECT_GE(gapUs, frames * 30000u);
}

// The sensor started on a clock the test steps.
class IavOnSteppedClock : public IavFixture {
protected:
    platform::SteppedClock clock;
    platform::ScopedClock installed{clock};
};

TEST_F(IavOnSteppedClock, TheSensorMakesAFrameWhenAStepCarriesTheClockPastItsTickStampedWithIt)
{
    constexpr int64_t kPeriodNs = 1000000000 / 30;
    IavDescQuery query;
    EXPECT_FALSE(nextDescriptor(&query, kIavDescSensorFrame, 0, 150)) << "no step, no frame";
    for (uint32_t frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(frame);
        clock.advance(kPeriodNs);
        ASSERT_TRUE(nextDescriptor(&query, kIavDescSensorFrame, 0));
        EXPECT_EQ(query.u32At(sensor_desc::kSensorFrame), frame);
        EXPECT_EQ(query.u64At(sensor_desc::kCaptureTimeUs),
                  static_cast<uint64_t>(clock.monotonicNs() / 1000));
    }
    EXPECT_EQ(sim::IavControl::sensorFrames(), 3u);
}

TEST_F(IavOnSteppedClock, ASensorWokenALittleLateKeepsItsTicksAndFramesStepByTheirPeriod)
{
    // Each wake-up a millisecond late: a sensor that counted its next period from then
    // would run slow, and its stream's stamps would step by more than its frame period
    // (90 kHz ticks), which players take for a rate other than the configured one.
    constexpr int64_t kPeriodNs = 1000000000 / 30;
    constexpr int64_t kLateNs = 1000000;
    sim::IavControl::runEncoderCommand("test_encode -A -m 320x240 --frame-factor 1/2");
    sim::IavControl::runEncoderCommand("test_encode -A -e");
    uint32_t num = 0;
    uint32_t den = 0;
    sim::IavControl::streamFrameRate(0, &num, &den);
    EXPECT_EQ(num, 15u);
    EXPECT_EQ(den, 1u);
    std::vector<uint64_t> stamps;
    IavDescQuery query;
    for (int step = 0; step < 12 && stamps.size() < 5; ++step) {
        clock.advance(kPeriodNs + kLateNs);
        if (nextFrame(&query, 0, 200))
            stamps.push_back(query.u64At(kIavDescOffset + frame_desc::kPts));
    }
    ASSERT_EQ(stamps.size(), 5u);
    for (size_t i = 1; i < stamps.size(); ++i)
        EXPECT_EQ(stamps[i] - stamps[i - 1], 6000u) << i;
    sim::IavControl::streamFrameRate(1, &num, &den);
    EXPECT_EQ(num, 0u) << "a stream that does not encode";
}

TEST_F(IavOnSteppedClock, ReplayedPicturesLieInAMemfdOfTheirOwnAndGoWithTheDriversState)
{
    // A process's memory map shows the simulated encoders' pictures apart from its heap.
    constexpr int64_t kPeriodNs = 1000000000 / 30;
    constexpr size_t kScenePeriod = 64;   // frames after which the scene, and a stream's pictures, repeat
    auto cached = [] {
        std::ifstream maps("/proc/self/maps");
        size_t count = 0;
        for (std::string line; std::getline(maps, line);)
            count += line.find("/memfd:sim-encoder-cache") != std::string::npos;
        return count;
    };
    EXPECT_EQ(cached(), 0u);
    sim::IavControl::runEncoderCommand("test_encode -A -m 320x240 -e");
    IavDescQuery query;
    EXPECT_FALSE(nextDescriptor(&query, kIavDescSensorFrame, 0, 150)) << "the sensor waits for the first step";
    for (uint32_t frame = 0; frame < kScenePeriod + 3; ++frame) {
        clock.advance(kPeriodNs);
        ASSERT_TRUE(nextDescriptor(&query, kIavDescSensorFrame, 0)) << frame;
    }
    EXPECT_EQ(cached(), kScenePeriod) << "one scene period of pictures, one mapping each";
    sim::IavControl::reset();
    EXPECT_EQ(cached(), 0u);
}

// A thread's context switches so far: a thread blocked in a query switches once it is woken.
uint64_t contextSwitches(pid_t tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    uint64_t switches = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            switches += std::stoull(line.substr(line.find(':') + 1));
    }
    return switches;
}

TEST_F(IavFrames, AFrameWakesTheQueriesItAnswersOnly)
{
    // On the system clock, where a query waits its whole time unless a frame wakes it.
    constexpr int kFrames = 15;
    sim::IavControl::runEncoderCommand("test_encode -A -m 320x240 -e");
    sim::IavControl::setQueryTimeoutMs(60000);
    // A reader of stream D, which has no frames, and one of stream A.
    struct Reader {
        uint32_t stream;
        std::atomic<pid_t> tid{0};
        std::atomic<int> frames{0};
        std::thread thread;
    };
    Reader readers[2];
    readers[0].stream = 3;
    readers[1].stream = 0;
    for (Reader& reader : readers) {
        reader.thread = std::thread([this, &reader] {
            reader.tid = static_cast<pid_t>(::syscall(SYS_gettid));
            IavDescQuery query{};
            for (;;) {
                query.setKind(kIavDescFrame);
                query.setU32(kIavDescOffset + frame_desc::kStreamId, reader.stream);
                if (request(IAV_IOC_QUERY_DESC, &query) != 0)
                    return;  // the handle closed at the end
                ++reader.frames;
            }
        });
    }
    while (readers[0].tid == 0 || readers[1].tid == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint64_t before = contextSwitches(readers[0].tid);
    const int framesBefore = readers[1].frames;
    while (readers[1].frames < framesBefore + kFrames)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint64_t woken = contextSwitches(readers[0].tid) - before;
    sim::IavControl::reset();
    for (Reader& reader : readers)
        reader.thread.join();
    EXPECT_EQ(readers[0].frames, 0);
    // Each wake-up for nothing is a switch of its own.
    EXPECT_LT(woken, static_cast<uint64_t>(kFrames / 4)) << "the reader of stream D was woken by stream A's frames";
}

TEST_F(IavOnSteppedClock, AHandleTakesUpFromTheLogTheFramesItLetGoBy)
{
    constexpr int64_t kPeriodNs = 1000000000 / 30;
    // H.264 on B; MJPEG on A, C and D, so the log of 256 fills in 64 frames.
    sim::IavControl::runEncoderCommand("test_encode -A -m 160x120 -B -h 320x240 -C -m 160x120 -D -m 160x120");
    sim::IavControl::runEncoderCommand("test_encode -A -B -C -D -e");
    const uint8_t* ring = mapBuffer(kIavBufferBitstream, 2);
    ASSERT_NE(ring, nullptr);
    // Another handle reads stream B frame by frame: what the first one should have had.
    const int reader = driver().open("/dev/iav", O_RDWR);
    ASSERT_GE(reader, 0);
    struct Read {
        std::vector<uint8_t> descriptor;
        std::vector<uint8_t> bytes;
    };
    std::vector<Read> read;
    IavDescQuery query;
    // The sensor counts its ticks from when its thread came up: it is there once it sleeps.
    while (clock.sleepers() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto step = [&](int frames) {
        for (int i = 0; i < frames; ++i) {
            clock.advance(kPeriodNs);
            ASSERT_TRUE(nextDescriptor(&query, kIavDescSensorFrame, 0));
            IavDescQuery frame{};
            frame.setKind(kIavDescFrame);
            frame.setU32(kIavDescOffset + frame_desc::kStreamId, 1);
            ASSERT_EQ(driver().ioctl(reader, IAV_IOC_QUERY_DESC, reinterpret_cast<uintptr_t>(&frame)), 0);
            const uint8_t* descriptor = frame.bytes + kIavDescOffset;
            const uint8_t* data = ring + frameField(frame, frame_desc::kDataOffset);
            read.push_back({{descriptor, descriptor + kIavFrameDescSize},
                            {data, data + frameField(frame, frame_desc::kSize)}});
        }
    };
    step(5);
    std::vector<sim::IavLoggedFrame> logged;
    bool lost = true;
    ASSERT_EQ(sim::IavControl::takeLoggedFrames(m_fd, 1, &logged, &lost), 0);
    EXPECT_FALSE(lost);
    ASSERT_EQ(logged.size(), read.size());
    for (size_t i = 0; i < read.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::vector<uint8_t>(logged[i].descriptor, logged[i].descriptor + kIavFrameDescSize),
                  read[i].descriptor);
        EXPECT_EQ(logged[i].bytes, read[i].bytes) << "the bytes the ring got";
    }
    ASSERT_EQ(sim::IavControl::takeLoggedFrames(m_fd, 0, &logged, &lost), 0);
    EXPECT_EQ(logged.size(), 5u);
    for (const sim::IavLoggedFrame& frame : logged)
        EXPECT_TRUE(frame.bytes.empty()) << "MJPEG frames come without bytes";

    // What was taken counts as read: the handle's next query waits for a new frame.
    EXPECT_FALSE(nextDescriptor(&query, kIavDescFrame, 1, 150));
    step(1);
    ASSERT_TRUE(nextDescriptor(&query, kIavDescFrame, 1));
    EXPECT_EQ(std::vector<uint8_t>(query.bytes + kIavDescOffset, query.bytes + kIavDescOffset + kIavFrameDescSize),
              read.back().descriptor);

    // A handle the log has run past is told so, and gets what the log still holds, up to
    // the newest frame.
    step(70);
    ASSERT_EQ(sim::IavControl::takeLoggedFrames(m_fd, 1, &logged, &lost), 0);
    EXPECT_TRUE(lost);
    ASSERT_FALSE(logged.empty());
    EXPECT_LT(logged.size(), 70u);
    EXPECT_EQ(std::vector<uint8_t>(logged.back().descriptor, logged.back().descriptor + kIavFrameDescSize),
              read.back().descriptor);
    EXPECT_EQ(logged.back().bytes, read.back().bytes);

    EXPECT_EQ(sim::IavControl::takeLoggedFrames(m_fd, 4, &logged, &lost), -1);
    EXPECT_EQ(errno, EINVAL);
    driver().close(reader);
    EXPECT_EQ(sim::IavControl::takeLoggedFrames(reader, 1, &logged, &lost), -1);
    EXPECT_EQ(errno, EBADF);
}

// The same in a camera root, where the stand-in test_encode logs its calls for the driver.
class IavInSandboxOnSteppedClock : public IavOnSteppedClock {
protected:
    IavInSandboxOnSteppedClock()
    {
        for (const char* dir : {"/var", "/var/lib", "/var/lib/sim"})
            ::mkdir(root.file(dir).c_str(), 0755);
        root.write("/dev/iav", "");
        root.write(kCalls, "");
    }
    // A set-up as the daemon makes it: the tool has returned when the call is logged.
    void logCall(const char* line)
    {
        FILE* calls = std::fopen(root.file(kCalls).c_str(), "a");
        ASSERT_NE(calls, nullptr);
        std::fprintf(calls, "%s\n", line);
        std::fclose(calls);
    }

    static constexpr const char* kCalls = "/var/lib/sim/encoder.calls";
    TempRoot root;
};

TEST_F(IavInSandboxOnSteppedClock, ACanvasOfTheLayoutBeforeAChangeIsNeverGiven)
{
    constexpr int64_t kPeriodNs = 1000000000 / 30;
    IavDescQuery query;
    EXPECT_FALSE(nextDescriptor(&query, kIavDescSensorFrame, 0, 150)) << "no step, no frame";
    clock.advance(kPeriodNs);
    ASSERT_TRUE(nextDescriptor(&query, kIavDescSensorFrame, 0)) << "a 320x240 canvas is painted";

    // Its slots are the new layout's now: a reader that asks only after the change must
    // not be handed it, or it would copy what the next pictures paint there.
    logCall("test_encode -X --bsize 640x480");
    EXPECT_FALSE(nextDescriptor(&query, kIavDescCanvas, 0, 150));
    clock.advance(kPeriodNs);
    ASSERT_TRUE(nextDescriptor(&query, kIavDescCanvas, 0));
    EXPECT_EQ(query.u16At(canvas_desc::kWidth), 640);
    EXPECT_EQ(query.u32At(canvas_desc::kSensorFrame), 1u);
}

TEST_F(IavInSandboxOnSteppedClock, ACanvasTheDmaEngineCopiesIsThatOfItsFrameWhateverItWasGivenMeanwhile)
{
    // In a sandbox a canvas is painted past its head only once the engine needs it: what
    // a copy reads, and what it leaves after writing into a canvas, must be the frame's.
    constexpr int64_t kPeriodNs = 1000000000 / 30;
    constexpr uint32_t kWidth = 640;
    constexpr uint32_t kHeight = 480;
    constexpr uint64_t kWrittenFrom = 0x80000;   // in the anonymous buffer, past the copy
    uint8_t* dsp = mapBuffer(kIavBufferDsp);
    IavAnonBufAlloc alloc{};
    alloc.length = 1024 * 1024;
    alloc.flags = kIavAnonAllocate;
    ASSERT_EQ(request(IAV_IOC_ALLOC_ANON_BUF, &alloc), 0);
    uint8_t* anon = map(alloc.length, alloc.offset);
    ASSERT_NE(dsp, nullptr);
    ASSERT_NE(anon, nullptr);
    std::memset(anon + kWrittenFrom, 0xAB, 16);
    logCall("test_encode -X --bsize 640x480");
    IavDescQuery none;
    EXPECT_FALSE(nextDescriptor(&none, kIavDescSensorFrame, 0, 150)) << "the sensor waits for the first step";

    struct Case {
        const char* what;
        uint32_t lightRed;      // the colour cast of its frame, as a scene file sets it
        bool written;           // 16 bytes copied into luma row 200 at x 100 first
        uint32_t framesAfter;   // frames painted into other slots before the read
    };
    const Case cases[] = {
        {"read at once", 10, false, 0},
        {"written into, then read", 10, true, 0},
        {"read after the scene changed", 14, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        root.write("/var/lib/sim/scene", "red=" + std::to_string(c.lightRed / 10.0));
        clock.advance(kPeriodNs);
        IavDescQuery canvas;
        ASSERT_TRUE(nextDescriptor(&canvas, kIavDescCanvas, 0));
        const uint32_t frame = canvas.u32At(canvas_desc::kSensorFrame);
        const uint32_t luma = canvas.u32At(canvas_desc::kLumaOffset);
        const uint32_t chroma = canvas.u32At(canvas_desc::kChromaOffset);
        const uint32_t pitch = canvas.u16At(canvas_desc::kPitch);
        ASSERT_EQ(canvas.u16At(canvas_desc::kWidth), kWidth);
        const sim::SceneLightState light = sim::SceneLight::state();
        const double residualRed = light.residualRed();
        const double residualBlue = light.residualBlue();
        // The head, which the daemon's dummy-frame check reads from its own mapping.
        for (uint32_t x = 0; x < 256; ++x)
            ASSERT_EQ(dsp[luma + x], sim::sceneLuma(x, 0, frame)) << x;
        if (c.written) {
            IavGdmaCopy into{};
            into.srcBuffer = alloc.bufferId;
            into.dstBuffer = kIavBufferDsp;
            into.srcOffset = kWrittenFrom;
            into.dstOffset = luma + 200 * pitch + 100;
            into.srcPitch = 16;
            into.dstPitch = 16;
            into.width = 16;
            into.height = 1;
            ASSERT_EQ(request(IAV_IOC_GDMA_COPY, &into), 0);
        }
        for (uint32_t n = 0; n < c.framesAfter; ++n) {
            root.write("/var/lib/sim/scene", "red=1 blue=0." + std::to_string(5 + n));
            clock.advance(kPeriodNs);
            IavDescQuery later;
            ASSERT_TRUE(nextDescriptor(&later, kIavDescCanvas, 0));
        }
        // Both planes, as the frame store copies a canvas.
        IavGdmaCopy planes[2] = {};
        for (IavGdmaCopy& plane : planes) {
            plane.srcBuffer = kIavBufferDsp;
            plane.dstBuffer = alloc.bufferId;
            plane.srcPitch = pitch;
            plane.dstPitch = kWidth;
            plane.width = kWidth;
        }
        planes[0].srcOffset = luma;
        planes[0].height = kHeight;
        planes[1].srcOffset = chroma;
        planes[1].dstOffset = kWidth * kHeight;
        planes[1].height = kHeight / 2;
        for (IavGdmaCopy& plane : planes)
            ASSERT_EQ(request(IAV_IOC_GDMA_COPY, &plane), 0);

        uint32_t wrong = 0;
        for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t x = 0; x < kWidth; ++x) {
                const bool overwritten = c.written && y == 200 && x >= 100 && x < 116;
                const uint8_t expected = overwritten ? 0xAB : sim::sceneLuma(x, y, frame);
                wrong += anon[y * kWidth + x] != expected;
                uint8_t cb = 0;
                uint8_t cr = 0;
                sim::sceneChroma(x, y, frame, &cb, &cr, residualRed, residualBlue);
                const uint8_t* pair = anon + kWidth * kHeight + (y / 2) * kWidth + (x & ~1u);
                wrong += pair[0] != cb || pair[1] != cr;
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

TEST_F(IavFrames, QueriesGiveUpWithEagainWhenNothingComes)
{
    IavDescQuery drained;
    while (nextDescriptor(&drained, kIavDescFrame, kIavAnyStream, 150)) {
    }
    sim::IavControl::setSensorRunning(false);
    for (uint32_t kind : {kIavDescFrame, kIavDescCanvas, kIavDescSensorFrame}) {
        // Whatever arrived before the sensor stopped is taken first.
        IavDescQuery query{};
        query.setKind(kind);
        request(IAV_IOC_QUERY_DESC, &query);

        std::memset(query.bytes, 0, sizeof(query.bytes));
        query.setKind(kind);
        if (kind == kIavDescFrame)
            query.setU32(kIavDescOffset + frame_desc::kStreamId, kIavAnyStream);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(request(IAV_IOC_QUERY_DESC, &query), -1) << kind;
        EXPECT_EQ(errno, EAGAIN) << kind;
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(waited, 90) << kind;
        EXPECT_LT(waited, 150) << kind;
    }
}

TEST_F(IavFrames, QueriesOfKindsAndCanvasesItDoesNotHaveAreRefused)
{
    struct Case {
        uint32_t kind;
        uint32_t select;
    };
    for (const Case& c : {Case{1, 0}, Case{10, 0}, Case{kIavDescCanvas, kIavMaxCanvases}, Case{kIavDescFrame, 4}}) {
        IavDescQuery query{};
        query.setKind(c.kind);
        if (c.kind == kIavDescCanvas)
            query.setU16(canvas_desc::kCanvasIdShifted, static_cast<uint16_t>(c.select << 1));
        if (c.kind == kIavDescFrame)
            query.setU32(kIavDescOffset + frame_desc::kStreamId, c.select);
        EXPECT_EQ(request(IAV_IOC_QUERY_DESC, &query), -1) << c.kind << "/" << c.select;
        EXPECT_EQ(errno, EINVAL) << c.kind << "/" << c.select;
    }
}

TEST_F(IavFrames, ResetReleasesAQueryBlockedOnAClosedHandle)
{
    sim::IavControl::setSensorRunning(false);
    sim::IavControl::setQueryTimeoutMs(5000);
    int result = 0;
    int error = 0;
    std::thread capture([&] {
        IavDescQuery query{};
        query.setKind(kIavDescSensorFrame);
        IavDescQuery stale{};
        stale.setKind(kIavDescSensorFrame);
        request(IAV_IOC_QUERY_DESC, &stale);
        result = request(IAV_IOC_QUERY_DESC, &query);
        error = errno;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = std::chrono::steady_clock::now();
    sim::IavControl::reset();
    capture.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EBADF);
}

} // namespace
