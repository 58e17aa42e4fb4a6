// User sets without a service: the push of a loaded set in the hardware's order on the
// trigger, zoom and dual models, the save/load/start round trip through the camera root,
// the selector's refusals and a save that cannot complete.
#include "accounts/UserManager.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "registers/RegisterAccess.h"
#include "registers/Registers.h"
#include "service/areas/RegisterActionsFixture.h"
#include "sim/ImageLibControl.h"
#include "support/Eventually.h"
#include "support/RunningImageLib.h"
#include "support/TempRoot.h"
#include "support/ThreadState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using sim::ImageLibControl;
using Calls = std::vector<std::string>;
using Presets = std::vector<std::pair<uint32_t, uint32_t>>;

// Each of `expected` (a call's start) is found after the one before it.
void expectInOrder(const Calls& calls, const Calls& expected)
{
    // The search position moves forward through the log and does not go back, so calls between two
    // wanted ones are skipped without complaint. An empty `expected` passes.
    auto at = calls.begin();
    for (const std::string& want : expected) {
        // `rfind` with position 0 can match only at the start of the call, so this is a prefix
        // test: "setIris" finds "setIris 44".
        at = std::find_if(at, calls.end(), [&](const std::string& call) { return call.rfind(want, 0) == 0; });
        if (at == calls.end()) {
            std::string all;
            for (const std::string& call : calls)
                all += "  " + call + "\n";
            ADD_FAILURE() << "'" << want << "' missing or out of order in:\n" << all;
            return;
        }
        // Stepping past the match keeps one call from answering for two equal wants, such as the
        // two "SPIWrite 1 41" entries of the trigger model's list.
        ++at;
    }
}

// Uses the prefix rule of expectInOrder but ignores order, which makes it fit for checking that a
// call is absent.
bool contains(const Calls& calls, const std::string& start)
{
    return std::any_of(calls.begin(), calls.end(),
                       [&](const std::string& call) { return call.rfind(start, 0) == 0; });
}

// Joins each logged library call into "function arguments", the form expectInOrder takes. A want
// may then be the bare function name or run on into its arguments, as "img_set_awb_mode mode=10"
// does.
Calls library()
{
    Calls out;
    for (const sim::ImageLibCall& call : ImageLibControl::calls())
        out.push_back(call.function + " " + call.arguments);
    return out;
}

// A set that touches every step: a pixel format, baud rate and colour-matrix scale that
// the load corrects, the single-exposure trigger mode, distinct image settings.
const Presets kSet = {
    {REG_AE_TARGET, 0x2007D},
    {REG_PIXEL_FORMAT, 0},          {REG_UART_BAUD_RATE, 0},       {REG_COLOR_MATRIX_SCALE, 40},
    {REG_TRIGGER_MODE, 1},          {REG_MULTI_EXPOSURE_CONTROL, 5}, {REG_TRIGGER_ACTIVATION, 1},
    {REG_PSEUDO_MULTISHOT_COUNT, 3}, {REG_SENSOR_FLIP_1, 1},        {REG_SENSOR_FLIP_0, 0},
    {REG_STREAM_QUALITY, 71},       {streamRegister(REG_STREAM_QUALITY, 2), 72},
    {streamRegister(REG_STREAM_QUALITY, 3), 73},
    {REG_SATURATION, 77},           {REG_SHARPNESS, 5},            {REG_FILTER_SWITCHER, 0},
    {REG_GPIO40_OUTPUT, 1},         {REG_AWB_AUTO, 0},             {REG_PIP_ENABLE, 1},
    {REG_USER_ACCOUNT, 1},
};

