// What every case starts from, whatever ran before it in the same process: the log's rate
// limit holds no repeats of an earlier case (a line a case expects is never cut as one
// more of the lines the case before wrote from the same place).
#include "log/Log.h"

#include <gtest/gtest.h>

namespace {

class FreshLog : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override { dlog::resetRateLimit(); }
};

[[maybe_unused]] const bool g_freshLog = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshLog);
    return true;
}();

} // namespace
