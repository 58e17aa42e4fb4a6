// The stream channel's datagram send: runs of equal datagrams go to the kernel as one
// segmented message each, and a loss the implementation library puts in force takes its
// share of them before the kernel sees them.
#include "platform/Datagrams.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

namespace platform {

namespace {

// UDP segmentation offload: a run of datagrams of one length (the last may be shorter)
// goes to the kernel as one message that it cuts into them, so the stack is walked once
// per run rather than once per datagram. Kernels without it refuse the option once; from
// then on every datagram goes alone.
constexpr unsigned kMaxSegments = 64;        // the kernel's limit per message
constexpr size_t kMaxSegmentedBytes = 65000; // one IP packet's worth, with headers to spare
constexpr unsigned kMaxMessages = 64;
constexpr size_t kMaxPieces = 4;
std::atomic<bool> g_segmentsRefused{false};

size_t lengthOf(const msghdr& message)
{
    size_t length = 0;
    for (size_t i = 0; i < message.msg_iovlen; ++i)
        length += message.msg_iov[i].iov_len;
    return length;
}

// Only a UDP socket cuts a message into datagrams; any other takes it whole.
bool isUdp(int fd)
{
    int protocol = 0;
    socklen_t length = sizeof(protocol);
    return ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) == 0 && protocol == IPPROTO_UDP;
}

// How many of messages[first..count) make one run: same peer, no control data of their
// own, the first one's length but for a shorter last, within the kernel's limits.
unsigned runLength(const mmsghdr* messages, unsigned first, unsigned count)
{
    const msghdr& head = messages[first].msg_hdr;
    const size_t segment = lengthOf(head);
    unsigned end = first;
    size_t total = 0;
    while (end < count && end - first < kMaxSegments) {
        const msghdr& next = messages[end].msg_hdr;
        const size_t length = lengthOf(next);
        if (length > segment || total + length > kMaxSegmentedBytes || next.msg_iovlen > kMaxPieces ||
            next.msg_controllen != 0 || next.msg_namelen != head.msg_namelen ||
            std::memcmp(next.msg_name, head.msg_name, next.msg_namelen) != 0)
            break;
        total += length;
        ++end;
        if (length < segment)
            break;
    }
    return end > first ? end - first : 1; // a datagram that fits no run goes alone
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
        const unsigned run = runLength(messages, i, count);
        mmsghdr& group = grouped[groups];
        group = mmsghdr{};
        firstOf[groups] = i;
        if (run == 1) {
            group.msg_hdr = messages[i].msg_hdr;
        } else {
            group.msg_hdr.msg_name = messages[i].msg_hdr.msg_name;
            group.msg_hdr.msg_namelen = messages[i].msg_hdr.msg_namelen;
            group.msg_hdr.msg_iov = pieces + used;
            for (unsigned k = i; k < i + run; ++k) {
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
            const uint16_t size = static_cast<uint16_t>(lengthOf(messages[i].msg_hdr));
            std::memcpy(CMSG_DATA(header), &size, sizeof(size));
        }
        ++groups;
        i += run;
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

void countAsTaken(mmsghdr& message)
{
    message.msg_len = static_cast<unsigned>(lengthOf(message.msg_hdr));
}

} // namespace

int sendStreamDatagrams(int fd, mmsghdr* messages, unsigned count, int flags)
{
    DatagramLoss* loss = streamDatagramLoss();
    if (loss == nullptr)
        return sendSegmented(fd, messages, count, flags);
    // A lost datagram counts as taken, as the kernel's own drops below a socket do; the
    // ones around it go out in runs.
    unsigned done = 0;
    while (done < count) {
        if (loss->loseNext()) {
            countAsTaken(messages[done++]);
            continue;
        }
        unsigned run = 1;
        while (done + run < count && !loss->loseNext())
            ++run;
        // The datagram that ended the run (when one did) is already lost.
        const bool lostAfter = done + run < count;
        const int sent = sendSegmented(fd, messages + done, run, flags);
        if (sent < 0)
            return done > 0 ? static_cast<int>(done) : -1;
        done += static_cast<unsigned>(sent);
        if (static_cast<unsigned>(sent) < run)
            return static_cast<int>(done);
        if (lostAfter)
            countAsTaken(messages[done++]);
    }
    return static_cast<int>(done);
}

} // namespace platform
