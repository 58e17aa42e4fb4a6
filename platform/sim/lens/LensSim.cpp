// The simulated lens behind the SPI bus: three stepper-driver chips, five axes and their
// home sensors (control in include/sim/LensControl.h).
#include "platform/Root.h"
#include "platform/Spi.h"
#include "platform/UniqueFd.h"
#include "sim/LensControl.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <utility>

namespace {

constexpr int kChips = 3;
constexpr int kFirstSelectLine = 91;
constexpr uint8_t kReadBit = 0x40;

// Ties an axis to one register pair of a chip and to its home sensor line. Two axes can share a
// chip, as focus and zoom 3 do on chip 3, because step() tells them apart by step register.
struct AxisWiring {
    int chip;
    uint8_t dutyRegister;
    uint8_t stepRegister;
    int sensorLine;
    int microStepsPerUnit;
    // True when the sensor reads 1 at position 0 and above, so the axis travels on the negative
    // side; false mirrors this.
    bool sensorAtHighEnd;
};

constexpr std::array<AxisWiring, sim::LensControl::kAxes> kWiring = {{
    {3, 0x28, 0x29, 100, 4, false}, // focus
    {1, 0x23, 0x24, 96, 8, false},  // zoom 1
    {2, 0x23, 0x24, 97, 4, true},   // zoom 2
    {3, 0x23, 0x24, 98, 4, false},  // zoom 3
    {1, 0x28, 0x29, 99, 4, true},   // iris
}};

// Distance from home at power-on, on the side where the sensor reads 0. Zoom 1 starts at 200 * 8 =
// 1600 micro steps, zoom 2 at -200 * 4 = -800.
constexpr int kStartUnits = 200;

struct Axis {
    int microSteps = 0;
    // Negative lets the sensor follow the position; 0 or more pins its level.
    int stuck = -1;
    std::vector<sim::LensStep> steps;
};

// State shared by every open device and by LensControl. The member functions take no lock
// themselves: callers hold the mutex, which is not recursive, so nothing run under it may lock
// again.
struct Lens {
    std::mutex mutex;
    std::array<Axis, sim::LensControl::kAxes> axes;
    // Indexed by the chip number itself, hence the extra slot; slot 0 stays empty.
    std::array<std::map<uint8_t, uint16_t>, kChips + 1> registers;
    std::vector<sim::LensWrite> writes;
    unsigned stray = 0;
    unsigned collisions = 0;
    int openDevices = 0;
    bool failTransfers = false;
    bool failConfiguration = false;
    bool failClose = false;
    uint8_t mode = 0;
    uint8_t bitsPerWord = 8;
    uint32_t speedHz = 0;
    bool lsbFirst = false;

    Lens() { placeAll(); }

    void placeAll()
    {
        for (size_t a = 0; a < axes.size(); ++a) {
            const int units = kWiring[a].sensorAtHighEnd ? -kStartUnits : kStartUnits;
            axes[a] = Axis{};
            axes[a].microSteps = units * kWiring[a].microStepsPerUnit;
        }
    }

    // Integer division truncates towards zero, so zoom 1 at -7 micro steps still counts as unit 0.
    int units(int axis) const { return axes[static_cast<size_t>(axis)].microSteps / kWiring[static_cast<size_t>(axis)].microStepsPerUnit; }

    int sensor(size_t axis) const
    {
        if (axes[axis].stuck >= 0)
            return axes[axis].stuck;
        const int at = axes[axis].microSteps;
        // Position 0 itself already trips the sensor, whichever end it sits at.
        return (kWiring[axis].sensorAtHighEnd ? at >= 0 : at <= 0) ? 1 : 0;
    }