// Holds one camera root, one running image library and the current register fixture. A case calls
// use() or loadSavedSet() before userSets(), which dereferences m_registers. Files under m_root
// outlive each use(), and that is how a saved set survives the simulated restart.
class UserSetAreaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ImageLibControl::reset();
        m_library = std::make_unique<RunningImageLib>();
    }
    void TearDown() override
    {
        // The library is stopped before its simulation is reset, the reverse of the order in
        // SetUp.
        m_library.reset();
        ImageLibControl::reset();
    }

    // Fresh actions over model `modelCode`'s factory map (a restart of the camera).
    RegisterActionsFixture& use(int modelCode)
    {
        // The old fixture is destroyed before the new one is built; the assignment alone would
        // construct the second while the first still existed. A reference returned by an earlier
        // use() dangles from here on.
        m_registers.reset();
        m_registers = std::make_unique<RegisterActionsFixture>(modelCode);
        return *m_registers;
    }
    // Saves kSet as user set 1 from a map of `modelCode`, then loads it with empty logs.
    RegisterActionsFixture& loadSavedSet(int modelCode)
    {
        RegisterActionsFixture& registers = use(modelCode);
        registers.thermalFeed = modelCode == 'S';
        for (const auto& preset : kSet)
            registers.map().setValue(preset.first, preset.second);
        EXPECT_EQ(registers.map().saveFile("/root/UserSet1.dat"), 0);
        // Both logs are emptied after the save, so what they hold afterwards comes from the load.
        // The map still has kSet's raw values at this point, so a register that differs later was
        // changed by the load.
        registers.log.clear();
        ImageLibControl::clearLog();
        userSets()._loadUserSet(registers.map(), 1);
        return registers;
    }
    UserSetArea& userSets() { return m_registers->actions.area<UserSetArea>(); }

    // Members are destroyed in reverse order, so the root declared first outlives the library and
    // the register fixture.
    TempRoot m_root;
    std::unique_ptr<RunningImageLib> m_library;
    std::unique_ptr<RegisterActionsFixture> m_registers;
};

TEST_F(UserSetAreaTest, TriggerModelPushesEverySettingInOrder)
{
    RegisterActionsFixture& registers = loadSavedSet('P');
    // The second "SPIWrite 1 41" and "SPIWrite 1 8192" must be new calls after
    // setFrameDetectorDelay, because the search has already passed the first pair. The three
    // stream qualities differ (71, 72, 73), so a mixed-up stream would show.
    expectInOrder(registers.calls(),
                  {"setJpegToSink", "setFrameRatePattern", "setFrameFactor 0", "setCapturePaused 1",
                   "setupStreams", "setCapturePaused 0",
                   // Multi-exposure control with the FPGA held, then its trigger pulse.
                   "/usr/local/bin/test_vin -x 22 -v 0", spi(1, 0x0000, 5), "/usr/local/bin/test_vin -x 22 -v 1",
                   "/usr/local/bin/test_vin -x 23 -v 1", "/usr/local/bin/test_vin -x 23 -v 0",
                   // Shot k's time at 0x1000 + k x 0x400, the tick count's high bits added.
                   "SPIWrite 1 41", "SPIWrite 1 51", "SPIWrite 1 61", "SPIWrite 1 71",
                   "SPIWrite 1 8192", "SPIWrite 1 9216", "SPIWrite 1 10240", "SPIWrite 1 11264",
                   "SPIWrite 1 20480", "SPIWrite 1 36864", "setTriggerMode 1", spi(1, 0x8000, 1),
                   "setTriggerEdge 1", "setPseudoMultishotFrames 3", "setFrameDetectorDelay",
                   // Outside the multi-exposure mode: the single exposure and gain.
                   "SPIWrite 1 41", "SPIWrite 1 8192", spi(0, 39, 2), "setQuality 0 71",
                   "setQuality 1 72", "setQuality 2 73", "SPIWrite 1 16384", spi(1, 0x7000, 3),
                   "/bin/echo 1 > /sys/class/gpio/gpio40/value\n"});
    // kSet has REG_PIP_ENABLE at 1, so the call is absent because of the model and not because of
    // the set's value.
    EXPECT_FALSE(contains(registers.calls(), "setPipEnabled")) << "PIP is the dual model's";
    // The set holds 0x2007D, which is 131197 in full; its low 16 bits are 0x007D, or 125, repeated
    // for all four ratios. The size is asserted first because targets[0] is read next.
    const auto targets = ImageLibControl::calls("img_set_ae_target_ratio");
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].arguments, "ratio=[125,125,125,125] mask=0xffff") << "the set's target, its low 16 bits";
    // The white balance mode is wanted twice, and the second call has to follow img_enable_awb.
    // This log is separate from registers.calls(), so the order between the two logs is not
    // compared.
    expectInOrder(library(), {"img_set_ae_target_ratio", "img_enable_ae", "img_set_awb_mode mode=10",
                              "img_set_color_saturation", "img_set_sharpening_strength",
                              "img_set_awb_custom_gain", "img_enable_awb", "img_set_awb_mode mode=10",
                              "amba_img_dsp_set_rgb_to_yuv_matrix"});
    // The saved values were 0, 0 and 40; the load replaces them in the map with a usable format,
    // baud rate and scale.
    EXPECT_EQ(registers.word(REG_PIXEL_FORMAT), kPixelFormatYuv420);
    EXPECT_EQ(registers.word(REG_UART_BAUD_RATE), 115200u);
    EXPECT_EQ(registers.word(REG_COLOR_MATRIX_SCALE), 100u);
    EXPECT_EQ(registers.word(REG_USER_ACCOUNT), 1u) << "no account, and the set's 1 is kept";
}

