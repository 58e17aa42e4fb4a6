// The AAA netlink session: the thread, the message handling and 3A start and stop.
#define DLOG_CATEGORY dlog::Category::Control
#include "aaa/AaaSession.h"

#include "aaa/AaaPrepare.h"
#include "aaa/ImageLibGate.h"
#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/Iav.h"
#include "platform/ThreadName.h"
#include "platform/WakeEvent.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

// Never destroyed, like everything the AAA thread uses: a daemon that exits without
// stopping the thread must not pull the channel from under it.
platform::NetlinkChannel& g_netlinkSocket = *new platform::NetlinkChannel();
// Set from the driver's session answers in handleSessionStatus; once it is 0, the receive loop of
// check_iav_work ends.
std::atomic<int> g_sessionUp{0};
// The driver descriptor while the AAA thread has it open, otherwise -1. The tuning thread is given
// its address, so it can follow a later reopening.
std::atomic<int> g_aaaFd{-1};
// Stays set when 3A stops, so that the next start does not create a second tuning thread.
std::atomic<bool> g_tuningThread{false};
TuningThreadParams& g_tuningParams = *new TuningThreadParams();

namespace {

using platform::NetlinkAaaMessage;
using platform::videoDriver;

// How long a receive waits before the thread looks at its run flag again when it has no
// stop event to sleep on, and how long it rests after a receive error before it tries
// again.
constexpr int kReceivePollMs = 100;
constexpr int kReceiveErrorPauseMs = 10;

// Cleared by stopRunningThread, and by the thread itself when its own preparation or start fails.
std::atomic<bool> s_running{false};
// Signalled with s_running cleared, so that the thread, asleep until the driver speaks,
// ends at once; cleared before the next thread starts.
const platform::WakeEvent& s_stopWake = *new platform::WakeEvent();

// Allocated on first use and never freed, so it stays usable by a thread still running while the
// process exits. The accessors below do the same.
std::mutex& threadMutex()
{
    static std::mutex* const mutex = new std::mutex();
    return *mutex;
}
// The slot of the AAA thread that runs, under threadMutex.
std::thread* s_current = nullptr;

std::mutex& starterMutex()
{
    static std::mutex* const mutex = new std::mutex();
    return *mutex;
}
aaa::TuningThreadStarter& tuningStarter()
{
    static aaa::TuningThreadStarter* const starter = new aaa::TuningThreadStarter();
    return *starter;
}

// Held while the hook runs, so that replacing it waits for a call under way.
std::mutex& startedHookMutex()
{
    static std::mutex* const mutex = new std::mutex();
    return *mutex;
}
aaa::SessionStartedHook& startedHook()
{
    static aaa::SessionStartedHook* const hook = new aaa::SessionStartedHook();
    return *hook;
}

uint32_t ownPid()
{
    return static_cast<uint32_t>(::getpid());
}

// Lies far above any length that fits the receive buffer and cannot be a negative errno, so it is
// distinct from both. Callers must test for it before they take a positive result as a length.
constexpr int kStopped = 1 << 30;

// The next message from the driver into `buffer`: its length, 0 or -errno for a receive
// that failed (after a short rest, so a socket in error does not spin the thread), or
// kStopped when the thread is to end. Messages of other processes are dropped.
int receiveFromDriver(uint8_t* buffer, size_t capacity)
{
    while (s_running) {
        uint32_t sender = platform::kNetlinkKernelPid;
        // With a valid stop event the wait has no timeout and depends on the event's descriptor to
        // end it. Without one, the receive returns after 100 ms so that s_running is looked at
        // again.
        const int length = s_stopWake.valid()
                               ? g_netlinkSocket.receive(buffer, capacity, -1, &sender, s_stopWake.pollEntry().fd)
                               : g_netlinkSocket.receive(buffer, capacity, kReceivePollMs, &sender);
        // Goes back to the loop condition instead of the caller, so a stop is noticed here and
        // reported as kStopped.
        if (length == -ETIMEDOUT || length == -EINTR)
            continue;
        if (length <= 0) {
            platform::sleepForMs(kReceiveErrorPauseMs);
            return length;
        }
        if (sender != platform::kNetlinkKernelPid) {
            dlog::print("Ignored a netlink message from pid %u", sender);
            continue;
        }
        return length;
    }
    return kStopped;
}

int sendSessionRequest()
{
    const NetlinkAaaMessage request =
        platform::makeNetlinkMessage(ownPid(), platform::kNetlinkSessionEstablish, platform::kNetlinkStatusOk,
                                     platform::kNetlinkKindSession, platform::kNetlinkDirectionCommand);
    return g_netlinkSocket.send(request);
}

// Runs the action on the AAA thread itself, so no further message is received until it has
// finished. An unknown command returns -1 and gets no answer.
int handleAaaRequest(const NetlinkAaaMessage& message)
{
    const uint32_t command = message.payload.command;
    const char* name = nullptr;
    int (*action)() = nullptr;
    switch (command) {
    case platform::kAaaPrepare:
        name = "Prepare";
        action = &do_prepare_aaa;
        break;
    case platform::kAaaStart:
        name = "Start";
        action = &do_start_aaa;
        break;
    case platform::kAaaStop:
        name = "Stop";
        action = &do_stop_aaa;
        break;
    default:
        dlog::print("Unrecognized kernel message!");
        return -1;
    }
    char actionName[32];
    std::snprintf(actionName, sizeof(actionName), "%s AAA", name);
    const int rc = action();
    if (rc < 0)
        dlog::print("%s failed \n", actionName);
    // Sent after the action, on failure too, with the command repeated so that the driver can
    // match the status to its request.
    const NetlinkAaaMessage answer = platform::makeNetlinkMessage(
        ownPid(), command, rc < 0 ? platform::kNetlinkStatusFailed : platform::kNetlinkStatusOk,
        platform::kNetlinkKindAaa, platform::kNetlinkDirectionStatus);
    g_netlinkSocket.send(answer);
    return rc < 0 ? -1 : 0;
}

// The return value only tells whether the command was known: a refused session also returns 0, and
// g_sessionUp carries the outcome. A removal clears that flag whatever its status.
int handleSessionStatus(const NetlinkAaaMessage& message)
{
    const bool ok = message.payload.status == platform::kNetlinkStatusOk;
    switch (message.payload.command) {
    case platform::kNetlinkSessionEstablish:
        g_sessionUp = ok ? 1 : 0;
        dlog::print(ok ? "Connection established with kernel.-m" : "Failed to establish connection with kernel!");
        return 0;
    case platform::kNetlinkSessionRemove:
        g_sessionUp = 0;
        dlog::print(ok ? "Connection removed with kernel." : "Failed to remove connection with kernel!");
        return 0;
    default:
        dlog::print("Unrecognized session cmd from kernel!");
        return -1;
    }
}

// Session set-up: request, then the driver's answer. False when no session came up.
bool establishSession()
{
    sendSessionRequest();
    if (!g_netlinkSocket.isOpen()) {
        dlog::print("Netlink socket is not opened for receive message!");
        dlog::print("Error for getting session status!");
        dlog::print("Failed to establish connection with kernel!");
        return false;
    }
    uint8_t buffer[platform::kNetlinkReceiveBufferSize];
    // Waits for a single message and handles it like those of the main loop.
    const int length = receiveFromDriver(buffer, sizeof(buffer));
    if (length == kStopped)
        return false;
    if (length <= 0) {
        dlog::print("Error for getting session status!");
        if (length < 0)
            dlog::print("Failed to establish connection with kernel!");
    } else if (aaa::handleKernelMessage(buffer, static_cast<size_t>(length)) < 0) {
        dlog::print("Failed to process session status!");
        dlog::print("Failed to establish connection with kernel!");
    }
    // Judged by the flag, because handleKernelMessage also returns 0 when the driver refuses the
    // session.
    return g_sessionUp != 0;
}

// The driver already streams: 3A is prepared and started without waiting to be asked.
void startIfStreaming()
{
    const int state = check_iav_state();
    // A failed query (-1) counts as not streaming: the thread goes on and waits for the driver's
    // own requests.
    if (state != 1) {
        dlog::print("-------------------- check_iav_work()");
        return;
    }
    if (do_prepare_aaa() < 0) {
        dlog::print("do_prepare_aaa");
        // Makes the loop in check_iav_work end before its first receive, so the thread goes
        // straight to its clean-up.
        s_running = false;
        return;
    }
    // One bit for each channel: three channels give (1 << 3) - 1 = 7.
    send_aaa_channel_notice(static_cast<uint16_t>((1u << g_vinChannelCount) - 1), 1);
    if (do_start_aaa() < 0) {
        dlog::print("do_start_aaa");
        s_running = false;
    }
}

// The thread that owns the library's descriptor ends: the library must not go on with it.
void takeLibraryDown()
{
    // The gate's state tells what is left to undo: nothing when Down, a deinit when Prepared, a
    // stop and then a deinit when Running.
    aaa::ImageLibChange gate;
    if (gate.state() == aaa::ImageLibState::Running)
        img_stop_aaa();
    if (gate.state() != aaa::ImageLibState::Down)
        img_lib_deinit();
    gate.setState(aaa::ImageLibState::Down);
}

// The caller holds threadMutex and must not be the AAA thread, which cannot join itself. The flag
// is cleared before the signal, so that the woken thread finds it false, and the socket is closed
// only after the join, because the thread uses it until then.
void stopRunningThread()
{
    s_running = false;
    s_stopWake.signal();
    if (s_current != nullptr && s_current->joinable())
        s_current->join();
    s_current = nullptr;
    g_netlinkSocket.close();
}

} // namespace

