// Records the command lines the daemon runs, for tests that check what it would do to
// the camera.
#pragma once

#include "platform/Command.h"

#include <mutex>
#include <string>
#include <vector>

class CommandRecorder : public platform::CommandObserver {
public:
    CommandRecorder() { platform::setCommandObserver(this); }
    ~CommandRecorder() override { platform::setCommandObserver(nullptr); }

    void onCommand(const std::string& commandLine) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(commandLine);
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};
