// Listening socket, greeting check, client table and per-client receive threads.
#include "net/TCPServer.h"

#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/Settings.h"
#include "platform/ThreadName.h"
#include "util/StartThread.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Connections the kernel may hold until acceptAll takes them; the system's own limit can lower it.
constexpr int kListenBacklog = 128;

// Unsigned, to match the activity and stall stamps it is stored in and subtracted from.
uint64_t monotonicMs()
{
    return static_cast<uint64_t>(platform::monotonicMs());
}

// Returns `out` so that the call can stand inside a print; an address that cannot be written
// becomes "?".
const char* dotted(const sockaddr_in& address, char* out, size_t capacity)
{
    if (inet_ntop(AF_INET, &address.sin_addr, out, static_cast<socklen_t>(capacity)) == nullptr)
        std::snprintf(out, capacity, "?");
    return out;
}

// Takes the descriptor by value, so the caller gives up ownership and the socket closes when the
// parameter goes away. The shutdown comes first and ends both directions.
void refuse(platform::UniqueFd fd)
{
    ::shutdown(fd.get(), SHUT_RDWR);
}

} // namespace

TCPServer::TCPServer()
{
    std::string text = platform::textSetting(kGreetingSetting, kGreeting);
    // An embedded zero is refused because the greeting is compared as a zero-terminated text. An
    // empty setting falls back to the default without a message; other unusable values are
    // reported.
    if (text.empty() || text.size() >= kGreetingSize || text.find('\0') != std::string::npos) {
        if (!text.empty())
            dlog::print("%s is not a greeting of 1 to %d characters; \"%s\" it is", kGreetingSetting,
                        static_cast<int>(kGreetingSize) - 1, kGreeting);
        text = kGreeting;
    }
    std::memcpy(m_greeting, text.c_str(), text.size() + 1);
    // The length includes the terminator, so a client whose greeting merely starts with the right
    // text does not match.
    m_greetingLength = text.size() + 1;
    // Each receive thread gets a pointer to its slot's entry, so the entries are filled once here
    // and stay in place as long as the server does.
    for (int i = 0; i < kMaxClients; ++i)
        m_threadParams[i] = _THREAD_PARAM{this, i};
}

TCPServer::~TCPServer()
{
    // Derived servers stop in their own destructors, while their callbacks still have an
    // object to run on; this only catches a server nobody stopped.
    Stop();
}

void TCPServer::setName(const char* name)
{
    // Clears the old name first, so no tail of a longer one remains; a name that does not fit is
    // cut, and null gives an empty one.
    std::memset(m_name, 0, sizeof(m_name));
    std::snprintf(m_name, sizeof(m_name), "%s", name != nullptr ? name : "");
}

int TCPServer::Start(uint16_t port)
{
    return Start(nullptr, port);
}

// Returns 0 once the accept thread is started and 1 on a reported failure. The listener stays in a
// local owner until it is bound and listening, so an early return closes it and leaves
// m_listenSocket as it was. A null address listens on every IPv4 interface.
int TCPServer::Start(const char* address, uint16_t port)
{
    if (m_running) {
        dlog::print("%s | already running", m_name);
        return 1;
    }
    // An accept thread that ended after a listen failure is still to be joined.
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    if (!m_stopWake.valid()) {
        dlog::print("%s | no descriptor to stop the accept thread with", m_name);
        return 1;
    }

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(port);
    if (address != nullptr && ::inet_pton(AF_INET, address, &local.sin_addr) != 1) {
        dlog::print("%s | \"%s\" is not an IPv4 address", m_name, address);
        return 1;
    }
    // Non-blocking, so that the accept thread can take a burst of connections at once.
    platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int fd = listener.get();
    if (fd < 0) {
        dlog::print("socket failed");
        return 1;
    }
    // Lets a restarted server bind its port again while connections of the previous run are still
    // in TIME_WAIT.
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        dlog::print("bind failed - %d, %d\n", -1, errno);
        return 1;
    }
    if (::listen(fd, kListenBacklog) != 0) {
        dlog::print("%s | listen failed - %d", m_name, errno);
        return 1;
    }
    // Port 0 lets the kernel choose, so the real port is read back from the socket; if that fails,
    // the requested number is kept.
    sockaddr_in bound{};
    socklen_t boundLength = sizeof(bound);
    m_boundPort = ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0
                      ? ntohs(bound.sin_port)
                      : port;
    m_listenSocket = std::move(listener);
    // The wake event may still be set from an earlier Stop and would end each poll at once. It is
    // cleared, and m_running set, before the thread starts, because the accept loop leaves as soon
    // as it finds the flag false.
    m_stopWake.clear();
    m_running = true;
    dlog::print("%s | server initialized\n", m_name);
    m_acceptThread = std::thread(&TCPServer::doAcceptLoop, this);
    return 0;
}

