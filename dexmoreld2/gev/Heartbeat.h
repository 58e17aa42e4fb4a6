// The primary application's heartbeat: who holds the control privilege and when it last
// spoke. Runs on the GVCP handling thread only, one command at a time, so it needs no lock.
#pragma once

#include <cstdint>
#include <functional>

class Heartbeat {
public:
    // Milliseconds of a monotonic clock; tests step their own.
    using Clock = std::function<uint64_t()>;
    static constexpr uint32_t kDefaultTimeoutMs = 3000;
    // The grace added to the Heartbeat Timeout register when control is granted: a
    // heartbeat that the host sent on time but that queued behind a slow command. The
    // device's worker wakes when the heartbeat expires, so a dead host loses control
    // within its timeout and this grace.
    static constexpr uint32_t kGraceMs = 250;
    // The longest timeout a host may set. A host that sets a huge one and then dies
    // would lock every other host out until a restart; ten minutes still covers a host
    // held at a breakpoint while someone debugs it.
    static constexpr uint32_t kMaxTimeoutMs = 600000;

    // The register value as it is taken: at most kMaxTimeoutMs.
    static uint32_t boundTimeout(uint32_t registerTimeoutMs);

    Heartbeat();
    explicit Heartbeat(Clock clock);
    virtual ~Heartbeat() = default;

    // Address and port exactly as the sender's socket address holds them (network order).
    void arm(uint32_t address, uint16_t port, uint32_t registerTimeoutMs);
    void reset();
    // A changed Heartbeat Timeout register: a primary application holding control gets
    // it at once, counted from its last refresh, as hosts expect.
    void setTimeout(uint32_t registerTimeoutMs);
    // Only the armed address and port refresh it.
    void refresh(uint32_t address, uint16_t port);
    // Alive while armed and less than the timeout has passed since the last refresh.
    // Logs the transitions.
    bool isAlive();
    // Milliseconds of its clock until it expires unless refreshed first; 0 once expired
    // and while not armed.
    uint64_t leftMs() const;

    uint32_t address() const { return m_address; }
    uint16_t port() const { return m_port; }
    uint32_t timeoutMs() const { return m_timeout; }

    static uint64_t monotonicMs();

private:
    Clock m_clock;
    uint32_t m_address = 0;
    uint16_t m_port = 0;
    uint64_t m_lastSeen = 0;
    uint32_t m_timeout = kDefaultTimeoutMs;
    bool m_connected = false;
};
