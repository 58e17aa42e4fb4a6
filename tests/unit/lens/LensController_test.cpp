// The lens controller against the simulated lens: initialisation, homing, moves and their
// step rules, focus offset, iris, filter drive, a dead home sensor, failures and clean-up.
#include "lens/LensSandbox.h"
#include "support/CapturedStdout.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <vector>

namespace {

using sim::LensControl;

// Gives an axis's recorded steps as signed micro-steps, positive towards increasing positions.
// `from` is an index into the simulator's step log: a caller that saves the log's size before a
// move and passes it here sees that move alone, without the homing steps recorded earlier.
std::vector<int> signedSteps(int axis, size_t from = 0)
{
    std::vector<int> result;
    const std::vector<sim::LensStep> steps = LensControl::steps(axis);
    for (size_t i = from; i < steps.size(); ++i)
        result.push_back(steps[i].increasing ? steps[i].microSteps : -steps[i].microSteps);
    return result;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

using LensInitialize = LensSandbox;

// Compares the log of bus writes, in order, with the complete register set-up. Chips 1 and 2 get
// 18 writes each and chip 3 gets 5, so the first 41 entries are fixed. A change in the order or
// number of set-up writes has to be made here too.
TEST_F(LensInitialize, SetsUpLinesBusAndDrivers)
{
    m_root.write("/root/motor_VIS.csv", lineFor(0, 0, 0, 0));
    CapturedStdout capture;
    ASSERT_EQ(m_lens->Initialize(), 0);
    const std::string output = capture.take();
    EXPECT_TRUE(contains(output, "LensController::Initialize()"));
    EXPECT_TRUE(contains(output, "SPI mode: 3"));
    EXPECT_TRUE(contains(output, "bitsPerWord: 8"));
    EXPECT_TRUE(contains(output, " SPI speed: 200000"));
    EXPECT_FALSE(contains(output, "ERROR"));
    EXPECT_TRUE(LensControl::lsbFirst());
    // The sandbox seeds each direction file with "in" and each value file with "0", so "out" here
    // and "1" below can come only from Initialize(). Comparing prefixes leaves anything after
    // them, such as a line end, out of the check.
    EXPECT_EQ(m_root.read("/sys/class/gpio/gpio91/direction").substr(0, 3), "out");
    EXPECT_EQ(m_root.read("/sys/class/gpio/gpio94/value").substr(0, 1), "1") << "drivers out of reset";
    EXPECT_EQ(m_root.read("/sys/class/gpio/gpio96/direction").substr(0, 3), "in\n");
    EXPECT_EQ(m_lens->tableRows(), 1u);
    EXPECT_TRUE(m_lens->running());

    std::vector<sim::LensWrite> expected;
    for (int chip = 1; chip <= 2; ++chip) {
        // Register 0x2A is the one place where the set-up of chips 1 and 2 differs; the other 17
        // writes are the same for both.
        const uint16_t x2a = chip == 1 ? 0x08FC : 0x00C3;
        for (auto w : std::vector<std::pair<uint8_t, uint16_t>>{
                 {0x0B, 0x0480}, {0x0B, 0x0480}, {0x0A, 0x0400}, {0x00, 0x0200}, {0x01, 0x808A},
                 {0x02, 0x64F0}, {0x03, 0}, {0x04, 0x7E47}, {0x05, 0x0104}, {0x06, 0}, {0x07, 0},
                 {0x08, 0}, {0x09, 0}, {0x23, 0xE0E0}, {0x28, 0xE0E0}, {0x25, 0x00C3}, {0x2A, x2a},
                 {0x21, 0x0087}})
            expected.push_back({chip, w.first, w.second});
    }
    // Chip 3 gets just the last five registers of the sequence, with the same values as chip 2.
    for (auto w : std::vector<std::pair<uint8_t, uint16_t>>{
             {0x23, 0xE0E0}, {0x28, 0xE0E0}, {0x25, 0x00C3}, {0x2A, 0x00C3}, {0x21, 0x0087}})
        expected.push_back({3, w.first, w.second});
    const std::vector<sim::LensWrite> writes = LensControl::writes();
    // The log may be longer than the expected list, as the motor thread is already running by now;
    // the loop compares the leading entries alone.
    ASSERT_GE(writes.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(writes[i].chip, expected[i].chip);
        EXPECT_EQ(writes[i].reg, expected[i].reg);
        EXPECT_EQ(writes[i].value, expected[i].value);
    }
    EXPECT_EQ(LensControl::strayTransfers(), 0u) << "every frame reached exactly one chip";
}

// The table is loaded after the bus and the thread are up, so -3 leaves a controller that still
// works. Other tests rely on this: they skip writing a table and expect -3 where table targets
// don't matter.
TEST_F(LensInitialize, MissingTableGivesMinusThreeWithTheThreadRunning)
{
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(m_lens->Initialize(), -3);
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(output, "[LensController] Failed to load motor setting file."));
    runTicks(2);
    // Targets then follow from zero entries.
    m_lens->setZoomFocus(3, 4);
    // A target is a fixed base minus the table entry, plus the offset for focus. With entries of
    // zero the bare bases remain: -486 for focus and 1712, -150 and 198 for the three zoom axes.
    EXPECT_EQ(m_lens->target(0), -486);
    EXPECT_EQ(m_lens->target(1), 1712);
    EXPECT_EQ(m_lens->target(2), -150);
    EXPECT_EQ(m_lens->target(3), 198);
}

// Unlike a missing table, a missing line ends Initialize() early: no motor thread is left running
// and no SPI device stays open.
TEST_F(LensInitialize, MissingGpioLineGivesMinusOneAndReleasesTheOthers)
{
    ASSERT_EQ(std::system(("rm -rf '" + m_root.file("/sys/class/gpio/gpio97") + "'").c_str()), 0);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(m_lens->Initialize(), -1);
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(output, "gpio_open: Can't open direction sys file!"));
    EXPECT_TRUE(contains(output, "Failed to init gpio."));
    EXPECT_FALSE(m_lens->running());
    EXPECT_EQ(LensControl::openDevices(), 0);
}

