// The device service brings the lens controller up on the zoom model only, and its
// destruction releases it.
#include "service/AmbaService.h"
#include "sim/IavControl.h"
#include "sim/LensControl.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

class ServiceLens : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root.write("/dev/iav", "");
        m_root.write("/dev/spidev2.0", "");
        m_root.write("/sys/class/net/eth0/address", "00:50:00:10:ab:0c\n");
        m_root.write("/sys/class/gpio/export", "");
        m_root.write("/sys/class/gpio/unexport", "");
        for (int line = 91; line <= 100; ++line) {
            const std::string gpio = m_root.file("/sys/class/gpio/gpio" + std::to_string(line));
            ::mkdir(gpio.c_str(), 0755);
            std::ofstream(gpio + "/direction") << "in\n";
            std::ofstream(gpio + "/value") << "0\n";
        }
        sim::IavControl::reset();
        sim::LensControl::reset();
    }
    void TearDown() override
    {
        sim::IavControl::reset();
        sim::LensControl::reset();
    }

    TempRoot m_root;
};

TEST_F(ServiceLens, ZoomModelDrivesTheLensOthersKeepItStill)
{
    for (int model : {'Q', 'P'}) {
        SCOPED_TRACE(static_cast<char>(model));
        sim::LensControl::reset();
        {
            AmbaService service;
            ASSERT_EQ(service.start(model, 0, 0), 0);
            const bool zoom = model == 'Q';
            EXPECT_EQ(sim::LensControl::openDevices(), zoom ? 1 : 0);
            // The drivers' register set-up reached the chips, and the motor thread runs;
            // on the zoom model the start's user set then drives the filter lines too.
            if (zoom)
                EXPECT_GE(sim::LensControl::writes().size(), 41u);
            else
                EXPECT_EQ(sim::LensControl::writes().size(), 0u);
            EXPECT_EQ(sim::LensControl::strayTransfers(), 0u);
        }
        EXPECT_EQ(sim::LensControl::openDevices(), 0) << "destruction released the bus";
    }
}

} // namespace