int create_netlink_socket()
{
    return g_netlinkSocket.open(ownPid());
}

// Returns 1 for driver states 1 and 2, 0 for other states and -1 when the query fails.
int check_iav_state()
{
    uint32_t state = 0;
    if (videoDriver().ioctl(g_aaaFd, platform::IAV_IOC_GET_IAV_STATE, reinterpret_cast<uintptr_t>(&state)) < 0) {
        dlog::print("IAV_IOC_GET_IAV_STATE: %s", std::strerror(errno));
        return -1;
    }
    return state == 1 || state == 2 ? 1 : 0;
}

// Sends at least one notice, even for a count of 0 or less. A failed notice does not stop the
// remaining ones but makes the result -1. The mask itself is the ioctl argument, not a pointer to
// it.
int send_aaa_channel_notice(uint16_t channelMask, int times)
{
    int rc = 0;
    for (int i = 0; i < (times < 1 ? 1 : times); ++i)
        if (videoDriver().ioctl(g_aaaFd, platform::IAV_IOC_AAA_CHANNEL_NOTICE, channelMask) < 0)
            rc = -1;
    return rc;
}

int do_start_aaa()
{
    dlog::print("--------------- ");
    dlog::print("do_start_aaa");
    {
        // The block ends the exclusive hold before the tuning starter and the hook run, so that
        // they do not run under the gate.
        aaa::ImageLibChange gate;
        if (img_start_aaa(g_aaaFd) < 0) {
            dlog::print("start_aaa error!");
            return -1;
        }
        // Recorded before the work mode is set: if that fails, the library has still been started,
        // and a later clean-up knows that it must stop it.
        gate.setState(aaa::ImageLibState::Running);
        if (img_set_work_mode(0) != 0) {
            dlog::print("img_set_work_mode error!");
            return -1;
        }
    }
    if (!g_tuningThread) {
        g_tuningParams.iavFd = g_aaaFd;
        // iavFd keeps the descriptor of this start, while currentFd points at the live value,
        // which changes when the AAA thread is restarted.
        g_tuningParams.currentFd = &g_aaaFd;
        g_tuningParams.context = &g_imgDspContext;
        g_tuningParams.channelCount = g_vinChannelCount;
        g_tuningParams.channels = g_channelConfig;
        g_tuningParams.aaaInfo = g_aaaInfo;
        aaa::TuningThreadStarter starter;
        {
            std::lock_guard<std::mutex> lock(starterMutex());
            // Copied under the lock and called outside it, so the starter itself does not run with
            // the mutex held.
            starter = tuningStarter();
        }
        if (starter) {
            // Only a result of 0 sets the flag, so after a failure the next start tries again; the
            // 3A start itself still succeeds.
            if (starter(&g_tuningParams) == 0)
                g_tuningThread = true;
            else
                dlog::print("create amage thread fail!");
        }
    }
    dlog::print("do_start_aaa done!");
    {
        // The mutex is not recursive and is held during the call, so the hook must not call
        // setSessionStartedHook.
        std::lock_guard<std::mutex> lock(startedHookMutex());
        if (startedHook())
            startedHook()();
    }
    return 0;
}

