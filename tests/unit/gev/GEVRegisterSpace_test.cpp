/*
 * Exercises the register space by writing words and blocks and reading them back through the other
 * accessors, so the big-endian storage, the block limits and the refusal of out-of-range addresses
 * are checked against each other. The word and block tests use a bare object. The start tests put
 * files under a temporary root, call initialize() through a helper and then compare registers with
 * files. The camera and save tests cover factory reset, image loading and a save that fails. Files
 * must be in place before the space starts, because starting reads them.
 */
#include "gev/GEVRegisterSpace.h"

#include "platform/Files.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Lies in the camera block, 0x5300 bytes past its start at 0xA000. The tests read it to see which
// user set the space reports.
constexpr uint32_t kCurUserSet = 0xF300;

using WordList = std::initializer_list<std::pair<uint32_t, uint32_t>>;

// An image of `size` bytes whose words at (address - base) hold big-endian values.
std::string image(size_t size, uint32_t base, WordList words)
{
    // Words not listed stay 0, which tests rely on to tell a loaded image from factory values.
    std::string bytes(size, '\0');
    for (const auto& [address, value] : words) {
        // Nothing checks the range: each address must be at least `base` and leave four bytes
        // before the end of the image. With base 0xA000, address 0xC018 lands at byte 0x2018.
        const size_t at = address - base;
        bytes[at] = static_cast<char>(value >> 24);
        bytes[at + 1] = static_cast<char>(value >> 16);
        bytes[at + 2] = static_cast<char>(value >> 8);
        bytes[at + 3] = static_cast<char>(value);
    }
    return bytes;
}

uint32_t bigEndianAt(const std::string& bytes, size_t at)
{
    // The step through uint8_t matters where char is signed: a byte 0xC0 would otherwise widen to
    // 0xFFFFFFC0 and spoil the higher bytes of the result.
    const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
    return b(at) << 24 | b(at + 1) << 16 | b(at + 2) << 8 | b(at + 3);
}

// The user-set channel file holds its word low byte first, unlike the register images: 2 becomes
// the bytes 02 00 00 00.
std::string littleEndianWord(uint32_t value)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

// A test that needs files creates its TempRoot and writes them before calling this, since
// initialize() picks them up here.
std::unique_ptr<GEVRegisterSpace> started()
{
    auto space = std::make_unique<GEVRegisterSpace>();
    space->initialize();
    return space;
}

std::vector<uint8_t> wholeSpace(const GEVRegisterSpace& space)
{
    std::vector<uint8_t> bytes(GEVRegisterSpace::kSpaceEnd);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(space.readBlock(0, bytes.data(), GEVRegisterSpace::kSpaceEnd), 0);
    return bytes;
}

// Gives the word whose bytes in memory are the big-endian form of `value`, whatever the host's
// byte order. On a little-endian host wire(0x00000004) is 0x04000000.
uint32_t wire(uint32_t value)
{
    uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    uint32_t word;
    std::memcpy(&word, bytes, sizeof(word));
    return word;
}

} // namespace

