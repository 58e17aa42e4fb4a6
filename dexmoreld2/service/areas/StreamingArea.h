// Streaming-service registers: start, stop and restart of the RTSP server, and the
// stream URLs it serves at the camera's current address.
#pragma once

#include "registers/RegisterMap.h"
#include "rtsp/RTSPServer.h"
#include "service/areas/NetworkArea.h"

#include <cstdint>

class StreamingArea {
public:
    StreamingArea(RTSPServer& rtsp, NetworkArea& network);

    // The start-up step: the RTSP server runs from start when REG_RTSP_ENABLE is set.
    void startIfEnabled(const RegisterMap& map);

    // Write actions.
    int writeRestart(RegisterMap& map, uint32_t address, int32_t value);
    int writeStop(RegisterMap& map, uint32_t address, int32_t value);
    int writeStart(RegisterMap& map, uint32_t address, int32_t value);

    // Read hook of the stream URLs: a read of one refreshes every one.
    void hookRtspUrls(RegisterMap& map);

private:
    RTSPServer& m_rtsp;
    NetworkArea& m_network;
};
