// The files of a test's camera root, by their camera paths; TempRoot and SandboxRoot make
// the root and remove it.
#pragma once

#include "platform/Root.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

class RootFiles {
public:
    const std::string& path() const { return m_path; }
    std::string file(const std::string& absolute) const { return m_path + absolute; }

    void write(const std::string& absolute, const std::string& content) const
    {
        std::ofstream(file(absolute), std::ios::binary) << content;
    }
    std::string read(const std::string& absolute) const
    {
        std::ifstream in(file(absolute), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

protected:
    // Points CAMERA_ROOT at the root; leave() gives back the one it found (the sandbox the
    // whole run has, or none), so a case leaves the process as it found it.
    void enter()
    {
        const char* before = std::getenv("CAMERA_ROOT");
        m_hadRoot = before != nullptr;
        m_rootBefore = m_hadRoot ? before : "";
        m_entered = true;
        ::setenv("CAMERA_ROOT", m_path.c_str(), 1);
        platform::reloadCameraRoot();
    }
    void leave()
    {
        if (!m_entered)
            return;
        if (m_hadRoot)
            ::setenv("CAMERA_ROOT", m_rootBefore.c_str(), 1);
        else
            ::unsetenv("CAMERA_ROOT");
        platform::reloadCameraRoot();
    }

    std::string m_path;

private:
    bool m_entered = false;
    bool m_hadRoot = false;
    std::string m_rootBefore;
};
