// UsernameToken verification.
#include "server/Security.h"

#include "clock/Clock.h"
#include "server/Faults.h"
#include "soapH.h"

#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <utility>

namespace {

// Device-service operations a client needs before it can log in (the ONVIF
// pre-authentication class): the clock, to compute its digests, and what the device offers.
constexpr const char* kPreAuthenticationOperations[] = {
    "tds:GetSystemDateAndTime", "tds:GetCapabilities", "tds:GetServices",
    "tds:GetServiceCapabilities", "tds:GetWsdlUrl", "tds:GetHostname", "tds:GetEndpointReference",
};

constexpr const char* kPasswordTextType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordText";
constexpr const char* kPasswordDigestType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";

// Compares in a time that depends on the lengths alone, not on where the texts differ, so
// the time taken says nothing about how much of a guess was right.
bool sameText(const char* given, const std::string& expected)
{
    const size_t length = std::strlen(given);
    return length == expected.size() && CRYPTO_memcmp(given, expected.data(), length) == 0;
}

} // namespace

std::string passwordDigest(struct soap* soap, const std::string& nonce, const std::string& created,
                           const std::string& password)
{
    const std::string material = nonce + created + password;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
    char text[(SHA_DIGEST_LENGTH + 2) / 3 * 4 + 1];
    if (soap_s2base64(soap, digest, text, SHA_DIGEST_LENGTH) == nullptr)
        return std::string();
    return text;
}

UsernameTokenCheck::UsernameTokenCheck(std::string userName, std::string password, const Clock* clock)
    : m_userName(std::move(userName)), m_password(std::move(password)), m_clock(clock)
{
}

bool UsernameTokenCheck::isPreAuthentication(struct soap* soap)
{
    if (soap->tag[0] == '\0')
        return false;
    for (const char* operation : kPreAuthenticationOperations) {
        if (soap_match_tag(soap, soap->tag, operation) == SOAP_OK)
            return true;
    }
    return false;
}

bool UsernameTokenCheck::tokenValid(struct soap* soap)
{
    const SOAP_ENV__Header* header = soap->header;
    if (header == nullptr || header->wsse__Security == nullptr)
        return false;
    const _wsse__UsernameToken* token = header->wsse__Security->UsernameToken;
    if (token == nullptr || token->Username == nullptr || token->Password == nullptr ||
        token->Password->__item == nullptr)
        return false;
    // Without a configured account nobody logs in, not even with empty credentials.
    if (m_userName.empty() || !sameText(token->Username, m_userName))
        return false;

    const char* type = token->Password->Type;
    if (type == nullptr || std::strcmp(type, kPasswordTextType) == 0)
        return sameText(token->Password->__item, m_password);
    if (std::strcmp(type, kPasswordDigestType) != 0)
        return false;

    if (token->Nonce == nullptr || token->Nonce->__item == nullptr || token->wsu__Created == nullptr)
        return false;
    time_t created = 0;
    if (soap_s2dateTime(soap, token->wsu__Created, &created) != SOAP_OK) {
        soap->error = SOAP_OK;
        return false;
    }
    const time_t now = m_clock != nullptr ? m_clock->now() : std::time(nullptr);
    if (std::labs(static_cast<long>(now - created)) > kMaxClockSkewSeconds)
        return false;
    int nonceLength = 0;
    const char* nonce = soap_base642s(soap, token->Nonce->__item, nullptr, 0, &nonceLength);
    if (nonce == nullptr) {
        soap->error = SOAP_OK;
        return false;
    }
    const std::string nonceBytes(nonce, static_cast<size_t>(nonceLength));
    const std::string expected = passwordDigest(soap, nonceBytes, token->wsu__Created, m_password);
    if (expected.empty() || !sameText(token->Password->__item, expected))
        return false;
    // Only a right digest is recorded: nobody else can fill the cache or burn a nonce.
    return m_nonces.admit(nonceBytes, created, now);
}

int UsernameTokenCheck::check(struct soap* soap)
{
    if (isPreAuthentication(soap) || tokenValid(soap))
        return SOAP_OK;
    return onvifFault(soap, FaultSide::Sender, "ter:NotAuthorized", nullptr,
                      "Sender not Authorized");
}
