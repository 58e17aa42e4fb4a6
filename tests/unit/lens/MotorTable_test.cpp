// The motor table's text: fields, optional focus rows, skipped lines and the row limit.
#include "lens/LensController.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

using Rows = std::array<int, 11>;

// A line holds three leading fields, of which the second is read as a real number, then three zoom
// bases and up to eleven focus rows. Rows eight to eleven are optional: each one that is missing
// or 65535 takes the value of the row before it, filled in order. In the second case row nine
// becomes 70 from row eight, and the missing row eleven becomes 72 from row ten.
TEST(MotorTable, ReadsFieldsAndFillsOptionalFocusRows)
{
    struct Case {
        const char* line;
        Rows focus;
    };
    const Case cases[] = {
        {"a,2.5,b,10,20,30,1,2,3,4,5,6,7,8,9,10,11\n", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        // 65535 and a missing field repeat the row before.
        {"a,2.5,b,10,20,30,63,64,65,66,67,68,69,70,65535,72\n", {63, 64, 65, 66, 67, 68, 69, 70, 70, 72, 72}},
        {"a,2.5,b,10,20,30,1,2,3,4,5,6,7\r\n", {1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7}},
        // Only the optional rows repeat: a 65535 among the first seven is a value.
        {"a,2.5,b,10,20,30,65535,2,3,4,5,6,7,65535\n", {65535, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::vector<MotorTableRow> rows = parseMotorTable(c.line);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_DOUBLE_EQ(rows[0].real, 2.5);
        EXPECT_EQ(rows[0].zoom1Base, 10);
        EXPECT_EQ(rows[0].zoom2Base, 20);
        EXPECT_EQ(rows[0].zoom3Base, 30);
        EXPECT_EQ(rows[0].focus, c.focus);
    }
}

// The shortest accepted line has 13 fields: three leading ones, three zoom bases and seven focus
// rows. Skipped lines leave no gap, so a row's index counts accepted lines, not lines of text.
TEST(MotorTable, SkipsLinesWithoutCommaOrTooFewFields)
{
    const std::string text = "header without separator\n"
                             "a,1,b,1,1,1,1,1,1,1,1,1\n" // 12 fields
                             "\n"
                             "a,1,b,-5,6,7,1,2,3,4,5,6,7\n"
                             "last,1,b,8,9,10,1,2,3,4,5,6,7"; // no line end
    const std::vector<MotorTableRow> rows = parseMotorTable(text);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].zoom1Base, -5);
    EXPECT_EQ(rows[1].zoom1Base, 8);
    EXPECT_EQ(rows[1].focus[6], 7);
}

TEST(MotorTable, StopsAtTheRowLimit)
{
    std::string text;
    // Each line carries its own number as the zoom 1 base, so the last row's value shows that the
    // first kMaxRows lines are kept and the ten beyond them dropped.
    for (int i = 0; i < LensController::kMaxRows + 10; ++i)
        text += "z," + std::to_string(i) + ",b," + std::to_string(i) + ",0,0,0,0,0,0,0,0,0\n";
    const std::vector<MotorTableRow> rows = parseMotorTable(text);
    ASSERT_EQ(rows.size(), static_cast<size_t>(LensController::kMaxRows));
    EXPECT_EQ(rows.back().zoom1Base, LensController::kMaxRows - 1);
}

} // namespace
