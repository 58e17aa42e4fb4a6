// The motorised lens of the zoom model: five stepper axes (focus, three zoom groups, iris)
// behind three stepper-driver chips on one SPI bus, each chip selected by its own GPIO
// line, every axis homed against a position sensor on a GPIO input. A zoom index and a
// focus row become motor targets through the calibration table; a motor thread moves the
// axes in ticks of about 33 ms and slows down where two lens groups come close.
//
// The target operations only store targets and return; they may come from the pipe,
// GVCP, DSP statistics or delayed-iris threads at once. One lock guards the flags and the
// per-axis fields, another one each complete bus transfer.
#pragma once

#include "control/LensMotion.h"
#include "platform/Spi.h"
#include "platform/UniqueFd.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One line of the motor table "/root/motor_VIS.csv".
struct MotorTableRow {
    double real = 0.0; // kept; no target uses it
    int zoom1Base = 0;
    int zoom2Base = 0;
    int zoom3Base = 0;
    std::array<int, 11> focus{};
};

// The rows of a motor table's text: lines without a "," are skipped and not counted, a
// line with fewer than 13 fields is skipped, fields 13 to 16 are optional (missing or
// 65535 repeats the previous focus row), at most kMaxRows rows.
std::vector<MotorTableRow> parseMotorTable(const std::string& text);

class LensController : public LensMotion {
public:
    static constexpr int kAxes = 5;
    static constexpr int kLensAxes = 4; // focus and the zoom groups; the iris is apart
    static constexpr int kMaxRows = 2224;
    enum State { Idle = 0, Moving = 1, Approaching = 2, Leaving = 3, Seeking = 4 };
    // A homing that has not found its sensor after this many ticks (about 20 s, twice the
    // longest travel of any axis in coarse steps) gives up: a dead sensor must not keep
    // the motor grinding against its end stop forever.
    static constexpr int kHomingTickLimit = 600;

    LensController();
    ~LensController() override;
    LensController(const LensController&) = delete;
    LensController& operator=(const LensController&) = delete;

    // 0; -1 when a GPIO line cannot be set up, -2 when the motor thread does not start,
    // -3 when the motor table does not load (the thread runs then). A controller that
    // runs already is cleaned up first.
    int Initialize();
    void setZoomFocus(int zoomIndex, int focusRow) override;
    void setFocusOffset(int offset) override;
    void setIris(int value) override;
    void resetAll();
    // Filter drive of driver 0 (chip 1) or 1 (chip 2), direction 0 or 1, released after
    // 15 ticks; other values do nothing.
    void pulseFilter(int driver, int direction);
    // Ends the motor thread, stops the axes and releases the bus and the GPIO lines.
    // Nothing to do on a controller that was never initialised.
    void Cleanup();

    void setFilterOutput(int chip, int level) override { pulseFilter(chip, level); }
    void resetAxes() override { resetAll(); }

    // Single transfers and field updates.
    int writeRegister(int chip, uint8_t reg, uint16_t value);
    int readRegister(int chip, uint8_t reg); // the value, or -1
    int sendRaw(int selectLine, const uint8_t* data, size_t length);
    void setFilterDrive(int chip, int kind); // chip 1 or 2: 0x05FF, 0x07FF, 0x0400 for kinds 0, 1, 2
    int readSensor(int axis);                // 0 or 1, -1 on a failed read
    void readSensors(int (&levels)[kAxes]);
    void setTarget(int axis, int target);
    void home(int axis);
    void writeDuty(int axis, uint16_t value);
    void writeStep(int axis, uint16_t value);

    // What a test or a status page may look at.
    bool running() const { return m_running; }
    bool calibrated() const;
    int position(int axis) const;
    int target(int axis) const;
    int state(int axis) const;
    int focusOffset() const;
    int zoomIndex() const;
    int focusRow() const;
    int filterCountdown() const;
    size_t tableRows() const;
    // Ticks the motor thread has processed since construction.
    uint64_t ticks() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ticks;
    }

private:
    struct GpioLine {
        int number = -1;
        platform::UniqueFd value;
    };

    int _openGpio(int line, bool output);
    void _closeGpios();
    int _writeGpio(int line, int level);
    void _openSpi();
    void _setUpRegisters();
    int _transfer(int chip, const uint8_t (&tx)[3], uint8_t (&rx)[3]);
    int _loadTable();
    // Under m_mutex.
    void _applyTargets();
    void _homeLensAxes();
    void _startHoming(int axis);
    void _lensHomingSettled();
    void _motorLoop();
    void _tick();
    void _stopAxis(int axis);
    void _stepAxis(int axis, int units, bool increasing, int fz2, int z3f, int z2z1);
    void _homingFailed(int axis);

    mutable std::mutex m_mutex;
    std::mutex m_busMutex;
    std::atomic<bool> m_running{false};
    bool m_calibrated = false;
    bool m_resetPending = false;
    bool m_irisInitialised = false;
    int m_position[kAxes] = {};
    int m_target[kAxes] = {};
    int m_state[kAxes] = {};
    int m_sensor[kAxes] = {};
    int m_homingTicks[kAxes] = {};
    bool m_homed[kAxes] = {}; // found its sensor in the last homing
    std::vector<MotorTableRow> m_table;
    int m_focusOffset = 0;
    int m_zoomIndex = 1000;
    int m_focusRow = 6;
    int m_filterCountdown = 0;
    std::atomic<uint64_t> m_ticks{0};

    // Set up and released by Initialize and Cleanup only, while no motor thread runs;
    // the motor thread and callers use them under m_busMutex.
    std::vector<GpioLine> m_gpios;
    std::unique_ptr<platform::SpiDevice> m_spi;
    std::thread m_thread;
};

// The lens motion of the service: the controller on the zoom model once it runs, a lens
// that stays still on every other model (and before and after).
class ModelLens : public LensMotion {
public:
    void use(LensMotion* lens) { m_lens = lens != nullptr ? lens : &m_still; }

    void setFocusOffset(int offset) override { m_lens.load()->setFocusOffset(offset); }
    void setZoomFocus(int zoom, int focus) override { m_lens.load()->setZoomFocus(zoom, focus); }
    void setIris(int iris) override { m_lens.load()->setIris(iris); }
    void setFilterOutput(int chip, int level) override { m_lens.load()->setFilterOutput(chip, level); }
    void resetAxes() override { m_lens.load()->resetAxes(); }

private:
    StillLens m_still;
    std::atomic<LensMotion*> m_lens{&m_still};
};
