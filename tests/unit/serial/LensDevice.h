// The device end of the camera's serial port: a pseudo-terminal whose slave the camera
// root's /dev/ttyS1 links to. A thread takes everything the camera sends and, playing an
// external lens, answers each probe frame with the answer byte set (or stays silent).
#pragma once

#include "lens/ExternalLens.h"
#include "support/TempRoot.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

class LensDevice {
public:
    static constexpr int kSilent = -1;

    explicit LensDevice(const TempRoot& root, int answer = kSilent)
        : m_answer(answer)
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
            return;
        m_slavePath = ::ptsname(m_master);
        ::unlink(root.file("/dev/ttyS1").c_str());
        if (::symlink(m_slavePath.c_str(), root.file("/dev/ttyS1").c_str()) != 0)
            return;
        m_running = true;
        m_thread = std::thread(&LensDevice::_run, this);
    }
    ~LensDevice()
    {
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
        if (m_master >= 0)
            ::close(m_master);
    }
    LensDevice(const LensDevice&) = delete;
    LensDevice& operator=(const LensDevice&) = delete;

    bool ready() const { return m_running; }
    const std::string& slavePath() const { return m_slavePath; }
    void setAnswer(int answer) { m_answer = answer; }

    // What the camera sent so far, and the same cut into lens frames.
    std::vector<uint8_t> bytes() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    std::vector<std::vector<int>> frames() const
    {
        std::vector<std::vector<int>> out;
        const std::vector<uint8_t> all = bytes();
        for (size_t i = 0; i + sizeof(external_lens::Frame) <= all.size(); i += sizeof(external_lens::Frame)) {
            external_lens::Frame frame{all[i], all[i + 1], {all[i + 2], all[i + 3]}};
            out.push_back({frame.command, frame.index, external_lens::frameValue(frame)});
        }
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.clear();
    }
    // Waits until `count` bytes arrived; false after `timeoutMs`.
    bool waitForBytes(size_t count, int timeoutMs = 2000) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (bytes().size() < count) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // Bytes from the device to the camera.
    void send(const std::string& data) const
    {
        if (::write(m_master, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        }
    }

    // Sends, then waits until the bytes wait at the camera's end `cameraFd`: the
    // pseudo-terminal hands them on asynchronously.
    bool sendAndWait(const std::string& data, int cameraFd) const
    {
        send(data);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        int waiting = 0;
        while (::ioctl(cameraFd, FIONREAD, &waiting) == 0 && waiting < static_cast<int>(data.size())) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return waiting >= static_cast<int>(data.size());
    }

private:
    void _run()
    {
        while (m_running) {
            pollfd wait{m_master, POLLIN, 0};
            if (::poll(&wait, 1, 10) <= 0)
                continue;
            uint8_t chunk[256];
            const ssize_t got = (wait.revents & POLLIN) != 0 ? ::read(m_master, chunk, sizeof(chunk)) : -1;
            if (got <= 0) {
                // No camera has the port open (yet, or any more).
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            for (ssize_t i = 0; i < got; ++i) {
                m_received.push_back(chunk[i]);
                const size_t size = m_received.size();
                const bool frameEnd = size % sizeof(external_lens::Frame) == 0;
                if (frameEnd && m_received[size - 4] == external_lens::kProbe && m_answer != kSilent) {
                    const uint8_t answer = static_cast<uint8_t>(m_answer.load());
                    if (::write(m_master, &answer, 1) != 1) {
                    }
                }
            }
        }
    }

    std::atomic<int> m_answer;
    int m_master = -1;
    std::string m_slavePath;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<uint8_t> m_received;
};
