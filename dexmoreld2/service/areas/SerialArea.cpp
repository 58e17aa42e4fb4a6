// Serial-port registers: raw UART transfers, the baud rate and the external lens.
#include "service/areas/SerialArea.h"

#include "log/Log.h"
#include "platform/Root.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Carries out the commands a host gives by writing serial registers. openUart puts a raw port into
// the descriptor shared with the service, and must have succeeded in opening it before a transfer
// can work. The transfer actions move bytes between that port and the REG_UART_DATA buffer,
// bounded by REG_UART_LENGTH and REG_UART_BUFFER_SIZE, while the lens actions hand their request
// to the external lens.
struct BaudRate {
    int rate;
    speed_t code;
};

constexpr BaudRate kBaudRates[] = {
    {110, B110},       {134, B134},       {150, B150},       {200, B200},       {300, B300},
    {600, B600},       {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
    {230400, B230400}, {460800, B460800}, {500000, B500000}, {576000, B576000}, {921600, B921600},
};

// Needs an exact match: 14400 is not in the table and so gives B115200, as do 0 and negative
// rates.
speed_t baudCode(int rate)
{
    for (const BaudRate& entry : kBaudRates) {
        if (entry.rate == rate)
            return entry.code;
    }
    return B115200;
}

// The axis registers are consecutive words, so REG_EXT_LENS_AXIS0 + 8 is axis 2. An address below
// axis 0 would wrap, so pass axis registers only.
int axisOf(uint32_t address)
{
    return static_cast<int>((address - REG_EXT_LENS_AXIS0) / 4);
}

} // namespace

SerialArea::SerialArea(const SerialState& state)
    : m_state(state)
{
}

int SerialArea::openUart(int baudRate)
{
    platform::UniqueFd& port = m_state.port;
    // O_NOCTTY keeps the port from becoming the process's controlling terminal, and O_CLOEXEC
    // keeps it out of programs the service executes.
    port.reset(::open(platform::rootPath(kPortPath).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!port) {
        dlog::print("open m_serialfd failed");
        return -1;
    }
    // Raw: no input, output or local processing; a read returns at once with what is there.
    termios settings{};
    const speed_t code = baudCode(baudRate);
    // Without CREAD nothing would be received; CLOCAL lets the port work without modem control
    // lines.
    settings.c_cflag = code | CS8 | CREAD | CLOCAL;
    cfsetispeed(&settings, code);
    cfsetospeed(&settings, code);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    // Drops bytes still queued in either direction, so none from before the set-up mix with the
    // new traffic.
    tcflush(port.get(), TCIOFLUSH);
    if (tcsetattr(port.get(), TCSANOW, &settings) != 0) {
        // The port stays open with the settings it had: raw transfers and the lens still
        // reach it, and the writer learns that the rate was not applied.
        dlog::print("UART [%s] cannot be set up: %s", kPortPath, std::strerror(errno));
        return -1;
    }
    dlog::print("UART [%s] is initialized, baud rate = %d\n", kPortPath, baudRate);
    return 0;
}

int32_t SerialArea::_transferSize(const RegisterMap& map)
{
    // A register value above INT32_MAX turns negative here and ends as 0, while 5000 is cut to
    // kMaxTransfer.
    const int32_t bufferSize = static_cast<int32_t>(map.getValue(REG_UART_BUFFER_SIZE));
    return std::clamp<int32_t>(bufferSize, 0, kMaxTransfer);
}

std::string SerialArea::printable(const uint8_t* bytes, size_t count)
{
    std::string text;
    text.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t c = bytes[i];
        // The backslash is escaped too, as \x5c, so a literal one in the data cannot be mistaken
        // for the start of an escape.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            text += static_cast<char>(c);
        } else {
            // Four characters and the terminating null: 0x0A becomes \x0a.
            char escaped[5];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            text += escaped;
        }
    }
    return text;
}

