// The thermal feed on the simulated driver: each sensor frame's image is the newest
// record, coloured into the next of five user-buffer slots and handed to the encoder;
// without frames it runs once a second; it writes nothing without a user buffer, goes on
// after a refused encode, and ends with the control. A start that finds no thread is
// refused and leaves nothing running.
#include "control/AmbaControl.h"

#include "net/PrivateNetwork.h"
#include "sim/IavControl.h"
#include "support/CapturedStdout.h"
#include "support/Eventually.h"
#include "support/TempRoot.h"
#include "support/ThermalSource.h"
#include "support/WithoutThreads.h"
#include "thermal/FalseColour.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using thermal::THERMAL_RECORD_SIZE;

class TestControl : public AmbaControl {
public:
    void onFrame(const uint8_t*) override {}
    void onStatistics(const int32_t*, int32_t, int32_t, int32_t, double) override {}
    void setFrameHoldOffMark(int64_t) override {}
};

ThermalRange defaultRange()
{
    ThermalRange range;
    range.manualRange = 1;
    range.rangeMin = 27315;
    range.rangeMax = 37315;
    range.rangeSpan = 10;
    return range;
}

// A record whose image is a gradient: value = 27315 + 50 x column + 20 x row + `shift`.
std::vector<uint8_t> gradientRecord(int shift)
{
    std::vector<uint8_t> bytes(THERMAL_RECORD_SIZE, 0xEE);
    for (int row = 0; row < thermal::kImageHeight; ++row) {
        for (int column = 0; column < thermal::kImageWidth; ++column) {
            const int value = 27315 + 50 * column + 20 * row + shift;
            uint8_t* at = bytes.data() + thermal::kRecordHeaderSize + 2 * (row * thermal::kImageWidth + column);
            at[0] = static_cast<uint8_t>(value / 255);
            at[1] = static_cast<uint8_t>(value % 255);
        }
    }
    return bytes;
}

std::vector<uint8_t> colouredImage(const std::vector<uint8_t>& record)
{
    std::vector<uint8_t> out(thermal::kOutputSize);
    thermal::falseColour(record.data() + thermal::kRecordHeaderSize, defaultRange(), out.data());
    return out;
}

class ThermalFeedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        // In the test's own namespace, where the feed connects.
        m_source = std::make_unique<ThermalSource>();
        m_root.write("/dev/iav", "");
        m_root.write("/sys/class/net/eth0/address", "00:53:00:10:ab:0c\n");
        sim::IavControl::reset();
        m_control = std::make_unique<TestControl>();
        m_control->setThermalRange(defaultRange());
    }
    void TearDown() override
    {
        m_control.reset();
        sim::IavControl::reset();
    }

    static size_t encodes() { return sim::IavControl::rawEncodes().size(); }
    // One sensor frame's signal, and the image the feed encodes for it.
    bool nextImage()
    {
        const size_t before = encodes();
        m_control->vcapSignal().post();
        return eventually([&] { return encodes() > before; });
    }
    std::vector<uint8_t> slot(uint32_t index) const
    {
        const uint8_t* at = m_control->userBuffer().map + index * thermal::kSlotSize;
        return std::vector<uint8_t>(at, at + thermal::kOutputSize);
    }

    TempRoot m_root;
    std::unique_ptr<ThermalSource> m_source;
    std::unique_ptr<TestControl> m_control;
};

TEST_F(ThermalFeedTest, EachFrameEncodesTheNewestRecordInTheNextSlot)
{
    ASSERT_EQ(m_control->openDriver(), 0);
    EXPECT_EQ(m_control->stopFeed(), -1);
    ASSERT_EQ(m_control->startFeed(), 0);
    EXPECT_EQ(m_control->startFeed(), -1) << "a second start is refused";
    const int peer = m_source->accept();
    ASSERT_GE(peer, 0);

    // Before a whole record has come, the zero-filled ring: all values 0, far below the
    // factory range, where Y and Cb are clamped at 0 and Cr at 255.
    ASSERT_TRUE(nextImage());
    const std::vector<uint8_t> flat = slot(0);
    EXPECT_EQ(flat[0], 0);
    EXPECT_EQ(flat[thermal::kOutputLumaSize], 0);
    EXPECT_EQ(flat[thermal::kOutputLumaSize + 1], 255);

    const std::vector<uint8_t> first = gradientRecord(0);
    const std::vector<uint8_t> second = gradientRecord(3000);
    sendAll(peer, first, first.size());
    sendAll(peer, second, THERMAL_RECORD_SIZE / 2);
    ASSERT_TRUE(eventually([&] {
        return nextImage() && slot((encodes() - 1) % thermal::kSlotCount) == colouredImage(first);
    })) << "a record only half received is not taken";
    const std::vector<uint8_t> rest(second.begin() + THERMAL_RECORD_SIZE / 2, second.end());
    sendAll(peer, rest, rest.size());
    ASSERT_TRUE(eventually([&] {
        return nextImage() && slot((encodes() - 1) % thermal::kSlotCount) == colouredImage(second);
    }));

    while (encodes() < 6)
        ASSERT_TRUE(nextImage());
    const std::vector<platform::IavRawEncode> requests = sim::IavControl::rawEncodes();
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].userOffset, (i % 5) * 0x26000u) << "image " << i << ": slots 0, 1, 2, 3, 4, 0";
        EXPECT_EQ(requests[i].size, 153600u);
        EXPECT_EQ(requests[i].pitch, 320u);
        EXPECT_EQ(requests[i].format, 1u);
        EXPECT_EQ(requests[i].flags & 1u, 1u);
    }
    ::close(peer);
}

