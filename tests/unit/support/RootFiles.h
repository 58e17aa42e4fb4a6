// The files of a test's camera root, by their camera paths; TempRoot and SandboxRoot make
// the root and remove it.
#pragma once

#include "support/RootSetting.h"

#include <fstream>
#include <iterator>
#include <optional>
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
    void enter() { m_setting.emplace(m_path.c_str()); }
    void leave() { m_setting.reset(); }

    std::string m_path;

private:
    std::optional<RootSetting> m_setting;
};