// Neither bus failure changes the return value: Initialize() still gives 0 and the motor thread
// runs, so the printed message is the sign of trouble that a caller gets.
TEST_F(LensInitialize, BusFailuresAreReportedAndInitializeGoesOn)
{
    struct Case {
        bool removeDevice;
        const char* message;
    };
    for (const Case& c : {Case{true, "Error - Could not open SPI device"},
                          Case{false, "Could not set SPIMode (WR)...ioctl fail"}}) {
        SCOPED_TRACE(c.message);
        // The assignment destroys the previous round's controller, which closes its bus before
        // this round removes the device or makes its configuration fail.
        m_lens = std::make_unique<LensController>();
        if (c.removeDevice)
            ::unlink(m_root.file("/dev/spidev2.0").c_str());
        LensControl::failConfiguration(!c.removeDevice);
        // Without a table the result would be -3, which would hide whether the bus failure itself
        // changed it.
        m_root.write("/root/motor_VIS.csv", lineFor(0, 0, 0, 0));
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(m_lens->Initialize(), 0);
        const std::string output = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(contains(output, c.message));
        // With the device gone the register writes fail as well, whereas after a failed mode
        // setting they still go through, so this message must appear in the first case and be
        // absent in the second.
        EXPECT_EQ(contains(output, "ERROR: SPI write"), c.removeDevice);
        EXPECT_TRUE(m_lens->running());
        LensControl::failConfiguration(false);
        // Puts the device file back, since the next round needs it to open before its
        // configuration can fail.
        m_root.write("/dev/spidev2.0", "");
    }
}

// The tick after the second call shows that a motor thread is running again. Initialize() starts
// no homing by itself, so the lens remains uncalibrated.
TEST_F(LensInitialize, SecondInitializeReplacesTheFirst)
{
    m_root.write("/root/motor_VIS.csv", lineFor(0, 0, 0, 0));
    ASSERT_EQ(m_lens->Initialize(), 0);
    runTicks(1);
    ASSERT_EQ(m_lens->Initialize(), 0);
    EXPECT_EQ(LensControl::openDevices(), 1) << "the first bus was closed";
    runTicks(1);
    EXPECT_FALSE(m_lens->calibrated());
}

using LensHoming = LensSandbox;

