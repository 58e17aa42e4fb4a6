// The ONVIF daemon's whole world, built once: the pipe client, the device model, the
// engine context and the four services, and the request loop over them.
#pragma once

#include "clock/Clock.h"
#include "driver/SystemVideoDriver.h"
#include "model/ServiceContext.h"
#include "pipe/AmbaProxy.h"
#include "server/RequestLoop.h"
#include "server/Security.h"

#include <memory>
#include <string>

struct soap;
class DeviceBindingService;
class DeviceIOBindingService;
class Media2BindingService;
class MediaBindingService;

struct DaemonSettings {
    std::string clientPath;      // the pipe client's socket (camera path)
    std::string interfaceName;   // whose address goes into every service and stream address
    int httpPort = 80;           // the web server's port, for the service addresses
    std::string userName;
    std::string password;
    int pipeReplyTimeoutMs = PipeClient::kDefaultReplyTimeoutMs;

    // Built-in values, each overridable by an environment setting: QUILBANOD_INTERFACE,
    // QUILBANOD_HTTP_PORT, QUILBANOD_USER, QUILBANOD_PASSWORD, QUILBANOD_PIPE_TIMEOUT_MS.
    static DaemonSettings fromEnvironment();
};

class Daemon {
public:
    Daemon(const DaemonSettings& settings, std::unique_ptr<Clock> clock);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // False when the engine context could not be created; nothing can be served then.
    bool ok() const { return m_soap != nullptr; }

    int servePass(RequestTransport& transport) { return m_loop->servePass(transport); }
    int run(RequestTransport& transport) { return m_loop->run(transport); }

    // What the daemon has done so far; safe to read from a signal handler.
    uint64_t requestsServed() const { return m_loop ? m_loop->served() : 0; }
    uint64_t pipeReads() const { return m_context.registers().pipeReads(); }

    struct soap* engine() { return m_soap; }
    ServiceContext& context() { return m_context; }
    AmbaProxy& proxy() { return m_proxy; }
    RequestLoop& loop() { return *m_loop; }

private:
    SystemVideoDriver m_videoDriver;
    AmbaProxy m_proxy;
    ServiceContext m_context;
    std::unique_ptr<Clock> m_clock;
    struct soap* m_soap = nullptr;
    std::unique_ptr<DeviceBindingService> m_device;
    std::unique_ptr<MediaBindingService> m_media;
    std::unique_ptr<Media2BindingService> m_media2;
    std::unique_ptr<DeviceIOBindingService> m_deviceIO;
    std::unique_ptr<UsernameTokenCheck> m_check;
    std::unique_ptr<RequestLoop> m_loop;
};