// Attempts both the stop and the deinit, even if the stop fails, and returns -1 if either did.
// After a failed deinit the state stays Prepared, so the next preparation or the end of the thread
// tries it again.
int do_stop_aaa()
{
    dlog::print("do_stop_aaa");
    int rc = 0;
    {
        aaa::ImageLibChange gate;
        if (img_stop_aaa() < 0) {
            dlog::print("stop aaa error!");
            rc = -1;
        }
        gate.setState(aaa::ImageLibState::Prepared);
        platform::sleepForMs(1);
        if (img_lib_deinit() < 0) {
            dlog::print("img_lib_deinit error!");
            rc = -1;
        } else {
            gate.setState(aaa::ImageLibState::Down);
        }
    }
    dlog::print("do_stop_aaa done");
    return rc;
}

// Body of the AAA thread: opens the driver, brings the session up, starts 3A if the driver already
// streams, then serves messages until the session is removed or a stop is asked for. Once the
// driver is open, each way out passes through the clean-up at the end.
void check_iav_work(int modelCode)
{
    platform::nameThisThread("aaa");
    aaa::setTuningModel(modelCode);
    const int fd = videoDriver().open("/dev/iav", O_RDWR);
    if (fd < 0) {
        dlog::print("--------------failed to open /dev/iav");
        return;
    }
    // Published before the session is set up, since the requests handled from then on use it for
    // their ioctls.
    g_aaaFd = fd;
    dlog::print("--------------------------------- netlink_loop");
    if (establishSession()) {
        startIfStreaming();
        uint8_t buffer[platform::kNetlinkReceiveBufferSize];
        while (g_sessionUp && s_running) {
            if (!g_netlinkSocket.isOpen()) {
                dlog::print("Netlink socket is not opened for receive message!");
                dlog::print("Error for getting msg from kernel!");
                platform::sleepForMs(kReceiveErrorPauseMs);
                continue;
            }
            const int length = receiveFromDriver(buffer, sizeof(buffer));
            if (length == kStopped)
                break;
            if (length <= 0) {
                dlog::print("Error for getting msg from kernel!");
                continue;
            }
            if (aaa::handleKernelMessage(buffer, static_cast<size_t>(length)) < 0)
                dlog::print("Failed to process the msg from kernel!");
        }
    }
    // The library goes down while the descriptor is still open. The global is then reset before
    // the close, so that later readers do not pick up a number the system may give to another
    // file.
    takeLibraryDown();
    g_aaaFd = -1;
    videoDriver().close(fd);
}

