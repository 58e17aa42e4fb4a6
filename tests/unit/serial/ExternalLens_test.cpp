// The external lens's registers: the frames the device end reads, the registers kept
// and the lens-type and preset files.
#include "registers/Registers.h"
#include "serial/LensDevice.h"
#include "service/areas/RegisterActionsFixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Frames = std::vector<std::vector<int>>;

// Type 7: maxima 1000, 2000, 3000; parameters 11, 12, 13; axes 0 and 2 inverted;
// parameter words 21, 22. Type 9 follows it.
constexpr const char* kLensTypes = "7 1000 2000 3000 11 12 13 1 0 1 21 22\n"
                                   "9 100 200 300 1 2 3 0 0 0 4 5\n";

// Drives the external lens through register writes and direct calls, and compares the 4-byte
// frames that reach a simulated device with the registers and files left behind. A register write
// passes through the fixture's actions to the lens, which sends on the serial port that SetUp
// opened; the device thread records the bytes, and framesOf cuts out those of one step. Axis
// moves, resets and preset loads need a lens type first, so tests of these call selectType7.
// Registers and preset files hold plain positions, while frames for inverted axes carry mirrored
// ones.
class ExternalLensTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_device.ready());
        // The port can be opened once m_device has linked /dev/ttyS1 to its pseudo-terminal, hence
        // the check of ready() before it.
        ASSERT_EQ(m_actions.actions.area<SerialArea>().openUart(115200), 0);
        m_root.write("/root/ExternalLensInformation.txt", kLensTypes);
    }

    // The frames that one step sends (each frame is 4 bytes).
    Frames framesOf(size_t expected, const std::function<void()>& step)
    {
        // Frames of earlier steps are dropped, so the result holds what this step sent.
        m_device.clear();
        step();
        EXPECT_TRUE(m_device.waitForBytes(expected * 4)) << "expected " << expected << " frames";
        // Surplus frames get time to arrive here. With 0 expected frames the wait above returns at
        // once, and this pause alone gives the check for silence its meaning.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return m_device.frames();
    }
    // Goes through the register's action, unlike map().setValue, which the tests use to set a
    // register without sending frames.
    Frames write(uint32_t address, int32_t value, size_t expected)
    {
        return framesOf(expected, [&] { m_actions.write(address, static_cast<uint32_t>(value)); });
    }
    int32_t word(uint32_t address) { return static_cast<int32_t>(m_actions.word(address)); }
    ExternalLens& lens() { return m_actions.externalLens; }
    // Type 7 sends 8 frames: three parameters, two parameter words and three homings. A failed
    // assertion here leaves this helper but does not stop the calling test.
    void selectType7() { ASSERT_EQ(write(REG_EXT_LENS_TYPE, 7, 8).size(), 8u); }

    // The order of these members matters: m_device takes m_root in its initializer, and in reverse
    // order m_actions is destroyed while the device end is still open.
    TempRoot m_root;
    LensDevice m_device{m_root, 1};
    RegisterActionsFixture m_actions;
};

TEST_F(ExternalLensTest, TypeSelectionSendsItsParametersAndDrivesTheAxesHome)
{
    // Homing sends the axis maximum, negated for an inverted axis: axes 0 and 2 get -1000 and
    // -3000, axis 1 gets 2000.
    EXPECT_EQ(write(REG_EXT_LENS_TYPE, 7, 8),
              (Frames{{3, 0, 11}, {3, 1, 12}, {3, 2, 13}, {4, 0, 21}, {4, 1, 22},
                      {6, 0, -1000}, {6, 1, 2000}, {6, 2, -3000}}));
    EXPECT_EQ(lens().lensType(), 7);
    EXPECT_EQ(word(REG_EXT_LENS_TYPE), 7);
    EXPECT_EQ(word(REG_EXT_LENS_AXIS0_MAX), 1000);
    EXPECT_EQ(word(REG_EXT_LENS_AXIS1_MAX), 2000);
    EXPECT_EQ(word(REG_EXT_LENS_AXIS2_MAX), 3000);
    EXPECT_EQ(m_root.read("/root/ExternalLensLastUseLensType.txt"), "7");

    // The same type again changes nothing.
    EXPECT_EQ(write(REG_EXT_LENS_TYPE, 7, 0), Frames{});
    // Another listed type is taken; an unknown one is not, yet it is remembered as the
    // last type while a type is selected.
    EXPECT_EQ(write(REG_EXT_LENS_TYPE, 9, 8).size(), 8u);
    EXPECT_EQ(write(REG_EXT_LENS_TYPE, 42, 0), Frames{});
    EXPECT_EQ(lens().lensType(), 9);
    EXPECT_EQ(m_root.read("/root/ExternalLensLastUseLensType.txt"), "42");
}

