// Line-at-a-time logging with thresholds per category and a rate limit per call site.
#include "log/Log.h"

#include "platform/Clock.h"
#include "platform/Command.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <strings.h>

namespace dlog {

namespace {

constexpr size_t kLineCapacity = 2048;
constexpr const char* kCategoryNames[kCategoryCount] = {
    "app", "pipe", "registers", "service", "control", "capture", "gev", "gvcp",
    "gvsp", "net", "tcp", "rtsp", "debug", "platform", "onvif",
};
constexpr const char* kLevelNames[] = {"debug", "info", "warning", "error"};

// ---------------------------------------------------------------------------------------
// Writing

constexpr size_t kStampLength = 28;  // "YYYYMMDD-hhmmss.nnnnnnnnn | "

size_t timePrefix(char* out, size_t capacity)
{
    const timespec now = platform::realtimeSpec();
    tm local;
    localtime_r(&now.tv_sec, &local);
    const int n = std::snprintf(out, capacity, "%04d%02d%02d-%02d%02d%02d.%09ld | ",
                                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                local.tm_hour, local.tm_min, local.tm_sec, now.tv_nsec);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

size_t prefix(const detail::Line& line, char* out, size_t capacity)
{
    if (line.form == detail::Form::Plain)
        return 0;
    size_t used = timePrefix(out, capacity);
    if (line.form == detail::Form::Leveled)
        used += static_cast<size_t>(std::snprintf(out + used, capacity - used, "%c | ", line.letter));
    return used;
}

// The text of a line, formatted before its prefix so that the rate limit can compare it;
// cut where it would have been cut behind its prefix.
struct Body {
    char text[kLineCapacity];
    size_t length = 0;

    __attribute__((format(printf, 3, 0))) void fill(const detail::Line& line, const char* format, va_list args)
    {
        const size_t room = kLineCapacity - (line.form == detail::Form::Plain     ? 0
                                             : line.form == detail::Form::Stamped ? kStampLength
                                                                                  : kStampLength + 4);
        const int n = std::vsnprintf(text, room, format, args);
        length = n <= 0 ? 0 : static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
    }
};

// Writes the prefix and `body` as one line in one write, a newline added when it has none.
void emit(const detail::Line& line, const Body& body)
{
    char text[kLineCapacity];
    size_t used = prefix(line, text, sizeof(text));
    const size_t copied = body.length < sizeof(text) - used ? body.length : sizeof(text) - used - 1;
    std::memcpy(text + used, body.text, copied);
    used += copied;
    if (used == 0 || text[used - 1] != '\n') {
        if (used + 1 >= sizeof(text))
            used = sizeof(text) - 2;
        text[used++] = '\n';
    }
    std::fwrite(text, 1, used, stdout);
    std::fflush(stdout);
}

__attribute__((format(printf, 2, 3))) Body bodyOf(const detail::Line& line, const char* format, ...)
{
    Body body;
    va_list args;
    va_start(args, format);
    body.fill(line, format, args);
    va_end(args);
    return body;
}

// One line of `line`, subject to its threshold and limit.
__attribute__((format(printf, 2, 3))) void writeLimited(const detail::Line& line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    detail::write(line, format, args);
    va_end(args);
}

// ---------------------------------------------------------------------------------------
// Rate limit: for each call site, a run of lines of the same text spends a token bucket
// whose tokens are counted in nanoseconds of credit; another text starts a new run.

constexpr int64_t kLineCostNs = 1000000000;  // one line a second, once the burst is spent
constexpr int64_t kBurstCreditNs = kLineCostNs * kBurstLines;
constexpr size_t kSites = 1024;  // a power of two, well above the call sites of the tree

struct Site {
    std::atomic<uint64_t> key{0};
    std::mutex mutex;
    uint64_t textHash = 0;  // of the run's text; 0: no line yet
    int64_t creditNs = 0;
    int64_t lastNs = 0;
    uint32_t suppressed = 0;
};

Site g_sites[kSites];

uint64_t mix(uint64_t value)
{
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdull;
    value ^= value >> 33;
    value *= 0xc4ceb9fe1a85ec53ull;
    return value ^ (value >> 33);
}

uint64_t hashOf(const Body& body)
{
    uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
    for (size_t i = 0; i < body.length; ++i)
        hash = (hash ^ static_cast<unsigned char>(body.text[i])) * 0x100000001b3ull;
    return hash != 0 ? hash : 1;
}

// The slot of a call site, claimed on its first line; nullptr when the table is full
// (the site is then not limited).
Site* siteOf(const void* returnAddress, const char* format)
{
    uint64_t key = mix(reinterpret_cast<uintptr_t>(returnAddress)) ^ mix(reinterpret_cast<uintptr_t>(format) + 1);
    if (key == 0)
        key = 1;
    for (size_t i = 0; i < kSites; ++i) {
        Site& site = g_sites[(key + i) & (kSites - 1)];
        uint64_t held = site.key.load(std::memory_order_acquire);
        if (held == 0 && site.key.compare_exchange_strong(held, key, std::memory_order_acq_rel))
            return &site;
        if (held == key)
            return &site;
    }
    return nullptr;
}

// Whether the site may write a line whose text hashes to `hash` now; `suppressed` gets
// the lines it did not write since its last one.
bool admit(Site& site, uint64_t hash, uint32_t* suppressed)
{
    const int64_t now = platform::monotonicNs();
    std::lock_guard<std::mutex> lock(site.mutex);
    // A clock that went back is another clock (a test installed one): a fresh start.
    if (hash != site.textHash || now < site.lastNs) {
        site.textHash = hash;
        site.creditNs = kBurstCreditNs;
    } else {
        site.creditNs += now - site.lastNs;
        if (site.creditNs > kBurstCreditNs)
            site.creditNs = kBurstCreditNs;
    }
    site.lastNs = now;
    if (site.creditNs < kLineCostNs) {
        ++site.suppressed;
        return false;
    }
    site.creditNs -= kLineCostNs;
    *suppressed = site.suppressed;
    site.suppressed = 0;
    return true;
}

} // namespace

void resetRateLimit()
{
    for (Site& site : g_sites) {
        std::lock_guard<std::mutex> lock(site.mutex);
        site.textHash = 0;
        site.creditNs = 0;
        site.lastNs = 0;
        site.suppressed = 0;
    }
}

namespace {

// ---------------------------------------------------------------------------------------
// Thresholds

std::atomic<uint8_t> g_thresholds[kCategoryCount];
std::mutex g_configureMutex;

bool sameWord(const char* begin, const char* end, const char* word)
{
    const size_t length = static_cast<size_t>(end - begin);
    return std::strlen(word) == length && strncasecmp(begin, word, length) == 0;
}

template <size_t N>
int indexOf(const char* const (&names)[N], const char* begin, const char* end)
{
    for (size_t i = 0; i < N; ++i) {
        if (sameWord(begin, end, names[i]))
            return static_cast<int>(i);
    }
    return -1;
}

void trim(const char** begin, const char** end)
{
    while (*begin != *end && (**begin == ' ' || **begin == '\t'))
        ++*begin;
    while (*end != *begin && (*(*end - 1) == ' ' || *(*end - 1) == '\t'))
        --*end;
}

void reportBadEntry(const char* what, const char* begin, const char* end)
{
    const detail::Line line{Category::App, Level::Warning, detail::Form::Leveled, 'W', nullptr};
    emit(line, bodyOf(line, "log setting: %s in \"%.*s\", entry skipped", what, static_cast<int>(end - begin), begin));
}

int apply(const char* setting)
{
    uint8_t levels[kCategoryCount] = {};
    bool named[kCategoryCount] = {};
    uint8_t others = static_cast<uint8_t>(Level::Info);
    int result = 0;
    for (const char* entry = setting != nullptr ? setting : ""; *entry != '\0';) {
        const char* entryEnd = std::strchr(entry, ',');
        if (entryEnd == nullptr)
            entryEnd = entry + std::strlen(entry);
        const char* begin = entry;
        const char* end = entryEnd;
        entry = *entryEnd == ',' ? entryEnd + 1 : entryEnd;
        trim(&begin, &end);
        if (begin == end)
            continue;
        const void* colon = std::memchr(begin, ':', static_cast<size_t>(end - begin));
        const char* nameEnd = colon != nullptr ? static_cast<const char*>(colon) : end;
        const char* levelBegin = colon != nullptr ? nameEnd + 1 : end;
        const char* levelEnd = end;
        trim(&begin, &nameEnd);
        trim(&levelBegin, &levelEnd);
        const int level = colon == nullptr ? static_cast<int>(Level::Debug) : indexOf(kLevelNames, levelBegin, levelEnd);
        const bool all = sameWord(begin, nameEnd, "*");
        const int category = all ? 0 : indexOf(kCategoryNames, begin, nameEnd);
        if (category < 0 || level < 0) {
            reportBadEntry(category < 0 ? "unknown category" : "unknown level (debug, info, warning, error)",
                           begin, end);
            result = -EINVAL;
            continue;
        }
        if (all) {
            others = static_cast<uint8_t>(level);
        } else {
            levels[category] = static_cast<uint8_t>(level);
            named[category] = true;
        }
    }
    std::lock_guard<std::mutex> lock(g_configureMutex);
    for (unsigned i = 0; i < kCategoryCount; ++i)
        g_thresholds[i].store(named[i] ? levels[i] : others, std::memory_order_relaxed);
    return result;
}

// The start's setting, before the first line and before any later setting.
void configureAtStart()
{
    static const bool configured = (apply(std::getenv("DEXMOREL_LOG")), true);
    (void)configured;
}

} // namespace

const char* categoryName(Category category)
{
    const unsigned index = static_cast<unsigned>(category);
    return index < kCategoryCount ? kCategoryNames[index] : nullptr;
}

int configure(const char* setting)
{
    configureAtStart();
    return apply(setting);
}

Level threshold(Category category)
{
    configureAtStart();
    const unsigned index = static_cast<unsigned>(category);
    if (index >= kCategoryCount)
        return Level::Info;
    return static_cast<Level>(g_thresholds[index].load(std::memory_order_relaxed));
}

bool enabled(Category category, Level level)
{
    return level >= threshold(category);
}

namespace detail {

Level levelOfLetter(char letter)
{
    switch (letter) {
    case 'D':
        return Level::Debug;
    case 'W':
        return Level::Warning;
    case 'C':
    case 'E':
        return Level::Error;
    default:
        return Level::Info;
    }
}

void write(const Line& line, const char* format, va_list args)
{
    if (!enabled(line.category, line.level))
        return;
    Site* site = line.site != nullptr ? siteOf(line.site, format) : nullptr;
    uint32_t suppressed = 0;
    Body body;
    if (line.anyArguments) {
        // Its lines count as one text: the limit needs no line made, and a site that
        // writes a full queue on every frame formats nothing while it is held back.
        if (site != nullptr && !admit(*site, 1, &suppressed))
            return;
        body.fill(line, format, args);
    } else {
        body.fill(line, format, args);
        if (site != nullptr && !admit(*site, hashOf(body), &suppressed))
            return;
    }
    if (suppressed > 0)
        emit(line, bodyOf(line, "... (%u similar lines suppressed)", suppressed));
    emit(line, body);
}

void writeError(const Line& line, int error, int sourceLine, const char* function, const char* file)
{
    char reason[128];
    const char* message = strerror_r(error, reason, sizeof(reason));
    writeLimited(line, "[ERROR] : %s (code %d) Line=%d, Function=%s, File=%s \n", message, error, sourceLine,
                 function, file);
}

} // namespace detail

namespace {

// The command runner's lines join the log: the lines it runs as debug lines (a checker
// polls a tool every second, for ever) unless they were announced (information lines),
// its failures as warnings; all in the platform's category and under its rate limit.
void logCommandLine(platform::CommandLine kind, const char* text)
{
    static const char kRunSite = 0;
    static const char kAnnouncedSite = 0;
    static const char kFailureSite = 0;
    const detail::Line line =
        kind == platform::CommandLine::kRun
            ? detail::Line{Category::Platform, Level::Debug, detail::Form::Leveled, 'D', &kRunSite}
        : kind == platform::CommandLine::kAnnounced
            ? detail::Line{Category::Platform, Level::Info, detail::Form::Leveled, 'I', &kAnnouncedSite}
            : detail::Line{Category::Platform, Level::Warning, detail::Form::Leveled, 'W', &kFailureSite};
    writeLimited(line, "%s", text);
}

[[maybe_unused]] const bool g_commandLinesLogged = (platform::setCommandLogger(&logCommandLine), true);

} // namespace

} // namespace dlog