// Ends the accept thread first, so that no new client can appear while the table is emptied, then
// releases the slots and joins their receive threads. It joins both kinds of thread and so must
// not be called from one of them, for example inside onReceive. A second call finds the flag
// already false and returns 0.
int TCPServer::Stop()
{
    if (!m_running.exchange(false))
        return 0;
    dlog::print("TCPServer::Stop()");
    // Signalled after the flag was cleared, so the woken thread sees the stop instead of going
    // back to poll.
    m_stopWake.signal();
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int i = 0; i < kMaxClients; ++i)
            releaseLocked(i);
    }
    dlog::print("TCPServer::Stop() - pthread_join");
    // Each receive thread returns from its shut-down socket at once and closes it.
    for (int i = 0; i < kMaxClients; ++i) {
        ClientSlot& slot = m_clients[i];
        if (slot.thread.joinable())
            slot.thread.join();
        // Waits for a sender still using this descriptor. m_mutex is not held here, as the receive
        // thread needs it to finish and closeReleased takes it itself.
        std::lock_guard<std::mutex> sending(slot.sendMutex);
        closeReleased(i);
    }
    m_listenSocket.reset();
    return 0;
}

// A connection accepted but not yet given a slot. It owns its socket, so dropping the entry closes
// it, and it has until `deadline` to send the greeting.
struct TCPServer::PendingGreeting {
    platform::UniqueFd fd;
    sockaddr_in peer;
    platform::Deadline deadline;
};

// One thread polls the listener, the stop event and the waiting connections. Each pass first
// settles the connections it polled, then accepts new ones.
void TCPServer::doAcceptLoop()
{
    platform::nameThisThread(m_name[0] != 0 ? m_name : "tcp");
    dlog::print("%s\t| doAcceptLoop() started\n", m_name);
    // Connections whose greeting has not arrived yet wait here, beside the listening
    // socket, so that a silent client never holds up the next one. Oldest first.
    std::vector<PendingGreeting> pending;
    std::vector<pollfd> waiting;
    // The listening socket and the stop event come first; the connections waiting for
    // their greeting follow, in their order.
    constexpr size_t kFirstPending = 2;
    while (m_running) {
        // Without a connection to time out the wait lasts until something happens.
        int timeout = -1;
        // Rebuilt on each pass, as `pending` changes between polls. The connection at pending[i]
        // is always at waiting[i + 2], which the loop below depends on.
        waiting.assign({pollfd{m_listenSocket.get(), POLLIN, 0}, m_stopWake.pollEntry()});
        for (const PendingGreeting& p : pending) {
            waiting.push_back(pollfd{p.fd.get(), POLLIN, 0});
            const int left = p.deadline.leftMs();
            // The nearest deadline bounds the wait: with 300 ms and 120 ms left, poll wakes after
            // 120 ms at the latest and the expired connection is refused then.
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        if (::poll(waiting.data(), waiting.size(), timeout) < 0 && errno != EINTR)
            continue;
        if (!m_running)
            break;

        // Compacts the list in place and keeps its order. With four entries of which the second is
        // decided, the third moves to position 1 and the fourth to 2, `kept` ends at 3 and the
        // erase drops the emptied tail.
        size_t kept = 0;
        for (size_t i = 0; i < pending.size(); ++i) {
            PendingGreeting& p = pending[i];
            // A decided connection has already been moved into a slot or refused, so its entry
            // must not be touched again. An undecided one still has its deadline checked.
            if (waiting[i + kFirstPending].revents != 0 && decideGreeting(p))
                continue;
            if (p.deadline.passed()) {
                refuse(std::move(p.fd));
                dlog::print("invalid client is accepted.");
                continue;
            }
            if (kept != i)
                pending[kept] = std::move(p);
            ++kept;
        }
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(kept), pending.end());
        // Comes last because acceptAll appends to and may erase from `pending`, after which its
        // positions no longer match those in `waiting`.
        if ((waiting[0].revents & POLLIN) != 0)
            acceptAll(pending);
    }
    for (PendingGreeting& p : pending)
        refuse(std::move(p.fd));
}