    // The value file is rewritten in place, never emptied, so a reader never sees it blank.
    void publish(size_t axis) const
    {
        if (platform::cameraRoot().empty())
            return;
        char path[64];
        std::snprintf(path, sizeof(path), "/sys/class/gpio/gpio%d/value", kWiring[axis].sensorLine);
        // Opened without O_CREAT: a sensor file missing from the root is skipped, and the axis
        // still moves.
        platform::UniqueFd fd(::open(platform::rootPath(path).c_str(), O_WRONLY | O_CLOEXEC));
        if (!fd)
            return;
        // Always two bytes, so rewriting at offset 0 leaves no remains of the older value.
        const char text[2] = {sensor(axis) != 0 ? '1' : '0', '\n'};
        if (::pwrite(fd.get(), text, sizeof(text), 0) < 0) {
        }
    }

    void publishAll() const
    {
        for (size_t a = 0; a < axes.size(); ++a)
            publish(a);
    }

    // The chip whose select line reads 1; 0 when none or several do.
    static int selectedChip()
    {
        if (platform::cameraRoot().empty())
            return 0;
        int selected = 0;
        for (int chip = 1; chip <= kChips; ++chip) {
            char path[64];
            std::snprintf(path, sizeof(path), "/sys/class/gpio/gpio%d/value", kFirstSelectLine + chip - 1);
            FILE* file = std::fopen(platform::rootPath(path).c_str(), "r");
            if (file == nullptr)
                continue;
            int level = 0;
            // The first selected chip is remembered and a second turns the result into -1. As -1
            // is not 0, a third cannot make it valid again.
            if (std::fscanf(file, "%d", &level) == 1 && level == 1)
                selected = selected == 0 ? chip : -1;
            std::fclose(file);
        }
        return selected < 0 ? 0 : selected;
    }

    // Runs after every effective step and counts each one that ends outside a margin, so staying
    // too close for five steps adds five. With zoom 2 at -200, for example, focus may go down to
    // -900 before the first margin breaks.
    void checkMargins()
    {
        const int focus = units(0);
        const int zoom1 = units(1);
        const int zoom2 = units(2);
        const int zoom3 = units(3);
        if (focus + 700 - zoom2 < 0 || zoom3 + 1690 - focus < 0 || zoom2 - zoom1 + 2200 < 0)
            ++collisions;
    }

    // Moves the axis whose step register was written. The low byte is the count of micro steps and
    // bit 8 the direction: 0x0110 is 16 up, 0x0010 is 16 down. On focus, 16 micro steps are 4
    // units.
    void step(int chip, uint8_t reg, uint16_t value)
    {
        for (size_t a = 0; a < axes.size(); ++a) {
            const AxisWiring& wiring = kWiring[a];
            if (wiring.chip != chip || wiring.stepRegister != reg)
                continue;
            const int microSteps = value & 0xFF;
            // A motor without duty does not turn: the duty register must have been written
            // non-zero before the step command, otherwise the position, the step log and the
            // sensor stay as they are.
            if (microSteps == 0 || registers[static_cast<size_t>(chip)][wiring.dutyRegister] == 0)
                return;
            const bool increasing = (value & 0x0100) != 0;
            axes[a].microSteps += increasing ? microSteps : -microSteps;
            axes[a].steps.push_back({microSteps, increasing, axes[a].microSteps});
            checkMargins();
            publish(a);
        }
    }

    // Decodes one frame: a command byte, then the value with its low byte first. The bytes 0x29
    // 0x10 0x01 write 0x0110 to register 0x29; 0x69 in the first byte reads that register back.
    void frame(int chip, const uint8_t* tx, uint8_t* rx, size_t length)
    {
        if (length < 3)
            return;
        const uint8_t reg = tx[0] & 0x3F;
        std::map<uint8_t, uint16_t>& file = registers[static_cast<size_t>(chip)];
        if ((tx[0] & kReadBit) != 0) {
            // A register never written reads as 0, since the map creates the entry on first
            // access.
            const uint16_t value = file[reg];
            rx[1] = static_cast<uint8_t>(value & 0xFF);
            rx[2] = static_cast<uint8_t>(value >> 8);
            return;
        }
        const uint16_t value = static_cast<uint16_t>(tx[1] | (tx[2] << 8));
        // Stored before step() runs, which looks up the duty in this same register file.
        file[reg] = value;
        writes.push_back({chip, reg, value});
        step(chip, reg, value);
    }
};

Lens& lens()
{
    static Lens instance;
    return instance;
}

class SimSpiDevice : public platform::SpiDevice {
public:
    explicit SimSpiDevice(platform::UniqueFd fd) : m_fd(std::move(fd))
    {
        Lens& l = lens();
        std::lock_guard<std::mutex> lock(l.mutex);
        ++l.openDevices;
        // Brings the sensor files in line with the current positions before the new device is
        // used.
        l.publishAll();
    }
    ~SimSpiDevice() override { release(); }
    SimSpiDevice(const SimSpiDevice&) = delete;
    SimSpiDevice& operator=(const SimSpiDevice&) = delete;

