// The simulated driver end of the AAA channel.
#include "sim/NetlinkDriver.h"

#include "platform/Clock.h"
#include "platform/ThreadName.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

using platform::NetlinkAaaMessage;

namespace sim {

namespace {

int64_t nowMs()
{
    return platform::monotonicMs();
}

const char* commandName(uint32_t command)
{
    switch (command) {
    case platform::kAaaPrepare:
        return "prepare";
    case platform::kAaaStart:
        return "start";
    case platform::kAaaStop:
        return "stop";
    default:
        return "unknown";
    }
}

std::string describe(const char* what, const NetlinkAaaMessage& message)
{
    char text[160];
    std::snprintf(text, sizeof(text), "%s: length %u, command 0x%08x, status %u, port %u, kind %u, direction %u", what,
                  message.header.length, message.payload.command, message.payload.status, message.payload.port,
                  message.payload.kind, message.payload.direction);
    return text;
}

} // namespace

NetlinkDriver& NetlinkDriver::instance()
{
    // Never destroyed: the daemon's AAA thread may still receive while the process exits.
    static NetlinkDriver* const driver = new NetlinkDriver();
    return *driver;
}

NetlinkDriver::~NetlinkDriver()
{
    std::lock_guard<std::mutex> service(m_serviceMutex);
    stopService();
}

// A session request reads establishStatus, autoStart and autoStartDelayMs when it is handled;
// answerTimeoutMs is read each time the automatic sequence sends a command.
void NetlinkDriver::configure(const NetlinkDriverConfig& config)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config = config;
}

NetlinkDriverConfig NetlinkDriver::config() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_config;
}

void NetlinkDriver::reset()
{
    std::lock_guard<std::mutex> service(m_serviceMutex);
    // The thread is joined before m_mutex is taken, because it needs that mutex to finish its
    // pass, and before m_driverFd is closed under its poll.
    stopService();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_driverFd.reset();
    // Only the number is forgotten: the daemon's channel owns this end and closes it, and its
    // later detach no longer matches.
    m_daemonFd = -1;
    m_endpointPid = 0;
    m_sessionUp = false;
    m_sessionPid = 0;
    m_autoState = AutoState::Idle;
    m_answers.clear();
    m_received.clear();
    m_problems.clear();
    m_config = NetlinkDriverConfig();
    m_receiveFailure = 0;
    m_failedReceives = 0;
    m_changed.notify_all();
}

bool NetlinkDriver::sessionUp() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sessionUp;
}

uint32_t NetlinkDriver::sessionPid() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sessionPid;
}

bool NetlinkDriver::waitSession(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The cast comes before the multiplication: 5000 ms is 5000000000 ns, more than a 32-bit int
    // holds.
    return platform::waitFor(m_changed, lock, int64_t(timeoutMs) * 1000000, [this] { return m_sessionUp; });
}

int NetlinkDriver::sendCommand(uint32_t command)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return sendCommandLocked(command);
}

// For callers that already hold m_mutex, such as handleAnswer and advanceAutoStart on the service
// thread; the mutex is not recursive, so they cannot go through sendCommand.
int NetlinkDriver::sendCommandLocked(uint32_t command)
{
    if (!m_sessionUp)
        return -ENOTCONN;
    NetlinkAaaMessage message = platform::makeNetlinkMessage(0, command, platform::kNetlinkStatusOk,
                                                             platform::kNetlinkKindAaa,
                                                             platform::kNetlinkDirectionCommand);
    return sendLocked(&message, sizeof(message));
}

// Answers to other commands stay queued for their own waiters. handleAnswer queues the replies to
// the automatic prepare and start too, so kAaaStart can be waited for without having been sent by
// the caller.
int NetlinkDriver::waitAnswer(uint32_t command, int timeoutMs, uint8_t* status)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto answer = [&] {
        return std::find_if(m_answers.begin(), m_answers.end(),
                            [command](const NetlinkAnswer& a) { return a.command == command; });
    };
    // The wait looks once more at its end: the answer may have come with the timeout.
    if (!platform::waitFor(m_changed, lock, int64_t(timeoutMs) * 1000000,
                           [&] { return answer() != m_answers.end(); }))
        return -ETIMEDOUT;
    const auto it = answer();
    if (status != nullptr)
        *status = it->status;
    m_answers.erase(it);
    return 0;
}

