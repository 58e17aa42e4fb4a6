// Replay cache of the UsernameToken check.
#include "server/NonceCache.h"

#include <algorithm>
#include <openssl/sha.h>

NonceCache::NonceCache(long windowSeconds, size_t capacity)
    : m_windowSeconds(windowSeconds), m_capacity(capacity > 0 ? capacity : 1)
{
}

void NonceCache::expire(time_t now)
{
    // A token created before now - window is refused by the clock check anyway.
    while (!m_byCreated.empty() && m_byCreated.begin()->first < now - m_windowSeconds) {
        m_seen.erase(m_byCreated.begin()->second);
        m_byCreated.erase(m_byCreated.begin());
    }
}

bool NonceCache::admit(const std::string& nonce, time_t created, time_t now)
{
    expire(now);
    if (m_dropped && created <= m_droppedUpTo)
        return false;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(), digest);
    std::string key(reinterpret_cast<const char*>(digest), sizeof(digest));
    if (m_seen.count(key) != 0)
        return false;
    if (m_seen.size() >= m_capacity) {
        const auto oldest = m_byCreated.begin();
        m_dropped = true;
        m_droppedUpTo = std::max(m_droppedUpTo, oldest->first);
        m_seen.erase(oldest->second);
        m_byCreated.erase(oldest);
        if (created <= m_droppedUpTo)
            return false;
    }
    m_seen.insert(key);
    m_byCreated.emplace(created, std::move(key));
    return true;
}
