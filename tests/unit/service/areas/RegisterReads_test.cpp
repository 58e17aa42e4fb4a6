// Register reads through the read-hook table, without a service: the hooks of the live
// registers, the network ones against a camera sandbox whose stand-in tools print what
// the camera's BusyBox prints.
#include "platform/Root.h"
#include "registers/Registers.h"
#include "service/areas/RegisterActionsFixture.h"
#include "support/SandboxRoot.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the word in the machine's own byte order, so the result is little-endian only on a
// little-endian machine. There 1360, or 0x550, becomes 50 05 00 00.
Bytes le32(uint32_t value)
{
    Bytes out(4);
    std::memcpy(out.data(), &value, 4);
    return out;
}

// Gives the whole register as a read returns it: the text, then zeros up to size. A value longer
// than size is cut and then ends without a NUL.
Bytes text(const std::string& value, size_t size)
{
    Bytes out(size, 0);
    std::memcpy(out.data(), value.data(), std::min(value.size(), size));
    return out;
}

// One register word to put into the map before a read.
struct Word {
    uint32_t address;
    uint32_t value;
};

// A file of the camera's root that a hook reads, with the content it has for one case.
struct File {
    const char* path;
    const char* content; // nullptr: the file is missing
};

// The fields are unsigned as the registers are, so a case can hold 0x80000000 and have the hook
// take it as a negative width.
struct StreamSize {
    uint32_t width, height, numerator, denominator, enable;
};

// Words for the pixel-rate hook: the size, frame factor and enable of streams 1 to N.
template <size_t N>
std::vector<Word> streams(const StreamSize (&s)[N])
{
    std::vector<Word> words;
    // The array counts from 0 and streamRegister from 1. With N = 4 the last entry lands in the
    // words after stream 3's block, which one case uses on purpose.
    for (int i = 0; i < static_cast<int>(N); ++i) {
        words.push_back({streamRegister(REG_STREAM_WIDTH, i + 1), s[i].width});
        words.push_back({streamRegister(REG_STREAM_HEIGHT, i + 1), s[i].height});
        words.push_back({streamRegister(REG_STREAM_FRAME_FACTOR_NUM, i + 1), s[i].numerator});
        words.push_back({streamRegister(REG_STREAM_FRAME_FACTOR_DEN, i + 1), s[i].denominator});
        words.push_back({streamRegister(REG_STREAM_ENABLE, i + 1), s[i].enable});
    }
    return words;
}

// The read side of a register-action set-up: every case sets what its hook reads.
class RegisterReadsBase {
protected:
    // Call it once the sandbox root is in place. The FPGA version is set by hand because no
    // service start fills it in here; the version case expects this same "5".
    void makeRegisters()
    {
        m_registers = std::make_unique<RegisterActionsFixture>();
        std::snprintf(m_registers->fpgaVersion, sizeof(m_registers->fpgaVersion), "5");
    }
    RegisterMap& map() { return m_registers->map(); }
    // Puts words straight into the map and the encoder configuration, as a loaded user
    // set would leave them, without running any write action.
    void preset(const std::vector<Word>& words)
    {
        for (const Word& w : words)
            map().setValue(w.address, w.value);
        // The stream hooks write the encoder configuration back over the registers, so a width put
        // only into the map would be replaced at the next read.
        m_registers->actions.streamFormat().loadStreamConfig(map());
    }
    // Reads through the hooks, as a client would. The buffer starts as 0xEE so that bytes the read
    // leaves alone show up; a read outside every register still returns 0 and leaves all of them.
    Bytes read(uint32_t address, uint32_t length)
    {
        Bytes out(length, 0xEE);
        EXPECT_EQ(m_registers->actions.read(map(), address, out.data(), length), 0);
        return out;
    }
    // Reads the map directly and runs no hook, so a test can see what an earlier read left there
    // without refreshing it.
    Bytes stored(uint32_t address, uint32_t length)
    {
        Bytes out(length, 0);
        map().readBytes(address, out.data(), length);
        return out;
    }

    // Held by pointer because it may be built only in SetUp, after the check that a sandbox root
    // exists.
    std::unique_ptr<RegisterActionsFixture> m_registers;
};