// The result has three ranges: negative is an errno, 0 is success, and 1 to 255 is the daemon's
// own status.
int NetlinkDriver::runCommand(uint32_t command, int timeoutMs)
{
    int rc = sendCommand(command);
    if (rc < 0)
        return rc;
    uint8_t status = 0;
    rc = waitAnswer(command, timeoutMs, &status);
    return rc < 0 ? rc : status;
}

int NetlinkDriver::removeSession(uint8_t status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return removeSessionLocked(status);
}

int NetlinkDriver::removeSessionLocked(uint8_t status)
{
    NetlinkAaaMessage message = platform::makeNetlinkMessage(0, platform::kNetlinkSessionRemove, status,
                                                             platform::kNetlinkKindSession,
                                                             platform::kNetlinkDirectionStatus);
    int rc = sendLocked(&message, sizeof(message));
    // The state changes even if the send failed, and the error is still returned. m_sessionPid
    // keeps the last pid until a new session, attach or reset.
    m_sessionUp = false;
    m_autoState = AutoState::Idle;
    m_changed.notify_all();
    return rc;
}

int NetlinkDriver::endSession(int timeoutMs)
{
    int rc = runCommand(platform::kAaaStop, timeoutMs);
    int removed = removeSession(platform::kNetlinkStatusOk);
    // A failed stop wins over a failed removal, and that wins over the stop's status: status 1
    // with a successful removal returns 1, with a removal that fails by -ENOTCONN it returns
    // -ENOTCONN.
    return rc < 0 ? rc : (removed < 0 ? removed : rc);
}

int NetlinkDriver::sendRaw(const void* bytes, size_t length, uint32_t senderPid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return sendLocked(bytes, length, senderPid);
}

void NetlinkDriver::setReceiveFailure(int error)
{
    // Stored before the wake is signalled, so a receive that poll() wakes finds the error when it
    // asks takeReceiveFailure.
    m_receiveFailure = error;
    if (error != 0)
        m_failureWake.signal();
    else
        m_failureWake.clear();
}

uint64_t NetlinkDriver::failedReceives() const
{
    return m_failedReceives;
}

// The error is left in place, so receives go on failing until setReceiveFailure(0).
// NetlinkChannel::receive returns at the first non-zero result, so one failed receive counts once.
int NetlinkDriver::takeReceiveFailure()
{
    const int error = m_receiveFailure;
    if (error != 0)
        ++m_failedReceives;
    return error;
}

int NetlinkDriver::sendLocked(const void* bytes, size_t length, uint32_t senderPid)
{
    if (!m_driverFd)
        return -ENOTCONN;
    // The sender's port id goes in front, where the daemon's end of the pair reads it.
    iovec parts[2] = {{&senderPid, sizeof(senderPid)}, {const_cast<void*>(bytes), length}};
    // One sendmsg makes one datagram of both parts: 4 bytes of port id, then the message.
    // NetlinkChannel::receive splits them the same way and subtracts the 4 from the length it
    // returns.
    msghdr header{};
    header.msg_iov = parts;
    header.msg_iovlen = 2;
    if (::sendmsg(m_driverFd.get(), &header, MSG_NOSIGNAL) < 0)
        return -errno;
    return 0;
}

std::vector<NetlinkAaaMessage> NetlinkDriver::received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

std::vector<std::string> NetlinkDriver::problems() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_problems;
}

void NetlinkDriver::problem(std::string text)
{
    std::fprintf(stderr, "[netlink driver] %s\n", text.c_str());
    m_problems.push_back(std::move(text));
}