TEST(GEVRegisterSpaceWords, StoresBigEndianAndForcesLinkLocalOnlyThroughSetRawAt0x14)
{
    struct Case {
        const char* what;
        bool raw;
        uint32_t address;
        uint32_t value; // host order; setRaw gets it in wire order
        uint32_t readAddress;
        uint32_t expected;
    };
    // The rule ORs in bit 0x4 and applies to setRaw at exactly 0x0014: 0xC0000002 is read back as
    // 0xC0000006. A setRaw at 0x0015 or 0x0017 still lands in the word at 0x0014, since word
    // access drops the low two address bits, but it skips the rule and so leaves 0.
    const Case cases[] = {
        {"setRaw 0 at NIC config", true, 0x0014, 0, 0x0014, 0x00000004},
        {"setRaw keeps other bits", true, 0x0014, 0xC0000002, 0x0014, 0xC0000006},
        {"setValue has no rule", false, 0x0014, 0, 0x0014, 0},
        {"unaligned setRaw into the NIC word", true, 0x0015, 0, 0x0014, 0},
        {"unaligned setRaw at 0x17", true, 0x0017, 0, 0x0014, 0},
        {"unaligned read sees aligned word", false, 0x0654, 0x0A000005, 0x0656, 0x0A000005},
        {"last bootstrap word", false, 0x9FFC, 0x11223344, 0x9FFF, 0x11223344},
        {"first camera word", true, 0xA000, 0x55667788, 0xA000, 0x55667788},
        {"last camera word", false, 0x19FFC, 0xCAFEF00D, 0x19FFC, 0xCAFEF00D},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GEVRegisterSpace space;
        // Starting from all ones shows that a result of 0 was really written. It goes through
        // setValue, which has no link-local rule to disturb the setup.
        space.setValue(c.readAddress, 0xFFFFFFFF);
        if (c.raw)
            space.setRaw(c.address, wire(c.value));
        else
            space.setValue(c.address, c.value);
        EXPECT_EQ(space.getValue(c.readAddress), c.expected);
        EXPECT_EQ(space.getRaw(c.readAddress), wire(c.expected));

        uint8_t stored[4];
        // Block access is by byte and does not align, so the address is rounded down by hand:
        // 0x9FFF becomes 0x9FFC, where the word begins.
        ASSERT_EQ(space.readBlock(c.readAddress & ~3u, stored, 4), 0);
        EXPECT_EQ(stored[0], static_cast<uint8_t>(c.expected >> 24)) << "not big-endian";
        EXPECT_EQ(stored[3], static_cast<uint8_t>(c.expected));
    }
}

TEST(GEVRegisterSpaceWords, AccessAboveTheCameraBlockReadsZeroAndWritesNothing)
{
    // 0x1A000 is the first address past the camera block. The last value would wrap past zero if
    // an access added its four bytes in 32 bits, so it catches a limit check made on the sum.
    for (const uint32_t address : {0x1A000u, 0x1A003u, 0x21000u, 0x40000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(address);
        GEVRegisterSpace space;
        // A non-zero last word makes a read clamped to the end of the space visible, as it would
        // no longer return 0.
        space.setValue(0x19FFC, 0x01020304);
        const std::vector<uint8_t> before = wholeSpace(space);

        space.setRaw(address, 0xFFFFFFFF);
        space.setValue(address, 0xFFFFFFFF);

        EXPECT_EQ(space.getRaw(address), 0u);
        EXPECT_EQ(space.getValue(address), 0u);
        // Comparing the full contents also catches a stray write that landed at some other
        // address.
        EXPECT_EQ(wholeSpace(space), before);
    }
}

TEST(GEVRegisterSpaceWords, DecodeAddressNamesTheBlockAndLeavesOtherAddressesAlone)
{
    struct Case {
        uint32_t address;
        AddressInfo expected;
    };
    // No in-range row expects a 7, so a field still holding 7 was not written, and for the
    // out-of-range rows all four must keep it.
    const AddressInfo untouched{7, 7, 7, 7};
    // The offset counts from the start of the block: 0xF300 - 0xA000 = 0x5300. In the bootstrap
    // block, which starts at 0, it equals the address.
    const Case cases[] = {
        {0x0000, {0, 0x0000, 0x0000, 0x0000}},
        {0x0A00, {0, 0x0A00, 0x0A00, 0x0A00}},
        {0x9FFF, {0, 0x9FFF, 0x9FFF, 0x9FFF}},
        {0xA000, {1, 0xA000, 0xA000, 0x0000}},
        {0xF300, {1, 0xF300, 0xF300, 0x5300}},
        {0x19FFF, {1, 0x19FFF, 0x19FFF, 0xFFFF}},
        {0x1A000, untouched},
        {0x40000000, untouched},
    };
    GEVRegisterSpace space;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        AddressInfo info = untouched;
        space.decodeAddress(c.address, info);
        EXPECT_EQ(info.inCameraBlock, c.expected.inCameraBlock);
        EXPECT_EQ(info.address, c.expected.address);
        EXPECT_EQ(info.registerAddress, c.expected.registerAddress);
        EXPECT_EQ(info.offset, c.expected.offset);
    }
}