class RegisterReadsTest : public ::testing::Test, protected RegisterReadsBase {
protected:
    void SetUp() override
    {
        // Without a sandbox root the hooks would look at the files of the machine that runs the
        // tests.
        ASSERT_FALSE(platform::cameraRoot().empty());
        // The device id case expects a name ending in AB0C, the last two bytes of this address in
        // upper case. The file is there before the registers are made.
        m_root.write("/sys/class/net/eth0/address", "00:50:00:10:ab:0c\n");
        makeRegisters();
    }
    // The result of unlink is not checked, so asking for a missing file that was never written is
    // fine.
    void setFile(const char* path, const char* content)
    {
        if (content != nullptr)
            m_root.write(path, content);
        else
            ::unlink(m_root.file(path).c_str());
    }

    TempRoot m_root;
};

// The interface queries run the sandbox's ifconfig and route stand-ins.
class RegisterReadsNetworkTest : public ::testing::Test, protected RegisterReadsBase {
protected:
    void SetUp() override
    {
        // A machine that cannot make the sandbox skips these tests instead of failing them. The
        // skip returns from SetUp, so no registers are made and the test body does not run.
        if (!m_root.ready() || platform::cameraRoot().empty())
            GTEST_SKIP() << "no camera sandbox could be made";
        makeRegisters();
    }

    SandboxRoot m_root;
};

