// The GigE Vision device of the device-control daemon: at start it copies the device
// strings into the bootstrap registers, sets up the network address and opens the GVCP
// control socket (port 3956) and the stream socket (port 60875); stop closes them again.
//
// Between start and stop a transfer thread drains the frame store: while
// an acquisition runs every frame goes out as a GVSP block or to the TCP frame stream's
// clients (port 4902, DEXMOREL_TCP_STREAM_PORT); otherwise frames are dropped. The
// firmware update service listens on port 1900 (DEXMOREL_MANAGING_PORT) meanwhile.
// The same thread sends again what hosts asked for, from the block being sent or the
// frames the store still keeps: between two batches of a block, so that a host has its
// packets back before it asks again, and between blocks. Resends may send at most one
// block's worth of packets per block, so the live stream is never held up by more than
// one block; while no frame waits they are held up by nothing, and a frame that comes
// in meanwhile waits for one piece of a resend at most. Block ids count the blocks sent
// (a frame the store dropped takes none; the next block's leader says one was dropped),
// so a host tells a lost block from a skipped one, and a resend finds its frame by the
// block id; a frame the host asks packets of is held in the store for its retries.
//
// The channels are parts of this object rather than base classes; the GVCP protocol
// itself is GvcpDevice, which knows nothing of sockets. Ports move with the environment
// settings DEXMOREL_GVCP_PORT and DEXMOREL_GVSP_PORT, so tests can run cameras side by
// side. Both sockets listen on every local address: inside a test's network namespace
// that is loopback, whatever address the (stand-in) interface reports.
#pragma once

#include "gev/GevChannels.h"
#include "gev/GvcpDevice.h"
#include "gev/NetworkSetup.h"
#include "net/TCPStreamServer.h"
#include "registers/RegisterAccess.h"
#include "update/ManagingServer.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

class FrameStore;

class WqxGEVServer {
public:
    // Sent frames the store keeps for resends; the ring's size bounds them as well.
    static constexpr size_t kResendFrames = 32;
    // Packets sent again between two blocks before the first block's size is known.
    static constexpr uint32_t kMinResendBudget = 64;
    // Resend requests waiting to be served; a host asks again for what it still misses,
    // so the oldest may go when more come in.
    static constexpr size_t kMaxQueuedResends = 4096;
    // Blocks gone from the store recently told to the host: it hears of each once.
    static constexpr size_t kGoneBlocksRemembered = 16;
    // How long a frame the host asked packets of keeps its bytes from the next one asked
    // for: a GigE Vision host asks again for what it still misses for about this long.
    static constexpr int64_t kResendHoldNs = 100000000;
    // How long every sent block keeps its bytes, asked for or not. A host hears of a lost
    // tail (the trailer among it) only when its packet timeout passes after the block's
    // last packet (aravis: 20 ms); while the sensor outruns the link, newer frames would
    // take the slot before the request comes. Such blocks take at most this share (in
    // percent) of the store, so that a fast link still has room for new frames.
    static constexpr int64_t kLateRequestHoldNs = 50000000;
    static constexpr uint64_t kLateRequestStorePercent = 50;
    // A block no frame waits behind is spread over this share (in percent) of the time
    // between two frames, so it arrives before the next one is captured.
    static constexpr int64_t kSpreadPercent = 70;
    static constexpr int64_t kMaxSpreadNs = 200000000;

    // Loads the bootstrap registers from "/root/bootstrap.dat" (or creates it).
    WqxGEVServer();
    ~WqxGEVServer();
    WqxGEVServer(const WqxGEVServer&) = delete;
    WqxGEVServer& operator=(const WqxGEVServer&) = delete;

    // The device service's registers and the frame store the transfer thread drains; not
    // owned, both must outlive stop(). Always 0: a channel that cannot open is reported and
    // stays closed.
    int start(RegisterAccess& registers, FrameStore& frames);
    // Closes both channels and ends every thread this object started; always 0.
    int stop();

    GvcpDevice& device() { return m_device; }
    const StreamChannelServer& streamChannel() const { return m_stream; }
    uint16_t controlPort() const { return m_control.boundPort(); }
    uint16_t streamPort() const { return m_stream.boundPort(); }
    uint16_t tcpStreamPort() const { return m_tcpStream.boundPort(); }
    uint16_t managingPort() const { return m_managing.boundPort(); }

private:
    void _copyDeviceStrings();
    void _setUpNetwork();
    void threadInitNTP();
    void threadXfer();
    // One frame of the store, sent from the ring over GVSP or to the TCP stream clients.
    void xferLoop(const FrameInfo& frame);
    void xferTcp(const FrameInfo& frame);
    // The block `blockId` of a stored frame (`data`: its bytes, or null) and its payload
    // kind; kind 0 for a format GVSP does not carry.
    static uint32_t blockOf(const FrameInfo& frame, uint64_t blockId, uint8_t* data, StreamBlock& block);
    // Resend requests of the hosts, up to the budget; the rest waits for the next turn.
    void serveResends();
    // Sends up to `allowed` packets of the request from its first on and moves its first
    // id past them; the packets it cost the link, and whether the request is done.
    uint32_t resend(ResendRequest& request, uint32_t allowed, bool* done);
    // Tells the host once that a block is gone.
    void reportGone(const ResendRequest& request);
    // Reads the frame bytes of the block being sent, for its resends.
    bool readSending(uint64_t offset, uint8_t* out, size_t length) const;
    // False when stop() asked the link-wait thread to end.
    bool _sleepUnlessStopped(int seconds);

    NetworkSetup m_network;
    ControlChannelServer m_control;
    StreamChannelServer m_stream;
    ManagingServer m_managing;
    TCPStreamServer m_tcpStream;
    GvcpDevice m_device;
    RegisterAccess* m_registers = nullptr;
    FrameStore* m_frames = nullptr;
    bool m_started = false;

    std::atomic<bool> m_xferRunning{false};
    std::thread m_xferThread;
    // The sequence number and capture time of the last frame taken from the store.
    uint64_t m_lastSequence = 0;
    uint64_t m_lastCaptureUs = 0;
    // Block ids count the blocks sent, from 1 (0 is no block); the frames behind the
    // blocks the store may still hold, oldest first; whether the frames taken since the
    // last block skipped one (a host is told with the next block). Transfer thread only.
    struct SentBlock {
        uint64_t blockId;
        uint64_t sequence;
        uint16_t leaderFlags; // a resent leader is its first copy again
    };
    uint64_t m_nextBlockId = 1;
    std::deque<SentBlock> m_sentBlocks;
    bool m_streamedBefore = false;
    bool m_skipped = false;
    std::deque<uint64_t> m_goneReported;
    // Resend requests being served, the packets they may still send before the next
    // block and the packets of the last block; transfer thread only.
    std::deque<ResendRequest> m_resends;
    uint32_t m_resendBudget = kMinResendBudget;
    uint32_t m_blockPackets = kMinResendBudget;
    // The frame being sent and its bytes (null between blocks); transfer thread only.
    FrameInfo m_sending{};
    uint64_t m_sendingBlockId = 0;
    uint16_t m_sendingLeaderFlags = 0;
    // The host asked for packets of the block being sent: its frame is held once sent.
    bool m_sendingAsked = false;
    const uint8_t* m_sendingData = nullptr;

    std::thread m_ntpThread;
    std::mutex m_ntpMutex;
    std::condition_variable m_ntpWake;
    bool m_ntpStop = false;
};
