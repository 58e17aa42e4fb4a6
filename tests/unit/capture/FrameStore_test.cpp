// The frame store: slot sizes and the reservation that drops old frames, the JPEG and
// canvas copies out of the simulated driver's buffers, and the ring's life in the driver.
#include "capture/FrameStore.h"
#include "platform/Clock.h"
#include "platform/Iav.h"
#include "sim/IavControl.h"
#include "support/CommandRecorder.h"
#include "support/Eventually.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace platform;

namespace {

// The cases compute slot sizes and offsets in uint32_t, the type of the record fields, so the
// capacity is narrowed once here. Sizes written as fractions of it place a slot relative to the
// ring's end whatever the capacity is.
constexpr uint32_t kCapacity = static_cast<uint32_t>(FrameStore::kCapacity);
constexpr uint32_t kHalf = kCapacity / 2;
// Bytes at the front of a slot that the image copies leave alone: the image starts at slot offset
// plus this. The literals in the size table fix it at 2560, for example 2076160 - 2073600 for the
// Mono8 frame.
constexpr uint32_t kReserve = FrameStore::kChunkReserve;
// Painted over the ring before a copy, so that a byte still holding it afterwards counts as
// untouched. Test patterns whose copies are counted this way must avoid it, as fillBitstream does.
constexpr uint8_t kSentinel = 0xA5;

// Runs body with the process's stdout redirected and returns what was printed. GoogleTest allows
// one stdout capture at a time, so body must not call this again, nor readyStore, which captures
// for itself. Expectations inside body still count towards the test's result.
template <typename F>
std::string captured(F&& body)
{
    ::testing::internal::CaptureStdout();
    body();
    return ::testing::internal::GetCapturedStdout();
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A record that reserves exactly `size` ring bytes and copies nothing, for scripting the
// ring's layout.
FrameInfo placeholder(uint64_t sequence, uint32_t size)
{
    // Value-initialised, so the fields a case does not set start at zero, inUse among them.
    FrameInfo info{};
    info.format = kFrameFormatNone;
    info.sequence = sequence;
    info.length = size;
    return info;
}

// Gives each test a fresh simulated driver under a temporary root, with the bitstream and DSP
// buffers mapped so that a test can paint the source of a copy and then compare the ring with it.
// A test normally gets its store from readyStore, pushes records and reads the queue back through
// peek and pop. The store works through m_fd and the mapped buffers, so it has to go before they
// do, which TearDown takes care of.
class FrameStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root.write("/dev/iav", "");
        // The ring's id file is written and removed through the shell.
        for (const char* tool : {"/bin/echo", "/bin/rm"}) {
            // The link leads to the host's tool and is made only where the root does not already
            // offer an executable, because symlink fails on an existing path.
            if (::access(m_root.file(tool).c_str(), X_OK) != 0) {
                ASSERT_EQ(::symlink(tool, m_root.file(tool).c_str()), 0) << tool;
            }
        }
        // The simulator's state belongs to the process, so what an earlier test left behind, such
        // as an unused failNext, is cleared before the device is opened.
        sim::IavControl::reset();
        m_fd = driver().open("/dev/iav", O_RDWR);
        ASSERT_GE(m_fd, 0) << std::strerror(errno);
        // Nothing but the tests writes into the buffers.
        sim::IavControl::setSensorRunning(false);

        const IavQueryBuf bitstream = query(kIavBufferBitstream);
        m_bitstreamSize = bitstream.length;
        // Mapped twice its size, as the daemon maps it.
        m_bitstream = map(2 * size_t(bitstream.length), bitstream.offset);
        const IavQueryBuf dsp = query(kIavBufferDsp);
        m_dsp = map(dsp.length, dsp.offset);
        ASSERT_NE(m_bitstream, nullptr);
        ASSERT_NE(m_dsp, nullptr);
    }

    void TearDown() override
    {
        // The store's destructor frees its ring with an ioctl on m_fd, so it runs while the
        // descriptor is still open. It prints while doing so, and the capture keeps that out of
        // the test log.
        captured([this] { m_store.reset(); });
        for (const auto& mapping : m_mappings)
            driver().munmap(mapping.first, mapping.second);
        driver().close(m_fd);
        sim::IavControl::reset();
    }

    static VideoDriver& driver() { return videoDriver(); }

    // The cast to an integer argument hides the record's type from the compiler, so T must be the
    // type that the request number expects. The result is handed back unchecked, and callers test
    // it themselves.
    template <typename T>
    int request(unsigned long number, T* record)
    {
        return driver().ioctl(m_fd, number, reinterpret_cast<uintptr_t>(record));
    }

    IavQueryBuf query(uint32_t id)
    {
        IavQueryBuf record{};
        record.bufferId = id;
        EXPECT_EQ(request(IAV_IOC_QUERY_BUF, &record), 0) << id;
        return record;
    }

    // Turns MAP_FAILED, which is not a null pointer, into nullptr so that callers can use a plain
    // null check. Only successful mappings are remembered for TearDown, together with the length
    // that munmap needs.
    uint8_t* map(size_t length, uint64_t offset)
    {
        void* at = driver().mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd,
                                 static_cast<off_t>(offset));
        if (at == MAP_FAILED)
            return nullptr;
        m_mappings.emplace_back(at, length);
        return static_cast<uint8_t*>(at);
    }

    // A store with its ring, set up as the device service does.
    FrameStore& readyStore()
    {
        // Assigning here destroys a store from an earlier call, so references returned before
        // become invalid.
        m_store = std::make_unique<FrameStore>();
        std::string output = captured([this] {
            EXPECT_EQ(m_store->setup(m_fd, m_bitstream, m_bitstreamSize), 0);
        });
        // The output of setup is attached because it was captured and would otherwise be lost when
        // the ring is missing.
        EXPECT_NE(m_store->ring(), nullptr) << output;
        return *m_store;
    }

    // Takes every queued record as the transfer thread would: (sequence, slot offset).
    std::vector<std::pair<uint64_t, uint32_t>> drain(FrameStore& store)
    {
        std::vector<std::pair<uint64_t, uint32_t>> records;
        FrameInfo out{};
        // peek has to come before each pop, since pop removes nothing but a peeked head. The loop
        // ends when peek reports an empty queue with -1, so the store is left drained.
        while (store.peek(out) > 0) {
            records.emplace_back(out.sequence, out.offset);
            store.pop();
        }
        return records;
    }

    // The bitstream as a recognisable pattern: each byte tells its position, and none is
    // the ring's sentinel.
    void fillBitstream()
    {
        for (uint32_t i = 0; i < m_bitstreamSize; ++i) {
            // The product alone repeats every 256 bytes, which would make all 1024-byte rows
            // equal. Adding the row number tells neighbouring rows apart: byte 0 gives 0, while
            // byte 1024 gives 31744 + 1, which is 1 in eight bits. A copy that is one row off
            // therefore shows up.
            const uint8_t value = static_cast<uint8_t>(i * 31 + (i >> 10));
            m_bitstream[i] = value == kSentinel ? 0x5A : value;
        }
    }

    // Reads the live buffer instead of computing the pattern again, because markJpegEnd changes
    // bytes in it. The modulo follows a frame round the buffer's end: position m_bitstreamSize + 5
    // is byte 5.
    uint8_t bitstreamAt(uint64_t position) const { return m_bitstream[position % m_bitstreamSize]; }

    // Marks the frame's end: the JPEG end-of-image marker, or two other bytes.
    void markJpegEnd(uint32_t offset, uint32_t length, bool endOfImage)
    {
        // The sum is taken in 64 bits and then reduced, so the two marker bytes of a wrapped frame
        // land at the start of the buffer. With an offset of size - 3000 and a length of 5000 they
        // are bytes 1998 and 1999. Neither replacement pair contains the sentinel.
        m_bitstream[(uint64_t(offset) + length - 2) % m_bitstreamSize] = endOfImage ? 0xFF : 0x12;
        m_bitstream[(uint64_t(offset) + length - 1) % m_bitstreamSize] = endOfImage ? 0xD9 : 0x34;
    }

    // Builds what the caller of push supplies for a JPEG: offset is a position in the bitstream
    // buffer. A successful push replaces it with the slot's offset in the ring, so a second push
    // needs a new record.
    FrameInfo jpeg(uint32_t offset, uint32_t length)
    {
        FrameInfo info{};
        info.format = kFrameFormatJpeg;
        info.offset = offset;
        info.length = length;
        return info;
    }

    // For the cases that step time: the driver's sensor thread waits on the clock in use
    // until TearDown ends it, so the clock outlives the case.
    platform::SteppedClock m_clock;
    TempRoot m_root;
    int m_fd = -1;
    uint8_t* m_bitstream = nullptr;
    uint32_t m_bitstreamSize = 0;
    uint8_t* m_dsp = nullptr;
    std::unique_ptr<FrameStore> m_store;