// m_serviceMutex is held throughout, so attach, detach and reset cannot interleave. Failures
// return before stopService, leaving an earlier endpoint in service.
int NetlinkDriver::attach(uint32_t pid, int* daemonFd)
{
    std::lock_guard<std::mutex> service(m_serviceMutex);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_daemonFd >= 0 && m_endpointPid == pid)
            return -EADDRINUSE;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0)
        return -errno;
    platform::UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop) {
        const int error = errno;
        ::close(pair[0]);
        ::close(pair[1]);
        return -error;
    }

    // A channel of another pid loses its driver, as a second netlink socket would.
    stopService();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_serviceStop = std::move(stop);
    m_driverFd.reset(pair[0]);
    // The driver end is owned here; this one is only remembered as a number for detach to compare,
    // and its ownership goes to the caller through daemonFd.
    m_daemonFd = pair[1];
    m_endpointPid = pid;
    m_sessionUp = false;
    m_sessionPid = 0;
    m_autoState = AutoState::Idle;
    m_answers.clear();
    // Set before the thread starts, or serve could find it false and end at once. The new thread
    // then blocks on m_mutex until this function returns, so it reads the new descriptors.
    m_serviceRunning = true;
    m_service = std::thread(&NetlinkDriver::serve, this);
    *daemonFd = pair[1];
    return 0;
}

// A channel that another pid's attach has replaced may still close later; its descriptor no longer
// matches and the new endpoint is left alone. NetlinkChannel::close detaches before closing, so
// the number cannot have been reused.
void NetlinkDriver::detach(int daemonFd)
{
    std::lock_guard<std::mutex> service(m_serviceMutex);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (daemonFd < 0 || daemonFd != m_daemonFd)
            return;
    }
    stopService();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (daemonFd != m_daemonFd)
        return;
    // m_sessionPid, m_answers and m_received are kept and can be read after the channel has
    // closed; attach clears the first two, reset all three.
    m_driverFd.reset();
    m_daemonFd = -1;
    m_endpointPid = 0;
    m_sessionUp = false;
    m_autoState = AutoState::Idle;
    m_changed.notify_all();
}

// With m_serviceMutex held, never m_mutex: the service thread takes m_mutex.
void NetlinkDriver::stopService()
{
    // The flag ends the loop and the eventfd ends a poll that may have no timeout. serve never
    // reads the eventfd, so a write that comes before the poll still wakes it.
    m_serviceRunning = false;
    if (!m_service.joinable())
        return;
    ::eventfd_write(m_serviceStop.get(), 1);
    m_service.join();
}

