// The multi-client TCP server under the debug text service, the managing service and the
// TCP frame stream: one listening port, at most 64 clients, an optional 64-byte greeting
// each client must send first, one receive thread per client, and sends to one client or
// to all.
//
// Sends never wait: a client that stops reading is dropped when its socket buffer is
// full, so a camera thread that reports to the debug service is never held up by it.
// Only sendGatherToAll(), whose parts must reach a client whole, gives a full buffer a
// short, bounded wait before the client goes.
// A client's socket is closed only by the thread that receives on it (or, without
// receive threads, under the server's lock), so no thread ever sends on a descriptor
// that another one closed and the kernel may have handed out again.
#pragma once

#include "platform/UniqueFd.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <thread>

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
    static constexpr int kGreetingTimeoutMs = 2000;
    // Connections waiting for their greeting; more are refused until one is decided.
    static constexpr int kMaxPendingGreetings = 16;
    static constexpr size_t kReceiveBufferSize = 512 * 1024;
    static constexpr int kClientSendBuffer = 32 * 1024 * 1024;
    static constexpr int kTooManyConnections = 0x40000006;
    static constexpr int kMaxGatherParts = 16;
    static constexpr int kGatherWaitMs = 100;

    TCPServer();
    virtual ~TCPServer();
    TCPServer(const TCPServer&) = delete;
    TCPServer& operator=(const TCPServer&) = delete;

    // Listens on `port` on every local address and starts the accept thread. 0, or -1
    // with a message (the server stays stopped). Port 0 takes a free port (boundPort()).
    int Start(uint16_t port);
    // Drops every client and ends all threads; 0. Nothing when not running.
    int Stop();

    // Bytes handed to the kernel, or -1 when the slot is not active or the send failed
    // (the client is then dropped).
    ssize_t sendTo(int index, const void* data, size_t length);
    void sendToAll(const void* data, size_t length);
    // Sends the parts to every client as one unit, under the server's lock: a client that
    // joins meanwhile starts after them, and each client gets all of them or is dropped.
    // A client whose socket buffer is full gets up to kGatherWaitMs to take the rest, so
    // a slow reader is not cut off in the middle of a frame but a deaf one never holds
    // the sender for longer. At most kMaxGatherParts parts.
    void sendGatherToAll(const iovec* parts, int count);
    // For a stream of whole units (frames) that a client must get whole or not at all.
    // A client whose socket still holds bytes and has no room for the unit is passed
    // over for it, so it resumes at the start of a later unit; a unit once begun is
    // finished, waiting while the client reads. A client passed over or kept waiting for
    // stallLimitMs goes. Under the server's lock, like sendGatherToAll.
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
    // Called on the accept thread when a connection gets no slot.
    virtual int onError(int level, int code, const char* text) = 0;
    // Called on the client's receive thread after its connection ended, before the slot
    // can be taken again: for derived servers that keep state per client.
    virtual void onClientGone(int index) { (void)index; }

    void setReceiveThreads(bool enabled) { m_receiveThreads = enabled; }
    void setGreetingRequired(bool required) { m_greetingRequired = required; }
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
    };

    void doAcceptLoop();
    void doRecvLoop(int index);
    void admit(platform::UniqueFd fd, const sockaddr_in& peer);
    // Takes `fd` into a free slot and returns its index; -1 (and `fd` left) when none is.
    int addClient(platform::UniqueFd& fd, const sockaddr_in& peer);
    // With m_mutex held: frees the slot of a live connection, once.
    void releaseLocked(int index);
    ssize_t sendLocked(int index, const void* data, size_t length);
    bool sendGatherLocked(int index, const iovec* parts, int count, size_t total, int waitMs);
    // Whether the slot's socket can take `total` more bytes now (or holds nothing).
    bool hasRoomLocked(int index, size_t total) const;
    // The parts of a send as a vector without empty parts; their byte count, 0 for none.
    static size_t gatherParts(const iovec* parts, int count, iovec* used, int* usedCount);

    std::atomic<bool> m_running{false};
    platform::UniqueFd m_listenSocket;
    uint16_t m_boundPort = 0;
    ClientSlot m_clients[kMaxClients];
    std::thread m_acceptThread;
    mutable std::mutex m_mutex;
    bool m_receiveThreads = false;
    bool m_greetingRequired = false;
    // The greeting's text and its NUL: the bytes a greeting must begin with.
    char m_greeting[kGreetingSize] = {};
    size_t m_greetingLength = 0;
    char m_name[256] = {};
};
