// Replay cache of the UsernameToken check.
#include "server/NonceCache.h"

#include <algorithm>
#include <cstring>
#include <iterator>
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
      m_mask(m_table.size() - 1)
{
    // One more than the bound: a new run is added before the closest two are joined.
    m_dropped.reserve(kMaxDroppedRuns + 1);
}

bool NonceCache::wasDropped(time_t when) const
{
    const auto after = std::upper_bound(m_dropped.begin(), m_dropped.end(), when,
                                        [](time_t t, const Run& run) { return t < run.first; });
    return after != m_dropped.begin() && std::prev(after)->last >= when;
}

void NonceCache::markDropped(time_t when)
{
    auto after = std::upper_bound(m_dropped.begin(), m_dropped.end(), when,
                                  [](time_t t, const Run& run) { return t < run.first; });
    const bool joinsBefore = after != m_dropped.begin() && std::prev(after)->last + 1 >= when;
    const bool joinsAfter = after != m_dropped.end() && after->first == when + 1;
    if (joinsBefore && joinsAfter) {
        std::prev(after)->last = after->last;
        m_dropped.erase(after);
    } else if (joinsBefore) {
        std::prev(after)->last = std::max(std::prev(after)->last, when);
    } else if (joinsAfter) {
        after->first = when;
    } else {
        m_dropped.insert(after, Run{when, when});
    }
    if (m_dropped.size() <= kMaxDroppedRuns)
        return;
    // Joining the two closest refuses the fewest seconds that were never dropped.
    size_t closest = 0;
    for (size_t i = 1; i + 1 < m_dropped.size(); ++i) {
        if (m_dropped[i + 1].first - m_dropped[i].last <
            m_dropped[closest + 1].first - m_dropped[closest].last)
            closest = i;
    }
    m_dropped[closest].last = m_dropped[closest + 1].last;
    m_dropped.erase(m_dropped.begin() + static_cast<std::ptrdiff_t>(closest) + 1);
}

void NonceCache::drop(Seconds::iterator second)
{
    markDropped(second->first);
    forget(second);
}

void NonceCache::forget(Seconds::iterator second)
{
    for (const uint64_t key : second->second)
        erase(key);
    m_size -= second->second.size();
    m_seconds.erase(second);
}

void NonceCache::expire(time_t now)
{
    // A clock stepped back leaves nothing newly old; the seconds it puts ahead of the
    // window stay until the clock has passed them again, or room is needed.
    const time_t horizon = now - m_windowSeconds;
    while (!m_seconds.empty() && m_seconds.begin()->first < horizon)
        forget(m_seconds.begin());
    const auto kept = std::find_if(m_dropped.begin(), m_dropped.end(),
                                   [&](const Run& run) { return run.last >= horizon; });
    m_dropped.erase(m_dropped.begin(), kept);
}

bool NonceCache::makeRoom(time_t now, time_t created)
{
    // What no token can use now goes first (what is out of date has already gone).
    while (m_size >= m_capacity && std::prev(m_seconds.end())->first > now + m_windowSeconds)
        drop(std::prev(m_seconds.end()));
    // Then the oldest second. When that is the token's own, the token is refused: dropping
    // its second would refuse it too, and a newer second is not dropped in its place.
    while (m_size >= m_capacity && m_seconds.begin()->first != created)
        drop(m_seconds.begin());
    return m_size < m_capacity;
}

bool NonceCache::admit(const std::string& nonce, time_t created, time_t now)
{
    if (created < now - m_windowSeconds || created > now + m_windowSeconds)
        return false;
    expire(now);
    if (wasDropped(created))
        return false;
    const uint64_t key = keyOf(nonce);
    if (contains(key))
        return false;
    if (m_size >= m_capacity && !makeRoom(now, created))
        return false;
    m_seconds[created].push_back(key);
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
