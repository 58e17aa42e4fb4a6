// The primary application's heartbeat.
#include "gev/Heartbeat.h"

#include "log/Log.h"
#include "platform/Clock.h"

#include <utility>

uint64_t Heartbeat::monotonicMs()
{
    return static_cast<uint64_t>(platform::monotonicMs());
}

Heartbeat::Heartbeat()
    : m_clock(&Heartbeat::monotonicMs)
{
}

Heartbeat::Heartbeat(Clock clock)
    : m_clock(std::move(clock))
{
}

void Heartbeat::arm(uint32_t address, uint16_t port, uint32_t registerTimeoutMs)
{
    m_address = address;
    m_port = port;
    // A huge register value must not wrap the timeout round to almost nothing.
    const uint64_t timeout = static_cast<uint64_t>(registerTimeoutMs) + kGraceMs;
    m_timeout = timeout > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(timeout);
    m_lastSeen = m_clock();
}

void Heartbeat::reset()
{
    m_address = 0;
    m_lastSeen = 0;
    m_timeout = kDefaultTimeoutMs;
}

void Heartbeat::refresh(uint32_t address, uint16_t port)
{
    if (m_address != 0 && address == m_address && port == m_port)
        m_lastSeen = m_clock();
}

bool Heartbeat::isAlive()
{
    const uint64_t now = m_clock();
    const bool alive = m_address != 0 && m_port != 0 && now - m_lastSeen < m_timeout;
    if (alive && !m_connected)
        dlog::level('I', "client is connected\n");
    else if (!alive && m_connected)
        dlog::level('I', "client is disconnected\n");
    m_connected = alive;
    return alive;
}