// Each case sets the inputs of one hook, reads one register through it and compares the whole
// result. Where a stale value is preset, as in the missing-file cases, the hook has to replace it.
TEST_F(RegisterReadsTest, HooksRefreshLiveRegistersBeforeTheyAreRead)
{
    // The words go in first, then the files, then the read of length bytes at address. Either list
    // may be empty.
    struct Case {
        const char* what;
        std::vector<Word> words;
        std::vector<File> files;
        uint32_t address;
        uint32_t length;
        Bytes expected;
    };
    const uint32_t dec1 = REG_STREAM_DECIMATION;
    // Width: 4096 / 3 is 1365, rounded down to a multiple of 16 gives 1360. Pixel rate: 1920 *
    // 1080 * 30 is 62208000 for factor 1/1; a second stream at 1/2 adds 31104000, which makes
    // 93312000, and the disabled third adds nothing. Sums are held to the signed 32-bit range,
    // hence 0x7FFFFFFF and 0x80000000 at the ends. Metering: 0x20 is bit 5, and column 37 modulo
    // 32 is 5 again.
    const Case cases[] = {
        {"width from decimation 3, a multiple of 16", {{REG_SENSOR_WIDTH, 4096}, {dec1, 3}}, {},
         REG_WIDTH, 4, le32(1360)},
        {"width at decimation 1", {{REG_SENSOR_WIDTH, 4096}, {dec1, 1}}, {}, REG_WIDTH, 4,
         le32(4096)},
        {"width at decimation 0", {{REG_SENSOR_WIDTH, 4096}, {dec1, 0}}, {}, REG_WIDTH, 4, le32(0)},
        {"height rounded down to even", {{REG_SENSOR_HEIGHT, 2161}, {dec1, 1}}, {}, REG_HEIGHT, 4,
         le32(2160)},
        {"height at decimation 0", {{REG_SENSOR_HEIGHT, 2160}, {dec1, 0}}, {}, REG_HEIGHT, 4,
         le32(0)},

        {"pixel rate max", {}, {}, REG_PIXEL_RATE_MAX, 4, le32(267494400)},
        {"pixel rate of two streams, 1/1 and 1/2",
         streams({{1920, 1080, 1, 1, 1}, {1920, 1080, 1, 2, 1}, {3840, 2160, 1, 1, 0}}), {},
         REG_PIXEL_RATE, 4, le32(93312000)},
        {"pixel rate leaves out the words after stream 3's block",
         streams({{1920, 1080, 1, 1, 1}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {1920, 1080, 1, 1, 1}}), {},
         REG_PIXEL_RATE, 4, le32(62208000)},
        {"pixel rate of no enabled stream",
         streams({{1920, 1080, 1, 1, 0}, {1920, 1080, 1, 1, 0}, {1920, 1080, 1, 1, 0}}), {},
         REG_PIXEL_RATE, 4, le32(0)},
        {"pixel rate too large saturates and stays saturated",
         streams({{0x7FFFFFFF, 0x7FFFFFFF, 1, 1, 1}, {1920, 1080, 1, 1, 1}, {0, 0, 0, 0, 0}}), {},
         REG_PIXEL_RATE, 4, le32(0x7FFFFFFF)},
        {"pixel rate of a 0/0 frame factor is 0",
         streams({{1920, 1080, 0, 0, 1}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}}), {}, REG_PIXEL_RATE, 4,
         le32(0)},
        {"pixel rate of n/0 saturates",
         streams({{1920, 1080, 1, 0, 1}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}}), {}, REG_PIXEL_RATE, 4,
         le32(0x7FFFFFFF)},
        {"pixel rate far below zero saturates",
         streams({{0x80000000, 0x7FFFFFFF, 1, 1, 1}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}}), {},
         REG_PIXEL_RATE, 4, le32(0x80000000)},

        {"metering tile bit set",
         {{REG_AE_METERING_ROW, 2}, {REG_AE_METERING_COLUMN, 5}, {REG_AE_METERING_TILE_EN_C2, 0x20}},
         {}, REG_AE_METERING_TILE_EN, 4, le32(1)},
        {"metering column taken modulo 32",
         {{REG_AE_METERING_ROW, 2}, {REG_AE_METERING_COLUMN, 37}, {REG_AE_METERING_TILE_EN_C2, 0x20}},
         {}, REG_AE_METERING_TILE_EN, 4, le32(1)},
        {"metering tile bit clear",
         {{REG_AE_METERING_ROW, 2}, {REG_AE_METERING_COLUMN, 4}, {REG_AE_METERING_TILE_EN_C2, 0x20}},
         {}, REG_AE_METERING_TILE_EN, 4, le32(0)},
        // 0x12254 + 4 * 0x40000002 wraps to C2's address in 32 bits.
        {"metering row beyond the image reads an empty mask",
         {{REG_AE_METERING_ROW, 0x40000002}, {REG_AE_METERING_COLUMN, 5},
          {REG_AE_METERING_TILE_EN_C2, 0x20}},
         {}, REG_AE_METERING_TILE_EN, 4, le32(0)},

        {"device id, 64-byte read", {}, {}, REG_DEVICE_ID, 64, text("MARQUEL_Q5SEAB0C", 64)},

        {"firmware version", {}, {}, REG_FIRMWARE_VERSION, 32, text("1.5.11", 32)},
        {"FPGA version as start read it", {}, {}, REG_FPGA_VERSION, 32, text("5", 32)},
        {"current user set", {}, {{"/root/CurUserSetIdx.dat", "2"}}, REG_CUR_USER_SET, 4, le32(2)},
        {"current user set out of range", {}, {{"/root/CurUserSetIdx.dat", "7"}}, REG_CUR_USER_SET,
         4, le32(0)},
        {"current user set negative", {}, {{"/root/CurUserSetIdx.dat", "-1"}}, REG_CUR_USER_SET, 4,
         le32(0)},
        {"current user set file missing", {{REG_CUR_USER_SET, 3}},
         {{"/root/CurUserSetIdx.dat", nullptr}}, REG_CUR_USER_SET, 4, le32(0)},
        {"lens preset", {}, {{"/root/CurLensPreset", "5"}}, REG_LENS_PRESET_CURRENT, 4, le32(5)},
        {"lens preset file missing", {{REG_LENS_PRESET_CURRENT, 9}}, {{"/root/CurLensPreset", nullptr}},
         REG_LENS_PRESET_CURRENT, 4, le32(0)},

        {"outside every register", {}, {}, 0x2A000, 4, Bytes(4, 0xEE)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One map serves all cases, so words set by an earlier case stay. That is why the
        // pixel-rate cases fill in all three streams, with zeros for those that should not count.
        preset(c.words);
        for (const File& f : c.files)
            setFile(f.path, f.content);
        EXPECT_EQ(read(c.address, c.length), c.expected);
    }
}

TEST_F(RegisterReadsNetworkTest, InterfaceRegistersAndUrlsFollowTheSystem)
{
    struct Case {
        const char* what;
        uint32_t address;
        uint32_t length;
        Bytes expected;
    };
    // Addresses are stored in the order they are written, first octet at the lowest address, so
    // they are given as bytes and not through le32. The URL is compared over its full 256 bytes,
    // zeros included.
    const Case cases[] = {
        {"interface address", REG_CURRENT_IP_ADDRESS, 4, {192, 168, 1, 128}},
        {"interface netmask", REG_CURRENT_SUBNET_MASK, 4, {255, 255, 255, 0}},
        {"interface gateway", REG_CURRENT_GATEWAY, 4, {192, 168, 1, 1}},
        {"interface MAC", REG_MAC_ADDRESS, 6, {0x00, 0x50, 0x00, 0x10, 0xab, 0x0c}},
        {"RTSP URL of stream 2", streamRegister(REG_RTSP_URL, 2), 256,
         text("rtsp://192.168.1.128/stream2", 256)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read(c.address, c.length), c.expected);
    }
}

