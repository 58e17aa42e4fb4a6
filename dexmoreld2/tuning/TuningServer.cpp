// The image-tuning service: its connection loop, the requests' dispatch, the "Post CFG"
// step and the service thread of the process.
#define DLOG_CATEGORY dlog::Category::Control
#include "tuning/TuningServer.h"

#include "aaa/ImageLibGate.h"
#include "log/Log.h"
#include "platform/Iav.h"
#include "platform/Settings.h"
#include "platform/ThreadName.h"
#include "tuning/TuningSockets.h"
#include "util/StartThread.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/time.h>

namespace tuning {

namespace {

// A client that stops sending in the middle of an Apply, or stops reading an answer, is
// served alone meanwhile: it holds the others up this long at most.
constexpr int kClientStallMs = 2000;

// The log lines of one item, for Load and for Apply. A nullptr on either side keeps that direction
// silent; the request itself is still carried out.
struct ItemText {
    uint32_t item;
    const char* load;    // nullptr: nothing printed
    const char* apply;
};

constexpr ItemText kItemTexts[] = {
    {kItemPostConfig, nullptr, "Post CFG!"},
    {kItemBlackLevel, "Black Level Correction!", "Black Level Correction!"},
    {kItemColorCorrection, "Color Correction!", "Color Correction!"},
    {kItemToneCurve, "Tone Curve!", "Tone Curve!\n "},
    {kItemRgbToYuv, "RGB to YUV Matrix!", "RGB to YUV Matrix!"},
    {kItemWbGain, "White Balance Gains!", "White Balance !"},
    {kItemDgainSaturation, "DGain Saturation Level!", "DGain Saturation Level!"},
    {kItemLocalExposure, "Local Exposure!", "Local Exposure!"},
    {kItemChromaScale, "Chroma Scale!", "Chroma Scale!"},
    {kItemBadPixel, "Bad Pixel Correction!", "Bad Pixel Correction!"},
    {kItemCfaLeakage, "CFA Leakage Filter!", "CFA Leakage Filter!"},
    {kItemAntiAliasing, "Anti-Aliasing Filter!", "Anti-Aliasing Filter!"},
    {kItemCfaNoise, "CFA Noise Filter!", "CFA Noise Filter!"},
    {kItemChromaMedian, "Chroma Median Filer!", "Chroma Median Filer!"},
    {kItemSharpeningA, "SharpeningA_ASF!", nullptr},   // Apply names the variant it sets
    {kItemMctf, "MCTF Control!", "MCTF Control!"},
    {kItemSharpeningB, "SharpeningBControl!", "SharpeningBControl"},
    {kItemChromaNoise, "Chroma Noise Filter!", "Chroma Noise Filter!"},
    {kItemAaaControl, "Config AAA Control!", "Config AAA Control!"},
    {kItemExposureControl, "Exposure Control!", "Exposure Control!"},
    {kItemDemosaic, "Demosaic!", "Demosaic!"},
    {kItemGbGrMismatch, "MisMatchGr_Gb!", "MisMatchGr_Gb!"},
    {kItemChannelConfig, "Img_config Info!", nullptr},
    {kItemCheckIp, nullptr, "Check IP!"},
    {kItemGetRawData, "Get Raw Data!", nullptr},
    {kItemHdrBatch, "HDR BATCH CMD!", "HDR BATCH CMD!"},
    {kItemContrastEnhance, "Contrast Enhancement!", "Contrast Enhancement!"},
    {kItemHdrDsp, "HDR DSP PARAM!", "HDR_DSP!"},
    {kItemRgbIr, "RGB_IR!", "RGB_IR!"},
    {kItemVinCount, "Vin_Num!", nullptr},
};

// Scans the table, so the order of its rows is free. An item without a row gives nullptr, which
// handle() takes as nothing to print and still dispatches.
const ItemText* itemText(uint32_t item)
{
    for (const ItemText& text : kItemTexts)
        if (text.item == item)
            return &text;
    return nullptr;
}

void printText(const char* text)
{
    // The text goes through "%s" so that a percent sign in it could not be read as a format.
    if (text != nullptr)
        dlog::print("%s", text);
}

// Cuts a 32-bit field to its low byte for a %c in the log: 0x141 becomes 0x41 and prints as 'A'.
int asChar(uint32_t value)
{
    return static_cast<int>(value & 0xFF);
}

} // namespace

// Copies what the pointers in params lead to, so the service thread can work from its own record.
// A null context, channel or AAA array leaves those members as the record's defaults.
TuningStartRecord TuningStartRecord::from(const TuningThreadParams& params)
{
    TuningStartRecord start;
    start.iavFd = params.iavFd;
    start.currentFd = params.currentFd;
    start.channelCount = params.channelCount;
    if (params.context != nullptr)
        start.context = *params.context;
    // Bounds only the copying: a count of -1 copies nothing, one above kImgMaxChannels stops at
    // the array's end. The unclamped count stays in start.channelCount, where
    // launch_amage_server() can still refuse it.
    const int count = params.channelCount < 0 ? 0 : std::min<int>(params.channelCount, kImgMaxChannels);
    for (int c = 0; c < count; ++c) {
        if (params.channels != nullptr)
            start.channels[c] = params.channels[c];
        if (params.aaaInfo != nullptr)
            start.aaaInfo[c] = params.aaaInfo[c];
    }
    return start;
}

// Caps the configured count at kImgMaxExposures, the size of the per-exposure arrays. The channel
// is used as an index unchecked, so the caller must keep it below m_channelCount.
uint32_t TuningServer::exposureCount(uint32_t channel) const
{
    const uint32_t count = m_channels[channel].hdrExposureCount;
    return count > kImgMaxExposures ? kImgMaxExposures : count;
}

// The body of the service thread: takes over the start record, opens the listener, starts the
// statistics service, then serves one client at a time until acceptRequest() returns a negative
// descriptor. ready is posted on the refusal path too, so a starter waiting on it is released
// either way.
void TuningServer::launch_amage_server(const TuningStartRecord& start, BinarySemaphore* ready)
{
    platform::nameThisThread("tuning");
    dlog::print("launch_amage_server");
    if (start.channelCount < 1 || start.channelCount > static_cast<int>(kImgMaxChannels)) {
        dlog::print(start.channelCount < 1 ? "error:vin_channel_num<=0!!!" : "error: too many VIN channels");
        if (ready != nullptr)
            ready->post();
        return;
    }
    m_iavFd = start.iavFd;
    m_currentFd = start.currentFd;
    m_context = start.context;
    m_channelCount = static_cast<uint32_t>(start.channelCount);
    uint32_t exposures[kImgMaxChannels] = {};
    for (uint32_t c = 0; c < m_channelCount; ++c) {
        m_channels[c] = start.channels[c];
        m_aaaInfo[c] = start.aaaInfo[c];
        // Each channel owns a run of kImgConfigIdsPerChannel ids, and this is the first of its
        // run. apply_post_cfg() later rotates within that run.
        m_postConfigId[c] = kImgConfigIdsPerChannel * c;
        exposures[c] = exposureCount(c);
    }
    // A context id outside the configured channels falls back to channel 0. It is written back so
    // that the context and m_selectedChannel agree.
    m_selectedChannel = m_context.contextId < m_channelCount ? m_context.contextId : 0;
    m_context.contextId = m_selectedChannel;
    m_sockets.open(openListener(platform::portSetting("DEXMOREL_TUNING_PORT", kTuningPort)));
    {
        // Pairs with suspend_amage_server(), which sets m_suspended under the same lock before it
        // stops the statistics. Either the start here comes first and that stop follows it, or the
        // flag is seen and nothing is started.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_suspended)
            m_statistics.start(m_selectedChannel, exposures);
    }
    if (ready != nullptr)
        ready->post();

    // An Apply's block comes after its request: it is taken in before the client's turn.
    const ServiceSockets::BodySize applyBlock = [this](const uint8_t* bytes) {
        TuningRequest request;
        // Copied out rather than cast, as the byte pointer promises no alignment for the 32-bit
        // fields.
        std::memcpy(&request, bytes, sizeof(request));
        const bool apply = request.requestId == kRequestApply && request.tabId == 0;
        // The channel is checked before applySize() gets it. A Load, another tab or an unknown
        // channel gives 0, meaning no block is to be read after the request.
        return apply && request.channelId < m_channelCount ? applySize(request.itemId, request.channelId) : 0;
    };
    std::vector<uint8_t> block;
    for (;;) {
        TuningRequest request;
        const int client = m_sockets.acceptRequest(&request, sizeof(request), applyBlock, &block,
                                                   "socket shut down");
        if (client < 0)
            break;
        serve(client, request, block);
        m_sockets.closeClient();
    }
    m_sockets.closeListener();
}

// Called from another thread to end the loop of launch_amage_server(). The flag goes up before the
// statistics are stopped, so a service still starting cannot bring them up afterwards; the caller
// joins the thread itself.
void TuningServer::suspend_amage_server()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_suspended = true;
    }
    m_statistics.stop();
    m_sockets.stop();
    dlog::print("SockServer_free");
    dlog::print("suspend_amage_server done");
}

