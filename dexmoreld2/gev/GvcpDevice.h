// The GigE Vision device as GVCP sees it: the bootstrap registers and the camera block,
// the control privilege and heartbeat, and a handler per command. It owns no socket:
// acknowledgements leave through a GvcpTransport, live registers come from a
// RegisterAccess (the device service), and the interface and the stream channel are
// reached through their own small interfaces, so a test drives the whole protocol with
// raw datagrams in memory.
//
// Datagrams are handled one at a time (the control and the stream socket share this
// object), which is what lets the handlers share the acknowledgement buffer, the
// duplicate cache and the heartbeat without further locks.
#pragma once

#include "gev/GEVRegisterSpace.h"
#include "gev/GvcpProtocol.h"
#include "gev/Heartbeat.h"
#include "gev/NetworkSetup.h"
#include "registers/RegisterAccess.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <sys/types.h>
#include <thread>
#include <vector>

// Where acknowledgements go: always out of the control channel's socket.
class GvcpTransport {
public:
    virtual ~GvcpTransport() = default;
    virtual ssize_t sendAck(const void* data, size_t length, const sockaddr_in& to) = 0;
    // To 255.255.255.255 at `port`.
    virtual ssize_t broadcastAck(const void* data, size_t length, uint16_t port) = 0;
};

// The stream channel's settings that GVCP programs.
class GvspControl {
public:
    virtual ~GvspControl() = default;
    // `address`: four bytes in network order, or nullptr for 0.0.0.0; port 0 means no
    // destination.
    virtual void setTarget(const uint8_t* address, uint16_t port) = 0;
    virtual void setPacketSize(int packetSize) = 0;
    virtual void setPacketDelay(uint32_t delay) = 0;
};

struct ResendRequest {
    uint64_t blockId;
    uint32_t firstPacketId;
    uint32_t lastPacketId;
};

class GvcpDevice {
public:
    // The largest acknowledgement: a READREG answering every address a datagram can carry.
    static constexpr size_t kAckCapacity = 1300;
    // Requests kept for the stream channel; the oldest go first.
    static constexpr size_t kMaxResendRequests = 4096;
    // Senders whose last acknowledgement is kept for their retries.
    static constexpr size_t kCachedSenders = 8;
    // A slow register access keeps the host waiting with PENDING_ACK at this period, when
    // the host enabled it (GVCP Configuration) and the capability is advertised.
    static constexpr int kPendingAckPeriodMs = 400;
    static constexpr uint32_t kPendingAckCapability = 0x00000020; // in GVCP Capability
    static constexpr uint32_t kPendingAckEnable = 0x00000002;     // in GVCP Configuration
    // Discoveries waiting for the interface query; more are dropped (hosts ask again).
    static constexpr size_t kMaxWaitingDiscoveries = 16;
    static constexpr uint16_t kPendingAckTimeMs = 512;
    static constexpr int kMinPacketSize = 300;
    // SCPS0's do-not-fragment and fire-test-packet bits.
    static constexpr uint32_t kPacketSizeFlags = 0xC0000000;
    // The IP header: the stream channel's packet size counts from the UDP header on.
    static constexpr int kIpHeaderSize = 20;

    GvcpDevice(GvcpTransport& transport, GevNetwork& network, GvspControl& stream,
               Heartbeat::Clock clock = &Heartbeat::monotonicMs);
    ~GvcpDevice();
    GvcpDevice(const GvcpDevice&) = delete;
    GvcpDevice& operator=(const GvcpDevice&) = delete;

    GEVRegisterSpace& registers() { return m_registers; }
    // Not owned; nullptr leaves every live register unanswered by the service.
    void setService(RegisterAccess* service) { m_service = service; }

    // The dispatcher: one received datagram, its sender and when it arrived
    // (nanoseconds of the platform's monotonic clock, 0 when unknown).
    void handleDatagram(const uint8_t* data, size_t size, const sockaddr_in& sender,
                        int64_t arrivalNs = 0);

    // Start-up: current-address registers from the interface, and SCPS0 and the stream
    // channel's packet size from its MTU.
    void storeInterfaceInfo(const InterfaceInfo& info);
    void initPacketSize(int mtu);

    // From then on a worker thread of this object does what may take long for a datagram
    // that any host can send (the interface query of a discovery, a forced address: shell
    // commands), so that the receiving threads never wait on them, and it ends the control
    // of a primary application that fell silent. Without it (tests), those run on the
    // receiving thread and expiry is found by the next command.
    void startWorker();
    void stopWorker();