    int setMode(uint8_t mode) override { return configure([mode](Lens& l) { l.mode = mode; }); }
    int mode(uint8_t* mode) override { return configure([mode](Lens& l) { *mode = l.mode; }); }
    int setBitsPerWord(uint8_t bits) override { return configure([bits](Lens& l) { l.bitsPerWord = bits; }); }
    int bitsPerWord(uint8_t* bits) override { return configure([bits](Lens& l) { *bits = l.bitsPerWord; }); }
    int setSpeedHz(uint32_t hz) override { return configure([hz](Lens& l) { l.speedHz = hz; }); }
    int speedHz(uint32_t* hz) override { return configure([hz](Lens& l) { *hz = l.speedHz; }); }
    int setLsbFirst(bool lsbFirst) override { return configure([lsbFirst](Lens& l) { l.lsbFirst = lsbFirst; }); }

    int transfer(const uint8_t* tx, uint8_t* rx, size_t length) override
    {
        // Cleared before any check, so failed, stray and short transfers all hand back zeros. tx
        // is read only afterwards, so the two buffers must not overlap.
        for (size_t i = 0; i < length; ++i)
            rx[i] = 0;
        Lens& l = lens();
        std::lock_guard<std::mutex> lock(l.mutex);
        if (!m_fd || l.failTransfers) {
            errno = m_fd ? EIO : EBADF;
            return -1;
        }
        const int chip = Lens::selectedChip();
        if (chip == 0) {
            // With no single chip selected the transfer still succeeds, with zeros received; only
            // this counter shows that it reached no chip.
            ++l.stray;
            return 0;
        }
        l.frame(chip, tx, rx, length);
        return 0;
    }

    int close() override
    {
        if (!m_fd) {
            errno = EBADF;
            return -1;
        }
        // The descriptor is gone even when the close reports EIO, so a second close gives EBADF.
        const bool fail = release();
        if (fail) {
            errno = EIO;
            return -1;
        }
        return 0;
    }

private:
    template <typename Change>
    int configure(Change change)
    {
        // A closed device gives EBADF and an injected failure EINVAL. Either way the change is not
        // run, so a getter leaves the caller's variable untouched.
        Lens& l = lens();
        std::lock_guard<std::mutex> lock(l.mutex);
        if (!m_fd || l.failConfiguration) {
            errno = m_fd ? EINVAL : EBADF;
            return -1;
        }
        change(l);
        return 0;
    }

    // Whether the close is to fail.
    bool release()
    {
        // Makes the release happen once: the destructor after a close() finds no descriptor and
        // does not lower the open count again.
        if (!m_fd)
            return false;
        m_fd.reset();
        Lens& l = lens();
        std::lock_guard<std::mutex> lock(l.mutex);
        --l.openDevices;
        return l.failClose;
    }

    platform::UniqueFd m_fd;
};

} // namespace

