// The intake filter: a byte-at-a-time lexer that knows just enough XML to count
// attributes (an '=' inside a start tag, outside quotes).
#include "server/RequestIntake.h"

#include "server/RequestContext.h"
#include "soapH.h"

#include <algorithm>
#include <cstring>

namespace {

bool isSpace(unsigned char byte)
{
    return byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n';
}

constexpr unsigned char kUtf8Bom[] = {0xEF, 0xBB, 0xBF};
// One byte is enough to tell: 0x1F is neither '<', nor white space, nor the first byte of the mark
// above.
constexpr unsigned char kGzipMagic = 0x1F;

} // namespace

void RequestIntake::attach(struct soap* soap)
{
    // One intake serves request after request, so everything is reset here. A refusal left over
    // from the previous request would end the loop below before it read a byte.
    m_request.clear();
    m_position = 0;
    m_refusal = Refusal::None;
    m_bytes = 0;
    m_state = Lexer::Start;
    m_bomBytes = 0;
    m_quote = 0;
    m_elementAttributes = 0;
    m_attributes = 0;

    char chunk[4096];
    while (m_refusal == Refusal::None) {
        const size_t received = soap->frecv(soap, chunk, sizeof(chunk));
        if (received == 0)
            break;
        // The chunk is checked first but appended even when it was just refused; that does no
        // harm, because receive hands out nothing once a refusal is set.
        admit(chunk, received);
        m_request.append(chunk, received);
    }
    // Only now, after the loop: it reads through the transport's frecv, and receive would have
    // found an empty buffer.
    soap->frecv = receive;
    soap->maxlevel = kMaxDepth;
    soap->maxlength = kMaxTextLength;
    // The engine checks a list's length before it adds the next item and refuses only a
    // list that already holds more than maxoccurs, so it takes one item more than this.
    soap->maxoccurs = kMaxOccurs - 1;
    // The engine's reader finds this intake in the context's request record (without one,
    // which only a failed allocation leaves, the engine reads an empty request).
    RequestContext* record = RequestContext::of(soap);
    if (record != nullptr)
        record->intake = this;
}

const char* RequestIntake::reason(Refusal refusal)
{
    switch (refusal) {
    case Refusal::TooLarge:
        return "The request is larger than the device accepts.";
    case Refusal::Compressed:
        return "Compressed requests are not accepted.";
    case Refusal::NotXml:
        return "The request is not an XML document.";
    case Refusal::TooManyAttributes:
        return "The request has more attributes than the device accepts.";
    case Refusal::None:
        break;
    }
    return "";
}

int RequestIntake::httpStatus(Refusal refusal)
{
    switch (refusal) {
    case Refusal::TooLarge:
        return 413;
    case Refusal::Compressed:
        return 415;
    default:
        return 400;
    }
}

size_t RequestIntake::receive(struct soap* soap, char* buffer, size_t length)
{
    const RequestContext* record = RequestContext::find(soap);
    RequestIntake* self = record != nullptr ? record->intake : nullptr;
    // Zero bytes means end of input to the engine.
    if (self == nullptr || self->m_refusal != Refusal::None)
        return 0;
    // m_position never passes the buffer's size, so the subtraction cannot wrap. A 100-byte
    // request read 64 bytes at a time gives 64, then 36, then 0, the end of input.
    const size_t count = std::min(length, self->m_request.size() - self->m_position);
    std::memcpy(buffer, self->m_request.data() + self->m_position, count);
    self->m_position += count;
    return count;
}

