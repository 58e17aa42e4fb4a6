// The pipe client against a listener whose queue is full: a request waits for room within
// the client's bound and is answered once the daemon reads again; past the bound it fails,
// and the next request goes out once there is room.
#include "pipe/AmbaProxy.h"
#include "pipe/PipeProtocol.h"
#include "platform/Root.h"
#include "platform/UniqueFd.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

using namespace pipe_protocol;

namespace {

constexpr const char* kClientPath = "/tmp/proxy_full_queue";
constexpr uint32_t kWidthRegister = 0x11014;
constexpr uint32_t kWidth = 1920;

sockaddr_un cameraAddress(const char* cameraPath)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    platform::rootSocketPath(cameraPath, address.sun_path, sizeof(address.sun_path));
    return address;
}

// A listener at the pipe's path that reads only when told to, its queue filled to the
// kernel's bound by datagrams of another sender, as a daemon that is busy elsewhere leaves it.
class StalledListener {
public:
    StalledListener()
    {
        const sockaddr_un address = cameraAddress(PIPE_LISTENER_PATH);
        ::unlink(address.sun_path);
        m_listener.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        m_filler.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        m_ok = m_listener && m_filler &&
               ::bind(m_listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
               ::connect(m_filler.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        while (m_ok && ::send(m_filler.get(), "f", 1, MSG_DONTWAIT) == 1)
            ++m_queued;
    }

    bool ok() const { return m_ok && m_queued > 0; }

    // Whether a datagram of yet another sender is refused for want of room.
    bool full() const
    {
        platform::UniqueFd other(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const sockaddr_un address = cameraAddress(PIPE_LISTENER_PATH);
        const ssize_t sent = ::sendto(other.get(), "o", 1, MSG_DONTWAIT,
                                      reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        return sent < 0 && errno == EAGAIN;
    }

    // Reads every datagram queued now; the number that came from the client's path.
    int drainCountingRequests()
    {
        int requests = 0;
        PipeHeader header{};
        sockaddr_un from{};
        while (receive(0, &header, &from) > 0)
            requests += isClient(from) ? 1 : 0;
        return requests;
    }

    // Reads until the client's register read arrives (within `waitMs`) and answers it the
    // way the daemon does; false when none came.
    bool answerRead(int waitMs)
    {
        PipeHeader header{};
        sockaddr_un from{};
        while (receive(waitMs, &header, &from) > 0) {
            if (!isClient(from) || header.command != PIPE_CMD_READ_REGISTER)
                continue;
            uint8_t reply[PIPE_HEADER_SIZE + sizeof(kWidth)];
            const PipeHeader ack{PIPE_ACK_READ_REGISTER, header.param1, header.param2};
            std::memcpy(reply, &ack, sizeof(ack));
            std::memcpy(reply + PIPE_HEADER_SIZE, &kWidth, sizeof(kWidth));
            return ::sendto(m_listener.get(), reply, sizeof(reply), 0, reinterpret_cast<const sockaddr*>(&from),
                            sizeof(from)) == static_cast<ssize_t>(sizeof(reply));
        }
        return false;
    }

private:
    ssize_t receive(int waitMs, PipeHeader* header, sockaddr_un* from)
    {
        pollfd waiting{m_listener.get(), POLLIN, 0};
        if (::poll(&waiting, 1, waitMs) <= 0)
            return -1;
        uint8_t buffer[PIPE_MAX_DATAGRAM];
        socklen_t fromLength = sizeof(*from);
        *from = sockaddr_un{};
        const ssize_t got = ::recvfrom(m_listener.get(), buffer, sizeof(buffer), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(from), &fromLength);
        *header = PipeHeader{};
        if (got >= static_cast<ssize_t>(PIPE_HEADER_SIZE))
            std::memcpy(header, buffer, sizeof(*header));
        return got;
    }

    static bool isClient(const sockaddr_un& from)
    {
        return std::strcmp(from.sun_path, cameraAddress(kClientPath).sun_path) == 0;
    }

    platform::UniqueFd m_listener;
    platform::UniqueFd m_filler;
    bool m_ok = false;
    int m_queued = 0;
};

class PipeClientFullQueue : public ::testing::Test {
protected:
    TempRoot m_root;
    StalledListener m_listener;
    AmbaProxy m_proxy{kClientPath, &platform::videoDriver()};
};

TEST_F(PipeClientFullQueue, ARequestWaitsForRoomAndIsAnsweredWhenTheQueueDrainsInTime)
{
    ASSERT_TRUE(m_listener.ok());
    ASSERT_TRUE(m_listener.full());
    // A bound no loaded machine reaches; the listener reads again well within it.
    m_proxy.setReplyTimeout(10000);
    std::thread daemon([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(m_listener.answerRead(10000));
    });
    uint32_t width = 0;
    EXPECT_EQ(m_proxy.Read(kWidthRegister, &width, sizeof(width)), 0);
    EXPECT_EQ(width, kWidth);
    daemon.join();
}

TEST_F(PipeClientFullQueue, PastTheBoundTheRequestFailsAndTheNextOneGoesOutOnceThereIsRoom)
{
    ASSERT_TRUE(m_listener.ok());
    ASSERT_TRUE(m_listener.full());
    m_proxy.setReplyTimeout(150);
    uint32_t width = 7;
    testing::internal::CaptureStdout();
    EXPECT_EQ(m_proxy.Read(kWidthRegister, &width, sizeof(width)), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("AmbaProxy::Read() error"), std::string::npos);
    EXPECT_EQ(width, 7u) << "nothing is filled in";
    EXPECT_FALSE(m_proxy.isOpen()) << "a request that could not be sent closes the client";
    EXPECT_EQ(m_listener.drainCountingRequests(), 0) << "the request never reached the queue";

    m_proxy.setReplyTimeout(10000);
    std::thread daemon([this] { EXPECT_TRUE(m_listener.answerRead(10000)); });
    EXPECT_EQ(m_proxy.Read(kWidthRegister, &width, sizeof(width)), 0);
    EXPECT_EQ(width, kWidth);
    daemon.join();
}

} // namespace