private:
    // Address and length of each mapping made through map, undone in TearDown.
    std::vector<std::pair<void*, size_t>> m_mappings;
};

// ---------------------------------------------------------------------------------------
// Queue

TEST_F(FrameStoreTest, EmptyStorePeeksNothingAndPopsNothing)
{
    // Never set up, so it has no ring. Queue calls must still be harmless on it and push must
    // refuse.
    FrameStore unset;
    FrameInfo out{};
    // A stale value in the output record shows that a failing peek clears the record instead of
    // leaving old data for the caller to act on.
    out.length = 1234;
    EXPECT_EQ(unset.peek(out), -1);
    EXPECT_EQ(out.length, 0u);
    unset.pop();
    EXPECT_EQ(unset.ring(), nullptr);
    FrameInfo frame = placeholder(1, 100);
    EXPECT_EQ(unset.push(frame), -1) << "no ring yet";
    EXPECT_EQ(unset.queued(), 0u);

    FrameStore& store = readyStore();
    out.length = 1234;
    EXPECT_EQ(store.peek(out), -1);
    EXPECT_EQ(out.length, 0u);
    store.pop();
    EXPECT_EQ(store.queued(), 0u);
}

// peek and pop form a two-step handover: peek copies the head out and marks it in use, and pop
// removes the head only if it carries that mark. The consumer can thus send from the ring between
// the two calls while the reservation keeps away from the slot.
TEST_F(FrameStoreTest, PeekMarksTheOldestInUseAndOnlyThenPopRemovesIt)
{
    FrameStore& store = readyStore();
    FrameInfo first = placeholder(1, 1000);
    first.chunkLength = kChunkListLength;
    first.chunks.count = 2;
    first.chunks.entries[1].id = 77;
    first.reserved3[483] = 0x42;
    FrameInfo second = placeholder(2, 1000);
    // If push took over the caller's flag, the pop below would remove a frame that nobody had
    // peeked.
    first.inUse = 1;  // only peek may mark a queued record
    ASSERT_EQ(store.push(first), 0);
    ASSERT_EQ(store.push(second), 0);

    store.pop();
    EXPECT_EQ(store.queued(), 2u) << "pop without peek removes nothing";

    FrameInfo out{};
    EXPECT_EQ(store.peek(out), 2) << "the count includes the peeked record";
    EXPECT_EQ(out.sequence, 1u);
    EXPECT_EQ(out.inUse, 1u);
    EXPECT_EQ(out.chunks.count, 2u) << "the record is copied whole";
    EXPECT_EQ(out.chunks.entries[1].id, 77u);
    EXPECT_EQ(out.reserved3[483], 0x42);
    EXPECT_EQ(store.peek(out), 2) << "a second peek sees the same head";
    EXPECT_EQ(out.sequence, 1u);
    store.pop();
    EXPECT_EQ(store.queued(), 1u);
    store.pop();
    EXPECT_EQ(store.queued(), 1u) << "the new head was not peeked";
    EXPECT_EQ(store.peek(out), 1);
    EXPECT_EQ(out.sequence, 2u);
}