TEST(GEVRegisterSpaceBlocks, RangesPastTheSpaceAreRefusedWithoutTouchingAnything)
{
    struct Case {
        uint32_t address;
        uint32_t length;
        int expected;
    };
    // The end of a range may equal 0x1A000 but not pass it: 0x19FFC + 4 fits, 0x19FFD + 4 is one
    // byte too long. An empty range at the very end is accepted. The last three rows have sums
    // that wrap in 32 bits, two of them to 0, and must still be refused.
    const Case cases[] = {
        {0x0000, 0x1A000, 0},
        {0x19FFC, 4, 0},
        {0x19FFF, 1, 0},
        {0x1A000, 0, 0},
        {0x19FFD, 4, -1},
        {0x1A000, 1, -1},
        {0x0000, 0x1A001, -1},
        {0xFFFFFFF0, 0x20, -1}, // wraps to 0x10 in 32 bits
        {0xFFFFFFFF, 1, -1},
        {0x00000001, 0xFFFFFFFF, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address << " + " << c.length);
        GEVRegisterSpace space;
        const std::vector<uint8_t> before = wholeSpace(space);

        // A refused call must not read or write the buffers either, so huge lengths
        // get a small buffer: ASan would catch any access.
        const size_t size = c.expected == 0 ? c.length : 0x20;
        // The extra byte is a guard behind the requested length, and it keeps data() pointing at
        // storage in the zero-length case. Source and destination use different fill values so
        // that copied bytes can be told from untouched ones.
        std::vector<uint8_t> source(size + 1, 0x5A);
        EXPECT_EQ(space.writeBlock(c.address, source.data(), c.length), c.expected);
        if (c.expected != 0) {
            EXPECT_EQ(wholeSpace(space), before);
        }

        std::vector<uint8_t> dest(size + 1, 0xA5);
        EXPECT_EQ(space.readBlock(c.address, dest.data(), c.length), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(std::vector<uint8_t>(dest.begin(), dest.begin() + c.length),
                      std::vector<uint8_t>(source.begin(), source.begin() + c.length));
        } else {
            // A refused read leaves the caller's buffer as it was, without a partial copy or zero
            // fill.
            EXPECT_EQ(dest, std::vector<uint8_t>(size + 1, 0xA5));
        }
        EXPECT_EQ(dest[size], 0xA5) << "wrote past the requested length";
    }
}

TEST(GEVRegisterSpaceBlocks, ABlockRunsFromTheBootstrapBlockIntoTheCameraBlock)
{
    GEVRegisterSpace space;
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    ASSERT_EQ(space.writeBlock(0x9FFE, bytes, sizeof(bytes)), 0);

    // The first two bytes fall in the low half of the word at 0x9FFC, whose upper half is still 0
    // in a new space. The other four fill the word at 0xA000, so the boundary leaves no gap.
    EXPECT_EQ(space.getValue(0x9FFC), 0x00000102u);
    EXPECT_EQ(space.getValue(0xA000), 0x03040506u);

    uint8_t back[sizeof(bytes)] = {};
    ASSERT_EQ(space.readBlock(0x9FFE, back, sizeof(back)), 0);
    EXPECT_EQ(std::memcmp(back, bytes, sizeof(bytes)), 0);
}

