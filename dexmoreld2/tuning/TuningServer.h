// The image-tuning service of the PC tuning tool (TCP port 10007) and, beside it, the
// statistics service: started from the AAA start on a thread of their own, they read
// ("Load") or write ("Apply") one block of image-pipeline parameters per connection
// through the image libraries.
//
// A request names its channel; the server keeps its own copies of the image-DSP context
// and of the channel records it was started with, and refuses a channel it has no
// records of. Blocks are received whole before the library is touched, and the library
// is called only while 3A runs (aaa/ImageLibGate.h), so a slow client never holds up the
// AAA thread. Addresses in a received block are never followed: every table pointer the
// library reads is set to this server's own copy first.
#pragma once

#include "aaa/AaaPrepare.h"
#include "aaa/AaaSession.h"
#include "platform/ImageLib.h"
#include "tuning/StatisticsServer.h"
#include "tuning/TuningProtocol.h"
#include "tuning/TuningSockets.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace aaa {
class ImageLibUse;
}

namespace tuning {

// What the server is started with, copied from the AAA start's parameter block on the
// AAA thread (the only writer of the channel tables).
struct TuningStartRecord {
    int iavFd = -1;
    // When set, read at each use instead of iavFd (see TuningThreadParams).
    const std::atomic<int>* currentFd = nullptr;
    ImgDspContext context{};
    int channelCount = 0;
    ImgChannelConfig channels[kImgMaxChannels] = {};
    AaaInfoTable aaaInfo[kImgMaxChannels] = {};

    static TuningStartRecord from(const TuningThreadParams& params);
};

class TuningServer {
public:
    TuningServer() = default;
    TuningServer(const TuningServer&) = delete;
    TuningServer& operator=(const TuningServer&) = delete;

    // Serves on the calling thread until accepting fails (suspending makes it fail);
    // posts `ready` (when given) once both services listen or have failed to. Once per
    // object: a suspend that comes before the launch is kept, so the launch ends at once.
    void launch_amage_server(const TuningStartRecord& start, BinarySemaphore* ready);
    // Stops the statistics service and makes launch_amage_server() return.
    void suspend_amage_server();

    // The "Post CFG" step: every channel executes its staged configuration and stages
    // the next of its nine; with `apply` the driver then applies them all. 0, or -1.
    int apply_post_cfg(int iavFd, ImgDspContext& context, bool apply);

    // The channel the last request selected (the statistics service follows it).
    const std::atomic<uint32_t>& selectedChannel() const { return m_selectedChannel; }

private:
    // The bytes of a Load answer, sent as `segments` (consecutive lengths) in pieces of at
    // most kSendChunk bytes when `chunked`, then "!" when `endMark`.
    struct Answer {
        std::vector<uint8_t> bytes;
        std::vector<size_t> segments;
        bool chunked = false;
        bool endMark = false;
    };

    // A client's request, with the block that came after it (an Apply's).
    void serve(int client, const TuningRequest& request, std::vector<uint8_t>& block);
    // Whether a request may reach the library now; brings the driver descriptor up to date.
    bool _libraryRunning(const aaa::ImageLibUse& library);
    void handle(int client, const TuningRequest& request, std::vector<uint8_t>& block);
    // Library side of a Load: fills `answer`; false when nothing is to be sent.
    bool load(uint32_t item, uint32_t option, Answer& answer);
    // The Apply side: the bytes item `item` of channel `channel` is followed by (0: none).
    size_t applySize(uint32_t item, uint32_t channel) const;
    void process_apply(uint32_t item, std::vector<uint8_t>& block);

    bool loadHdrBatch(Answer& answer);
    void applyHdrBatch(const std::vector<uint8_t>& block);
    bool loadHdrDsp(Answer& answer);
    void applyHdrDsp(std::vector<uint8_t>& block);
    bool loadExposure(Answer& answer);
    void applyExposure(const std::vector<uint8_t>& block);

    uint32_t channel() const { return m_context.contextId; }
    const ImgChannelConfig& channelConfig() const { return m_channels[channel()]; }
    uint32_t exposureCount(uint32_t channel) const;

    // Records of the start, copied; m_iavFd follows m_currentFd when there is one.
    int m_iavFd = -1;
    const std::atomic<int>* m_currentFd = nullptr;
    ImgDspContext m_context{};
    uint32_t m_channelCount = 0;
    ImgChannelConfig m_channels[kImgMaxChannels] = {};
    AaaInfoTable m_aaaInfo[kImgMaxChannels] = {};
    uint32_t m_postConfigId[kImgMaxChannels] = {};
    // The gain record that the white-balance and exposure items change in part.
    ImgWbGain m_wbGain{};
    ExposureControlBlock m_exposure{};
    std::atomic<uint32_t> m_selectedChannel{0};

    StatisticsServer m_statistics;

    ServiceSockets m_sockets;
    std::mutex m_mutex;   // the suspended flag and the statistics service's start
    bool m_suspended = false;
};

// The process's tuning service, as the AAA start starts it: runs launch_amage_server()
// on a thread of its own. 0 when the thread runs.
int startTuningThread(TuningThreadParams* params);
// Suspends the service and joins its thread; a later start starts it afresh.
void stopTuningThread();

} // namespace tuning