// The transfer thread sleeps in waitPeek: a push must wake it at once, and so must the
// end of the wait, or a stopping server would never join it.
TEST_F(FrameStoreTest, WaitingConsumerWakesOnAPushAndWhenTheWaitEnds)
{
    FrameStore& store = readyStore();
    std::atomic<bool> waiting{true};
    // 0 stands for "has not returned yet". That works because waitPeek here returns either a
    // positive count or -1.
    std::atomic<int> result{0};
    std::atomic<uint64_t> sequence{0};
    std::atomic<int64_t> wokeNs{0};
    std::thread consumer([&] {
        FrameInfo out{};
        result = store.waitPeek(out, waiting);
        sequence = out.sequence;
        wokeNs = std::chrono::steady_clock::now().time_since_epoch().count();
    });
    // Gives the thread time to reach the wait, so that the push has to wake a sleeping consumer
    // and is not simply found on entry.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result.load(), 0) << "an empty store keeps the consumer waiting";

    FrameInfo frame = placeholder(7, 1000);
    const int64_t pushedNs = std::chrono::steady_clock::now().time_since_epoch().count();
    ASSERT_EQ(store.push(frame), 0);
    const bool woke = eventually([&] { return result.load() != 0; });
    // If the push did not wake the consumer, the wait is ended by hand. Without this, join would
    // block and the failure would appear as a hung test run.
    if (!woke) {
        waiting = false;
        store.wake();
    }
    // result is stored before sequence and wokeNs, so those two are complete only after the join.
    consumer.join();
    ASSERT_TRUE(woke);
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(sequence.load(), 7u);
    // Both times are steady_clock counts in nanoseconds, so the limit is 200 ms. It leaves room
    // for a busy machine.
    EXPECT_LT(wokeNs.load() - pushedNs, 200 * 1000 * 1000) << "woken by the push, not by a timer";
    // waitPeek marked the record in use just as peek does, so this pop empties the store for the
    // second half of the test.
    store.pop();

    result = 0;
    std::thread stopped([&] {
        FrameInfo out{};
        result = store.waitPeek(out, waiting);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result.load(), 0);
    // The flag must be cleared before wake. A consumer woken while it still reads true would find
    // nothing queued and go back to waiting.
    waiting = false;
    store.wake();
    const bool ended = eventually([&] { return result.load() != 0; });
    if (!ended) {
        // Here clearing the flag and waking has already failed, so a pushed record is what is left
        // to release the thread before the join.
        FrameInfo unblock = placeholder(8, 1000);
        store.push(unblock);
    }
    stopped.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(result.load(), -1) << "nothing queued: the wait ends empty";
    EXPECT_EQ(store.waitPeek(frame, waiting), -1) << "a cleared flag never blocks";
}

// Checks what push writes back into the caller's record. A canvas stores its pixels behind the
// 2560 reserved bytes: 1920 x 1080 x 3 / 2 = 3110400, plus 2560 is 3112960. A JPEG slot is its
// whole rows plus 4608: 5000 bytes hold four rows, 4096 + 4608 = 8704. The 4608 are the 2560
// reserved bytes and two more rows of 1024, which give room for the partial row and for copies
// rounded up to a full row.
TEST_F(FrameStoreTest, StoredBytesAndSlotSizeFollowTheFormat)
{
    FrameStore& store = readyStore();
    fillBitstream();
    struct Case {
        const char* what;
        uint32_t format;
        uint32_t length;     // JPEG size; canvas: chroma offset
        uint32_t rw, rh;
        uint32_t stored;
        uint32_t slotSize;
    };
    const Case cases[] = {
        {"JPEG of 5000 bytes: four rows rounded down, plus 4608", kFrameFormatJpeg, 5000, 0, 0, 5000, 8704},
        {"JPEG just short of a row", kFrameFormatJpeg, 1023, 0, 0, 1023, 4608},
        {"JPEG of exactly one row", kFrameFormatJpeg, 1024, 0, 0, 1024, 5632},
        {"YUV 4:2:0 1920 x 1080", kFrameFormatYuv420, 1920 * 1080, 1920, 1080, 3110400, 3112960},
        {"Mono8 1920 x 1080", kFrameFormatMono8, 1920 * 1080, 1920, 1080, 2073600, 2076160},
        {"any other format reserves its length", kFrameFormatH264, 777, 0, 0, 777, 777},
    };
    for (const Case& c : cases) {
        FrameInfo info{};
        info.format = c.format;
        info.length = c.length;
        info.sequence = 9;
        if (c.rw != 0) {
            info.pitch = 1920;
            info.height = 1080;
            info.rw = c.rw;
            info.rh = c.rh;
        }
        // Kept from before the push, because push replaces offset, length and slotSize in the same
        // record while the geometry must survive.
        const FrameInfo given = info;
        std::string output;
        int result = 0;
        output = captured([&] { result = store.push(info); });
        ASSERT_EQ(result, 0) << c.what << "\n" << output;
        // Each case finds the store drained by the one before. With no sent frames kept, an empty
        // ring starts again at 0.
        EXPECT_EQ(info.offset, 0u) << c.what;
        EXPECT_EQ(info.length, c.stored) << c.what;
        EXPECT_EQ(info.slotSize, c.slotSize) << c.what;
        EXPECT_EQ(info.pitch, given.pitch) << c.what;
        EXPECT_EQ(info.height, given.height) << c.what;
        EXPECT_EQ(info.rw, given.rw) << c.what;
        EXPECT_EQ(info.rh, given.rh) << c.what;
        FrameInfo out{};
        ASSERT_EQ(store.peek(out), 1) << c.what;
        // peek marked the record in use, and that flag is the one difference allowed between the
        // queued record and the caller's.
        out.inUse = 0;
        EXPECT_EQ(std::memcmp(&out, &info, sizeof(out)), 0) << c.what << ": the queue holds the caller's record";
        store.pop();
    }
}

// ---------------------------------------------------------------------------------------
// Reservation

TEST_F(FrameStoreTest, ReservationDropsTheOldestOverlappingFramesButNeverTheOneInUse)
{
    // Four such slots leave only a few dozen bytes at the ring's end, so a fifth slot of 100 bytes
    // has to wrap. At 0 it touches frame 1 alone, while one of kQuarter + 50 bytes also reaches
    // frame 2.
    constexpr uint32_t kQuarter = kCapacity / 4 - 10;
    struct Step {
        char op;             // 'u' push, 'k' peek, 'o' pop
        uint64_t sequence;
        uint32_t size;
        int result;          // of a push
    };
    auto push = [](uint64_t sequence, uint32_t size, int result = 0) { return Step{'u', sequence, size, result}; };
    const Step peek{'k', 0, 0, 0};
    const Step pop{'o', 0, 0, 0};
    using Queue = std::vector<std::pair<uint64_t, uint32_t>>;
    struct Case {
        const char* what;
        std::vector<Step> steps;
        Queue expected;  // (sequence, slot offset), oldest first
    };
    // The case with the frame in use, traced: frames 1 to 3 fill the ring up to 100 bytes before
    // its end, and frame 1 is peeked. Frame 4 needs 900 bytes, so it wraps to 0, meets frame 1 and
    // moves behind it to 1000. There it covers 1000 to 1900, and frame 2 is dropped. The queue
    // keeps the order of the pushes, so the offsets read 0, 2000, 1000.
    const Case cases[] = {
        {"slots follow one another and nothing that does not overlap is dropped",
         {push(1, 1000), push(2, 1000), push(3, 2000)},
         {{1, 0}, {2, 1000}, {3, 2000}}},
        {"pop without peek removes nothing",
         {push(1, 1000), pop, push(2, 1000)},
         {{1, 0}, {2, 1000}}},
        {"a wrap drops the oldest frame it overlaps; the newer ones stay in order",
         {push(1, kQuarter), push(2, kQuarter), push(3, kQuarter), push(4, kQuarter), push(5, 100)},
         {{2, kQuarter}, {3, 2 * kQuarter}, {4, 3 * kQuarter}, {5, 0}}},
        {"a wrap drops every frame up to the last one it overlaps",
         {push(1, kQuarter), push(2, kQuarter), push(3, kQuarter), push(4, kQuarter), push(5, kQuarter + 50)},
         {{3, 2 * kQuarter}, {4, 3 * kQuarter}, {5, 0}}},
        {"a slot that would end exactly at the capacity wraps",
         {push(1, kHalf), push(2, kHalf)},
         {{2, 0}}},
        {"an empty ring takes a frame of exactly its capacity",
         {push(1, kCapacity)},
         {{1, 0}}},
        {"the frame in use stays and the new slot goes behind it",
         {push(1, 1000), push(2, 1000), push(3, kCapacity - 2100), peek, push(4, 900)},
         {{1, 0}, {3, 2000}, {4, 1000}}},
        {"frames older than the last overlapping one go although they do not overlap",
         {push(1, kHalf), push(2, 1000), push(3, kHalf - 1100), peek, pop, peek, push(4, 1000),
          push(5, kHalf - 500)},
         {{2, kHalf}, {5, 0}}},
        {"a wrap behind the frame in use that lands on it again is refused",
         {push(1, kHalf), push(2, 1000), push(3, kHalf - 1100), peek, pop, peek, push(4, 1000),
          push(5, kHalf + 200, -1)},
         {{2, kHalf}}},
        {"once the frame in use is popped the refused size fits",
         {push(1, kHalf), push(2, 1000), push(3, kHalf - 1100), peek, pop, peek, push(4, 1000),
          push(5, kHalf + 200, -1), pop, push(6, kHalf + 200)},
         {{6, 0}}},
        {"no room behind the frame in use",
         {push(1, 1000), peek, push(2, kCapacity - 500, -1)},
         {{1, 0}}},
        {"a frame larger than the ring is refused and costs no queued frame",
         {push(1, 1000), push(2, kCapacity + 1, -1)},
         {{1, 0}}},
    };

    // One store serves all the scripts. drain at the end of each leaves it empty, so the next
    // script starts at offset 0 again.
    FrameStore& store = readyStore();
    for (const Case& c : cases) {
        bool refused = false;
        const std::string output = captured([&] {
            for (const Step& step : c.steps) {
                if (step.op == 'u') {
                    // The steps below for frames 4 and 5, traced with frame 2 in use at kHalf:
                    // frame 4 wraps to 0. Frame 5 of kHalf - 500 bytes would run from 1000 into
                    // frame 2, does not fit behind it, and wraps to 0, where it overlaps frame 4.
                    // Frame 3 is older than frame 4 and goes as well. With kHalf + 200 bytes the
                    // wrapped slot reaches frame 2 again and is refused, by which time frames 3
                    // and 4 are already gone.
                    FrameInfo info = placeholder(step.sequence, step.size);
                    const int result = store.push(info);
                    EXPECT_EQ(result, step.result) << c.what << ": push " << step.sequence;
                    refused = refused || result < 0;
                } else if (step.op == 'k') {
                    FrameInfo out{};
                    EXPECT_GT(store.peek(out), 0) << c.what;
                } else {
                    store.pop();
                }
            }
        });
        // Works in both directions: a refused push has to print the message, and a script without
        // a refusal must not print it, even when queued frames were dropped.
        EXPECT_EQ(contains(output, "buffer full"), refused) << c.what << "\n" << output;
        EXPECT_EQ(drain(store), c.expected) << c.what;
    }
}

// With keepSent, popped frames leave the queue but can still be read by sequence number through
// readSent, until a newer slot covers them or more than the given number have been sent after
// them. They also hold the write position, so a drained store does not restart at 0 here.
TEST_F(FrameStoreTest, SentFramesStayReadableUntilTheirBytesAreNeeded)
{
    // Three such slots fit with about 30 bytes to spare, so the fourth wraps.
    constexpr uint32_t kThird = kCapacity / 3 - 10;
    FrameStore& store = readyStore();
    store.keepSent(2);
    auto sendOne = [&](uint64_t sequence, uint32_t size) {
        FrameInfo info = placeholder(sequence, size);
        EXPECT_EQ(store.push(info), 0);
        // What the sink would have copied, for the reads below.
        for (uint32_t i = 0; i < 64; ++i)
            store.ring()[info.offset + FrameStore::kChunkReserve + i] = static_cast<uint8_t>(sequence * 31 + i);
        FrameInfo out{};
        EXPECT_GT(store.peek(out), 0);
        store.pop();
        return info.offset;
    };
    // Tells whether a sent frame can still be read, and if so checks that its bytes are its own.
    // The bytes were written behind the chunk reserve and are read at offset 0, so the offset
    // passed to readSent counts from the start of the image.
    auto held = [&](uint64_t sequence) {
        FrameInfo record{};
        uint8_t bytes[64] = {};
        if (store.readSent(sequence, &record, 0, bytes, sizeof(bytes)) != 0)
            return false;
        EXPECT_EQ(record.sequence, sequence);
        for (uint32_t i = 0; i < 64; ++i)
            EXPECT_EQ(bytes[i], static_cast<uint8_t>(sequence * 31 + i)) << "frame " << sequence;
        return true;
    };

    EXPECT_EQ(sendOne(1, kThird), 0u);
    EXPECT_TRUE(held(1));
    EXPECT_EQ(sendOne(2, kThird), kThird) << "a drained store goes on behind the frames it keeps";
    EXPECT_TRUE(held(1));
    EXPECT_EQ(sendOne(3, kThird), 2u * kThird);
    EXPECT_FALSE(held(1)) << "only the two newest sent frames are kept";
    EXPECT_TRUE(held(2));
    // Wraps onto frame 2's bytes.
    EXPECT_EQ(sendOne(4, kThird + 10), 0u);
    EXPECT_FALSE(held(2));
    EXPECT_TRUE(held(3));
    EXPECT_TRUE(held(4));

    uint8_t byte = 0;
    // Frame 4 is kThird + 10 bytes long, so kThird + 9 is its last valid offset. The limit comes
    // from the frame's own length, not from the ring's. The record pointer may be null when only
    // the bytes are wanted.
    EXPECT_EQ(store.readSent(4, nullptr, kThird + 9, &byte, 1), 0);
    EXPECT_EQ(store.readSent(4, nullptr, kThird + 10, &byte, 1), -1) << "past the frame's bytes";
    EXPECT_EQ(store.readSent(99, nullptr, 0, &byte, 1), -1) << "never sent";
    FrameInfo queued = placeholder(5, 100);
    ASSERT_EQ(store.push(queued), 0);
    EXPECT_EQ(store.readSent(5, nullptr, 0, &byte, 1), -1) << "queued, not sent yet";
    store.freeAnonBuffer();
    EXPECT_EQ(store.readSent(4, nullptr, 0, &byte, 1), -1) << "gone with the ring";
}

// keepRecentSent protects just-sent frames from being overwritten for a time, but only as many of
// the newest as fit the given share of the ring. A new frame that would land on a protected one is
// refused and counted in refusedForHeld.
TEST_F(FrameStoreTest, JustSentFrameIsKeptAWhileItFitsItsShareOfTheRing)
{
    // Two such frames take about two thirds of the ring. With a share of half, only the newest
    // sent frame is protected.
    constexpr uint32_t kThird = kCapacity / 3 - 10;
    constexpr int64_t kKeepNs = 50000000;
    FrameStore& store = readyStore();
    store.keepSent(4);
    platform::SteppedClock& clock = m_clock;
    // Installed before the first push, so that the keep is measured on the stepped clock. It then
    // expires only when the test advances the time and not because the machine is slow.
    platform::ScopedClock installed(clock);
    auto push = [&](uint64_t sequence) {
        FrameInfo info = placeholder(sequence, kThird);
        return store.push(info) == 0;
    };
    auto sendKept = [&](uint64_t sequence) {
        if (!push(sequence))
            return false;
        FrameInfo out{};
        EXPECT_GT(store.peek(out), 0);
        store.pop();
        // Called after the pop, because the frame counts as sent only from then on.
        store.keepRecentSent(sequence, kKeepNs, kCapacity / 2);
        return true;
    };
    uint8_t byte = 0;
    for (uint64_t sequence = 1; sequence <= 3; ++sequence)
        ASSERT_TRUE(sendKept(sequence));

    // Only the newest third of the ring fits the half: frame 4 takes frame 1's bytes at
    // once, though frame 1 was sent within the keep.
    ASSERT_TRUE(sendKept(4)) << "an older frame beyond the share still kept";
    EXPECT_EQ(store.readSent(1, nullptr, 0, &byte, 1), -1);
    // Frames 5 and 6 queue over frames 2 and 3; frame 7 would wrap onto frame 4, which
    // is kept: it is the one refused, until the keep runs out.
    ASSERT_TRUE(push(5));
    ASSERT_TRUE(push(6));
    EXPECT_FALSE(push(7));
    EXPECT_EQ(store.refusedForHeld(), 1u);
    EXPECT_EQ(store.readSent(4, nullptr, 0, &byte, 1), 0);
    // 51 ms, one more than the keep of 50 ms, so the result does not depend on how the exact end
    // of the keep is treated.
    clock.advanceMs(kKeepNs / 1000000 + 1);
    EXPECT_TRUE(push(7));
    EXPECT_EQ(store.readSent(4, nullptr, 0, &byte, 1), -1);
}

// holdSent protects one sent frame for a while on request. It differs from keepRecentSent in that
// the caller names the frame and can ask again, which is why a limit counted from the sending has
// to bound it.
TEST_F(FrameStoreTest, SentFrameAHostAsksForCostsTheNewFrameNotItsBytes)
{
    constexpr uint32_t kThird = kCapacity / 3 - 10;
    FrameStore& store = readyStore();
    store.keepSent(4);
    platform::SteppedClock& clock = m_clock;
    platform::ScopedClock installed(clock);
    // False means that push refused the frame. In that case nothing was queued, so there is
    // nothing to peek or pop.
    auto send = [&](uint64_t sequence) {
        FrameInfo info = placeholder(sequence, kThird);
        if (store.push(info) != 0)
            return false;
        FrameInfo out{};
        EXPECT_GT(store.peek(out), 0);
        store.pop();
        return true;
    };
    uint8_t byte = 0;
    for (uint64_t sequence = 1; sequence <= 3; ++sequence)
        ASSERT_TRUE(send(sequence));

    // Frame 1 is asked for: the next frame would wrap onto it and is refused, quietly
    // (the sensor outruns the link; this is no fault), and nothing else is dropped.
    store.holdSent(1, 50000000);
    std::string output = captured([&] { EXPECT_FALSE(send(4)); });
    EXPECT_FALSE(contains(output, "buffer full")) << output;
    EXPECT_EQ(store.refusedForHeld(), 1u);
    EXPECT_EQ(store.readSent(1, nullptr, 0, &byte, 1), 0);
    EXPECT_EQ(store.readSent(3, nullptr, 0, &byte, 1), 0);

    // The hold runs out; then the ring goes on over frame 1.
    clock.advanceMs(51);
    // Frame 5 takes frame 1's place at 0. The write position now stands in front of frame 2, the
    // frame the loop below fights over.
    EXPECT_TRUE(send(5));
    EXPECT_EQ(store.readSent(1, nullptr, 0, &byte, 1), -1);

    // However often a host asks, a frame is held only so long after it was sent.
    clock.advanceMs(1);
    // Each turn renews a hold of 100 ms and advances only 50 ms, so the hold never runs out by
    // itself and only the limit can end it. The bound lies 100 ms past the limit, so the loop ends
    // even if the limit does not work.
    for (int i = 0; i * 50 < FrameStore::kMaxHoldNs / 1000000 + 100; ++i) {
        store.holdSent(2, 100000000);
        if (!send(6)) {
            // Frame 2 was sent before the clock first moved, and 52 ms passed before the loop, so
            // its age is i * 50 + 52. A refusal at i * 50 at or above the limit would mean a hold
            // beyond it.
            EXPECT_LT(i * 50, FrameStore::kMaxHoldNs / 1000000) << "held past the limit";
            clock.advanceMs(50);
            continue;
        }
        // The other side of the limit: on the first success the age must have come close to the
        // maximum. The tolerance covers one step of 50 ms.
        EXPECT_GE(i * 50 + 50, FrameStore::kMaxHoldNs / 1000000 - 50) << "held for less than asked";
        break;
    }
    EXPECT_EQ(store.readSent(2, nullptr, 0, &byte, 1), -1) << "taken at last";
}

// The script cases use placeholders that copy nothing, so they prove the layout but not the
// memory. Here the refused frame has real pixels, and the bytes of the frame in use are examined
// after the refusal.
TEST_F(FrameStoreTest, FrameInUseIsNeverOverwritten)
{
    // The layout of the refused case above, with a real copy that would land on the
    // frame being sent.
    FrameStore& store = readyStore();
    std::vector<FrameInfo> frames = {placeholder(1, kHalf), placeholder(2, 1000), placeholder(3, kHalf - 1100)};
    for (FrameInfo& frame : frames)
        ASSERT_EQ(store.push(frame), 0);
    FrameInfo out{};
    // The first peek and pop remove frame 1 and the second peek marks frame 2. The frame in use
    // then sits in the middle of the ring with free space in front of it.
    store.peek(out);
    store.pop();
    ASSERT_EQ(store.peek(out), 2);
    ASSERT_EQ(out.offset, kHalf);
    FrameInfo after = placeholder(4, 1000);
    ASSERT_EQ(store.push(after), 0);
    // Stands in for the image of frame 2, as a placeholder's slot is not written. It must differ
    // from the 0xEE of the source canvas, or an overwrite would go unnoticed.
    std::memset(store.ring() + kHalf, 0x3C, 1000);

    constexpr uint32_t kWidth = 4096;
    constexpr uint32_t kRows = 2200;  // a slot of more than half the ring
    std::memset(m_dsp, 0xEE, size_t(kWidth) * kRows);
    FrameInfo big{};
    big.format = kFrameFormatMono8;
    big.sequence = 5;
    big.pitch = kWidth;
    big.height = kRows;
    big.offset = 0;
    big.length = kWidth * kRows;
    big.rw = kWidth;
    big.rh = kRows;
    int result = 0;
    // The slot is 4096 x 2200 + 2560 = 9013760 bytes. From offset 1000 it would run into frame 2,
    // behind frame 2 it passes the ring's end, and from 0 it reaches frame 2 again.
    const std::string output = captured([&] { result = store.push(big); });
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(contains(output, "buffer full")) << output;
    EXPECT_EQ(std::count(store.ring() + kHalf, store.ring() + kHalf + 1000, 0x3C), 1000)
        << "the frame being sent kept its bytes";
    EXPECT_EQ(drain(store), (std::vector<std::pair<uint64_t, uint32_t>>{{2, kHalf}}));
}

// Runs a producer that laps the ring many times against a slow consumer. Each frame is filled with
// its own sequence number, so a byte overwritten during sending differs from the expected value.
// Frames may be dropped or refused on the way, and the test only demands that those being sent
// stay intact.
TEST_F(FrameStoreTest, FrameBeingSentKeepsItsBytesWhilePushesRunAlongside)
{
    FrameStore& store = readyStore();
    constexpr uint32_t kWidth = 2048;
    constexpr uint32_t kRows = 1000;   // about an eighth of the ring
    // Stays below 256, so each sequence number fits one byte and no two frames share a fill value.
    constexpr int kFrames = 120;
    std::atomic<bool> done{false};
    std::atomic<int> corrupted{0};
    std::atomic<int> sent{0};

    std::thread consumer([&] {
        FrameInfo out{};
        // done is set after the last push. The queue is checked as well, so that frames still
        // waiting at that point are examined too.
        while (!done || store.queued() > 0) {
            if (store.peek(out) < 0) {
                std::this_thread::yield();
                continue;
            }
            const uint8_t expected = static_cast<uint8_t>(out.sequence);
            const uint8_t* bytes = store.ring() + out.offset + kReserve;
            // The second pass comes after a pause and catches a push that overwrites the slot
            // while it is in use. A single pass could be over before the producer gets there.
            for (int pass = 0; pass < 2; ++pass) {
                // The step does not divide the row width, so the samples move across the columns.
                // Checking every byte would slow the consumer down, and the last byte is checked
                // separately because the step usually misses it.
                for (uint32_t at = 0; at < out.length; at += 4093) {
                    if (bytes[at] != expected)
                        ++corrupted;
                }
                if (bytes[out.length - 1] != expected)
                    ++corrupted;
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
            ++sent;
            store.pop();
        }
    });

    captured([&] {
        for (int i = 1; i <= kFrames; ++i) {
            // The same canvas is repainted for each frame. That works only because push has
            // finished copying when it returns.
            std::memset(m_dsp, static_cast<uint8_t>(i), size_t(kWidth) * kRows);
            FrameInfo info{};
            info.format = kFrameFormatMono8;
            info.sequence = static_cast<uint64_t>(i);
            info.pitch = kWidth;
            info.height = kRows;
            info.length = kWidth * kRows;
            info.rw = kWidth;
            info.rh = kRows;
            store.push(info);
        }
        done = true;
        consumer.join();
    });
    EXPECT_EQ(corrupted.load(), 0);
    EXPECT_GT(sent.load(), 0);
}

// ---------------------------------------------------------------------------------------
// JPEG copies

TEST_F(FrameStoreTest, JpegIsStoredContiguouslyOnEveryCopyPath)
{
    const uint32_t size = m_bitstreamSize;
    ASSERT_EQ(size % 1024, 0u);
    struct Case {
        const char* what;
        uint32_t offset;
        uint32_t length;
        int path;           // in the end-of-image message
        // Whole-row copies round up: 5000 bytes become five rows, 5120 bytes. Frames that end at
        // the buffer's last byte are copied exactly. In a wrapped frame the first part is exact
        // and the second is rounded up: 500 bytes before the end leave 4500, which take five rows,
        // so 500 + 5120.
        uint32_t written;   // ring bytes the copies write from the frame's start
    };
    const Case cases[] = {
        {"whole rows: the frame and the rest of its last row", 0, 5000, 0, 5 * 1024},
        {"whole rows, shorter than one", 4096, 700, 0, 1024},
        {"whole rows ending at the buffer's end", size - 5120, 5000, 0, 5 * 1024},
        {"end of buffer", size - 5000, 5000, 2, 5000},
        {"end of buffer, whole rows long", size - 4096, 4096, 2, 4096},
        {"end of buffer, shorter than a row", size - 700, 700, 2, 700},
        {"wrapped", size - 3000, 5000, 1, 3000 + 2 * 1024},
        {"wrapped, first part shorter than a row", size - 500, 5000, 1, 500 + 5 * 1024},
        {"wrapped, second part shorter than a row", size - 4500, 4600, 1, 4500 + 1024},
        {"wrapped, both parts shorter than a row", size - 10, 20, 1, 10 + 1024},
        {"wrapped at a row boundary", size - 2048, 3000, 1, 2048 + 1024},
    };
    FrameStore& store = readyStore();
    fillBitstream();
    for (const Case& c : cases) {
        // Only the first MiB is painted. Each case starts at offset 0 and needs two small slots,
        // so the later counts stay inside it.
        std::memset(store.ring(), kSentinel, 1 << 20);
        markJpegEnd(c.offset, c.length, true);
        FrameInfo info = jpeg(c.offset, c.length);
        int result = 0;
        std::string output = captured([&] { result = store.push(info); });
        ASSERT_EQ(result, 0) << c.what;
        EXPECT_FALSE(contains(output, "eoi error")) << c.what << "\n" << output;
        EXPECT_FALSE(contains(output, "GDMA")) << c.what << "\n" << output;
        const uint8_t* slot = store.ring() + info.offset;
        const uint8_t* bytes = slot + kReserve;
        // Guards the table itself: a written size beyond the slot would make the count of
        // untouched bytes below meaningless. The tightest room is easy to check: 5000 bytes get
        // 8704 - 2560 = 6144, and 5620 of them are written.
        ASSERT_LE(c.written, info.slotSize - kReserve) << c.what;
        EXPECT_EQ(std::count(slot, bytes, kSentinel), kReserve) << c.what << ": chunk bytes left alone";
        uint32_t mismatches = 0;
        for (uint32_t i = 0; i < c.written; ++i)
            mismatches += bytes[i] != bitstreamAt(uint64_t(c.offset) + i);
        EXPECT_EQ(mismatches, 0u) << c.what;
        // The range ends one byte behind the slot, so a copy that runs over by a single byte is
        // noticed as well. The pattern never contains the sentinel, which makes the count exact.
        EXPECT_EQ(std::count(bytes + c.written, slot + info.slotSize + 1, kSentinel),
                  info.slotSize + 1 - kReserve - c.written)
            << c.what << ": nothing written past the copies, nor past the slot";

        // The same frame without its marker: reported with the path taken, still queued.
        markJpegEnd(c.offset, c.length, false);
        FrameInfo broken = jpeg(c.offset, c.length);
        output = captured([&] { result = store.push(broken); });
        EXPECT_EQ(result, 0) << c.what;
        // The first frame is still queued at offset 0, so the second slot starts where the first
        // one ends.
        EXPECT_EQ(broken.offset, info.slotSize) << c.what << ": the next slot follows";
        // The two numbers are the copy path and the bytes beyond the last whole row: a wrapped
        // frame of 5000 bytes gives [1 904].
        const std::string message = "push() jpeg image eoi error [" + std::to_string(c.path) + " " +
                                    std::to_string(c.length % 1024) + "]";
        EXPECT_TRUE(contains(output, message)) << c.what << "\n" << output;
        EXPECT_EQ(drain(store).size(), 2u) << c.what;
    }
}

// A failing DMA copy costs the image but not the record: push still returns 0 and queues the
// frame, so the printed message is the only sign here that its bytes are incomplete.
TEST_F(FrameStoreTest, FailedJpegDmaIsReportedAndTheFrameQueued)
{
    const uint32_t size = m_bitstreamSize;
    struct Case {
        const char* what;
        uint32_t offset;
        uint32_t length;
        // The value depends on the path. At the buffer's end it is the start of the last whole
        // row: 5000 bytes have four, so offset + 3 x 1024. In a wrapped first part of 3000 bytes
        // there are two, so offset + 1024. For the second part it is the bytes left over, 5000 -
        // 500 = 4500.
        uint32_t position;   // in the message
    };
    const Case cases[] = {
        {"whole rows", 0, 5000, 5000},
        {"end of buffer", size - 5000, 5000, size - 5000 + 3 * 1024},
        {"wrapped, first part", size - 3000, 5000, size - 3000 + 1024},
        {"wrapped, second part (the first has no whole row)", size - 500, 5000, 4500},
    };
    FrameStore& store = readyStore();
    fillBitstream();
    for (const Case& c : cases) {
        // A valid marker keeps the end-of-image message out of the output, so that the DMA error
        // is the only fault in play.
        markJpegEnd(c.offset, c.length, true);
        sim::IavControl::failNext(IAV_IOC_GDMA_COPY, EIO);
        FrameInfo info = jpeg(c.offset, c.length);
        int result = 0;
        const std::string output = captured([&] { result = store.push(info); });
        EXPECT_EQ(result, 0) << c.what;
        EXPECT_TRUE(contains(output, "Copy - IAV_IOC_GDMA_COPY error " + std::to_string(c.position) + "\n"))
            << c.what << "\n" << output;
        EXPECT_EQ(drain(store).size(), 1u) << c.what;
    }
}

// The offset and length must be checked before anything is reserved or written back. A refused
// push therefore leaves both the queue and the caller's record as they were.
TEST_F(FrameStoreTest, JpegOutsideTheBitstreamBufferIsRefused)
{
    FrameStore& store = readyStore();
    const uint32_t size = m_bitstreamSize;
    struct Case {
        const char* what;
        uint32_t offset;
        uint32_t length;
    };
    const Case cases[] = {
        {"no length", 0, 0},
        {"a negative length", 0, 0x80000000u},
        {"offset past the buffer", size, 100},
        {"longer than the buffer", 0, size + 1},
    };
    for (const Case& c : cases) {
        FrameInfo info = jpeg(c.offset, c.length);
        int result = 0;
        captured([&] { result = store.push(info); });
        EXPECT_EQ(result, -1) << c.what;
        EXPECT_EQ(info.offset, c.offset) << c.what << ": the caller's record is left alone";
    }
    EXPECT_EQ(store.queued(), 0u);

    // setup accepts a missing bitstream buffer and still provides a ring. Only a push that needs
    // that buffer fails.
    FrameStore blind;
    std::string output = captured([&] { EXPECT_EQ(blind.setup(m_fd, nullptr, 0), 0); });
    FrameInfo info = jpeg(0, 5000);
    output = captured([&] { EXPECT_EQ(blind.push(info), -1); });
    EXPECT_TRUE(contains(output, "without a bitstream buffer")) << output;
    // Freed inside a capture, so that the destructor finds nothing left to free and prints
    // nothing.
    captured([&] { blind.freeAnonBuffer(); });
}

// ---------------------------------------------------------------------------------------
// Canvas copies

class FrameStoreCanvasTest : public FrameStoreTest {
protected:
    static constexpr uint32_t kPitch = 64;
    static constexpr uint32_t kHeight = 48;
    // Far into the DSP buffer, so a copy that ignored the canvas offset and read from the start
    // would not find the painted pattern.
    static constexpr uint32_t kLuma = 40u << 20;
    static constexpr uint32_t kChroma = kLuma + kPitch * kHeight;

    // Column, row and plane all enter the value, so a shifted, transposed or swapped copy does not
    // match. Chroma uses other factors and another start value than luma for that reason.
    static uint8_t lumaAt(uint32_t x, uint32_t y) { return static_cast<uint8_t>(x * 3 + y * 29 + 1); }
    static uint8_t chromaAt(uint32_t x, uint32_t y) { return static_cast<uint8_t>(x * 5 + y * 11 + 0x40); }

    void paintCanvas()
    {
        for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t x = 0; x < kPitch; ++x) {
                m_dsp[kLuma + y * kPitch + x] = lumaAt(x, y);
                if (y < kHeight / 2)
                    m_dsp[kChroma + y * kPitch + x] = chromaAt(x, y);
            }
        }
    }

    static FrameInfo canvas(uint32_t format, uint32_t rx, uint32_t ry, uint32_t rw, uint32_t rh)
    {
        FrameInfo info{};
        info.format = format;
        info.pitch = kPitch;
        info.height = kHeight;
        info.offset = kLuma;
        // For a canvas, length carries the chroma plane's offset into push. On success push
        // replaces it with the number of stored bytes.
        info.length = kChroma;
        info.rx = rx;
        info.ry = ry;
        info.rw = rw;
        info.rh = rh;
        return info;
    }
};

