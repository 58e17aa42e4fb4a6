// Stream channel sends of the simulated camera: a share of the datagrams is lost on
// request, as on a congested link, before the kernel sees them.
#include "platform/Datagrams.h"
#include "sim/StreamDrop.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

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

size_t lengthOf(const msghdr& message)
{
    size_t length = 0;
    for (size_t i = 0; i < message.msg_iovlen; ++i)
        length += message.msg_iov[i].iov_len;
    return length;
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

// UDP segmentation offload: a run of datagrams of one length (the last may be shorter)
// goes to the kernel as one message that it cuts into them, so the stack is walked once
// per run rather than once per datagram. Kernels without it refuse the option once; from
// then on every datagram goes alone.
constexpr unsigned kMaxSegments = 64;      // the kernel's limit per message
constexpr size_t kMaxSegmentedBytes = 65000; // one IP packet's worth, with headers to spare
constexpr unsigned kMaxMessages = 64;
constexpr size_t kMaxPieces = 4;
std::atomic<bool> g_segmentsRefused{false};

// Only a UDP socket cuts a message into datagrams; any other takes it whole.
bool isUdp(int fd)
{
    int protocol = 0;
    socklen_t length = sizeof(protocol);
    return ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) == 0 && protocol == IPPROTO_UDP;
}

// sendmmsg's contract for `count` datagrams, at most kMaxMessages of them.
int sendSegmented(int fd, mmsghdr* messages, unsigned count, int flags)
{
    if (g_segmentsRefused.load(std::memory_order_relaxed) || count < 2 || count > kMaxMessages ||
        !isUdp(fd))
        return ::sendmmsg(fd, messages, count, flags);
    mmsghdr grouped[kMaxMessages];
    iovec pieces[kMaxMessages * kMaxPieces];
    alignas(cmsghdr) char control[kMaxMessages][CMSG_SPACE(sizeof(uint16_t))];
    unsigned firstOf[kMaxMessages + 1];
    unsigned groups = 0;
    size_t used = 0;
    for (unsigned i = 0; i < count;) {
        const size_t segment = lengthOf(messages[i].msg_hdr);
        unsigned j = i;
        size_t total = 0;
        while (j < count && j - i < kMaxSegments) {
            const msghdr& next = messages[j].msg_hdr;
            const size_t length = lengthOf(next);
            if (length > segment || total + length > kMaxSegmentedBytes || next.msg_iovlen > kMaxPieces ||
                next.msg_controllen != 0 || next.msg_namelen != messages[i].msg_hdr.msg_namelen ||
                std::memcmp(next.msg_name, messages[i].msg_hdr.msg_name, next.msg_namelen) != 0)
                break;
            total += length;
            ++j;
            if (length < segment)
                break;
        }
        if (j == i)
            j = i + 1; // a datagram that fits no run goes alone
        mmsghdr& group = grouped[groups];
        group = mmsghdr{};
        firstOf[groups] = i;
        if (j - i == 1) {
            group.msg_hdr = messages[i].msg_hdr;
        } else {
            group.msg_hdr.msg_name = messages[i].msg_hdr.msg_name;
            group.msg_hdr.msg_namelen = messages[i].msg_hdr.msg_namelen;
            group.msg_hdr.msg_iov = pieces + used;
            for (unsigned k = i; k < j; ++k) {
                for (size_t p = 0; p < messages[k].msg_hdr.msg_iovlen; ++p)
                    pieces[used++] = messages[k].msg_hdr.msg_iov[p];
            }
            group.msg_hdr.msg_iovlen = static_cast<size_t>(pieces + used - group.msg_hdr.msg_iov);
            group.msg_hdr.msg_control = control[groups];
            group.msg_hdr.msg_controllen = sizeof(control[groups]);
            cmsghdr* header = CMSG_FIRSTHDR(&group.msg_hdr);
            header->cmsg_level = SOL_UDP;
            header->cmsg_type = UDP_SEGMENT;
            header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const uint16_t size = static_cast<uint16_t>(segment);
            std::memcpy(CMSG_DATA(header), &size, sizeof(size));
        }
        ++groups;
        i = j;
    }
    firstOf[groups] = count;
    const int sent = ::sendmmsg(fd, grouped, groups, flags);
    if (sent <= 0) {
        if (sent < 0 && (errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP || errno == EIO) &&
            !g_segmentsRefused.exchange(true))
            return ::sendmmsg(fd, messages, count, flags);
        return sent;
    }
    for (unsigned g = 0; g < static_cast<unsigned>(sent); ++g) {
        for (unsigned k = firstOf[g]; k < firstOf[g + 1]; ++k)
            messages[k].msg_len = static_cast<unsigned>(lengthOf(messages[k].msg_hdr));
    }
    return static_cast<int>(firstOf[sent]);
}

} // namespace

} // namespace sim

namespace platform {

int sendStreamDatagrams(int fd, mmsghdr* messages, unsigned count, int flags)
{
    sim::readEnvironment();
    // A lost datagram counts as taken, as the kernel's own drops below a socket do; the
    // ones around it go out in runs.
    unsigned done = 0;
    while (done < count) {
        if (sim::dropNext()) {
            messages[done].msg_len = static_cast<unsigned>(sim::lengthOf(messages[done].msg_hdr));
            ++done;
            continue;
        }
        unsigned run = 1;
        while (done + run < count && !sim::dropNext())
            ++run;
        // The datagram that ended the run (when one did) is already lost.
        const bool lostAfter = done + run < count;
        const int sent = sim::sendSegmented(fd, messages + done, run, flags);
        if (sent < 0)
            return done > 0 ? static_cast<int>(done) : -1;
        done += static_cast<unsigned>(sent);
        if (static_cast<unsigned>(sent) < run)
            return static_cast<int>(done);
        if (lostAfter) {
            messages[done].msg_len = static_cast<unsigned>(sim::lengthOf(messages[done].msg_hdr));
            ++done;
        }
    }
    return static_cast<int>(done);
}

} // namespace platform
