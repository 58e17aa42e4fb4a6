// The two UDP channels of the GigE Vision device. Both hand every datagram to the GVCP
// dispatcher (hosts may send commands to the stream socket too); acknowledgements always
// leave from the control channel's socket.
//
// The stream channel keeps the destination, packet size and delay that GVCP programs;
// the packet senders that use them come with the frame transfer.
#pragma once

#include "gev/GvcpDevice.h"
#include "net/UDPServer.h"

#include <atomic>
#include <mutex>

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

    StreamChannelServer();
    ~StreamChannelServer() override;

    void setDevice(GvcpDevice* device) { m_device = device; }

    void setTarget(const uint8_t* address, uint16_t port) override;
    void setPacketSize(int packetSize) override { m_packetSize = packetSize; }
    void setPacketDelay(uint32_t delay) override { m_packetDelay = delay; }

    // Port 0: no destination.
    sockaddr_in target() const;
    int packetSize() const { return m_packetSize; }
    uint32_t packetDelay() const { return m_packetDelay; }

protected:
    void onReceive(const uint8_t* data, int length, const sockaddr_in& sender,
                   socklen_t senderLength) override;

private:
    GvcpDevice* m_device = nullptr;
    mutable std::mutex m_targetMutex;
    sockaddr_in m_target{};
    std::atomic<int> m_packetSize{0};
    std::atomic<uint32_t> m_packetDelay{0};
};