TEST(GEVRegisterSpaceStart, FirstStartCreatesTheBootstrapFile)
{
    TempRoot root;
    auto space = started();

    const std::string file = root.read("/root/bootstrap.dat");
    // 40960 is 0xA000, the full bootstrap block; the camera block is not part of this file.
    ASSERT_EQ(file.size(), 40960u);
    EXPECT_EQ(bigEndianAt(file, 0x0010), 0xC0000007u);
    EXPECT_EQ(bigEndianAt(file, 0x0014), 0xC0000006u);
    EXPECT_EQ(bigEndianAt(file, 0x064C), 0xC0A80180u); // 192.168.1.128
    EXPECT_EQ(bigEndianAt(file, 0x065C), 0xFFFFFF00u);
    EXPECT_EQ(bigEndianAt(file, 0x066C), 0xC0A80101u);
    EXPECT_EQ(file[0x00E8], '\0');
    // A leftover temporary file would mean that the save did not finish by putting it in place of
    // the real one.
    EXPECT_FALSE(platform::fileExists(root.file("/root/bootstrap.dat.tmp")));

    // The same settings must be in memory as in the file, and the registers from 0xB218 on show
    // that the camera block got its factory values in the same start.
    EXPECT_EQ(space->getValue(0x064C), 0xC0A80180u);
    EXPECT_EQ(space->getValue(0x0014), 0xC0000006u);
    EXPECT_EQ(space->getValue(0x0000), 0x00020000u);
    EXPECT_EQ(space->getValue(0x0D04), 0xC00005C8u);
    EXPECT_EQ(space->getValue(0x9008), 0x04204104u);
    EXPECT_EQ(space->memoryWindowBase(), 0x40000000u);
    EXPECT_EQ(space->getValue(0xB218), 1000u);
    EXPECT_EQ(space->getValue(0x18A00), 0x40333333u);
    EXPECT_EQ(space->getValue(kCurUserSet), 0u);
}

TEST(GEVRegisterSpaceStart, ALoadedFileLosesThePrivilegeAndTheStreamSettings)
{
    TempRoot root;
    // Shorter than a full block: only the bytes it holds are taken.
    std::string file = image(0x0D20, 0,
                             {{0x064C, 0x0A000005},
                              {0x0938, 5000},
                              {0x0A00, 0x00000002},
                              {0x0A04, 3956},
                              {0x0A14, 0xC0A80164},
                              {0x0D04, 0x000001F4},
                              {0x0D08, 77}});
    // Copies 31 characters without a terminator; the field's 32nd byte stays 0 from the image.
    std::memcpy(&file[0x0068], "Overwritten-Model-Name-That-Is-Long", 31);
    root.write("/root/bootstrap.dat", file);

    auto space = started();
    // These words were non-zero in the file, so a 0 here shows that the start cleared them after
    // loading.
    EXPECT_EQ(space->getValue(0x0A00), 0u);
    EXPECT_EQ(space->getValue(0x0A04), 0u);
    EXPECT_EQ(space->getValue(0x0A14), 0u);
    EXPECT_EQ(space->getValue(0x0938), 3000u);
    EXPECT_EQ(space->getValue(0x0D04), 0xC00005C8u);
    EXPECT_EQ(space->getValue(0x0D08), 0u);
    EXPECT_EQ(space->getValue(0x064C), 0x0A000005u) << "persistent settings are kept";

    // A text goes over the start of its field; the bytes behind its NUL stay.
    char model[32];
    ASSERT_EQ(space->readBlock(0x0068, model, sizeof(model)), 0);
    EXPECT_STREQ(model, "Vorkan7-42Q");
    // The model name takes 11 characters and its NUL, so bytes 12 to 30 of the field, 19 in
    // number, must still be those of the file.
    EXPECT_EQ(std::memcmp(model + 12, &file[0x0068 + 12], 19), 0);

    EXPECT_EQ(root.read("/root/bootstrap.dat"), file) << "loading must not rewrite the file";
}

TEST(GEVRegisterSpaceStart, SavedHeartbeatTimeoutIsBackTo3000AfterARestart)
{
    TempRoot root;
    {
        // The inner scope destroys the first space before the second starts, so the saved file is
        // what links the two.
        auto space = started();
        space->setValue(0x0938, 5000);
        ASSERT_EQ(space->saveBootstrap(), 0);
        // Finding 5000 in the file shows that the save keeps the value and that the reset to 3000
        // belongs to the next start.
        EXPECT_EQ(bigEndianAt(root.read("/root/bootstrap.dat"), 0x0938), 5000u);
    }
    auto restarted = started();
    EXPECT_EQ(restarted->getValue(0x0938), 3000u);
}

