// quilbanod: the camera's ONVIF web services, a FastCGI responder behind the web server.
// It takes no arguments; its launcher hands it the listening socket as file descriptor 0.
#include "clock/Clock.h"
#include "server/Daemon.h"
#include "server/FcgiTransport.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

void endOnSignal(int)
{
    _exit(0);
}

} // namespace

int main()
{
    // A client that hangs up mid-response must not end the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    // The FastCGI library would otherwise catch SIGTERM and only note it, leaving the
    // daemon blocked in accept; there is nothing to save, so the process just ends.
    struct sigaction stop {};
    stop.sa_handler = endOnSignal;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    Daemon daemon(DaemonSettings::fromEnvironment(), makeCameraClock());
    if (!daemon.ok()) {
        std::printf("soap_new() error\n");
        return 0;
    }
    FcgiTransport transport;
    return daemon.run(transport);
}
