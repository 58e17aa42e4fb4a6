// Failure rules and the DEXMOREL_SIM_IAV_FAIL grammar, name[#target][@nth][:count][=errno],
// and the sensor stalls of DEXMOREL_SIM_SENSOR_STALL.
#include "IavFailures.h"

#include "platform/Iav.h"
#include "sim/IavControl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <sstream>

namespace sim {

namespace {

// Turns failure text into rules that make chosen driver calls fail, and stall text into pauses of
// the sensor. addRules cuts an item into its parts, looks the request up in kRequests and the
// error through parseErrno, and hands the result to add. A driver call then asks take, which walks
// the rules in the order they were added and uses them up under m_mutex. SensorStalls has no lock
// of its own: set sorts the stalls by frame, and take steps through them with m_next.
struct NamedRequest {
    const char* name;
    unsigned long request;
};

// Read both ways, by iavRequestName and iavRequestByName, so names and requests must both stay
// unique: the first match wins. Opening and mapping are not ioctls and have constants of their
// own. A request without a row can still be failed through add, but not from text.
const NamedRequest kRequests[] = {
    {"open", kIavOpen},
    {"mmap", kIavMmap},
    {"get_iav_state", platform::IAV_IOC_GET_IAV_STATE},
    {"aaa_channel_notice", platform::IAV_IOC_AAA_CHANNEL_NOTICE},
    {"get_system_resource", platform::IAV_IOC_GET_SYSTEM_RESOURCE},
    {"get_system_resource_generic", platform::IAV_IOC_GET_SYSTEM_RESOURCE_GENERIC},
    {"query_enc_mode_cap", platform::IAV_IOC_QUERY_ENC_MODE_CAP},
    {"query_buf", platform::IAV_IOC_QUERY_BUF},
    {"query_desc", platform::IAV_IOC_QUERY_DESC},
    {"gdma_copy", platform::IAV_IOC_GDMA_COPY},
    {"query_sub_buf", platform::IAV_IOC_QUERY_SUB_BUF},
    {"query_canvas_memblock", platform::IAV_IOC_QUERY_CANVAS_MEMBLOCK},
    {"alloc_anon_buf", platform::IAV_IOC_ALLOC_ANON_BUF},
    {"free_buf", platform::IAV_IOC_FREE_BUF},
    {"set_raw_encode", platform::IAV_IOC_SET_RAW_ENCODE},
    {"get_stream_gop", platform::IAV_IOC_GET_STREAM_GOP},
    {"get_video_proc", platform::IAV_IOC_GET_VIDEO_PROC},
    {"cfg_video_proc", platform::IAV_IOC_CFG_VIDEO_PROC},
    {"apply_video_proc", platform::IAV_IOC_APPLY_VIDEO_PROC},
    {"vin_get_videoinfo", platform::IAV_IOC_VIN_GET_VIDEOINFO},
    {"vin_get_agc", platform::IAV_IOC_VIN_GET_AGC},
    {"vin_reg_read", platform::IAV_IOC_VIN_REG_READ},
    {"vin_reg_write", platform::IAV_IOC_VIN_REG_WRITE},
    {"vin_get_aaainfo", platform::IAV_IOC_VIN_GET_AAAINFO},
    {"img_apply_multi_chan_cfg", platform::IAV_IOC_IMG_APPLY_MULTI_CHAN_CFG},
    {"img_read_statistics", platform::IAV_IOC_IMG_READ_STATISTICS},
};

struct NamedErrno {
    const char* name;
    int value;
};

const NamedErrno kErrnos[] = {
    {"EIO", EIO},       {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM}, {"EINVAL", EINVAL},
    {"EBUSY", EBUSY},   {"EPERM", EPERM},   {"EACCES", EACCES}, {"ENODEV", ENODEV},
    {"ENXIO", ENXIO},   {"ENOENT", ENOENT}, {"EFAULT", EFAULT}, {"ENOTTY", ENOTTY},
    {"ETIMEDOUT", ETIMEDOUT}, {"EINTR", EINTR},
};

// Base 0 takes decimal, 0x hexadecimal and leading-zero octal, so "010" is 8. On failure `value`
// keeps what it held, and callers rely on that for their defaults.
bool parseInteger(const std::string& text, long long* value)
{
    // strtoll would read an empty text as 0 without an error, and "open@" would look like a
    // number.
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would be
    // taken for this one.
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0')
        return false;
    *value = parsed;
    return true;
}

// Names are matched first, case and all; otherwise a number from 1 to 4095 is taken. Zero is
// refused because take returns 0 for a call that passes.
bool parseErrno(const std::string& text, int* error)
{
    for (const NamedErrno& e : kErrnos) {
        if (text == e.name) {
            *error = e.value;
            return true;
        }
    }
    long long number = 0;
    if (parseInteger(text, &number) && number > 0 && number < 4096) {
        *error = static_cast<int>(number);
        return true;
    }
    return false;
}

} // namespace

std::string iavRequestName(unsigned long request)
{
    for (const NamedRequest& r : kRequests) {
        if (r.request == request)
            return r.name;
    }
    // An empty name means the request has no row in the table.
    return std::string();
}

bool iavRequestByName(const std::string& name, unsigned long* request)
{
    for (const NamedRequest& r : kRequests) {
        if (name == r.name) {
            *request = r.request;
            return true;
        }
    }
    return false;
}

void IavFailures::add(unsigned long request, int64_t target, int error, unsigned count,
                      unsigned skip)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Order is priority: while an earlier rule matches a call, later ones for it are not reached.
    m_rules.push_back({request, target, error, count, skip});
    m_any = true;
}

