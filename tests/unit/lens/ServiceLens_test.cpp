// The device service brings the lens controller up on the zoom model only, and its
// destruction releases it.
#include "registers/Registers.h"
#include "service/AmbaService.h"
#include "sim/IavControl.h"
#include "sim/LensControl.h"
#include "support/Eventually.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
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

// Every lens register takes both ends of 32 bits on the zoom model, whose controller
// turns them into motor targets, and on the models without it.
TEST_F(ServiceLens, ExtremeLensValuesAreTakenOnEveryModel)
{
    const uint32_t lensRegisters[] = {
        REG_FOCUS_OFFSET, REG_ZOOM, REG_FOCUS, REG_IRIS, REG_LENS_APPLY, REG_LENS_PRESET_INDEX,
        REG_LENS_PRESET_SAVE, REG_LENS_PRESET_LOAD, REG_LENS_PRESET_CURRENT, REG_EXT_LENS_MODE,
        REG_EXT_LENS_TYPE, REG_EXT_LENS_AXIS0, REG_EXT_LENS_AXIS1, REG_EXT_LENS_AXIS2, REG_EXT_LENS_RESET,
        REG_EXT_LENS_PRESET_INDEX, REG_EXT_LENS_PRESET_SAVE, REG_EXT_LENS_PRESET_LOAD,
        REG_EXT_LENS_STARTUP_PRESET,
    };
    const int32_t values[] = {INT32_MIN, INT32_MAX, -1, INT32_MIN + 1};
    // A table whose every line targets the home positions, so that the start's homing
    // and move end soon: a focus offset is only taken while the lens stands still.
    std::string table;
    for (int line = 0; line < LensController::kMaxRows; ++line)
        table += "L,1.0,x,1712,-150,198,-486,-486,-486,-486,-486,-486,-486,-486,-486,-486,-486\n";
    m_root.write("/root/motor_VIS.csv", table);
    for (int model : {'Q', 'P'}) {
        SCOPED_TRACE(static_cast<char>(model));
        sim::LensControl::reset();
        for (int axis = 0; axis < 5; ++axis)
            sim::LensControl::placeAxis(axis, 0);
        AmbaService service;
        ASSERT_EQ(service.start(model, 0, 0), 0);
        if (model == 'Q') {
            // The controller takes the offset once it is idle: it reports the target it
            // computed from the offset's far end.
            const int32_t offset = INT32_MAX;
            EXPECT_TRUE(eventually([&] {
                ::testing::internal::CaptureStdout();
                service.writeRegister(REG_FOCUS_OFFSET, &offset, sizeof(offset));
                const std::string out = ::testing::internal::GetCapturedStdout();
                return out.find("[LensController] target: 1160,") != std::string::npos;
            }, std::chrono::seconds(20)));
        }
        for (int32_t value : values) {
            for (uint32_t address : lensRegisters) {
                SCOPED_TRACE(address);
                service.writeRegister(address, &value, sizeof(value));
            }
            // The whole set once more as a user-set load pushes it.
            service.writeRegister(REG_LENS_APPLY, &value, sizeof(value));
        }
        uint32_t offset = 0;
        ASSERT_EQ(service._readReg(REG_FOCUS_OFFSET, &offset, sizeof(offset)), 0);
        EXPECT_EQ(static_cast<int32_t>(offset), values[3]);
        EXPECT_EQ(sim::LensControl::strayTransfers(), 0u);
    }
}

} // namespace
