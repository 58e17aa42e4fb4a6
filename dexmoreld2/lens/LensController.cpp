// The motorised lens controller: GPIO and SPI set-up, the drivers' registers, targets
// from the motor table, and the motor thread that steps and homes the axes.
#include "lens/LensController.h"

#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/Root.h"
#include "platform/ThreadName.h"
#include "util/StartThread.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <unistd.h>

namespace {

constexpr int kFirstChipSelectLine = 91; // chips 1 to 3 on lines 91 to 93
constexpr int kResetLine = 94;
// _motorLoop pulses this line once per tick, before it runs _tick.
constexpr int kTickLine = 95;
constexpr int kFirstLine = 91;
constexpr int kLastOutputLine = 95;
constexpr int kLastLine = 100;
constexpr int kChips = 3;

// Sits just above the 6-bit register address: a read of register 0x0A sends 0x4A as its first
// byte.
constexpr uint8_t kReadBit = 0x40;
constexpr uint8_t kFilterRegister = 0x0A;
constexpr uint16_t kFilterRelease = 0x0400;
// At about 33.3 ms a tick, 15 ticks hold the filter drive for roughly half a second.
constexpr int kFilterTicks = 15;

// A step word is this value, the direction bit and the micro-step count in the low byte. The count
// must stay below 0x100 or it would spill into the direction bit; the caps of 192, 64 and 16 keep
// it there.
constexpr uint16_t kStepCommand = 0x0400;
constexpr uint16_t kStepIncreasing = 0x0100;
constexpr uint16_t kDutyRun = 0xE0E0;
constexpr uint16_t kDutyHold = 0xC9C9;

constexpr int64_t kTickPulseNs = 10000;
constexpr int64_t kTickPauseNs = 33300000;

constexpr const char* kSpiDevice = "/dev/spidev2.0";
constexpr const char* kMotorTable = "/root/motor_VIS.csv";

// Ties an axis to its chip, its two registers there and its sensor. Positions and targets are kept
// in units, and microStepsPerUnit converts them for the step register. homesIncreasing is the
// direction of travel that leads to the sensor.
struct AxisWiring {
    int chip;
    uint8_t dutyRegister;
    uint8_t stepRegister;
    int sensorLine;
    int microStepsPerUnit;
    bool homesIncreasing;
};

// The row number is the axis index used by m_position, m_target, m_state and the margin formulas
// in _tick, so the rows must not be reordered.
constexpr AxisWiring kWiring[LensController::kAxes] = {
    {3, 0x28, 0x29, 100, 4, false}, // focus
    {1, 0x23, 0x24, 96, 8, false},  // zoom 1
    {2, 0x23, 0x24, 97, 4, true},   // zoom 2
    {3, 0x23, 0x24, 98, 4, false},  // zoom 3
    {1, 0x28, 0x29, 99, 4, true},   // iris
};
// Equals kLensAxes, so loops that run to kLensAxes leave the iris out.
constexpr int kIris = 4;

// Units per tick while seeking or leaving the sensor: 10 units are 40 micro-steps for focus but 80
// for zoom 1.
constexpr int kCoarseHomingUnits = 10;
// 4 units at 4 micro-steps each are 16, exactly the iris's cap.
constexpr int kIrisHomingUnits = 4;
constexpr int kMaxMicroSteps = 192;
constexpr int kIrisMaxMicroSteps = 16;
// The cap when a step narrows a tight gap: 16 units for an axis with 4 micro-steps per unit, 8
// units for zoom 1.
constexpr int kCloseMicroSteps = 64;

// Targets and margins come from client values and table entries of any 32-bit value:
// they are computed in 64 bits and only then brought back into range.
int clamp(int64_t value, int low, int high)
{
    return static_cast<int>(std::min<int64_t>(std::max<int64_t>(value, low), high));
}

int saturated(int64_t value)
{
    return clamp(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
}

bool validAxis(int axis)
{
    return axis >= 0 && axis < LensController::kAxes;
}

// One field of a table line as the C library reads it: leading number, 0 when none.
int fieldInt(const std::string& field)
{
    return static_cast<int>(std::strtol(field.c_str(), nullptr, 10));
}

// Starts with one empty field, so "a,,b" gives three fields and an empty line gives one. Stopping
// at the carriage return keeps Windows line ends out of the last field.
std::vector<std::string> splitFields(const std::string& line)
{
    std::vector<std::string> fields(1);
    for (char c : line) {
        if (c == '\r')
            break;
        if (c == ',')
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}

} // namespace

// A row's index in the result is the zoom index that _applyTargets looks up, so a skipped line
// moves the rows after it down by one.
std::vector<MotorTableRow> parseMotorTable(const std::string& text)
{
    constexpr size_t kRequiredFields = 13;
    constexpr int kRepeat = 65535;
    std::vector<MotorTableRow> rows;
    std::istringstream lines(text);
    std::string line;
    // The row limit is tested first, so no further line is read once the table is full.
    while (rows.size() < static_cast<size_t>(LensController::kMaxRows) && std::getline(lines, line)) {
        if (line.find(',') == std::string::npos)
            continue;
        const std::vector<std::string> fields = splitFields(line);
        if (fields.size() < kRequiredFields)
            continue;
        MotorTableRow row;
        row.real = std::strtod(fields[1].c_str(), nullptr);
        row.zoom1Base = fieldInt(fields[3]);
        row.zoom2Base = fieldInt(fields[4]);
        row.zoom3Base = fieldInt(fields[5]);
        // Focus rows 0 to 10 come from fields 6 to 16. Rows 0 to 6 are covered by the 13 required
        // fields; rows 7 to 10 are optional.
        for (size_t r = 0; r < row.focus.size(); ++r) {
            const size_t f = 6 + r;
            const bool optional = f >= kRequiredFields;
            const int value = f < fields.size() ? fieldInt(fields[f]) : kRepeat;
            // The repeat chains: with 14 fields and 65535 in field 13, row 7 copies row 6, then
            // rows 8 to 10 copy it in turn. Optional rows start at 7, so r - 1 is in range. In a
            // required field 65535 is taken as a plain number.
            row.focus[r] = optional && value == kRepeat ? row.focus[r - 1] : value;
        }
        rows.push_back(row);
    }
    return rows;
}

LensController::LensController() = default;

LensController::~LensController()
{
    // A controller that holds nothing skips Cleanup and its log line. A started thread has to be
    // joined here, because destroying a joinable std::thread ends the process.
    if (m_thread.joinable() || m_spi || !m_gpios.empty())
        Cleanup();
}

// --- GPIO lines -------------------------------------------------------------------------

int LensController::_openGpio(int line, bool output)
{
    // Runs under m_busMutex, held by Initialize. The export must come first, since the line's
    // direction and value files exist only once it is exported.
    const std::string number = std::to_string(line);
    {
        platform::UniqueFd exportFd(::open(platform::rootPath("/sys/class/gpio/export").c_str(), O_WRONLY | O_CLOEXEC));
        if (!exportFd) {
            dlog::print("%s: Can't open export sys file!\n", "gpio_open");
            return -1;
        }
        // A line still exported by an earlier start answers EBUSY: it is ours already.
        if (::write(exportFd.get(), number.data(), number.size()) < 0 && errno != EBUSY) {
            dlog::print("write error.");
            return -1;
        }
    }
    char path[64];
    std::snprintf(path, sizeof(path), "/sys/class/gpio/gpio%d/direction", line);
    {
        platform::UniqueFd directionFd(::open(platform::rootPath(path).c_str(), O_WRONLY | O_CLOEXEC));
        if (!directionFd) {
            dlog::print("%s: Can't open direction sys file!\n", "gpio_open");
            return -1;
        }
        const char* direction = output ? "out" : "in";
        if (::write(directionFd.get(), direction, output ? 3 : 2) < 0) {
            dlog::print("write error.");
            return -1;
        }
    }
    std::snprintf(path, sizeof(path), "/sys/class/gpio/gpio%d/value", line);
    GpioLine opened;
    opened.number = line;
    // Opened for both reading and writing, so the same code serves outputs and sensors. The
    // descriptor stays open for the controller's life, which spares an open per access.
    opened.value.reset(::open(platform::rootPath(path).c_str(), O_RDWR | O_CLOEXEC));
    if (!opened.value) {
        dlog::print("Failed to open GPIO value file");
        return -1;
    }
    // Only a line that is set up completely is recorded; _closeGpios releases recorded lines and
    // no others.
    m_gpios.push_back(std::move(opened));
    return 0;
}

// Releases the lines in the drivers' order: the outputs and zoom sensors, then focus, then iris.
void LensController::_closeGpios()
{
    static constexpr int kReleaseOrder[] = {91, 92, 93, 94, 95, 96, 97, 98, 100, 99};
    for (int line : kReleaseOrder) {
        auto found = std::find_if(m_gpios.begin(), m_gpios.end(),
                                  [line](const GpioLine& gpio) { return gpio.number == line; });
        if (found == m_gpios.end())
            continue;
        // The value file is closed before its line is unexported.
        found->value.reset();
        platform::UniqueFd unexportFd(::open(platform::rootPath("/sys/class/gpio/unexport").c_str(), O_WRONLY | O_CLOEXEC));
        if (!unexportFd) {
            dlog::print("%s: Can't open unexport sys file!\n", "gpio_close");
            continue;
        }
        const std::string number = std::to_string(line);
        if (::write(unexportFd.get(), number.data(), number.size()) < 0)
            dlog::print("write error.");
    }
    // An empty list together with a null m_spi is how Initialize, Cleanup and the destructor
    // recognise a controller that holds nothing.
    m_gpios.clear();
}

// Under m_busMutex.
int LensController::_writeGpio(int line, int level)
{
    for (const GpioLine& gpio : m_gpios) {
        if (gpio.number != line)
            continue;
        const char text = level != 0 ? '1' : '0';
        // Writing at offset 0 lets the open descriptor be used again and again without a seek.
        if (::pwrite(gpio.value.get(), &text, 1, 0) == 1)
            return 0;
        break;
    }
    // Reached both when the write fails and when the line is not open.
    dlog::print("write error.");
    return -1;
}

int LensController::readSensor(int axis)
{
    // Takes m_busMutex itself, so a caller must not hold it. _tick and Initialize call this with
    // m_mutex held, which fixes the lock order: m_mutex first, then m_busMutex, never the reverse.
    if (!validAxis(axis))
        return -1;
    const int line = kWiring[axis].sensorLine;
    std::lock_guard<std::mutex> bus(m_busMutex);
    for (const GpioLine& gpio : m_gpios) {
        if (gpio.number != line)
            continue;
        char text[8] = {};
        // Reading from offset 0 makes sysfs deliver the current level on each call; the text is a
        // digit and a newline, and only the digit counts.
        if (::pread(gpio.value.get(), text, sizeof(text) - 1, 0) > 0)
            return text[0] == '1' ? 1 : 0;
        break;
    }
    dlog::print("read error.");
    return -1;
}

void LensController::readSensors(int (&levels)[kAxes])
{
    // The bus lock is taken anew for each axis, so the levels are not one snapshot; an axis whose
    // read fails gets -1.
    for (int axis = 0; axis < kAxes; ++axis)
        levels[axis] = readSensor(axis);
}

// --- SPI bus ----------------------------------------------------------------------------

void LensController::_openSpi()
{
    // Each setting is written and then read back into the same variable, so the log shows what the
    // driver took up. A failure ends the set-up early but leaves the device open; only a failed
    // open leaves m_spi null, and transfers then return -1.
    std::lock_guard<std::mutex> bus(m_busMutex);
    m_spi = platform::openSpiDevice(platform::rootPath(kSpiDevice));
    if (!m_spi) {
        dlog::print("\nError - Could not open SPI device: %s", std::strerror(errno));
        return;
    }
    // SPI mode 3: the clock idles high and data is sampled on its rising edge.
    uint8_t mode = 3;
    if (m_spi->setMode(mode) != 0) {
        dlog::print("\nCould not set SPIMode (WR)...ioctl fail");
        return;
    }
    if (m_spi->mode(&mode) != 0) {
        dlog::print("\nCould not set SPIMode (RD)...ioctl fail");
        return;
    }
    dlog::print("SPI mode: %d\n", mode);
    uint8_t bits = 8;
    if (m_spi->setBitsPerWord(bits) != 0) {
        dlog::print("\nCould not set SPI bitsPerWord (WR)...ioctl fail");
        return;
    }
    if (m_spi->bitsPerWord(&bits) != 0) {
        dlog::print("\nCould not set SPI bitsPerWord(RD)...ioctl fail");
        return;
    }
    dlog::print("bitsPerWord: %d\n", bits);
    uint32_t speed = 200000;
    if (m_spi->setSpeedHz(speed) != 0) {
        dlog::print("\nCould not set SPI speed (WR)...ioctl fail");
        return;
    }
    if (m_spi->speedHz(&speed) != 0) {
        dlog::print("\nCould not set SPI speed (RD)...ioctl fail");
        return;
    }
    dlog::print(" SPI speed: %d\n", static_cast<int>(speed));
    // With the low bit first on the wire and the low byte first in the frame, a 16-bit value goes
    // out in order from bit 0 to bit 15.
    if (m_spi->setLsbFirst(true) != 0)
        dlog::print("\nCould not set SPI LSB FIRST(WR)...ioctl fail");
}

// One frame to one chip, its select line up around the transfer.
int LensController::_transfer(int chip, const uint8_t (&tx)[3], uint8_t (&rx)[3])
{
    // One lock covers select, transfer and deselect. Without it another thread could raise a
    // second select line in between, and two chips would take the same frame.
    std::lock_guard<std::mutex> bus(m_busMutex);
    // Chips count from 1, so chip 3 gives 91 + 3 - 1 = 93.
    const int line = kFirstChipSelectLine + chip - 1;
    _writeGpio(line, 1);
    const int result = m_spi ? m_spi->transfer(tx, rx, sizeof(tx)) : -1;
    _writeGpio(line, 0);
    return result;
}

int LensController::writeRegister(int chip, uint8_t reg, uint16_t value)
{
    if (chip < 1 || chip > kChips)
        return -1;
    // Register first, then the value's low byte and high byte: 0x07FF to register 0x0A goes out as
    // 0A FF 07. The mask keeps the read bit clear, whatever reg holds.
    const uint8_t tx[3] = {static_cast<uint8_t>(reg & 0x3F), static_cast<uint8_t>(value & 0xFF),
                           static_cast<uint8_t>(value >> 8)};
    uint8_t rx[3] = {};
    if (_transfer(chip, tx, rx) != 0) {
        dlog::print("ERROR: SPI write");
        return -1;
    }
    return 0;
}

int LensController::readRegister(int chip, uint8_t reg)
{
    if (chip < 1 || chip > kChips)
        return -1;
    const uint8_t tx[3] = {static_cast<uint8_t>((reg & 0x3F) | kReadBit), 0, 0};
    uint8_t rx[3] = {};
    if (_transfer(chip, tx, rx) != 0) {
        dlog::print("ERROR: SPI read");
        return -1;
    }
    // The first byte received is clocked in while the address goes out, so the value is in the
    // other two. It lies between 0 and 65535, which keeps -1 free for errors.
    return rx[1] | (rx[2] << 8);
}

// Takes the GPIO line number (91 for chip 1), not the chip number, and sends the bytes unchanged.
// What the chip sends back is discarded.
int LensController::sendRaw(int selectLine, const uint8_t* data, size_t length)
{
    std::vector<uint8_t> rx(length);
    std::lock_guard<std::mutex> bus(m_busMutex);
    _writeGpio(selectLine, 1);
    const int result = m_spi ? m_spi->transfer(data, rx.data(), length) : -1;
    _writeGpio(selectLine, 0);
    if (result != 0)
        dlog::print("ERROR: SPI write");
    return result;
}

void LensController::setFilterDrive(int chip, int kind)
{
    static constexpr uint16_t kDrive[] = {0x05FF, 0x07FF, kFilterRelease};
    // Chip 3 and other kinds are ignored. Kind 2 is the release that _tick sends when the
    // countdown ends.
    if ((chip == 1 || chip == 2) && kind >= 0 && kind <= 2)
        writeRegister(chip, kFilterRegister, kDrive[kind]);
}

void LensController::writeDuty(int axis, uint16_t value)
{
    if (!validAxis(axis))
        return;
    // The iris holds without current; the other axes keep a holding duty.
    if (axis == kIris && value == kDutyHold)
        value = 0;
    writeRegister(kWiring[axis].chip, kWiring[axis].dutyRegister, value);
}

void LensController::writeStep(int axis, uint16_t value)
{
    if (validAxis(axis))
        writeRegister(kWiring[axis].chip, kWiring[axis].stepRegister, value);
}

void LensController::_setUpRegisters()
{
    // Chips 1 and 2 get the long list, chip 3 only the motor registers at its end. The chips
    // differ in one value, register 0x2A of chip 1. A failed write is logged by writeRegister and
    // the list goes on.
    struct Write {
        uint8_t reg;
        uint16_t value;
    };
    for (int chip = 1; chip <= 2; ++chip) {
        const Write writes[] = {
            {0x0B, 0x0480}, {0x0B, 0x0480}, {0x0A, 0x0400}, {0x00, 0x0200}, {0x01, 0x808A},
            {0x02, 0x64F0}, {0x03, 0x0000}, {0x04, 0x7E47}, {0x05, 0x0104}, {0x06, 0},
            {0x07, 0},      {0x08, 0},      {0x09, 0},      {0x23, 0xE0E0}, {0x28, 0xE0E0},
            {0x25, 0x00C3}, {0x2A, static_cast<uint16_t>(chip == 1 ? 0x08FC : 0x00C3)}, {0x21, 0x0087},
        };
        for (const Write& write : writes)
            writeRegister(chip, write.reg, write.value);
    }
    const Write third[] = {{0x23, 0xE0E0}, {0x28, 0xE0E0}, {0x25, 0x00C3}, {0x2A, 0x00C3}, {0x21, 0x0087}};
    for (const Write& write : third)
        writeRegister(3, write.reg, write.value);
}

// --- Life cycle -------------------------------------------------------------------------

int LensController::Initialize()
{
    dlog::print("LensController::Initialize()");
    if (m_thread.joinable() || m_spi || !m_gpios.empty())
        Cleanup();
    {
        // _openGpio and _closeGpios rely on this lock being held. The block ends before readSensor
        // is called below, because that takes the same non-recursive mutex.
        std::lock_guard<std::mutex> bus(m_busMutex);
        for (int line = kFirstLine; line <= kLastLine; ++line) {
            if (_openGpio(line, line <= kLastOutputLine) != 0) {
                dlog::print("Failed to init gpio.");
                // Gives back the lines opened so far, so a failed start holds nothing.
                _closeGpios();
                return -1;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Positions restart at 0: whatever was homed before has lost its reference.
        m_calibrated = false;
        // The zoom index, focus row and focus offset are not reset here; they carry over to the
        // next start.
        m_resetPending = false;
        m_irisInitialised = false;
        for (int axis = 0; axis < kAxes; ++axis) {
            m_position[axis] = m_target[axis] = m_state[axis] = 0;
            m_homed[axis] = false;
            m_sensor[axis] = readSensor(axis);
        }
    }
    {
        std::lock_guard<std::mutex> bus(m_busMutex);
        // Puts the three select lines and the reset line low before the bus is opened.
        for (int line = kFirstChipSelectLine; line <= kResetLine; ++line)
            _writeGpio(line, 0);
    }
    // Times are in nanoseconds: reset stays low for 150 µs, and after it rises another 500 µs pass
    // before the first SPI transfer.
    platform::sleepFor(150000);
    {
        std::lock_guard<std::mutex> bus(m_busMutex);
        _writeGpio(kResetLine, 1);
    }
    platform::sleepFor(500000);
    _openSpi();
    _setUpRegisters();

    // Has to be set before the thread starts, or _motorLoop could see false and end at once.
    m_running = true;
    std::string why;
    if (!startThread(m_thread, why, &LensController::_motorLoop, this)) {
        m_running = false;
        dlog::print("[LensController] Failed to create thread.");
        dlog::print("lens motor | no worker thread (%s), refused", why.c_str());
        // The GPIO lines and the bus stay open on this path; the next Initialize, Cleanup or the
        // destructor releases them.
        return -2;
    }
    return _loadTable();
}

int LensController::_loadTable()
{
    std::ifstream file(platform::rootPath(kMotorTable), std::ios::binary);
    if (!file) {
        dlog::print("[LensController] Failed to load motor setting file.");
        return -3;
    }
    // Read and parsed without the lock, so ticks and callers are held up only for the swap below.
    // When the file does not open, the rows of an earlier load stay in use.
    std::vector<MotorTableRow> rows =
        parseMotorTable(std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_table.swap(rows);
    return 0;
}

void LensController::Cleanup()
{
    dlog::print("LensController::Cleanup");
    // The loop notices this at its next check, so the join takes about one tick at most. The
    // caller must not hold m_mutex, as a last tick may still need it.
    m_running = false;
    if (m_thread.joinable())
        m_thread.join();
    if (!m_spi && m_gpios.empty())
        return;
    // Zero goes to both step registers of each chip, which covers all five axes. This needs the
    // bus and the select lines, so it comes before they are closed, and before the lock below,
    // because writeRegister takes that lock itself.
    for (int chip = 1; chip <= kChips; ++chip) {
        writeRegister(chip, 0x24, 0);
        writeRegister(chip, 0x29, 0);
    }
    std::lock_guard<std::mutex> bus(m_busMutex);
    // A bus that does not close is reported; the daemon goes on without the lens.
    if (m_spi && m_spi->close() != 0)
        dlog::print("Error - Could not close SPI device: %s", std::strerror(errno));
    m_spi.reset();
    _closeGpios();
}

// --- Targets ----------------------------------------------------------------------------

void LensController::setZoomFocus(int zoomIndex, int focusRow)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The clamps keep both indexes within bounds: 0 to 2223 for the table line, 0 to 10 for the
    // focus array.
    m_zoomIndex = clamp(zoomIndex, 0, kMaxRows - 1);
    m_focusRow = clamp(focusRow, 0, 10);
    _applyTargets();
}

void LensController::setFocusOffset(int offset)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // While a lens axis moves or homes, the new offset is dropped, not stored for later. The iris
    // does not matter here.
    for (int axis = 0; axis < kLensAxes; ++axis) {
        if (m_state[axis] != Idle)
            return;
    }
    m_focusOffset = offset;
    _applyTargets();
}

// A line the table does not hold (none loaded, or a short table) counts as all zeros.
void LensController::_applyTargets()
{
    static const MotorTableRow kZeroRow;
    const MotorTableRow& row =
        static_cast<size_t>(m_zoomIndex) < m_table.size() ? m_table[static_cast<size_t>(m_zoomIndex)] : kZeroRow;
    const int d = row.focus[static_cast<size_t>(m_focusRow)];
    // Table values are turned into motor units and held within each axis's travel. With a focus
    // entry of 100 and an offset of 20 the focus target is 20 - 100 - 486 = -566. An all-zero row
    // gives -486, 1712, -150 and 198.
    const int targets[kLensAxes] = {
        clamp(int64_t{m_focusOffset} - d - 486, -686, 1160),
        clamp(1712 - int64_t{row.zoom1Base}, -505, 1735),
        clamp(-int64_t{row.zoom2Base} - 150, -815, 855),
        clamp(198 - int64_t{row.zoom3Base}, -998, 233),
    };
    dlog::print("[LensController] target: %d, [%d, %d, %d] : %d (%d, %d, %d) FocusOffset: %d\n", targets[0],
                targets[1], targets[2], targets[3], d, row.zoom1Base, row.zoom2Base, row.zoom3Base,
                m_focusOffset);
    // The flag alone is not enough: resetAll and home leave m_calibrated set while an axis homes,
    // so the states are checked as well. Setting such an axis to Moving would cut its homing
    // short.
    bool homing = !m_calibrated;
    for (int axis = 0; axis < kLensAxes; ++axis)
        homing = homing || m_state[axis] == Approaching || m_state[axis] == Leaving || m_state[axis] == Seeking;
    // Stored before the homing starts, since _lensHomingSettled sends the axes to m_target once
    // all four have their reference.
    for (int axis = 0; axis < kLensAxes; ++axis)
        m_target[axis] = targets[axis];
    if (homing) {
        m_resetPending = true;
        dlog::print("[LensController] Resetting position...");
        _homeLensAxes();
        return;
    }
    for (int axis = 0; axis < kLensAxes; ++axis)
        m_state[axis] = Moving;
}

void LensController::setIris(int value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The first call after Initialize homes the iris and does not store its value; the iris then
    // rests at position 0 until the next call.
    if (!m_irisInitialised) {
        m_irisInitialised = true;
        _startHoming(kIris);
        return;
    }
    // The iris opens away from its sensor in negative units: 30 becomes -30, 80 becomes -50 and
    // anything below 0 becomes 0.
    m_target[kIris] = value < 0 ? 0 : value <= 50 ? -value : -50;
    m_state[kIris] = Moving;
}

void LensController::resetAll()
{
    dlog::print("[LensController] Resetting position...");
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_resetPending is left as it is: when no targets are waiting, the axes stay at their
    // reference, position 0.
    _homeLensAxes();
}

void LensController::pulseFilter(int driver, int direction)
{
    if (driver < 0 || driver > 1 || direction < 0 || direction > 1)
        return;
    setFilterDrive(driver + 1, direction);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Both drivers share one countdown, so a second pulse restarts it for both.
    m_filterCountdown = kFilterTicks;
}

void LensController::setTarget(int axis, int target)
{
    if (!validAxis(axis))
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Taken as given, without the travel limits or the calibration check of _applyTargets.
    m_target[axis] = target;
    m_state[axis] = Moving;
}

void LensController::home(int axis)
{
    if (!validAxis(axis))
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    _startHoming(axis);
}

void LensController::_homeLensAxes()
{
    for (int axis = 0; axis < kLensAxes; ++axis)
        _startHoming(axis);
}

void LensController::_startHoming(int axis)
{
    // Homing runs Seeking, Leaving, Approaching, Idle: coarse steps onto the sensor, coarse steps
    // back off it, then single units onto it again, so the reference is always met from the same
    // side at the slowest pace.
    m_state[axis] = Seeking;
    m_homed[axis] = false;
    // Counts all three phases together; it is not restarted between them.
    m_homingTicks[axis] = 0;
}

// --- Motor thread -----------------------------------------------------------------------

void LensController::_motorLoop()
{
    platform::nameThisThread("lens");
    while (m_running) {
        {
            std::lock_guard<std::mutex> bus(m_busMutex);
            _writeGpio(kTickLine, 1);
        }
        platform::sleepFor(kTickPulseNs);
        {
            std::lock_guard<std::mutex> bus(m_busMutex);
            _writeGpio(kTickLine, 0);
        }
        platform::sleepFor(kTickPauseNs);
        // Checked again after the long pause, so a Cleanup during it does not lead to another
        // tick.
        if (!m_running)
            break;
        {
            // Counted with the tick's work, so whoever sees what a tick did sees it counted.
            std::lock_guard<std::mutex> lock(m_mutex);
            _tick();
            ++m_ticks;
        }
    }
    dlog::print("[LensController] Thread finished.");
}

void LensController::_tick()
{
    // The first test stops the countdown at 0, so the release is sent once, on the 15th tick after
    // a pulse.
    if (m_filterCountdown > 0 && --m_filterCountdown == 0) {
        setFilterDrive(1, 2);
        setFilterDrive(2, 2);
    }
    // The three gaps are computed once, before any axis steps, so all axes of this tick judge by
    // the same positions. With focus at -486, zoom 1 at 1712, zoom 2 at -150 and zoom 3 at 198
    // they are 364, 2374 and 338.
    const int fz2 = saturated(int64_t{m_position[0]} + 700 - m_position[2]);
    const int z3f = saturated(int64_t{m_position[3]} + 1690 - m_position[0]);
    const int z2z1 = saturated(int64_t{m_position[2]} - m_position[1] + 2200);
    if (fz2 < 0)
        dlog::print("WARNING: Focus and Zoom2 too close!!! (%d)\n", fz2);
    if (z3f < 0)
        dlog::print("WARNING: Focus and Zoom3 too close!!! (%d) (%d)\n", z3f, z3f <= 59 ? 1 : 0);
    if (z2z1 < 0)
        dlog::print("WARNING: Zoom1 and Zoom2 too close!!! (%d)\n", z2z1);

    bool stepped = false;
    for (int axis = 0; axis < kAxes; ++axis) {
        const int sensor = readSensor(axis);
        m_sensor[axis] = sensor;
        const bool homeward = kWiring[axis].homesIncreasing;
        const int coarse = axis == kIris ? kIrisHomingUnits : kCoarseHomingUnits;
        // Relies on the enum order: Approaching, Leaving and Seeking are 2, 3 and 4, Idle and
        // Moving lie below. Ticks 1 to 600 are worked, the 601st gives up.
        if (m_state[axis] >= Approaching && ++m_homingTicks[axis] > kHomingTickLimit) {
            _homingFailed(axis);
            continue;
        }
        switch (m_state[axis]) {
        case Moving: {
            // A single axis's target may be any value (setTarget): one tick moves at most
            // kMaxMicroSteps units whatever the distance.
            const int64_t delta = int64_t{m_target[axis]} - m_position[axis];
            // Arrival is seen one tick after the last step, and only then is the axis stopped.
            if (delta == 0) {
                _stopAxis(axis);
                m_state[axis] = Idle;
            } else {
                // _stepAxis may cut this further. Focus with 100 units to go moves 48, 48 and 4
                // units, then stops on the fourth tick.
                const int units = static_cast<int>(std::min<int64_t>(delta < 0 ? -delta : delta, kMaxMicroSteps));
                _stepAxis(axis, units, delta > 0, fz2, z3f, z2z1);
                stepped = true;
            }
            break;
        }
        case Seeking:
            // An axis that starts on its sensor goes straight to Leaving. A failed read is not 1,
            // so seeking goes on until the tick limit.
            if (sensor == 1) {
                _stopAxis(axis);
                m_state[axis] = Leaving;
                dlog::print("[%d] Status=3\n", axis);
            } else {
                _stepAxis(axis, coarse, homeward, fz2, z3f, z2z1);
                stepped = true;
            }
            break;
        case Leaving:
            // A failed read (-1) counts as still on the sensor.
            if (sensor == 0) {
                _stopAxis(axis);
                m_state[axis] = Approaching;
                dlog::print("[%d] Status=2\n", axis);
            } else {
                _stepAxis(axis, coarse, !homeward, fz2, z3f, z2z1);
                stepped = true;
            }
            break;
        case Approaching:
            if (sensor == 1) {
                _stopAxis(axis);
                // The count just before it is zeroed shows how far it had drifted from the sensor,
                // provided the axis had a reference before.
                dlog::print("[LensController] Reset done [%d] Error = %d\n", axis, m_position[axis]);
                m_position[axis] = 0;
                m_state[axis] = Idle;
                m_homed[axis] = true;
                // Must follow the state and homed updates, because it reads both to decide whether
                // this was the last axis.
                _lensHomingSettled();
            } else {
                _stepAxis(axis, 1, homeward, fz2, z3f, z2z1);
                stepped = true;
            }
            break;
        default:
            break;
        }
    }
    if (stepped && (fz2 <= 99 || z3f <= 99 || z2z1 <= 99))
        dlog::print("margins: [fz2: %d] [z3f: %d] [z2z1: %d]\n", fz2, z3f, z2z1);
}

// Once every lens axis is idle after a homing, the lens is calibrated when all of them
// found their sensor, and the stored targets are taken up; otherwise they are dropped, since
// moving a group without a reference could drive it into its neighbour.
void LensController::_lensHomingSettled()
{
    bool allHomed = true;
    for (int axis = 0; axis < kLensAxes; ++axis) {
        // Called as each axis finishes; while another lens axis is still busy, the decision is
        // left to a later call.
        if (m_state[axis] != Idle)
            return;
        allHomed = allHomed && m_homed[axis];
    }
    if (!allHomed) {
        m_calibrated = false;
        if (m_resetPending)
            dlog::print("[LensController] Lens not homed: targets dropped");
        m_resetPending = false;
        return;
    }
    m_calibrated = true;
    if (m_resetPending) {
        m_resetPending = false;
        for (int axis = 0; axis < kLensAxes; ++axis)
            m_state[axis] = Moving;
    }
}

void LensController::_homingFailed(int axis)
{
    _stopAxis(axis);
    m_state[axis] = Idle;
    m_homed[axis] = false;
    dlog::print("[LensController] Axis %d found no home sensor in %d ticks: homing given up", axis,
                kHomingTickLimit);
    // A failed iris homing leaves the lens calibration alone.
    if (axis < kLensAxes)
        _lensHomingSettled();
}

void LensController::_stopAxis(int axis)
{
    writeDuty(axis, kDutyHold);
    // A step command with a count of zero, so the axis gets no further steps.
    writeStep(axis, kStepCommand);
}

void LensController::_stepAxis(int axis, int units, bool increasing, int fz2, int z3f, int z2z1)
{
    const AxisWiring& wiring = kWiring[axis];
    int cap = axis == kIris ? kIrisMaxMicroSteps : kMaxMicroSteps;
    // The directions follow from the formulas in _tick: fz2 is focus + 700 - zoom 2, so it shrinks
    // when focus decreases or zoom 2 increases. Only a step that narrows a gap is slowed; one that
    // widens it keeps the full cap.
    const bool narrowsFocusZoom2 = (axis == 0 && !increasing) || (axis == 2 && increasing);
    const bool narrowsZoom3Focus = (axis == 0 && increasing) || (axis == 3 && !increasing);
    const bool narrowsZoom2Zoom1 = (axis == 1 && increasing) || (axis == 2 && !increasing);
    if ((narrowsFocusZoom2 && fz2 <= 59) || (narrowsZoom3Focus && z3f <= 59) || (narrowsZoom2Zoom1 && z2z1 <= 99))
        cap = kCloseMicroSteps;
    // Ten coarse units of zoom 1 are 80 micro-steps, cut to 64 when it closes on zoom 2. The
    // product is formed in 64 bits.
    const int microSteps =
        static_cast<int>(std::min<int64_t>(static_cast<int64_t>(units) * wiring.microStepsPerUnit, cap));
    // The caps are multiples of both 4 and 8, so this divides without remainder and the counted
    // position matches the micro-steps sent.
    const int moved = microSteps / wiring.microStepsPerUnit;
    // Position is counted from what is commanded; the sensor corrects it only at the end of a
    // homing.
    m_position[axis] = saturated(int64_t{m_position[axis]} + (increasing ? moved : -moved));
    writeDuty(axis, kDutyRun);
    // 192 micro-steps upward give 0x0400 | 0x0100 | 0xC0 = 0x05C0; 64 downward give 0x0440.
    writeStep(axis, static_cast<uint16_t>(kStepCommand | (increasing ? kStepIncreasing : 0) | microSteps));
}

// --- Observation ------------------------------------------------------------------------

bool LensController::calibrated() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calibrated;
}

int LensController::position(int axis) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An invalid axis reads as 0, which is also a real position.
    return validAxis(axis) ? m_position[axis] : 0;
}

int LensController::target(int axis) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return validAxis(axis) ? m_target[axis] : 0;
}

int LensController::state(int axis) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return validAxis(axis) ? m_state[axis] : Idle;
}

int LensController::focusOffset() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_focusOffset;
}

int LensController::zoomIndex() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_zoomIndex;
}

int LensController::focusRow() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_focusRow;
}

int LensController::filterCountdown() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_filterCountdown;
}

size_t LensController::tableRows() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_table.size();
}
