// Driver access: the buffer maps and what a failure of each leaves, capture threads,
// sensor-side register access.
#include "control/AmbaControl.h"
#include "platform/Iav.h"
#include "sim/IavControl.h"
#include "support/CommandRecorder.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

namespace {

class TestControl : public AmbaControl {
public:
    void onFrame(const uint8_t*) override {}
    void onStatistics(const int32_t*, int32_t, int32_t, int32_t, double) override {}
    void setFrameHoldOffMark(int64_t) override {}
};

class AmbaControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root.write("/dev/iav", "");
        m_root.write("/sys/class/net/eth0/address", "00:50:00:10:ab:0c\n");
        sim::IavControl::reset();
    }
    void TearDown() override { sim::IavControl::reset(); }

    TempRoot m_root;
};

TEST_F(AmbaControlTest, EachMapFailureIsReportedAndTheRestStillMapped)
{
    using platform::IAV_IOC_QUERY_BUF;
    struct Case {
        unsigned long request;
        int64_t buffer;
        const char* message;
    };
    const Case cases[] = {
        {IAV_IOC_QUERY_BUF, 1, "[ERROR] map bsb failed"},
        {sim::kIavMmap, 1, "[ERROR] map bsb failed"},
        {IAV_IOC_QUERY_BUF, 0, "[ERROR] map dsp failed"},
        {sim::kIavMmap, 0, "[ERROR] map dsp failed"},
        {IAV_IOC_QUERY_BUF, 4, "[ERROR] map overlay failed"},
        {sim::kIavMmap, 4, "[ERROR] map overlay failed"},
        {IAV_IOC_QUERY_BUF, 2, "[ERROR] map ufm failed"},
        {sim::kIavMmap, 2, "[ERROR] map ufm failed"},
    };
    for (const Case& c : cases) {
        sim::IavControl::reset();
        sim::IavControl::failNext(c.request, EIO, 1, c.buffer);
        TestControl control;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(control.openDriver(), 0);
        const std::string output = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(output.find(c.message), std::string::npos) << c.message << "\n" << output;
        const MappedBuffer* buffers[] = {&control.dspBuffer(), &control.bitstreamBuffer(),
                                         &control.userBuffer(), nullptr,
                                         &control.overlayBuffer()};
        for (int64_t id : {0, 1, 2, 4})
            EXPECT_EQ(buffers[id]->map == nullptr, id == c.buffer) << c.message << " buffer " << id;
    }
}

TEST_F(AmbaControlTest, BitstreamIsMappedTwiceItsSize)
{
    TestControl control;
    ASSERT_EQ(control.openDriver(), 0);
    const MappedBuffer& bsb = control.bitstreamBuffer();
    ASSERT_NE(bsb.map, nullptr);
    EXPECT_EQ(bsb.mappedLength, size_t(bsb.size) * 2);
    // The second half mirrors the first: a frame across the end reads in one piece.
    EXPECT_EQ(bsb.map[bsb.size + 123], bsb.map[123]);
}

TEST_F(AmbaControlTest, MissingDriverLeavesTheCameraWithoutCapture)
{
    ::unlink(m_root.file("/dev/iav").c_str());
    TestControl control;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(control.openDriver(), -1);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("failed to open /dev/iav"),
              std::string::npos);
    EXPECT_EQ(control.iavFd(), -1);
}

TEST_F(AmbaControlTest, CaptureThreadsStartOnceAndStopPromptly)
{
    TestControl control;
    ASSERT_EQ(control.openDriver(), 0);
    EXPECT_EQ(control.stopCapture(), -1);
    EXPECT_EQ(control.startCapture(), 0);
    EXPECT_EQ(control.startCapture(), -1);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(control.stopCapture(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    EXPECT_EQ(control.stopCapture(), -1);
    EXPECT_EQ(control.startFeed(), 0);
    EXPECT_EQ(control.startFeed(), -1);
    // Destruction with the feed thread still running joins it.
}

TEST_F(AmbaControlTest, SensorAccessIsSwitchedOnlyOnSingleSensorBoards)
{
    struct Case {
        int model;
        int chipSelect;
        bool switched;
    };
    const Case cases[] = {{'P', 0, true}, {'Q', 0, true}, {'P', 1, false}, {'R', 0, false},
                          {'V', 0, false}};
    for (const Case& c : cases) {
        TestControl control;
        control.setModel(c.model, 0);
        ASSERT_EQ(control.openDriver(), 0);
        sim::IavControl::clearVinAccesses();
        CommandRecorder recorder;
        EXPECT_EQ(control.SPIWrite(c.chipSelect, 4, 0x2218), 0);
        const std::vector<std::string> expected =
            c.switched ? std::vector<std::string>{"/usr/local/bin/test_vin -x 21 -v 0x00",
                                                  "/usr/local/bin/test_vin -x 21 -v 0x01"}
                       : std::vector<std::string>{};
        EXPECT_EQ(recorder.lines(), expected) << char(c.model) << " cs " << c.chipSelect;
        const std::vector<sim::IavVinAccess> accesses = sim::IavControl::vinAccesses();
        ASSERT_EQ(accesses.size(), 1u);
        EXPECT_TRUE(accesses[0].write);
        EXPECT_EQ(accesses[0].sourceId, 0u);
        EXPECT_EQ(accesses[0].address, 4u);
        EXPECT_EQ(accesses[0].value, 0x2218u);

        uint32_t value = 0;
        EXPECT_EQ(control.SPIRead(1, 4, &value), 0);
        EXPECT_EQ(value, 0x2218u) << "the driver answers what was written";
    }
}

} // namespace

namespace {

TEST(FrameRatePattern, SpreadsDeliveredFramesEvenly)
{
    TempRoot root;
    TestControl control;
    struct Case {
        int numerator;
        int denominator;
        int delivered; // of 255
    };
    const Case cases[] = {{1, 1, 255}, {1, 2, 127}, {30, 30, 255}, {1, 3, 85},
                          {2, 1, 255}, {1, 0, 255}, {0, 0, 255},  {-1, 2, 255}};
    for (const Case& c : cases) {
        control.setFrameRatePattern(c.numerator, c.denominator);
        int delivered = 0;
        for (size_t i = 0; i < 255; ++i)
            delivered += control.frameRatePatternAt(i) ? 1 : 0;
        EXPECT_EQ(delivered, c.delivered) << c.numerator << "/" << c.denominator;
    }
    control.setFrameRatePattern(1, 2);
    for (size_t i = 1; i < 255; ++i)
        EXPECT_NE(control.frameRatePatternAt(i), control.frameRatePatternAt(i - 1)) << "1/2 alternates";
}

} // namespace
