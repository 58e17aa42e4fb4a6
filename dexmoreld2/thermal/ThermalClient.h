// The thermal image source's client: a TCPClient that connects to the local source on
// its own, again whenever the source goes away, and keeps the last records in a ring.
#pragma once

#include "net/TCPClient.h"
#include "thermal/ThermalRing.h"

namespace thermal {

class ThermalClient : public TCPClient {
public:
    static constexpr const char* kSourceHost = "127.0.0.1";
    static constexpr int kDefaultSourcePort = 12345;
    // Environment variable that moves the source's port (tests run their own source).
    static constexpr const char* kPortSetting = "DEXMOREL_THERMAL_PORT";

    ThermalClient();
    ~ThermalClient() override;

    // Starts the receive thread, which connects to the source; what TCPClient::connect
    // returns.
    int connect();
    // The image of the newest complete record, kImageSize bytes.
    void copyLatestFrame(uint8_t* destination) const { m_ring.copyLatestFrame(destination); }
    const ThermalRing& ring() const { return m_ring; }

protected:
    int onReceive(const void* data, int length) override;
    // Each connection starts a new stream: without this a record cut off by the lost
    // connection would shift every later record in the ring.
    void onConnected() override { m_ring.restart(); }

private:
    ThermalRing m_ring;
};

} // namespace thermal
