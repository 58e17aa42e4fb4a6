// Standard output of a stretch of a case, through GoogleTest's capture. Only one capture
// may be open in the process, and a second one aborts the whole run: this one ends with
// the object, so a case stopped by a failed assertion leaves none behind.
#pragma once

#include <gtest/gtest.h>

#include <string>

class CapturedStdout {
public:
    CapturedStdout() { ::testing::internal::CaptureStdout(); }
    ~CapturedStdout() { take(); }
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;

    // What was written since the capture began; it ends there (a later call gives "").
    std::string take()
    {
        if (!m_open)
            return std::string();
        m_open = false;
        return ::testing::internal::GetCapturedStdout();
    }

private:
    bool m_open = true;
};
