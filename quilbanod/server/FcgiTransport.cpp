// The only file that sees the FastCGI stdio replacements: everything the engine reads and
// writes goes through FCGI_stdin and FCGI_stdout here, while the rest of the daemon's
// output stays on the process's own standard streams.
#include "server/FcgiTransport.h"

#include "soapH.h"

#include <fcgi_stdio.h>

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

int FcgiTransport::accept()
{
    return FCGI_Accept() >= 0 ? 0 : -1;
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
