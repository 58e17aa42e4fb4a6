// Streaming-service registers: the RTSP server's control and its stream URLs.
#include "service/areas/StreamingArea.h"

#include "registers/Registers.h"
#include "service/areas/StreamFormatArea.h"

#include <cstdio>

namespace {

// Controls the RTSP server from register writes and publishes its stream URLs. The write actions
// ignore the written value and turn the server's result into 0 or -1, while the read hook builds
// the URLs afresh from the current network address.
constexpr uint32_t kUrlSize = 256;

} // namespace

StreamingArea::StreamingArea(RTSPServer& rtsp, NetworkArea& network)
    : m_rtsp(rtsp)
    , m_network(network)
{
}

void StreamingArea::startIfEnabled(const RegisterMap& map)
{
    if (map.getValue(REG_RTSP_ENABLE) != 0)
        m_rtsp.startThread();
}

int StreamingArea::writeRestart(RegisterMap&, uint32_t, int32_t)
{
    return m_rtsp.restart() ? 0 : -1;
}

int StreamingArea::writeStop(RegisterMap&, uint32_t, int32_t)
{
    m_rtsp.stop();
    return 0;
}

int StreamingArea::writeStart(RegisterMap&, uint32_t, int32_t)
{
    return m_rtsp.start() ? 0 : -1;
}

void StreamingArea::hookRtspUrls(RegisterMap& map)
{
    InterfaceInfo info;
    m_network.readInterfaceInfo(info);
    const uint8_t* ip = info.ip.octet;
    for (int s = 1; s <= StreamFormatArea::kServedStreams; ++s) {
        // Zeroed because all 256 bytes are copied to the register, not just the text and its
        // terminator.
        char url[kUrlSize] = {};
        std::snprintf(url, sizeof(url), "rtsp://%d.%d.%d.%d/stream%d", ip[0], ip[1], ip[2], ip[3], s);
        map.writeBytes(streamRegister(REG_RTSP_URL, s), url, sizeof(url));
    }
}