TEST_F(FrameStoreCanvasTest, RegionLandsAsLumaRowsThenChromaRows)
{
    // rx and ry are luma coordinates. Chroma has half the rows, so its first row is ry / 2 rounded
    // down: a region starting at row 5 takes chroma from row 2.
    struct Case {
        const char* what;
        uint32_t format;
        uint32_t rx, ry, rw, rh;
    };
    const Case cases[] = {
        {"YUV 4:2:0 region", kFrameFormatYuv420, 6, 4, 20, 10},
        {"YUV 4:2:0 region at an odd row, odd height", kFrameFormatYuv420, 2, 5, 16, 7},
        {"YUV 4:2:0 whole canvas", kFrameFormatYuv420, 0, 0, kPitch, kHeight},
        {"YUV 4:2:0 one row: no chroma row", kFrameFormatYuv420, 0, 0, kPitch, 1},
        {"Mono8 region", kFrameFormatMono8, 10, 3, 30, 9},
        {"Mono8 region at the bottom right corner", kFrameFormatMono8, kPitch - 5, kHeight - 3, 5, 3},
    };
    FrameStore& store = readyStore();
    paintCanvas();
    for (const Case& c : cases) {
        std::memset(store.ring(), kSentinel, 1 << 20);
        FrameInfo info = canvas(c.format, c.rx, c.ry, c.rw, c.rh);
        int result = 0;
        const std::string output = captured([&] { result = store.push(info); });
        ASSERT_EQ(result, 0) << c.what << "\n" << output;
        EXPECT_FALSE(contains(output, "GDMA")) << c.what << "\n" << output;

        std::vector<uint8_t> expected;
        for (uint32_t y = 0; y < c.rh; ++y) {
            for (uint32_t x = 0; x < c.rw; ++x)
                expected.push_back(lumaAt(c.rx + x, c.ry + y));
        }
        if (c.format == kFrameFormatYuv420) {
            for (uint32_t y = 0; y < c.rh / 2; ++y) {
                for (uint32_t x = 0; x < c.rw; ++x)
                    expected.push_back(chromaAt(c.rx + x, c.ry / 2 + y));
            }
        }
        // The stored size can exceed the bytes copied when the height is odd. For 16 x 7 it is 16
        // x 7 x 3 / 2 = 168, while seven luma and three chroma rows make 160. The remaining eight
        // bytes keep the sentinel, which the last count below includes.
        const uint32_t stored = c.format == kFrameFormatYuv420 ? c.rw * c.rh * 3 / 2 : c.rw * c.rh;
        EXPECT_EQ(info.length, stored) << c.what;
        EXPECT_EQ(info.slotSize, stored + kReserve) << c.what;
        const uint8_t* slot = store.ring() + info.offset;
        EXPECT_EQ(std::count(slot, slot + kReserve, kSentinel), kReserve) << c.what;
        EXPECT_EQ(std::vector<uint8_t>(slot + kReserve, slot + kReserve + expected.size()), expected) << c.what;
        EXPECT_EQ(std::count(slot + kReserve + expected.size(), slot + info.slotSize + 1, kSentinel),
                  info.slotSize + 1 - kReserve - expected.size())
            << c.what << ": nothing outside the region copied";
        drain(store);
    }
}