void TuningServer::serve(int client, const TuningRequest& request, std::vector<uint8_t>& block)
{
    // Splits the milliseconds into seconds and microseconds: 2000 gives 2 s and 0 us, 2500 would
    // give 2 s and 500000 us.
    timeval timeout{};
    timeout.tv_sec = kClientStallMs / 1000;
    timeout.tv_usec = (kClientStallMs % 1000) * 1000;
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));

    // channelId comes from the wire and is used as a channel index from here on, so it must be
    // below m_channelCount. A refused client gets no answer, only the close by the loop.
    if (request.channelId >= m_channelCount) {
        dlog::print("channel_id = %d refused: %u channels", request.channelId, m_channelCount);
        return;
    }
    m_context.contextId = request.channelId;
    m_selectedChannel = request.channelId;
    dlog::print("\nchannel_id = %d\n", request.channelId);
    handle(client, request, block);
}

// Load gathers its answer under the library gate and sends it afterwards; Apply works on the block
// already received. Unknown requests and tabs are logged or dropped, and no error goes back to the
// client.
void TuningServer::handle(int client, const TuningRequest& request, std::vector<uint8_t>& block)
{
    const ItemText* text = itemText(request.itemId);
    if (request.requestId == kRequestLoad) {
        dlog::print("Load!");
        if (request.tabId == 1)
            return;
        if (request.tabId == 2) {
            dlog::print("to be supported");
            return;
        }
        if (request.tabId != 0) {
            dlog::print("Unknow tab id [%c]\n", asChar(request.tabId));
            return;
        }
        if (text != nullptr)
            printText(text->load);
        // Declared outside the gate's scope so that it outlives it. The sends come after the gate
        // is released, so a slow client does not keep the library held for up to the stall time.
        Answer answer;
        {
            const aaa::ImageLibUse library;
            if (!_libraryRunning(library))
                return;
            if (!load(request.itemId, request.option, answer))
                return;
        }
        // The segments lie back to back in answer.bytes: sizes 16 and 32 are sent from offsets 0
        // and 16. A failed send drops the rest, end mark included.
        size_t at = 0;
        for (size_t segment : answer.segments) {
            if (sendAll(client, answer.bytes.data() + at, segment, answer.chunked ? kSendChunk : 0) < 0)
                return;
            at += segment;
        }
        if (answer.endMark)
            sendAll(client, &kEndMark, 1);
        return;
    }
    if (request.requestId == kRequestApply) {
        dlog::print("Apply!");
        if (request.tabId != 0) {
            dlog::print("undefined");
            return;
        }
        if (text != nullptr)
            printText(text->apply);
        // Held until process_apply() is done, so the running check stays valid for the library
        // calls it makes.
        const aaa::ImageLibUse library;
        if (!_libraryRunning(library))
            return;
        process_apply(request.itemId, block);
        return;
    }
    dlog::print("Unknown req_id [%c]\n", asChar(request.requestId));
}

