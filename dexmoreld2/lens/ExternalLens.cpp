// The external lens's frames, registers and files.
#include "lens/ExternalLens.h"

#include "log/Log.h"
#include "platform/Command.h"
#include "platform/Files.h"
#include "platform/Root.h"
#include "registers/Registers.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace external_lens {

Frame makeFrame(uint8_t command, uint8_t index, int16_t value)
{
    const uint16_t bits = static_cast<uint16_t>(value);
    return Frame{command, index, {static_cast<uint8_t>(bits & 0xFF), static_cast<uint8_t>(bits >> 8)}};
}

int16_t frameValue(const Frame& frame)
{
    return static_cast<int16_t>(static_cast<uint16_t>(frame.value[0] | (frame.value[1] << 8)));
}

} // namespace external_lens

namespace {

using namespace external_lens;

constexpr const char* kInformationFile = "/root/ExternalLensInformation.txt";
constexpr const char* kLastTypeFile = "/root/ExternalLensLastUseLensType.txt";
constexpr const char* kStartupPresetFile = "/root/ExternalLensStartupPreset.txt";

constexpr uint32_t kAxisRegister[ExternalLens::kAxes] = {REG_EXT_LENS_AXIS0, REG_EXT_LENS_AXIS1,
                                                         REG_EXT_LENS_AXIS2};
constexpr uint32_t kAxisMaxRegister[ExternalLens::kAxes] = {REG_EXT_LENS_AXIS0_MAX, REG_EXT_LENS_AXIS1_MAX,
                                                            REG_EXT_LENS_AXIS2_MAX};

// The 16-bit wire value of a position; the lens takes the low half of larger numbers.
int16_t wireValue(int64_t value)
{
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(value)));
}

std::string presetFile(int n)
{
    char name[64];
    std::snprintf(name, sizeof(name), "/root/ExternalLensPreset%02d", n);
    return name;
}

// Replaces a lens file whole, so that a daemon killed while it saves leaves the old text
// or the new one; false when the file cannot be written.
bool replaceFile(const std::string& absolutePath, const char* text)
{
    return platform::writeFileAtomically(platform::rootPath(absolutePath), text, std::strlen(text)) == 0;
}

// One "%d" from a file; false when the file is missing or holds no number.
bool readNumber(const char* absolutePath, int& value)
{
    FILE* file = std::fopen(platform::rootPath(absolutePath).c_str(), "r");
    if (file == nullptr)
        return false;
    const bool read = std::fscanf(file, "%d", &value) == 1;
    std::fclose(file);
    return read;
}

// One line of the lens-type file.
struct LensTypeLine {
    int type;
    int axisMax[ExternalLens::kAxes];
    int parameters[3];
    int inverted[ExternalLens::kAxes];
    int wordParameters[2];
};

// The line of type `type`; reading stops at the end of the file or at text that is not
// a number.
bool findLensType(int type, LensTypeLine& line)
{
    FILE* file = std::fopen(platform::rootPath(kInformationFile).c_str(), "r");
    if (file == nullptr)
        return false;
    bool found = false;
    while (!found) {
        LensTypeLine l{};
        if (std::fscanf(file, "%d %d %d %d %d %d %d %d %d %d %d %d", &l.type, &l.axisMax[0], &l.axisMax[1],
                        &l.axisMax[2], &l.parameters[0], &l.parameters[1], &l.parameters[2], &l.inverted[0],
                        &l.inverted[1], &l.inverted[2], &l.wordParameters[0], &l.wordParameters[1]) != 12)
            break;
        if (l.type == type) {
            line = l;
            found = true;
        }
    }
    std::fclose(file);
    return found;
}

} // namespace

void ExternalLens::bind(RegisterMap* map, const platform::UniqueFd* port)
{
    m_map = map;
    m_port = port;
}

int ExternalLens::_send(uint8_t command, uint8_t index, int16_t value)
{
    const Frame frame = makeFrame(command, index, value);
    ssize_t written;
    do {
        written = ::write(_port(), &frame, sizeof(frame));
    } while (written < 0 && errno == EINTR);
    return written == static_cast<ssize_t>(sizeof(frame)) ? 0 : -1;
}

void ExternalLens::_setRegister(uint32_t address, int32_t value)
{
    if (m_map != nullptr)
        m_map->setValue(address, static_cast<uint32_t>(value));
}

int32_t ExternalLens::_register(uint32_t address) const
{
    return m_map != nullptr ? static_cast<int32_t>(m_map->getValue(address)) : 0;
}

bool ExternalLens::connect()
{
    // Nothing is flushed first: bytes of raw traffic that no REG_UART_READ has fetched yet
    // belong to the client. (The first of them passes for the answer, as on the camera.)
    const int port = _port();
    uint8_t answer = 0;
    bool failed = _send(kProbe, 0, 0) != 0;
    // The lens answers within a few milliseconds; poll() waits for the byte itself, so a
    // slow answer is not lost to a fixed delay.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    while (!failed) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break; // nothing arrived: no lens on the line
        pollfd wait{port, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        const ssize_t got = ::read(port, &answer, 1);
        if (got == 1)
            break;
        if (got < 0 && errno != EINTR && errno != EAGAIN)
            failed = true;
        else if (got == 0 && (wait.revents & (POLLHUP | POLLERR)) != 0)
            failed = true;
    }
    if (failed) {
        answer = 0;
        dlog::print("External lens connect response fail.");
    }
    const bool present = answer != 0;
    _setRegister(REG_EXT_LENS_STATUS, present ? 1 : 0);
    return present;
}

