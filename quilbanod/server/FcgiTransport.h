// Requests from the FastCGI library: the web server's connection on file descriptor 0.
#pragma once

#include "server/RequestTransport.h"

class FcgiTransport : public RequestTransport {
public:
    int accept() override;
    bool canRetry() const override;
    void attach(struct soap* soap) override;
};