// Must be called with the gate held, which the parameter shows. On success it also refreshes
// m_iavFd from m_currentFd, as the descriptor may have changed since the start; without
// m_currentFd the one from the start record stays.
bool TuningServer::_libraryRunning(const aaa::ImageLibUse& library)
{
    if (!library.running()) {
        dlog::print("image library not running: request dropped");
        return false;
    }
    // While the gate is held with 3A running, the AAA thread that runs it keeps its
    // descriptor open: it closes it only after taking the library down.
    if (m_currentFd != nullptr)
        m_iavFd = m_currentFd->load();
    return true;
}

// For each channel, posts its current configuration, moves to the next id and clones the posted
// settings into it, so later edits begin from what was just posted. With apply set, one ioctl then
// applies all channels together. Any failure returns -1 at once, before that ioctl, and channels
// already handled keep their advanced ids.
int TuningServer::apply_post_cfg(int iavFd, ImgDspContext& context, bool apply)
{
    uint32_t mask = 0;
    for (uint32_t c = 0; c < m_channelCount; ++c) {
        const uint32_t id = m_postConfigId[c];
        context.contextId = c;
        context.configId = id;
        // One bit per channel: three channels give 1 + 2 + 4 = 7.
        mask |= 1u << c;
        if (amba_img_dsp_post_exe_cfg(iavFd, &context, id) < 0) {
            dlog::print("post fail, context_id =%d,config_id=%d\n", c, id);
            return -1;
        }
        // Steps round the channel's own run of ids. If a run held 2 ids, channel 1 would own 2 and
        // 3: from 2, 3 % 2 + 2 = 3; from 3, 4 % 2 + 2 = 2.
        const uint32_t next = (id + 1) % kImgConfigIdsPerChannel + kImgConfigIdsPerChannel * c;
        m_postConfigId[c] = next;
        // The context is left on the new id, and after the loop on the last channel, as is
        // m_selectedChannel.
        context.configId = next;
        m_selectedChannel = c;
        if (amba_img_dsp_clone_iso_cfg(&context, id, next) < 0) {
            dlog::print("clone fail, context_id =%d,config_id=%d\n", c, next);
            return -1;
        }
    }
    if (apply) {
        platform::IavImgMultiChanCfg config{};
        config.channelMask = mask;
        if (platform::videoDriver().ioctl(iavFd, platform::IAV_IOC_IMG_APPLY_MULTI_CHAN_CFG,
                                          reinterpret_cast<uintptr_t>(&config)) < 0) {
            dlog::print("call IAV IAV_IOC_IMG_APPLY_MULTI_CHAN_CFG fail");
            return -1;
        }
    }
    return 0;
}

