// The AAA channel between the daemon and the video driver.
//
// On the camera this is a raw netlink socket of protocol 24 bound to the process id: the
// daemon asks for a session, the driver answers it and then sends AAA prepare, start and
// stop commands, each of which the daemon answers. Every message is 272 bytes: a 16-byte
// netlink header and a 256-byte payload. The host build carries the same messages over a
// unix datagram socket pair to the simulated driver (sim/NetlinkDriver.h); each datagram
// towards the daemon starts with the sender's port id, which recvmsg reports on the camera.
#pragma once

#include "platform/UniqueFd.h"

#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "netlink messages are host-order structs");

namespace platform {

constexpr int kNetlinkAaaProtocol = 24;
constexpr uint8_t kNetlinkAaaPort = 24;
constexpr uint32_t kNetlinkHeaderLength = 16;
constexpr uint32_t kNetlinkPayloadLength = 256;
constexpr uint32_t kNetlinkMessageLength = kNetlinkHeaderLength + kNetlinkPayloadLength;
constexpr size_t kNetlinkReceiveBufferSize = 1024;
constexpr uint32_t kNetlinkKernelPid = 0;   // the sender id of what the driver sends

// Payload command codes.
constexpr uint32_t kNetlinkSessionEstablish = 0;
constexpr uint32_t kNetlinkSessionRemove = 1;
constexpr uint32_t kAaaPrepare = 0x18020002;
constexpr uint32_t kAaaStart = 0x18020000;
constexpr uint32_t kAaaStop = 0x18020001;

constexpr uint8_t kNetlinkKindSession = 0;
constexpr uint8_t kNetlinkKindAaa = 1;
constexpr uint8_t kNetlinkDirectionCommand = 0;
constexpr uint8_t kNetlinkDirectionStatus = 1;
constexpr uint8_t kNetlinkStatusOk = 0;
constexpr uint8_t kNetlinkStatusFailed = 1;

struct NetlinkHeader {
    uint32_t length;      // whole message: 272
    uint16_t type;
    uint16_t flags;
    uint32_t sequence;
    uint32_t senderPid;   // the daemon's process id; 0 from the driver
};

struct NetlinkAaaPayload {
    uint32_t pid;         // the daemon's process id in what the daemon sends
    uint32_t reserved0;
    uint32_t command;
    uint8_t status;       // in answers: 0 success
    uint8_t port;         // 24
    uint8_t kind;         // session or AAA request
    uint8_t direction;    // command or status
    uint8_t reserved[240];
};

struct NetlinkAaaMessage {
    NetlinkHeader header;
    NetlinkAaaPayload payload;
};

static_assert(sizeof(NetlinkHeader) == kNetlinkHeaderLength, "NetlinkHeader size");
static_assert(offsetof(NetlinkHeader, senderPid) == 12, "NetlinkHeader layout");
static_assert(sizeof(NetlinkAaaPayload) == kNetlinkPayloadLength, "NetlinkAaaPayload size");
static_assert(offsetof(NetlinkAaaPayload, command) == 8, "NetlinkAaaPayload layout");
static_assert(offsetof(NetlinkAaaPayload, status) == 12, "NetlinkAaaPayload layout");
static_assert(offsetof(NetlinkAaaPayload, kind) == 14, "NetlinkAaaPayload layout");
static_assert(offsetof(NetlinkAaaPayload, direction) == 15, "NetlinkAaaPayload layout");
static_assert(sizeof(NetlinkAaaMessage) == kNetlinkMessageLength, "NetlinkAaaMessage size");

// A zeroed 272-byte message with these fields; `pid` goes into the header's sender and,
// unless it is the driver's 0, into the payload.
NetlinkAaaMessage makeNetlinkMessage(uint32_t pid, uint32_t command, uint8_t status, uint8_t kind,
                                     uint8_t direction);

// Copies up to 272 received bytes into `message` (the rest zeroed); returns how many.
size_t decodeNetlinkMessage(const void* bytes, size_t length, NetlinkAaaMessage* message);

// The daemon's end of the channel. One thread receives; any thread may send.
class NetlinkChannel {
public:
    NetlinkChannel() = default;
    ~NetlinkChannel();
    NetlinkChannel(const NetlinkChannel&) = delete;
    NetlinkChannel& operator=(const NetlinkChannel&) = delete;

    // Creates the endpoint bound to `pid`. 0, or -errno: -EADDRINUSE while another
    // channel of the same pid is open, -EISCONN when this one already is.
    int open(uint32_t pid);
    // Only after the receiving thread has ended.
    void close();
    bool isOpen() const { return m_fd.valid(); }
    int fd() const { return m_fd.get(); }
    uint32_t pid() const { return m_pid; }

    // Sends one message to the driver: 0 or -errno.
    int send(const void* bytes, size_t length);
    int send(const NetlinkAaaMessage& message) { return send(&message, sizeof(message)); }

    // Waits up to `timeoutMs` (-1: for ever) for one message and copies at most
    // `capacity` bytes of it. Returns its length, -ETIMEDOUT when nothing came (so a
    // receiving thread can look at its run flag), or another -errno. `senderPid` gets the
    // port id of the socket the message came from: 0 is the kernel (the driver); any
    // other process may send to a bound netlink socket too. A readable `wakeFd` (when not
    // -1) ends the wait with -EINTR, so that a thread can sleep until a message or its stop.
    int receive(void* buffer, size_t capacity, int timeoutMs, uint32_t* senderPid = nullptr,
                int wakeFd = -1);

private:
    UniqueFd m_fd;
    uint32_t m_pid = 0;
};

} // namespace platform