void IavFailures::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rules.clear();
    m_any = false;
}

// With skip 2 and remaining 2, calls 1 and 2 pass, 3 and 4 fail, and the rule is erased at the
// fourth, so the fifth passes unless another rule matches.
int IavFailures::take(unsigned long request, int64_t target)
{
    // The anonymous-buffer scan asks 65,535 times at start: no lock while nothing is set.
    if (!m_any.load(std::memory_order_acquire))
        return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < m_rules.size(); ++i) {
        Rule& rule = m_rules[i];
        if (rule.request != request || (rule.target != kIavAnyTarget && rule.target != target))
            continue;
        // A skipped call ends the search too, so it does not count towards a later rule.
        if (rule.skip > 0) {
            --rule.skip;
            return 0;
        }
        // Copied first, since the erase below leaves `rule` dangling.
        const int error = rule.error;
        // A remaining of 0 is tested before the decrement, so an endless rule never wraps round or
        // expires.
        if (rule.remaining != 0 && --rule.remaining == 0) {
            m_rules.erase(m_rules.begin() + static_cast<std::ptrdiff_t>(i));
            // Once the last rule is used up, calls go back to the path without the lock.
            m_any = !m_rules.empty();
        }
        return error;
    }
    return 0;
}

// An unreadable item is reported and skipped, while the others still become rules. Existing rules
// stay.
int IavFailures::addRules(const std::string& rules)
{
    int result = 0;
    std::stringstream in(rules);
    std::string item;
    while (std::getline(in, item, ',')) {
        while (!item.empty() && item.front() == ' ')
            item.erase(item.begin());
        while (!item.empty() && item.back() == ' ')
            item.pop_back();
        if (item.empty())
            continue;

        // The parts are cut off from the right, so what is left at the end is the bare name.
        // "query_buf#2@3:4=EBUSY" gives EBUSY, count 4, call 3 and target 2, leaving "query_buf".
        // Without its optional parts an item fails the next matching call once with EIO, whatever
        // the target.
        std::string rest = item;
        int error = EIO;
        const size_t equals = rest.find('=');
        if (equals != std::string::npos) {
            if (!parseErrno(rest.substr(equals + 1), &error)) {
                std::fprintf(stderr, "sim iav: unknown error in failure item '%s'\n", item.c_str());
                result = -1;
                continue;
            }
            rest.resize(equals);
        }
        long long count = 1;
        const size_t colon = rest.find(':');
        if (colon != std::string::npos) {
            if (!parseInteger(rest.substr(colon + 1), &count) || count < 0) {
                std::fprintf(stderr, "sim iav: bad count in failure item '%s'\n", item.c_str());
                result = -1;
                continue;
            }
            rest.resize(colon);
        }
        long long nth = 1;
        const size_t at = rest.find('@');
        if (at != std::string::npos) {
            if (!parseInteger(rest.substr(at + 1), &nth) || nth < 1) {
                std::fprintf(stderr, "sim iav: bad call number in failure item '%s'\n", item.c_str());
                result = -1;
                continue;
            }
            rest.resize(at);
        }
        long long target = kIavAnyTarget;
        const size_t hash = rest.find('#');
        if (hash != std::string::npos) {
            if (!parseInteger(rest.substr(hash + 1), &target) || target < 0) {
                std::fprintf(stderr, "sim iav: bad target in failure item '%s'\n", item.c_str());
                result = -1;
                continue;
            }
            rest.resize(hash);
        }
        unsigned long request = 0;
        if (!iavRequestByName(rest, &request)) {
            std::fprintf(stderr, "sim iav: unknown request in failure item '%s'\n", item.c_str());
            result = -1;
            continue;
        }
        // Call numbers start at 1 and skips at 0: "@3" lets two calls through.
        add(request, target, error, static_cast<unsigned>(count), static_cast<unsigned>(nth - 1));
    }
    return result;
}

// The old stalls go even when nothing in the new text can be read.
int SensorStalls::set(const std::string& text)
{
    clear();
    int result = 0;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (item.find_first_not_of(' ') == std::string::npos)
            continue;
        const size_t colon = item.find(':');
        long long frame = 0;
        long long milliseconds = 0;
        // A length of 0 is refused because take uses 0 for no stall. Frame 0 is allowed and stalls
        // the sensor before its first frame.
        if (colon == std::string::npos || !parseInteger(item.substr(0, colon), &frame) ||
            !parseInteger(item.substr(colon + 1), &milliseconds) || frame < 0 ||
            milliseconds <= 0) {
            std::fprintf(stderr, "sim iav: sensor stall '%s' is not FRAME:MS\n", item.c_str());
            result = -1;
            continue;
        }
        m_stalls.push_back({static_cast<uint64_t>(frame), milliseconds});
    }
    // take looks only at the next stall, so they must be in frame order. Stalls of the same frame
    // keep their order in the text and follow one another.
    std::stable_sort(m_stalls.begin(), m_stalls.end(),
                     [](const Stall& a, const Stall& b) { return a.frame < b.frame; });
    return result;
}

void SensorStalls::clear()
{
    m_stalls.clear();
    // An old index would pass over the first stalls of a new list.
    m_next = 0;
}

int64_t SensorStalls::take(uint64_t frame)
{
    // A stall is due from its frame onwards, not only at it. With "30:500,10:200", take(12) gives
    // 200 and a second take(12) gives 0, as the next waits for frame 30.
    if (m_next >= m_stalls.size() || frame < m_stalls[m_next].frame)
        return 0;
    return m_stalls[m_next++].milliseconds;
}

} // namespace sim
