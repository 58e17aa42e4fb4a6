// Control and stream channel sockets of the GigE Vision device.
#include "gev/GevChannels.h"

#include "gev/NetworkSetup.h"

#include <cstring>

ControlChannelServer::ControlChannelServer()
{
    setPriority(kPriority);
}

ControlChannelServer::~ControlChannelServer()
{
    Stop();
}

void ControlChannelServer::onReceive(const uint8_t* data, int length, const sockaddr_in& sender,
                                     socklen_t)
{
    if (m_device != nullptr && length > 0)
        m_device->handleDatagram(data, static_cast<size_t>(length), sender);
}

ssize_t ControlChannelServer::sendAck(const void* data, size_t length, const sockaddr_in& to)
{
    return sendTo(data, length, to);
}

ssize_t ControlChannelServer::broadcastAck(const void* data, size_t length, uint16_t port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    to.sin_port = htons(port);
    SetBroadcast(true);
    const ssize_t sent = sendTo(data, length, to);
    SetBroadcast(false);
    return sent;
}

StreamChannelServer::StreamChannelServer()
{
    NetworkSetup network;
    m_packetSize = network.currentMtu() - GvcpDevice::kIpHeaderSize;
}

StreamChannelServer::~StreamChannelServer()
{
    Stop();
}

void StreamChannelServer::onReceive(const uint8_t* data, int length, const sockaddr_in& sender,
                                    socklen_t)
{
    if (m_device != nullptr && length > 0)
        m_device->handleDatagram(data, static_cast<size_t>(length), sender);
}

void StreamChannelServer::setTarget(const uint8_t* address, uint16_t port)
{
    std::lock_guard<std::mutex> lock(m_targetMutex);
    m_target = sockaddr_in{};
    m_target.sin_family = AF_INET;
    m_target.sin_port = htons(port);
    if (address != nullptr)
        std::memcpy(&m_target.sin_addr.s_addr, address, 4);
}

sockaddr_in StreamChannelServer::target() const
{
    std::lock_guard<std::mutex> lock(m_targetMutex);
    return m_target;
}