TEST_F(FrameStoreCanvasTest, FailedCanvasDmaIsReportedPerPlaneAndTheFrameQueued)
{
    FrameStore& store = readyStore();
    paintCanvas();
    // The third argument makes two requests fail, one for each plane. This shows that the chroma
    // copy is still attempted after the luma copy has failed.
    sim::IavControl::failNext(IAV_IOC_GDMA_COPY, EIO, 2);
    FrameInfo info = canvas(kFrameFormatYuv420, 6, 4, 20, 10);
    int result = 0;
    const std::string output = captured([&] { result = store.push(info); });
    EXPECT_EQ(result, 0);
    // Source offset 40 MiB, source size 64 x 48 = 3072, and destination 2560, the end of the chunk
    // reserve in slot 0.
    EXPECT_TRUE(contains(output, "IAV_IOC_GDMA_COPY error 41943040 3072 2560 w=64 h=48 rx=6 ry=4 rw=20 rh=10\n"))
        << output;
    // The chroma plane starts 3072 bytes later and has half the rows. Its destination follows the
    // stored luma: 2560 + 20 x 10 = 2760. Row and height are halved, to 2 and 5.
    EXPECT_TRUE(contains(output, "IAV_IOC_GDMA_COPY error 41946112 1536 2760 w=64 h=24 rx=6 ry=2 rw=20 rh=5\n"))
        << output;
    EXPECT_EQ(store.queued(), 1u);
}

