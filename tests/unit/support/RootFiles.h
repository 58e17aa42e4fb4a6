// The files of a test's camera root, by their camera paths; TempRoot and SandboxRoot make
// the root and remove it.
#pragma once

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
    std::string m_path;
};