    bool streaming() const { return m_streaming; }
    uint32_t tcpMode() const { return m_tcpMode; }
    void stopStreaming();
    std::vector<ResendRequest> takeResendRequests();
    bool hasResendRequests() const { return m_resendWaiting; }
    // Called, on the receiving thread, after each queued resend request.
    void setResendListener(std::function<void()> listener) { m_resendListener = std::move(listener); }

private:
    struct Request {
        gvcp::CommandHeader header;
        const uint8_t* payload;
        size_t payloadLength; // what the header names, cut to what arrived
        const sockaddr_in& sender;
        int64_t arrivalNs;
    };

    // The handlers, one per command.
    void procCmd_discovery(const Request& request);
    void procCmd_forceIp(const Request& request);
    void procCmd_readRegister(const Request& request);
    void procCmd_writeRegister(const Request& request);
    void procCmd_readMemory(const Request& request);
    void procCmd_writeMemory(const Request& request);
    void procCmd_packetResend(const Request& request);

    // What the worker does for discoveries and forced addresses (under m_mutex for the
    // answers and the registers, never for the interface itself).
    struct Discovery {
        uint16_t reqId;
        sockaddr_in sender;
        bool broadcast;
    };
    void _answerDiscovery(const Discovery& discovery);
    void _applyForceIp(const gvcp::ForceIpWire& force, uint16_t reqId, const sockaddr_in& sender);
    void _workerLoop();
    bool _workerRunning();
    // With m_mutex held: drops a primary application whose heartbeat has expired, and
    // tells how long the worker may wait before it looks again (-1: until woken).
    int64_t _expireDeadPrimary();
    // With m_mutex held, after control was granted or the heartbeat timeout changed:
    // the worker waits for the expiry it knew of and must learn of the new one.
    void _heartbeatMoved();

    // Duplicate cache: the last acknowledgement, for retries from the same host.
    bool _repeat(const Request& request, gvcp::Command answer);
    void _sendAndCache(const Request& request, gvcp::Command answer, size_t length);
    void _beginAck(const sockaddr_in& sender);

    // Privilege.
    bool _primaryRegistered() const;
    bool _isPrimary(const sockaddr_in& sender) const;
    bool _accessAllowed(const sockaddr_in& sender, const char* what);
    void _expireSilentPrimary(const sockaddr_in& sender);
    // The expiry check before a CCP write: nobody alive clears the privilege and the
    // stream destination, whoever set it.
    void checkHeartbeat();
    void _dropPrimary();
    void writeCCP(uint32_t value, const sockaddr_in& sender);
    void _grant(const sockaddr_in& sender);

