// Socket tests run in a network namespace of their own with only loopback up, so they
// never listen on, or send to, the machine's interfaces. Needs root; without it the
// tests that use it are skipped.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace test_support {

inline ino_t networkNamespaceInode()
{
    struct stat info {};
    if (::stat("/proc/self/ns/net", &info) != 0)
        return 0;
    return info.st_ino;
}

// Moves this thread (and every thread it starts later) into a fresh namespace once per
// process and brings its loopback up. False when that is not possible.
inline bool enterPrivateNetwork()
{
    static int state = -1;
    if (state >= 0)
        return state == 1;
    state = 0;
    const ino_t before = networkNamespaceInode();
    if (before == 0 || ::unshare(CLONE_NEWNET) != 0)
        return false;
    // Only ever touch an interface of the namespace just made.
    if (networkNamespaceInode() == before)
        return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) == 0)
            state = 1;
    }
    ::close(fd);
    return state == 1;
}

// Holds the calling thread's network namespace and takes the thread back there when it
// ends, for a case that moves into a namespace of its own: the cases after it find the
// process where it was.
class NetworkNamespaceReturn {
public:
    NetworkNamespaceReturn()
        : m_fd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC))
    {
    }
    ~NetworkNamespaceReturn()
    {
        if (m_fd < 0)
            return;
        if (::setns(m_fd, CLONE_NEWNET) != 0)
            ADD_FAILURE() << "could not return to the network namespace: " << std::strerror(errno);
        ::close(m_fd);
    }
    NetworkNamespaceReturn(const NetworkNamespaceReturn&) = delete;
    NetworkNamespaceReturn& operator=(const NetworkNamespaceReturn&) = delete;

    // False when the namespace could not be held: moving away then would be for good.
    bool held() const { return m_fd >= 0; }

private:
    int m_fd;
};

} // namespace test_support

#define REQUIRE_PRIVATE_NETWORK()                                                        \
    do {                                                                                 \
        if (!test_support::enterPrivateNetwork())                                        \
            GTEST_SKIP() << "needs a private network namespace (run as root)";           \
    } while (0)