TEST_F(UserSetAreaTest, ZoomModelAlsoMovesTheLensAndSetsTheIrisAgainLater)
{
    // The stepped clock has to be in place before the load starts the delayed iris, so that its 10
    // s wait ends by advanceMs and not by real time.
    platform::SteppedClock clock;
    platform::ScopedClock useClock(clock);
    // The index 4 selects LensPreset04. Its four numbers appear below as zoom 11, focus 22, focus
    // offset 33 and iris 44.
    m_root.write("/root/CurLensPreset", "4");
    m_root.write("/root/LensPreset04", "11 22 33 44");
    RegisterActionsFixture& registers = loadSavedSet('Q');
    expectInOrder(registers.calls(), {"setupStreams", "setTriggerMode 1", "setQuality 2 73",
                                      "setFilterOutput", "setFocusOffset 33", "setZoomFocus 11 22",
                                      "setIris 44", "/bin/echo 1 > /sys/class/gpio/gpio40/value\n"});
    EXPECT_EQ(registers.word(REG_LENS_PRESET_INDEX), 4u);
    EXPECT_EQ(registers.word(REG_LENS_PRESET_CURRENT), 4u);

    // A second load does not start a second delayed iris.
    registers.map().setValue(REG_IRIS, 55);
    userSets()._loadUserSet(registers.map(), 1);
    // The clock may be advanced only once the iris thread sleeps on it. The log is cleared after
    // that too, which drops the immediate setIris calls of both loads.
    ASSERT_TRUE(eventually([&] { return clock.sleepers() > 0; }));
    registers.log.clear();
    // The register changes while the thread sleeps, so a final "setIris 66" shows that the value
    // is read on waking and not when the load ran.
    registers.map().setValue(REG_IRIS, 66);
    clock.advanceMs(10000);
    ASSERT_TRUE(eventually([&] { return contains(registers.calls(), "setIris"); }));
    userSets().stopDelayedIris();
    // Compares the whole log: a second delayed thread would have added another setIris. The stop
    // comes first so that no iris thread is left to write to the log during the comparison.
    EXPECT_EQ(registers.calls(), Calls{"setIris 66"});
}

