// The simulated camera's loss knob for its stream channel: a share of the datagrams is
// lost on request, as on a congested link, before the kernel sees them (the platform's
// send, host/Datagrams.cpp, asks it datagram by datagram).
#include "platform/Datagrams.h"
#include "sim/StreamDrop.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace sim {

namespace {

constexpr const char* kDropVariable = "DEXMOREL_SIM_GVSP_DROP";

// The rule as a threshold on a 64-bit hash, so the send path reads two atomics.
std::atomic<uint64_t> g_threshold{0};
std::atomic<uint64_t> g_seed{1};
std::atomic<uint64_t> g_seen{0};
std::atomic<uint64_t> g_dropped{0};
std::once_flag g_fromEnvironment;

uint64_t thresholdFor(double ratio)
{
    if (ratio <= 0.0)
        return 0;
    if (ratio >= 1.0)
        return UINT64_MAX;
    return static_cast<uint64_t>(ratio * 18446744073709551615.0);
}

// splitmix64: datagram n of a run is lost or not by its number alone.
uint64_t mix(uint64_t value)
{
    value += 0x9E3779B97F4A7C15ull;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    return value ^ (value >> 31);
}

void readEnvironment()
{
    std::call_once(g_fromEnvironment, [] {
        const char* text = std::getenv(kDropVariable);
        if (text == nullptr || *text == '\0')
            return;
        StreamDropRule rule;
        if (parseStreamDrop(text, &rule) != 0) {
            std::fprintf(stderr, "sim: %s=\"%s\" not understood (RATIO or RATIO:SEED)\n",
                         kDropVariable, text);
            return;
        }
        std::fprintf(stderr, "sim: stream channel loses %.4f of its datagrams (seed %llu)\n",
                     rule.ratio, static_cast<unsigned long long>(rule.seed));
        g_seed = rule.seed;
        g_threshold = thresholdFor(rule.ratio);
    });
}

bool dropNext()
{
    const uint64_t n = g_seen.fetch_add(1, std::memory_order_relaxed);
    const uint64_t threshold = g_threshold.load(std::memory_order_relaxed);
    if (threshold == 0)
        return false;
    if (mix(n ^ mix(g_seed.load(std::memory_order_relaxed))) > threshold)
        return false;
    g_dropped.fetch_add(1, std::memory_order_relaxed);
    return true;
}

} // namespace

int parseStreamDrop(const char* text, StreamDropRule* rule)
{
    if (text == nullptr || rule == nullptr)
        return -1;
    char* end = nullptr;
    errno = 0;
    const double ratio = std::strtod(text, &end);
    if (end == text || errno != 0 || !(ratio >= 0.0 && ratio <= 1.0))
        return -1;
    uint64_t seed = 1;
    if (*end == ':') {
        const char* digits = end + 1;
        if (*digits < '0' || *digits > '9')
            return -1;
        seed = std::strtoull(digits, &end, 10);
        if (errno != 0)
            return -1;
    }
    if (*end != '\0')
        return -1;
    rule->ratio = ratio;
    rule->seed = seed;
    return 0;
}

void setStreamDrop(const StreamDropRule& rule)
{
    readEnvironment(); // so that a later first send does not put the environment's back
    g_threshold = 0;
    g_seen = 0;
    g_dropped = 0;
    g_seed = rule.seed;
    g_threshold = thresholdFor(rule.ratio);
}

uint64_t streamDatagramsDropped()
{
    return g_dropped;
}

uint64_t streamDatagramsSeen()
{
    return g_seen;
}

namespace {

// The knob as the platform's send sees it.
class SimulatedLoss final : public platform::DatagramLoss {
public:
    bool loseNext() override { return dropNext(); }
};

SimulatedLoss g_loss;

} // namespace

} // namespace sim

namespace platform {

DatagramLoss* streamDatagramLoss()
{
    sim::readEnvironment();
    return &sim::g_loss;
}

} // namespace platform
