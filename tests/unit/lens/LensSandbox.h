// A camera root with the lens's GPIO lines and SPI device, the simulated lens reset, a
// stepped clock, and a way to run the motor thread tick by tick.
#pragma once

#include "lens/LensController.h"
#include "platform/Clock.h"
#include "sim/LensControl.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>

class LensSandbox : public ::testing::Test {
protected:
    static constexpr int64_t kTickNs = 33300000;

    void SetUp() override
    {
        for (int line = 91; line <= 100; ++line) {
            const std::string gpio = m_root.file("/sys/class/gpio/gpio" + std::to_string(line));
            ::mkdir(gpio.c_str(), 0755);
            std::ofstream(gpio + "/direction") << "in\n";
            std::ofstream(gpio + "/value") << "0\n";
        }
        m_root.write("/sys/class/gpio/export", "");
        m_root.write("/sys/class/gpio/unexport", "");
        m_root.write("/dev/spidev2.0", "");
        sim::LensControl::reset();
        m_lens = std::make_unique<LensController>();
    }
    void TearDown() override
    {
        m_lens.reset();
        sim::LensControl::reset();
    }

    // Steps the clock until the motor thread has processed `count` more ticks.
    void runTicks(uint64_t count)
    {
        const uint64_t target = m_lens->ticks() + count;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (m_lens->ticks() < target && std::chrono::steady_clock::now() < deadline) {
            if (m_clock.sleepers() > 0)
                m_clock.advance(kTickNs);
            else
                std::this_thread::yield();
        }
        ASSERT_GE(m_lens->ticks(), target) << "the motor thread stopped ticking";
    }

    // Runs ticks until `done` holds, at most `limit` of them; whether it came to hold.
    template <typename Predicate>
    bool runUntil(Predicate done, int limit = 2000)
    {
        for (int tick = 0; tick < limit && !done(); ++tick)
            runTicks(1);
        return done();
    }

    bool lensIdle() const
    {
        for (int axis = 0; axis < LensController::kLensAxes; ++axis) {
            if (m_lens->state(axis) != LensController::Idle)
                return false;
        }
        return true;
    }

    // A motor-table line whose targets (with focus offset 0) are these positions.
    static std::string lineFor(int focus, int zoom1, int zoom2, int zoom3)
    {
        const int d = -486 - focus;
        std::string line = "L,1.0,x," + std::to_string(1712 - zoom1) + "," + std::to_string(-150 - zoom2) + "," +
                           std::to_string(198 - zoom3);
        for (int row = 0; row < 11; ++row)
            line += "," + std::to_string(d);
        return line + "\n";
    }

    // Initialises with `table`, moves the lens to line 0 and waits until it is there.
    void startAt(const std::string& table)
    {
        m_root.write("/root/motor_VIS.csv", table);
        ASSERT_EQ(m_lens->Initialize(), 0);
        m_lens->setZoomFocus(0, 0);
        ASSERT_TRUE(runUntil([&] { return m_lens->calibrated() && lensIdle(); }));
    }

    TempRoot m_root;
    platform::SteppedClock m_clock;
    platform::ScopedClock m_scopedClock{m_clock};
    std::unique_ptr<LensController> m_lens;
};
