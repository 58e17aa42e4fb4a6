// CAMERA_ROOT as a case sets it (nullptr: unset), given back as it was at the end of the
// scope: whatever root the run has, the case sees the one it states, and the case after
// it the run's again. The test roots set theirs with it; unset only for cases about the
// root itself and the simulated driver's cases without a sandbox, whose code then reads
// only the process's own state.
#pragma once

#include "platform/Root.h"

#include <cstdlib>
#include <string>

class RootSetting {
public:
    explicit RootSetting(const char* value)
    {
        const char* before = std::getenv("CAMERA_ROOT");
        m_had = before != nullptr;
        m_before = m_had ? before : "";
        if (value == nullptr)
            ::unsetenv("CAMERA_ROOT");
        else
            ::setenv("CAMERA_ROOT", value, 1);
        platform::reloadCameraRoot();
    }
    ~RootSetting()
    {
        if (m_had)
            ::setenv("CAMERA_ROOT", m_before.c_str(), 1);
        else
            ::unsetenv("CAMERA_ROOT");
        platform::reloadCameraRoot();
    }
    RootSetting(const RootSetting&) = delete;
    RootSetting& operator=(const RootSetting&) = delete;

private:
    bool m_had = false;
    std::string m_before;
};
