// The RTSP service of the encoder streams: the register writes and the start of the
// device service object start, stop and restart it.
//
// The streaming thread does not serve anything yet: until the media library is wired
// in, it only waits for its run flag to be cleared, so that start, stop and restart
// already behave as they will (a stop returns once the thread has ended).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

class RTSPServer {
public:
    RTSPServer() = default;
    // Stops the thread like stop(), without the message.
    ~RTSPServer();
    RTSPServer(const RTSPServer&) = delete;
    RTSPServer& operator=(const RTSPServer&) = delete;

    // Prints the start line, then startThread().
    void start();
    // Prints the stop line; when the run flag is set, clears it and joins the thread.
    void stop();
    // stop(), start(), then the restart line.
    void restart();

    // Sets the run flag and starts the thread when the flag is clear; false (and
    // nothing done) when it was already set.
    bool startThread();

    bool running() const { return m_runFlag.load() != 0; }

private:
    void _stopThread();
    void threadStreaming();

    // Set by start, cleared by stop. A thread that ended by itself leaves it set, so a
    // later start does nothing until a stop or restart has cleared it.
    std::atomic<int> m_runFlag{0};
    std::thread m_thread;
    // Start, stop and restart come one at a time from the register writes and the
    // service start, but nothing else keeps two of them apart.
    std::mutex m_controlMutex;
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
};
