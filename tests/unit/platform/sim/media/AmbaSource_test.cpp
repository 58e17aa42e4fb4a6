// The "AMBA" video source sleeps while nobody watches its stream, and a client that comes
// gets from it what it would have had from a source that read every frame. A start that
// finds no thread fails, the way a start that cannot open the driver does.
#include "media/AmbaSource.h"

#include "platform/Clock.h"
#include "platform/Iav.h"
#include "sim/IavControl.h"
#include "support/Eventually.h"
#include "support/ThreadState.h"
#include "support/WithoutThreads.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kPeriodNs = 1000000000 / 30;

// Context switches of the threads of `name` so far, one figure a thread.
std::vector<uint64_t> threadSwitches(const std::string& name)
{
    std::vector<uint64_t> switches;
    forEachThreadNamed(name, [&](const std::string& task) {
        std::ifstream status(task + "/status");
        uint64_t count = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.find("ctxt_switches:") != std::string::npos)
                count += std::stoull(line.substr(line.find(':') + 1));
        }
        switches.push_back(count);
    });
    return switches;
}

class AmbaSourceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
        sim::IavControl::reset();
        // The driver's own first open starts the sensor: on a clock of the test's.
        m_fd = platform::videoDriver().open("/dev/iav", O_RDWR);
        ASSERT_GE(m_fd, 0);
        sim::IavControl::runEncoderCommand("test_encode --stop-multi 0~3 -X --bsize 320x240");
        sim::IavControl::runEncoderCommand("test_encode -B -h 320x240 -e");   // an IDR every 32 frames
        while (m_clock.sleepers() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void TearDown() override
    {
        for (GstElement* pipeline : m_pipelines) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
        }
        for (GstElement* client : m_clients)
            gst_object_unref(client);
        sim::IavControl::reset();
    }

    void step(int frames)
    {
        for (int i = 0; i < frames; ++i) {
            const uint64_t made = sim::IavControl::sensorFrames();
            m_clock.advance(kPeriodNs);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (sim::IavControl::sensorFrames() == made && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_GT(sim::IavControl::sensorFrames(), made);
        }
    }

    GstAppSrc* client(sim::AmbaSource& source)
    {
        GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
        g_object_set(appsrc, "max-bytes", static_cast<guint64>(64 * 1024 * 1024), nullptr);
        m_clients.push_back(GST_ELEMENT(gst_object_ref_sink(appsrc)));
        source.addClient(GST_APP_SRC(appsrc), platform::kIavStreamH264);
        return GST_APP_SRC(appsrc);
    }

    static guint64 queuedBuffers(GstAppSrc* client)
    {
        guint64 buffers = 0;
        g_object_get(client, "current-level-buffers", &buffers, nullptr);
        return buffers;
    }

    // The first `count` frames a client was given, played out of its application source.
    std::vector<std::vector<uint8_t>> played(GstAppSrc* client, size_t count)
    {
        GstElement* pipeline = gst_pipeline_new(nullptr);
        GstElement* sink = gst_element_factory_make("appsink", nullptr);
        g_object_set(sink, "sync", FALSE, nullptr);
        gst_bin_add_many(GST_BIN(pipeline), GST_ELEMENT(client), sink, nullptr);
        EXPECT_TRUE(gst_element_link(GST_ELEMENT(client), sink));
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        std::vector<std::vector<uint8_t>> frames;
        while (frames.size() < count) {
            GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 2 * GST_SECOND);
            if (sample == nullptr)
                break;
            GstMapInfo map;
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            gst_buffer_map(buffer, &map, GST_MAP_READ);
            frames.emplace_back(map.data, map.data + map.size);
            gst_buffer_unmap(buffer, &map);
            gst_sample_unref(sample);
        }
        m_pipelines.push_back(pipeline);
        return frames;
    }

    platform::IavQueryBuf ringBuffer()
    {
        platform::IavQueryBuf query{};
        query.bufferId = platform::kIavBufferBitstream;
        EXPECT_EQ(platform::videoDriver().ioctl(m_fd, platform::IAV_IOC_QUERY_BUF, reinterpret_cast<uintptr_t>(&query)),
                  0);
        return query;
    }

    platform::SteppedClock m_clock;
    platform::ScopedClock m_installed{m_clock};
    int m_fd = -1;
    std::vector<GstElement*> m_clients;
    std::vector<GstElement*> m_pipelines;
};