// Accepts until accept4 has nothing more to give, which the non-blocking listener reports as an
// error instead of waiting. An interrupted call, or a connection the peer gave up before it was
// taken, does not end the burst.
void TCPServer::acceptAll(std::vector<PendingGreeting>& pending)
{
    for (;;) {
        sockaddr_in peer{};
        socklen_t peerLength = sizeof(peer);
        platform::UniqueFd fd(::accept4(m_listenSocket.get(), reinterpret_cast<sockaddr*>(&peer),
                                        &peerLength, SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        if (!m_greetingRequired) {
            admit(std::move(fd), peer);
            continue;
        }
        PendingGreeting candidate{std::move(fd), peer, platform::Deadline::fromMs(kGreetingTimeoutMs)};
        // Clients send the greeting right after connecting: it is usually here already.
        if (decideGreeting(candidate))
            continue;
        // At the limit the oldest waiting connection makes room for the newcomer, so silent
        // clients cannot fill the list and keep others out.
        if (pending.size() >= static_cast<size_t>(kMaxPendingGreetings)) {
            refuse(std::move(pending.front().fd));
            pending.erase(pending.begin());
            dlog::print("invalid client is accepted.");
        }
        pending.push_back(std::move(candidate));
    }
}

// Returns false while nothing has arrived and the connection should go on waiting. True means the
// decision is made and candidate.fd has been given away, to admit or to refuse.
bool TCPServer::decideGreeting(PendingGreeting& candidate)
{
    // One receive must bring the whole greeting, as clients send it in one write; a short
    // or wrong one is refused.
    uint8_t greeting[kGreetingSize];
    // Does not block, since it runs on the accept thread. At most kGreetingSize bytes are taken,
    // so anything the client sent after the greeting stays queued for the receive thread.
    const ssize_t got = ::recv(candidate.fd.get(), greeting, sizeof(greeting), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return false;
    // The client must send the full kGreetingSize bytes, but just the text and its terminator are
    // compared; the padding behind them may hold anything. A closed connection gives 0 bytes and
    // is refused here.
    if (got == static_cast<ssize_t>(kGreetingSize) && std::memcmp(greeting, m_greeting, m_greetingLength) == 0) {
        admit(std::move(candidate.fd), candidate.peer);
    } else {
        refuse(std::move(candidate.fd));
        dlog::print("invalid client is accepted.");
    }
    return true;
}

// Prepares the socket and looks for a slot. A socket option that cannot be set is logged and the
// client is still taken.
void TCPServer::admit(platform::UniqueFd fd, const sockaddr_in& peer)
{
    // Sends small messages at once instead of holding them back to be merged with later data.
    const int one = 1;
    if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0)
        dlog::print("Failed setsockopt.");
    // A fixed size also ends the kernel's own tuning of this buffer, which hasRoomLocked reads
    // back to judge how far a client is behind.
    const int sendBuffer = kClientSendBuffer;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer)) != 0)
        dlog::print("setsockopt() error - code %d\n", errno);
    const int index = addClient(fd, peer);
    if (index < 0) {
        // addClient leaves the socket with its caller when it fails, so it can still be shut down
        // here.
        refuse(std::move(fd));
        return;
    }
    char text[INET_ADDRSTRLEN];
    dlog::print("[C%02d] TCP connected. (%s)\n", index, dotted(peer, text, sizeof(text)));
}

