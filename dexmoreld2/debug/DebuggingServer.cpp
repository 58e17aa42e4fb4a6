// The debug text service and its switch.
#include "debug/DebuggingServer.h"

#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Root.h"
#include "platform/Settings.h"

#include <cstdarg>
#include <cstdio>

// Turns each debugText call into one text line, formatted on the calling thread and handed to
// g_debuggingServer for its clients. The switch is read once, before the server starts, and gates
// only debugText, not the listening port.
DebuggingServer g_debuggingServer;
int g_debuggingEnabled = 0;

DebuggingServer::DebuggingServer()
{
    setName("DebuggingServer");
    setReceiveThreads(true);
    setGreetingRequired(true);
    setSendWaitMs(kLineWaitMs);
}

DebuggingServer::~DebuggingServer()
{
    // Stopped here because the onReceive and onError overrides are gone once this destructor has
    // finished.
    Stop();
}

int DebuggingServer::onReceive(int, const uint8_t*, int)
{
    return 0;
}

int DebuggingServer::onError(int, int, const char* text)
{
    dlog::print("[E] %s\n", text);
    return 0;
}

int startDebuggingService()
{
    g_debuggingEnabled = platform::readNumberFile("/root/dbgsvr", 0);
    if (g_debuggingEnabled != 0)
        dlog::print("\t[!] debugging server is enabled.");
    const int port = platform::portSetting("DEXMOREL_DEBUG_PORT", DebuggingServer::kDefaultPort);
    return g_debuggingServer.Start(static_cast<uint16_t>(port));
}

void stopDebuggingService()
{
    g_debuggingServer.Stop();
}

void debugText(const char* format, ...)
{
    if (g_debuggingEnabled == 0)
        return;
    char line[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // Negative is a formatting error, 0 an empty line; neither is sent.
    if (n <= 0)
        return;
    // vsnprintf returns the untruncated length: a 600-character text gives n = 600, but line holds
    // 511 characters and the NUL, so 511 bytes go out.
    const size_t length = static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1;
    g_debuggingServer.sendToAll(line, length);
}

long long debugTimestampMs()
{
    return static_cast<long long>(platform::monotonicMs());
}
