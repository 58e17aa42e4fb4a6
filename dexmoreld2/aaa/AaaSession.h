// The AAA session with the video driver: the netlink session, the driver's prepare,
// start and stop commands and their answers, and the thread that serves them.
//
// The driver decides when 3A runs. Once the daemon has asked for a session and the driver
// has accepted it, the driver sends AAA commands whenever the video pipeline changes; the
// daemon prepares, starts or stops the image library and answers each command with its
// status. If the driver is already streaming when the session comes up, the daemon
// prepares and starts on its own.
//
// The state is process-wide: one netlink channel, one driver descriptor of the AAA thread
// (used by every library call), one AAA thread.
#pragma once

#include "capture/BinarySemaphore.h"
#include "platform/ImageLib.h"
#include "platform/Netlink.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

struct AaaInfoTable;

// What the image-tuning thread works with.
struct TuningThreadParams {
    int iavFd = -1;
    // The descriptor of the AAA thread that serves now, when the server is to follow it:
    // the thread that started the server closes its own when its session ends, and a
    // later one opens another.
    const std::atomic<int>* currentFd = nullptr;
    ImgDspContext* context = nullptr;
    int channelCount = 0;
    ImgChannelConfig* channels = nullptr;
    AaaInfoTable* aaaInfo = nullptr;
    BinarySemaphore ready;   // nothing posted at creation
};

extern platform::NetlinkChannel& g_netlinkSocket;
extern std::atomic<int> g_sessionUp;
extern std::atomic<int> g_aaaFd;
// Whether the image-tuning thread was created; the tuning server owns and joins it.
extern std::atomic<bool> g_tuningThread;
extern TuningThreadParams& g_tuningParams;

// The AAA thread's body: session, then the driver's commands until the session ends or
// the thread is asked to stop. `modelCode` picks the model variants of the tuning tables.
void check_iav_work(int modelCode);
// 0, or -1 after printing why.
int do_start_aaa();
int do_stop_aaa();
// 1 when the driver is streaming (state 1 or 2) and 3A is due, 0 otherwise, -1 on error.
int check_iav_state();
// Opens and binds g_netlinkSocket to this process: 0 or -errno.
int create_netlink_socket();
// Tells the driver which VIN channels 3A serves (bit n: channel n), `times` times (at
// least once). 0, or -1 when a notice failed.
int send_aaa_channel_notice(uint16_t channelMask, int times);

namespace aaa {

// Creates the image-tuning thread for the parameter block: 0 when it runs. Without a
// starter no thread is made.
using TuningThreadStarter = std::function<int(TuningThreadParams*)>;
void setTuningThreadStarter(TuningThreadStarter starter);

// Runs on the AAA thread after every 3A start, once the library takes calls. A start
// follows an initialisation that forgets every setting made before: whoever keeps
// settings for the library pushes them into the fresh one here. Setting another (or an
// empty one) waits for a call that runs.
using SessionStartedHook = std::function<void()>;
void setSessionStartedHook(SessionStartedHook hook);

// One received message of `length` bytes from the driver: answers AAA commands, follows
// session status. 0, or -1 after printing why.
int handleKernelMessage(const void* bytes, size_t length);

// The AAA thread of a device object, kept in `slot`. Starting ends and joins whichever
// AAA thread runs (there is one per process), binds the channel again and starts a new
// thread; stopping ends the thread of `slot` if it still runs, and joins it.
void startAaaThread(std::thread& slot, int modelCode);
void stopAaaThread(std::thread& slot);

// Forgets the tuning thread and the library state, for tests that run several sessions
// in one process.
void resetSessionForTest();

} // namespace aaa
