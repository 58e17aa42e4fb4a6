// The service's start probes the external lens on its serial port and, when one
// answers, brings it to the last lens type and the startup preset.
#include "registers/Registers.h"
#include "serial/LensDevice.h"
#include "service/AmbaService.h"
#include "sim/IavControl.h"
#include "support/CapturedStdout.h"

#include <gtest/gtest.h>

namespace {

using Frames = std::vector<std::vector<int>>;

// Runs the whole service start against a simulated lens on a pseudo-terminal and checks the frames
// the lens receives, the text printed and the lens registers. The files under m_root act as the
// camera's file system, so a test writes them before it calls start. The device must exist before
// start too, because its constructor creates the /dev/ttyS1 link through which the camera reaches
// it.
class ExternalLensStart : public ::testing::Test {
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

TEST_F(ExternalLensStart, ALensThatAnswersIsSetUpFromItsFiles)
{
    LensDevice device(m_root, 1);
    ASSERT_TRUE(device.ready());
    m_root.write("/root/ExternalLensInformation.txt", "7 1000 2000 3000 11 12 13 1 0 1 21 22\n");
    m_root.write("/root/ExternalLensLastUseLensType.txt", "7");
    m_root.write("/root/ExternalLensStartupPreset.txt", "2");
    m_root.write("/root/ExternalLensPreset02", "10 20 30");

    AmbaService service;
    CapturedStdout capture;
    ASSERT_EQ(service.start('P', 0, 0), 0);
    const std::string output = capture.take();
    // The device thread collects bytes on its own time, so the comparison waits for all 13 frames:
    // probe, mode, five parameters, three homings and three moves.
    ASSERT_TRUE(device.waitForBytes(13 * 4));
    // Axes 0 and 2 are inverted, so preset position 10 goes out as 1000 - 10 = 990 and 30 as 3000
    // - 30 = 2970; axis 1 sends its 20 unchanged.
    EXPECT_EQ(device.frames(),
              (Frames{{0, 0, 0}, {5, 0, 1},
                      {3, 0, 11}, {3, 1, 12}, {3, 2, 13}, {4, 0, 21}, {4, 1, 22},
                      {6, 0, -1000}, {6, 1, 2000}, {6, 2, -3000},
                      {2, 0, 990}, {2, 1, 20}, {2, 2, 2970}}));
    for (const char* line : {"Connect Success", "Load LastUseLensType", "Success read lens information"})
        EXPECT_NE(output.find(line), std::string::npos) << line;
    RegisterMap* map = service.registerMap();
    EXPECT_EQ(map->getValue(REG_EXT_LENS_STATUS), 1u);
    EXPECT_EQ(map->getValue(REG_EXT_LENS_MODE), 1u);
    EXPECT_EQ(map->getValue(REG_EXT_LENS_TYPE), 7u);
    EXPECT_EQ(map->getValue(REG_EXT_LENS_AXIS1), 20u);
    EXPECT_EQ(map->getValue(REG_EXT_LENS_PRESET_INDEX), 2u);
    EXPECT_EQ(map->getValue(REG_EXT_LENS_STARTUP_PRESET), 2u);
}

TEST_F(ExternalLensStart, WithoutAnAnswerStartGoesOnQuietly)
{
    // A silent device lets the probe time out, while answer byte 0 arrives but reports no lens;
    // both must end the same way.
    for (int answer : {LensDevice::kSilent, 0}) {
        SCOPED_TRACE(answer);
        LensDevice device(m_root, answer);
        ASSERT_TRUE(device.ready());
        m_root.write("/root/ExternalLensLastUseLensType.txt", "7");
        AmbaService service;
        CapturedStdout capture;
        ASSERT_EQ(service.start('P', 0, 0), 0);
        const std::string output = capture.take();
        EXPECT_TRUE(service.isReady());
        ASSERT_TRUE(device.waitForBytes(4));
        // The pause gives an unwanted second frame time to show up.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(device.frames(), (Frames{{0, 0, 0}}));
        EXPECT_EQ(output.find("Connect Success"), std::string::npos);
        EXPECT_EQ(output.find("External lens"), std::string::npos);
        EXPECT_EQ(service.registerMap()->getValue(REG_EXT_LENS_STATUS), 0u);
        EXPECT_EQ(service.registerMap()->getValue(REG_EXT_LENS_TYPE), 0u);
    }
}

} // namespace