// Every axis from a start off its sensor, on it, or at its edge ends at the sensor's edge.
TEST_F(LensHoming, EveryAxisFindsItsSensorEdge)
{
    const int starts[][LensController::kAxes] = {
        {200, 300, -250, 120, -40},
        {-6, -3, 9, -1, 2},  // on the sensor already
        {0, 0, 0, 0, 0},
        {1, 1, -1, 1, -1},
    };
    for (const auto& start : starts) {
        SCOPED_TRACE(start[0]);
        LensControl::reset();
        m_lens = std::make_unique<LensController>();
        for (int axis = 0; axis < LensController::kAxes; ++axis)
            LensControl::placeAxis(axis, start[axis]);
        // Homing needs no motor table, so the -3 for the missing one is expected here.
        ASSERT_EQ(m_lens->Initialize(), -3);
        CapturedStdout capture;
        m_lens->resetAll();
        m_lens->setIris(0); // the first only homes the iris
        // lensIdle() looks at the first kLensAxes axes, so the iris, axis 4, is waited for by its
        // own state.
        const bool done = runUntil([&] { return lensIdle() && m_lens->state(4) == LensController::Idle; });
        const std::string output = capture.take();
        ASSERT_TRUE(done);
        EXPECT_TRUE(contains(output, "[LensController] Resetting position..."));
        EXPECT_TRUE(contains(output, "[0] Status=3"));
        EXPECT_TRUE(contains(output, "[4] Status=2"));
        EXPECT_TRUE(contains(output, "[LensController] Reset done [1] Error = "));
        for (int axis = 0; axis < LensController::kAxes; ++axis) {
            SCOPED_TRACE(axis);
            // Both counts have to be zero: position() is the controller's own bookkeeping, while
            // positionMicroSteps() is where the simulated lens really stands. Homing that stopped
            // beside the edge would satisfy the first and fail the second.
            EXPECT_EQ(m_lens->position(axis), 0);
            EXPECT_EQ(LensControl::positionMicroSteps(axis), 0);
        }
        EXPECT_TRUE(m_lens->calibrated());
        EXPECT_EQ(LensControl::collisions(), 0u);
    }
}

// Holds the sensor of axis 1 at either level, so that its edge never comes. Homing must then end
// by its tick limit, leave the lens uncalibrated and drop the move that was waiting for it.
TEST_F(LensHoming, DeadSensorEndsHomingWithinTheBound)
{
    for (int level : {0, 1}) {
        SCOPED_TRACE(level);
        LensControl::reset();
        m_lens = std::make_unique<LensController>();
        m_root.write("/root/motor_VIS.csv", lineFor(100, 200, -100, 50));
        ASSERT_EQ(m_lens->Initialize(), 0);
        LensControl::setSensorStuck(1, level);
        CapturedStdout capture;
        m_lens->setZoomFocus(0, 0);
        const uint64_t start = m_lens->ticks();
        // The extra 50 ticks let the loop run past the limit, so that an overrun is caught by the
        // tick comparison below and not just by the loop ending.
        const bool settled = runUntil([&] { return lensIdle(); }, LensController::kHomingTickLimit + 50);
        const std::string output = capture.take();
        ASSERT_TRUE(settled);
        EXPECT_LE(m_lens->ticks() - start, static_cast<uint64_t>(LensController::kHomingTickLimit + 2));
        EXPECT_TRUE(contains(output, "homing given up"));
        EXPECT_FALSE(m_lens->calibrated());
        // The stored targets are dropped: nothing moves on without a reference.
        const size_t steps = LensControl::steps(0).size();
        runTicks(5);
        EXPECT_EQ(LensControl::steps(0).size(), steps);
        EXPECT_EQ(m_lens->position(0), 0);
    }
}

using LensMove = LensSandbox;