// Returns the slot index and takes `fd` over, or returns -1 with `fd` still owned by the caller. A
// slot is free when it is inactive, its thread is done and its socket is closed; the lowest such
// index is used.
int TCPServer::addClient(platform::UniqueFd& fd, const sockaddr_in& peer)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    int index = -1;
    for (;;) {
        int finishing = -1;
        for (int i = 0; i < kMaxClients && index < 0; ++i) {
            const ClientSlot& slot = m_clients[i];
            if (slot.active)
                continue;
            if (slot.threadDone && !slot.socket)
                index = i;
            else if (!slot.threadDone && slot.thread.joinable() && finishing < 0)
                finishing = i;
            // A slot whose previous connection is not closed yet is passed over.
        }
        if (index >= 0 || finishing < 0)
            break;
        // A client that has just left counts no more, but its receive thread is still
        // closing its socket: the newcomer waits the moment that takes instead of being
        // refused. Only this thread starts receive threads, and Stop joins it first.
        lock.unlock();
        // Joined without m_mutex, because the finishing thread takes that lock to give up its
        // socket. The table may have changed meanwhile, so the scan starts again.
        if (m_clients[finishing].thread.joinable())
            m_clients[finishing].thread.join();
        lock.lock();
    }
    if (index < 0) {
        // The lock is dropped before onError, so an override may call methods that take it, such
        // as clientCount.
        lock.unlock();
        dlog::print("too many connections");
        onError(4, kTooManyConnections, "too many connections");
        return -1;
    }
    ClientSlot& slot = m_clients[index];
    // Already finished: it no longer takes the lock, so the join returns at once.
    if (slot.thread.joinable())
        slot.thread.join();
    slot.socket = std::move(fd);
    socklen_t localLength = sizeof(slot.local);
    if (::getsockname(slot.socket.get(), reinterpret_cast<sockaddr*>(&slot.local), &localLength) != 0)
        slot.local = sockaddr_in{};
    slot.peer = peer;
    // Clears what the slot's previous client left behind, so the newcomer does not inherit its
    // flag or its stall time.
    slot.flag = false;
    slot.stalledSinceMs = 0;
    slot.unitsSkipped = 0;
    slot.lastActivity = monotonicMs();
    slot.active = true;
    // Without receive threads threadDone stays true, which lets closeReleased or a failed send
    // close the socket.
    if (!m_receiveThreads)
        return index;
    // Set before the start, as the new thread sets it to true when it ends. That thread first
    // waits for m_mutex, held here, and so sees the slot complete.
    slot.threadDone = false;
    std::string why;
    if (startThread(slot.thread, why, &TCPServer::recvThreadMain, &m_threadParams[index]))
        return index;
    // Out of threads (or memory for one): the client is turned away like one that finds
    // the table full, and its slot is free again at once, as nothing else has seen it.
    slot.active = false;
    slot.lastActivity = 0;
    slot.threadDone = true;
    fd = std::move(slot.socket);
    lock.unlock();
    dlog::print("%s | no receive thread (%s), client refused", m_name, why.c_str());
    onError(4, kTooManyConnections, "no receive thread for the client");
    return -1;
}

// Ends a connection without closing its descriptor, so the number cannot be reused while a
// receiver or sender still holds it. The caller holds m_mutex. A slot already inactive is left
// alone, so several paths may release the same client.
void TCPServer::releaseLocked(int index)
{
    ClientSlot& slot = m_clients[index];
    if (!slot.active)
        return;
    slot.active = false;
    slot.lastActivity = 0;
    slot.flag = false;
    // Ends a receive and a wait for room on it at once.
    ::shutdown(slot.socket.get(), SHUT_RDWR);
    char text[INET_ADDRSTRLEN];
    dlog::print("[C%02d]\tclient is disconnected (%s)\n", index, dotted(slot.peer, text, sizeof(text)));
}

// The caller holds the slot's sendMutex, so no send is using the descriptor. The lock order is
// sendMutex first, then m_mutex; taking them the other way round could deadlock with a sender.
void TCPServer::closeReleased(int index)
{
    ClientSlot& slot = m_clients[index];
    std::lock_guard<std::mutex> lock(m_mutex);
    // A receive thread closes its own socket when its receive returns.
    if (!slot.active && slot.threadDone)
        slot.socket.reset();
}

void TCPServer::recvThreadMain(const _THREAD_PARAM* param)
{
    param->server->doRecvLoop(param->index);
}

