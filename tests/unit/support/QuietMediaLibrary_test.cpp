// The media library every unit test gets unless it installs its own: its DSP never
// carries video, so a device service that starts its RTSP thread gets a thread that waits
// and stops at once, and no RTSP server comes up inside the unit tests.
#include "platform/Media.h"

#include <gtest/gtest.h>

namespace {

class QuietMediaLibrary : public platform::MediaLibrary {
public:
    platform::EECode gfAmbaDSPGetMode(uint32_t* mode) override
    {
        *mode = 0;
        return platform::EECode_OK;
    }
    void gfSetLogLevel(uint32_t) override {}
    void gfPreSetAllLogLevel(uint32_t) override {}
    platform::EECode gfOpenLogFile(const char*) override { return platform::EECode_OK; }
    void gfCloseLogFile() override {}
    platform::MediaEngine* CreateLWMDEngine() override { return nullptr; }
    uint32_t gfGetMaxEncodingStreamNumber() override { return 0; }
    platform::MediaLogFacility& logFacility() override { return m_facility; }

private:
    platform::MediaLogFacility m_facility;
};

class QuietMedia : public ::testing::Environment {
public:
    void SetUp() override { platform::setMediaLibrary(&m_library); }
    void TearDown() override { platform::setMediaLibrary(nullptr); }

private:
    QuietMediaLibrary m_library;
};

[[maybe_unused]] const ::testing::Environment* const g_quietMedia = ::testing::AddGlobalTestEnvironment(new QuietMedia);

} // namespace