namespace platform {

// The device file must exist in the camera root, as the character device does on the camera.
std::unique_ptr<SpiDevice> openSpiDevice(const std::string& devicePath)
{
    UniqueFd fd(::open(devicePath.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd)
        return nullptr;
    return std::make_unique<SimSpiDevice>(std::move(fd));
}

} // namespace platform

namespace sim {

namespace {

// Runs an action under the lens lock. The plain auto return type yields a value, so logs are
// copied while the lock is still held.
template <typename Action>
auto locked(Action action)
{
    Lens& l = lens();
    std::lock_guard<std::mutex> lock(l.mutex);
    return action(l);
}

bool validAxis(int axis)
{
    return axis >= 0 && axis < LensControl::kAxes;
}

} // namespace

void LensControl::reset()
{
    locked([](Lens& l) {
        // Fresh axes also drop their step logs and any stuck sensor level, so the publishAll()
        // below writes the levels of the start positions.
        l.placeAll();
        for (auto& file : l.registers)
            file.clear();
        l.writes.clear();
        l.stray = 0;
        l.collisions = 0;
        l.openDevices = 0;
        l.failTransfers = l.failConfiguration = l.failClose = false;
        l.mode = 0;
        l.bitsPerWord = 8;
        l.speedHz = 0;
        l.lsbFirst = false;
        l.publishAll();
        return 0;
    });
}

void LensControl::placeAxis(int axis, int units)
{
    if (!validAxis(axis))
        return;
    locked([axis, units](Lens& l) {
        const size_t a = static_cast<size_t>(axis);
        // Sets the position directly: no step is logged and no margin checked. The sensor file
        // follows at once, unless the sensor is stuck.
        l.axes[a].microSteps = units * kWiring[a].microStepsPerUnit;
        l.publish(a);
        return 0;
    });
}

int LensControl::positionMicroSteps(int axis)
{
    return validAxis(axis) ? locked([axis](Lens& l) { return l.axes[static_cast<size_t>(axis)].microSteps; }) : 0;
}

int LensControl::microStepsPerUnit(int axis)
{
    return validAxis(axis) ? kWiring[static_cast<size_t>(axis)].microStepsPerUnit : 0;
}

void LensControl::setSensorStuck(int axis, int level)
{
    if (!validAxis(axis))
        return;
    locked([axis, level](Lens& l) {
        // A negative level frees the sensor again; 0 holds it at 0 and anything above holds it at
        // 1.
        l.axes[static_cast<size_t>(axis)].stuck = level;
        l.publish(static_cast<size_t>(axis));
        return 0;
    });
}

void LensControl::failTransfers(bool fail)
{
    locked([fail](Lens& l) { return l.failTransfers = fail; });
}

void LensControl::failConfiguration(bool fail)
{
    locked([fail](Lens& l) { return l.failConfiguration = fail; });
}

void LensControl::failClose(bool fail)
{
    locked([fail](Lens& l) { return l.failClose = fail; });
}

std::vector<LensWrite> LensControl::writes()
{
    return locked([](Lens& l) { return l.writes; });
}

std::vector<LensStep> LensControl::steps(int axis)
{
    if (!validAxis(axis))
        return {};
    return locked([axis](Lens& l) { return l.axes[static_cast<size_t>(axis)].steps; });
}

uint16_t LensControl::reg(int chip, uint8_t reg)
{
    // The chip number indexes the register array directly, so it has to be checked first.
    if (chip < 1 || chip > kChips)
        return 0;
    return locked([chip, reg](Lens& l) { return l.registers[static_cast<size_t>(chip)][reg]; });
}

unsigned LensControl::strayTransfers()
{
    return locked([](Lens& l) { return l.stray; });
}

unsigned LensControl::collisions()
{
    return locked([](Lens& l) { return l.collisions; });
}

int LensControl::openDevices()
{
    return locked([](Lens& l) { return l.openDevices; });
}

uint8_t LensControl::mode()
{
    return locked([](Lens& l) { return l.mode; });
}

uint8_t LensControl::bitsPerWord()
{
    return locked([](Lens& l) { return l.bitsPerWord; });
}

uint32_t LensControl::speedHz()
{
    return locked([](Lens& l) { return l.speedHz; });
}

bool LensControl::lsbFirst()
{
    return locked([](Lens& l) { return l.lsbFirst; });
}

} // namespace sim