// Receives for one slot until the peer closes, an error occurs or another thread shuts the socket
// down, then cleans up in a fixed order: release, close, onClientGone, threadDone.
void TCPServer::doRecvLoop(int index)
{
    platform::nameThisThread(m_name[0] != 0 ? m_name : "tcp");
    dlog::print("doRecvLoop()");
    ClientSlot& slot = m_clients[index];
    // One copy serves the whole loop: while threadDone is false no other thread closes this
    // socket, so the number stays valid.
    int fd;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        fd = slot.socket.get();
    }
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kReceiveBufferSize]());
    while (m_running) {
        const ssize_t got = ::recv(fd, buffer.get(), kReceiveBufferSize, 0);
        if (got > 0) {
            onReceive(index, buffer.get(), static_cast<int>(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        break;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Does nothing when disconnect, Stop or a failed send released the client first.
        releaseLocked(index);
    }
    // Takes the socket out of the slot under both locks, so that the close itself runs with
    // neither held.
    platform::UniqueFd own;
    {
        // A sender still waiting on the shut-down socket returns at once.
        std::lock_guard<std::mutex> sending(slot.sendMutex);
        std::lock_guard<std::mutex> lock(m_mutex);
        own = std::move(slot.socket);
    }
    own.reset();
    onClientGone(index);
    dlog::print("doRecvLoop() is terminated");
    // Comes last: addClient may reuse the index from here on, so onClientGone has finished for the
    // old client before a new one can get its number.
    slot.threadDone = true;
}

namespace {

// One client's share of a send to several.
struct SendProgress {
    int index = -1;
    int fd = -1;
    // A private copy of the part list, because push moves its start forward and clients advance at
    // different speeds. The bytes themselves are shared and must stay unchanged until the send
    // ends.
    iovec left[TCPServer::kMaxGatherParts] = {};
    int first = 0; // the first part not wholly sent
    int count = 0;
    size_t done = 0;
    bool failed = false;
    // Renewed by every byte the client takes: only a client that stops goes.
    platform::Deadline due{0};

    bool finished() const { return first >= count; }

    // Hands the kernel what it takes now. True when the client's buffer is full and it
    // may wait for room.
    bool push(int waitMs)
    {
        // Goes on after a partial send until all parts are taken, the buffer is full or an error
        // ends it. False therefore means finished or failed; finished() tells which.
        while (!failed && first < count) {
            msghdr message{};
            message.msg_iov = left + first;
            message.msg_iovlen = static_cast<size_t>(count - first);
            const ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR)
                    continue;
                // A full buffer is a reason to wait while time is left; once `due` has passed it
                // counts as a failure.
                if ((errno == EAGAIN || errno == EWOULDBLOCK) && !due.passed())
                    return true;
                failed = true;
                return false;
            }
            done += static_cast<size_t>(sent);
            due = platform::Deadline::fromMs(waitMs);
            size_t taken = static_cast<size_t>(sent);
            // Steps over the parts sent whole and trims the next. With parts of 100 and 500 bytes
            // and 250 sent, the first is done and the second continues at byte 150 with 350 left.
            while (first < count && taken >= left[first].iov_len)
                taken -= left[first++].iov_len;
            if (first < count) {
                left[first].iov_base = static_cast<uint8_t*>(left[first].iov_base) + taken;
                left[first].iov_len -= taken;
            }
        }
        return false;
    }
};

} // namespace