// The wrapping cases need sums and products wider than 32 bits. 0xFFFFFFF0 + 0x20 would wrap to 16
// and seem to fit a pitch of 64, and 65536 x 65537 would wrap to 65536 and seem to fit the ring.
// The last two cases have a canvas as large as the region, so they pass the region check and must
// be stopped by the reservation.
TEST_F(FrameStoreCanvasTest, RegionOutsideTheCanvasIsRefused)
{
    struct Case {
        const char* what;
        uint32_t format;
        uint32_t pitch, height;
        uint32_t rx, ry, rw, rh;
        const char* message;
    };
    const char* kOutside = "outside the canvas";
    const Case cases[] = {
        {"past the right edge", kFrameFormatYuv420, kPitch, kHeight, 50, 0, 20, 10, kOutside},
        {"past the bottom edge", kFrameFormatMono8, kPitch, kHeight, 0, 40, 10, 10, kOutside},
        {"no width", kFrameFormatYuv420, kPitch, kHeight, 0, 0, 0, 10, kOutside},
        {"no height", kFrameFormatMono8, kPitch, kHeight, 0, 0, 10, 0, kOutside},
        {"no canvas", kFrameFormatYuv420, 0, 0, 0, 0, 1, 1, kOutside},
        {"x + width wraps 32 bits", kFrameFormatYuv420, kPitch, kHeight, 0xFFFFFFF0u, 0, 0x20, 10, kOutside},
        {"y + height wraps 32 bits", kFrameFormatMono8, kPitch, kHeight, 0, 0xFFFFFFFFu, 10, 2, kOutside},
        {"width x height wraps 32 bits to a small size", kFrameFormatMono8, 65536, 65537, 0, 0, 65536, 65537,
         "buffer full"},
        {"YUV size beyond the ring", kFrameFormatYuv420, 65536, 65536, 0, 0, 65536, 65536, "buffer full"},
    };
    FrameStore& store = readyStore();
    std::memset(store.ring(), kSentinel, 1 << 20);
    for (const Case& c : cases) {
        FrameInfo info = canvas(c.format, c.rx, c.ry, c.rw, c.rh);
        info.pitch = c.pitch;
        info.height = c.height;
        const FrameInfo given = info;
        int result = 0;
        const std::string output = captured([&] { result = store.push(info); });
        EXPECT_EQ(result, -1) << c.what;
        EXPECT_TRUE(contains(output, c.message)) << c.what << "\n" << output;
        // Compares the whole record, so a refusal that had already written a slot size or a stored
        // length would be caught.
        EXPECT_EQ(std::memcmp(&info, &given, sizeof(info)), 0) << c.what << ": the caller's record is left alone";
    }
    EXPECT_EQ(store.queued(), 0u);
    EXPECT_EQ(std::count(store.ring(), store.ring() + (1 << 20), kSentinel), 1 << 20) << "nothing copied";
}

