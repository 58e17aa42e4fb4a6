// The pipe's receive thread waits for datagrams without a timeout: only its stop event
// ends the wait.
#include "pipe/PipeServer.h"

#include "pipe/PipeProtocol.h"
#include "platform/UniqueFd.h"
#include "support/Eventually.h"
#include "support/TempRoot.h"
#include "support/ThreadState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

using namespace std::chrono_literals;

class CountingPipe : public PipeServer {
public:
    ~CountingPipe() override { Stop(); }

    std::atomic<int> received{0};

protected:
    void onReceive(const uint8_t*, int, const sockaddr_un*, socklen_t) override { ++received; }
};

// A stop that comes before the thread got to its wait, and a second stop, still end at
// once; a start after them serves again.
TEST(PipeServer, StopRightAfterStartAndAgainReturnsAtOnce)
{
    TempRoot root;
    CountingPipe server;
    EXPECT_EQ(server.Stop(), -1) << "not running";
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(server.Start(), 0);
        EXPECT_EQ(server.Start(), -1) << "already running";
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(server.Stop(), 0);
        EXPECT_EQ(server.Stop(), -1);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    }

    ASSERT_EQ(server.Start(), 0);
    EXPECT_TRUE(eventually([] { return threadsAsleep("pipe"); })) << "the stops before leave nothing to wake it";
    sockaddr_un listener{};
    listener.sun_family = AF_UNIX;
    std::snprintf(listener.sun_path, sizeof(listener.sun_path), "%s%s", root.path().c_str(),
                  pipe_protocol::PIPE_LISTENER_PATH);
    const platform::UniqueFd client(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(client.valid());
    // The thread binds the listener once it runs: until then a send finds nobody.
    EXPECT_TRUE(eventually([&] {
        const char datagram[12] = {};
        ::sendto(client.get(), datagram, sizeof(datagram), 0, reinterpret_cast<const sockaddr*>(&listener),
                 sizeof(listener));
        return server.received > 0;
    }));
}

} // namespace