    // A bootstrap register only the device sets (any byte of it).
    static bool isReadOnlyBootstrap(uint32_t address);
    // WRITEMEM of bootstrap addresses other than the user-defined name: whole words,
    // checked first, each written as WRITEREG writes it.
    gvcp::Status _writeBootstrapRange(const Request& request, uint32_t address, const uint8_t* data,
                                      uint32_t length, uint32_t* written);
    // WRITEREG pieces; a status other than Success stops the remaining pairs.
    gvcp::Status _writeBootstrap(uint32_t address, uint32_t value, const sockaddr_in& sender);
    gvcp::Status _writeCamera(const Request& request, uint32_t address, uint32_t value);
    gvcp::Status _setPacketSize(uint32_t value);
    // Stream 1's width, height and offsets while its resolution code is not the free region.
    bool _regionLocked(uint32_t address);
    // SCPD (in timestamp ticks) as the stream channel's delay in nanoseconds.
    uint32_t _packetDelayNs(uint32_t ticks) const;
    gvcp::Status _startAcquisition(const Request& request, uint32_t address, uint32_t value);
    bool _pendingAckEnabled() const;
    // Runs one call into the device service; while it lasts the host is kept waiting with
    // PENDING_ACK where it enabled them. The forms with a request are those a host's
    // command waits on.
    void _keepHostWaiting(const Request& request, const std::function<void()>& work);
    // Until `busy` is cleared by a worker (_workDone), with PENDING_ACK every period where
    // the host enabled them; then the host's heartbeat counts from now.
    void _waitWhileBusy(const Request& request, const std::atomic<bool>& busy);
    void _workDone(std::atomic<bool>& busy);
    // The body of an acquisition start's worker: the register write (its result into
    // `result`), then m_acquisitionBusy cleared.
    static void acquisitionStartThread(uint32_t address, const uint32_t* value, uint32_t length, GvcpDevice* device,
                                       int* result);
    int _serviceWrite(const Request& request, uint32_t address, const void* data, uint32_t length);
    int _serviceRead(const Request& request, uint32_t address, void* destination, uint32_t length);
    void _setStreaming(bool on);
    // READMEM of camera addresses: the live registers in [address, address + count)
    // refreshed into the camera block first, words in network order.
    void _refreshCameraRange(uint32_t address, uint32_t count);
    // What a byte of the camera block belongs to: a word (a named one or one of the fixed
    // lists, written as WRITEREG writes it), a text or byte block of the register table,
    // or a byte stored only in the camera block.
    struct CameraUnit {
        enum Kind : uint8_t { kWord, kRegisterBytes, kStoredBytes };
        uint32_t first;
        uint32_t width;
        Kind kind;
    };
    static CameraUnit _cameraUnitAt(uint32_t address);
    // Whether every unit [address, end) touches takes the write: none read-only, no word
    // written in part, no locked geometry.
    gvcp::Status _checkCameraRange(uint32_t address, uint32_t end);
    // WRITEMEM of camera addresses: checked whole, then each unit written; `written` is
    // the bytes written before a unit's action refused its part (all of them on success).
    gvcp::Status _writeCameraRange(const Request& request, uint32_t address, const uint8_t* data,
                                   uint32_t length, uint32_t* written);

    int _serviceRead(uint32_t address, void* destination, uint32_t length);
    // A camera word as READREG answers it: live ones refreshed from the service first.
    uint32_t _cameraWord(uint32_t address);
    int _serviceWrite(uint32_t address, const void* data, uint32_t length);

    GvcpTransport& m_transport;
    GevNetwork& m_network;
    GvspControl& m_stream;
    RegisterAccess* m_service = nullptr;

    std::mutex m_mutex;
    GEVRegisterSpace m_registers;
    Heartbeat m_heartbeat;

    // The acknowledgement being built; zeroed for every request.
    uint8_t m_ack[kAckCapacity] = {};
    // The last acknowledgement of each of the most recent senders, so that a retry is
    // recognised even when another host's request came in between.
    struct CachedAck {
        bool valid = false;
        uint32_t address = 0; // network order, as in the sender's socket address
        uint16_t port = 0;
        uint16_t answer = 0;
        uint16_t ackId = 0;
        uint64_t lastUse = 0;
        int64_t sentNs = 0; // platform monotonic clock, when the answer left
        size_t length = 0;
        uint8_t bytes[kAckCapacity] = {};
    };
    CachedAck* _cacheOf(const sockaddr_in& sender, bool create);
    CachedAck m_cache[kCachedSenders];
    uint64_t m_cacheClock = 0;

    std::mutex m_resendMutex;
    std::deque<ResendRequest> m_resendQueue;
    std::atomic<bool> m_resendWaiting{false};
    std::function<void()> m_resendListener;

    // The worker's work: discoveries waiting for the interface query, the latest forced
    // address and news of the heartbeat's expiry (under m_workMutex). A FORCEIP makes an
    // interface query that started before it stale (m_addressGeneration, under m_mutex).
    std::thread m_worker;
    std::mutex m_workMutex;
    std::condition_variable m_workWake;
    std::vector<Discovery> m_discoveries;
    bool m_forceWaiting = false;
    gvcp::ForceIpWire m_force{};
    uint16_t m_forceReqId = 0;
    sockaddr_in m_forceSender{};
    bool m_workerStop = false;
    bool m_workerStarted = false;
    bool m_heartbeatMoved = false;
    uint64_t m_addressGeneration = 0;

    std::atomic<bool> m_streaming{false};
    std::atomic<uint32_t> m_tcpMode{0};
    // Set while a worker runs a host's slow register access, and while an acquisition
    // start's worker runs; cleared by the worker under m_serviceMutex.
    std::atomic<bool> m_serviceBusy{false};
    std::atomic<bool> m_acquisitionBusy{false};
    std::mutex m_serviceMutex;
    std::condition_variable m_serviceDone;
};
