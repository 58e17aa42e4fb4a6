// The two UDP channels of the GigE Vision device. Both hand every datagram to the GVCP
// dispatcher (hosts may send commands to the stream socket too); acknowledgements always
// leave from the control channel's socket.
//
// The stream channel keeps the destination, packet size and delay that GVCP programs and
// sends each frame the frame transfer hands it as one GVSP block (leader, payload
// packets, trailer) from its own socket. It never sends faster than the camera's link
// ("/sys/class/net/eth0/speed"): a host's socket buffer is sized for what a link can
// deliver, and a burst at memory speed overflows it. Packets a host lost are sent again
// on request while the frame store still holds their block; a block being sent gives
// way to them between two of its batches, so a host has them back within a batch or two
// rather than after the whole block, before it gives up asking.
#pragma once

#include "gev/GvcpDevice.h"
#include "gev/GvspProtocol.h"
#include "net/UDPServer.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class ControlChannelServer : public UDPServer, public GvcpTransport {
public:
    static constexpr int kDefaultPort = 3956;
    static constexpr int kPriority = 7;

    ControlChannelServer();
    ~ControlChannelServer() override;

    void setDevice(GvcpDevice* device) { m_device = device; }

    ssize_t sendAck(const void* data, size_t length, const sockaddr_in& to) override;
    ssize_t broadcastAck(const void* data, size_t length, uint16_t port) override;

protected:
    void onReceive(const uint8_t* data, int length, const sockaddr_in& sender,
                   socklen_t senderLength) override;

private:
    GvcpDevice* m_device = nullptr;
};

class StreamChannelServer : public UDPServer, public GvspControl {
public:
    static constexpr int kDefaultPort = 60875;
    // sendBlock()'s payload kinds: bit 0 raw image, bits 1 and 2 JPEG.
    static constexpr uint32_t kKindImage = 0x1;
    static constexpr uint32_t kKindJpeg = 0x6;
    // Datagrams handed to the kernel in one call, and their bytes at most. A host's
    // socket buffer (208 KiB by Linux's default limit, of which a jumbo datagram takes far
    // more than its size) must take a whole batch while its receiver is between two
    // reads; larger bursts are dropped there even when the host keeps up on average.
    static constexpr unsigned kMaxBatch = 64;
    static constexpr size_t kMaxBatchBytes = 16 * 1024;
    // With a packet delay the channel pauses after the leader, after every this many
    // payload packets and after the trailer: the host gets breathing room without a
    // pause per packet.
    static constexpr uint32_t kPacketsPerPause = 5;
    // The pauses of one block last this long together at most, whatever delay the host
    // asks for (SCPD reaches 4.29 s per pause, every five packets: minutes per frame).
    // A pause only lets the host's socket buffer drain, which takes it microseconds; a
    // host that needs a whole second per block takes less than a frame a second, below
    // any rate the camera streams at, and beyond that the sender only falls behind the
    // sensor while the frame store drops what comes in.
    static constexpr int64_t kMaxBlockPausesNs = 1000000000;
    // A datagram the kernel has no room for is retried this often, kRetrySleepUs apart;
    // then the rest of the block is given up.
    static constexpr int kMaxSendRetries = 200;
    static constexpr int kRetrySleepUs = 50;
    // The link's rate when the interface does not tell (a camera's port is gigabit).
    static constexpr int kDefaultLinkSpeedMbps = 1000;
    // What a datagram costs on the wire beyond its UDP payload: UDP and IP headers,
    // Ethernet header, checksum, preamble and inter-frame gap.
    static constexpr uint32_t kWireOverhead = 8 + 20 + 14 + 4 + 8 + 12;
    // How far the sending may fall behind the link's schedule and catch up in one go
    // (a late wake-up is made good, a long idle time is not saved up as a burst), and
    // how early it may run before it pauses. On a busy processor a pacing sleep often
    // ends a few hundred microseconds late; what that makes up (about 60 KB at a
    // gigabit, with a batch) still fits half a default receive buffer.
    static constexpr int64_t kPacingCreditNs = 500000;
    static constexpr int64_t kPacingEarlyNs = 20000;
    // Payload bytes read per step of a resend.
    static constexpr size_t kResendStep = 64 * 1024;

    // Running totals, for diagnostics and tests.
    struct Counters {
        uint64_t blocks = 0;     // blocks sent without a failed datagram
        uint64_t datagrams = 0;  // datagrams the kernel took
        uint64_t sendCalls = 0;  // system calls that sent them
        uint64_t pauses = 0;
        uint64_t failures = 0;   // datagrams not sent
        uint64_t resent = 0;     // datagrams sent again on request
        uint64_t unavailable = 0; // resend requests answered "removed from memory"
        int64_t pacedNs = 0;     // time spent waiting for the link
    };

    // Reads `length` bytes of a sent block's frame bytes from `offset` on into `out`;
    // false once the block is no longer held.
    using BlockReader = std::function<bool(uint64_t offset, uint8_t* out, size_t length)>;
    // Called on the sending thread between two batches of a block (and after its last);
    // what it sends itself goes in between.
    using BatchHook = std::function<void()>;

    StreamChannelServer();
    ~StreamChannelServer() override;

    void setDevice(GvcpDevice* device) { m_device = device; }

