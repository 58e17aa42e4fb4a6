// The window and accessory registers on the driver side: the DPTZ windows as the
// simulated video driver takes them, the thermal range as the capture side keeps it and
// the raw SPI read through the driver.
#include "control/AmbaControl.h"
#include "platform/Iav.h"
#include "registers/ModelRegisterMaps.h"
#include "registers/Registers.h"
#include "service/areas/WindowArea.h"
#include "sim/IavControl.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

namespace {

// The callbacks have empty bodies because these cases use the driver side and feed no frames or
// statistics.
class TestControl : public AmbaControl {
public:
    void onFrame(const uint8_t*) override {}
    void onStatistics(const int32_t*, int32_t, int32_t, int32_t, double) override {}
    void setFrameHoldOffMark(int64_t) override {}
};

// Opens a control on the simulated driver and builds a WindowArea over it. Cases set registers in
// m_map, call one method of the area, then look at the simulated driver, the control or the map
// for the result.
class WindowAreaDriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root.write("/dev/iav", "");
        m_root.write("/sys/class/net/eth0/address", "00:53:00:10:ab:0c\n");
        sim::IavControl::reset();
        m_control = std::make_unique<TestControl>();
        // The model with the thermal windows; its sensor is reached without the switch.
        m_control->setModel('S', 0);
        ASSERT_EQ(m_control->openDriver(), 0);
        m_map = createRegisterMap('S', 0);
        // The one control fills both constructor arguments, so what the area hands over can be
        // read back from m_control.
        m_window = std::make_unique<WindowArea>(*m_control, *m_control);
    }
    void TearDown() override
    {
        // The area was built over *m_control, so it is destroyed before the control.
        m_window.reset();
        m_control.reset();
        sim::IavControl::reset();
    }

    TempRoot m_root;
    std::unique_ptr<TestControl> m_control;
    std::unique_ptr<RegisterMap> m_map;
    std::unique_ptr<WindowArea> m_window;
};

TEST_F(WindowAreaDriverTest, DptzWindowsReachTheDriverAlignedAndApplied)
{
    // The values are off the grid on purpose. Buffer 2 goes from 7,9 333x250 to 4,8 320x240;
    // buffer 1 keeps 100,60 while 1000x500 becomes 992x496.
    m_map->setValue(REG_DPTZ_BUF2_X, 7);
    m_map->setValue(REG_DPTZ_BUF2_Y, 9);
    m_map->setValue(REG_DPTZ_BUF2_WIDTH, 333);
    m_map->setValue(REG_DPTZ_BUF2_HEIGHT, 250);
    m_map->setValue(REG_DPTZ_BUF1_X, 100);
    m_map->setValue(REG_DPTZ_BUF1_Y, 60);
    m_map->setValue(REG_DPTZ_BUF1_WIDTH, 1000);
    m_map->setValue(REG_DPTZ_BUF1_HEIGHT, 500);
    ASSERT_EQ(m_window->_applyDptzBuffer2(*m_map), 0);
    ASSERT_EQ(m_window->_applyDptzBuffer1(*m_map), 0);

    const std::vector<platform::IavVideoProc> applied = sim::IavControl::appliedVideoProcs();
    // Asserted because the loop indexes `expected`, which has two entries, by the number of
    // applied windows.
    ASSERT_EQ(applied.size(), 2u);
    struct Expected {
        uint32_t buffer;
        platform::IavWindow output;
    };
    const Expected expected[] = {{2, {4, 8, 320, 240}}, {1, {100, 60, 992, 496}}};
    for (size_t i = 0; i < applied.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(applied[i].kind, platform::kIavVideoProcMultiChanDptz);
        EXPECT_EQ(applied[i].channel, 1u);
        EXPECT_EQ(applied[i].buffer, expected[i].buffer);
        // The input stays the full 320x240 for both buffers; the registers shape just the output
        // window.
        EXPECT_EQ(applied[i].input.x, 0u);
        EXPECT_EQ(applied[i].input.y, 0u);
        EXPECT_EQ(applied[i].input.width, 320u);
        EXPECT_EQ(applied[i].input.height, 240u);
        EXPECT_EQ(applied[i].output.x, expected[i].output.x);
        EXPECT_EQ(applied[i].output.y, expected[i].output.y);
        EXPECT_EQ(applied[i].output.width, expected[i].output.width);
        EXPECT_EQ(applied[i].output.height, expected[i].output.height);
    }

    // A window the driver refuses (narrower than one block, or a failed request) is not
    // applied.
    m_map->setValue(REG_DPTZ_BUF2_WIDTH, 31);
    EXPECT_LT(m_window->_applyDptzBuffer2(*m_map), 0);
    EXPECT_EQ(sim::IavControl::appliedVideoProcs().size(), 2u);

    // 64 is wide enough again, so this refusal comes from the injected EIO and not from the width.
    m_map->setValue(REG_DPTZ_BUF2_WIDTH, 64);
    sim::IavControl::failNext(platform::IAV_IOC_CFG_VIDEO_PROC, EIO);
    EXPECT_LT(m_window->_applyDptzBuffer2(*m_map), 0);
    EXPECT_EQ(sim::IavControl::appliedVideoProcs().size(), 2u);
}

TEST_F(WindowAreaDriverTest, ThermalRangeIsKeptByNameNotByAddress)
{
    // Address order: manual range, minimum, maximum, span, span mode.
    m_map->setValue(REG_THERMAL_MANUAL_RANGE, 1);
    m_map->setValue(REG_THERMAL_RANGE_MIN, 27315);
    m_map->setValue(REG_THERMAL_RANGE_MAX, 37315);
    m_map->setValue(REG_THERMAL_RANGE_SPAN, 1000);
    m_map->setValue(REG_THERMAL_SPAN_MODE, 2);
    m_window->_mirrorThermalRange(*m_map);
    const ThermalRange range = m_control->thermalRange();
    EXPECT_EQ(range.manualRange, 1u);
    EXPECT_EQ(range.spanMode, 2u);
    EXPECT_EQ(range.rangeMin, 27315u);
    EXPECT_EQ(range.rangeMax, 37315u);
    EXPECT_EQ(range.rangeSpan, 1000u);
}

TEST_F(WindowAreaDriverTest, SpiReadAsksTheSensorThroughTheDriver)
{
    ASSERT_EQ(m_control->SPIWrite(0, 0x3A, 0x5C), 0);
    m_map->setValue(REG_SPI_ADDRESS, 0x3A);
    // 0xFFFF is a marker: finding 0x5C afterwards shows that the read replaced it with the value
    // written to the sensor above.
    m_map->setValue(REG_SPI_VALUE, 0xFFFF);
    ASSERT_EQ(m_window->writeSpiRead(*m_map, REG_SPI_READ, 1), 0);
    EXPECT_EQ(m_map->getValue(REG_SPI_VALUE), 0x5Cu);

    // A failed sensor read still lets the register write return 0, but the value register becomes
    // 0, so the earlier 0x5C is not mistaken for a new reading.
    sim::IavControl::failNext(platform::IAV_IOC_VIN_REG_READ, EIO);
    ASSERT_EQ(m_window->writeSpiRead(*m_map, REG_SPI_READ, 1), 0);
    EXPECT_EQ(m_map->getValue(REG_SPI_VALUE), 0u);
}

} // namespace
