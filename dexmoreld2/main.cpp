// dexmoreld2: the camera's device-control daemon.
//
// Start-up order: the platform's check of the camera root, signals, model from the MAC address, command line, web server, MTU,
// kernel log, then the device service object; afterwards the main thread only feeds the
// hardware watchdog (or idles) for the life of the process.
#include "aaa/AaaSession.h"
#include "app/Startup.h"
#include "app/Version.h"
#include "gev/WqxGEVServer.h"
#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/Command.h"
#include "platform/Files.h"
#include "platform/Root.h"
#include "platform/UniqueFd.h"
#include "service/AmbaService.h"
#include "tuning/TuningServer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Resolved before the handler is installed: the handler may only make async-signal-safe
// calls, so it cannot build the path itself.
char g_exitMarkerPath[4096];

void daemon_exit_handler(int)
{
    unlink(g_exitMarkerPath);
    _exit(0);
}

void installSignalHandlers()
{
    const std::string marker = platform::rootPath("/tmp/dexmoreld");
    std::snprintf(g_exitMarkerPath, sizeof(g_exitMarkerPath), "%s", marker.c_str());

    struct sigaction action {};
    action.sa_handler = daemon_exit_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    if (sigaction(SIGTERM, &action, nullptr) != 0)
        dlog::print("Can't set daemon_exit_handler: %s", std::strerror(errno));
    for (int signal : {SIGCHLD, SIGTSTP, SIGTTOU, SIGTTIN, SIGHUP, SIGPIPE})
        std::signal(signal, SIG_IGN);
}

int readWatchdogSwitch()
{
    return platform::readNumberFile("/root/watchdog", 0);
}

// Feeds the watchdog every 10 s until a write fails. Returns the process's exit status.
int feedWatchdog(AmbaService& service, WqxGEVServer& gevServer)
{
    dlog::print("\t[!] watchdog is enabled.");
    platform::UniqueFd watchdog(::open(platform::rootPath("/dev/watchdog").c_str(), O_WRONLY | O_CLOEXEC));
    if (!watchdog) {
        dlog::print("watchdog: %s", std::strerror(errno));
        return 1;
    }
    const char feed = 0;
    while (::write(watchdog.get(), &feed, 1) == 1)
        platform::sleepForMs(10000);
    watchdog.reset();
    gevServer.stop();
    service.stop();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // First of all: a simulated camera without its sandbox would run its commands on the
    // machine it runs on.
    if (platform::checkRootForPlatform("dexmoreld2") != 0)
        return 1;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    installSignalHandlers();

    startup::Options options;
    startup::readModelFromMac(options);
    const int exitStatus = startup::parseCommandLine(argc, argv, options);
    if (exitStatus >= 0)
        return exitStatus;
    if (options.modelCode == 0)
        options.modelCode = 'P';

    startup::loadWebServer();
    dlog::print("dexmoreld version %s, build date %s\n", kFirmwareVersion, kFirmwareBuildDate);
    startup::setMtu(1500);
    platform::runCommand("/bin/dmesg > /tmp/kernel_log");

    int status = 0;
    // The first 3A start brings the image-tuning and statistics services up.
    aaa::setTuningThreadStarter(&tuning::startTuningThread);
    {
        AmbaService service;
        WqxGEVServer gevServer;
        // A model code that names no model ends the process with status -1, once the
        // threads the start began have ended with the service.
        if (service.start(options.modelCode, options.variant, options.hdmi) != 0) {
            status = -1;
        } else {
            gevServer.start(service, service.frameStore());
            if (readWatchdogSwitch() == 0) {
                for (;;)
                    platform::sleepForMs(60000);
            }
            status = feedWatchdog(service, gevServer);
        }
    }
    tuning::stopTuningThread();
    return status;
}