// ---------------------------------------------------------------------------------------
// The ring in the driver

TEST_F(FrameStoreTest, RingIdIsRecordedAtSetupAndForgottenAtTheFree)
{
    // Collects the shell commands, which are how the store writes and removes the id file. The
    // test can thus tell one command from several with the same result.
    CommandRecorder commands;
    auto store = std::make_unique<FrameStore>();
    std::string output = captured([&] { EXPECT_EQ(store->setup(m_fd, m_bitstream, m_bitstreamSize), 0); });
    const std::string id = m_root.read("/tmp/anon_buf_id");
    ASSERT_FALSE(id.empty()) << output;
    const uint32_t ringId = static_cast<uint32_t>(std::stoul(id));
    EXPECT_EQ(id, std::to_string(ringId) + "\n");
    EXPECT_EQ(commands.lines(), (std::vector<std::string>{"/bin/echo " + std::to_string(ringId) + " > /tmp/anon_buf_id"}));
    // The driver's buffer is page-sized: 17713664, the length printed in the query line below, is
    // 4324 pages of 4096 bytes and 2560 more, so it takes 4325 pages, or 17715200 bytes.
    EXPECT_EQ(sim::IavControl::bufferLength(ringId), 17715200u);
    const IavQueryBuf dsp = query(kIavBufferDsp);
    for (const std::string& line :
         {"\t0 | " + std::to_string(dsp.length) + " " + std::to_string(dsp.offset) + "\n",
          std::string("----------- alloc mem test\n"), std::string("---------- ioctl(IAV_IOC_ALLOC_ANON_BUF) = 0\n"),
          "---------- src_buf_id = " + std::to_string(ringId) + "\n",
          "---------- ioctl(IAV_IOC_QUERY_BUF) = 0, id = " + std::to_string(ringId) + ", length = 17713664\n"})
        EXPECT_TRUE(contains(output, line)) << line << "\n" << output;
    // No id file existed before this setup, so there was no earlier ring to free.
    EXPECT_FALSE(contains(output, "free anon buf")) << output;

    commands.clear();
    output = captured([&] { store->freeAnonBuffer(); });
    EXPECT_TRUE(contains(output, "---------- ioctl(IAV_IOC_FREE_BUF) = 0\n")) << output;
    EXPECT_EQ(commands.lines(), (std::vector<std::string>{"/bin/rm /tmp/anon_buf_id"}));
    EXPECT_EQ(::access(m_root.file("/tmp/anon_buf_id").c_str(), F_OK), -1);
    EXPECT_EQ(sim::IavControl::bufferLength(ringId), 0u);
    EXPECT_EQ(store->ring(), nullptr);
    FrameInfo frame = placeholder(1, 100);
    EXPECT_EQ(store->push(frame), -1);

    // Freeing clears the store's hold on the ring, so repeating it, here or in the destructor,
    // must neither send a request nor remove an id file that may by then belong to another ring.
    commands.clear();
    output = captured([&] {
        store->freeAnonBuffer();
        store.reset();
    });
    EXPECT_EQ(output, "") << "a second free and the destructor do nothing";
    EXPECT_TRUE(commands.lines().empty());
}