// The payload size is worked out when the pixel format is read, and is then looked up in the map.
TEST_F(RegisterReadsTest, PayloadSizeFollowsFormatChunksAndJpeg)
{
    struct Case {
        uint32_t jpeg, format, width, height, chunks, payload;
    };
    // 1920 * 1080 at 1.5 bytes a pixel is 3110400, and the chunks add 1564: 3111964. At one byte a
    // pixel without chunks it is 2073600. An unknown format counts as no image data, which leaves
    // the 1564. With JPEG on, the size is fixed, whatever the format and chunks are.
    const Case cases[] = {
        {0, 0x820C0001, 1920, 1080, 1, 3111964},
        {0, 0x01080001, 1920, 1080, 0, 2073600},
        {0, 0x12345678, 1920, 1080, 1, 1564},
        {1, 0x820C0001, 1920, 1080, 1, 0x870000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        // The payload size starts as 7, which no case expects, so a hook that did not run is
        // noticed.
        preset({{REG_GVSP_PAYLOAD, c.jpeg}, {REG_PIXEL_FORMAT, c.format}, {REG_STREAM_WIDTH, c.width},
                {REG_STREAM_HEIGHT, c.height}, {REG_CHUNK_ENABLE, c.chunks}, {REG_PAYLOAD_SIZE, 7}});
        // Only the side effect of this read matters; the value it returns is dropped.
        read(REG_PIXEL_FORMAT, 4);
        // Taken from the map directly, so that no hook on the payload size itself can supply the
        // answer.
        EXPECT_EQ(stored(REG_PAYLOAD_SIZE, 4), le32(c.payload));
    }
}

TEST_F(RegisterReadsNetworkTest, OneReadRefreshesTheWholeGroup)
{
    // A read of stream 2's URL writes all three; a read of the gateway all four
    // interface registers.
    for (int s = 1; s <= 4; ++s)
        map().writeBytes(streamRegister(REG_RTSP_URL, s), Bytes(256, 'x').data(), 256);
    // Address, netmask and gateway lie next to each other, four bytes each, so 12 bytes cover all
    // three. The MAC address is elsewhere and is filled separately.
    map().writeBytes(REG_CURRENT_IP_ADDRESS, Bytes(12, 0xFF).data(), 12);
    map().writeBytes(REG_MAC_ADDRESS, Bytes(6, 0xFF).data(), 6);

    read(streamRegister(REG_RTSP_URL, 2), 256);
    EXPECT_EQ(stored(streamRegister(REG_RTSP_URL, 1), 256), text("rtsp://192.168.1.128/stream1", 256));
    EXPECT_EQ(stored(streamRegister(REG_RTSP_URL, 3), 256), text("rtsp://192.168.1.128/stream3", 256));
    EXPECT_EQ(stored(streamRegister(REG_RTSP_URL, 4), 256), Bytes(256, 'x')) << "no URL after stream 3's";

    read(REG_CURRENT_GATEWAY, 4);
    // The read asked for the gateway only; the other registers must have lost their 0xFF filling
    // as well.
    EXPECT_EQ(stored(REG_CURRENT_IP_ADDRESS, 12),
              (Bytes{192, 168, 1, 128, 255, 255, 255, 0, 192, 168, 1, 1}));
    EXPECT_EQ(stored(REG_MAC_ADDRESS, 6), (Bytes{0x00, 0x50, 0x00, 0x10, 0xab, 0x0c}));
}

TEST_F(RegisterReadsTest, StreamHooksRunOnlyAtTheirExactAddresses)
{
    // Sets register and encoder configuration to the same width, 3840, before the register alone
    // is changed below.
    preset({{REG_STREAM_WIDTH, 3840}, {REG_STREAM_SOURCE_WIDTH, 4096}});
    // The register now disagrees with the encoder configuration.
    map().setValue(REG_STREAM_WIDTH, 1234);
    map().setValue(0x11050, 4321);

    EXPECT_EQ(read(0x11050, 4), le32(4321)) << "no hook inside the block";
    // The upper half is zero for 1234 and for 3840 alike, so this value does not tell whether a
    // hook ran. The check of the stored word after it does: it must still be 1234.
    EXPECT_EQ(read(REG_STREAM_WIDTH + 2, 2), Bytes({0, 0})) << "an unaligned read runs no hook";
    EXPECT_EQ(stored(REG_STREAM_WIDTH, 4), le32(1234));
    EXPECT_EQ(read(REG_STREAM_WIDTH, 4), le32(3840)) << "the configuration is stored back";
}

// The serial's register is filled with 0x100 characters and no NUL; the id must take 32 of them
// and stop. With the 8 characters of the prefix that makes 40, and zeros fill the rest of the 64
// bytes.
TEST_F(RegisterReadsTest, DeviceIdIsBoundedWhenTheSerialHoldsNoNul)
{
    const Bytes serial = stored(REG_SERIAL_NUMBER, 16);
    map().writeBytes(REG_SERIAL_NUMBER, Bytes(0x100, 'A').data(), 0x100);
    Bytes expected = text("MARQUEL_" + std::string(32, 'A'), 64);
    EXPECT_EQ(read(REG_DEVICE_ID, 64), expected);
    // The write above ran past the serial's 16 bytes, so the whole range is cleared before the
    // saved serial is put back.
    map().writeBytes(REG_SERIAL_NUMBER, Bytes(0x100, 0).data(), 0x100);
    map().writeBytes(REG_SERIAL_NUMBER, serial.data(), 16);
}

TEST_F(RegisterReadsTest, UptimeIsTheSystemsWithinTwoSeconds)
{
    // Stays -1 when the file cannot be opened or parsed, and the assertion below then stops the
    // test.
    double uptime = -1;
    if (FILE* file = std::fopen("/proc/uptime", "r")) {
        if (std::fscanf(file, "%lf", &uptime) != 1)
            uptime = -1;
        std::fclose(file);
    }
    ASSERT_GE(uptime, 0);
    uint32_t value;
    ASSERT_EQ(m_registers->actions.read(map(), REG_DEVICE_UPTIME, &value, 4), 0);
    // The register holds whole seconds and is read a little later than the file, so an exact match
    // cannot be expected.
    EXPECT_NEAR(static_cast<double>(value), uptime, 2.0);
}

} // namespace

