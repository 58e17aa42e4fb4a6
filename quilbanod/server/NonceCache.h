// The nonces of accepted password digests, so that a captured login cannot be sent again.
//
// A digest is accepted while its Created time lies within the clock window of the check,
// so its nonce is kept until that time has passed; a nonce seen again before then is a
// replay. The cache holds at most a fixed number of nonces. When it is full the oldest
// one (by Created) makes room, and from then on no token created at or before that time
// is accepted: a replay of the dropped nonce is refused as too old instead of being let
// through. Nonces are kept as their SHA-1, whatever their length.
#pragma once

#include <ctime>
#include <map>
#include <string>
#include <unordered_set>

class NonceCache {
public:
    static constexpr size_t kDefaultCapacity = 4096;

    NonceCache(long windowSeconds, size_t capacity = kDefaultCapacity);

    // Records `nonce` of a token created at `created`. False when the nonce is already
    // recorded, or when the token is not newer than the nonces the cache had to drop.
    bool admit(const std::string& nonce, time_t created, time_t now);
    size_t size() const { return m_seen.size(); }

private:
    void expire(time_t now);

    long m_windowSeconds;
    size_t m_capacity;
    std::unordered_set<std::string> m_seen;
    std::multimap<time_t, std::string> m_byCreated;
    bool m_dropped = false;
    time_t m_droppedUpTo = 0;
};
