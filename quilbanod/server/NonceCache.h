// The nonces of accepted password digests, so that a captured login cannot be sent again.
//
// A digest is accepted while its Created time lies within the clock window of the check,
// so its nonce is kept until that time has passed; a nonce seen again before then is a
// replay, whatever Created it comes with.
//
// Memory is fixed at construction: a nonce is kept as the first 8 bytes of its SHA-1 in an
// open-addressed table of twice the capacity, and in the list of its Created second (a
// ring with one slot per second of the window), so a second's nonces are forgotten
// together when it leaves the window. With the default capacity that is 1 MiB of table
// and at most 1 MiB of lists.
//
// The cache never refuses a fresh token while logins stay below capacity / (window + 1) a
// second: 217 with the default capacity from clients whose clocks agree with the camera's,
// 108 from clients anywhere in the window either way (their nonces are kept up to twice as
// long). Past that it makes room by dropping its oldest Created second, and from then on no
// token created in or before that second is accepted, so a dropped nonce cannot come back;
// a token is then refused only when it is older than capacity / rate seconds: 21 s at
// 3,000 logins a second, more than the daemon answers and far longer than a request waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

class NonceCache {
public:
    static constexpr size_t kDefaultCapacity = 65536;

    NonceCache(long windowSeconds, size_t capacity = kDefaultCapacity);

    // Records `nonce` of a token created at `created`. False when the nonce is already
    // recorded, when `created` lies outside the window around `now`, or when the token is
    // not newer than the nonces the cache had to drop.
    bool admit(const std::string& nonce, time_t created, time_t now);
    size_t size() const { return m_size; }

private:
    // The nonces of one Created second.
    struct Second {
        time_t when = std::numeric_limits<time_t>::min();
        std::vector<uint64_t> keys;
    };

    Second& secondOf(time_t when);
    void forget(Second& second);
    void expire(time_t now);
    void makeRoom(time_t now);

    bool contains(uint64_t key) const;
    void insert(uint64_t key);
    void erase(uint64_t key);

    long m_windowSeconds;
    size_t m_capacity;
    size_t m_size = 0;
    std::vector<uint64_t> m_table;  // 0 marks a free slot; keys are never 0
    size_t m_mask;
    std::vector<Second> m_seconds;
    time_t m_expiredBefore = std::numeric_limits<time_t>::min();
    time_t m_droppedUpTo = std::numeric_limits<time_t>::min();
};