int SerialArea::writeUartWrite(RegisterMap& map, uint32_t, int32_t)
{
    const int32_t length = static_cast<int32_t>(map.getValue(REG_UART_LENGTH));
    const int32_t n = std::clamp<int32_t>(length, 0, _transferSize(map));
    uint8_t bytes[kMaxTransfer] = {};
    map.readBytes(REG_UART_DATA, bytes, static_cast<uint32_t>(n));
    dlog::print("UART write - %s, %d\n", printable(bytes, static_cast<size_t>(n)).c_str(), n);
    size_t sent = 0;
    // A write may take only part of the bytes, so the loop goes on from where it stopped and
    // repeats a call interrupted by a signal. When a later call fails, the bytes already sent stay
    // sent.
    while (sent < static_cast<size_t>(n)) {
        const ssize_t written = ::write(m_state.port.get(), bytes + sent, static_cast<size_t>(n) - sent);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return -1;
        sent += static_cast<size_t>(written);
    }
    return 0;
}

int SerialArea::writeUartRead(RegisterMap& map, uint32_t, int32_t)
{
    const int32_t size = _transferSize(map);
    uint8_t bytes[kMaxTransfer] = {};
    const int32_t length = static_cast<int32_t>(map.getValue(REG_UART_LENGTH));
    const int32_t n = std::clamp<int32_t>(length, 0, size);
    ssize_t got;
    do {
        got = ::read(m_state.port.get(), bytes, static_cast<size_t>(n));
    } while (got < 0 && errno == EINTR);
    // A descriptor without data (EAGAIN) has received nothing; other errors stay -1.
    if (got < 0 && errno == EAGAIN)
        got = 0;
    const size_t received = got > 0 ? static_cast<size_t>(got) : 0;
    dlog::print("UART read - %s, %d\n", printable(bytes, received).c_str(), n);
    // The length register is both request and answer: a host that asked for 64 and got 10 finds 10
    // here, or 0xFFFFFFFF after an error. It has to be set again before the next transfer.
    map.setValue(REG_UART_LENGTH, static_cast<uint32_t>(static_cast<int32_t>(got)));
    // Writes the whole transfer size, not just what was received: the zeros behind the received
    // bytes wipe what an earlier transfer left there.
    map.writeBytes(REG_UART_DATA, bytes, static_cast<uint32_t>(size));
    return got < 0 ? -1 : 0;
}

int SerialArea::writeBaudRate(RegisterMap&, uint32_t, int32_t value)
{
    return openUart(value);
}

int SerialArea::writeLensConnect(RegisterMap&, uint32_t, int32_t)
{
    m_state.externalLens.connect();
    return 0;
}

int SerialArea::writeLensMode(RegisterMap&, uint32_t, int32_t value)
{
    m_state.externalLens.setMode(value != 0 ? 1 : 0);
    return 0;
}

int SerialArea::writeLensType(RegisterMap&, uint32_t, int32_t value)
{
    ExternalLens& lens = m_state.externalLens;
    // Writing the type already in use does nothing, so a repeated write neither resets the
    // position nor saves again.
    if (value == lens.lensType())
        return 0;
    if (lens.selectType(value))
        lens.resetPosition();
    lens.saveLastType(value);
    return 0;
}

int SerialArea::writeLensAxis(RegisterMap&, uint32_t address, int32_t value)
{
    m_state.externalLens.moveAxis(axisOf(address), value);
    return 0;
}

int SerialArea::writeLensReset(RegisterMap&, uint32_t, int32_t)
{
    m_state.externalLens.reset();
    return 0;
}

int SerialArea::writeLensPresetLoad(RegisterMap& map, uint32_t, int32_t)
{
    // The preset number comes from the index register; the written value only triggers the load.
    m_state.externalLens.loadPreset(static_cast<int32_t>(map.getValue(REG_EXT_LENS_PRESET_INDEX)));
    return 0;
}

int SerialArea::writeLensPresetSave(RegisterMap&, uint32_t, int32_t)
{
    m_state.externalLens.savePreset();
    return 0;
}

int SerialArea::writeLensStartupPreset(RegisterMap&, uint32_t, int32_t value)
{
    m_state.externalLens.saveStartupPreset(value);
    return 0;
}