TEST(GEVRegisterSpaceStart, ManufacturerInfoIsConfigurableAndCutTo47Characters)
{
    struct Case {
        const char* setting; // nullptr: unset
        std::string expected;
    };
    const std::string longText(60, 'x');
    const Case cases[] = {
        {nullptr, "http://www.marquel.co.kr"},
        {"https://example.test/camera", "https://example.test/camera"},
        {longText.c_str(), std::string(47, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        TempRoot root;
        // The start reads the variable, so it is set just before and cleared right after, which
        // keeps the setting out of later cases and tests.
        if (c.setting != nullptr)
            ::setenv("DEXMOREL_MANUFACTURER_INFO", c.setting, 1);
        auto space = started();
        ::unsetenv("DEXMOREL_MANUFACTURER_INFO");

        char field[48];
        ASSERT_EQ(space->readBlock(0x00A8, field, sizeof(field)), 0);
        // strnlen keeps the read inside the field even if the terminator is missing.
        EXPECT_EQ(std::string(field, strnlen(field, sizeof(field))), c.expected);
        EXPECT_EQ(field[47], '\0');
        // The field is 48 bytes long from 0x00A8, so 0x00D8 is the first byte after it: 47
        // characters and a NUL fill it exactly.
        EXPECT_EQ(space->getValue(0x00D8), 0u) << "ran into the next register";
    }
}

TEST(GEVRegisterSpaceStart, TheUserSetChannelFilePicksTheCameraImage)
{
    struct Case {
        const char* what;
        std::optional<std::string> channelFile;
        int imageOfSet; // 0: no image file
        uint32_t expectedUserSet;
        bool expectLoaded;
        const char* expectedLine; // nullptr: no "user set channel" line
    };
    // A set number outside the accepted range, such as 7 or -1, counts as 0 and prints no line.
    // The two-byte file also gives 0, not the 2 its first byte suggests, but it does print the
    // line. A valid set stays selected even when its image is missing, and the image of another
    // set is not used in its place.
    const Case cases[] = {
        {"no channel file", std::nullopt, 0, 0, false, nullptr},
        {"set 2 without its image", littleEndianWord(2), 0, 2, false, "user set channel = 2"},
        {"set 2 with its image", littleEndianWord(2), 2, 2, true, "user set channel = 2"},
        {"image of another set", littleEndianWord(2), 1, 2, false, "user set channel = 2"},
        {"set 7", littleEndianWord(7), 0, 0, false, nullptr},
        {"negative set", littleEndianWord(0xFFFFFFFF), 0, 0, false, nullptr},
        {"short file reads as set 0", std::string("\x02\x00", 2), 0, 0, false,
         "user set channel = 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        if (c.channelFile)
            root.write("/root/user_set_channel.dat", *c.channelFile);
        if (c.imageOfSet != 0) {
            char name[64];
            // Set 2 gives camera_register_02.dat. The image covers the whole camera block, 0x10000
            // bytes from 0xA000.
            std::snprintf(name, sizeof(name), "/root/camera_register_%02d.dat", c.imageOfSet);
            // The image's own user-set word and fixed registers must not survive.
            root.write(name, image(0x10000, 0xA000,
                                   {{0xC018, 1234}, {0xB218, 5}, {0xD10C, 1}, {0x10004, 9},
                                    {kCurUserSet, 3}}));
        }

        // The line is printed during the start, so the capture surrounds just that call.
        testing::internal::CaptureStdout();
        auto space = started();
        const std::string output = testing::internal::GetCapturedStdout();

        EXPECT_EQ(space->getValue(kCurUserSet), c.expectedUserSet);
        // 1234 comes from the image and 4096 is the factory value, so this word tells which of the
        // two was used.
        EXPECT_EQ(space->getValue(0xC018), c.expectLoaded ? 1234u : 4096u);
        EXPECT_EQ(space->getValue(0xB218), 1000u);
        EXPECT_EQ(space->getValue(0xD10C), 12800u);
        EXPECT_EQ(space->getValue(0x10004), 32000u);
        if (c.expectedLine != nullptr) {
            EXPECT_NE(output.find(c.expectedLine), std::string::npos) << output;
        } else {
            EXPECT_EQ(output.find("user set channel"), std::string::npos) << output;
        }
    }
}

TEST(GEVRegisterSpaceCamera, FactoryResetKeepsOnly0xF010To0xF01F)
{
    GEVRegisterSpace space;
    // Storing its own address in each word makes a kept word recognisable. The range reaches two
    // words beyond the kept area on both sides, so the checks at 0xF00C and 0xF020 pin down its
    // exact edges.
    for (uint32_t address = 0xF008; address < 0xF028; address += 4)
        space.setValue(address, address);
    space.setValue(0xC018, 1);

    space.resetCameraRegisters();

    EXPECT_EQ(space.getValue(0xF00C), 0u);
    for (uint32_t address = 0xF010; address < 0xF020; address += 4)
        EXPECT_EQ(space.getValue(address), address) << std::hex << address;
    EXPECT_EQ(space.getValue(0xF020), 0u);
    EXPECT_EQ(space.getValue(0xC018), 4096u);
}

TEST(GEVRegisterSpaceCamera, LoadingAMissingImageFallsBackToFactoryValues)
{
    TempRoot root;
    GEVRegisterSpace space;
    // A value other than the factory one, so that the 4096 below must come from the fallback.
    space.setValue(0xC018, 1);

    // The call reports the failure but still leaves the registers usable, with factory values in
    // place of the old ones.
    EXPECT_EQ(space.loadCameraRegister(3), -1);
    EXPECT_EQ(space.getValue(0xC018), 4096u);
}

TEST(GEVRegisterSpaceCamera, ALoadedImageNamesTheSetOfTheChannelFileNotItsOwn)
{
    struct Case {
        const char* what;
        std::optional<std::string> channelFile;
        uint32_t expectedUserSet;
    };
    const Case cases[] = {
        {"no channel file", std::nullopt, 0},
        {"channel 1", littleEndianWord(1), 1},
        {"channel 7", littleEndianWord(7), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        if (c.channelFile)
            root.write("/root/user_set_channel.dat", *c.channelFile);
        // The image claims set 3 and is otherwise zero. No row expects 3, so the claim cannot pass
        // for the channel file's answer.
        root.write("/root/camera_register_03.dat", image(0x10000, 0xA000, {{kCurUserSet, 3}}));

        GEVRegisterSpace space;
        // The space was not initialized, so it is this call itself that consults the channel file.
        EXPECT_EQ(space.loadCameraRegister(3), 0);
        EXPECT_EQ(space.getValue(kCurUserSet), c.expectedUserSet);
        // The image holds 0 here while the factory value is 4096, so 0 proves that the load did
        // not fall back.
        EXPECT_EQ(space.getValue(0xC018), 0u) << "the image, not the factory values";
    }
}

TEST(GEVRegisterSpaceSave, AFailedSaveReportsMinusOneAndKeepsTheOldFile)
{
    TempRoot root;
    auto space = started();
    const std::string old = root.read("/root/bootstrap.dat");
    ASSERT_EQ(old.size(), 40960u);
    // Makes memory differ from the saved file; without this change a save that wrongly went
    // through could leave identical contents and pass unnoticed.
    space->setValue(0x064C, 0x0A000009);

    // A directory where the temporary file must go fails the write, even for root.
    ASSERT_EQ(::mkdir(root.file("/root/bootstrap.dat.tmp").c_str(), 0755), 0);
    EXPECT_EQ(space->saveBootstrap(), -1);
    EXPECT_EQ(root.read("/root/bootstrap.dat"), old);
}

TEST(GEVRegisterSpaceSave, WithoutARootFolderTheStartStillWorksAndSavesFail)
{
    TempRoot root;
    // rmdir succeeds on an empty folder only, so this has to come before a start puts the
    // bootstrap file there.
    ASSERT_EQ(::rmdir(root.file("/root").c_str()), 0);

    auto space = started();
    // The defaults reach memory even though they could not be written to disk.
    EXPECT_EQ(space->getValue(0x064C), 0xC0A80180u);
    EXPECT_EQ(space->getValue(0x0938), 3000u);
    EXPECT_EQ(space->saveBootstrap(), -1);
    // Neither the start nor the failed save may create the missing folder.
    EXPECT_FALSE(platform::fileExists(root.file("/root")));
}
