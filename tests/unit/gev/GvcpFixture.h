// An in-memory GigE Vision device for tests: GvcpDevice with a fake device service,
// interface, stream channel and transport, a clock the test steps, and builders for raw
// GVCP datagrams.
#pragma once

#include "gev/GvcpDevice.h"
#include "gev/GvcpProtocol.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace gvcp_test {

using Bytes = std::vector<uint8_t>;

inline sockaddr_in host(const char* ip, uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &address.sin_addr);
    address.sin_port = htons(port);
    return address;
}

struct Sent {
    Bytes bytes;
    sockaddr_in to;
    bool broadcast;
    uint16_t broadcastPort;
};

class FakeTransport : public GvcpTransport {
public:
    ssize_t sendAck(const void* data, size_t length, const sockaddr_in& to) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto* bytes = static_cast<const uint8_t*>(data);
        sent.push_back(Sent{Bytes(bytes, bytes + length), to, false, 0});
        return static_cast<ssize_t>(length);
    }
    ssize_t broadcastAck(const void* data, size_t length, uint16_t port) override
    {
        if (!broadcastWorks)
            return -1;
        std::lock_guard<std::mutex> lock(mutex);
        const auto* bytes = static_cast<const uint8_t*>(data);
        sent.push_back(Sent{Bytes(bytes, bytes + length), sockaddr_in{}, true, port});
        return static_cast<ssize_t>(length);
    }
    std::mutex mutex;
    std::vector<Sent> sent;
    bool broadcastWorks = true;
};

class FakeNetwork : public GevNetwork {
public:
    bool readInterfaceInfo(InterfaceInfo& out) override
    {
        // As slow as the shell commands behind it, when a test says so.
        if (queryDelay.count() > 0)
            std::this_thread::sleep_for(queryDelay);
        std::lock_guard<std::mutex> lock(mutex);
        ++queries;
        out = info;
        return !info.ip.isZero();
    }
    void setStaticAddress(const Ipv4& ip, const Ipv4& netmask, const Ipv4& gateway) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        staticAddresses.push_back({ip, netmask, gateway});
    }
    int setMtu(int value) override
    {
        mtuRequests.push_back(value);
        mtu = mtuCap > 0 && value > mtuCap ? mtuCap : value;
        return mtu;
    }
    int currentMtu() override { return mtu; }
    int linkSpeed() override { return speed; }

    InterfaceInfo info = [] {
        InterfaceInfo i;
        const uint8_t mac[6] = {0x00, 0x50, 0x00, 0x10, 0xab, 0x0c};
        std::memcpy(i.mac, mac, sizeof(mac));
        i.ip = Ipv4::of(127, 0, 0, 1);
        i.netmask = Ipv4::of(255, 0, 0, 0);
        i.gateway = Ipv4::of(127, 0, 0, 1);
        return i;
    }();
    struct Static {
        Ipv4 ip, netmask, gateway;
    };
    std::mutex mutex;
    std::vector<Static> staticAddresses;
    int queries = 0;
    std::chrono::milliseconds queryDelay{0};
    std::vector<int> mtuRequests;
    int mtu = 1500;
    int mtuCap = 0; // the interface takes no more than this
    int speed = 100;
};

class FakeStream : public GvspControl {
public:
    void setTarget(const uint8_t* address, uint16_t port) override
    {
        uint32_t ip = 0;
        if (address != nullptr)
            std::memcpy(&ip, address, 4);
        targets.push_back({ntohl(ip), port});
    }
    void setPacketSize(int size) override { packetSize = size; }
    void setPacketDelay(uint32_t delay) override { packetDelay = delay; }

    std::vector<std::pair<uint32_t, uint16_t>> targets; // host-order address, port
    int packetSize = 0;
    uint32_t packetDelay = 0;
};

// Live registers in host order; the GenICam window is a counting byte pattern.
class FakeService : public RegisterAccess {
public:
    int readRegister(uint32_t address, void* destination, uint32_t length) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        reads.push_back(address);
        auto* out = static_cast<uint8_t*>(destination);
        if (address >= 0x40000000) {
            if (uint64_t(address) + length > 0x40000000ull + windowSize)
                return -1;
            for (uint32_t i = 0; i < length; ++i)
                out[i] = static_cast<uint8_t>(address - 0x40000000 + i);
            return 0;
        }
        if (length == 4) {
            const uint32_t value = words.count(address) != 0 ? words[address] : 0;
            std::memcpy(out, &value, 4);
            return 0;
        }
        std::memset(out, 'T', length);
        return 0;
    }
    int writeRegister(uint32_t address, const void* data, uint32_t length) override
    {
        std::chrono::milliseconds delay{0};
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (slowWrites.count(address) != 0)
                delay = slowWrites[address];
        }
        if (delay.count() > 0)
            std::this_thread::sleep_for(delay);
        if (duringWrite)
            duringWrite(address);
        std::lock_guard<std::mutex> lock(mutex);
        const auto* bytes = static_cast<const uint8_t*>(data);
        writes.push_back({address, Bytes(bytes, bytes + length)});
        if (results.count(address) != 0 && results[address] != 0)
            return results[address];
        if (length == 4)
            std::memcpy(&words[address], data, 4);
        return 0;
    }
    size_t writesTo(uint32_t address)
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const auto& w : writes)
            n += w.first == address ? 1 : 0;
        return n;
    }

    std::mutex mutex;
    std::map<uint32_t, uint32_t> words;
    // What a write of an address answers, as the service does for a refused value or a
    // save that failed; 0 (stored) for the rest.
    std::map<uint32_t, int> results;
    std::vector<uint32_t> reads;
    std::vector<std::pair<uint32_t, Bytes>> writes;
    uint32_t windowSize = 4096;
    // Writes whose action takes this long (an acquisition start, a trigger-mode change).
    std::map<uint32_t, std::chrono::milliseconds> slowWrites;
    // Runs on the worker of each write, before it is recorded (a clock that moves on
    // while a long action runs). Set before the write is sent.
    std::function<void(uint32_t address)> duringWrite;
};

