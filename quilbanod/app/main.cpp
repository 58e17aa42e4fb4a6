// quilbanod: the camera's ONVIF web services, a FastCGI responder behind the web server.
// It takes no arguments; its launcher hands it the listening socket as file descriptor 0.
#include "clock/Clock.h"
#include "server/Daemon.h"
#include "server/FcgiTransport.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <unistd.h>

namespace {

void endOnSignal(int)
{
    _exit(0);
}

const Daemon* g_daemon = nullptr;

// Appends `value` in decimal; no library call, since it runs in a signal handler.
char* putNumber(char* out, uint64_t value)
{
    char digits[20];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0)
        *out++ = digits[--count];
    return out;
}

char* putText(char* out, const char* text)
{
    while (*text != '\0')
        *out++ = *text++;
    return out;
}

// SIGUSR1: one line with the requests taken in and the pipe reads made so far, so that a
// benchmark can tell what a request costs.
void printStatistics(int)
{
    if (g_daemon == nullptr)
        return;
    char line[96];
    char* out = putText(line, "statistics: ");
    out = putNumber(out, g_daemon->requestsServed());
    out = putText(out, " requests, ");
    out = putNumber(out, g_daemon->pipeReads());
    out = putText(out, " pipe reads\n");
    const ssize_t ignored = write(STDERR_FILENO, line, static_cast<size_t>(out - line));
    (void)ignored;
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
    g_daemon = &daemon;
    struct sigaction statistics {};
    statistics.sa_handler = printStatistics;
    statistics.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &statistics, nullptr);
    FcgiTransport transport;
    return daemon.run(transport);
}
