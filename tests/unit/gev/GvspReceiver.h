// A GVSP host on loopback for tests: a UDP socket with a thread that keeps every
// datagram, and a reassembler that checks a block the way a GigE Vision host depends on
// it (leader first with id 0, payload ids consecutive in arrival order, every payload
// piece but the last of one size, trailer last) and lays packet k's data at (k - 1)
// times the first piece's size.
//
// Construct it after REQUIRE_PRIVATE_NETWORK(), so that its socket lives in the test's
// namespace.
#pragma once

#include "gev/GvcpProtocol.h"
#include "support/NetClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace gvsp_test {

using Bytes = std::vector<uint8_t>;

// Byte offsets of the extended-ID layout, spelled out here rather than taken from the
// sender's records, so a wrong record shows up as a wrong packet.
constexpr size_t kHeaderSize = 20;
constexpr uint8_t kLeader = 0x81;
constexpr uint8_t kTrailer = 0x82;
constexpr uint8_t kPayload = 0x83;

struct Packet {
    Bytes bytes;
    uint8_t format = 0;
    uint64_t blockId = 0;
    uint32_t packetId = 0;
    uint16_t sourcePort = 0;
};

struct Block {
    uint64_t blockId = 0;
    std::vector<Packet> packets; // in arrival order
    Bytes leader;
    Bytes trailer;
    uint16_t payloadType = 0;    // leader bytes 22-23
    uint64_t timestamp = 0;      // leader bytes 24-31
    size_t payloadPackets = 0;
    size_t pieceSize = 0;        // data bytes of payload packet 1
    Bytes payload;
    std::vector<std::string> problems; // empty when the block is well formed

    uint16_t leader16(size_t offset) const { return gvcp::be16(leader.data() + offset); }
    uint32_t leader32(size_t offset) const { return gvcp::be32(leader.data() + offset); }
    uint64_t leader64(size_t offset) const { return gvcp::be64(leader.data() + offset); }
    uint16_t trailer16(size_t offset) const { return gvcp::be16(trailer.data() + offset); }
    uint32_t trailer32(size_t offset) const { return gvcp::be32(trailer.data() + offset); }
};

inline Packet parsePacket(const uint8_t* bytes, size_t length, uint16_t sourcePort = 0)
{
    Packet packet;
    packet.bytes.assign(bytes, bytes + length);
    packet.sourcePort = sourcePort;
    if (length >= kHeaderSize) {
        packet.format = bytes[4];
        packet.blockId = gvcp::be64(bytes + 8);
        packet.packetId = gvcp::be32(bytes + 16);
    }
    return packet;
}

inline Block assemble(uint64_t blockId, const std::vector<Packet>& all)
{
    Block block;
    block.blockId = blockId;
    for (const Packet& packet : all) {
        if (packet.blockId == blockId)
            block.packets.push_back(packet);
    }
    auto problem = [&](const std::string& text) { block.problems.push_back(text); };
    if (block.packets.size() < 2) {
        problem("fewer than two packets");
        return block;
    }
    for (size_t i = 0; i < block.packets.size(); ++i) {
        const Packet& packet = block.packets[i];
        const uint8_t* b = packet.bytes.data();
        // A first copy carries no flag but the leader's previous-block-dropped one.
        const uint16_t flagsAllowed = i == 0 ? 0x0002 : 0x0000;
        if (gvcp::be16(b) != 0 || (gvcp::be16(b + 2) & ~flagsAllowed) != 0 || b[5] != 0 || b[6] != 0 ||
            b[7] != 0)
            problem("packet " + std::to_string(i) + ": status, flags or reserved bytes not 0");
        if (packet.packetId != i)
            problem("packet " + std::to_string(i) + " arrived with id " +
                    std::to_string(packet.packetId));
        const bool first = i == 0;
        const bool last = i + 1 == block.packets.size();
        const uint8_t expected = first ? kLeader : (last ? kTrailer : kPayload);
        if (packet.format != expected)
            problem("packet " + std::to_string(i) + ": format " + std::to_string(packet.format));
    }
    block.leader = block.packets.front().bytes;
    block.trailer = block.packets.back().bytes;
    if (block.leader.size() >= 32) {
        block.payloadType = block.leader16(22);
        block.timestamp = block.leader64(24);
    } else {
        problem("leader shorter than 32 bytes");
    }
    block.payloadPackets = block.packets.size() - 2;
    if (block.payloadPackets > 0)
        block.pieceSize = block.packets[1].bytes.size() - kHeaderSize;
    for (size_t k = 1; k <= block.payloadPackets; ++k) {
        const Bytes& bytes = block.packets[k].bytes;
        const size_t piece = bytes.size() - kHeaderSize;
        const bool last = k == block.payloadPackets;
        if ((!last && piece != block.pieceSize) || (last && (piece == 0 || piece > block.pieceSize)))
            problem("payload packet " + std::to_string(k) + " carries " + std::to_string(piece) +
                    " bytes, packet 1 " + std::to_string(block.pieceSize));
        const size_t at = (k - 1) * block.pieceSize;
        if (block.payload.size() < at + piece)
            block.payload.resize(at + piece);
        std::copy(bytes.begin() + kHeaderSize, bytes.end(), block.payload.begin() + at);
    }
    return block;
}

class GvspReceiver {
public:
    GvspReceiver()
    {
        // Room for whole blocks, even when the test thread is slow to drain them.
        m_socket = netclient::boundUdpSocket(&m_port, 32 * 1024 * 1024);
        m_thread = std::thread([this] { receiveLoop(); });
    }
    ~GvspReceiver()
    {
        m_running = false;
        m_thread.join();
        ::close(m_socket);
    }
    GvspReceiver(const GvspReceiver&) = delete;
    GvspReceiver& operator=(const GvspReceiver&) = delete;

    uint16_t port() const { return m_port; }
    // 127.0.0.1 as the stream-channel destination register holds it.
    static const uint8_t* address()
    {
        static const uint8_t loopback[4] = {127, 0, 0, 1};
        return loopback;
    }

    // The block once its trailer has arrived, or nothing after `timeout`.
    std::optional<Block> waitForBlock(uint64_t blockId,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(3))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool arrived = m_arrived.wait_for(lock, timeout, [&] {
            for (const Packet& packet : m_packets) {
                if (packet.blockId == blockId && packet.format == kTrailer)
                    return true;
            }
            return false;
        });
        if (!arrived)
            return std::nullopt;
        return assemble(blockId, m_packets);
    }

    // Lets datagrams still on their way arrive, then returns all of them.
    std::vector<Packet> settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(100))
    {
        std::this_thread::sleep_for(quiet);
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_packets;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_packets.size();
    }
    bool sawLeaderOf(uint64_t blockId)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Packet& packet : m_packets) {
            if (packet.blockId == blockId && packet.format == kLeader)
                return true;
        }
        return false;
    }

private:
    void receiveLoop()
    {
        std::vector<uint8_t> buffer(65536);
        while (m_running) {
            pollfd waiting{m_socket, POLLIN, 0};
            if (::poll(&waiting, 1, 20) <= 0)
                continue;
            sockaddr_in sender{};
            socklen_t senderLength = sizeof(sender);
            const ssize_t got = ::recvfrom(m_socket, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr*>(&sender), &senderLength);
            if (got <= 0)
                continue;
            Packet packet = parsePacket(buffer.data(), static_cast<size_t>(got),
                                        ntohs(sender.sin_port));
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_packets.push_back(std::move(packet));
            }
            m_arrived.notify_all();
        }
    }

    int m_socket = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_running{true};
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<Packet> m_packets;
};

} // namespace gvsp_test
