// libFuzzer target: arbitrary request bytes into quilbanod's request handling, as the
// FastCGI library hands a request's body over, with the engine reading them from memory.
//
// The daemon is built once against the sandbox named by CAMERA_ROOT, which must be one made
// by sandbox/make-sandbox: SetSystemDateAndTime and the like may be reached, and only the
// sandbox's clock file may take them. No device-control daemon runs, so every register read
// fails at once (the answers then carry zeros). The operations' trace lines would drown
// libFuzzer's own output: run it with -close_fd_mask=3, which keeps libFuzzer's and the
// sanitizers' reports.
#include "clock/Clock.h"
#include "platform/Root.h"
#include "server/Daemon.h"
#include "soapH.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

class MemoryTransport : public RequestTransport {
public:
    void load(const uint8_t* data, size_t size)
    {
        m_input.assign(reinterpret_cast<const char*>(data), size);
        m_position = 0;
        m_ready = true;
    }
    int accept() override
    {
        const bool ready = m_ready;
        m_ready = false;
        return ready ? 0 : -1;
    }
    bool canRetry() const override { return false; }
    void attach(struct soap* soap) override
    {
        s_current = this;
        soap->frecv = [](struct soap*, char* buffer, size_t length) -> size_t {
            MemoryTransport* self = s_current;
            const size_t count = std::min(length, self->m_input.size() - self->m_position);
            std::memcpy(buffer, self->m_input.data() + self->m_position, count);
            self->m_position += count;
            return count;
        };
        soap->fsend = [](struct soap*, const char*, size_t) -> int { return 0; };
    }

private:
    static MemoryTransport* s_current;
    std::string m_input;
    size_t m_position = 0;
    bool m_ready = false;
};

MemoryTransport* MemoryTransport::s_current = nullptr;

Daemon* g_daemon = nullptr;
MemoryTransport g_transport;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* root = std::getenv("CAMERA_ROOT");
    if (root == nullptr || ::access((std::string(root) + "/usr/lib/sim/stub-lib.sh").c_str(), R_OK) != 0) {
        std::fprintf(stderr, "onvif_request_fuzz: CAMERA_ROOT must name a camera sandbox\n");
        std::exit(2);
    }
    platform::reloadCameraRoot();
    DaemonSettings settings;
    settings.clientPath = "/tmp/proxy_onvif_fuzz";
    settings.interfaceName = "lo";
    settings.userName = "vidov";
    settings.password = "vidov";
    settings.pipeReplyTimeoutMs = 10;
    // Never destroyed: libFuzzer ends the process with exit().
    g_daemon = new Daemon(settings, makeCameraClock());
    if (!g_daemon->ok())
        std::exit(2);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_transport.load(data, size);
    g_daemon->servePass(g_transport);
    return 0;
}
