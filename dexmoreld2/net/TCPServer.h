// The multi-client TCP server under the debug text service, the managing service and the
// TCP frame stream: one listening port, at most 64 clients, an optional 64-byte greeting
// each client must send first, one receive thread per client, and sends to one client or
// to all.
//
// The 64 places are for greeted clients only. A connection waits for its greeting beside
// the listening socket, for at most kGreetingTimeoutMs; when kMaxPendingGreetings wait at
// once, the one that has waited longest goes to make room, so connections that never
// greet cannot keep out a client that does.
//
// A send to a client whose socket buffer is full waits for room and drops the client only
// when it has taken nothing for the server's send wait; sends to several clients wait
// for all of them together. Sends never hold the server's lock while they wait: each slot has its own send
// lock, which also keeps the messages of concurrent senders whole.
// A client's socket is closed only after its release and under its send lock (by the
// thread that receives on it, when there is one), so no thread ever sends on a
// descriptor that another one closed and the kernel may have handed out again.
#pragma once

#include "platform/UniqueFd.h"
#include "platform/WakeEvent.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <thread>
#include <vector>

class TCPServer {
public:
    static constexpr int kMaxClients = 64;
    static constexpr size_t kGreetingSize = 64;
    // The greeting's first bytes, its terminating NUL included; the rest is not examined.
    // It is the only thing a client must know, so a site can choose its own text with
    // DEXMOREL_CLIENT_GREETING (up to 63 characters; this one when unset or empty).
    static constexpr char kGreeting[] = "KMSX KZSBEL";
    static constexpr const char* kGreetingSetting = "DEXMOREL_CLIENT_GREETING";
    // How long a connected client may take to send its greeting.
    static constexpr int kGreetingTimeoutMs = 1500;
    // Connections waiting for their greeting at most; a further one makes the oldest go.
    static constexpr int kMaxPendingGreetings = 64;
    static constexpr size_t kReceiveBufferSize = 512 * 1024;
    static constexpr int kClientSendBuffer = 32 * 1024 * 1024;
    static constexpr int kTooManyConnections = 0x40000006;
    static constexpr int kMaxGatherParts = 16;
    // How long a send waits for room in a client's socket buffer unless the derived
    // server chooses otherwise (setSendWaitMs).
    static constexpr int kSendWaitMs = 1000;

    TCPServer();
    virtual ~TCPServer();
    TCPServer(const TCPServer&) = delete;
    TCPServer& operator=(const TCPServer&) = delete;

    // Listens on `port` on every local address and starts the accept thread. 0, or 1
    // with a message (the server stays stopped). Port 0 takes a free port (boundPort()).
    int Start(uint16_t port);
    // The same on the IPv4 address in dotted text (nullptr: every local address); 1 also
    // when the text is no such address.
    int Start(const char* address, uint16_t port);
    // Drops every client and ends all threads; 0. Nothing when not running.
    int Stop();

    // `length` once all bytes are handed to the kernel, or -1 when the slot is not active
    // or the send failed or the client took nothing for the send wait (it is then
    // dropped).
    ssize_t sendTo(int index, const void* data, size_t length);
    void sendToAll(const void* data, size_t length);
    // Sends the parts to every client as one unit: a client that joins meanwhile starts
    // after them, and each client gets all of them or is dropped.
    // At most kMaxGatherParts parts.
    void sendGatherToAll(const iovec* parts, int count);
    // For a stream of whole units (frames) that a client must get whole or not at all.
    // A client whose socket still holds bytes and has no room for the unit is passed
    // over for it, so it resumes at the start of a later unit; a unit once begun is
    // finished, waiting while the client reads. A client passed over or kept waiting for
    // stallLimitMs goes. For one sending thread.
    void sendUnitToAll(const iovec* parts, int count, int stallLimitMs);
    void sendToFlagged(const void* data, size_t length);
    int disconnect(int index);
    int clientCount() const;
    void setName(const char* name);
    const char* name() const { return m_name; }
    bool isRunning() const { return m_running; }
    uint16_t boundPort() const { return m_boundPort; }

protected:
    // Called on the client's receive thread for every chunk that arrives.
    virtual int onReceive(int index, const uint8_t* data, int length) = 0;
    // Called on the accept thread when a connection gets no slot, or no receive thread
    // (kTooManyConnections either way: the server takes no further client for now).
    virtual int onError(int level, int code, const char* text) = 0;
    // Called on the client's receive thread after its connection ended, before the slot
    // can be taken again: for derived servers that keep state per client.
    virtual void onClientGone(int index) { (void)index; }