// Moves of one axis from a start to a target, one tick's step after another.
TEST_F(LensMove, StepsFollowTheMarginRules)
{
    struct Case {
        const char* name;
        int start[4];  // focus, zoom 1, zoom 2, zoom 3
        int target[4];
        int axis;
        std::vector<int> microSteps; // signed: + towards increasing positions
    };
    const std::vector<Case> cases = {
        {"focus up, wide margins", {0, 0, 0, 0}, {100, 0, 0, 0}, 0, {192, 192, 16}},
        {"zoom 1 up at z2z1 50", {0, 1635, -515, 0}, {0, 1675, -515, 0}, 1, {64, 64, 64, 64, 64}},
        {"focus down at fz2 59", {-541, 0, 100, 0}, {-600, 0, 100, 0}, 0, {-64, -64, -64, -44}},
        {"focus down at fz2 60", {-540, 0, 100, 0}, {-600, 0, 100, 0}, 0, {-192, -48}},
        {"focus up at z3f 59", {633, 0, 0, -998}, {680, 0, 0, -998}, 0, {64, 64, 60}},
        {"zoom 2 down at z2z1 99", {0, 1735, -366, 0}, {0, 1735, -400, 0}, 2, {-64, -64, -8}},
        {"zoom 2 up at fz2 100", {0, 0, 600, 0}, {0, 0, 650, 0}, 2, {192, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LensControl::reset();
        m_lens = std::make_unique<LensController>();
        startAt(lineFor(c.start[0], c.start[1], c.start[2], c.start[3]) +
                lineFor(c.target[0], c.target[1], c.target[2], c.target[3]));
        const size_t before = LensControl::steps(c.axis).size();
        const size_t writesBefore = LensControl::writes().size();
        m_lens->setZoomFocus(1, 0);
        ASSERT_TRUE(runUntil([&] { return lensIdle(); }));
        EXPECT_EQ(signedSteps(c.axis, before), c.microSteps);
        for (int axis = 0; axis < 4; ++axis) {
            EXPECT_EQ(m_lens->position(axis), c.target[axis]);
            // The scale differs by axis: 100 focus units are 400 micro-steps at 4 a unit, while 40
            // units of zoom 1 are 320 at 8 a unit.
            EXPECT_EQ(LensControl::positionMicroSteps(axis), c.target[axis] * LensControl::microStepsPerUnit(axis));
        }
        EXPECT_EQ(LensControl::collisions(), 0u);
        // Reaching the target stops the axis: hold duty, then a step command without steps.
        const std::vector<sim::LensWrite> writes = LensControl::writes();
        ASSERT_GE(writes.size(), writesBefore + 2);
        const bool focus = c.axis == 0;
        // Focus and zoom 3 share chip 3 and are told apart by register: focus has its duty in
        // 0x28, the zoom axes in 0x23. The step command sits in the register after the duty, 0x29
        // or 0x24.
        const uint8_t duty = focus ? 0x28 : 0x23;
        int stops = 0;
        for (size_t i = writesBefore; i + 1 < writes.size(); ++i) {
            // The two writes must be neighbours in the log, duty first. Zoom 1 and zoom 2 sit on
            // the chip with their own axis number. Exactly one such pair is expected for the moved
            // axis, so an axis that repeated its stop while already idle would fail the test.
            if (writes[i].reg == duty && writes[i].value == 0xC9C9 && writes[i + 1].reg == duty + 1 &&
                writes[i + 1].value == 0x0400 && writes[i].chip == (c.axis == 0 || c.axis == 3 ? 3 : c.axis))
                ++stops;
        }
        EXPECT_EQ(stops, 1);
    }
}

// The table is filled to its last line, whose values differ from the rest, so the targets prove
// which line and focus row the clamped inputs chose: 1712 - 1000 = 712 for zoom 1 and -486 - 14 =
// -500 for focus at row 10.
TEST_F(LensMove, FirstZoomFocusHomesThenMovesAndClampsItsInputs)
{
    std::string table;
    for (int line = 0; line < LensController::kMaxRows - 1; ++line)
        table += lineFor(0, 0, 0, 0);
    table += "last,1,b,1000,0,0,0,0,0,0,0,0,0,0,0,0,14\n";
    m_root.write("/root/motor_VIS.csv", table);
    ASSERT_EQ(m_lens->Initialize(), 0);
    // Places zoom 1 above its sensor but below its target of 712, so the direction of the first
    // step tells homing from moving.
    LensControl::placeAxis(1, 50);
    m_lens->setZoomFocus(5000, 20);
    EXPECT_EQ(m_lens->zoomIndex(), LensController::kMaxRows - 1);
    EXPECT_EQ(m_lens->focusRow(), 10);
    EXPECT_EQ(m_lens->target(0), -500);
    EXPECT_EQ(m_lens->target(1), 712);
    EXPECT_EQ(m_lens->state(1), LensController::Seeking);
    // Homing first: zoom 1 goes down towards its sensor, not up towards its target.
    runTicks(1);
    // Ten units at 8 micro-steps each.
    EXPECT_EQ(signedSteps(1).at(0), -80);
    ASSERT_TRUE(runUntil([&] { return m_lens->calibrated() && lensIdle(); }));
    EXPECT_EQ(LensControl::positionMicroSteps(1), 712 * 8);
    EXPECT_EQ(LensControl::positionMicroSteps(0), -500 * 4);
}

// Client values and table entries at both ends of 32 bits: targets are computed wide and
// clamped, never wrapped, and the lens moves to them.
TEST_F(LensMove, ExtremeInputsAreComputedWideThenClamped)
{
    // Writes the same number into all 14 numeric fields: three zoom bases and eleven focus rows.
    auto line = [](int64_t value) {
        std::string text = "L,1.0,x";
        for (int field = 0; field < 14; ++field)
            text += "," + std::to_string(value);
        return text + "\n";
    };
    // Line 0 holds INT32_MIN everywhere, line 1 INT32_MAX, line 2 zeros; 2223 is no line.
    startAt(line(INT32_MIN) + line(INT32_MAX) + line(0));
    struct Case {
        const char* what;
        int offset;
        int zoom;
        int row;
        int targets[4]; // focus, zoom 1, zoom 2, zoom 3
    };
    // The sums leave 32 bits before the clamp brings them back. With the largest offset and the
    // smallest entry, focus is -486 + 2147483648 + 2147483647, which ends at the upper bound 1160.
    // With the largest offset and the largest entry the two cancel and -486 is left, a result that
    // clamping either part first would miss.
    const Case cases[] = {
        {"offset max, zero entries", INT32_MAX, 2, 0, {1160, 1712, -150, 198}},
        {"offset min, zero entries", INT32_MIN, 2, 0, {-686, 1712, -150, 198}},
        {"offset max less the largest entry", INT32_MAX, 1, 10, {-486, -505, -815, -998}},
        {"offset min less the smallest entry", INT32_MIN, 0, 0, {-486, 1735, 855, 233}},
        {"offset max less the smallest entry", INT32_MAX, 0, 5, {1160, 1735, 855, 233}},
        {"offset min less the largest entry", INT32_MIN, 1, 5, {-686, -505, -815, -998}},
        {"zoom and row below and above their ranges", 0, INT32_MIN, INT32_MAX, {1160, 1735, 855, 233}},
        {"zoom beyond the table", 0, INT32_MAX, INT32_MIN, {-486, 1712, -150, 198}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An offset is ignored while the lens moves, so each case must begin with the previous
        // move finished.
        ASSERT_TRUE(lensIdle());
        m_lens->setFocusOffset(c.offset);
        EXPECT_EQ(m_lens->focusOffset(), c.offset);
        m_lens->setZoomFocus(c.zoom, c.row);
        for (int axis = 0; axis < 4; ++axis)
            EXPECT_EQ(m_lens->target(axis), c.targets[axis]) << axis;
        ASSERT_TRUE(runUntil([&] { return lensIdle(); }));
        for (int axis = 0; axis < 4; ++axis)
            EXPECT_EQ(m_lens->position(axis), c.targets[axis]) << axis;
    }

    // One axis sent to the far end of 32 bits from the other side of 0 takes one
    // ordinary step.
    const int from = m_lens->position(0);
    // The last case leaves focus at -486, so the distance to INT32_MAX is 2147484133, more than a
    // 32-bit int can hold. A wrapped difference would turn the direction round or spoil the step
    // size.
    m_lens->setTarget(0, from < 0 ? INT32_MAX : INT32_MIN);
    runTicks(1);
    // 48 units are the 192 micro-steps of a full focus step.
    EXPECT_EQ(std::abs(m_lens->position(0) - from), 48);
}

TEST_F(LensMove, FocusOffsetOnlyWhileTheLensIsIdle)
{
    startAt(lineFor(0, 0, 0, 0) + lineFor(400, 0, 0, 0));
    m_lens->setFocusOffset(30);
    EXPECT_EQ(m_lens->focusOffset(), 30);
    EXPECT_EQ(m_lens->target(0), 30);
    m_lens->setZoomFocus(1, 0);
    // At no more than 48 units a tick the move needs about nine ticks, so the lens is certainly
    // under way after this one.
    runTicks(1);
    m_lens->setFocusOffset(-20); // ignored, offset included
    EXPECT_EQ(m_lens->focusOffset(), 30);
    EXPECT_EQ(m_lens->target(0), 430);
    ASSERT_TRUE(runUntil([&] { return lensIdle(); }));
    EXPECT_EQ(m_lens->position(0), 430);
}

// The iris has its own homing, started by the first setIris(), whose value is dropped: the target
// stays 0 although 30 was asked for. Later calls clamp the value to 0..50 and negate it, so 51
// gives -50 and -5 gives 0.
TEST_F(LensMove, IrisHomesOnTheFirstCallAndMovesOnLaterOnes)
{
    ASSERT_EQ(m_lens->Initialize(), -3);
    m_lens->setIris(30);
    EXPECT_EQ(m_lens->state(4), LensController::Seeking);
    EXPECT_EQ(m_lens->target(4), 0);
    ASSERT_TRUE(runUntil([&] { return m_lens->state(4) == LensController::Idle; }));
    EXPECT_EQ(LensControl::positionMicroSteps(4), 0);

    struct Case {
        int value;
        int target;
    };
    // INT32_MIN has no positive counterpart in 32 bits, so the value has to be clamped before its
    // sign is changed.
    const Case cases[] = {{30, -30}, {-5, 0}, {50, -50}, {51, -50}, {0, 0}, {INT32_MAX, -50}, {INT32_MIN, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const size_t before = LensControl::steps(4).size();
        m_lens->setIris(c.value);
        EXPECT_EQ(m_lens->target(4), c.target);
        ASSERT_TRUE(runUntil([&] { return m_lens->state(4) == LensController::Idle; }));
        EXPECT_EQ(LensControl::positionMicroSteps(4), c.target * 4);
        for (int step : signedSteps(4, before))
            EXPECT_LE(std::abs(step), 16);
    }
    // The iris is released, not held, when it stops.
    EXPECT_EQ(LensControl::reg(1, 0x28), 0x0000);
}

// Positions are counted from the steps sent, with no feedback from the drivers. While transfers
// fail, the controller's position therefore runs ahead of the lens, which here hasn't moved at
// all.
TEST_F(LensMove, FailedTransfersAreReportedAndTheThreadGoesOn)
{
    startAt(lineFor(0, 0, 0, 0) + lineFor(200, 0, 0, 0));
    LensControl::failTransfers(true);
    ::testing::internal::CaptureStdout();
    m_lens->setZoomFocus(1, 0);
    runTicks(3);
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(output, "ERROR: SPI write"));
    EXPECT_TRUE(m_lens->running());
    EXPECT_GT(m_lens->position(0), 0) << "the bookkeeping assumes the steps were made";
    EXPECT_EQ(LensControl::positionMicroSteps(0), 0);
    LensControl::failTransfers(false);
}

using LensFilter = LensSandbox;

// Driver 0 is chip 1 and driver 1 is chip 2; direction 1 writes 0x07FF and direction 0 writes
// 0x05FF to register 0x0A. A driver or direction outside 0 and 1 is ignored, with no write and no
// countdown. The exact write counts hold because the axes are idle throughout.
TEST_F(LensFilter, PulseDrivesOneChipAndIsReleasedAfterFifteenTicks)
{
    struct Case {
        int driver;
        int direction;
        int chip;        // 0: nothing written
        uint16_t value;
    };
    const Case cases[] = {{0, 1, 1, 0x07FF}, {1, 0, 2, 0x05FF}, {0, 0, 1, 0x05FF},
                          {2, 0, 0, 0},      {0, 2, 0, 0},      {-1, 1, 0, 0}};
    ASSERT_EQ(m_lens->Initialize(), -3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driver * 10 + c.direction);
        const size_t before = LensControl::writes().size();
        // Read before the pulse, so a tick slipping in between counts as one extra; that is why 16
        // is accepted below as well as 15.
        const uint64_t pulsedAt = m_lens->ticks();
        m_lens->pulseFilter(c.driver, c.direction);
        std::vector<sim::LensWrite> writes = LensControl::writes();
        if (c.chip == 0) {
            EXPECT_EQ(writes.size(), before);
            EXPECT_EQ(m_lens->filterCountdown(), 0);
            continue;
        }
        ASSERT_EQ(writes.size(), before + 1);
        EXPECT_EQ(writes.back().chip, c.chip);
        EXPECT_EQ(writes.back().reg, 0x0A);
        EXPECT_EQ(writes.back().value, c.value);
        // The motor thread also ticks on its own after a tick's real time, so a tick may
        // come between the pulse and the test's first step: the release is counted from
        // the tick the pulse came in.
        EXPECT_GE(m_lens->filterCountdown(), 14);
        EXPECT_TRUE(runUntil([&] { return LensControl::writes().size() > before + 1; }, 30));
        const uint64_t ticks = m_lens->ticks() - pulsedAt;
        EXPECT_GE(ticks, 15u);
        EXPECT_LE(ticks, 16u);
        writes = LensControl::writes();
        // The release goes to both chips, whichever one was pulsed, so a pulse adds three writes
        // in all.
        ASSERT_EQ(writes.size(), before + 3);
        EXPECT_EQ(writes[before + 1].chip, 1);
        EXPECT_EQ(writes[before + 2].chip, 2);
        EXPECT_EQ(writes[before + 1].value, 0x0400);
        EXPECT_EQ(writes[before + 2].value, 0x0400);
        EXPECT_EQ(LensControl::reg(c.chip, 0x0A), 0x0400);
    }
}

using LensCleanup = LensSandbox;

// The thread has to end before the drivers are switched off and the bus is closed; the six writes
// checked below must be the last on the bus, with no motor step after them.
TEST_F(LensCleanup, StopsTheThreadAndReleasesEverything)
{
    ASSERT_EQ(m_lens->Initialize(), -3);
    runTicks(1);
    ::testing::internal::CaptureStdout();
    m_lens->Cleanup();
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(output, "LensController::Cleanup"));
    EXPECT_TRUE(contains(output, "[LensController] Thread finished."));
    EXPECT_FALSE(m_lens->running());
    EXPECT_EQ(LensControl::openDevices(), 0);
    const std::vector<sim::LensWrite> writes = LensControl::writes();
    ASSERT_GE(writes.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        const sim::LensWrite& w = writes[writes.size() - 6 + i];
        // Integer division pairs the writes: entries 0 and 1 belong to chip 1, 2 and 3 to chip 2,
        // 4 and 5 to chip 3. Each chip has 0x24 cleared first, then 0x29.
        EXPECT_EQ(w.chip, static_cast<int>(i / 2) + 1);
        EXPECT_EQ(w.reg, i % 2 == 0 ? 0x24 : 0x29);
        EXPECT_EQ(w.value, 0);
    }
    EXPECT_EQ(m_root.read("/sys/class/gpio/unexport").substr(0, 2), "99") << "the iris line goes last";
    m_lens->Cleanup(); // nothing left to release
}

// A failed close is printed and Cleanup() carries on; the device still counts as closed
// afterwards.
TEST_F(LensCleanup, CloseFailureIsReportedWithoutEndingTheProcess)
{
    ASSERT_EQ(m_lens->Initialize(), -3);
    LensControl::failClose(true);
    ::testing::internal::CaptureStdout();
    m_lens->Cleanup();
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(output, "Error - Could not close SPI device"));
    EXPECT_EQ(LensControl::openDevices(), 0);
}

