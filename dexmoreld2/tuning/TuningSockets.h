// Socket steps shared by the tuning and statistics services: the listening socket on
// the configured address, whole reads and whole sends.
#pragma once

#include "platform/Clock.h"
#include "platform/UniqueFd.h"
#include "platform/WakeEvent.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <poll.h>
#include <vector>

namespace tuning {

// A listening TCP socket on the tuning services' bind address (DEXMOREL_TUNING_ADDRESS,
// default any address) and `port`; -1 after printing which step failed.
int openListener(int port);

// Sends all `size` bytes (in pieces of at most `chunk` bytes when non-zero) without
// raising SIGPIPE: 0, or -1 after printing "Port  closed" when the peer has gone.
int sendAll(int fd, const void* data, size_t size, size_t chunk = 0);

// Shuts a socket down both ways, so that a thread blocked on it returns.
void shutDown(int fd);

// The listening socket of a service and its one client at a time. The serving thread
// owns and closes both; another thread may only shut them down, which makes the serving
// thread's calls on them return.
//
// Clients connected but not served yet wait beside the listening socket until their
// request is whole, so a client that sends nothing costs the others nothing: it loses
// its place after kRequestWaitMs without a byte, or when kMaxWaiting others wait and it
// has waited longest.
class ServiceSockets {
public:
    static constexpr int kRequestWaitMs = 1500;
    static constexpr int kMaxWaiting = 64;

    ServiceSockets() = default;
    ServiceSockets(const ServiceSockets&) = delete;
    ServiceSockets& operator=(const ServiceSockets&) = delete;

    // Takes `listener` (-1 when it could not be opened). Without a stop event to wait
    // beside it the listener is closed at once: the service then ends as if it had not
    // opened.
    void open(int listener);
    // The next client, kept until closeClient(); -1 once accepting has failed for good
    // (after printing `endText`), which is also what a stop makes it do.
    int acceptClient(const char* endText);
    // The next client whose first `size` bytes have arrived, which are copied to
    // `request`; kept until closeClient(). -1 as acceptClient().
    int acceptRequest(void* request, size_t size, const char* endText);
    // The same for a request that a block follows, `bodySize(request)` bytes of it: the
    // client is served only once the block has arrived too (copied to `body`), so that
    // one that stalls in the middle of it holds up nobody else.
    using BodySize = std::function<size_t(const uint8_t* request)>;
    int acceptRequest(void* request, size_t size, const BodySize& bodySize, std::vector<uint8_t>* body,
                      const char* endText);
    // The listening socket, for a serving thread that waits on it with others.
    int listener();
    // The poll entry that stop() makes readable, for such a thread's poll set.
    pollfd stopEntry() const { return m_stopWake.pollEntry(); }
    // Whether stop() was called.
    bool stopped();
    void closeClient();
    // At the serving thread's end.
    void closeListener();
    // Makes the serving thread leave its calls and accept no more; also before open().
    void stop();
    // Undoes stop() for a service that starts again; only while no serving thread runs.
    void rearm();

private:
    struct Waiting {
        platform::UniqueFd fd;
        std::vector<uint8_t> bytes;
        platform::Deadline deadline;
    };
    // Takes the connections the listening socket holds; false once it has failed for good.
    bool acceptWaiting(size_t size);
    // Reads what a waiting client sent, up to `size` bytes in all; false when it is to go.
    static bool readWaiting(Waiting& waiting, size_t size);

    // Only the serving thread touches these.
    std::vector<Waiting> m_waiting;

    const platform::WakeEvent m_stopWake;

    std::mutex m_mutex;
    int m_listenFd = -1;
    int m_clientFd = -1;
    bool m_stopped = false;
};

} // namespace tuning