bool RequestIntake::admit(const char* data, size_t length)
{
    if (m_refusal != Refusal::None)
        return false;
    const auto* at = reinterpret_cast<const unsigned char*>(data);
    // m_bytes grows only by what is taken, so it never exceeds the bound and the difference cannot
    // wrap. With 65,000 bytes counted and 4,096 arriving, 536 are taken and the rest makes the
    // request TooLarge; exactly 65,536 bytes still pass.
    const size_t taken = std::min(length, kMaxRequestBytes - m_bytes);
    const unsigned char* const end = at + taken;
    while (at != end && m_refusal == Refusal::None) {
        at = skipInert(at, end);
        if (at != end)
            admitByte(*at++);
    }
    m_bytes += taken;
    // A refusal the lexer found within the bound is kept; size is the reason only when there is no
    // other.
    if (m_refusal == Refusal::None && taken < length)
        m_refusal = Refusal::TooLarge;
    return m_refusal == Refusal::None;
}

const unsigned char* RequestIntake::skipInert(const unsigned char* at, const unsigned char* end) const
{
    // Without a match the rest of the chunk is skipped and the state stays as it is, so a tag or
    // quoted value may run on into the next chunk.
    const auto find = [at, end](unsigned char byte) {
        const void* found = std::memchr(at, byte, static_cast<size_t>(end - at));
        return found != nullptr ? static_cast<const unsigned char*>(found) : end;
    };
    switch (m_state) {
    case Lexer::Text:
        return find('<');
    case Lexer::InQuote:
        return find(static_cast<unsigned char>(m_quote));
    case Lexer::Skip:
        return find('>');
    case Lexer::InTag:
        // Stops at exactly the bytes admitByte acts on in this state; a byte added there must be
        // added here too, or it is never seen.
        while (at != end && *at != '"' && *at != '\'' && *at != '=' && *at != '>')
            ++at;
        return at;
    default:
        return at;
    }
}

void RequestIntake::admitByte(unsigned char byte)
{
    switch (m_state) {
    case Lexer::Start:
        if (byte == '<') {
            m_state = Lexer::TagOpen;
        } else if (byte == kUtf8Bom[0]) {
            m_state = Lexer::Bom;
            m_bomBytes = 1;
        } else if (byte == kGzipMagic) {
            m_refusal = Refusal::Compressed;
        } else if (!isSpace(byte)) {
            m_refusal = Refusal::NotXml;
        }
        break;
    case Lexer::Bom:
        // Start has already matched byte 0, so m_bomBytes is the index of the byte expected next:
        // 1, then 2. Once it reaches 3 the mark is complete and Start looks for the document's
        // first byte.
        if (byte != kUtf8Bom[m_bomBytes])
            m_refusal = Refusal::NotXml;
        else if (++m_bomBytes == sizeof(kUtf8Bom))
            m_state = Lexer::Start;
        break;
    case Lexer::Text:
        if (byte == '<')
            m_state = Lexer::TagOpen;
        break;
    case Lexer::TagOpen:
        // End tags, comments, declarations and processing instructions carry no
        // attributes the engine keeps.
        m_elementAttributes = 0;
        m_state = (byte == '/' || byte == '!' || byte == '?') ? Lexer::Skip : Lexer::InTag;
        break;
    case Lexer::InTag:
        if (byte == '"' || byte == '\'') {
            m_quote = static_cast<char>(byte);
            m_state = Lexer::InQuote;
        } else if (byte == '=') {
            // The 64th '=' of an element passes and the 65th refuses the request. The total runs
            // across elements: 16 elements with 64 attributes each reach 1,024, and the next '='
            // anywhere is refused. Namespace declarations count as well, since they too are
            // written with '='.
            if (++m_elementAttributes > kMaxAttributesPerElement || ++m_attributes > kMaxAttributes)
                m_refusal = Refusal::TooManyAttributes;
        } else if (byte == '>') {
            m_state = Lexer::Text;
        }
        break;
    case Lexer::InQuote:
        // Only the quote that opened the value closes it. In "it's a=b>c" the apostrophe, '=' and
        // '>' are plain data, so nothing is counted and the tag stays open.
        if (static_cast<char>(byte) == m_quote)
            m_state = Lexer::InTag;
        break;
    case Lexer::Skip:
        if (byte == '>')
            m_state = Lexer::Text;
        break;
    }
}
