// The RTSP service of the encoder streams: the register writes and the start of the
// device service object start, stop and restart it.
//
// The media library holds the whole RTSP server. The streaming thread waits until the DSP
// carries video, creates the library's engine, builds one streaming pipeline per encoder
// stream, named "stream1", "stream2" and so on, runs the engine until the server is stopped
// and tears it down again. Failures of the library end the run with a report through the
// library's log facility; the daemon goes on without RTSP until the next start.
#pragma once

#include "platform/Media.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// The file that the library's error and assertion reports name.
inline constexpr const char* kRtspReportFile = __FILE__;

class RTSPServer {
public:
    // The most streams served.
    static constexpr uint32_t DMaxStreamNumber = 16;
    // How often the thread looks for the DSP: the driver tells no one when its mode
    // changes.
    static constexpr int64_t kDspPollMs = 500;

    RTSPServer() = default;
    // Stops the thread like stop(), without the message.
    ~RTSPServer();
    RTSPServer(const RTSPServer&) = delete;
    RTSPServer& operator=(const RTSPServer&) = delete;

    // Prints the start line, then starts the thread when the run flag is clear. False
    // when the system could not create the thread: the flag stays clear and the daemon
    // goes on without RTSP.
    bool start();
    // Prints the stop line; when the run flag is set, clears it and joins the thread.
    void stop();
    // The stop steps, then the start steps, then the restart line: one operation, so that
    // no other start or stop comes between its halves. False as start() is.
    bool restart();

    // Sets the run flag and starts the thread when the flag is clear; false (and
    // nothing done) when it was already set or the thread could not be created.
    bool startThread();

    bool running() const { return m_runFlag.load() != 0; }

private:
    // True when the thread runs (already, or now); false when it could not be created.
    bool _startThread();
    void _stopThread();
    void threadStreaming();
    int __test_rtsp_streaming(platform::MediaEngine* engine);
    // Waits up to `ms` for the run flag to be cleared; true while it is still set.
    bool _waitWhileRunning(int64_t ms);
    // Waits for as long as the run flag stays set.
    void _waitForStop();

    // Set by start, cleared by stop. A thread that ended by itself leaves it set, so a
    // later start does nothing until a stop or restart has cleared it.
    std::atomic<int> m_runFlag{0};
    std::thread m_thread;
    // Start, stop and restart come from the pipe, GVCP and heartbeat threads and from the
    // service start: each runs whole under this lock.
    std::mutex m_controlMutex;
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
};