TEST_F(RegisterReadsTest, GovLengthIsTheEncodersIdrIntervalOfEachStream)
{
    // The recorder stands in for the video driver; the three values set in the loop are what it
    // answers when asked for the GOP.
    RecordingVideo& video = m_registers->video;
    // The expected length is n times the IDR interval, so 15 * 4 gives 60. When the driver call
    // fails the register reads 0, whatever n and the interval hold.
    const struct {
        const char* what;
        uint32_t n;
        uint32_t idrInterval;
        int result;
        uint32_t expected;
    } cases[] = {
        {"an IDR every GOP", 30, 1, 0, 30},
        {"an IDR every fourth GOP", 15, 4, 0, 60},
        {"the driver cannot tell", 30, 1, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        video.gopN = c.n;
        video.gopIdrInterval = c.idrInterval;
        video.gopResult = c.result;
        for (int s = 1; s <= 3; ++s)
            EXPECT_EQ(read(streamRegister(REG_STREAM_GOV_LENGTH, s), 4), le32(c.expected)) << "stream " << s;
        // The block the ONVIF daemon reads in one piece starts at the codec; it carries them too.
        map().setValue(streamRegister(REG_STREAM_GOV_LENGTH, 2), 7);
        // The 7 put into stream 2's word just before is no expected value, so it must be gone from
        // the block: a long read that only starts at the codec has to refresh the words inside it
        // too.
        const Bytes block = read(REG_STREAM_ENCODE_TYPE, 0x288);
        // The block starts at the codec's address, so the distance between the two addresses is
        // the index into the bytes read.
        const uint32_t offset = streamRegister(REG_STREAM_GOV_LENGTH, 2) - REG_STREAM_ENCODE_TYPE;
        EXPECT_EQ(Bytes(block.begin() + offset, block.begin() + offset + 4), le32(c.expected));
    }
}