TEST_F(UserSetAreaTest, StopEndsAPendingDelayedIrisAtOnce)
{
    RegisterActionsFixture& registers = loadSavedSet('Q');
    // This case runs on real time, so the 10 s delay cannot have passed yet and the cleared log
    // loses only the load's own calls.
    registers.log.clear();
    EXPECT_TRUE(eventually([] { return threadsNamed("iris") == 1; })) << "the load started the delayed iris";
    const auto before = std::chrono::steady_clock::now();
    userSets().stopDelayedIris();
    // Far under the iris's 10 s delay, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    // Checked without polling: the thread must already be gone when stopDelayedIris returns.
    EXPECT_EQ(threadsNamed("iris"), 0u);
    EXPECT_FALSE(contains(registers.calls(), "setIris"));
}

TEST_F(UserSetAreaTest, DualModelPushesPipWindowsAndThermalRangeButNoTrigger)
{
    RegisterActionsFixture& registers = loadSavedSet('S');
    expectInOrder(registers.calls(), {"setFrameFactor 0", "setPipEnabled 1", "getVideoProc 2 1 2",
                                      "getVideoProc 2 1 1", "setThermalRange", "startFeed", "setupStreams",
                                      spi(0, 39, 2), "setQuality 0 71"});
    // kSet asks for trigger mode 1 and multi-exposure control 5, so these calls are missing
    // because of the model. The space after "SPIWrite 1 0 " ends the address, which limits the
    // match to address 0.
    for (const char* trigger : {"setTriggerMode", "/usr/local/bin/test_vin -x 22", "SPIWrite 1 36864",
                                "SPIWrite 1 0 ", "setPseudoMultishotFrames"})
        EXPECT_FALSE(contains(registers.calls(), trigger)) << trigger;
    EXPECT_EQ(registers.word(streamRegister(REG_STREAM_ENABLE, 3)), 1u);
    EXPECT_TRUE(registers.needUpdateVideoFormat) << "the next acquisition start applies the format";
}

TEST_F(UserSetAreaTest, SavedSetComesBackOnLoadAndAfterARestart)
{
    // A pointer is used because the restart below replaces the fixture, and a reference could not
    // be pointed at the new one.
    RegisterActionsFixture* registers = &use('P');
    registers->write(REG_SATURATION, 91);
    registers->write(REG_USER_SET_SELECTOR, 1);
    registers->write(REG_USER_SET_SAVE, 1);
    struct stat info {};
    ASSERT_EQ(::stat(m_root.file("/root/UserSet1.dat").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, static_cast<off_t>(RegisterMap::kImageSize));

    // Overwriting 91 with 10 means that the 91 seen after the load must have come from the file.
    registers->write(REG_SATURATION, 10);
    registers->write(REG_USER_SET_LOAD, 1);
    EXPECT_EQ(registers->word(REG_SATURATION), 91u);
    EXPECT_EQ(m_root.read("/root/CurUserSetIdx.dat"), "") << "a load leaves the start's set alone";

    registers->write(REG_CUR_USER_SET, 1);
    EXPECT_EQ(m_root.read("/root/CurUserSetIdx.dat"), "1");
    // The new map starts from factory values while the files remain, so loading currentIndex()
    // here plays the part of the camera's start.
    registers = &use('P');
    ASSERT_EQ(UserSetArea::currentIndex(), 1);
    userSets()._loadUserSet(registers->map(), UserSetArea::currentIndex());
    EXPECT_EQ(registers->word(REG_SATURATION), 91u);

    // The factory set, and a set without a file, both give the model's defaults.
    const uint32_t factory = createRegisterMap('P', 0)->getValue(REG_SATURATION);
    // Set 2 was not saved in this case, so it stands for a set without a file. The log is cleared
    // on each pass so that the GPIO call proves this very load pushed its values.
    for (uint32_t set : {0u, 2u}) {
        registers->write(REG_USER_SET_SELECTOR, set);
        registers->log.clear();
        registers->write(REG_USER_SET_LOAD, 1);
        EXPECT_EQ(registers->word(REG_SATURATION), factory) << set;
        EXPECT_TRUE(contains(registers->calls(), "/bin/echo 0 > /sys/class/gpio/gpio40/value")) << set;
    }
}

TEST_F(UserSetAreaTest, AccountsRaiseTheSetsUserAccountAndStartMirrorsTheFile)
{
    // A load only raises the set's value when the list holds an account; the start's
    // refresh then mirrors whether the account file opens, whatever the set held.
    enum class File { Missing, Empty, OneAccount };
    struct Case {
        const char* what;
        uint32_t saved;
        File file;
        uint32_t afterLoad;
        uint32_t afterStart;
    };
    const Case cases[] = {
        {"no file, set 0", 0, File::Missing, 0, 0},
        {"no file, set 1", 1, File::Missing, 1, 0},
        {"an account, set 0", 0, File::OneAccount, 1, 1},
        {"an empty file, set 0", 0, File::Empty, 0, 1},
        {"an empty file, set 1", 1, File::Empty, 1, 1},
    };
    // The cases share one root, so each pass removes the account file before preparing its own.
    // For an empty file with set 0, the load leaves 0 because there is no account, and the refresh
    // then gives 1 because the file opens.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(m_root.file(UserManager::kUserFile).c_str());
        if (c.file == File::Empty)
            m_root.write(UserManager::kUserFile, "");
        if (c.file == File::OneAccount) {
            ASSERT_EQ(UserManager::addUser("admin", "", 0), 0);
        }
        RegisterActionsFixture& registers = use('P');
        registers.map().setValue(REG_USER_ACCOUNT, c.saved);
        ASSERT_EQ(registers.map().saveFile("/root/UserSet1.dat"), 0);
        // 7 is neither expected result, so a load that left the register alone would be noticed.
        registers.map().setValue(REG_USER_ACCOUNT, 7);
        userSets()._loadUserSet(registers.map(), 1);
        EXPECT_EQ(registers.word(REG_USER_ACCOUNT), c.afterLoad);
        userSets().refreshUserAccount(registers.map());
        EXPECT_EQ(registers.word(REG_USER_ACCOUNT), c.afterStart);
    }
}