TEST_F(ThermalFeedTest, WithoutSensorFramesOneImageASecond)
{
    ASSERT_EQ(m_control->openDriver(), 0);
    // Each image comes after a whole second's wait: however slowly this machine runs, no
    // more images than whole seconds have gone by since the start (a little slack for
    // the clock's rounding), and never fewer than one after the first ones took long.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(m_control->startFeed(), 0);
    ASSERT_TRUE(eventually([] { return encodes() >= 2; }, std::chrono::seconds(30)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t made = encodes();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LE(made, static_cast<size_t>(elapsed / std::chrono::milliseconds(990)))
        << "in " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
}

TEST_F(ThermalFeedTest, NothingIsWrittenWithoutAMappedUserBuffer)
{
    struct Case {
        const char* what;
        void (*arrange)();
    };
    const Case cases[] = {
        {"the map failed", [] { sim::IavControl::failNext(sim::kIavMmap, EIO, 1, platform::kIavBufferUser); }},
        {"raw encode from the frame buffer", [] { sim::IavControl::setRawEncodeFromFrameBuffer(true); }},
    };
    for (const Case& c : cases) {
        m_control.reset();
        sim::IavControl::reset();
        c.arrange();
        m_control = std::make_unique<TestControl>();
        ASSERT_EQ(m_control->openDriver(), 0) << c.what;
        ASSERT_EQ(m_control->userBuffer().map, nullptr) << c.what;
        CapturedStdout capture;
        ASSERT_EQ(m_control->startFeed(), 0);
        for (int i = 0; i < 3; ++i) {
            m_control->vcapSignal().post();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        m_control.reset();
        const std::string output = capture.take();
        EXPECT_EQ(encodes(), 0u) << c.what;
        EXPECT_NE(output.find("[ERROR] thermal feed: no user buffer"), std::string::npos) << c.what << output;
    }
}

TEST_F(ThermalFeedTest, ARefusedEncodeIsReportedAndTheFeedGoesOn)
{
    ASSERT_EQ(m_control->openDriver(), 0);
    sim::IavControl::failNext(platform::IAV_IOC_SET_RAW_ENCODE, EIO, 1);
    CapturedStdout capture;
    ASSERT_EQ(m_control->startFeed(), 0);
    m_control->vcapSignal().post();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(eventually([&] { return nextImage(); }, std::chrono::seconds(30)));
    const std::string output = capture.take();
    EXPECT_NE(output.find("IAV_IOC_SET_RAW_ENCODE error - 5, Input/output error"), std::string::npos) << output;
    EXPECT_EQ(sim::IavControl::rawEncodes()[0].userOffset, 0x26000u) << "the refused image used slot 0";
}

TEST_F(ThermalFeedTest, DestroyingTheControlEndsTheFeedAndItsConnection)
{
    ASSERT_EQ(m_control->openDriver(), 0);
    ASSERT_EQ(m_control->startFeed(), 0);
    const int peer = m_source->accept();
    ASSERT_GE(peer, 0);
    const std::vector<uint8_t> record = gradientRecord(0);
    sendAll(peer, record, record.size());
    // The feed's wait for a sensor frame and its client's reconnect pause are cut short,
    // not sat out: the bound is far above both and only turns a hang into a failure, on
    // the slowest machine.
    const auto before = std::chrono::steady_clock::now();
    m_control.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
    char byte;
    EXPECT_EQ(::recv(peer, &byte, 1, MSG_DONTWAIT), 0) << "the client's socket is closed";
    ::close(peer);
}

// Out of threads, a start of the feed (a user-set load or a picture-in-picture restart asks
// for it) is refused and leaves the feed stopped, and the process goes on: once threads can
// be had, the same start runs the feed, which connects to the thermal source. Without the
// fixture: the control starts threads of its own, which must not run at the fork.
TEST(ThermalFeedStart, WithoutAThreadItIsRefusedAndALaterOneRuns)
{
    REQUIRE_PRIVATE_NETWORK();
    ThermalSource source;
    TempRoot root;
    root.write("/dev/iav", "");
    root.write("/sys/class/net/eth0/address", "00:53:00:10:ab:0c\n");
    sim::IavControl::reset();
    const WithoutThreadsRun run = runWithoutThreads([&source](ThreadLimit& threads) {
        if (!threads.lift())
            return 1;
        TestControl control;
        if (!threads.impose())
            return 2;
        // Asked for on a thread that serves requests, where nothing catches a throw.
        const auto startFeed = [&control]() noexcept { return control.startFeed(); };
        if (startFeed() != -1)
            return 3;
        if (control.stopFeed() != -1)
            return 4; // the refused start left the feed marked running
        if (!threads.lift())
            return 5;
        if (startFeed() != 0)
            return 6;
        const int peer = source.accept(30000);
        if (peer < 0)
            return 7;
        ::close(peer);
        return control.stopFeed() == 0 ? 0 : 8;
    });
    sim::IavControl::reset();
    if (const char* why = run.skipReason())
        GTEST_SKIP() << why;
    ASSERT_TRUE(run.exited()) << run.describe();
    EXPECT_EQ(run.result(), 0) << run.describe();
}

} // namespace
