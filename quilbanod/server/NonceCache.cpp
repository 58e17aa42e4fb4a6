// Replay cache of the UsernameToken check.
#include "server/NonceCache.h"

#include <algorithm>
#include <cstring>
#include <openssl/sha.h>

namespace {

// 8 bytes of SHA-1: a false replay among 65,536 kept nonces has odds of 1 in 2^48, and only
// right digests are recorded, so nobody can aim at the table's slots.
uint64_t keyOf(const std::string& nonce)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(), digest);
    uint64_t key = 0;
    std::memcpy(&key, digest, sizeof(key));
    return key != 0 ? key : 1;
}

size_t tableSize(size_t capacity)
{
    size_t size = 2;
    while (size < 2 * capacity)
        size *= 2;
    return size;
}

} // namespace

NonceCache::NonceCache(long windowSeconds, size_t capacity)
    : m_windowSeconds(windowSeconds > 0 ? windowSeconds : 0),
      m_capacity(capacity > 0 ? capacity : 1),
      m_table(tableSize(m_capacity), 0),
      m_mask(m_table.size() - 1),
      m_seconds(static_cast<size_t>(2 * m_windowSeconds + 1))
{
    for (Second& second : m_seconds)
        second.dropped.fill(kNever);
}

NonceCache::Second& NonceCache::secondOf(time_t when)
{
    const time_t slots = static_cast<time_t>(m_seconds.size());
    return m_seconds[static_cast<size_t>(((when % slots) + slots) % slots)];
}

bool NonceCache::wasDropped(const Second& second, time_t when) const
{
    return std::find(second.dropped.begin(), second.dropped.end(), when) != second.dropped.end();
}

bool NonceCache::drop(Second& second, time_t now)
{
    // A second older than the window is out of date and goes unmarked; one in it or ahead
    // of it (a clock stepped back) can still be presented, so its tokens stay refused.
    if (second.when >= now - m_windowSeconds) {
        const auto free = std::find_if(second.dropped.begin(), second.dropped.end(),
                                       [&](time_t when) { return when < now - m_windowSeconds; });
        if (free == second.dropped.end())
            return false;
        *free = second.when;
    }
    forget(second);
    return true;
}

void NonceCache::forget(Second& second)
{
    for (const uint64_t key : second.keys)
        erase(key);
    m_size -= second.keys.size();
    // Given back, so that the lists never hold more than twice what they keep.
    std::vector<uint64_t>().swap(second.keys);
}

void NonceCache::expire(time_t now)
{
    const time_t horizon = now - m_windowSeconds;
    if (horizon <= m_expiredBefore) {
        // A clock stepped back leaves nothing newly old; the seconds it puts ahead of the
        // window are dropped when room or their ring slots are needed.
        m_expiredBefore = horizon;
        return;
    }
    // Only the seconds that left the window since the last call, at most a ring's worth.
    const time_t ringStart = horizon - static_cast<time_t>(m_seconds.size());
    for (time_t t = std::max(m_expiredBefore, ringStart); t < horizon; ++t) {
        Second& second = secondOf(t);
        if (second.when == t && !second.keys.empty())
            forget(second);
    }
    m_expiredBefore = horizon;
}

bool NonceCache::makeRoom(time_t now, time_t created)
{
    // What clock steps left outside the window goes first: no token of it is accepted now.
    for (Second& second : m_seconds) {
        if (!second.keys.empty() &&
            (second.when < now - m_windowSeconds || second.when > now + m_windowSeconds))
            drop(second, now);
    }
    // Then the oldest second in it, but not the token's own: dropping that would refuse
    // the token too.
    for (time_t t = now - m_windowSeconds; t <= now + m_windowSeconds && m_size >= m_capacity;
         ++t) {
        Second& second = secondOf(t);
        if (t != created && second.when == t && !second.keys.empty())
            drop(second, now);
    }
    return m_size < m_capacity;
}

bool NonceCache::admit(const std::string& nonce, time_t created, time_t now)
{
    if (created < now - m_windowSeconds || created > now + m_windowSeconds)
        return false;
    expire(now);
    Second& second = secondOf(created);
    if (wasDropped(second, created))
        return false;
    const uint64_t key = keyOf(nonce);
    if (contains(key))
        return false;
    if (m_size >= m_capacity && !makeRoom(now, created))
        return false;
    // The slot's earlier second is out of the window: one ring slot is one second in it.
    if (second.when != created) {
        if (!second.keys.empty() && !drop(second, now))
            return false;
        second.when = created;
    }
    second.keys.push_back(key);
    insert(key);
    ++m_size;
    return true;
}

bool NonceCache::contains(uint64_t key) const
{
    for (size_t i = key & m_mask; m_table[i] != 0; i = (i + 1) & m_mask) {
        if (m_table[i] == key)
            return true;
    }
    return false;
}

void NonceCache::insert(uint64_t key)
{
    size_t i = key & m_mask;
    while (m_table[i] != 0)
        i = (i + 1) & m_mask;
    m_table[i] = key;
}

void NonceCache::erase(uint64_t key)
{
    size_t hole = key & m_mask;
    while (m_table[hole] != key) {
        if (m_table[hole] == 0)
            return;
        hole = (hole + 1) & m_mask;
    }
    // Linear probing without tombstones: later keys of the run move back into the hole
    // unless that would put them before their home slot.
    for (size_t j = (hole + 1) & m_mask; m_table[j] != 0; j = (j + 1) & m_mask) {
        const size_t home = m_table[j] & m_mask;
        if (((j - home) & m_mask) >= ((j - hole) & m_mask)) {
            m_table[hole] = m_table[j];
            hole = j;
        }
    }
    m_table[hole] = 0;
}
