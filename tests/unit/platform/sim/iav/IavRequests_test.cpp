// The simulated driver's requests as the callers use them: dispatch, the answers at the
// offsets the callers read, register traffic, and failure injection.
#include "platform/sim/iav/IavFixture.h"
#include "support/TempRoot.h"

#include <cstdlib>
#include <cstring>
#include <string>

using namespace platform;

namespace {

// Most calls go through request(); the tests call driver().ioctl() directly where they need a
// wrong handle, a null argument or an argument passed by value.
class IavRequests : public IavFixture {};

// Takes the array by reference, so a plain pointer does not compile, and copies the word out
// because a byte offset promises no alignment. The caller keeps `at` + 4 within the array.
template <size_t N>
uint32_t wordAt(const uint8_t (&bytes)[N], size_t at)
{
    uint32_t v;
    std::memcpy(&v, bytes + at, sizeof(v));
    return v;
}

// Dispatch must compare the whole request number. The first three numbers below share the low
// bytes 0x5618 and would all pass for the buffer query if only those were looked at.
TEST_F(IavRequests, UnknownNumbersAreNotTheDriversEvenWithAKnownCode)
{
    uint8_t record[1200] = {};
    // The code byte of IAV_IOC_QUERY_BUF with other size or direction bits, and a code
    // that nothing uses.
    for (unsigned long number : {0xC0105618UL, 0x40085618UL, 0x00005618UL, 0xC0085699UL, 0x8004561FUL}) {
        // Cleared on each pass, or the ENOTTY of the previous number would satisfy the check for
        // this one.
        errno = 0;
        EXPECT_EQ(driver().ioctl(m_fd, number, reinterpret_cast<uintptr_t>(record)), -1) << std::hex << number;
        EXPECT_EQ(errno, ENOTTY) << std::hex << number;
    }
    IavQueryBuf query{};
    // The errors are told apart by what is wrong: a handle the driver did not give out is EBADF,
    // for close too, while a null record on a good handle is EFAULT.
    EXPECT_EQ(driver().ioctl(m_fd + 1000, IAV_IOC_QUERY_BUF, reinterpret_cast<uintptr_t>(&query)), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(driver().ioctl(m_fd, IAV_IOC_QUERY_BUF, 0), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(driver().close(m_fd + 1000), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(IavRequests, ResourcesAnswerAtTheOffsetsTheCallersRead)
{
    // System resource: byte 0 = 0xFF asks for the mode in force.
    uint8_t system[kIavSystemResourceSize] = {};
    system[0] = 0xFF;
    ASSERT_EQ(request(IAV_IOC_GET_SYSTEM_RESOURCE, &system), 0);
    EXPECT_EQ(system[183] & 0x10, 0) << "raw encode from the user buffer";
    EXPECT_EQ(wordAt(system, 188), 0u) << "no separately mapped DSP partitions";
    // The same request is repeated after changing the simulated settings, so the flag and the
    // partition word must follow the settings in force at each call. Only bit 0x10 of byte 183 is
    // compared.
    sim::IavControl::setRawEncodeFromFrameBuffer(true);
    sim::IavControl::setDspPartitionMap(0x3);
    ASSERT_EQ(request(IAV_IOC_GET_SYSTEM_RESOURCE, &system), 0);
    EXPECT_EQ(system[183] & 0x10, 0x10);
    EXPECT_EQ(wordAt(system, 188), 0x3u);

    uint8_t generic[kIavSystemResourceGenericSize] = {};
    generic[1080] = 0xFF;
    ASSERT_EQ(request(IAV_IOC_GET_SYSTEM_RESOURCE_GENERIC, &generic), 0);
    EXPECT_EQ(generic[1083], 1) << "one VIN channel";
    // The raw bytes are also read through the struct, which ties the byte offsets above to the
    // declared layout.
    IavSystemResourceGeneric channels;
    std::memcpy(&channels, generic, sizeof(channels));
    EXPECT_EQ(channels.channel[0].ispPipeline, 2);
    EXPECT_GT(channels.channel[0].rawPitch, 0u);
    sim::IavControl::setVinChannelCount(5);
    ASSERT_EQ(request(IAV_IOC_GET_SYSTEM_RESOURCE_GENERIC, &generic), 0);
    EXPECT_EQ(generic[1083], 5) << "what the driver says, even out of range";
    // Back to one channel, so that the requests below do not run with the out-of-range count.
    sim::IavControl::setVinChannelCount(1);

    uint32_t state = 0;
    ASSERT_EQ(request(IAV_IOC_GET_IAV_STATE, &state), 0);
    EXPECT_EQ(state, 1u);

    // The AAA info fills its own words and keeps the caller's shutter limits; the AGC
    // goes to word 26 of the same table and carries the AE factor in word 31.
    uint32_t table[kIavAaaTableSize / 4] = {};
    table[20] = 777;
    ASSERT_EQ(request(IAV_IOC_VIN_GET_AAAINFO, &table), 0);
    // The AGC record is written straight into the table from word 26 on, so word 31 of the table
    // is the record's word 5.
    ASSERT_EQ(request(IAV_IOC_VIN_GET_AGC, &table[26]), 0);
    EXPECT_EQ(table[1], 12306u) << "IMX226";
    EXPECT_EQ(table[16], 0u) << "linear, no HDR";
    EXPECT_EQ(table[20], 777u);
    EXPECT_NE(table[31], 0u);
    EXPECT_NE(table[31], 0x1000000u) << "differs from the default so that a caller's choice shows";

    IavVinVideoInfo info{};
    ASSERT_EQ(request(IAV_IOC_VIN_GET_VIDEOINFO, &info), 0);
    EXPECT_EQ(info.width, 4096);
    EXPECT_EQ(info.height, 2160);
    EXPECT_NE(info.format, 1);
    info.sourceId = 3;
    EXPECT_EQ(request(IAV_IOC_VIN_GET_VIDEOINFO, &info), -1) << "no such VIN source";

    sim::IavControl::runEncoderCommand("test_encode -i 4096x2160 -f 30 --hdmi 1080p --enc-mode 4");
    // Only byte 0 starts at 255, the rest at zero. The 4 expected there must therefore come from
    // the driver, and it matches the --enc-mode 4 of the command above.
    uint8_t cap[sizeof(IavEncodeModeCap)] = {255};
    ASSERT_EQ(request(IAV_IOC_QUERY_ENC_MODE_CAP, &cap), 0);
    EXPECT_EQ(cap[0], 4);
    EXPECT_LE(cap[2] & 3, 3);

    // The channel notice passes its mask by value.
    ASSERT_EQ(driver().ioctl(m_fd, IAV_IOC_AAA_CHANNEL_NOTICE, 0x1), 0);
    ASSERT_EQ(driver().ioctl(m_fd, IAV_IOC_AAA_CHANNEL_NOTICE, 0xF), 0);
    EXPECT_EQ(sim::IavControl::aaaChannelNotices(), (std::vector<uint16_t>{0x1, 0xF}));
}

TEST_F(IavRequests, VinRegisterTrafficIsRecordedAndReadBack)
{
    // The first entry is a long exposure: 10000 * 48 = 480000 = 0x75300, whose low sixteen bits
    // are the value 0x5300 while the upper 7 travels in the address 0x1007. Register 34 is written
    // twice so that the read back has to return the later value.
    const IavVinRegister writes[] = {{0, 0x1007, 0x5300}, {0, 34, 2049}, {0, 0x8000, 1}, {0, 34, 2058}};
    // Each record is sent as a copy, which leaves `writes` untouched as the reference for the log
    // below.
    for (IavVinRegister w : writes)
        ASSERT_EQ(request(IAV_IOC_VIN_REG_WRITE, &w), 0);
    IavVinRegister read{0, 34, 0};
    ASSERT_EQ(request(IAV_IOC_VIN_REG_READ, &read), 0);
    EXPECT_EQ(read.value, 2058u);
    // The 99 is there to be overwritten: a register that was not written before reads as 0, and
    // the request still succeeds.
    IavVinRegister unknown{0, 0x1234, 99};
    ASSERT_EQ(request(IAV_IOC_VIN_REG_READ, &unknown), 0);
    EXPECT_EQ(unknown.value, 0u);

    const std::vector<sim::IavVinAccess> log = sim::IavControl::vinAccesses();
    // Four writes and two reads. Reads are logged as well, in call order, with the value they
    // returned; sequence numbers start at 1.
    ASSERT_EQ(log.size(), 6u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(log[i].write);
        EXPECT_EQ(log[i].address, writes[i].address);
        EXPECT_EQ(log[i].value, writes[i].value);
        EXPECT_EQ(log[i].sequence, i + 1);
    }
    EXPECT_FALSE(log[4].write);
    EXPECT_EQ(log[4].value, 2058u);
    // Exposure 10000 at 48 ticks a unit arrives as (0x1007, 0x5300).
    EXPECT_EQ(sim::IavControl::exposure().exposure, 10000u);
    // The gain follows the last write to register 34, 2058, and not the earlier 2049.
    EXPECT_EQ(sim::IavControl::exposure().gainCode, 2058u);
}

TEST_F(IavRequests, VideoProcessingTakesWindowsAtTheApply)
{
    IavVideoProc main{};
    // The kind is set before the query because it tells the driver which settings to return.
    main.kind = kIavVideoProcMainBuffer;
    ASSERT_EQ(request(IAV_IOC_GET_VIDEO_PROC, &main), 0);
    EXPECT_EQ(main.mainWidth, 320u);
    EXPECT_EQ(main.mainHeight, 240u);

    IavVideoProc dptz{};
    dptz.kind = kIavVideoProcMultiChanDptz;
    dptz.channel = 1;
    dptz.buffer = 2;
    ASSERT_EQ(request(IAV_IOC_GET_VIDEO_PROC, &dptz), 0);
    dptz.input = {0, 0, 320, 240};
    dptz.output = {4, 8, 320, 240};
    // Configuring only stores the windows; they count as applied once the separate apply request
    // has gone through.
    ASSERT_EQ(request(IAV_IOC_CFG_VIDEO_PROC, &dptz), 0);
    EXPECT_TRUE(sim::IavControl::appliedVideoProcs().empty()) << "configured, not yet applied";
    IavVideoProcApply apply{kIavVideoProcMultiChanDptz, 1};
    ASSERT_EQ(request(IAV_IOC_APPLY_VIDEO_PROC, &apply), 0);
    const std::vector<IavVideoProc> applied = sim::IavControl::appliedVideoProcs();
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].output.x, 4u);
    // A fresh record with nothing but kind, channel and buffer filled in, so the 8 read back can
    // only come from what the driver kept.
    IavVideoProc again{};
    again.kind = kIavVideoProcMultiChanDptz;
    again.channel = 1;
    again.buffer = 2;
    ASSERT_EQ(request(IAV_IOC_GET_VIDEO_PROC, &again), 0);
    EXPECT_EQ(again.output.y, 8u);

    // A window without width is already refused when configuring, before any apply.
    dptz.output.width = 0;
    EXPECT_EQ(request(IAV_IOC_CFG_VIDEO_PROC, &dptz), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(IavRequests, RawEncodeAndStatisticsStayInsideTheirBuffers)
{
    const uint32_t user = queryBuffer(kIavBufferUser).length;
    struct Case {
        uint32_t offset;
        uint32_t size;
        int result;
    };
    // The middle case ends one byte too far: user - 153599 + 153600 = user + 1. The first lies
    // inside the buffer, and the last shows that a size of zero is refused even at a valid offset.
    for (const Case& c : {Case{4 * 0x26000, 153600, 0}, Case{user - 153599, 153600, -1}, Case{0, 0, -1}}) {
        IavRawEncode raw{};
        raw.userOffset = c.offset;
        raw.size = c.size;
        raw.pitch = 320;
        raw.format = 1;
        raw.flags = 1;
        EXPECT_EQ(request(IAV_IOC_SET_RAW_ENCODE, &raw), c.result) << c.offset;
    }
    // Refused requests leave no record, so only the first case shows up here.
    ASSERT_EQ(sim::IavControl::rawEncodes().size(), 1u);
    EXPECT_EQ(sim::IavControl::rawEncodes()[0].userOffset, 4u * 0x26000u);

    // Area 0 gets the scene summary the image library reads; the bytes after it stay.
    uint8_t area[kIavStatisticsArea0Size + 16];
    // The sixteen extra bytes act as a guard: a write past the end of area 0 would change the 0xEE
    // right behind it.
    std::memset(area, 0xEE, sizeof(area));
    IavStatisticsRead read{};
    read.area[0] = area;
    ASSERT_EQ(request(IAV_IOC_IMG_READ_STATISTICS, &read), 0);
    EXPECT_EQ(wordAt(area, 0), 0x53544131u);
    EXPECT_EQ(area[kIavStatisticsArea0Size], 0xEE);

    // A configuration of all zeros is refused and not logged; the list below holds only the 1 of
    // the accepted request.
    IavImgMultiChanCfg none{};
    EXPECT_EQ(request(IAV_IOC_IMG_APPLY_MULTI_CHAN_CFG, &none), -1);
    IavImgMultiChanCfg one{1, 0};
    EXPECT_EQ(request(IAV_IOC_IMG_APPLY_MULTI_CHAN_CFG, &one), 0);
    EXPECT_EQ(sim::IavControl::multiChanCfgApplies(), (std::vector<uint32_t>{1}));
}

TEST_F(IavRequests, InjectedFailuresHitTheirTargetThenStop)
{
    // The rule fails the next two queries of the bitstream buffer. Queries of the DSP buffer run
    // in between and must neither fail nor use up the count, so attempts 0 and 1 fail and attempt
    // 2 passes.
    sim::IavControl::failNext(IAV_IOC_QUERY_BUF, EIO, 2, kIavBufferBitstream);
    for (int attempt = 0; attempt < 3; ++attempt) {
        IavQueryBuf dsp{};
        dsp.bufferId = kIavBufferDsp;
        EXPECT_EQ(request(IAV_IOC_QUERY_BUF, &dsp), 0) << "another buffer is not hit";
        IavQueryBuf bsb{};
        bsb.bufferId = kIavBufferBitstream;
        // Reset just before the call, since the third attempt succeeds and must not show the EIO
        // left by the second.
        errno = 0;
        const int result = request(IAV_IOC_QUERY_BUF, &bsb);
        EXPECT_EQ(result, attempt < 2 ? -1 : 0) << attempt;
        EXPECT_EQ(errno, attempt < 2 ? EIO : 0) << attempt;
    }

    const IavQueryBuf bitstream = queryBuffer(kIavBufferBitstream);
    // Mapping can fail in the same way. The map call names no buffer, only an offset, so the rule
    // has to find its target through the offset that the query returned.
    sim::IavControl::failNext(sim::kIavMmap, ENOMEM, 1, kIavBufferBitstream);
    errno = 0;
    EXPECT_EQ(map(2 * static_cast<size_t>(bitstream.length), bitstream.offset, PROT_READ), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_NE(map(2 * static_cast<size_t>(bitstream.length), bitstream.offset, PROT_READ), nullptr);

    // Unlike the counted rules this one holds until clearFailures(), and its target is a
    // descriptor kind instead of a buffer.
    sim::IavControl::failAlways(IAV_IOC_QUERY_DESC, EIO, kIavDescCanvas);
    for (int attempt = 0; attempt < 3; ++attempt) {
        IavDescQuery query{};
        query.setKind(kIavDescCanvas);
        EXPECT_EQ(request(IAV_IOC_QUERY_DESC, &query), -1);
        EXPECT_EQ(errno, EIO);
    }
    IavDescQuery sensor;
    EXPECT_TRUE(nextDescriptor(&sensor, kIavDescSensorFrame, 0)) << "another kind is not hit";
    sim::IavControl::clearFailures();
    EXPECT_TRUE(nextDescriptor(&sensor, kIavDescCanvas, 0));

    // Opening takes a rule without a target. One failure is used up by the first open, and the
    // next one gives a second handle beside m_fd, which is closed here.
    sim::IavControl::failNext(sim::kIavOpen, ENODEV);
    EXPECT_EQ(driver().open("/dev/iav", O_RDWR), -1);
    EXPECT_EQ(errno, ENODEV);
    const int second = driver().open("/dev/iav", O_RDWR);
    EXPECT_GE(second, 0);
    EXPECT_EQ(driver().close(second), 0);
}

TEST_F(IavRequests, FailureRulesAsTheEnvironmentGivesThem)
{
    struct Case {
        const char* rules;
        int result;
    };
    // A rule reads name#target@nth:count=errno, where all but the name may be left out, and commas
    // separate several rules. The error may be a name or a number. Call numbers start at 1, so @0
    // is refused, as are a negative count and a target that is not a number.
    const Case cases[] = {
        {"query_buf", 0},
        {"query_buf#1:2=ENOMEM, mmap#0:0", 0},
        {"query_desc#9:3=EAGAIN,vin_reg_write#34=5", 0},
        {"no_such_request", -1},
        {"query_buf=EWHAT", -1},
        {"query_buf:-1", -1},
        {"mmap#x", -1},
        {"query_buf#1@3:2=ENOMEM", 0},
        {"query_buf@0", -1},
        {"query_buf@x", -1},
    };
    for (const Case& c : cases) {
        // Rules add up, so each case starts from an empty set.
        sim::IavControl::clearFailures();
        EXPECT_EQ(sim::IavControl::addFailures(c.rules), c.result) << c.rules;
    }

    // Read again at every reset: the daemon's tests set it before the daemon starts.
    ::setenv("DEXMOREL_SIM_IAV_FAIL", "query_buf#1:2=ENOMEM,bad,mmap#0:0", 1);
    // The variable holds a malformed rule between two good ones. The checks below show that
    // reset() skips the bad one and still applies its neighbours.
    sim::IavControl::reset();
    ::unsetenv("DEXMOREL_SIM_IAV_FAIL");
    m_fd = driver().open("/dev/iav", O_RDWR);
    ASSERT_GE(m_fd, 0);
    // Target 1 is the bitstream buffer: two queries fail with ENOMEM, then the rule is spent.
    for (int attempt = 0; attempt < 3; ++attempt) {
        IavQueryBuf bsb{};
        bsb.bufferId = kIavBufferBitstream;
        errno = 0;
        EXPECT_EQ(request(IAV_IOC_QUERY_BUF, &bsb), attempt < 2 ? -1 : 0) << attempt;
        EXPECT_EQ(errno, attempt < 2 ? ENOMEM : 0) << attempt;
    }
    const IavQueryBuf dsp = queryBuffer(kIavBufferDsp);
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_EQ(map(dsp.length, dsp.offset), nullptr) << "every time: count 0";
    // The mmap rule names no error, and EIO is what it then gives.
    EXPECT_EQ(errno, EIO);
}

// A fault that strikes a running camera: the calls before the Nth pass.
TEST_F(IavRequests, TheNthCallFailsAndAsManyAfterItAsTheCountSays)
{
    struct Case {
        const char* rules;
        const char* failing; // per call: 'x' fails, '.' passes
    };
    // Without @ the failures begin at the first call, and without a count there is just one.
    // "@2:3" lets call 1 pass and fails calls 2, 3 and 4; "@4:0" fails call 4 and all after it,
    // because a count of 0 means no end.
    const Case cases[] = {
        {"get_iav_state@3", "..x...."},
        {"get_iav_state@2:3", ".xxx..."},
        {"get_iav_state@4:0", "...xxxx"},
        {"get_iav_state:2", "xx....."},
    };
    m_fd = driver().open("/dev/iav", O_RDWR);
    ASSERT_GE(m_fd, 0);
    for (const Case& c : cases) {
        // Clearing also starts the call count afresh; otherwise the seven calls of one case would
        // shift the Nth call of the next.
        sim::IavControl::clearFailures();
        ASSERT_EQ(sim::IavControl::addFailures(c.rules), 0) << c.rules;
        std::string seen;
        // The length of the pattern decides how many calls are made. Gathering the results in one
        // string lets a mismatch show the whole sequence at once.
        for (size_t call = 0; call < std::strlen(c.failing); ++call) {
            uint32_t state = 0;
            seen += request(IAV_IOC_GET_IAV_STATE, &state) == 0 ? '.' : 'x';
        }
        EXPECT_EQ(seen, c.failing) << c.rules;
    }
    sim::IavControl::clearFailures();
}

// With a temporary root in place, opening depends on a file at the device's path under that root:
// ENOENT before it is written, a handle afterwards.
TEST_F(IavRequests, InASandboxTheDeviceIsThereWhileItsStandInFileIs)
{
    TempRoot root;
    sim::IavControl::reset();
    EXPECT_EQ(driver().open("/dev/iav", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    root.write("/dev/iav", "");
    m_fd = driver().open("/dev/iav", O_RDWR);
    EXPECT_GE(m_fd, 0);
    EXPECT_EQ(driver().open("/dev/iav1", O_RDWR), -1);
    // The two refused opens leave no handle behind, so only the successful one is counted, and
    // closing it brings the count back to zero.
    EXPECT_EQ(sim::IavControl::openHandles(), 1);
    EXPECT_EQ(driver().close(m_fd), 0);
    EXPECT_EQ(sim::IavControl::openHandles(), 0);
}

} // namespace
