// The simulated driver's buffers: queries, mappings, the bitstream mirror, anonymous
// buffers and DMA between them.
#include "platform/sim/iav/IavFixture.h"

#include <cstdint>
#include <ctime>

using namespace platform;

namespace {

// Checks the simulated driver's memory from the caller's side: a query turns a buffer id into an
// offset and a length, the offset is mapped through the open handle, and bytes stored through one
// view are read back through another. DMA requests skip the mapping step and name buffers by id,
// with offsets counted from each buffer's start. The fixture resets the driver around each test
// and undoes the mappings made with its helper, so a test frees a buffer only when the free itself
// is under test. Most refusals are checked by errno as well as by the failed result, since the
// error codes tell the causes apart.
class IavBuffers : public IavFixture {};

TEST_F(IavBuffers, FixedBuffersAreSharedMemoryAtTheReportedOffsets)
{
    for (uint32_t id : {kIavBufferDsp, kIavBufferBitstream, kIavBufferUser, kIavBufferOverlay}) {
        const IavQueryBuf query = queryBuffer(id);
        EXPECT_GT(query.length, 0u) << id;
        EXPECT_EQ(query.offset % 4096, 0u) << id;
        // Two mappings of one buffer are the same memory, as two processes would see it.
        uint8_t* first = map(query.length, query.offset);
        uint8_t* second = map(query.length, query.offset);
        ASSERT_NE(first, nullptr) << id;
        ASSERT_NE(second, nullptr) << id;
        // The last byte is used so that a mapping shorter than the reported length would fail here
        // too, not only one that is private.
        first[query.length - 1] = 0x5A;
        EXPECT_EQ(second[query.length - 1], 0x5A) << id;
    }
    // The user buffer holds the thermal feed's five 0x26000-byte slots.
    EXPECT_GE(queryBuffer(kIavBufferUser).length, 5u * 0x26000u);

    // 3 is the gap between the fixed ids 0, 1, 2 and 4; the others are ids that nothing has
    // allocated in a freshly reset driver, up to the highest one.
    for (uint32_t id : {3u, 7u, 100u, kIavMaxBufferId}) {
        IavQueryBuf query{};
        query.bufferId = id;
        EXPECT_EQ(request(IAV_IOC_QUERY_BUF, &query), -1) << id;
        EXPECT_EQ(errno, EINVAL) << id;
    }
}

TEST_F(IavBuffers, BitstreamMappedTwiceItsSizeShowsTheStartAgainAfterTheEnd)
{
    const IavQueryBuf query = queryBuffer(kIavBufferBitstream);
    // The cast makes the doubling happen in size_t. This view is read-only, so the test bytes are
    // stored through the plain one.
    uint8_t* ring = map(2 * static_cast<size_t>(query.length), query.offset, PROT_READ);
    uint8_t* plain = map(query.length, query.offset);
    ASSERT_NE(ring, nullptr);
    ASSERT_NE(plain, nullptr);
    plain[0] = 0x11;
    plain[5] = 0x22;
    plain[query.length - 1] = 0x33;
    EXPECT_EQ(ring[query.length], 0x11);
    EXPECT_EQ(ring[query.length + 5], 0x22);
    EXPECT_EQ(ring[query.length - 1], 0x33);

    // Only the whole buffer, or exactly twice it, can be had.
    errno = 0;
    EXPECT_EQ(driver().mmap(nullptr, query.length + query.length / 2, PROT_READ, MAP_SHARED, m_fd,
                            static_cast<off_t>(query.offset)),
              MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
    // The doubled length that the bitstream buffer accepts is refused for the DSP buffer, which
    // has no mirror.
    EXPECT_EQ(driver().mmap(nullptr, 2 * static_cast<size_t>(queryBuffer(kIavBufferDsp).length), PROT_READ,
                            MAP_SHARED, m_fd, static_cast<off_t>(queryBuffer(kIavBufferDsp).offset)),
              MAP_FAILED);
    // An offset that did not come from a query gives ENXIO, which sets it apart from the EINVAL of
    // a wrong length at a good offset.
    EXPECT_EQ(driver().mmap(nullptr, 4096, PROT_READ, MAP_SHARED, m_fd, 0x1000), MAP_FAILED);
    EXPECT_EQ(errno, ENXIO);
}

TEST_F(IavBuffers, AnonymousBufferLivesFromAllocationToFree)
{
    constexpr uint32_t kRing = 17713664; // the frame store's ring
    IavAnonBufAlloc alloc{};
    alloc.length = kRing;
    alloc.flags = kIavAnonAllocate;
    ASSERT_EQ(request(IAV_IOC_ALLOC_ANON_BUF, &alloc), 0) << std::strerror(errno);
    EXPECT_GT(alloc.bufferId, kIavBufferOverlay);
    EXPECT_LE(alloc.bufferId, kIavMaxBufferId);

    const IavQueryBuf query = queryBuffer(alloc.bufferId);
    // 17713664 bytes are 4324.625 pages of 4096, so the buffer takes 4325 pages, or 17715200
    // bytes.
    EXPECT_EQ(query.length, 17715200u) << "rounded up to whole pages";
    EXPECT_EQ(query.offset, alloc.offset);
    // Mapped with the length asked for, not the rounded one the query reports: a caller need not
    // know about the rounding.
    uint8_t* ring = map(kRing, alloc.offset);
    ASSERT_NE(ring, nullptr);
    ring[kRing - 1] = 7;

    uint32_t id = alloc.bufferId;
    ASSERT_EQ(request(IAV_IOC_FREE_BUF, &id), 0);
    IavQueryBuf gone{};
    gone.bufferId = id;
    EXPECT_EQ(request(IAV_IOC_QUERY_BUF, &gone), -1);
    EXPECT_EQ(request(IAV_IOC_FREE_BUF, &id), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ring[kRing - 1], 7) << "a mapping outlives the free";

    // The freed id and range are handed out again.
    IavAnonBufAlloc again{};
    again.length = kRing;
    again.flags = kIavAnonAllocate;
    ASSERT_EQ(request(IAV_IOC_ALLOC_ANON_BUF, &again), 0);
    // The old mapping is still in place at this point, so it must not keep the id or the offset
    // from being reused.
    EXPECT_EQ(again.bufferId, alloc.bufferId);
    EXPECT_EQ(again.offset, alloc.offset);

    struct Refused {
        uint32_t length;
        uint32_t flags;
        int error;
    };
    // An allocation needs both the allocate flag and a length above zero. Rounding 0xFFFFFFFF up
    // to whole pages gives 0x100000000, which would wrap to 0 in 32 bits; it has to end as ENOMEM,
    // not as an empty buffer.
    for (const Refused& r : {Refused{4096, 0, EINVAL}, Refused{0, kIavAnonAllocate, EINVAL},
                             Refused{0xFFFFFFFFu, kIavAnonAllocate, ENOMEM}}) {
        IavAnonBufAlloc bad{};
        bad.length = r.length;
        bad.flags = r.flags;
        EXPECT_EQ(request(IAV_IOC_ALLOC_ANON_BUF, &bad), -1) << r.length;
        EXPECT_EQ(errno, r.error) << r.length;
    }
    uint32_t fixed = kIavBufferDsp;
    EXPECT_EQ(request(IAV_IOC_FREE_BUF, &fixed), -1);
    // A fixed buffer exists but may not be freed, hence EPERM; the id freed twice above gave
    // EINVAL because nothing was there any more.
    EXPECT_EQ(errno, EPERM);
}

// A walk over the ids or a file per query costs thousands of times a plain query; the
// sanitizers' instrumentation, which multiplies every query's cost alike, is not what the
// bound is for.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr double kEveryIdQueryLimitMs = 500.0;
#else
constexpr double kEveryIdQueryLimitMs = 50.0;
#endif

TEST_F(IavBuffers, QueryOfEveryIdFindsTheLiveBuffersQuickly)
{
    IavAnonBufAlloc alloc{};
    alloc.length = 1 << 20;
    alloc.flags = kIavAnonAllocate;
    ASSERT_EQ(request(IAV_IOC_ALLOC_ANON_BUF, &alloc), 0);

    // The scan's own processor time, so that a loaded machine does not count against it.
    auto cpuMs = [] {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
    };
    std::vector<uint32_t> found;
    const double start = cpuMs();
    for (uint32_t id = 0; id <= kIavMaxBufferId; ++id) {
        IavQueryBuf query{};
        query.bufferId = id;
        if (request(IAV_IOC_QUERY_BUF, &query) == 0)
            found.push_back(id);
    }
    EXPECT_LT(cpuMs() - start, kEveryIdQueryLimitMs);
    // Ids are collected in ascending order, so the lists compare directly, and the anonymous
    // buffer comes last because its id lies above the fixed ones.
    EXPECT_EQ(found, (std::vector<uint32_t>{0, 1, 2, 4, alloc.bufferId}));
}

TEST_F(IavBuffers, GdmaCopiesRowsBetweenBuffers)
{
    IavAnonBufAlloc alloc{};
    alloc.length = 64 * 1024;
    alloc.flags = kIavAnonAllocate;
    ASSERT_EQ(request(IAV_IOC_ALLOC_ANON_BUF, &alloc), 0);
    uint8_t* dsp = mapBuffer(kIavBufferDsp);
    uint8_t* ring = map(alloc.length, alloc.offset);
    ASSERT_NE(dsp, nullptr);
    ASSERT_NE(ring, nullptr);
    // A 6 x 3 region at (2, 1) of a canvas with pitch 16, into rows of 6.
    const uint64_t canvas = 0x10000;
    // Each canvas byte holds its own index, row * 16 + column, so a copied byte tells where it
    // came from.
    for (uint32_t i = 0; i < 16 * 4; ++i)
        dsp[canvas + i] = static_cast<uint8_t>(i);

    IavGdmaCopy copy{};
    copy.srcBuffer = kIavBufferDsp;
    copy.dstBuffer = alloc.bufferId;
    // Row 1, column 2 is byte 18 of the canvas, so the first byte copied must be 18 and the last,
    // from row 3 and column 7, must be 55.
    copy.srcOffset = canvas + 1 * 16 + 2;
    copy.dstOffset = 100;
    copy.srcPitch = 16;
    copy.dstPitch = 6;
    copy.width = 6;
    copy.height = 3;
    ASSERT_EQ(request(IAV_IOC_GDMA_COPY, &copy), 0) << std::strerror(errno);
    for (uint32_t row = 0; row < 3; ++row) {
        for (uint32_t x = 0; x < 6; ++x)
            EXPECT_EQ(ring[100 + row * 6 + x], (row + 1) * 16 + 2 + x) << row << "," << x;
    }
    // Three rows of 6 fill bytes 100 to 117. Byte 118 must still read as zero, which a new
    // anonymous buffer starts with.
    EXPECT_EQ(ring[100 + 18], 0) << "nothing past the last row";
}

TEST_F(IavBuffers, GdmaRefusesRangesOutsideEitherBuffer)
{
    IavAnonBufAlloc alloc{};
    alloc.length = 8192;
    alloc.flags = kIavAnonAllocate;
    ASSERT_EQ(request(IAV_IOC_ALLOC_ANON_BUF, &alloc), 0);
    const uint32_t bitstream = queryBuffer(kIavBufferBitstream).length;
    const uint32_t dsp = queryBuffer(kIavBufferDsp).length;

    // The result is 0 for a copy that must succeed, otherwise the errno it must fail with.
    struct Case {
        const char* what;
        IavGdmaCopy copy;
        int result;
    };
    const uint32_t anon = alloc.bufferId;
    // The copies are written as source and destination buffer, their offsets, their pitches, then
    // width and height. The sizes sit right at the limits: two rows of 4096 fill the 8192-byte
    // buffer, and a destination offset of 1 makes them end at 8193. Eight rows of 1024 from 7 *
    // 1024 before the bitstream's end run 1024 bytes over. UINT64_MAX - 10 plus 64 wraps to 53,
    // which a plain comparison of the sum with the buffer length would let through.
    const Case cases[] = {
        {"1024-byte rows ending at the bitstream's end",
         {kIavBufferBitstream, anon, bitstream - 8 * 1024, 0, 1024, 1024, 1024, 8}, 0},
        {"one row past the bitstream's end (the engine has no mirror)",
         {kIavBufferBitstream, anon, bitstream - 7 * 1024, 0, 1024, 1024, 1024, 8}, EINVAL},
        {"destination filling the anonymous buffer exactly", {kIavBufferDsp, anon, 0, 0, 4096, 4096, 4096, 2}, 0},
        {"destination past the anonymous buffer", {kIavBufferDsp, anon, 0, 1, 4096, 4096, 4096, 2}, EINVAL},
        {"source past the DSP buffer", {kIavBufferDsp, anon, dsp - 100, 0, 200, 200, 200, 1}, EINVAL},
        {"offset that wraps around", {kIavBufferDsp, anon, UINT64_MAX - 10, 0, 64, 64, 64, 1}, EINVAL},
        {"width wider than the pitch", {kIavBufferDsp, anon, 0, 0, 16, 64, 32, 2}, EINVAL},
        {"no rows", {kIavBufferDsp, anon, 0, 0, 64, 64, 64, 0}, EINVAL},
        {"unknown buffer", {kIavBufferDsp, 60000, 0, 0, 64, 64, 64, 1}, EINVAL},
    };
    for (const Case& c : cases) {
        IavGdmaCopy copy = c.copy;
        errno = 0;
        const int result = request(IAV_IOC_GDMA_COPY, &copy);
        // errno is looked at only after a failure, since its value says nothing about a call that
        // succeeded.
        EXPECT_EQ(result == 0 ? 0 : errno, c.result) << c.what;
    }
}

TEST_F(IavBuffers, EfmPartitionsAreMappableParts)
{
    IavSubBufferQuery query{};
    query.bufferId = kIavBufferDsp;
    // The map is both question and answer: the test asks for eight partitions, and the driver
    // leaves set only the bits of those it has.
    query.partitionMap = 0xFF;
    ASSERT_EQ(request(IAV_IOC_QUERY_SUB_BUF, &query), 0);
    EXPECT_EQ(query.partitionMap, 0x3u) << "partitions 0 and 1 only";
    const IavQueryBuf dsp = queryBuffer(kIavBufferDsp);
    for (int p = 0; p < 2; ++p) {
        EXPECT_GT(query.length[p], 0u);
        EXPECT_GE(query.offset[p], dsp.offset);
        // Both ends are checked, because a partition is a window into the DSP buffer and not
        // memory of its own.
        EXPECT_LE(query.offset[p] + query.length[p], dsp.offset + dsp.length);
        EXPECT_NE(map(query.length[p], query.offset[p]), nullptr) << p;
    }
    EXPECT_EQ(query.length[2], 0u);
}

} // namespace
