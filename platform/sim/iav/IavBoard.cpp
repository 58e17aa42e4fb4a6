// The board lines the video-input tool switches, and the FPGA that fires the sensor on a
// trigger pulse: line 22 runs the FPGA (0 holds it while it is configured), a rising
// edge of line 23 fires it, line 107 puts the sensor under its trigger. FPGA address
// 0x0000 says how many shots a trigger makes (1 in single-exposure mode, up to four in
// multi-exposure mode), each with the exposure and gain of its own group.
//
// The lines arrive as events, not as state: the stand-in appends every call to a log,
// and a 10 us pulse is two lines of it however late they are read.
#include "IavSim.h"

#include "platform/Clock.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace sim {

namespace {

constexpr uint32_t kLineSpiSelect = 21;
constexpr uint32_t kLineFpgaRun = 22;
constexpr uint32_t kLineTrigger = 23;
constexpr uint32_t kLineSensorTriggered = 107;
constexpr uint32_t kFpgaShotControl = 0x0000;
constexpr uint32_t kMaxShots = 4;

// "-x N -v V" (other words are skipped); false when either is missing or unreadable.
bool parseBoardLine(const std::string& line, uint32_t* number, uint32_t* value)
{
    std::istringstream words(line);
    std::string word;
    std::string numberText;
    std::string valueText;
    while (words >> word) {
        if (word == "-x")
            words >> numberText;
        else if (word == "-v")
            words >> valueText;
    }
    const auto parse = [](const std::string& text, uint32_t* out) {
        if (text.empty())
            return false;
        char* end = nullptr;
        errno = 0;
        const unsigned long v = std::strtoul(text.c_str(), &end, 0);
        if (errno != 0 || end == nullptr || *end != '\0')
            return false;
        *out = static_cast<uint32_t>(v);
        return true;
    };
    return parse(numberText, number) && parse(valueText, value);
}

} // namespace

bool FileWatch::mayHaveChanged(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return true;
    if (path != m_watchedPath) {
        m_watchedPath.clear();
        m_watch.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!m_watch)
            return true;
        const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
        if (::inotify_add_watch(m_watch.get(), folder.c_str(),
                                IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
            m_watch.reset();
            return true;
        }
        m_watchedPath = path;
        return true;
    }
    const char* name = path.c_str() + slash + 1;
    bool changed = false;
    alignas(inotify_event) char events[4096];
    for (;;) {
        const ssize_t got = ::read(m_watch.get(), events, sizeof(events));
        if (got <= 0)
            break;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // Lost events, or the folder itself went: the next look sets the watch up again.
            if ((event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
                m_watchedPath.clear();
                changed = true;
            } else if (event->len != 0 && std::strcmp(event->name, name) == 0) {
                changed = true;
            }
        }
    }
    return changed;
}

std::vector<std::string> AppendedLog::readNew(const std::string& path, bool* replaced, uint64_t* firstOffset)
{
    *replaced = false;
    if (!m_watch.mayHaveChanged(path))
        return {};
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
        return {};
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    *replaced = static_cast<uint64_t>(st.st_ino) != m_inode || size < m_offset;
    if (!*replaced && size == m_offset)
        return {};
    if (*replaced) {
        m_offset = 0;
        m_partial.clear();
        m_inode = static_cast<uint64_t>(st.st_ino);
    }
    std::string text;
    {
        const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            // Nothing may tell of the log again: the next look reads it in any case.
            m_watch.forget();
            return {};
        }
        char chunk[4096];
        for (;;) {
            const ssize_t got = ::pread(fd.get(), chunk, sizeof(chunk), static_cast<off_t>(m_offset + text.size()));
            if (got <= 0)
                break;
            text.append(chunk, static_cast<size_t>(got));
        }
    }
    *firstOffset = m_offset - m_partial.size();
    m_offset += text.size();
    m_partial += text;

    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = m_partial.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(m_partial.substr(start, end - start));
    m_partial.erase(0, start);
    return lines;
}

void FileWatch::clear()
{
    m_watch.reset();
    m_watchedPath.clear();
}

void AppendedLog::clear()
{
    m_offset = 0;
    m_inode = 0;
    m_partial.clear();
    m_watch.clear();
}

