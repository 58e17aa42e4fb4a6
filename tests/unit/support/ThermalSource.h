// The thermal image source's side of the feed's connection in a test: a listening socket
// on loopback (of the test's own network namespace) that the client is moved to.
#pragma once

#include "thermal/ThermalClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// The source's side: a listening socket on loopback whose port the client is moved to.
class ThermalSource {
public:
    ThermalSource()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(m_listener, 4), 0);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        ::setenv(thermal::ThermalClient::kPortSetting, std::to_string(m_port).c_str(), 1);
    }
    ~ThermalSource()
    {
        closeListener();
        ::unsetenv(thermal::ThermalClient::kPortSetting);
    }
    // The next connection, -1 when none comes within `ms`.
    int accept(int ms = 3000)
    {
        pollfd waiting{m_listener, POLLIN, 0};
        if (::poll(&waiting, 1, ms) != 1)
            return -1;
        return ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    // Connections are refused from now on.
    void closeListener()
    {
        if (m_listener >= 0)
            ::close(m_listener);
        m_listener = -1;
    }
    int port() const { return m_port; }

private:
    int m_listener = -1;
    int m_port = 0;
};

// Sends all `length` first bytes of `bytes`.
inline void sendAll(int fd, const std::vector<uint8_t>& bytes, size_t length)
{
    size_t sent = 0;
    while (sent < length) {
        const ssize_t n = ::send(fd, bytes.data() + sent, length - sent, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        sent += static_cast<size_t>(n);
    }
}
