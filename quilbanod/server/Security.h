// WS-Security UsernameToken check of incoming requests.
//
// Every request must carry a UsernameToken of the configured user, its password either as
// PasswordDigest (Base64 of SHA-1 over nonce, creation time and password) or as
// PasswordText, except the operations ONVIF lets a client call before it logs in. A
// digest whose creation time is far from the device's clock is refused, so that a
// captured header cannot be replayed later, and a nonce already used by an accepted
// digest within that window is refused as well (NonceCache). A refused request gets the
// ter:NotAuthorized sender fault.
#pragma once

#include "server/NonceCache.h"

#include <ctime>
#include <string>

class Clock;
struct soap;

class UsernameTokenCheck {
public:
    // How far a digest's Created time may lie from the device clock, either way.
    static constexpr long kMaxClockSkewSeconds = 300;

    UsernameTokenCheck(std::string userName, std::string password, const Clock* clock);

    // Whether the request's body element (already peeked) may be served without a token.
    static bool isPreAuthentication(struct soap* soap);

    // 0 when the request may be served; otherwise the fault is set on the context and the
    // engine's fault status is returned.
    int check(struct soap* soap);

private:
    bool tokenValid(struct soap* soap);

    std::string m_userName;
    std::string m_password;
    const Clock* m_clock;
    NonceCache m_nonces{kMaxClockSkewSeconds};
};

// The PasswordDigest of a token: Base64(SHA-1(nonce bytes + created + password)), in the
// engine's Base64; empty if the engine fails.
std::string passwordDigest(struct soap* soap, const std::string& nonce, const std::string& created,
                           const std::string& password);