TEST_F(ExternalLensTest, AxisMovesAreClampedAndInvertedAxesSentMirrored)
{
    selectType7();
    struct Case {
        uint32_t address;
        int32_t position;
        int32_t stored;
        Frames sent;
    };
    // The position is clamped to 0 up to the axis maximum and stored, then mirrored for the frame
    // if the axis is inverted. Position 250 on axis 0 is stored as 250 and sent as 1000 - 250 =
    // 750; 5000 on axis 1 becomes 2000 in both places.
    const Case cases[] = {
        {REG_EXT_LENS_AXIS0, 250, 250, {{2, 0, 750}}},
        {REG_EXT_LENS_AXIS1, -5, 0, {{2, 1, 0}}},
        {REG_EXT_LENS_AXIS1, 5000, 2000, {{2, 1, 2000}}},
        {REG_EXT_LENS_AXIS2, 100, 100, {{2, 2, 2900}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.address << std::dec << " to " << c.position);
        EXPECT_EQ(write(c.address, c.position, 1), c.sent);
        EXPECT_EQ(word(c.address), c.stored);
    }

    // A reset homes every axis, then returns each to its register's position.
    EXPECT_EQ(write(REG_EXT_LENS_RESET, 1, 6),
              (Frames{{6, 0, -1000}, {6, 1, 2000}, {6, 2, -3000}, {2, 0, 750}, {2, 1, 2000}, {2, 2, 2900}}));
}

TEST_F(ExternalLensTest, WithoutALensTypeNothingMoves)
{
    // A valid index and preset file are in place, so the missing lens type is what keeps the
    // preset load from sending moves.
    m_actions.map().setValue(REG_EXT_LENS_PRESET_INDEX, 3);
    m_root.write("/root/ExternalLensPreset03", "1 2 3");
    for (uint32_t address : {REG_EXT_LENS_AXIS0, REG_EXT_LENS_AXIS1, REG_EXT_LENS_AXIS2, REG_EXT_LENS_RESET,
                             REG_EXT_LENS_PRESET_LOAD}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(write(address, 17, 0), Frames{});
    }
    // The 17 written above must not remain in the axis registers, since no axis moved.
    for (uint32_t address : {REG_EXT_LENS_AXIS0, REG_EXT_LENS_AXIS1, REG_EXT_LENS_AXIS2})
        EXPECT_EQ(word(address), 0);
    // An unknown type leaves none selected, and so no last type is written.
    EXPECT_EQ(write(REG_EXT_LENS_TYPE, 42, 0), Frames{});
    EXPECT_EQ(lens().lensType(), 0);
    EXPECT_EQ(word(REG_EXT_LENS_TYPE), 0);
    EXPECT_EQ(m_root.read("/root/ExternalLensLastUseLensType.txt"), "");
}

TEST_F(ExternalLensTest, ModeAndConnectWorkWithoutALensType)
{
    // A nonzero mode is reduced to 1, both in the frame and in the register.
    EXPECT_EQ(write(REG_EXT_LENS_MODE, 5, 1), (Frames{{5, 0, 1}}));
    EXPECT_EQ(word(REG_EXT_LENS_MODE), 1);
    EXPECT_EQ(write(REG_EXT_LENS_MODE, 0, 1), (Frames{{5, 0, 0}}));
    EXPECT_EQ(word(REG_EXT_LENS_MODE), 0);
    // The connect write sends the probe frame, and the device's answer of 1 sets the status.
    EXPECT_EQ(write(REG_EXT_LENS_CONNECT, 1, 1), (Frames{{0, 0, 0}}));
    EXPECT_EQ(word(REG_EXT_LENS_STATUS), 1);
}

TEST_F(ExternalLensTest, ConnectReportsWhetherTheLensAnsweredPresent)
{
    struct Case {
        int answer;
        bool present;
    };
    // A nonzero answer byte means present, also 0x80 with just its top bit set; 0 and silence both
    // mean absent.
    for (const Case& c : {Case{1, true}, Case{0x80, true}, Case{0, false}, Case{LensDevice::kSilent, false}}) {
        SCOPED_TRACE(c.answer);
        m_device.setAnswer(c.answer);
        // The status starts at the opposite of the expected value, so the check below shows that
        // connect() wrote it.
        m_actions.map().setValue(REG_EXT_LENS_STATUS, c.present ? 0 : 1);
        const auto before = std::chrono::steady_clock::now();
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(lens().connect(), c.present);
        const std::string output = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(word(REG_EXT_LENS_STATUS), c.present ? 1 : 0);
        // A lens that stays silent is simply absent; the wait is bounded.
        EXPECT_EQ(output.find("response fail"), std::string::npos) << output;
        // The extra 500 ms allow for scheduling delays on top of the probe's own timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - before,
                  std::chrono::milliseconds(external_lens::kConnectTimeoutMs + 500));
    }
    // A port that cannot be read fails the probe with its message.
    m_actions.serialPort.reset();
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(lens().connect());
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("External lens connect response fail."),
              std::string::npos);
    EXPECT_EQ(word(REG_EXT_LENS_STATUS), 0);
}