// Destroying the controller without calling Cleanup() must have the same effect, because a thread
// left running would go on using a deleted object.
TEST_F(LensCleanup, DestructorJoinsTheMotorThread)
{
    ASSERT_EQ(m_lens->Initialize(), -3);
    runTicks(1);
    ::testing::internal::CaptureStdout();
    m_lens.reset();
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(output, "[LensController] Thread finished."));
    EXPECT_EQ(LensControl::openDevices(), 0);
}

// A controller that was never initialised (every model but the zoom one) takes targets
// from an empty table without touching anything.
TEST(LensWithoutInitialize, TargetsFromAnEmptyTable)
{
    LensController lens;
    lens.setZoomFocus(5000, 20);
    // Both values are below their ranges; the zoom index ends at 0.
    lens.setZoomFocus(-3, -1);
    lens.setFocusOffset(10);
    lens.setIris(30);
    EXPECT_EQ(lens.target(1), 1712);
    EXPECT_EQ(lens.zoomIndex(), 0);
    // The first setZoomFocus() asks for homing, and with no motor thread to carry it out the axis
    // stays in that state.
    EXPECT_EQ(lens.state(0), LensController::Seeking);
    ModelLens still;
    // Before use() there is no controller to pass the call to, and it must simply return.
    // Afterwards calls are forwarded, which the change of the zoom index from 0 to 1 shows.
    still.setZoomFocus(5000, 20);
    still.use(&lens);
    still.setZoomFocus(1, 2);
    EXPECT_EQ(lens.zoomIndex(), 1);
}

} // namespace
