// The media engine's operations sit at the positions of its table of virtual operations
// that the library's callers rely on: a virtual operation added, removed or moved in the
// declaration shifts them.
#include "platform/Media.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The Itanium C++ ABI keeps a pointer to a virtual member function as one plus the
// operation's byte offset in the table.
template <typename Member>
long tablePosition(Member member)
{
    static_assert(sizeof(Member) == 2 * sizeof(uintptr_t), "a pointer to member function is two words");
    uintptr_t word = 0;
    std::memcpy(&word, &member, sizeof(word));
    return (word & 1) != 0 ? long((word - 1) / sizeof(void*)) : -1;
}

TEST(MediaEngine, OperationsSitAtTheirTablePositions)
{
    using E = platform::MediaEngine;
    const struct {
        const char* name;
        long position;
        long expected;
    } cases[] = {
        {"Delete", tablePosition(&E::Delete), 0},
        {"Initialize", tablePosition(&E::Initialize), 1},
        {"FinalizeConfigProcessPipeline", tablePosition(&E::FinalizeConfigProcessPipeline), 2},
        {"CreateComponent", tablePosition(&E::CreateComponent), 3},
        {"ConnectComponent", tablePosition(&E::ConnectComponent), 4},
        {"SetupStreamingPipeline", tablePosition(&E::SetupStreamingPipeline), 7},
        {"GenericControl", tablePosition(&E::GenericControl), 8},
        {"SetStreamingUrl", tablePosition(&E::SetStreamingUrl), 11},
        {"RunProcessing", tablePosition(&E::RunProcessing), 13},
        {"ExitProcessing", tablePosition(&E::ExitProcessing), 14},
        {"Start", tablePosition(&E::Start), 15},
        {"Stop", tablePosition(&E::Stop), 16},
        {"Destroy", tablePosition(&E::Destroy), 17},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.position, c.expected) << c.name;
}

} // namespace