bool SimIav::sandboxPath(const std::string SimIav::*member, std::string* path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    configureLocked();
    *path = this->*member;
    return m_sandbox;
}

void SimIav::resetBoardLocked()
{
    m_spiSelect = 1;
    m_fpgaRun = 0;
    m_triggerLine = 0;
    m_sensorTriggered = 0;
    m_shots.clear();
    m_nextShot = 0;
    m_firedNs = 0;
    m_triggers = 0;
    m_triggeredFrames = 0;
    m_wake = true;
    m_tick.notify_all();
}

void SimIav::pollBoardCalls()
{
    std::lock_guard<std::mutex> poll(m_poll);
    std::string path;
    if (!sandboxPath(&SimIav::m_boardPath, &path))
        return;
    bool replaced = false;
    uint64_t offset = 0;
    const std::vector<std::string> lines = m_boardCalls.readNew(path, &replaced, &offset);
    if (lines.empty() && !replaced)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (replaced)
        resetBoardLocked();
    const bool earlierRun = m_boardCalls.inode() == m_boardHistoryInode;
    for (const std::string& line : lines) {
        applyBoardLineLocked(line, earlierRun && offset < m_boardHistoryBytes);
        offset += line.size() + 1;
    }
}

void SimIav::runVinCommand(const std::string& line)
{
    pollBoardCalls();
    std::lock_guard<std::mutex> lock(m_mutex);
    configureLocked();
    applyBoardLineLocked(line, false);
}

void SimIav::applyBoardLineLocked(const std::string& line, bool history)
{
    uint32_t number = 0;
    uint32_t value = 0;
    if (!parseBoardLine(line, &number, &value))
        return;
    switch (number) {
    case kLineSpiSelect:
        m_spiSelect = value;
        break;
    case kLineFpgaRun:
        m_fpgaRun = value;
        // A held FPGA drops what it was doing.
        if (value == 0)
            m_shots.clear();
        break;
    case kLineTrigger: {
        const bool rising = m_triggerLine == 0 && value != 0;
        m_triggerLine = value;
        if (rising && !history)
            fireTriggerLocked();
        break;
    }
    case kLineSensorTriggered:
        if ((m_sensorTriggered != 0) != (value != 0)) {
            m_shots.clear();
            m_wake = true;
            m_tick.notify_all();
        }
        m_sensorTriggered = value;
        break;
    default:
        break;
    }
}

// The FPGA latches the shots' exposure and gain when it fires; a trigger while it is
// still making the shots of the last one is not taken.
void SimIav::fireTriggerLocked()
{
    if (m_fpgaRun == 0 || m_sensorTriggered == 0 || m_nextShot < m_shots.size())
        return;
    ++m_triggers;
    auto control = m_vinRegisters.find(kFpgaShotControl);
    const uint32_t shots = std::min(control == m_vinRegisters.end() ? 0u : control->second & 7, kMaxShots);
    m_shots.clear();
    for (uint32_t shot = 0; shot < shots; ++shot)
        m_shots.push_back(shotLevelLocked(shot));
    m_nextShot = 0;
    m_firedNs = platform::monotonicNs();
    m_wake = true;
    m_tick.notify_all();
}

uint32_t SimIav::shotLevelLocked(uint32_t shot) const
{
    if (m_levelOverride != 0)
        return m_levelOverride;
    return exposureLevel(m_shotExposure[shot], m_shotGain[shot]);
}

IavBoardState SimIav::boardState()
{
    pollBoardCalls();
    std::lock_guard<std::mutex> lock(m_mutex);
    IavBoardState state;
    state.spiSelect = m_spiSelect;
    state.fpgaRun = m_fpgaRun;
    state.triggerLine = m_triggerLine;
    state.sensorTriggered = m_sensorTriggered;
    state.triggers = m_triggers;
    state.triggeredFrames = m_triggeredFrames;
    return state;
}

void SimIav::pollSceneFile()
{
    std::lock_guard<std::mutex> poll(m_poll);
    std::string path;
    if (!sandboxPath(&SimIav::m_scenePath, &path) || !m_sceneWatch.mayHaveChanged(path))
        return;
    m_sceneFile.poll(path);
}

} // namespace sim