TEST_F(UserSetAreaTest, CurrentSetFileOutsideTheSetsMeansTheFactorySet)
{
    // "7" and "-1" lie outside 0 to 3 and "x" is no number, so all three fall back to 0; "3" is
    // the highest index accepted.
    for (const char* text : {"7", "-1", "x", "3"}) {
        m_root.write("/root/CurUserSetIdx.dat", text);
        EXPECT_EQ(UserSetArea::currentIndex(), std::string(text) == "3" ? 3 : 0) << text;
    }
}

TEST_F(UserSetAreaTest, SelectorTakesOnlyTheFactoryAndTheThreeUserSets)
{
    RegisterActionsFixture& registers = use('P');
    registers.write(REG_USER_SET_SELECTOR, 0);
    registers.write(REG_USER_SET_SAVE, 1);
    EXPECT_FALSE(platform::fileExists(m_root.file("/root/UserSet0.dat"))) << "the factory set is never written";

    // Selecting 3 first gives the refused writes a value to leave unchanged, and the later save
    // must then go to UserSet3.dat.
    registers.write(REG_USER_SET_SELECTOR, 3);
    // Registers are unsigned 32-bit words, so -1 arrives as 0xFFFFFFFF and INT32_MIN as
    // 0x80000000. 4 is the first value above the range.
    for (int32_t refused : {4, 100, -1, INT32_MIN}) {
        EXPECT_EQ(registers.write(REG_USER_SET_SELECTOR, static_cast<uint32_t>(refused)), -1) << refused;
        EXPECT_EQ(registers.word(REG_USER_SET_SELECTOR), 3u) << refused;
    }
    registers.write(REG_USER_SET_SAVE, 1);
    EXPECT_TRUE(platform::fileExists(m_root.file("/root/UserSet3.dat")));
    EXPECT_FALSE(platform::fileExists(m_root.file("/root/UserSet4.dat")));
    EXPECT_FALSE(platform::fileExists(m_root.file("/root/UserSet100.dat")));
}

