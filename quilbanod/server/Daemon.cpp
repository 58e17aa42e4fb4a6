// Start-up of the ONVIF daemon: the objects it serves from, in the order they depend on
// each other.
#include "server/Daemon.h"

#include "pipe/PipeProtocol.h"
#include "platform/Settings.h"
#include "soapDeviceBindingService.h"
#include "soapDeviceIOBindingService.h"
#include "soapMedia2BindingService.h"
#include "soapMediaBindingService.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The namespace the generated table binds to `prefix`; nullptr when it has no such row.
const char* operationNamespace(const char* prefix)
{
    // The generated table ends with a row whose id is null, which stops the search; the first row
    // with the same prefix text wins.
    for (const Namespace* row = namespaces; row->id != nullptr; ++row) {
        if (std::strcmp(row->id, prefix) == 0)
            return row->ns;
    }
    return nullptr;
}

} // namespace

DaemonSettings DaemonSettings::fromEnvironment()
{
    DaemonSettings settings;
    settings.clientPath = pipe_protocol::ONVIF_CLIENT_PATH;
    settings.interfaceName = platform::textSetting("QUILBANOD_INTERFACE", "eth0");
    settings.httpPort = platform::portSetting("QUILBANOD_HTTP_PORT", 80);
    settings.userName = platform::textSetting("QUILBANOD_USER", kDefaultUserName);
    settings.password = platform::textSetting("QUILBANOD_PASSWORD", kDefaultPassword);
    const std::string timeout = platform::textSetting("QUILBANOD_PIPE_TIMEOUT_MS", "");
    // atoi yields 0 for an empty or non-numeric text, and only a positive result replaces the
    // default: "250" gives 250 ms, while "", "abc" and "-5" leave kDefaultReplyTimeoutMs in place.
    const int milliseconds = std::atoi(timeout.c_str());
    if (milliseconds > 0)
        settings.pipeReplyTimeoutMs = milliseconds;
    return settings;
}

// Members are built in declaration order, so the driver exists before the proxy that points to it.
// The clock is declared after the context, which therefore gets it only in the body.
Daemon::Daemon(const DaemonSettings& settings, std::unique_ptr<Clock> clock)
    : m_proxy(settings.clientPath.c_str(), &m_videoDriver), m_context(&m_proxy), m_clock(std::move(clock))
{
    m_proxy.setReplyTimeout(settings.pipeReplyTimeoutMs);
    m_soap = soap_new();
    // ok() is then false and m_loop stays null, so a caller has to test ok() before servePass(),
    // run() or loop(), which dereference it.
    if (m_soap == nullptr)
        return;
    // The generated table, as every service installs it before it dispatches.
    soap_set_namespaces(m_soap, namespaces);

    // Without the interface the daemon still serves; its addresses then have no host.
    NetInterface entry;
    entry.open(settings.interfaceName.c_str());
    m_context.addInterface(std::move(entry));

    m_context.addScope("onvif://www.onvif.org/name/Vorkan7-42QX");
    m_context.addScope("onvif://www.onvif.org/location/country/korea");
    m_context.addScope("onvif://www.onvif.org/Profile/S");
    m_context.setPort(settings.httpPort);
    m_context.setUser(settings.userName, settings.password);
    m_context.setClock(m_clock.get());

    m_context.addVideoSource(VideoSource("VideoSource1", 4096, 2160, 30.0f));
    StreamProfile profile(&m_context.registers());
    profile.setName("Stream1");
    profile.setUrl("rtsp://%s/stream1");
    profile.setVideoSourceToken("VideoSource1");
    m_context.addProfile(profile);
    // The same object becomes the second profile: name and URL change, the VideoSource1 token set
    // above carries over.
    profile.setName("Stream2");
    profile.setUrl("rtsp://%s/stream2");
    m_context.addProfile(profile);

    // The services are handed only the engine context, so the model is hung on it before they are
    // built.
    m_soap->user = &m_context;
    m_device = std::make_unique<DeviceBindingService>(m_soap);
    m_media = std::make_unique<MediaBindingService>(m_soap);
    m_media2 = std::make_unique<Media2BindingService>(m_soap);
    m_deviceIO = std::make_unique<DeviceIOBindingService>(m_soap);

    m_check = std::make_unique<UsernameTokenCheck>(settings.userName, settings.password, m_clock.get());
    // The handlers and hooks capture this, so they hold only while the daemon stays at its
    // address; it can be neither copied nor moved.
    m_loop = std::make_unique<RequestLoop>(
        m_soap, *m_check,
        std::vector<RequestLoop::Service>{{operationNamespace("tds"), [this] { return m_device->dispatch(); }},
                                          {operationNamespace("trt"), [this] { return m_media->dispatch(); }},
                                          {operationNamespace("tr2"), [this] { return m_media2->dispatch(); }},
                                          {operationNamespace("tmd"), [this] { return m_deviceIO->dispatch(); }}});
    m_loop->setRequestHooks([this] { m_context.startRequest(); }, [this] { m_context.endRequest(); });
    m_loop->setAnswerCheck([this] { return m_context.registers().requestReadFailed(); });
}

Daemon::~Daemon()
{
    // Left to the members' own destruction, these would go after this body, when the engine
    // context is already freed. The loop goes first because its handlers call the services.
    m_loop.reset();
    m_deviceIO.reset();
    m_media2.reset();
    m_media.reset();
    m_device.reset();
    if (m_soap != nullptr) {
        // Managed C++ objects go before the engine's other managed memory, and the context itself
        // last.
        soap_destroy(m_soap);
        soap_end(m_soap);
        soap_free(m_soap);
    }
}