// Sends the same parts to several clients side by side, so a slow one does not delay the data of
// the others. Clients that fail or stop taking data are released. Returns true when each client
// still active at the start got everything, false when there was none. Needs at most
// kMaxGatherParts parts, none of them empty.
bool TCPServer::sendToSlots(const int* indices, int slotCount, const iovec* parts, int count, size_t total,
                            int waitMs)
{
    std::unique_lock<std::mutex> sending[kMaxClients];
    // Held to the end, so messages of different threads cannot mix on one connection and the
    // descriptors stay open. Callers list the slots in rising order; two senders locking them in
    // different orders could deadlock.
    for (int k = 0; k < slotCount; ++k)
        sending[k] = std::unique_lock<std::mutex>(m_clients[indices[k]].sendMutex);
    std::vector<SendProgress> progress;
    progress.reserve(static_cast<size_t>(slotCount));
    {
        // A client may have left since the caller picked its index, so `active` is checked again
        // now that its send lock is held.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int k = 0; k < slotCount; ++k) {
            const ClientSlot& slot = m_clients[indices[k]];
            if (!slot.active)
                continue;
            progress.emplace_back();
            SendProgress& p = progress.back();
            p.index = indices[k];
            p.fd = slot.socket.get();
            std::copy(parts, parts + count, p.left);
            p.count = count;
            p.due = platform::Deadline::fromMs(waitMs);
        }
    }
    if (progress.empty())
        return false;

    pollfd waiting[kMaxClients];
    SendProgress* waiter[kMaxClients];
    for (;;) {
        int blocked = 0;
        // Starts from waitMs and is cut to the earliest deadline among the blocked clients. After
        // a timeout the next push tries once more and then gives up on those overdue.
        int timeout = waitMs;
        for (SendProgress& p : progress) {
            if (!p.push(waitMs))
                continue;
            waiting[blocked] = pollfd{p.fd, POLLOUT, 0};
            waiter[blocked++] = &p;
            timeout = std::min(timeout, p.due.leftMs());
        }
        if (blocked == 0)
            break;
        if (::poll(waiting, static_cast<nfds_t>(blocked), timeout) < 0 && errno != EINTR)
            break;
        for (int k = 0; k < blocked; ++k) {
            // The connection is gone, so no room will come; push skips it from now on.
            if ((waiting[k].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
                waiter[k]->failed = true;
        }
    }

    bool whole = true;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const SendProgress& p : progress) {
        if (p.finished())
            continue;
        whole = false;
        // Another thread released this client during the send; the result is still false, but
        // there is nothing left to drop.
        if (!m_clients[p.index].active)
            continue;
        dlog::print("send error %d %d\n", static_cast<int>(p.done), static_cast<int>(total));
        releaseLocked(p.index);
        // Without receive threads the sender closes what it dropped: the send lock is
        // still held, so nobody else can be using the socket.
        if (!m_receiveThreads)
            m_clients[p.index].socket.reset();
    }
    return whole;
}

// Returns the full length or -1, never a partial count, as a client that took part of the data is
// dropped. A zero length sends nothing and just tells whether the client is there.
ssize_t TCPServer::sendTo(int index, const void* data, size_t length)
{
    if (index < 0 || index >= kMaxClients)
        return -1;
    if (length == 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_clients[index].active ? 0 : -1;
    }
    iovec part{const_cast<void*>(data), length};
    return sendToSlots(&index, 1, &part, 1, length, m_sendWaitMs) ? static_cast<ssize_t>(length) : -1;
}

void TCPServer::sendToMatching(const void* data, size_t length, bool flaggedOnly)
{
    if (data == nullptr || length == 0)
        return;
    // The indices are collected under the lock and used after it is released, as a send can wait
    // for a slow client and would block the whole table.
    int indices[kMaxClients];
    int count = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int i = 0; i < kMaxClients; ++i) {
            if (m_clients[i].active && (!flaggedOnly || m_clients[i].flag))
                indices[count++] = i;
        }
    }
    iovec part{const_cast<void*>(data), length};
    if (count > 0)
        sendToSlots(indices, count, &part, 1, length, m_sendWaitMs);
}

void TCPServer::sendToAll(const void* data, size_t length)
{
    sendToMatching(data, length, false);
}

void TCPServer::sendToFlagged(const void* data, size_t length)
{
    sendToMatching(data, length, true);
}

// Copies the non-empty parts into `used`, which needs room for kMaxGatherParts entries, and
// returns their total size. A null list or a count out of range gives 0, on which the callers send
// nothing.
size_t TCPServer::gatherParts(const iovec* parts, int count, iovec* used, int* usedCount)
{
    *usedCount = 0;
    if (parts == nullptr || count <= 0 || count > kMaxGatherParts)
        return 0;
    // Empty parts would stall the progress through the vector.
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (parts[i].iov_len == 0)
            continue;
        used[(*usedCount)++] = parts[i];
        total += parts[i].iov_len;
    }
    return total;
}

void TCPServer::sendGatherToAll(const iovec* parts, int count)
{
    iovec used[kMaxGatherParts];
    int usedCount = 0;
    const size_t total = gatherParts(parts, count, used, &usedCount);
    if (total == 0)
        return;
    int indices[kMaxClients];
    int slots = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int i = 0; i < kMaxClients; ++i) {
            if (m_clients[i].active)
                indices[slots++] = i;
        }
    }
    if (slots > 0)
        sendToSlots(indices, slots, used, usedCount, total, m_sendWaitMs);
}

