// The driver's side of the AAA channel, simulated for the host build.
//
// It answers the daemon's session requests and sends the AAA commands that the video
// driver sends on the camera. By default it behaves like the driver after the encoders
// have started: once a session is established it sends prepare and, when that is
// answered with success, start. Stop and the removal of the session come only when
// asked (endSession), which is what lets the daemon's AAA thread end.
//
// One driver per process, reached through instance(); safe from any thread.
#pragma once

#include "platform/Netlink.h"
#include "platform/WakeEvent.h"
#include "platform/UniqueFd.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

struct NetlinkDriverConfig {
    uint8_t establishStatus = platform::kNetlinkStatusOk; // answer to a session request
    bool autoStart = true;        // prepare, then start, once a session is up
    int autoStartDelayMs = 100;   // from the session answer to the prepare command
    int answerTimeoutMs = 5000;   // how long the automatic sequence waits for an answer
};

struct NetlinkAnswer {
    uint32_t command = 0;
    uint8_t status = 0;
};

class NetlinkDriver {
public:
    static NetlinkDriver& instance();
    ~NetlinkDriver();
    NetlinkDriver(const NetlinkDriver&) = delete;
    NetlinkDriver& operator=(const NetlinkDriver&) = delete;

    // Takes effect for the next session request.
    void configure(const NetlinkDriverConfig& config);
    NetlinkDriverConfig config() const;
    // Drops the endpoint and the session, forgets what was received, default config.
    void reset();

    bool sessionUp() const;
    uint32_t sessionPid() const;
    // Until a session is up: true, or false after `timeoutMs`.
    bool waitSession(int timeoutMs);

    // Sends an AAA request (kAaaPrepare, kAaaStart, kAaaStop or any other code):
    // 0, -ENOTCONN without a session, or -errno.
    int sendCommand(uint32_t command);
    // Takes the oldest answer to `command` not taken yet, waiting up to `timeoutMs`:
    // 0 with its status, or -ETIMEDOUT.
    int waitAnswer(uint32_t command, int timeoutMs, uint8_t* status = nullptr);
    // sendCommand and waitAnswer: the answer's status (0 success), or -errno.
    int runCommand(uint32_t command, int timeoutMs);
    // Tells the daemon that the session is removed; its AAA loop ends on this.
    int removeSession(uint8_t status = platform::kNetlinkStatusOk);
    // Stop (waiting for the answer), then removeSession. The stop answer's status, or
    // -errno; the session is removed either way.
    int endSession(int timeoutMs);
    // Any bytes, for the daemon's handling of broken messages; -ENOTCONN without an endpoint.
    // `senderPid` other than the kernel's 0 makes them come from another process.
    int sendRaw(const void* bytes, size_t length, uint32_t senderPid = platform::kNetlinkKernelPid);

    // While set, every receive of the daemon's channel fails at once with `error` (0: off),
    // as a socket that reports an error does.
    void setReceiveFailure(int error);
    // How many receives failed so.
    uint64_t failedReceives() const;
    // The daemon's channel asks before and after each wait: the error to fail it with, or 0.
    int takeReceiveFailure();
    // Readable while a failure is set, in the poll set of a receive that waits, so that a
    // failure set meanwhile ends the wait as the error of a real socket would.
    int receiveFailureFd() const { return m_failureWake.pollEntry().fd; }

    // Every message the daemon sent, in order.
    std::vector<platform::NetlinkAaaMessage> received() const;
    // What the daemon got wrong: malformed answers, requests of the wrong kind, silence
    // during the automatic sequence.
    std::vector<std::string> problems() const;

    // The host NetlinkChannel's ends: a socket pair whose other end the daemon owns.
    int attach(uint32_t pid, int* daemonFd);
    void detach(int daemonFd);

private:
    NetlinkDriver() = default;

    enum class AutoState { Idle, Delay, AwaitPrepare, AwaitStart };

    void serve();
    void handle(const uint8_t* bytes, size_t length);
    void handleSessionRequest(const platform::NetlinkAaaMessage& message);
    void handleAnswer(const platform::NetlinkAaaMessage& message);
    void advanceAutoStart();
    int sendLocked(const void* bytes, size_t length, uint32_t senderPid = platform::kNetlinkKernelPid);
    int sendCommandLocked(uint32_t command);
    int removeSessionLocked(uint8_t status);
    void stopService();
    void problem(std::string text);

    std::mutex m_serviceMutex;  // starting and stopping the service thread
    mutable std::mutex m_mutex; // everything else
    std::condition_variable m_changed;
    NetlinkDriverConfig m_config;
    platform::UniqueFd m_driverFd;
    int m_daemonFd = -1;
    uint32_t m_endpointPid = 0;
    bool m_sessionUp = false;
    uint32_t m_sessionPid = 0;
    AutoState m_autoState = AutoState::Idle;
    int64_t m_autoDeadlineMs = 0;
    std::deque<NetlinkAnswer> m_answers;
    std::vector<platform::NetlinkAaaMessage> m_received;
    std::vector<std::string> m_problems;
    std::thread m_service;
    std::atomic<bool> m_serviceRunning{false};
    platform::UniqueFd m_serviceStop;  // an eventfd: written when the service thread is to end
    std::atomic<int> m_receiveFailure{0};
    platform::WakeEvent m_failureWake;
    std::atomic<uint64_t> m_failedReceives{0};
};

} // namespace sim
