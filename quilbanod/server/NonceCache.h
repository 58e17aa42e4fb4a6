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
// and at most 1 MiB of lists, and under 19 KiB for the ring's marks of dropped seconds.
//
// The cache never refuses a fresh token while logins stay below capacity / (window + 1) a
// second: 217 with the default capacity from clients whose clocks agree with the camera's,
// 109 from clients anywhere in the window either way (their nonces are kept up to twice as
// long). Past that it makes room by dropping its oldest Created second. A dropped second
// is marked in its ring slot, and no token created in it is accepted until it has left the
// window, so a dropped nonce cannot come back; tokens of every other second still are.
// Only tokens older than capacity / rate seconds are then refused: 21 s at 3,000 logins a
// second, more than the daemon answers and far longer than a request waits.
//
// A clock stepped back (SetSystemDateAndTime, ntpd) leaves the seconds of the old window
// ahead of the new one: out of reach, not out of date, as their tokens become valid again
// once the clock has caught up. So their nonces are kept, and a second of them that the
// cache has to drop, for room or because the ring needs its slot, is marked like any
// other until it has left the window. A slot has four marks, for its second in the window
// and for those that steps back left ahead of it: the seconds of three steps back that
// are still ahead are remembered in full. When a slot has no free mark, the cache refuses
// the token that would need one rather than forget a dropped second. What no finite cache
// can promise across a step back: a token whose Created had already left the window
// before the step was forgotten with its nonce, and is valid again afterwards, replays of
// it included.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

class NonceCache {
public:
    static constexpr size_t kDefaultCapacity = 65536;
    static constexpr size_t kDroppedPerSlot = 4;

    NonceCache(long windowSeconds, size_t capacity = kDefaultCapacity);

    // Records `nonce` of a token created at `created`. False when the nonce is already
    // recorded, when `created` lies outside the window around `now`, when the cache has
    // dropped the nonces of that second, or when it finds no room for the nonce.
    bool admit(const std::string& nonce, time_t created, time_t now);
    size_t size() const { return m_size; }

private:
    static constexpr time_t kNever = std::numeric_limits<time_t>::min();

    // One slot of the ring: the nonces of one Created second, and the seconds of this slot
    // whose nonces were dropped before they left the window.
    struct Second {
        time_t when = kNever;
        std::vector<uint64_t> keys;
        std::array<time_t, kDroppedPerSlot> dropped;  // free when older than the window
    };

    Second& secondOf(time_t when);
    bool wasDropped(const Second& second, time_t when) const;
    bool drop(Second& second, time_t now);
    void forget(Second& second);
    void expire(time_t now);
    bool makeRoom(time_t now, time_t created);

    bool contains(uint64_t key) const;
    void insert(uint64_t key);
    void erase(uint64_t key);

    long m_windowSeconds;
    size_t m_capacity;
    size_t m_size = 0;
    std::vector<uint64_t> m_table;  // 0 marks a free slot; keys are never 0
    size_t m_mask;
    std::vector<Second> m_seconds;
    time_t m_expiredBefore = kNever;
};
