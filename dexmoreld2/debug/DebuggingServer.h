// The debug text service: developers connect to TCP port 119, send the greeting and then
// watch one text line per frame, trigger, GigE Vision register access and frame transfer.
// Lines are produced only when "/root/dbgsvr" held a non-zero number at start-up; the
// port accepts clients either way.
#pragma once

#include "net/TCPServer.h"

#include <cstdint>

class DebuggingServer : public TCPServer {
public:
    static constexpr int kDefaultPort = 119;
    // The lines come from capture, trigger and GVCP threads: a client that stops reading
    // holds them up this long, once, before it is dropped.
    static constexpr int kLineWaitMs = 100;

    DebuggingServer();
    ~DebuggingServer() override;

protected:
    // Clients only listen: whatever they send is dropped.
    int onReceive(int index, const uint8_t* data, int length) override;
    int onError(int level, int code, const char* text) override;
};

// The one service of the process; built before main() runs.
extern DebuggingServer g_debuggingServer;
// Non-zero when the senders produce their lines. Written once, by startDebuggingService(),
// before any sender thread exists.
extern int g_debuggingEnabled;

// Reads the switch file and starts g_debuggingServer on its port (DEXMOREL_DEBUG_PORT,
// default 119) whatever the switch says. 0, or 1 when the port cannot be opened (the
// daemon goes on without the service).
int startDebuggingService();
void stopDebuggingService();

// Sends one formatted line to every client when the service is enabled; formats nothing
// otherwise. Waits at most kLineWaitMs for a client that does not read.
void debugText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The monotonic clock in milliseconds, the time stamp of the debug lines.
long long debugTimestampMs();