TEST_F(AmbaSourceTest, ASourceNobodyWatchedGivesANewClientTheFramesSinceTheLastIdrAsOneThatReadThemAll)
{
    sim::AmbaSource watched(1);
    sim::AmbaSource unwatched(1);
    ASSERT_EQ(watched.start(), 0);
    GstAppSrc* first = client(watched);
    ASSERT_EQ(unwatched.start(), 0);
    // Both learn the stream's format from its first frames; then only one has a client.
    step(2);
    ASSERT_EQ(unwatched.waitForFormat(2000).streamType, platform::kIavStreamH264);
    // The reader waited for the next frame when it was told; after it, it falls asleep.
    step(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<uint64_t> before = threadSwitches("sim-media read");
    ASSERT_EQ(before.size(), 2u);

    // Past the second IDR (frame 32), each frame read as it comes by the watched source.
    step(37);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (queuedBuffers(first) < 40 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(queuedBuffers(first), 40u);
    const std::vector<uint64_t> after = threadSwitches("sim-media read");
    ASSERT_EQ(after.size(), 2u);
    // The watched source's reader waits in slices of the stepped clock; the other sleeps.
    EXPECT_LT(std::min(after[0] - before[0], after[1] - before[1]), 5u) << "a reader ran for nobody";

    // The sensor has since written over those frames in the ring (a 4K MJPEG stream beside
    // this one goes round it in less than a GOP): what the sleeper missed is not there.
    const platform::IavQueryBuf ring = ringBuffer();
    void* bytes = platform::videoDriver().mmap(nullptr, ring.length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd,
                                               static_cast<off_t>(ring.offset));
    ASSERT_NE(bytes, MAP_FAILED);
    std::memset(bytes, 0, ring.length);
    platform::videoDriver().munmap(bytes, ring.length);

    GstAppSrc* late = client(unwatched);
    GstAppSrc* lateToo = client(watched);
    EXPECT_EQ(queuedBuffers(lateToo), 8u) << "frames 32 to 39";
    EXPECT_EQ(queuedBuffers(late), queuedBuffers(lateToo));
    const sim::StreamFormat format = unwatched.waitForFormat(2000);
    EXPECT_EQ(format.width, 320);
    EXPECT_EQ(format.height, 240);
    EXPECT_EQ(format.ptsStep, watched.waitForFormat(2000).ptsStep);
    EXPECT_TRUE(format.describable);

    // Then each frame as it comes.
    step(1);
    const std::vector<std::vector<uint8_t>> given = played(late, 9);
    EXPECT_EQ(given.size(), 9u);
    EXPECT_TRUE(given == played(lateToo, 9)) << "the frames of the source that read them all";
    watched.stop();
    unwatched.stop();
}

// The source starts on the daemon's streaming thread, where a throw would end the daemon:
// out of threads, the start fails and leaves the source stopped; once threads can be had,
// the same start runs its read thread. Without the fixture: the simulated driver's threads
// must not run at the fork, or the child could inherit their locks taken.
TEST(AmbaSourceStart, WithoutAThreadItFailsAndALaterOneRuns)
{
    sim::IavControl::reset();
    const WithoutThreadsRun run = runWithoutThreads([](ThreadLimit& threads) {
        // The driver's first open starts its sensor, so it comes before threads run out.
        if (!threads.lift())
            return 1;
        const int fd = platform::videoDriver().open("/dev/iav", O_RDWR);
        if (fd < 0)
            return 2;
        if (!threads.impose())
            return 3;
        sim::AmbaSource source(1);
        const auto start = [&source]() noexcept { return source.start(); };
        if (start() != -1)
            return 4;
        if (!threads.lift())
            return 5;
        // A source left marked running would take this start for a second one.
        if (start() != 0)
            return 6;
        if (!eventually([] { return threadsNamed("sim-media read") == 1; }, std::chrono::seconds(30)))
            return 7;
        source.stop();
        platform::videoDriver().close(fd);
        return threadsNamed("sim-media read") == 0 ? 0 : 8;
    });
    sim::IavControl::reset();
    if (const char* why = run.skipReason())
        GTEST_SKIP() << why;
    ASSERT_TRUE(run.exited()) << run.describe();
    EXPECT_EQ(run.result(), 0) << run.describe();
}

} // namespace
