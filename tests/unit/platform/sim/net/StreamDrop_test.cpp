// The simulated stream channel's datagram loss: what goes missing is what the rule says,
// the rest arrives in order, and a lost datagram counts as sent for the sender.
#include "platform/Datagrams.h"
#include "platform/UniqueFd.h"
#include "sim/StreamDrop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <vector>

namespace {

// Sends numbered datagrams through platform::sendStreamDatagrams over a local socket pair and
// compares the numbers that arrive with the drop rule in force. The rule and its counters are set
// and read without naming a socket, so each sending test sets its own rule first and TearDown puts
// the default back. Reading a rule from text is tested apart from sending.
constexpr unsigned kBatch = 64;
constexpr unsigned kDatagrams = 2048;

class StreamDrop : public ::testing::Test {
protected:
    void SetUp() override
    {
        int pair[2];
        // Non-blocking, so that draining the receiver ends when it is empty. A local datagram pair
        // keeps order, which leaves a gap or a swap to the drop code.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pair), 0);
        m_sender.reset(pair[0]);
        m_receiver.reset(pair[1]);
        int size = 4 << 20;
        ::setsockopt(m_sender.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        ::setsockopt(m_receiver.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }

    void TearDown() override { sim::setStreamDrop(sim::StreamDropRule{}); }

    // Sends datagrams numbered 0..count-1 in batches, draining the receiver between
    // them; returns the numbers that arrived.
    std::vector<uint32_t> sendNumbered(unsigned count)
    {
        std::vector<uint32_t> arrived;
        for (unsigned first = 0; first < count; first += kBatch) {
            // Each message points at its piece and each piece at its number, so the three arrays
            // must outlive the send call.
            uint32_t numbers[kBatch];
            iovec pieces[kBatch];
            mmsghdr messages[kBatch] = {};
            // The last batch may be short: a count of 100 goes out as 64 and then 36.
            const unsigned batch = std::min(kBatch, count - first);
            for (unsigned i = 0; i < batch; ++i) {
                numbers[i] = first + i;
                pieces[i] = iovec{&numbers[i], sizeof(numbers[i])};
                messages[i].msg_hdr.msg_iov = &pieces[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            // The full batch is expected at any ratio, even at 1.0 where nothing arrives.
            EXPECT_EQ(platform::sendStreamDatagrams(m_sender.get(), messages, batch, 0),
                      static_cast<int>(batch));
            for (unsigned i = 0; i < batch; ++i)
                EXPECT_EQ(messages[i].msg_len, sizeof(uint32_t)) << "taken, lost or not";
            // On an empty socket recv returns -1, which differs from the four bytes of a number
            // and ends the loop.
            uint32_t number = 0;
            while (::recv(m_receiver.get(), &number, sizeof(number), 0) == sizeof(number))
                arrived.push_back(number);
        }
        return arrived;
    }

    platform::UniqueFd m_sender;
    platform::UniqueFd m_receiver;
};

TEST_F(StreamDrop, RulesAsTheEnvironmentGivesThem)
{
    struct Case {
        const char* text;
        int result;
        double ratio;
        uint64_t seed;
    };
    // The text is a ratio from 0 to 1, then optionally a colon and a seed; without one the seed is
    // 1. A colon with nothing after it, or trailing characters, spoils the whole text.
    const Case cases[] = {
        {"0.01", 0, 0.01, 1},   {"0.5:42", 0, 0.5, 42}, {"1", 0, 1.0, 1}, {"0", 0, 0.0, 1},
        {"1.5", -1, 0, 0},      {"-0.1", -1, 0, 0},     {"x", -1, 0, 0},  {"0.1:", -1, 0, 0},
        {"0.1:7x", -1, 0, 0},   {"", -1, 0, 0},
    };
    for (const Case& c : cases) {
        sim::StreamDropRule rule;
        // No row expects 99, so finding it afterwards shows the rule was not touched.
        rule.seed = 99;
        EXPECT_EQ(sim::parseStreamDrop(c.text, &rule), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_DOUBLE_EQ(rule.ratio, c.ratio) << c.text;
            EXPECT_EQ(rule.seed, c.seed) << c.text;
        } else {
            EXPECT_EQ(rule.seed, 99u) << "a bad text leaves the rule: " << c.text;
        }
    }
}

TEST_F(StreamDrop, TheShareLostIsTheRatioAndTheRestArriveInOrder)
{
    for (const double ratio : {0.0, 0.05, 0.5, 1.0}) {
        SCOPED_TRACE(ratio);
        sim::setStreamDrop(sim::StreamDropRule{ratio, 3});
        const std::vector<uint32_t> arrived = sendNumbered(kDatagrams);
        // Four rounds each expect 2048 and not a growing sum, so setting a rule must also restart
        // the counters.
        EXPECT_EQ(sim::streamDatagramsSeen(), kDatagrams);
        EXPECT_EQ(arrived.size() + sim::streamDatagramsDropped(), kDatagrams);
        const double lost = 1.0 - static_cast<double>(arrived.size()) / kDatagrams;
        // At ratio 0.5 the share lost among 2048 datagrams has a standard deviation of about
        // 0.011, so 0.03 leaves room for chance. A new seed or a smaller count could need a wider
        // margin.
        EXPECT_NEAR(lost, ratio, 0.03);
        for (size_t i = 1; i < arrived.size(); ++i)
            ASSERT_LT(arrived[i - 1], arrived[i]) << "out of order at " << i;
    }
}

TEST_F(StreamDrop, OneSeedLosesTheSameDatagramsAnotherOthers)
{
    sim::setStreamDrop(sim::StreamDropRule{0.1, 5});
    const std::vector<uint32_t> first = sendNumbered(kDatagrams);
    // Setting the same rule again must restart its random sequence; were it to run on, the second
    // send would lose other datagrams.
    sim::setStreamDrop(sim::StreamDropRule{0.1, 5});
    EXPECT_EQ(sendNumbered(kDatagrams), first);
    sim::setStreamDrop(sim::StreamDropRule{0.1, 6});
    EXPECT_NE(sendNumbered(kDatagrams), first);
}

} // namespace
