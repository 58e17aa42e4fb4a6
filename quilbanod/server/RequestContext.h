// What the engine's callbacks need of the request being served. The engine hands its
// reader, writer and hooks nothing but its own context, so this record lives in that
// context (as the data of a plugin of the engine), one per engine context: two contexts
// never see each other's request, whatever thread serves them.
#pragma once

struct soap;
struct FCGX_Request;
class RequestIntake;
class RequestLoop;

struct RequestContext {
    // The FastCGI request the engine reads from and answers to; nullptr between requests.
    FCGX_Request* fastcgi = nullptr;
    // The intake whose buffer the engine reads the request from.
    RequestIntake* intake = nullptr;
    // The loop serving the context, for its hooks.
    RequestLoop* loop = nullptr;
    // The SOAP version of the request (2 for SOAP 1.2, 1 for SOAP 1.1).
    short version = 2;

    // The context's record, made on first use and freed with the context; nullptr only when
    // it cannot be allocated.
    static RequestContext* of(struct soap* soap);
    // The record if one was made, nullptr otherwise (for callbacks, which make none).
    static RequestContext* find(struct soap* soap);
};
