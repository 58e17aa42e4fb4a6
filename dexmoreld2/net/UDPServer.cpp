// UDP socket set-up and the receive loop of the GigE Vision channels.
#include "net/UDPServer.h"

#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/Datagrams.h"
#include "platform/UniqueFd.h"
#include "platform/ThreadName.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

UDPServer::UDPServer() = default;

UDPServer::~UDPServer()
{
    // Derived classes stop in their own destructors, while onReceive() still has an
    // object to run on; this only catches a server nobody stopped.
    Stop();
}

int UDPServer::Start(uint16_t port)
{
    Stop();
    if (!m_stopWake.valid()) {
        dlog::print("[ERROR] no descriptor to stop the receive thread with");
        return -1;
    }

    platform::UniqueFd owner(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    const int fd = owner.get();
    if (fd < 0) {
        dlog::print("[ERROR] socket() failed");
        return -1;
    }
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    const int receiveBuffer = kReceiveBufferBytes;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer)) != 0)
        DLOG_ERROR_REPORT(errno);
    if (::setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &m_priority, sizeof(m_priority)) < 0)
        DLOG_ERROR_REPORT(errno);
    int sendBuffer = 0;
    socklen_t optionLength = sizeof(sendBuffer);
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &optionLength) == 0)
        dlog::print("[INFO] send buffer len = %d\n", sendBuffer);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        dlog::print("[ERROR] bind failed");
        DLOG_ERROR_REPORT(error);
        return -1;
    }
    sockaddr_in bound{};
    socklen_t boundLength = sizeof(bound);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0)
        m_boundPort = ntohs(bound.sin_port);
    else
        m_boundPort = port;

    // Senders on other threads read the number; closeSocket() closes it.
    m_socket = owner.release();
    m_stopWake.clear();
    m_running = true;
    dlog::print("server initialized");
    m_thread = std::thread(&UDPServer::recvLoop, this);
    return 0;
}

void UDPServer::haltReceiving()
{
    if (!m_running.exchange(false))
        return;
    // Sends on the socket still work until closeSocket().
    m_stopWake.signal();
    if (m_thread.joinable())
        m_thread.join();
}

void UDPServer::closeSocket()
{
    if (m_running)
        return; // the receive thread still uses it
    const int fd = m_socket.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

void UDPServer::Stop()
{
    haltReceiving();
    closeSocket();
}

int UDPServer::SetBroadcast(bool enable)
{
    m_broadcast = enable ? 1 : 0;
    if (::setsockopt(m_socket, SOL_SOCKET, SO_BROADCAST, &m_broadcast, sizeof(m_broadcast)) != 0) {
        DLOG_ERROR_REPORT(errno);
        return -1;
    }
    return 0;
}

ssize_t UDPServer::sendTo(const void* data, size_t length, const sockaddr_in& to)
{
    const int fd = m_socket;
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    return ::sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                    sizeof(to));
}

int UDPServer::sendMany(mmsghdr* messages, unsigned count)
{
    const int fd = m_socket;
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    return platform::sendStreamDatagrams(fd, messages, count, MSG_NOSIGNAL);
}

int64_t UDPServer::monotonicArrivalNs(int64_t stampRealtimeNs, int64_t realtimeNowNs, int64_t monotonicNowNs)
{
    const int64_t waited = std::max<int64_t>(realtimeNowNs - stampRealtimeNs, 0);
    return std::max<int64_t>(monotonicNowNs - waited, 1);
}

void UDPServer::recvLoop()
{
    platform::nameThisThread(m_threadName);
    // One buffer for the life of the thread; a longer datagram arrives cut to its size.
    uint8_t buffer[kMaxDatagram];
    const int fd = m_socket;
    while (m_running) {
        pollfd waiting[2] = {{fd, POLLIN, 0}, m_stopWake.pollEntry()};
        if (::poll(waiting, 2, -1) <= 0 || waiting[0].revents == 0)
            continue;
        sockaddr_in sender{};
        socklen_t senderLength = sizeof(sender);
        // Never blocks: the kernel may drop the datagram that poll() reported (a bad
        // checksum), and a blocked receive would not see the stop event.
        const ssize_t received = ::recvfrom(fd, buffer, sizeof(buffer), MSG_DONTWAIT,
                                            reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (received <= 0 || !m_running)
            continue;
        // A datagram may wait in the socket while the previous one is handled: when it
        // came in tells a handler more than when it is read.
        timespec stamp{};
        m_arrivalNs = 0;
        if (::ioctl(fd, SIOCGSTAMPNS, &stamp) == 0) {
            // The stamp is the system's wall clock, whatever clock the platform runs on.
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME, &now);
            m_arrivalNs = monotonicArrivalNs(int64_t(stamp.tv_sec) * 1000000000 + stamp.tv_nsec,
                                             int64_t(now.tv_sec) * 1000000000 + now.tv_nsec,
                                             platform::monotonicNs());
        }
        onReceive(buffer, static_cast<int>(received), sender, senderLength);
    }
}