namespace aaa {

// Affects the next do_start_aaa that finds no tuning thread; one already started is left alone.
void setTuningThreadStarter(TuningThreadStarter starter)
{
    std::lock_guard<std::mutex> lock(starterMutex());
    tuningStarter() = std::move(starter);
}

void setSessionStartedHook(SessionStartedHook hook)
{
    std::lock_guard<std::mutex> lock(startedHookMutex());
    startedHook() = std::move(hook);
}

// Checks the length before decoding, then accepts two pairs of kind and direction: a 3A command
// and a session status. The result is also -1 when a well-formed request was carried out and
// failed.
int handleKernelMessage(const void* bytes, size_t length)
{
    if (length < platform::kNetlinkHeaderLength) {
        dlog::print("Corruptted kernel message!");
        return -1;
    }
    if (length < platform::kNetlinkMessageLength) {
        dlog::print("Unknown kernel message!!");
        return -1;
    }
    NetlinkAaaMessage message;
    platform::decodeNetlinkMessage(bytes, length, &message);
    const uint8_t kind = message.payload.kind;
    const uint8_t direction = message.payload.direction;
    if (kind == platform::kNetlinkKindAaa && direction == platform::kNetlinkDirectionCommand)
        return handleAaaRequest(message);
    if (kind == platform::kNetlinkKindSession && direction == platform::kNetlinkDirectionStatus)
        return handleSessionStatus(message);
    dlog::print("Incorrect message from kernel!");
    return -1;
}

void startAaaThread(std::thread& slot, int modelCode)
{
    std::lock_guard<std::mutex> lock(threadMutex());
    // Ends the previous thread even if it lives in another slot, since the socket, the flags and
    // the stop event are shared by whichever thread runs.
    stopRunningThread();
    // Assigning to a std::thread that is still joinable would terminate the process.
    if (slot.joinable())
        slot.join();
    // A failure is only logged: the thread starts, finds the socket closed and ends by itself.
    const int rc = create_netlink_socket();
    if (rc < 0)
        dlog::print("netlink socket: %s", std::strerror(-rc));
    // The flags and the event are reset before the thread exists; a stop signal left from the
    // previous one would otherwise wake it at once.
    g_sessionUp = 0;
    s_stopWake.clear();
    s_running = true;
    slot = std::thread(&check_iav_work, modelCode);
    // Keeps the address of the slot, so the caller's std::thread must stay in place until it is
    // stopped.
    s_current = &slot;
}

void stopAaaThread(std::thread& slot)
{
    std::lock_guard<std::mutex> lock(threadMutex());
    // If another slot holds the current thread, this one is only joined, and the running session
    // is not disturbed.
    if (s_current == &slot) {
        stopRunningThread();
        return;
    }
    if (slot.joinable())
        slot.join();
}

// Changes only the recorded state; it calls neither the library nor the tuning thread.
void resetSessionForTest()
{
    g_tuningThread = false;
    ImageLibChange gate;
    gate.setState(ImageLibState::Down);
}

} // namespace aaa