void NetlinkDriver::serve()
{
    platform::nameThisThread("sim-netlink");
    // The fd stays open for the life of this thread: only attach, detach and reset close
    // it, and they join the thread first.
    int fd;
    int stop;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        fd = m_driverFd.get();
        stop = m_serviceStop.get();
    }
    uint8_t buffer[platform::kNetlinkReceiveBufferSize];
    while (m_serviceRunning) {
        // A message, the stop, or the automatic start's next step: with none of its steps
        // due the thread sleeps until something comes, as a driver does.
        int timeoutMs = -1;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_autoState != AutoState::Idle)
                timeoutMs = platform::Deadline((m_autoDeadlineMs - nowMs()) * 1000000).leftMs();
        }
        pollfd entries[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
        const int ready = ::poll(entries, 2, timeoutMs);
        if (ready > 0 && (entries[0].revents & POLLIN) != 0) {
            ssize_t length = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            // 0 is an empty datagram here, not an end of stream; handle records it and reports its
            // length.
            if (length >= 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                handle(buffer, static_cast<size_t>(length));
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // Runs after a message as well as after a timeout, so a step that fell due meanwhile, or a
        // start delay of 0, is taken in the same pass.
        advanceAutoStart();
    }
}

void NetlinkDriver::handle(const uint8_t* bytes, size_t length)
{
    NetlinkAaaMessage message;
    platform::decodeNetlinkMessage(bytes, length, &message);
    // Recorded before any check, so received() also shows broken messages, padded with zeros or
    // cut to the struct's size.
    m_received.push_back(message);
    // Both the datagram's size and the length its header claims must match; otherwise the fields
    // are not acted on.
    if (length != platform::kNetlinkMessageLength || message.header.length != platform::kNetlinkMessageLength) {
        std::string what = "message of " + std::to_string(length) + " bytes";
        problem(describe(what.c_str(), message));
        return;
    }
    // A wrong pid or port is reported, yet the message is still handled below.
    if (message.header.senderPid != m_endpointPid || message.payload.pid != m_endpointPid)
        problem(describe("message not from the bound pid", message));
    if (message.payload.port != platform::kNetlinkAaaPort)
        problem(describe("wrong port", message));

    if (message.payload.kind == platform::kNetlinkKindSession &&
        message.payload.direction == platform::kNetlinkDirectionCommand)
        handleSessionRequest(message);
    else if (message.payload.kind == platform::kNetlinkKindAaa &&
             message.payload.direction == platform::kNetlinkDirectionStatus)
        handleAnswer(message);
    else
        problem(describe("not a session request nor an AAA answer", message));
}

void NetlinkDriver::handleSessionRequest(const NetlinkAaaMessage& message)
{
    uint32_t command = message.payload.command;
    uint8_t status = platform::kNetlinkStatusOk;
    if (command == platform::kNetlinkSessionEstablish) {
        status = m_config.establishStatus;
    } else if (command != platform::kNetlinkSessionRemove) {
        problem(describe("unknown session command", message));
        return;
    }
    NetlinkAaaMessage answer = platform::makeNetlinkMessage(0, command, status, platform::kNetlinkKindSession,
                                                            platform::kNetlinkDirectionStatus);
    sendLocked(&answer, sizeof(answer));

    if (command == platform::kNetlinkSessionEstablish && status == platform::kNetlinkStatusOk) {
        m_sessionUp = true;
        m_sessionPid = message.payload.pid;
        if (m_config.autoStart) {
            m_autoState = AutoState::Delay;
            m_autoDeadlineMs = nowMs() + m_config.autoStartDelayMs;
        }
    } else {
        // Reached on removal and on a refused establishment, which therefore also ends a session
        // that was up.
        m_sessionUp = false;
        m_autoState = AutoState::Idle;
    }
    m_changed.notify_all();
}

void NetlinkDriver::handleAnswer(const NetlinkAaaMessage& message)
{
    if (!m_sessionUp)
        problem(describe("AAA answer outside a session", message));
    NetlinkAnswer answer;
    answer.command = message.payload.command;
    answer.status = message.payload.status;
    m_answers.push_back(answer);

    // Only the reply to the command being waited for moves the sequence; a stop answered meanwhile
    // is queued and the deadline keeps running.
    if (m_autoState == AutoState::AwaitPrepare && answer.command == platform::kAaaPrepare) {
        if (answer.status == platform::kNetlinkStatusOk) {
            sendCommandLocked(platform::kAaaStart);
            m_autoState = AutoState::AwaitStart;
            m_autoDeadlineMs = nowMs() + m_config.answerTimeoutMs;
        } else {
            // A driver does not start 3A that failed to prepare.
            m_autoState = AutoState::Idle;
        }
    } else if (m_autoState == AutoState::AwaitStart && answer.command == platform::kAaaStart) {
        m_autoState = AutoState::Idle;
    }
    m_changed.notify_all();
}

void NetlinkDriver::advanceAutoStart()
{
    // With the default config: session up at 0 ms, prepare at 100, and without a reply a problem
    // at 5100.
    if (m_autoState == AutoState::Idle || nowMs() < m_autoDeadlineMs)
        return;
    switch (m_autoState) {
    case AutoState::Delay:
        sendCommandLocked(platform::kAaaPrepare);
        m_autoState = AutoState::AwaitPrepare;
        m_autoDeadlineMs = nowMs() + m_config.answerTimeoutMs;
        break;
    case AutoState::AwaitPrepare:
    case AutoState::AwaitStart:
        // The state is read for the text before it becomes Idle, which also keeps the silence from
        // being reported again on the next pass.
        problem(std::string("no answer to AAA ") +
                commandName(m_autoState == AutoState::AwaitPrepare ? platform::kAaaPrepare : platform::kAaaStart));
        m_autoState = AutoState::Idle;
        break;
    case AutoState::Idle:
        break;
    }
}

} // namespace sim