    void setReceiveThreads(bool enabled) { m_receiveThreads = enabled; }
    void setGreetingRequired(bool required) { m_greetingRequired = required; }
    // Before Start(): how long a send waits for a client to make room (>= 0).
    void setSendWaitMs(int ms) { m_sendWaitMs = ms < 0 ? 0 : ms; }
    // For derived servers that track idle clients.
    void stampActivity(int index);
    uint64_t lastActivity(int index) const;

private:
    struct ClientSlot {
        bool active = false;
        platform::UniqueFd socket;
        sockaddr_in local{};
        sockaddr_in peer{};
        uint64_t lastActivity = 0;
        bool flag = false;
        // Since when the client has been passed over for units, 0 while it keeps up,
        // and how many it has missed.
        uint64_t stalledSinceMs = 0;
        uint32_t unitsSkipped = 0;
        std::thread thread;
        // Set once the slot's receive thread has closed its socket and is about to
        // end; the slot may then be handed to the next connection.
        std::atomic<bool> threadDone{true};
        // Held by whoever sends on the socket, and to close it; taken before m_mutex.
        std::mutex sendMutex;
    };

    struct PendingGreeting;

    // What a slot's receive thread is started with: entry i of m_threadParams is always
    // {this server, i}, for the life of the server.
    struct _THREAD_PARAM {
        TCPServer* server;
        int index;
    };
    // The body of a slot's receive thread: the slot's doRecvLoop.
    static void recvThreadMain(const _THREAD_PARAM* param);

    void doAcceptLoop();
    // Takes every connection the listening socket holds.
    void acceptAll(std::vector<PendingGreeting>& pending);
    // Reads a greeting that has arrived: admits or refuses the client. False while
    // nothing has arrived yet.
    bool decideGreeting(PendingGreeting& candidate);
    void doRecvLoop(int index);
    void admit(platform::UniqueFd fd, const sockaddr_in& peer);
    // Takes `fd` into a free slot and returns its index; -1 (and `fd` left) when none is,
    // or when the slot's receive thread cannot be started.
    int addClient(platform::UniqueFd& fd, const sockaddr_in& peer);
    // With m_mutex held: frees the slot of a live connection, once, and shuts its
    // socket down; the socket is closed by its receive thread or closeReleased().
    void releaseLocked(int index);
    // With the slot's send lock held: closes the socket of a released slot that has no
    // receive thread to do it.
    void closeReleased(int index);
    // Sends the parts whole to each listed slot, all waiting together; drops a slot that
    // fails or takes nothing for `waitMs`. The slots' send locks are taken in index order.
    // True when every slot got every byte.
    bool sendToSlots(const int* indices, int slotCount, const iovec* parts, int count, size_t total, int waitMs);
    void sendToMatching(const void* data, size_t length, bool flaggedOnly);
    // Whether the slot's socket can take `total` more bytes now (or holds nothing).
    bool hasRoomLocked(int index, size_t total) const;
    // The parts of a send as a vector without empty parts; their byte count, 0 for none.
    static size_t gatherParts(const iovec* parts, int count, iovec* used, int* usedCount);

    std::atomic<bool> m_running{false};
    platform::UniqueFd m_listenSocket;
    // Ends the accept thread's wait.
    platform::WakeEvent m_stopWake;
    uint16_t m_boundPort = 0;
    ClientSlot m_clients[kMaxClients];
    _THREAD_PARAM m_threadParams[kMaxClients];
    std::thread m_acceptThread;
    mutable std::mutex m_mutex;
    bool m_receiveThreads = false;
    bool m_greetingRequired = false;
    int m_sendWaitMs = kSendWaitMs;
    // The greeting's text and its NUL: the bytes a greeting must begin with.
    char m_greeting[kGreetingSize] = {};
    size_t m_greetingLength = 0;
    char m_name[256] = {};
};