namespace {

// The process's one service. mutex guards the other two members, and a non-null server means the
// service has been started and not yet stopped.
struct TuningThread {
    std::mutex mutex;
    std::thread thread;
    std::unique_ptr<TuningServer> server;
};

TuningThread& tuningThread()
{
    // Never destroyed: the AAA thread may start the service while the process ends.
    static TuningThread* const slot = new TuningThread();
    return *slot;
}

} // namespace

// Returns 0 when the service is started or already there, -1 for null params or when no thread
// could be made.
int startTuningThread(TuningThreadParams* params)
{
    if (params == nullptr)
        return -1;
    TuningThread& slot = tuningThread();
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.server)
        return 0;
    const TuningStartRecord start = TuningStartRecord::from(*params);
    slot.server = std::make_unique<TuningServer>();
    TuningServer* server = slot.server.get();
    // Points into the caller's params, unlike the copied start record, so params must live until
    // the new thread has posted it.
    BinarySemaphore* ready = &params->ready;
    std::string why;
    if (!startThread(slot.thread, why, [server, start, ready] { server->launch_amage_server(start, ready); })) {
        // The next start of 3A asks again.
        slot.server.reset();
        dlog::print("image tuning | no worker thread (%s), refused", why.c_str());
        return -1;
    }
    return 0;
}

// The order matters: suspend ends the loop, join waits for the thread, and only then is the server
// destroyed, since the thread uses it through a plain pointer. Holding the mutex throughout keeps
// a new start out until the old service is gone. Without a server it does nothing.
void stopTuningThread()
{
    TuningThread& slot = tuningThread();
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (!slot.server)
        return;
    slot.server->suspend_amage_server();
    if (slot.thread.joinable())
        slot.thread.join();
    slot.server.reset();
}

} // namespace tuning
