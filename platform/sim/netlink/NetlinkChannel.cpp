// The daemon's end of the AAA channel on the host: a unix datagram socket whose peer is
// the simulated driver. The messages are the camera's, byte for byte.
#include "platform/Netlink.h"
#include "sim/NetlinkDriver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace platform {

NetlinkAaaMessage makeNetlinkMessage(uint32_t pid, uint32_t command, uint8_t status, uint8_t kind, uint8_t direction)
{
    NetlinkAaaMessage message;
    std::memset(&message, 0, sizeof(message));
    message.header.length = kNetlinkMessageLength;
    message.header.senderPid = pid;
    message.payload.pid = pid;
    message.payload.command = command;
    message.payload.status = status;
    message.payload.port = kNetlinkAaaPort;
    message.payload.kind = kind;
    message.payload.direction = direction;
    return message;
}

size_t decodeNetlinkMessage(const void* bytes, size_t length, NetlinkAaaMessage* message)
{
    std::memset(message, 0, sizeof(*message));
    size_t copied = std::min(length, sizeof(*message));
    if (copied > 0)
        std::memcpy(message, bytes, copied);
    return copied;
}

NetlinkChannel::~NetlinkChannel()
{
    close();
}

int NetlinkChannel::open(uint32_t pid)
{
    if (m_fd)
        return -EISCONN;
    int fd = -1;
    int rc = sim::NetlinkDriver::instance().attach(pid, &fd);
    if (rc < 0)
        return rc;
    m_fd.reset(fd);
    m_pid = pid;
    return 0;
}

void NetlinkChannel::close()
{
    if (!m_fd)
        return;
    sim::NetlinkDriver::instance().detach(m_fd.get());
    m_fd.reset();
    m_pid = 0;
}

int NetlinkChannel::send(const void* bytes, size_t length)
{
    if (!m_fd)
        return -EBADF;
    if (::send(m_fd.get(), bytes, length, MSG_NOSIGNAL) < 0)
        return -errno;
    return 0;
}

int NetlinkChannel::receive(void* buffer, size_t capacity, int timeoutMs, uint32_t* senderPid, int wakeFd)
{
    if (!m_fd)
        return -EBADF;
    const int injected = sim::NetlinkDriver::instance().takeReceiveFailure();
    if (injected != 0)
        return -injected;
    // A negative descriptor (no wake asked for) is left out of the wait by poll() itself.
    pollfd entries[3] = {{m_fd.get(), POLLIN, 0},
                         {sim::NetlinkDriver::instance().receiveFailureFd(), POLLIN, 0},
                         {wakeFd, POLLIN, 0}};
    const int ready = ::poll(entries, 3, timeoutMs);
    if (ready < 0)
        return -errno;
    if (const int failure = sim::NetlinkDriver::instance().takeReceiveFailure(); failure != 0)
        return -failure;
    if (ready == 0)
        return -ETIMEDOUT;
    if (entries[0].revents == 0)
        return -EINTR;
    // The simulated driver puts the sender's port id in front of each message, where the
    // kernel reports it in the source address.
    uint32_t sender = 0;
    iovec parts[2] = {{&sender, sizeof(sender)}, {buffer, capacity}};
    msghdr header{};
    header.msg_iov = parts;
    header.msg_iovlen = 2;
    ssize_t length = ::recvmsg(m_fd.get(), &header, MSG_DONTWAIT);
    if (length < 0)
        return errno == EAGAIN ? -ETIMEDOUT : -errno;
    if (static_cast<size_t>(length) < sizeof(sender))
        return -EPROTO;
    if (senderPid != nullptr)
        *senderPid = sender;
    return static_cast<int>(static_cast<size_t>(length) - sizeof(sender));
}

} // namespace platform
