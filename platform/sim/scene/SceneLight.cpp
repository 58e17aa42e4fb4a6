// The scene's light, colour cast and white-balance gains, and the scene file a person
// edits on a running camera.
#include "sim/SceneLight.h"

#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace sim {

namespace {

struct Shared {
    std::mutex mutex;
    SceneLightState state;
};

// Never destroyed: the driver's sensor thread may still read it while a process exits.
Shared& shared()
{
    static Shared* instance = new Shared();
    return *instance;
}

bool parseNumber(const std::string& text, double* value)
{
    // Without this check "light=" would pass: strtod on an empty text returns 0 and stops at its
    // terminator.
    if (text.empty())
        return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The whole text must be a number from 0 to 1000000, so "1.4x" is refused; !(v >= 0.0) also
    // refuses NaN, which v < 0.0 would let through.
    if (end == nullptr || *end != '\0' || !(v >= 0.0) || v > 1e6)
        return false;
    *value = v;
    return true;
}

} // namespace

double SceneLightState::residualRed() const
{
    // With the default gains and red 1.4, 1.4 * 4096 / 8320 * 8320 / 4096 leaves 1.4. A green gain
    // of 0 gives 0 in place of a division by zero.
    return wbGreen == 0 ? 0.0 : rawRed() * wbRed / wbGreen;
}

double SceneLightState::residualBlue() const
{
    return wbGreen == 0 ? 0.0 : rawBlue() * wbBlue / wbGreen;
}

SceneLightState SceneLight::state()
{
    std::lock_guard<std::mutex> lock(shared().mutex);
    return shared().state;
}

void SceneLight::reset()
{
    std::lock_guard<std::mutex> lock(shared().mutex);
    shared().state = SceneLightState();
}

void SceneLight::setLight(double factor)
{
    std::lock_guard<std::mutex> lock(shared().mutex);
    // 0.0 comes first because std::max returns its first argument when the comparison is false, so
    // NaN becomes 0 too.
    shared().state.light = std::max(0.0, factor);
}

void SceneLight::setColourCast(double red, double blue)
{
    std::lock_guard<std::mutex> lock(shared().mutex);
    shared().state.red = std::max(0.0, red);
    shared().state.blue = std::max(0.0, blue);
}

void SceneLight::setWhiteBalanceGains(uint32_t red, uint32_t green, uint32_t blue)
{
    std::lock_guard<std::mutex> lock(shared().mutex);
    shared().state.wbRed = red;
    shared().state.wbGreen = green;
    shared().state.wbBlue = blue;
}

// Text without words succeeds and sets all three values to 1.0; when a key is repeated the last
// one counts. The white-balance gains are not touched.
int SceneLight::applyText(const std::string& text)
{
    double values[3] = {1.0, 1.0, 1.0};
    const char* const keys[3] = {"light", "red", "blue"};
    size_t at = 0;
    while (at < text.size()) {
        const size_t start = text.find_first_not_of(" \t\r\n,", at);
        if (start == std::string::npos)
            break;
        size_t end = text.find_first_of(" \t\r\n,", start);
        if (end == std::string::npos)
            end = text.size();
        const std::string word = text.substr(start, end - start);
        at = end;
        // For "red=1.4" equals is 3, key 1 matches and "1.4" goes to values[1]. A word without '='
        // skips the loop and is refused.
        const size_t equals = word.find('=');
        bool known = false;
        for (int k = 0; k < 3 && equals != std::string::npos; ++k) {
            if (word.compare(0, equals, keys[k]) == 0 && std::strlen(keys[k]) == equals)
                known = parseNumber(word.substr(equals + 1), &values[k]);
        }
        if (!known) {
            std::fprintf(stderr, "sim scene: cannot read \"%s\"\n", word.c_str());
            return -1;
        }
    }
    // Taken only after every word was read, so other threads see the three values change together
    // or not at all.
    std::lock_guard<std::mutex> lock(shared().mutex);
    shared().state.light = values[0];
    shared().state.red = values[1];
    shared().state.blue = values[2];
    return 0;
}

bool SceneFile::poll(const std::string& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    const int64_t mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    const uint64_t inode = static_cast<uint64_t>(st.st_ino);
    const int64_t size = static_cast<int64_t>(st.st_size);
    if (m_seen && inode == m_inode && size == m_size && mtimeNs == m_mtimeNs)
        return false;
    // `echo ... >` truncates first: an empty file is one being written, its content decides.
    if (size == 0)
        return false;
    std::string text;
    {
        const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd)
            return false;
        char chunk[512];
        for (ssize_t got; (got = ::read(fd.get(), chunk, sizeof(chunk))) > 0 && text.size() < 4096;)
            text.append(chunk, static_cast<size_t>(got));
    }
    // Recorded before the text is applied, so a file with an unreadable word is reported once and
    // not on every poll. The values come from the stat before the read, so an edit made in between
    // shows as a change at the next poll.
    m_seen = true;
    m_inode = inode;
    m_size = size;
    m_mtimeNs = mtimeNs;
    return SceneLight::applyText(text) == 0;
}

} // namespace sim