// Judges whether a whole unit fits without waiting. Where the kernel gives no figures it answers
// true and leaves the outcome to the send. The caller holds m_mutex.
bool TCPServer::hasRoomLocked(int index, size_t total) const
{
    const int fd = m_clients[index].socket.get();
    int queued = 0;
    // An empty queue accepts a unit of any size; otherwise one larger than the buffer could never
    // be sent.
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued <= 0)
        return true;
    int buffer = 0;
    socklen_t length = sizeof(buffer);
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &length) != 0)
        return true;
    // The kernel reports twice the size asked for, half of it for its own bookkeeping.
    const int64_t room = int64_t(buffer) / 2 - queued;
    // With 400000 bytes reported and 150000 queued, 50000 are left: a unit of 50000 goes out, one
    // of 50001 is held back.
    return room >= static_cast<int64_t>(total);
}

// Sends a unit whole or skips it for a client that lacks room, so a slow client loses units
// instead of getting broken ones. A client without room for stallLimitMs is released.
void TCPServer::sendUnitToAll(const iovec* parts, int count, int stallLimitMs)
{
    iovec used[kMaxGatherParts];
    int usedCount = 0;
    const size_t total = gatherParts(parts, count, used, &usedCount);
    if (total == 0)
        return;
    int ready[kMaxClients];
    int slots = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const uint64_t now = monotonicMs();
        for (int i = 0; i < kMaxClients; ++i) {
            ClientSlot& slot = m_clients[i];
            if (!slot.active)
                continue;
            if (hasRoomLocked(i, total)) {
                ready[slots++] = i;
                continue;
            }
            // Zero marks a client that keeps up. With a limit of 2000 ms and a stall begun at
            // 10000, units are skipped up to 11999 and the client is released at 12000, if a unit
            // is sent then.
            if (slot.stalledSinceMs == 0) {
                slot.stalledSinceMs = now;
                dlog::print("[C%02d]\tclient falls behind, frames skipped\n", i);
            } else if (now - slot.stalledSinceMs >= static_cast<uint64_t>(stallLimitMs)) {
                dlog::print("[C%02d]\tclient stalled for %d ms\n", i, static_cast<int>(now - slot.stalledSinceMs));
                releaseLocked(i);
                continue;
            }
            ++slot.unitsSkipped;
        }
    }
    if (slots == 0)
        return;
    sendToSlots(ready, slots, used, usedCount, total, stallLimitMs);
    // A stall ends here and not at the room check, so a client that failed during the send is not
    // reported as caught up.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int k = 0; k < slots; ++k) {
        ClientSlot& slot = m_clients[ready[k]];
        if (slot.active && slot.stalledSinceMs != 0) {
            dlog::print("[C%02d]\tclient caught up, %u frames skipped\n", ready[k], slot.unitsSkipped);
            slot.stalledSinceMs = 0;
            slot.unitsSkipped = 0;
        }
    }
}

// Returns -1 when there is no such client. The release comes before the wait for sendMutex,
// because its shutdown wakes a sender blocked on this client. With a receive thread running, that
// thread closes the socket, possibly after this returns.
int TCPServer::disconnect(int index)
{
    if (index < 0 || index >= kMaxClients)
        return -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_clients[index].active)
            return -1;
        releaseLocked(index);
    }
    std::lock_guard<std::mutex> sending(m_clients[index].sendMutex);
    closeReleased(index);
    return 0;
}

int TCPServer::clientCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(std::count_if(std::begin(m_clients), std::end(m_clients),
                                           [](const ClientSlot& slot) { return slot.active; }));
}

// Keeps the time for active clients alone, so a late call cannot put a stamp on a released slot.
void TCPServer::stampActivity(int index)
{
    if (index < 0 || index >= kMaxClients)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_clients[index].active)
        m_clients[index].lastActivity = monotonicMs();
}

// Returns 0 for an index out of range and for a released slot; otherwise the monotonic time in
// milliseconds of the connection or the latest stamp.
uint64_t TCPServer::lastActivity(int index) const
{
    if (index < 0 || index >= kMaxClients)
        return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clients[index].lastActivity;
}
