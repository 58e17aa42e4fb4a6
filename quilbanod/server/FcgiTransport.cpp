// The only file that sees the FastCGI stdio replacements: everything the engine reads and
// writes goes through FCGI_stdin and FCGI_stdout here, while the rest of the daemon's
// output stays on the process's own standard streams.
#include "server/FcgiTransport.h"

#include "soapH.h"

#include <cerrno>
#include <fcgi_stdio.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace {

size_t receiveFromServer(struct soap*, char* buffer, size_t length)
{
    return FCGI_fread(buffer, 1, length, FCGI_stdin);
}

int sendToServer(struct soap*, const char* data, size_t length)
{
    const size_t written = FCGI_fwrite(const_cast<char*>(data), 1, length, FCGI_stdout);
    return written == length ? SOAP_OK : SOAP_EOF;
}

} // namespace

FcgiTransport::FcgiTransport()
{
    // Connections the library accepts on the listening socket inherit its timeouts, so a
    // read of a connection that sends nothing fails after them and the library drops that
    // connection. An idle listener wakes up as often; accept() just waits on.
    timeval timeout{};
    timeout.tv_sec = kSilenceTimeoutMs / 1000;
    timeout.tv_usec = (kSilenceTimeoutMs % 1000) * 1000;
    setsockopt(0, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(0, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

int FcgiTransport::accept()
{
    for (;;) {
        const int result = FCGI_Accept();
        if (result >= 0)
            return 0;
        if (result != -EAGAIN && result != -EWOULDBLOCK)
            return -1;
    }
}

bool FcgiTransport::canRetry() const
{
    // Without a listening socket the library serves the process's own standard input once
    // (as CGI) and then never accepts again.
    return !FCGX_IsCGI();
}

void FcgiTransport::attach(struct soap* soap)
{
    soap->frecv = receiveFromServer;
    soap->fsend = sendToServer;
}
