// Bounds on what a request may make the engine parse before anyone has logged in.
//
// The engine reads the whole envelope, SOAP header included, before the WS-Security check
// can run, and some of its work grows faster than the input (every attribute of an element
// is compared with the ones before it). So the request is taken in here first, into a
// buffer of its own: a request larger than any ONVIF request needs, a compressed body (the
// engine would inflate it without bound) or one that is no XML at all, and elements with
// more attributes than any schema of the services declares, are refused before the engine
// sees a byte. Otherwise the engine reads the request from that buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct soap;

class RequestIntake {
public:
    // The largest ONVIF request the services take (certificates in Base64 included) is a
    // few kilobytes.
    static constexpr size_t kMaxRequestBytes = 64 * 1024;
    static constexpr unsigned kMaxAttributesPerElement = 64;
    static constexpr unsigned kMaxAttributes = 1024;
    // Limits of the engine itself: element depth, text length and the length of every list
    // the bindings keep in a container.
    static constexpr unsigned kMaxDepth = 64;
    static constexpr long kMaxTextLength = 32 * 1024;
    static constexpr size_t kMaxOccurs = 256;

    enum class Refusal { None, TooLarge, Compressed, NotXml, TooManyAttributes };

    // Reads the request through the reader the transport installed (at most one byte more
    // than the bound) and checks it; then points the engine at the buffer and sets the
    // engine's own limits. Forgets the previous request.
    void attach(struct soap* soap);
    Refusal refusal() const { return m_refusal; }
    // The fault reason and HTTP status for a refusal.
    static const char* reason(Refusal refusal);
    static int httpStatus(Refusal refusal);

    // Passes `length` bytes on to the lexer; false once a bound is crossed (the bytes from
    // the one that crossed it on must not reach the engine). For the tests and the reader.
    bool admit(const char* data, size_t length);

private:
    enum class Lexer : uint8_t { Start, Bom, Text, TagOpen, InTag, InQuote, Skip };

    static size_t receive(struct soap* soap, char* buffer, size_t length);
    // The first byte from `at` on that can change the lexer's state (every other byte of
    // text, of a quoted value or of a skipped tag is passed over at once).
    const unsigned char* skipInert(const unsigned char* at, const unsigned char* end) const;
    void admitByte(unsigned char byte);

    std::string m_request;
    size_t m_position = 0;
    Refusal m_refusal = Refusal::None;
    size_t m_bytes = 0;
    Lexer m_state = Lexer::Start;
    unsigned m_bomBytes = 0;
    char m_quote = 0;
    unsigned m_elementAttributes = 0;
    unsigned m_attributes = 0;
};