    void setTarget(const uint8_t* address, uint16_t port) override;
    void setPacketSize(int packetSize) override { m_packetSize = packetSize; }
    void setPacketDelay(uint32_t delay) override { m_packetDelay = delay; }
    // Set before the first block, not while one is sent.
    void setBetweenBatches(BatchHook hook) { m_betweenBatches = std::move(hook); }
    // Ends the sending thread's waits (pauses, the link's pacing) at once, and keeps
    // them from starting until resumeWaits(): a stop must not wait for a block's pauses.
    // Any thread.
    void cancelWaits();
    void resumeWaits();
    // What one pause of a block of `payloadPackets` lasts with `delay` nanoseconds asked
    // for: the delay, cut so that the block's pauses stay within kMaxBlockPausesNs.
    static int64_t pauseOf(uint32_t delay, uint64_t payloadPackets);
    // Spreads the next block evenly over `ns` instead of sending it at the link's rate
    // (never slower than a sixteenth of the link, never faster than the link); 0: at the
    // link's rate. A host's receive buffer then takes a stall of its receiver that much
    // longer. Frame transfer thread only, between blocks; it holds for one block.
    void spreadNextBlock(int64_t ns) { m_spreadNs = ns; }

    // Port 0: no destination.
    sockaddr_in target() const;
    int packetSize() const { return m_packetSize; }
    uint32_t packetDelay() const { return m_packetDelay; }

    // Sends one block with the GigE Vision 2.0 extended ids: JPEG (kKindJpeg) or Image
    // (kKindImage). The destination, packet size and delay are read once, so a block
    // always goes whole to one host in one packet size, whatever GVCP changes meanwhile.
    // Called by the frame transfer only. 0 when every datagram went; -1 when nothing was
    // sent (no destination, bad packet size or block, a GVSP 1.x or chunk-mode request,
    // which this device does not stream) or some datagram failed.
    int sendBlock(const StreamBlock& block, uint32_t kind, bool extendedId, bool chunkMode);

    // Sends packets `first` to `last` of a block sent before, as they went then (in the
    // packet size in force now), its frame bytes through `read`; ids past the trailer are
    // not sent; each carries the resend flag. Once `read` finds the block gone, the host
    // is told so for the first id not sent, the rest is dropped and `gone` (when given)
    // is set. Frame transfer thread only. Returns the datagrams sent, or -1 when nothing
    // can be sent (no destination).
    int resendPackets(const StreamBlock& block, uint32_t kind, uint32_t first, uint32_t last,
                      const BlockReader& read, bool* gone = nullptr);
    // Tells the host that the block is gone; 0, or -1 without a destination.
    int sendRemoved(uint64_t blockId, uint32_t packetId);
    // The datagrams of a block (leader, payload packets, trailer) at the packet size in
    // force; 0 when it cannot be sent.
    uint32_t packetCount(const StreamBlock& block, uint32_t kind) const;

    Counters counters() const;

protected:
    void onReceive(const uint8_t* data, int length, const sockaddr_in& sender,
                   socklen_t senderLength) override;

    // One batch to the kernel; how many datagrams went, or -1 with errno set.
    virtual int transmit(mmsghdr* messages, unsigned count);

private:
    // The settings one block is sent with.
    struct Snapshot {
        sockaddr_in target;
        int packetSize;
        uint32_t delay;
        int64_t pauseNs = 0; // what each pause of the block lasts
    };
    class Batch;

    int sendJpegBlock(const StreamBlock& block, const Snapshot& settings);
    int sendImageBlockEI(const StreamBlock& block, const Snapshot& settings);
    // Queues the payload packets 1..N of `payloadLength` bytes, the first `chunkLength`
    // of them from `chunk` and the rest from `data`; returns N + 1, the trailer's id.
    uint32_t queuePayload(Batch& batch, const StreamBlock& block, const uint8_t* chunk,
                          uint32_t chunkLength, const uint8_t* data, uint64_t payloadLength,
                          const Snapshot& settings);
    void pause(const Snapshot& settings);
    // Waits `ns` on the platform clock; false when cancelWaits() ended or prevented it.
    bool waitUnlessCancelled(int64_t ns);
    Snapshot snapshot() const;
    // Waits until the link has carried what went before, then books `wireBytes`.
    void paceLink(uint64_t wireBytes);
    void readLinkSpeed();
    // The rate of the block about to go, from the spread asked for.
    void spreadOver(const StreamBlock& block, uint32_t kind, const Snapshot& settings);
    // Runs the hook after a batch of a block, but not from within the hook's own sends.
    void betweenBatches();

    GvcpDevice* m_device = nullptr;
    mutable std::mutex m_targetMutex;
    sockaddr_in m_target{};
    std::atomic<int> m_packetSize{0};
    std::atomic<uint32_t> m_packetDelay{0};

    std::atomic<uint64_t> m_blocks{0};
    std::atomic<uint64_t> m_datagrams{0};
    std::atomic<uint64_t> m_sendCalls{0};
    std::atomic<uint64_t> m_pauses{0};
    std::atomic<uint64_t> m_failures{0};
    std::atomic<uint64_t> m_resent{0};
    std::atomic<uint64_t> m_unavailable{0};
    std::atomic<int64_t> m_pacedNs{0};

    // The link's schedule; used by the sending thread only.
    uint64_t m_linkBitsPerSecond = uint64_t(kDefaultLinkSpeedMbps) * 1000000;
    // The rate the block being sent goes at: the link's, or less when it is spread.
    uint64_t m_paceBitsPerSecond = uint64_t(kDefaultLinkSpeedMbps) * 1000000;
    int64_t m_spreadNs = 0;
    int64_t m_linkFreeAtNs = 0;
    std::vector<uint8_t> m_resendBuffer;
    BatchHook m_betweenBatches;
    // True while sendBlock sends (and not while the hook runs); sending thread only.
    bool m_inBlock = false;
    std::mutex m_waitMutex;
    std::condition_variable m_waitWake;
    std::atomic<bool> m_waitsCancelled{false};
};
