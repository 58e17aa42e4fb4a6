// libFuzzer target: arbitrary datagrams into the device service's pipe handler.
//
// The service starts once against the sandbox named by CAMERA_ROOT, which must be one
// made by sandbox/make-sandbox: requests may make the service run commands, and only
// the sandbox's stand-ins may ever answer them. Replies go to a client path inside the
// sandbox that nobody listens on.
#include "platform/Root.h"
#include "service/AmbaService.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

class PipeHarness : public AmbaService {
public:
    using AmbaService::onReceive;
};

PipeHarness* g_service = nullptr;
sockaddr_un g_client{};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* root = std::getenv("CAMERA_ROOT");
    if (root == nullptr || ::access((std::string(root) + "/usr/lib/sim/stub-lib.sh").c_str(), R_OK) != 0) {
        std::fprintf(stderr, "pipe_handler_fuzz: CAMERA_ROOT must name a camera sandbox\n");
        std::exit(2);
    }
    platform::reloadCameraRoot();
    g_client.sun_family = AF_UNIX;
    std::snprintf(g_client.sun_path, sizeof(g_client.sun_path), "%s/tmp/fuzz_client", root);
    // Never destroyed: libFuzzer ends the process with exit() while its threads run.
    g_service = new PipeHarness;
    g_service->start('P', 0, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The pipe receives at most this much in one datagram.
    if (size > 1500)
        return 0;
    g_service->onReceive(data, static_cast<int>(size), &g_client, sizeof(g_client));
    return 0;
}
