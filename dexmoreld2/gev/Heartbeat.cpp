// The primary application's heartbeat.
#include "gev/Heartbeat.h"

#include "log/Log.h"
#include "platform/Clock.h"

#include <utility>

// Tracks one controlling peer by time: arm() records its address and port and stamps m_lastSeen,
// refresh() renews that stamp, and isAlive() and leftMs() compare its age with m_timeout. An
// address of 0 means not armed, which is how reset() ends control and why setTimeout() then
// changes nothing.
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

uint32_t Heartbeat::boundTimeout(uint32_t registerTimeoutMs)
{
    return registerTimeoutMs > kMaxTimeoutMs ? kMaxTimeoutMs : registerTimeoutMs;
}

void Heartbeat::arm(uint32_t address, uint16_t port, uint32_t registerTimeoutMs)
{
    m_address = address;
    m_port = port;
    // Bounding before adding caps the sum at 600250 ms, so a huge register value cannot wrap; 3000
    // becomes 3250.
    m_timeout = boundTimeout(registerTimeoutMs) + kGraceMs;
    m_lastSeen = m_clock();
}

void Heartbeat::setTimeout(uint32_t registerTimeoutMs)
{
    if (m_address != 0)
        m_timeout = boundTimeout(registerTimeoutMs) + kGraceMs;
}

void Heartbeat::reset()
{
    // m_connected is left alone so that the next isAlive() still sees the change and logs the
    // disconnection.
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

uint64_t Heartbeat::leftMs() const
{
    if (m_address == 0 || m_port == 0)
        return 0;
    const uint64_t silent = m_clock() - m_lastSeen;
    return silent < m_timeout ? m_timeout - silent : 0;
}
