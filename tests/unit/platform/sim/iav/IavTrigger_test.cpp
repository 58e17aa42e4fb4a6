// The sensor under the FPGA's trigger: board lines as the video-input tool switches them,
// the shots a pulse makes and their exposures, and the stand-in's log in a sandbox.
#include "platform/sim/iav/IavFixture.h"

#include "platform/Clock.h"
#include "support/Eventually.h"
#include "platform/sim/iav/StandIns.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

using namespace platform;

namespace {

constexpr int64_t kPeriodNs = 1000000000 / 30;

class IavTrigger : public IavFixture {
protected:
    platform::SteppedClock clock;
    platform::ScopedClock installed{clock};

    void writeFpga(uint32_t address, uint32_t value)
    {
        IavVinRegister reg{1, address, value};
        ASSERT_EQ(request(IAV_IOC_VIN_REG_WRITE, &reg), 0);
    }
    // Exposure and gain code of shot k, as the daemon writes them (48 ticks a unit, the
    // high bits in the address).
    void setShot(uint32_t shot, uint32_t exposure, uint32_t gainCode)
    {
        const uint32_t ticks = exposure * 48;
        writeFpga((0x1000 + 0x400 * shot) | (ticks >> 16), ticks & 0xFFF0);
        writeFpga(0x2000 + 0x400 * shot, gainCode);
    }
    void underTrigger(uint32_t shotControl)
    {
        sim::IavControl::runVinCommand("-x 107 -v 1");
        sim::IavControl::runVinCommand("-x 22 -v 0x00");
        writeFpga(0x0000, shotControl);
        sim::IavControl::runVinCommand("-x 22 -v 0x01");
    }
    static void pulse()
    {
        sim::IavControl::runVinCommand("-x 23 -v 1");
        sim::IavControl::runVinCommand("-x 23 -v 0");
    }
    static uint64_t triggered() { return sim::IavControl::boardState().triggeredFrames; }

