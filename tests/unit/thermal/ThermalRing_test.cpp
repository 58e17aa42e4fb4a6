// The ring of received thermal records: chunks of any size, across the ring's end or
// larger than the ring, leave whole records at the record boundaries, and the newest
// complete one is what the feed takes.
#include "thermal/ThermalRing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using thermal::THERMAL_RECORD_SIZE;
using thermal::THERMAL_RING_SIZE;

// Records numbered 0, 1, ... whose every byte tells the record and its place in it.
std::vector<uint8_t> stream(size_t records)
{
    std::vector<uint8_t> bytes(records * THERMAL_RECORD_SIZE);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>((i / THERMAL_RECORD_SIZE) * 37 + (i % THERMAL_RECORD_SIZE) * 3 + 1);
    return bytes;
}

std::vector<uint8_t> imageOf(const std::vector<uint8_t>& bytes, size_t record)
{
    const auto begin = bytes.begin() + record * THERMAL_RECORD_SIZE + thermal::kRecordHeaderSize;
    return std::vector<uint8_t>(begin, begin + thermal::kImageSize);
}

TEST(ThermalRing, ChunksOfAnySizeLeaveTheNewestCompleteRecordToCopy)
{
    constexpr size_t R = THERMAL_RECORD_SIZE;
    struct Case {
        std::vector<size_t> chunks;
        const char* what;
    };
    const Case cases[] = {
        {{R - 1}, "first record not complete: the zero-filled record 2"},
        {{R}, "exactly one record"},
        {{2 * R + 100}, "boundaries inside one chunk"},
        {{1000, R - 1000, 5, R}, "boundaries between chunks"},
        {{100000, 30000}, "a chunk that runs past the ring's end"},
        {{3 * R}, "the ring once round: back at position 0"},
        {{4 * R + 10}, "once round and on"},
        {{0x80000}, "a receive buffer's worth, larger than the ring"},
        {{17, 0x80000, 4321}, "larger than the ring, not at a record boundary"},
    };
    const std::vector<uint8_t> source = stream(40);
    for (const Case& c : cases) {
        thermal::ThermalRing ring;
        size_t total = 0;
        for (size_t chunk : c.chunks) {
            ring.write(source.data() + total, chunk);
            total += chunk;
        }
        EXPECT_EQ(ring.writePosition(), static_cast<int>(total % THERMAL_RING_SIZE)) << c.what;

        std::vector<uint8_t> got(thermal::kImageSize);
        ring.copyLatestFrame(got.data());
        const std::vector<uint8_t> expected =
            total < R ? std::vector<uint8_t>(thermal::kImageSize, 0) : imageOf(source, total / R - 1);
        EXPECT_TRUE(got == expected) << c.what;

        // Every ring byte written holds the newest stream byte that landed there.
        const std::vector<uint8_t> contents = ring.contents();
        for (size_t at = 0; at < THERMAL_RING_SIZE; ++at) {
            if (at >= total)
                break;
            const size_t newest = total - 1 - (total - 1 - at) % THERMAL_RING_SIZE;
            ASSERT_EQ(contents[at], source[newest]) << c.what << " at " << at;
        }
    }
}

TEST(ThermalRing, RestartPutsTheNextRecordAtTheRingStart)
{
    const std::vector<uint8_t> source = stream(4);
    thermal::ThermalRing ring;
    // Half a record, then the connection is lost and a new stream starts.
    ring.write(source.data(), THERMAL_RECORD_SIZE / 2);
    ring.restart();
    ring.write(source.data() + THERMAL_RECORD_SIZE, 2 * THERMAL_RECORD_SIZE);
    std::vector<uint8_t> got(thermal::kImageSize);
    ring.copyLatestFrame(got.data());
    EXPECT_TRUE(got == imageOf(source, 2));
}

} // namespace
