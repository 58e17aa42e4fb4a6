// The GigE Vision device of the device-control daemon: at start it copies the device
// strings into the bootstrap registers, sets up the network address and opens the GVCP
// control socket (port 3956) and the stream socket (port 60875); stop closes them again.
//
// Between start and stop a transfer thread drains the frame store: while
// an acquisition runs every frame goes out as a GVSP block or to the TCP frame stream's
// clients (port 4902, DEXMOREL_TCP_STREAM_PORT); otherwise frames are dropped. The
// firmware update service listens on port 1900 (DEXMOREL_MANAGING_PORT) meanwhile.
//
// The channels are parts of this object rather than base classes; the GVCP protocol
// itself is GvcpDevice, which knows nothing of sockets. Ports move with the environment
// settings DEXMOREL_GVCP_PORT and DEXMOREL_GVSP_PORT, so tests can run cameras side by
// side. Both sockets listen on every local address: inside a test's network namespace
// that is loopback, whatever address the (stand-in) interface reports.
#pragma once

#include "gev/GevChannels.h"
#include "gev/GvcpDevice.h"
#include "gev/NetworkSetup.h"
#include "net/TCPStreamServer.h"
#include "registers/RegisterAccess.h"
#include "update/ManagingServer.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

class FrameStore;

class WqxGEVServer {
public:
    // Loads the bootstrap registers from "/root/bootstrap.dat" (or creates it).
    WqxGEVServer();
    ~WqxGEVServer();
    WqxGEVServer(const WqxGEVServer&) = delete;
    WqxGEVServer& operator=(const WqxGEVServer&) = delete;

    // The device service's registers and the frame store the transfer thread drains; not
    // owned, both must outlive stop(). Always 0: a channel that cannot open is reported and
    // stays closed.
    int start(RegisterAccess& registers, FrameStore& frames);
    // Closes both channels and ends every thread this object started; always 0.
    int stop();

    GvcpDevice& device() { return m_device; }
    const StreamChannelServer& streamChannel() const { return m_stream; }
    uint16_t controlPort() const { return m_control.boundPort(); }
    uint16_t streamPort() const { return m_stream.boundPort(); }
    uint16_t tcpStreamPort() const { return m_tcpStream.boundPort(); }
    uint16_t managingPort() const { return m_managing.boundPort(); }

private:
    void _copyDeviceStrings();
    void _setUpNetwork();
    void threadInitNTP();
    void threadXfer();
    // One frame of the store, sent from the ring over GVSP or to the TCP stream clients.
    void xferLoop(const FrameInfo& frame);
    void xferTcp(const FrameInfo& frame);
    // False when stop() asked the link-wait thread to end.
    bool _sleepUnlessStopped(int seconds);

    NetworkSetup m_network;
    ControlChannelServer m_control;
    StreamChannelServer m_stream;
    ManagingServer m_managing;
    TCPStreamServer m_tcpStream;
    GvcpDevice m_device;
    RegisterAccess* m_registers = nullptr;
    FrameStore* m_frames = nullptr;
    bool m_started = false;

    std::atomic<bool> m_xferRunning{false};
    std::thread m_xferThread;
    // The sequence number of the last frame taken from the store.
    uint64_t m_lastSequence = 0;

    std::thread m_ntpThread;
    std::mutex m_ntpMutex;
    std::condition_variable m_ntpWake;
    bool m_ntpStop = false;
};
