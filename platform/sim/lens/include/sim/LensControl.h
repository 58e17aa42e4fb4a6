// Control of the simulated motorised lens (platform/Spi.h on a host build).
//
// Three stepper-driver chips share the simulated SPI bus; a frame reaches the chip whose
// chip-select line (GPIO 91, 92, 93) reads 1 in the camera root's sysfs value files at
// the time of the transfer. Each chip keeps its 16-bit registers; a write to a channel's
// step register (0x24 for channel A, 0x29 for B) moves that channel's axis by the
// micro-steps it carries, in the direction of bit 8, when the channel's duty register
// (0x23, 0x28) is not 0. Register 0x0A of chips 1 and 2 is the filter drive.
//
//   axis 0 focus   chip 3 B, home sensor GPIO 100, 4 micro-steps a unit, sensor at the low end
//   axis 1 zoom 1  chip 1 A, home sensor GPIO 96,  8 micro-steps a unit, sensor at the low end
//   axis 2 zoom 2  chip 2 A, home sensor GPIO 97,  4 micro-steps a unit, sensor at the high end
//   axis 3 zoom 3  chip 3 A, home sensor GPIO 98,  4 micro-steps a unit, sensor at the low end
//   axis 4 iris    chip 1 B, home sensor GPIO 99,  4 micro-steps a unit, sensor at the high end
//
// Positions are in units of the lens controller, 0 being the sensor's edge: the sensor
// reads 1 at and beyond it (at or below 0 for a low-end sensor, at or above 0 for a
// high-end one). The sensors are written into the value files of GPIO 96 to 100 after
// every step and on reset(). Nothing is written without a camera root. Safe from any
// thread; the state is the process's one lens.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

struct LensWrite {
    int chip;      // 1 to 3
    uint8_t reg;
    uint16_t value;
};

struct LensStep {
    int microSteps;
    bool increasing;
    int positionMicroSteps; // after the step
};

class LensControl {
public:
    static constexpr int kAxes = 5;

    // Every axis 200 units away from its sensor, live sensors, no faults, empty logs and
    // registers, no device open counted; publishes the sensors.
    static void reset();
    // Puts `axis` at `units` (see above) and publishes its sensor.
    static void placeAxis(int axis, int units);
    static int positionMicroSteps(int axis);
    static int microStepsPerUnit(int axis);
    // A sensor stuck at `level` (0 or 1); -1 makes it follow the axis again.
    static void setSensorStuck(int axis, int level);
    // Every transfer fails (EIO) while set.
    static void failTransfers(bool fail);
    // Setting or reading back the bus's mode, word size, speed or bit order fails while set.
    static void failConfiguration(bool fail);
    // Closing a device fails (EIO) while set; the device is released all the same.
    static void failClose(bool fail);

    // What the chips received, in order (register writes only).
    static std::vector<LensWrite> writes();
    static std::vector<LensStep> steps(int axis);
    static uint16_t reg(int chip, uint8_t reg);
    // Transfers made while no chip, or more than one, was selected.
    static unsigned strayTransfers();
    // Steps after which two lens groups overlapped (their margins, in units, went below 0).
    static unsigned collisions();
    static int openDevices();
    // The last mode, word size, speed and bit order set on a device.
    static uint8_t mode();
    static uint8_t bitsPerWord();
    static uint32_t speedHz();
    static bool lsbFirst();
};

} // namespace sim
