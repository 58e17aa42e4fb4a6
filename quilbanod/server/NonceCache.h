// The nonces of accepted password digests, so that a captured login cannot be sent again.
//
// A digest is accepted while its Created time lies within the clock window of the check,
// so its nonce is kept until that time has passed; a nonce seen again before then is a
// replay, whatever Created it comes with.
//
// A nonce is kept as the first 8 bytes of its SHA-1 in an open-addressed table of twice
// the capacity, for the lookup, and in the list of its Created second, so that a second's
// nonces are forgotten together when it leaves the window and can be dropped together
// when room is needed. A dropped second is remembered, as one of the runs of consecutive
// dropped seconds, until it has left the window, and no token created in it is accepted
// until then, so a dropped nonce cannot come back. A fresh token is refused only for
// that: because its own second was dropped, or because the cache is full and the only
// second it would have to drop is its own.
//
// Nothing is dropped while the nonces whose Created has not yet left the window fit the
// capacity: with a steady clock, while logins stay below capacity / (window + 1) a second,
// 217 with the default capacity from clients whose clocks agree with the camera's, 109
// from clients anywhere in the window either way (their nonces are kept up to twice as
// long). Past that the cache makes room by dropping whole seconds: first those no token
// can use now (ahead of the window, after a step back; the farthest first, as it comes
// back into reach last), then the oldest one. A token of the oldest second is refused
// rather than cost a newer second its place. Only tokens older than capacity / rate
// seconds are then refused: 21 s at 3,000 logins a second, more than the daemon answers
// and far longer than a request waits.
//
// A clock stepped back (SetSystemDateAndTime, ntpd) leaves the seconds of the old window
// ahead of the new one: out of reach, not out of date, as their tokens become valid again
// once the clock has caught up. So their nonces are kept, and count against the capacity
// beside the window's own, until the clock has passed them again: each step back keeps up
// to a window's worth more, so with k steps back nothing is dropped below
// capacity / ((k + 1) * (window + 1)) logins a second from clients in time. Seconds that
// have to go for room are dropped and remembered like any other. The runs stay few: a step
// back leaves one run of seconds ahead, and drops go through it in order, so each step
// back costs one run when logins came every second, and 1,024 runs last for hundreds of
// steps back. Should more runs be needed, the two closest are joined and the seconds
// between them are refused too: the cache refuses more rather than forget. What no finite
// cache can promise across a step back: a token whose Created had already left the window
// before the step was forgotten with its nonce, and is valid again afterwards, replays of
// it included.
//
// Memory with the default capacity: 1 MiB of table and at most 1 MiB of lists, plus about
// 110 bytes for each second that holds nonces: 66 KiB for the 601 seconds of one window,
// at most 7 MiB should every kept nonce have a second of its own (more than a hundred
// steps back, each leaving a full window of seconds with logins ahead); and 16 KiB for
// the runs of dropped seconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

class NonceCache {
public:
    static constexpr size_t kDefaultCapacity = 65536;
    static constexpr size_t kMaxDroppedRuns = 1024;

    NonceCache(long windowSeconds, size_t capacity = kDefaultCapacity);

    // Records `nonce` of a token created at `created`. False when the nonce is already
    // recorded, when `created` lies outside the window around `now`, when the cache has
    // dropped the nonces of that second, or when it finds no room for the nonce.
    bool admit(const std::string& nonce, time_t created, time_t now);
    size_t size() const { return m_size; }

private:
    using Seconds = std::map<time_t, std::vector<uint64_t>>;

    // Consecutive seconds whose nonces were dropped before they left the window.
    struct Run {
        time_t first;
        time_t last;
    };

    bool wasDropped(time_t when) const;
    void markDropped(time_t when);
    void drop(Seconds::iterator second);
    void forget(Seconds::iterator second);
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
    Seconds m_seconds;          // only seconds that hold nonces
    std::vector<Run> m_dropped;  // in order, apart: never touching one another
};