TEST_F(FrameStoreTest, DestructorFreesTheRing)
{
    uint32_t ringId = 0;
    captured([&] {
        FrameStore store;
        EXPECT_EQ(store.setup(m_fd, m_bitstream, m_bitstreamSize), 0);
        // Read inside the scope, because the destructor removes the file at its end.
        ringId = static_cast<uint32_t>(std::stoul(m_root.read("/tmp/anon_buf_id")));
    });
    EXPECT_EQ(sim::IavControl::bufferLength(ringId), 0u);
    EXPECT_EQ(::access(m_root.file("/tmp/anon_buf_id").c_str(), F_OK), -1);
}

// A ring left in the driver by an earlier run is freed at setup, but only if the id file names it
// and its length is that of a ring. Length alone is not enough, since another buffer may have the
// same size, and neither is the id, since it may have been given to a different buffer.
TEST_F(FrameStoreTest, StartFreesOnlyTheRingTheIdFileNames)
{
    struct Case {
        const char* what;
        // "%" and a digit stand for the id of that entry in the list of leftover buffers, which is
        // known only once they are allocated. Other text is written as it is.
        const char* file;   // nullptr: no file
        int freed;          // index into the buffers below, -1: none
    };
    const Case cases[] = {
        {"the recorded ring", "%0\n", 0},
        {"another ring-sized buffer when it is the recorded one", "%1\n", 1},
        {"a recorded id whose buffer has another length", "%2\n", -1},
        {"a recorded id without a buffer", "3\n", -1},
        {"no file", nullptr, -1},
        {"a file without a number", "ring\n", -1},
    };
    for (const Case& c : cases) {
        // What an earlier run and other programs left: two ring-sized buffers, one other.
        std::vector<IavAnonBufAlloc> left;
        for (uint32_t length : {kCapacity, kCapacity, 4096u}) {
            IavAnonBufAlloc alloc{};
            alloc.length = length;
            alloc.flags = kIavAnonAllocate;
            ASSERT_EQ(request(IAV_IOC_ALLOC_ANON_BUF, &alloc), 0);
            left.push_back(alloc);
        }
        ::unlink(m_root.file("/tmp/anon_buf_id").c_str());
        if (c.file != nullptr) {
            std::string text = c.file;
            if (text[0] == '%')
                text = std::to_string(left[text[1] - '0'].bufferId) + "\n";
            m_root.write("/tmp/anon_buf_id", text);
        }

        auto store = std::make_unique<FrameStore>();
        const std::string output = captured([&] { EXPECT_EQ(store->setup(m_fd, m_bitstream, m_bitstreamSize), 0); });
        // The message must appear exactly when the case names a buffer to free, so a wrong free
        // and a missing one both fail.
        EXPECT_EQ(contains(output, "free anon buf"), c.freed >= 0) << c.what << "\n" << output;
        for (size_t i = 0; i < left.size(); ++i) {
            // Setup prints one line for each buffer it looks at. The first two were requested with
            // the ring's capacity and are listed with the page-rounded length.
            const std::string scanned = "\t" + std::to_string(left[i].bufferId) + " | " +
                                        std::to_string(i < 2 ? 17715200u : 4096u) + " " +
                                        std::to_string(left[i].offset) + "\n";
            EXPECT_TRUE(contains(output, scanned)) << c.what << ": buffer " << i << "\n" << output;
            const std::string freed = "----------- free anon buf by temp buf id [" +
                                      std::to_string(left[i].bufferId) + "]\n";
            EXPECT_EQ(contains(output, freed), static_cast<int>(i) == c.freed) << c.what << "\n" << output;
        }
        const uint32_t ringId = static_cast<uint32_t>(std::stoul(m_root.read("/tmp/anon_buf_id")));
        for (size_t i = 0; i < left.size(); ++i) {
            if (static_cast<int>(i) == c.freed) {
                // The same id coming back shows that the old ring was freed before the new one was
                // allocated, so the two never take up driver memory together. Its length cannot be
                // tested for 0 here, as the id is in use again.
                EXPECT_EQ(ringId, left[i].bufferId) << c.what << ": the freed id is handed out again";
            } else {
                EXPECT_NE(sim::IavControl::bufferLength(left[i].bufferId), 0u) << c.what << ": buffer " << i << " kept";
            }
        }

        captured([&] { store.reset(); });
        for (size_t i = 0; i < left.size(); ++i) {
            uint32_t id = left[i].bufferId;
            // The freed buffer's id now belonged to the new ring and went with the store, so only
            // the others are released by hand. Without this, leftovers would pile up from case to
            // case.
            if (static_cast<int>(i) != c.freed) {
                EXPECT_EQ(request(IAV_IOC_FREE_BUF, &id), 0);
            }
        }
    }
}

// The id file names the first store's live ring when the second store is set up. It looks just
// like a leftover, so setup must recognise that this process owns it. Freeing it would pull the
// memory from under the first store.
TEST_F(FrameStoreTest, SecondStoreOfTheProcessLeavesTheFirstRingAlone)
{
    FrameStore first;
    FrameStore second;
    captured([&] { EXPECT_EQ(first.setup(m_fd, m_bitstream, m_bitstreamSize), 0); });
    const uint32_t firstId = static_cast<uint32_t>(std::stoul(m_root.read("/tmp/anon_buf_id")));
    const std::string output = captured([&] { EXPECT_EQ(second.setup(m_fd, m_bitstream, m_bitstreamSize), 0); });
    EXPECT_FALSE(contains(output, "free anon buf")) << output;
    EXPECT_EQ(sim::IavControl::bufferLength(firstId), 17715200u);
    EXPECT_NE(std::stoul(m_root.read("/tmp/anon_buf_id")), firstId);
    // Both rings are freed inside the capture, before the destructors run, which then have nothing
    // to do or print.
    captured([&] {
        second.freeAnonBuffer();
        first.freeAnonBuffer();
    });
}

// The two failures differ in what stays behind. If mapping fails, the buffer exists in the driver
// and its id is recorded, so a later free must still release it. If allocation fails, there is no
// id, no file and nothing to free.
TEST_F(FrameStoreTest, RingThatCannotBeHadLeavesEveryPushRefused)
{
    struct Case {
        const char* what;
        unsigned long request;
        const char* message;
        bool allocated;     // the id is still freed later
    };
    const Case cases[] = {
        {"mapping fails", sim::kIavMmap, "---------- mmap() fail\n", true},
        {"allocation fails", IAV_IOC_ALLOC_ANON_BUF, "---------- ioctl(IAV_IOC_ALLOC_ANON_BUF) = -1\n", false},
    };
    for (const Case& c : cases) {
        CommandRecorder commands;
        // The fixture has already mapped its own buffers, so the next mapping request is the one
        // for the ring.
        sim::IavControl::failNext(c.request, ENOMEM);
        FrameStore store;
        int result = 0;
        std::string output = captured([&] { result = store.setup(m_fd, m_bitstream, m_bitstreamSize); });
        EXPECT_EQ(result, -1) << c.what;
        EXPECT_TRUE(contains(output, c.message)) << c.what << "\n" << output;
        EXPECT_EQ(store.ring(), nullptr) << c.what;
        FrameInfo frame = placeholder(1, 100);
        EXPECT_EQ(store.push(frame), -1) << c.what;
        EXPECT_EQ(commands.lines().size(), c.allocated ? 1u : 0u) << c.what;

        commands.clear();
        output = captured([&] { store.freeAnonBuffer(); });
        EXPECT_EQ(contains(output, "---------- ioctl(IAV_IOC_FREE_BUF) = 0\n"), c.allocated) << c.what << "\n" << output;
        // One command for the removal of the id file in the mapping case, and none where no id was
        // ever written.
        EXPECT_EQ(commands.lines().size(), c.allocated ? 1u : 0u) << c.what;
    }
}

} // namespace