// ---- datagram builders ----------------------------------------------------------------

inline Bytes command(gvcp::Command code, const Bytes& payload, uint16_t reqId,
                     uint8_t flags = gvcp::kFlagAckRequired)
{
    Bytes datagram(gvcp::kHeaderSize);
    gvcp::writeCommandHeader(datagram.data(), flags, code, static_cast<uint16_t>(payload.size()), reqId);
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    return datagram;
}

inline void appendBe32(Bytes& out, uint32_t value)
{
    uint8_t word[4];
    gvcp::putBe32(word, value);
    out.insert(out.end(), word, word + 4);
}

inline Bytes readReg(std::initializer_list<uint32_t> addresses, uint16_t reqId)
{
    Bytes payload;
    for (uint32_t address : addresses)
        appendBe32(payload, address);
    return command(gvcp::Command::ReadReg, payload, reqId);
}

inline Bytes writeReg(std::initializer_list<std::pair<uint32_t, uint32_t>> pairs, uint16_t reqId)
{
    Bytes payload;
    for (const auto& [address, value] : pairs) {
        appendBe32(payload, address);
        appendBe32(payload, value);
    }
    return command(gvcp::Command::WriteReg, payload, reqId);
}

inline Bytes readMem(uint32_t address, uint16_t count, uint16_t reqId)
{
    Bytes payload;
    appendBe32(payload, address);
    payload.push_back(0);
    payload.push_back(0);
    payload.push_back(static_cast<uint8_t>(count >> 8));
    payload.push_back(static_cast<uint8_t>(count));
    return command(gvcp::Command::ReadMem, payload, reqId);
}

inline Bytes writeMem(uint32_t address, const Bytes& data, uint16_t reqId)
{
    Bytes payload;
    appendBe32(payload, address);
    payload.insert(payload.end(), data.begin(), data.end());
    return command(gvcp::Command::WriteMem, payload, reqId);
}

struct Ack {
    gvcp::AckHeader header;
    Bytes payload;
    uint32_t word(size_t index) const { return gvcp::be32(payload.data() + 4 * index); }
};

inline Ack parseAck(const Sent& sent)
{
    Ack ack;
    EXPECT_TRUE(gvcp::parseAckHeader(sent.bytes.data(), sent.bytes.size(), &ack.header));
    ack.payload.assign(sent.bytes.begin() + gvcp::kHeaderSize, sent.bytes.end());
    EXPECT_EQ(ack.header.length, ack.payload.size()) << "length field matches the datagram";
    return ack;
}

// ---- the device -----------------------------------------------------------------------

class Device {
public:
    Device()
        : Device([this] { return now.load(); })
    {
    }
    // A heartbeat on another clock than `now` (the platform's, which the worker's waits
    // follow).
    explicit Device(Heartbeat::Clock clock)
        : device(std::make_unique<GvcpDevice>(transport, network, stream, std::move(clock)))
    {
        device->registers().initialize();
        device->setService(&service);
    }

    // Hands one datagram to the dispatcher; returns what was sent in answer.
    // `arrivalNs`: when the datagram came in (CLOCK_REALTIME), 0 for unknown.
    std::vector<Sent> send(const Bytes& datagram, const sockaddr_in& from, int64_t arrivalNs = 0)
    {
        return sendRaw(datagram.data(), datagram.size(), from, arrivalNs);
    }
    std::vector<Sent> sendRaw(const uint8_t* data, size_t size, const sockaddr_in& from, int64_t arrivalNs = 0)
    {
        {
            std::lock_guard<std::mutex> lock(transport.mutex);
            transport.sent.clear();
        }
        device->handleDatagram(data, size, from, arrivalNs);
        std::lock_guard<std::mutex> lock(transport.mutex);
        return transport.sent;
    }
    // The one acknowledgement a command must get.
    Ack ack(const Bytes& datagram, const sockaddr_in& from)
    {
        const std::vector<Sent> sent = send(datagram, from);
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? Ack{} : parseAck(sent.back());
    }
    uint32_t value(uint32_t address) { return device->registers().getValue(address); }

    // A write of `address` that lasts until the device has sent `pendingAcks` datagrams
    // while it runs: long, however slowly this machine runs the device's waits (they are
    // not stepped here). Set before the write is sent.
    void holdWrites(uint32_t address, size_t pendingAcks)
    {
        service.duringWrite = [this, address, pendingAcks](uint32_t written) {
            if (written != address)
                return;
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < giveUp) {
                {
                    std::lock_guard<std::mutex> lock(transport.mutex);
                    if (transport.sent.size() >= pendingAcks)
                        return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        };
    }

    TempRoot root;
    FakeTransport transport;
    FakeNetwork network;
    FakeStream stream;
    FakeService service;
    // Milliseconds; the device's worker reads it too.
    std::atomic<uint64_t> now{100000};
    std::unique_ptr<GvcpDevice> device;
};

} // namespace gvcp_test