TEST_F(UserSetAreaTest, SaveThatCannotCompleteLeavesTheOldSet)
{
    RegisterActionsFixture& registers = use('P');
    registers.write(REG_SATURATION, 91);
    registers.write(REG_USER_SET_SELECTOR, 1);
    registers.write(REG_USER_SET_SAVE, 1);
    const std::string saved = m_root.read("/root/UserSet1.dat");
    ASSERT_EQ(saved.size(), RegisterMap::kImageSize);

    // The new image's temporary file cannot be made: the save stops before the rename.
    ASSERT_EQ(::mkdir(m_root.file("/root/UserSet1.dat.tmp").c_str(), 0755), 0);
    registers.write(REG_SATURATION, 5);
    EXPECT_EQ(registers.write(REG_USER_SET_SAVE, 1), RegisterAccess::kNotSaved) << "the writer is told";
    EXPECT_EQ(m_root.read("/root/UserSet1.dat"), saved);
    // The register holds 5 by now and the selector is still 1, so reading 91 shows that the old
    // file is intact and can still be loaded.
    registers.write(REG_USER_SET_LOAD, 1);
    EXPECT_EQ(registers.word(REG_SATURATION), 91u);

    // The same for the set the next start loads.
    registers.write(REG_CUR_USER_SET, 1);
    ASSERT_EQ(::mkdir(m_root.file("/root/CurUserSetIdx.dat.tmp").c_str(), 0755), 0);
    EXPECT_EQ(registers.write(REG_CUR_USER_SET, 2), RegisterAccess::kNotSaved);
    EXPECT_EQ(UserSetArea::currentIndex(), 1);
}

TEST_F(UserSetAreaTest, SaveWritesWithoutHoldingTheMapAndReportsAFailedWrite)
{
    // The temporary file is a FIFO that nobody drains yet: the save blocks in its write
    // as a slow flash would, and the fsync that follows fails as on a bad medium.
    RegisterActionsFixture& registers = use('P');
    registers.write(REG_SATURATION, 91);
    registers.write(REG_USER_SET_SELECTOR, 1);
    const std::string temporary = m_root.file("/root/UserSet1.dat.tmp");
    // Opening a FIFO for writing waits for a reader, so the save has to run on its own thread
    // while this one opens the other end.
    ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0);

    auto save = std::async(std::launch::async, [&] { return registers.write(REG_USER_SET_SAVE, 1); });
    const int reader = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC); // once the save opened it
    ASSERT_GE(reader, 0);
    auto other = std::async(std::launch::async, [&] { return registers.write(REG_SATURATION, 5); });
    // Nothing has been read from the FIFO yet, so a save that held the map while writing would
    // keep this write waiting. It is an EXPECT because returning here would leave the future's
    // destructor waiting for a save that nobody drains.
    EXPECT_EQ(other.wait_for(std::chrono::seconds(2)), std::future_status::ready)
        << "a register write waited for the save's file write";

    std::string image;
    char chunk[8192];
    // read gives 0 once the save closes its end, so the loop collects the whole image however it
    // was split into chunks.
    for (ssize_t got; (got = ::read(reader, chunk, sizeof(chunk))) > 0;)
        image.append(chunk, static_cast<size_t>(got));
    ::close(reader);
    EXPECT_LT(save.get(), 0) << "a save that could not complete is reported";
    EXPECT_EQ(other.get(), 0);
    ASSERT_EQ(image.size(), RegisterMap::kImageSize);
    uint32_t saturation = 0;
    // A register's byte offset in the image is its address minus kCameraBase. The value is copied
    // out with memcpy because the string's bytes carry no alignment guarantee for a uint32_t.
    std::memcpy(&saturation, &image[REG_SATURATION - RegisterMap::kCameraBase], sizeof(saturation));
    EXPECT_EQ(saturation, 91u) << "the image as it was when the save began";
    // The failed save must not have renamed its temporary file to the set's name.
    EXPECT_FALSE(platform::fileExists(m_root.file("/root/UserSet1.dat")));
}

} // namespace
