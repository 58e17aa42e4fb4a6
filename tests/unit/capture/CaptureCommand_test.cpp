// Capture commands: which of the next ten frames each one fires on, and slot reuse.
#include "capture/CaptureCommand.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Adds capture commands to the slot table, steps it frame by frame and checks which commands each
// frame's chunk list contains. One helper builds a command with counters deliberately preset to
// nonzero values, the other calls collect once per frame and gathers the ids with their emit
// counts. A command occupies a slot from add until ten frames have been collected or the table is
// cleared, and id 0 marks a free slot. Messages printed by add are checked by capturing standard
// output.
CaptureCommandRecord command(uint32_t id, uint32_t bits, uint8_t tag = 0)
{
    CaptureCommandRecord record{};
    record.id = id;
    record.captureBits = bits;
    record.parameter = 0x55;
    record.frameCount = 7; // whatever the host sends, counting starts at the command
    record.emitCount = 9;
    std::memset(record.parameters, tag, sizeof(record.parameters));
    return record;
}

// The ids that fire on each of `frames` frames, and their emit counts.
std::vector<std::vector<std::pair<uint32_t, uint32_t>>> run(CaptureCommand& commands, int frames)
{
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> fired;
    for (int f = 0; f < frames; ++f) {
        CaptureChunkList list;
        // Filled with garbage so that collect has to set the count and clear the unused entries
        // itself; a zeroed list would hide an omission.
        std::memset(&list, 0xAB, sizeof(list));
        commands.collect(list);
        std::vector<std::pair<uint32_t, uint32_t>> hits;
        for (uint32_t i = 0; i < list.count; ++i)
            hits.emplace_back(list.entries[i].id, list.entries[i].emitCount);
        for (uint32_t i = list.count; i < kMaxCaptureChunks; ++i) {
            const uint8_t* entry = reinterpret_cast<const uint8_t*>(&list.entries[i]);
            for (size_t b = 0; b < sizeof(CaptureCommandRecord); ++b)
                EXPECT_EQ(entry[b], 0) << "unused entries are cleared";
        }
        fired.push_back(hits);
    }
    return fired;
}

TEST(CaptureCommand, FiresOnTheSelectedFramesOfItsTen)
{
    CaptureCommand commands;
    const CaptureCommandRecord a = command(1, 0b101, 0x11);
    // Bits 0, 9 and 10 are set. Bit n selects the n-th frame after the command, counted from 0, so
    // this one fires on the first and the tenth frame, while command 1 with bits 0 and 2 fires on
    // the first and third.
    const CaptureCommandRecord b = command(2, 0b1000000000 | 0x400 | 0x1); // bit 10 is masked off
    ASSERT_EQ(commands.add(&a, sizeof(a)), 0);
    ASSERT_EQ(commands.add(&b, sizeof(b)), 0);
    // Two frames more than the window of ten, to show that nothing fires once it has passed.
    const auto fired = run(commands, 12);
    using Hits = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(fired[0], (Hits{{1, 1}, {2, 1}}));
    EXPECT_EQ(fired[1], Hits{});
    // The emit count numbers the shots of one command: this is the second of command 1, although
    // two frames have passed since its first.
    EXPECT_EQ(fired[2], (Hits{{1, 2}}));
    EXPECT_EQ(fired[9], (Hits{{2, 2}}));
    EXPECT_EQ(fired[10], Hits{}) << "bit 10 would be an eleventh frame";
    EXPECT_EQ(commands.slot(0).id, 0u) << "free again after ten frames";
    EXPECT_EQ(commands.slot(1).id, 0u);
}

TEST(CaptureCommand, ChunkEntryCarriesTheCommandWithZeroedCounters)
{
    CaptureCommand commands;
    const CaptureCommandRecord a = command(7, 0b1, 0x5A);
    commands.add(&a, sizeof(a));
    CaptureChunkList list;
    commands.collect(list);
    ASSERT_EQ(list.count, 1u);
    const CaptureCommandRecord& entry = list.entries[0];
    EXPECT_EQ(entry.id, 7u);
    EXPECT_EQ(entry.captureBits, 1u);
    EXPECT_EQ(entry.parameter, 0x55u);
    EXPECT_EQ(entry.reserved0, 0u);
    EXPECT_EQ(entry.reserved1, 0u);
    // The command was sent with a frame count of 7 and an emit count of 9. Neither survives:
    // counting starts at zero, and the emit count already includes this first shot.
    EXPECT_EQ(entry.frameCount, 0u);
    EXPECT_EQ(entry.emitCount, 1u);
    EXPECT_EQ(entry.parameters[0], 0x5A);
    EXPECT_EQ(entry.parameters[127], 0x5A);
}

TEST(CaptureCommand, AnEleventhCommandIsRefusedAndChangesNothing)
{
    CaptureCommand commands;
    // Ids start at 1, because a record with id 0 would leave its slot free and the table would not
    // fill up.
    for (uint32_t id = 1; id <= 10; ++id) {
        const CaptureCommandRecord c = command(id, 0b1);
        ASSERT_EQ(commands.add(&c, sizeof(c)), 0);
    }
    const CaptureCommandRecord extra = command(99, 0b1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(commands.add(&extra, sizeof(extra)), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("CaptureCommand buffer is full."), std::string::npos);
    // The ten commands must still sit in the order they were added, with 99 in none of the slots.
    for (size_t i = 0; i < kMaxCaptureChunks; ++i)
        EXPECT_EQ(commands.slot(i).id, i + 1);

    commands.clear();
    for (size_t i = 0; i < kMaxCaptureChunks; ++i)
        EXPECT_EQ(commands.slot(i).id, 0u);
}

TEST(CaptureCommand, WritesShorterThanARecordAreZeroFilledAndZeroBitsNeverFire)
{
    CaptureCommand commands;
    CaptureCommandRecord full = command(3, 0b11, 0xEE);
    // Only id and captureBits written: the parameter and the parameter bytes stay zero,
    // not whatever the slot held before.
    commands.add(&full, sizeof(full));
    // Frees slot 0 so that the short write lands in the very slot that just held 0x55 and the 0xEE
    // bytes.
    commands.clear();
    commands.add(&full, 8);
    EXPECT_EQ(commands.slot(0).parameter, 0u);
    EXPECT_EQ(commands.slot(0).parameters[0], 0);

    CaptureCommand zeroBits;
    const CaptureCommandRecord idle = command(4, 0);
    testing::internal::CaptureStdout();
    zeroBits.add(&idle, sizeof(idle));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("invalid captureBits"), std::string::npos);
    // The command is complained about but still takes its slot, and runs through its ten frames
    // like any other before the slot is free again.
    const auto fired = run(zeroBits, 10);
    for (const auto& hits : fired)
        EXPECT_TRUE(hits.empty());
    EXPECT_EQ(zeroBits.slot(0).id, 0u) << "it expires unfired";

    const CaptureCommandRecord noId = command(0, 0b1);
    zeroBits.add(&noId, sizeof(noId));
    EXPECT_TRUE(run(zeroBits, 1)[0].empty()) << "a record written with id 0 leaves the slot free";
}

} // namespace