    // Pulses (by `fire`), then steps the clock a frame period at a time past the last
    // shot a trigger could make, giving the sensor a moment after each step; the frames
    // that came of it.
    template <typename Fire>
    uint64_t framesOfOneTrigger(uint64_t expected, Fire fire)
    {
        const uint64_t before = triggered();
        fire();
        for (int step = 0; step < 6; ++step) {
            if (step > 0)
                clock.advance(kPeriodNs);
            const uint64_t due = before + std::min<uint64_t>(expected, static_cast<uint64_t>(step) + 1);
            eventually([&] { return triggered() >= due; }, std::chrono::milliseconds(300));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return triggered() - before;
    }
};

TEST_F(IavTrigger, EachPulseMakesTheShotsTheFpgaIsSetUpFor)
{
    struct Case {
        const char* what;
        uint32_t shotControl;  // FPGA 0x0000
        const char* fpgaRun;   // line 22 at the pulse
        uint64_t frames;
    };
    const Case cases[] = {
        {"single exposure", 1, "1", 1},
        {"four shots", 4, "1", 4},
        {"two shots", 2, "0x01", 2},
        {"no shot", 0, "1", 0},
        {"more than four asked", 7, "1", 4},
        {"FPGA held", 4, "0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        underTrigger(c.shotControl);
        sim::IavControl::runVinCommand(std::string("-x 22 -v ") + c.fpgaRun);
        const uint64_t sensorBefore = sim::IavControl::sensorFrames();
        EXPECT_EQ(framesOfOneTrigger(c.frames, pulse), c.frames);
        EXPECT_EQ(sim::IavControl::sensorFrames() - sensorBefore, c.frames) << "no free-running frames between";
    }
    // Only rising edges fire: a line that stays up does nothing more.
    underTrigger(1);
    EXPECT_EQ(framesOfOneTrigger(1, [] {
                  sim::IavControl::runVinCommand("-x 23 -v 1");
                  sim::IavControl::runVinCommand("-x 23 -v 1");
              }),
              1u);
    sim::IavControl::runVinCommand("-x 23 -v 0");
}

TEST_F(IavTrigger, ShotsTakeTheirOwnExposureAndGainIntoCanvasesAndStreams)
{
    sim::IavControl::runEncoderCommand("test_encode -A -m 320x240 -e");
    const uint32_t levels[4] = {256, 512, 128, 64};
    setShot(0, 10000, 2048);
    setShot(1, 20000, 2048);
    setShot(2, 10000, 1024);
    setShot(3, 5000, 1024);
    underTrigger(4);
    uint8_t* dsp = mapBuffer(kIavBufferDsp);
    ASSERT_NE(dsp, nullptr);
    IavDescQuery stale;
    while (nextDescriptor(&stale, kIavDescFrame, 0, 50)) {
    }

    pulse();
    for (uint32_t shot = 0; shot < 4; ++shot) {
        SCOPED_TRACE(shot);
        if (shot > 0)
            clock.advance(kPeriodNs);
        IavDescQuery canvas;
        ASSERT_TRUE(nextDescriptor(&canvas, kIavDescCanvas, 0));
        const uint32_t frame = canvas.u32At(canvas_desc::kSensorFrame);
        const uint32_t luma = canvas.u32At(canvas_desc::kLumaOffset);
        const uint32_t pitch = canvas.u16At(canvas_desc::kPitch);
        for (uint32_t x = 0; x < 256; x += 29)
            EXPECT_EQ(dsp[luma + 7 * pitch + x], sim::sceneLuma(x, 7, frame, levels[shot])) << x;
        IavDescQuery encoded;
        ASSERT_TRUE(nextFrame(&encoded, 0));
        EXPECT_EQ(frameField(encoded, frame_desc::kSensorFrame), frame);
    }
    EXPECT_EQ(triggered(), 4u);

    // Back to free run: frames come with the clock again, none of them triggered.
    sim::IavControl::runVinCommand("-x 107 -v 0");
    const uint64_t before = sim::IavControl::sensorFrames();
    for (int i = 0; i < 3; ++i) {
        clock.advance(kPeriodNs);
        eventually([&] { return sim::IavControl::sensorFrames() > before + i; }, std::chrono::milliseconds(500));
    }
    EXPECT_GE(sim::IavControl::sensorFrames(), before + 2);
    EXPECT_EQ(triggered(), 4u);
    EXPECT_EQ(sim::IavControl::boardState().sensorTriggered, 0u);
}

// The sandbox's stand-in, the log it appends to and the driver that reads it.
TEST(IavTriggerSandbox, TheStandInsPulsesReachTheDriverAndEarlierRunsDoNotFire)
{
    TempRoot root;
    ASSERT_TRUE(installStandIns(root, {"test_vin"}));
    const auto vin = [&](const std::string& args) {
        return std::system((root.file("/test_vin") + " " + args).c_str());
    };
    // An earlier run left the FPGA running under trigger, with a pulse in the log.
    for (const char* args : {"-x 107 -v 1", "-x 22 -v 0x01", "-x 23 -v 1", "-x 23 -v 0"})
        ASSERT_EQ(vin(args), 0);
    root.write("/dev/iav", "");
    sim::IavControl::reset();
    VideoDriver& driver = videoDriver();
    const int fd = driver.open("/dev/iav", O_RDWR);
    ASSERT_GE(fd, 0);
    sim::IavControl::runEncoderCommand("test_encode -X --bsize 320x240");
    IavVinRegister single{1, 0x0000, 1};
    ASSERT_EQ(driver.ioctl(fd, IAV_IOC_VIN_REG_WRITE, reinterpret_cast<uintptr_t>(&single)), 0);

    sim::IavBoardState board = sim::IavControl::boardState();
    EXPECT_EQ(board.sensorTriggered, 1u);
    EXPECT_EQ(board.fpgaRun, 1u);
    EXPECT_EQ(board.triggers, 0u) << "a pulse of an earlier run";

    ASSERT_EQ(vin("-x 23 -v 1"), 0);
    ASSERT_EQ(vin("-x 23 -v 0"), 0);
    EXPECT_TRUE(eventually([] { return sim::IavControl::boardState().triggeredFrames == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    board = sim::IavControl::boardState();
    EXPECT_EQ(board.triggers, 1u);
    EXPECT_EQ(board.triggeredFrames, 1u);
    EXPECT_EQ(sim::IavControl::sensorFrames(), 1u);
    EXPECT_EQ(root.read("/var/lib/sim/vin/23"), "0\n") << "the line's own file is kept";
    EXPECT_EQ(driver.close(fd), 0);
    sim::IavControl::reset();
}

} // namespace