void ExternalLens::setMode(uint8_t mode)
{
    _setRegister(REG_EXT_LENS_MODE, mode);
    _send(kMode, 0, mode);
}

bool ExternalLens::selectType(int type)
{
    LensTypeLine line{};
    if (!findLensType(type, line))
        return false;
    for (uint8_t i = 0; i < 3; ++i)
        _send(kParameter, i, wireValue(line.parameters[i]));
    for (uint8_t i = 0; i < 2; ++i)
        _send(kParameterWord, i, wireValue(line.wordParameters[i]));
    m_lensType = type;
    _setRegister(REG_EXT_LENS_TYPE, type);
    for (int axis = 0; axis < kAxes; ++axis) {
        m_axisMax[axis] = line.axisMax[axis];
        m_axisInverted[axis] = line.inverted[axis];
        _setRegister(kAxisMaxRegister[axis], line.axisMax[axis]);
    }
    return true;
}

bool ExternalLens::loadLastType()
{
    int type = 0;
    if (!readNumber(kLastTypeFile, type))
        return false;
    m_lensType = type;
    _setRegister(REG_EXT_LENS_TYPE, type);
    return true;
}

void ExternalLens::saveLastType(int type)
{
    if (!_hasType())
        return;
    char text[16];
    std::snprintf(text, sizeof(text), "%d", type);
    replaceFile(kLastTypeFile, text);
}

void ExternalLens::moveAxis(int axis, int position)
{
    if (!_hasType())
        return;
    if (axis < 0 || axis >= kAxes) {
        _send(kMove, static_cast<uint8_t>(axis), wireValue(position));
        return;
    }
    const int32_t clamped = std::clamp<int32_t>(position, 0, std::max<int32_t>(m_axisMax[axis], 0));
    _setRegister(kAxisRegister[axis], clamped);
    const int32_t sent = m_axisInverted[axis] == 1 ? m_axisMax[axis] - clamped : clamped;
    _send(kMove, static_cast<uint8_t>(axis), wireValue(sent));
}

void ExternalLens::resetPosition()
{
    if (!_hasType())
        return;
    dlog::print("Reset Position: %d, %d, %d\n", m_axisMax[0], m_axisMax[1], m_axisMax[2]);
    for (int axis = 0; axis < kAxes; ++axis) {
        // The information file may hold any number; only the low 16 bits go out.
        const int64_t target = m_axisInverted[axis] != 0 ? -int64_t{m_axisMax[axis]} : m_axisMax[axis];
        _send(kHome, static_cast<uint8_t>(axis), wireValue(target));
    }
}

void ExternalLens::reset()
{
    if (!_hasType())
        return;
    resetPosition();
    for (int axis = 0; axis < kAxes; ++axis)
        moveAxis(axis, _register(kAxisRegister[axis]));
}

void ExternalLens::loadPreset(int n)
{
    if (!_hasType())
        return;
    int positions[kAxes] = {};
    if (n != 0) {
        if (FILE* file = std::fopen(platform::rootPath(presetFile(n)).c_str(), "r")) {
            // A short file leaves the axes it does not name at 0.
            if (std::fscanf(file, "%d %d %d", &positions[0], &positions[1], &positions[2]) != 3) {
            }
            std::fclose(file);
        }
        for (int axis = 0; axis < kAxes; ++axis)
            _setRegister(kAxisRegister[axis], positions[axis]);
    }
    for (int axis = 0; axis < kAxes; ++axis)
        moveAxis(axis, positions[axis]);
}

void ExternalLens::savePreset()
{
    const int n = _register(REG_EXT_LENS_PRESET_INDEX);
    if (n == 0)
        return;
    char text[48];
    std::snprintf(text, sizeof(text), "%d %d %d", _register(REG_EXT_LENS_AXIS0),
                  _register(REG_EXT_LENS_AXIS1), _register(REG_EXT_LENS_AXIS2));
    if (!replaceFile(presetFile(n), text))
        return;
    platform::runCommand("/bin/sync");
}

int ExternalLens::loadStartupPreset()
{
    int n = 0;
    if (!readNumber(kStartupPresetFile, n))
        return 0;
    return n;
}

void ExternalLens::saveStartupPreset(int n)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%d", n);
    if (!replaceFile(kStartupPresetFile, text))
        return;
    dlog::print("preset: %d\n", n);
    _setRegister(REG_EXT_LENS_STARTUP_PRESET, n);
    platform::runCommand("/bin/sync");
}

void ExternalLens::sendParameterWord(uint8_t index, int16_t value)
{
    if (_register(REG_EXT_LENS_STATUS) != 0)
        _send(kParameterWord, index, value);
}

void ExternalLens::sendParameter(uint8_t index, int value)
{
    _send(kParameter, index, static_cast<int16_t>(std::clamp(value, 0, 7)));
}

void ExternalLens::sendRaw(uint8_t command, uint8_t second, int16_t value)
{
    _send(command, second, value);
}
