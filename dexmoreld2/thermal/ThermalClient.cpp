// Connection to the thermal image source and the ring its records go to.
#include "thermal/ThermalClient.h"

#include "platform/Settings.h"

namespace thermal {

ThermalClient::ThermalClient()
{
    setStartReceiveThread(true);
    setAutoReconnect(true);
    setReconnectIntervalMs(1000);
}

ThermalClient::~ThermalClient()
{
    // While onReceive still has a ring to write to.
    stop();
}

int ThermalClient::connect()
{
    m_ring.restart();
    return TCPClient::connect(kSourceHost, platform::portSetting(kPortSetting, kDefaultSourcePort));
}

int ThermalClient::onReceive(const void* data, int length)
{
    if (length > 0)
        m_ring.write(static_cast<const uint8_t*>(data), static_cast<size_t>(length));
    return 0;
}

} // namespace thermal