TEST_F(ExternalLensTest, PresetsAreSavedAndLoadedFromTheirFiles)
{
    selectType7();
    write(REG_EXT_LENS_AXIS0, 100, 1);
    write(REG_EXT_LENS_AXIS1, 200, 1);
    write(REG_EXT_LENS_AXIS2, 300, 1);

    // Index 0 is no preset: nothing is written.
    m_actions.map().setValue(REG_EXT_LENS_PRESET_INDEX, 0);
    EXPECT_EQ(write(REG_EXT_LENS_PRESET_SAVE, 1, 0), Frames{});
    EXPECT_EQ(m_root.read("/root/ExternalLensPreset00"), "");
    m_actions.map().setValue(REG_EXT_LENS_PRESET_INDEX, 4);
    EXPECT_EQ(write(REG_EXT_LENS_PRESET_SAVE, 1, 0), Frames{});
    // The file holds the positions before mirroring: axis 0 was sent as 900 but is saved as 100.
    EXPECT_EQ(m_root.read("/root/ExternalLensPreset04"), "100 200 300");

    struct Case {
        int index;
        const char* file;
        int32_t positions[3];
        Frames sent;
    };
    // Loaded positions are clamped like direct moves. In the first row 9999 becomes 2000 and -4
    // becomes 0, which inverted axis 2 sends as 3000 - 0 = 3000.
    const Case cases[] = {
        {5, "500 9999 -4", {500, 2000, 0}, {{2, 0, 500}, {2, 1, 2000}, {2, 2, 3000}}},
        {4, nullptr, {100, 200, 300}, {{2, 0, 900}, {2, 1, 200}, {2, 2, 2700}}},
        // A missing preset file, and preset 0, are the zero positions.
        {6, nullptr, {0, 0, 0}, {{2, 0, 1000}, {2, 1, 0}, {2, 2, 3000}}},
        {0, nullptr, {0, 0, 0}, {{2, 0, 1000}, {2, 1, 0}, {2, 2, 3000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        // Axis 0 is moved to 7, a position no row expects, so a load that leaves it alone is
        // noticed.
        write(REG_EXT_LENS_AXIS0, 7, 1);
        // A row without a file uses what is on disk: index 4 reads back the preset saved above,
        // and index 6 finds none.
        if (c.file != nullptr)
            m_root.write("/root/ExternalLensPreset0" + std::to_string(c.index), c.file);
        m_actions.map().setValue(REG_EXT_LENS_PRESET_INDEX, static_cast<uint32_t>(c.index));
        EXPECT_EQ(write(REG_EXT_LENS_PRESET_LOAD, 1, 3), c.sent);
        EXPECT_EQ(word(REG_EXT_LENS_AXIS0), c.positions[0]);
        EXPECT_EQ(word(REG_EXT_LENS_AXIS1), c.positions[1]);
        EXPECT_EQ(word(REG_EXT_LENS_AXIS2), c.positions[2]);
    }
}

TEST_F(ExternalLensTest, StartupPresetAndLastTypeFiles)
{
    // With no files yet, the startup preset is 0 and there is no last type to select.
    EXPECT_EQ(lens().loadStartupPreset(), 0);
    EXPECT_FALSE(lens().loadLastType());

    ::testing::internal::CaptureStdout();
    // Storing the startup preset sends no frame; the lens stays where it is.
    write(REG_EXT_LENS_STARTUP_PRESET, 3, 0);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("preset: 3"), std::string::npos);
    EXPECT_EQ(word(REG_EXT_LENS_STARTUP_PRESET), 3);
    EXPECT_EQ(m_root.read("/root/ExternalLensStartupPreset.txt"), "3");
    EXPECT_EQ(lens().loadStartupPreset(), 3);

    // The trailing newline must not keep the type from being read.
    m_root.write("/root/ExternalLensLastUseLensType.txt", "9\n");
    EXPECT_TRUE(lens().loadLastType());
    EXPECT_EQ(lens().lensType(), 9);
    EXPECT_EQ(word(REG_EXT_LENS_TYPE), 9);
}

TEST_F(ExternalLensTest, LensTypeFileEndsAtTextThatIsNoNumber)
{
    // Reading stops at the word "lens", so the well-formed line for type 9 behind it is not
    // reached, while type 7 before it still is.
    m_root.write("/root/ExternalLensInformation.txt", "7 1 2 3 4 5 6 0 0 0 7 8\nlens 9\n9 1 2 3 4 5 6 0 0 0 7 8\n");
    EXPECT_FALSE(lens().selectType(9));
    EXPECT_TRUE(lens().selectType(7));
    ::unlink(m_root.file("/root/ExternalLensInformation.txt").c_str());
    // The list is read again for this call: with the file gone, even the type selected a moment
    // ago is refused.
    EXPECT_FALSE(lens().selectType(7));
}

TEST_F(ExternalLensTest, CallerFramesIgnoreTheLensType)
{
    // sendParameter limits its value, so 12 goes out as 7 and -3 as 0. The parameters 11, 12 and
    // 13 from the type file are sent without that limit.
    EXPECT_EQ(framesOf(2, [&] {
                  lens().sendParameter(1, 12);
                  lens().sendParameter(2, -3);
              }),
              (Frames{{3, 1, 7}, {3, 2, 0}}));
    // sendRaw passes command, index and value on unchanged, a negative value included.
    EXPECT_EQ(framesOf(1, [&] { lens().sendRaw(9, 8, -2); }), (Frames{{9, 8, -2}}));
    // The parameter word goes out only to a connected lens.
    m_actions.map().setValue(REG_EXT_LENS_STATUS, 0);
    EXPECT_EQ(framesOf(0, [&] { lens().sendParameterWord(1, 300); }), Frames{});
    m_actions.map().setValue(REG_EXT_LENS_STATUS, 1);
    // 300 does not fit in one byte, so this also checks that both value bytes of the frame are
    // filled.
    EXPECT_EQ(framesOf(1, [&] { lens().sendParameterWord(1, 300); }), (Frames{{4, 1, 300}}));
}

} // namespace
