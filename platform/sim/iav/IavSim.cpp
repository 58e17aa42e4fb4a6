// The simulated driver's handles, request dispatch and the requests that only answer
// state.
#include "IavSim.h"

#include "platform/Root.h"

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

using namespace platform;

namespace {

constexpr const char* kDevicePath = "/dev/iav";
constexpr const char* kEncoderCallsPath = "/var/lib/sim/encoder.calls";
constexpr const char* kBoardCallsPath = "/var/lib/sim/vin.calls";
constexpr const char* kSceneFilePath = "/var/lib/sim/scene";
constexpr const char* kFailureVariable = "DEXMOREL_SIM_IAV_FAIL";
constexpr const char* kStallVariable = "DEXMOREL_SIM_SENSOR_STALL";
// Above this many entries vinRegister drops the oldest access, so the log holds the latest 4096 at
// most.
constexpr size_t kVinAccessLog = 4096;
constexpr size_t kRawEncodeLog = 64;
constexpr uint32_t kImx226SensorId = 12306;
constexpr uint32_t kAeFactor = 0x00600000;
constexpr uint32_t kUnityGainCode = 2048;
constexpr uint32_t kUnityExposure = 10000;
constexpr uint32_t kMaxLevel = kSceneMaxLevel;

// The statistics summary the simulated image library reads from area 0, one per VIN
// channel (its SimStatisticsRecord; the two sides keep the layout by these asserts).
constexpr uint32_t kStatisticsMagic = 0x53544131;
// 12 columns by 8 rows, the grid statisticsRead announces; m_tileLuma must have the same size,
// which an assert there checks.
constexpr uint32_t kAeTiles = 96;
struct StatisticsSummary {
    uint32_t magic;
    uint32_t frame;
    uint8_t columns;
    uint8_t rows;
    uint8_t meanRed;
    uint8_t meanGreen;
    uint8_t meanBlue;
    uint8_t reserved[3];
    uint8_t tileLuma[kAeTiles];
};
// 4 + 4 bytes of words, 8 single bytes and 96 tiles make 112, with no padding for the compiler to
// add.
static_assert(sizeof(StatisticsSummary) == 112, "statistics summary size");
static_assert(offsetof(StatisticsSummary, tileLuma) == 16, "statistics summary tiles");
static_assert(kIavMaxVinChannels * sizeof(StatisticsSummary) == kIavStatisticsArea0Size,
              "area 0 holds one summary per channel");

// Clamps before rounding, so the cast cannot wrap: 300 gives 255, -4 gives 0 and 127.5 rounds up
// to 128.
uint8_t clampByte(double v)
{
    return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
}

// Copies a request's argument in from the caller. memcpy puts no alignment demand on the caller's
// address; a null one must have been turned away before, as ioctl does for each request that
// passes a pointer.
template <typename T>
void readArg(uintptr_t arg, T* value)
{
    std::memcpy(value, reinterpret_cast<const void*>(arg), sizeof(T));
}

// Writes the whole structure back. A handler that changes only some fields therefore reads the
// caller's copy first, or the remaining fields would come back overwritten.
template <typename T>
void writeArg(uintptr_t arg, const T& value)
{
    std::memcpy(reinterpret_cast<void*>(arg), &value, sizeof(T));
}

} // namespace

// Never destroyed: a daemon that ends by exit() may still have capture threads blocked in
// a query, and the driver must outlive them. A process that closed its handles has no
// sensor thread left by then.
SimIav& SimIav::instance()
{
    // The language runs this initialiser once even when several threads make the first call
    // together.
    static SimIav* driver = new SimIav();
    return *driver;
}

// One slot more than the highest buffer id, so that kIavMaxBufferId itself is a valid index.
SimIav::SimIav()
    : m_bufferSlots(new BufferSlot[kIavMaxBufferId + 1]), m_openHandles(new std::atomic<bool>[kFastHandles])
{
    // Atomics made by new[] have no defined value before C++20, so each flag is stored before
    // anything can read it.
    for (int fd = 0; fd < kFastHandles; ++fd)
        m_openHandles[fd] = false;
    if (const char* rules = std::getenv(kFailureVariable))
        m_failures.addRules(rules);
    if (const char* stalls = std::getenv(kStallVariable))
        m_stalls.set(stalls);
}

// Makes a buffer visible to the query that runs without m_mutex, or takes it away: a null `buffer`
// stores length 0, which stands for no buffer. Ids beyond the table are ignored. The caller holds
// m_mutex.
void SimIav::publishBufferLocked(uint32_t id, const SimBuffer* buffer)
{
    if (id > kIavMaxBufferId)
        return;
    BufferSlot& slot = m_bufferSlots[id];
    slot.offset.store(buffer != nullptr ? buffer->offset : 0, std::memory_order_relaxed);
    slot.length.store(buffer != nullptr ? buffer->length : 0, std::memory_order_relaxed);
    // Must come after both stores: a reader that acquires this count also sees the offset and
    // length written before it.
    m_published.fetch_add(1, std::memory_order_release);
}

// Records whether `fd` is an open handle for the lock-free query. Descriptors from kFastHandles on
// have no flag here, and the query looks them up under m_mutex instead.
void SimIav::publishHandleLocked(int fd, bool open)
{
    if (fd >= 0 && fd < kFastHandles) {
        m_openHandles[fd].store(open, std::memory_order_relaxed);
        m_published.fetch_add(1, std::memory_order_release);
    }
}

void SimIav::configureLocked()
{
    // Each open() comes through here, but only the first one after construction or reset() does
    // the work. The sandbox's root is therefore fixed until the next reset().
    if (m_configured)
        return;
    m_configured = true;
    m_sandbox = !platform::cameraRoot().empty();
    m_callsPath = m_sandbox ? platform::rootPath(kEncoderCallsPath) : std::string();
    m_boardPath = m_sandbox ? platform::rootPath(kBoardCallsPath) : std::string();
    m_scenePath = m_sandbox ? platform::rootPath(kSceneFilePath) : std::string();
    // What the board log holds already was set up by an earlier run: its lines give the
    // board's state, its pulses are long over.
    struct stat st{};
    if (m_sandbox && ::stat(m_boardPath.c_str(), &st) == 0) {
        // The inode is kept with the size so that the old bytes can be told from those of a log
        // that later replaces this file. Without a log both stay 0 and nothing counts as history.
        m_boardHistoryInode = static_cast<uint64_t>(st.st_ino);
        m_boardHistoryBytes = static_cast<uint64_t>(st.st_size);
    }
    m_encoder = m_sandbox ? emptyEncoderState() : standaloneEncoderState();
    m_nextSession = 2;
}

// Withdraws each buffer from the lock-free table before dropping the driver's reference to it. The
// buffers are shared pointers, so one that another holder still uses lives until that holder lets
// go. The caller holds m_mutex.
void SimIav::releaseAllLocked()
{
    for (const BufferPtr& buffer : m_fixed) {
        if (buffer)
            publishBufferLocked(buffer->id, nullptr);
    }
    for (const auto& entry : m_anon)
        publishBufferLocked(entry.first, nullptr);
    m_fixed = {};
    m_anon.clear();
    m_anonRanges.clear();
    m_anonBytes = 0;
}

// Returns the driver to its state before the first open(), in three steps: close the handles and
// wake their waiting queries, stop the sensor thread, then clear the state that thread worked on.
// m_lifecycle is held throughout, so no open() or close() can come between the steps.
void SimIav::reset()
{
    std::lock_guard<std::mutex> lifecycle(m_lifecycle);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& handle : m_handles) {
            // Marked closed before the descriptor is freed, as the kernel may give the number to
            // another file at once.
            publishHandleLocked(handle.first, false);
            ::close(handle.first);
        }
        m_handles.clear();
        notifyQueriesLocked();
    }
    // Called without m_mutex: the sensor thread needs that lock to see m_stop and finish, so
    // joining it with the lock held could wait for ever.
    stopSensor();
    {
        // The buffers go: so do the canvases still to be painted into them.
        std::lock_guard<std::mutex> content(m_content);
        m_lazyCanvases.clear();
    }
    // m_poll guards the log readers and the scene file cleared below. It is taken before m_mutex,
    // the order the header sets; the reverse could deadlock with a thread that is polling.
    std::lock_guard<std::mutex> poll(m_poll);
    std::lock_guard<std::mutex> lock(m_mutex);
    releaseAllLocked();
    // Makes the next open() look at the sandbox again and choose the encoder's starting state
    // anew; the paths and the encoder state cleared below are only placeholders until then.
    m_configured = false;
    m_sandbox = false;
    m_callsPath.clear();
    m_boardPath.clear();
    m_scenePath.clear();
    m_boardHistoryInode = 0;
    m_boardHistoryBytes = 0;
    m_encoder = IavEncoderState();
    m_frames.clear();
    m_nextFrameSequence = 1;
    for (Latest& latest : m_canvas)
        latest = Latest();
    m_sensor = Latest();
    m_sensorFrame = 0;
    m_canvasLayout = CanvasLayout();
    m_writePosition = 0;
    // The flag tells a requested position of 0 from no request at all.
    m_writePositionSet = false;
    m_exposure = kUnityExposure;
    m_gainCode = kUnityGainCode;
    for (uint32_t shot = 0; shot < 4; ++shot) {
        m_shotExposure[shot] = kUnityExposure;
        m_shotGain[shot] = kUnityGainCode;
    }
    std::memset(m_tileLuma, 0, sizeof(m_tileLuma));
    m_frameCastRed = kSensorRedResponse;
    m_frameCastBlue = kSensorBlueResponse;
    resetBoardLocked();
    SceneLight::reset();
    // 0 means no override, so the level follows exposure and gain again.
    m_levelOverride = 0;
    m_level = kSceneUnityLevel;
    m_vinRegisters.clear();
    m_vinAccesses.clear();
    m_vinSequence = 0;
    m_aaaNotices.clear();
    m_rawEncodes.clear();
    m_rawImage.reset();
    m_dptzPending.clear();
    m_dptzApplied.clear();
    m_dptzApplyLog.clear();
    m_multiChanApplies.clear();
    // From here to the partition map these are the member initialisers of IavSim.h once more.
    // Change a default in both places, or a reset driver will differ from a new one.
    m_sensorRunning = true;
    m_queryTimeoutMs = 100;
    m_iavState = 1;
    m_vinChannels = 1;
    m_vinFormat = kIavVinFormatRaw;
    m_sensorId = kImx226SensorId;
    m_rawEncodeFromFrameBuffer = false;
    m_dspPartitionMap = 0;
    m_encoderCalls.clear();
    m_boardCalls.clear();
    m_sceneFile = SceneFile();
    m_sceneWatch.clear();
    // Drops the rules added through IavControl and puts those of the environment back, so a reset
    // ends with the same rules as a fresh start.
    m_failures.clear();
    if (const char* rules = std::getenv(kFailureVariable))
        m_failures.addRules(rules);
    m_stalls.clear();
    m_stalledUntilNs = 0;
    if (const char* stalls = std::getenv(kStallVariable))
        m_stalls.set(stalls);
}

// The device exists on a host without a sandbox (the simulation is the device); in a
// sandbox it exists while the sandbox has its stand-in file, so a test can take it away.
int SimIav::open(const char* path, int flags)
{
    (void)flags;
    // Held to the end, so that finding the handle table empty and starting the sensor are one step
    // as seen by close() and reset().
    std::lock_guard<std::mutex> lifecycle(m_lifecycle);
    // Asked before the path is checked, so a rule for open is used up even by a call that would
    // have failed with ENOENT.
    if (int error = m_failures.take(kIavOpen, kIavAnyTarget)) {
        errno = error;
        return -1;
    }
    if (path == nullptr || std::strcmp(path, kDevicePath) != 0) {
        errno = ENOENT;
        return -1;
    }
    if (!platform::cameraRoot().empty() && ::access(platform::rootPath(kDevicePath).c_str(), F_OK) != 0) {
        errno = ENOENT;
        return -1;
    }
    // A real descriptor, so that the number is the process's own and close() frees it.
    platform::UniqueFd descriptor(::eventfd(0, EFD_CLOEXEC));
    // errno is still the one eventfd() set.
    if (!descriptor)
        return -1;
    const int fd = descriptor.get();
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        configureLocked();
        // On failure no handle has been entered yet, and `descriptor` closes the eventfd as it
        // goes out of scope.
        if (int error = ensureBuffersLocked()) {
            errno = error;
            return -1;
        }
        Handle handle;
        // A new handle starts at the frame still to come: if sequences up to 40 have been made,
        // its cursors stand at 41 and the older frames are not delivered to it.
        handle.frameCursor = m_nextFrameSequence;
        for (uint64_t& cursor : handle.streamCursor)
            cursor = m_nextFrameSequence;
        // Must be read before the handle is entered below, or the table would never be empty here
        // and the sensor would not start.
        first = m_handles.empty();
        m_handles[fd] = handle;
        publishHandleLocked(fd, true);
    }
    // Done after m_mutex is released, because the new thread works under that lock; m_lifecycle
    // still keeps a close() from slipping in between.
    if (first)
        startSensor();
    // The caller's from here on: SimIav::close() frees it.
    return descriptor.release();
}

// Ends a handle, and with the last one the sensor thread. The buffers and the rest of the state
// stay for the next open(); only reset() drops them.
int SimIav::close(int fd)
{
    std::lock_guard<std::mutex> lifecycle(m_lifecycle);
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A descriptor that is not a handle of this driver gets EBADF and is left open, since it
        // belongs to someone else.
        if (m_handles.erase(fd) == 0) {
            errno = EBADF;
            return -1;
        }
        // Withdrawn from the table and the fast flags before the number is freed below, so that a
        // file which gets the same number is not taken for a handle.
        publishHandleLocked(fd, false);
        last = m_handles.empty();
        // Queries may be waiting on this handle; they have to wake to find it gone.
        notifyQueriesLocked();
    }
    ::close(fd);
    // Outside m_mutex, which the sensor thread must be able to take in order to end.
    if (last)
        stopSensor();
    return 0;
}

// Handles every request in the same order: refuse a null argument, ask the failure rules, then
// call the handler. Handlers return 0 or an errno value, and only the end of this method turns
// that into -1 with errno set. Each handler checks the handle itself, under its own lock.
int SimIav::ioctl(int fd, unsigned long request, uintptr_t arg)
{
    // The driver's work here is the platform's, however much more of it the simulation does.
    const SimCallScope call;
    // This request's argument is the value itself, so 0 is a valid one and not a null pointer.
    const bool byValue = request == IAV_IOC_AAA_CHANNEL_NOTICE;
    if (!byValue && arg == 0) {
        errno = EFAULT;
        return -1;
    }
    // What a failure rule can be narrowed to: the buffer id for the buffer requests, the register
    // address for the register requests. Other requests carry no target.
    int64_t target = kIavAnyTarget;
    uint32_t word = 0;
    switch (request) {
    case IAV_IOC_QUERY_BUF:
    case IAV_IOC_FREE_BUF:
    case IAV_IOC_QUERY_DESC:
        // Reads only the first 32-bit word of the argument, where these three structures have
        // their id.
        readArg(arg, &word);
        target = word;
        break;
    case IAV_IOC_VIN_REG_READ:
    case IAV_IOC_VIN_REG_WRITE:
        std::memcpy(&word, reinterpret_cast<const uint8_t*>(arg) + offsetof(IavVinRegister, address), 4);
        target = word;
        break;
    default:
        break;
    }
    // An injected failure comes before the handler, so the request has no effect and the caller's
    // structure stays as it was. It also comes before the handle check, so even a closed
    // descriptor gets the rule's error.
    if (int error = m_failures.take(request, target)) {
        errno = error;
        return -1;
    }

    int error = 0;
    switch (request) {
    case IAV_IOC_QUERY_BUF:
        error = queryBuf(fd, arg);
        break;
    case IAV_IOC_QUERY_DESC:
        error = queryDesc(fd, arg);
        break;
    case IAV_IOC_GDMA_COPY:
        error = gdmaCopy(fd, arg);
        break;
    case IAV_IOC_ALLOC_ANON_BUF:
        error = allocAnon(fd, arg);
        break;
    case IAV_IOC_FREE_BUF:
        error = freeBuf(fd, arg);
        break;
    case IAV_IOC_QUERY_SUB_BUF:
        error = querySubBuf(fd, arg);
        break;
    case IAV_IOC_QUERY_CANVAS_MEMBLOCK:
        error = queryCanvasMemBlock(fd, arg);
        break;
    case IAV_IOC_IMG_READ_STATISTICS:
        error = statisticsRead(fd, arg);
        break;
    case IAV_IOC_GET_VIDEO_PROC:
    case IAV_IOC_CFG_VIDEO_PROC:
    case IAV_IOC_APPLY_VIDEO_PROC:
        error = videoProc(fd, request, arg);
        break;
    case IAV_IOC_VIN_REG_READ:
        error = vinRegister(fd, false, arg);
        break;
    case IAV_IOC_VIN_REG_WRITE:
        error = vinRegister(fd, true, arg);
        break;
    case IAV_IOC_GET_IAV_STATE:
    case IAV_IOC_AAA_CHANNEL_NOTICE:
    case IAV_IOC_GET_SYSTEM_RESOURCE:
    case IAV_IOC_GET_SYSTEM_RESOURCE_GENERIC:
    case IAV_IOC_QUERY_ENC_MODE_CAP:
    case IAV_IOC_SET_RAW_ENCODE:
    case IAV_IOC_GET_STREAM_GOP:
    case IAV_IOC_VIN_GET_VIDEOINFO:
    case IAV_IOC_VIN_GET_AGC:
    case IAV_IOC_VIN_GET_AAAINFO:
    case IAV_IOC_IMG_APPLY_MULTI_CHAN_CFG:
        error = simpleRequest(fd, request, arg);
        break;
    default: {
        // A closed handle is reported before an unknown request, the order the handlers use too.
        std::lock_guard<std::mutex> lock(m_mutex);
        error = m_handles.count(fd) == 0 ? EBADF : ENOTTY;
        break;
    }
    }
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

// Answers the requests that need neither waiting nor buffer copies, wholly under m_mutex. Most
// read the caller's structure, fill in the driver's fields and write it back, so that fields the
// driver does not set keep the caller's values.
int SimIav::simpleRequest(int fd, unsigned long request, uintptr_t arg)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_handles.count(fd) == 0)
        return EBADF;
    const IavEncoderState& encoder = m_encoder;

    switch (request) {
    case IAV_IOC_GET_IAV_STATE:
        writeArg(arg, m_iavState);
        return 0;

    case IAV_IOC_AAA_CHANNEL_NOTICE:
        // Keeps the low 16 bits of the argument word, in the order the notices came.
        m_aaaNotices.push_back(static_cast<uint16_t>(arg));
        return 0;

    case IAV_IOC_GET_SYSTEM_RESOURCE: {
        IavSystemResource resource;
        readArg(arg, &resource);
        resource.encodeMode = static_cast<uint8_t>(encoder.encodeMode);
        // Replaces just the frame-buffer flag with the steered setting; the other flag bits go
        // back as the caller passed them.
        resource.rawEncodeFlags = static_cast<uint8_t>(
            (resource.rawEncodeFlags & ~kIavRawEncodeFromFrameBuffer) |
            (m_rawEncodeFromFrameBuffer ? kIavRawEncodeFromFrameBuffer : 0));
        resource.dspPartitionMap = m_dspPartitionMap;
        writeArg(arg, resource);
        return 0;
    }

    case IAV_IOC_GET_SYSTEM_RESOURCE_GENERIC: {
        IavSystemResourceGeneric resource;
        readArg(arg, &resource);
        resource.encodeMode = static_cast<uint8_t>(encoder.encodeMode);
        resource.vinChannelCount = m_vinChannels;
        // Goes through all entries, not only the active ones, so that channels from m_vinChannels
        // on read as zero instead of whatever the caller had there.
        for (uint32_t c = 0; c < kIavMaxVinChannels; ++c) {
            IavChannelResource& channel = resource.channel[c];
            std::memset(&channel, 0, sizeof(channel));
            if (c >= m_vinChannels)
                continue;
            channel.sourceId = static_cast<uint8_t>(c);
            channel.sensorControl = 1;
            channel.hdrExposureCount = 1;
            channel.hdrPipeline = 0;
            channel.ispPipeline = 2;
            channel.ceEnable = 0;
            channel.masterChannelId = 0;
            // Two bytes for each raw pixel: a width of 4000 gives a pitch of 8000.
            channel.rawPitch = encoder.vinWidth * 2;
            channel.maxWidth = static_cast<uint16_t>(encoder.vinWidth);
            channel.maxHeight = static_cast<uint16_t>(encoder.vinHeight);
        }
        writeArg(arg, resource);
        return 0;
    }

    case IAV_IOC_QUERY_ENC_MODE_CAP: {
        IavEncodeModeCap cap;
        readArg(arg, &cap);
        // Accepts modes 0 to 15 and the marker for the current mode, which is replaced by the real
        // number below. The limits filled in are the same for every mode.
        if (cap.encodeMode != kIavCurrentEncodeMode && cap.encodeMode > 15)
            return EINVAL;
        if (cap.encodeMode == kIavCurrentEncodeMode)
            cap.encodeMode = static_cast<uint8_t>(encoder.encodeMode);
        cap.variableRangeCode = 1;
        cap.maxMainWidth = 4096;
        cap.maxMainHeight = 2176;
        cap.maxStreams = 4;
        writeArg(arg, cap);
        return 0;
    }

    case IAV_IOC_GET_STREAM_GOP: {
        IavStreamGop gop;
        readArg(arg, &gop);
        if (gop.streamId >= kIavMaxStreams)
            return EINVAL;
        // Every video stream codes closed GOPs that each start with an IDR.
        gop.n = kSimGopLength;
        gop.idrInterval = 1;
        gop.reserved12 = 0;
        writeArg(arg, gop);
        return 0;
    }

    case IAV_IOC_SET_RAW_ENCODE: {
        IavRawEncode raw;
        readArg(arg, &raw);
        const BufferPtr& user = m_fixed[kIavBufferUser];
        // Takes the picture from the user buffer's memory, bounded by its length. A missing buffer
        // and a request the picture cannot be taken from both end in EINVAL, and then neither the
        // last image nor the log changes.
        RawImagePtr image = user ? takeRawImage(raw, user->map, user->length) : nullptr;
        if (!image)
            return EINVAL;
        m_rawImage = std::move(image);
        m_rawEncodes.push_back(raw);
        // Keeps the last 64 accepted requests; the 65th pushes out the first.
        if (m_rawEncodes.size() > kRawEncodeLog)
            m_rawEncodes.pop_front();
        return 0;
    }

    case IAV_IOC_VIN_GET_VIDEOINFO: {
        IavVinVideoInfo info;
        readArg(arg, &info);
        if (info.sourceId >= m_vinChannels)
            return EINVAL;
        info.mode = 0;
        info.width = static_cast<uint16_t>(encoder.vinWidth);
        info.height = static_cast<uint16_t>(encoder.vinHeight);
        info.format = m_vinFormat;
        info.bits = 12;
        // 25 frames a second give 20480000. A rate of 0 counts as 1, which avoids a division by
        // zero.
        info.framePeriod = 512000000u / std::max<uint32_t>(encoder.vinFps, 1);
        writeArg(arg, info);
        return 0;
    }

    case IAV_IOC_VIN_GET_AGC: {
        IavVinAgc agc;
        readArg(arg, &agc);
        if (agc.sourceId >= m_vinChannels)
            return EINVAL;
        agc.minGainDb = 0;
        // Gains are in 1/256 dB: 42 dB is 10752, and the step of 77 is 77/256, about 0.3 dB.
        agc.maxGainDb = 42 << 8;
        agc.stepDb = 77; // 0.3 dB
        agc.aeFactor = kAeFactor;
        writeArg(arg, agc);
        return 0;
    }

    case IAV_IOC_VIN_GET_AAAINFO: {
        // Only the driver's own words change; the caller's shutter limits stay.
        IavVinAaaInfo info;
        readArg(arg, &info);
        if (info.sourceId >= m_vinChannels)
            return EINVAL;
        info.sensorId = m_sensorId;
        info.bayerPattern = 0;
        info.format = 0;
        info.hdrMode = 0;
        info.hdrFlag = 0;
        writeArg(arg, info);
        return 0;
    }

    case IAV_IOC_IMG_APPLY_MULTI_CHAN_CFG: {
        IavImgMultiChanCfg cfg;
        readArg(arg, &cfg);
        // An empty mask would apply to no channel and is refused; of an accepted request only the
        // mask is kept.
        if (cfg.channelMask == 0)
            return EINVAL;
        m_multiChanApplies.push_back(cfg.channelMask);
        return 0;
    }

    default:
        return ENOTTY;
    }
}

// Builds one summary from the last sensor frame and repeats it for each active channel. The
// caller's first area must have room for kIavStatisticsArea0Size bytes, as that much is written
// whatever the channel count.
int SimIav::statisticsRead(int fd, uintptr_t arg)
{
    IavStatisticsRead read;
    readArg(arg, &read);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_handles.count(fd) == 0)
        return EBADF;
    // Without a first area there is nothing to fill, and the request still succeeds.
    if (read.area[0] == nullptr)
        return 0;
    // Raw channel means: a grey scene is as bright in all three, the cast tints red and
    // blue; the tiles are those of the frame's canvas.
    const double y = m_meanLuma;
    StatisticsSummary summary;
    // Clears the reserved bytes too, so that they do not carry stack contents to the caller.
    std::memset(&summary, 0, sizeof(summary));
    summary.magic = kStatisticsMagic;
    summary.frame = static_cast<uint32_t>(m_sensorFrame);
    summary.columns = 12;
    summary.rows = 8;
    // Uses the cast the frame was made under, not the one set now. A mean of 100 under a red cast
    // of 0.5 gives 50; 200 under 1.5 would be 300 and is held at 255.
    summary.meanRed = clampByte(y * m_frameCastRed);
    summary.meanGreen = clampByte(y);
    summary.meanBlue = clampByte(y * m_frameCastBlue);
    static_assert(sizeof(summary.tileLuma) == sizeof(m_tileLuma), "12 x 8 tiles");
    std::memcpy(summary.tileLuma, m_tileLuma, sizeof(summary.tileLuma));

    // Entries of inactive channels stay zero and so have no magic.
    uint8_t area[kIavStatisticsArea0Size] = {};
    // setVinChannelCount stores any count, so the bound keeps the copies inside the area.
    for (uint32_t c = 0; c < std::min<uint32_t>(m_vinChannels, kIavMaxVinChannels); ++c)
        std::memcpy(area + c * sizeof(summary), &summary, sizeof(summary));
    std::memcpy(read.area[0], area, sizeof(area));
    return 0;
}

// Zoom settings go through two stages: configure puts them into m_dptzPending, and apply moves one
// channel's entries to m_dptzApplied, which is what a get reports. A caller therefore does not
// read back a configuration it has not applied yet.
int SimIav::videoProc(int fd, unsigned long request, uintptr_t arg)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_handles.count(fd) == 0)
        return EBADF;

    if (request == IAV_IOC_APPLY_VIDEO_PROC) {
        IavVideoProcApply apply;
        readArg(arg, &apply);
        if (apply.kind != kIavVideoProcMultiChanDptz || apply.channel >= kIavMaxVinChannels)
            return EINVAL;
        // Moves the entries of one channel and leaves the others waiting. With (0,1), (0,2) and
        // (1,1) pending, applying channel 0 takes the first two, in buffer order. Nothing pending
        // is no error. erase() returns the next entry, so the iterator is advanced by hand in the
        // other branch only.
        for (auto it = m_dptzPending.begin(); it != m_dptzPending.end();) {
            if (it->first.channel == apply.channel) {
                m_dptzApplied[it->first] = it->second;
                m_dptzApplyLog.push_back(it->second);
                it = m_dptzPending.erase(it);
            } else {
                ++it;
            }
        }
        return 0;
    }

    IavVideoProc proc;
    readArg(arg, &proc);
    if (proc.channel >= kIavMaxVinChannels)
        return EINVAL;
    const IavEncoderState& encoder = m_encoder;
    if (request == IAV_IOC_GET_VIDEO_PROC) {
        if (proc.kind == kIavVideoProcMainBuffer) {
            const IavBufferState& main = encoder.buffer[0];
            // While the main buffer is off, the sensor input's size is reported in its place.
            proc.mainWidth = main.enabled ? main.width : encoder.vinWidth;
            proc.mainHeight = main.enabled ? main.height : encoder.vinHeight;
            writeArg(arg, proc);
            return 0;
        }
        if (proc.kind != kIavVideoProcMultiChanDptz || proc.buffer >= 4)
            return EINVAL;
        const DptzKey key{proc.channel, proc.buffer};
        auto applied = m_dptzApplied.find(key);
        // Before a first apply the answer is the default: the whole sensor input scaled onto the
        // whole buffer.
        if (applied != m_dptzApplied.end()) {
            proc = applied->second;
        } else {
            const IavBufferState& buffer = encoder.buffer[proc.buffer];
            proc.input = {0, 0, encoder.vinWidth, encoder.vinHeight};
            proc.output = {0, 0, buffer.width, buffer.height};
        }
        writeArg(arg, proc);
        return 0;
    }

    // Configure: taken now, in force at the next apply.
    if (proc.kind != kIavVideoProcMultiChanDptz || proc.buffer >= 4)
        return EINVAL;
    // An empty rectangle on either side would leave nothing to scale, so it is refused here and
    // cannot reach an apply.
    if (proc.input.width == 0 || proc.input.height == 0 || proc.output.width == 0 || proc.output.height == 0)
        return EINVAL;
    // A second configuration of the same channel and buffer replaces the first, so only the last
    // one before an apply counts.
    m_dptzPending[DptzKey{proc.channel, proc.buffer}] = proc;
    return 0;
}

// An override wins over the registers, but m_exposure and m_gainCode go on following register
// writes meanwhile. Setting the override back to 0 thus gives the level of the latest registers.
// The caller holds m_mutex.
void SimIav::recomputeLevelLocked()
{
    if (m_levelOverride != 0) {
        m_level = m_levelOverride;
        return;
    }
    m_level = exposureLevel(m_exposure, m_gainCode);
}

// Keeps every written value by address, and decodes the few addresses that set exposure or gain.
// Reads return the last value written. Both kinds are entered in the access log.
int SimIav::vinRegister(int fd, bool write, uintptr_t arg)
{
    IavVinRegister reg;
    readArg(arg, &reg);
    // Board lines switched before this access act before it, as they did on the board
    // (line 21 decides which device answers a read too).
    pollBoardCalls();
    // Taken only after the poll, because pollBoardCalls works under m_poll, which has to be locked
    // before m_mutex.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_handles.count(fd) == 0)
        return EBADF;
    if (write) {
        m_vinRegisters[reg.address] = reg.value;
        // The FPGA's exposure groups of shots 0..3 (0x1000 + 0x400k) carry the high bits
        // of the tick count in the address; the gain code goes to the sensor (34) or the
        // FPGA (0x2000 + 0x400k). Shot 0's are the free-running sensor's too.
        const uint32_t shot = (reg.address >> 10) & 3;
        if ((reg.address & 0xF000) == 0x1000) {
            // The low ten address bits go above the 16 value bits. Address 0x1007 with value
            // 0x5300 gives 0x75300, or 480000 ticks, and 480000 / 48 is 10000, the unity exposure.
            const uint32_t ticks = ((reg.address & 0x3FF) << 16) | (reg.value & 0xFFFF);
            m_shotExposure[shot] = ticks / 48;
            if (shot == 0) {
                m_exposure = ticks / 48;
                recomputeLevelLocked();
            }
        } else if ((reg.address & 0xF3FF) == 0x2000) {
            // The mask above ignores the two shot bits only, so 0x2000, 0x2400, 0x2800 and 0x2C00
            // come here while 0x2001 does not.
            m_shotGain[shot] = reg.value & 0xFFFF;
            if (shot == 0) {
                m_gainCode = reg.value & 0xFFFF;
                recomputeLevelLocked();
            }
        } else if (reg.address == 34) {
            // Changes the free-running gain alone; the FPGA's gains for each shot stay as they
            // were.
            m_gainCode = reg.value & 0xFFFF;
            recomputeLevelLocked();
        }
    } else {
        auto it = m_vinRegisters.find(reg.address);
        // A register nobody has written reads as 0.
        reg.value = it == m_vinRegisters.end() ? 0 : it->second;
        writeArg(arg, reg);
    }
    IavVinAccess access;
    // Counts on through clearVinAccesses() and dropped entries, so a sequence number is not used
    // twice until reset().
    access.sequence = ++m_vinSequence;
    access.write = write;
    access.sourceId = reg.sourceId;
    access.address = reg.address;
    access.value = reg.value;
    access.sensorSide = m_spiSelect == 0;
    m_vinAccesses.push_back(access);
    if (m_vinAccesses.size() > kVinAccessLog)
        m_vinAccesses.pop_front();
    return 0;
}

// ---------------------------------------------------------------------------------------
// Inspection and steering

std::vector<IavVinAccess> SimIav::vinAccesses()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Copied under the lock, so the caller gets a snapshot that later accesses do not change.
    return std::vector<IavVinAccess>(m_vinAccesses.begin(), m_vinAccesses.end());
}

void SimIav::clearVinAccesses()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vinAccesses.clear();
}

std::vector<uint16_t> SimIav::aaaChannelNotices()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_aaaNotices;
}

std::vector<IavRawEncode> SimIav::rawEncodes()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::vector<IavRawEncode>(m_rawEncodes.begin(), m_rawEncodes.end());
}

std::vector<IavVideoProc> SimIav::appliedVideoProcs()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dptzApplyLog;
}

std::vector<uint32_t> SimIav::multiChanCfgApplies()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_multiChanApplies;
}

IavExposure SimIav::exposure()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    IavExposure e;
    e.exposure = m_exposure;
    e.gainCode = m_gainCode;
    // The scene's light is worked in here, at the time of the call, while m_level holds only what
    // the registers or the override give.
    e.level = litLevel(m_level, SceneLight::state().light);
    return e;
}

uint64_t SimIav::sensorFrames()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sensorFrame;
}

int SimIav::openHandles()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_handles.size());
}

uint32_t SimIav::bufferLength(uint32_t bufferId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An id without a buffer gives 0, which no existing buffer has to share as lengths are whole
    // pages.
    BufferPtr buffer = bufferByIdLocked(bufferId);
    return buffer ? buffer->length : 0;
}

void SimIav::setBitstreamWritePosition(uint32_t offset)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writePosition = offset;
    m_writePositionSet = true;
}

void SimIav::setSceneLevel(uint32_t level)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Levels above the scene's maximum are cut to it, and 0 ends the override.
    m_levelOverride = std::min(level, kMaxLevel);
    recomputeLevelLocked();
}

void SimIav::setSensorRunning(bool running)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sensorRunning = running;
}

void SimIav::setQueryTimeoutMs(uint32_t ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queryTimeoutMs = ms;
}

void SimIav::setIavState(uint32_t state)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_iavState = state;
}

void SimIav::setVinChannelCount(uint8_t count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vinChannels = count;
}

void SimIav::setVinFormat(uint8_t format)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vinFormat = format;
}

void SimIav::setSensorId(uint32_t sensorId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sensorId = sensorId;
}

void SimIav::setRawEncodeFromFrameBuffer(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rawEncodeFromFrameBuffer = on;
}

void SimIav::setDspPartitionMap(uint32_t map)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dspPartitionMap = map;
}

// ---------------------------------------------------------------------------------------
// IavControl

void IavControl::reset() { SimIav::instance().reset(); }
void IavControl::failNext(unsigned long request, int error, unsigned count, int64_t target)
{
    // A count of 0 means without end to the failure rules, as failAlways uses it, so asking for no
    // failures must add no rule at all.
    if (count > 0)
        SimIav::instance().failures().add(request, target, error, count);
}
void IavControl::failAlways(unsigned long request, int error, int64_t target)
{
    SimIav::instance().failures().add(request, target, error, 0);
}
void IavControl::clearFailures() { SimIav::instance().failures().clear(); }
// Takes the same rule text as the environment variable and adds to the rules already there.
int IavControl::addFailures(const std::string& rules) { return SimIav::instance().failures().addRules(rules); }
std::string IavControl::requestName(unsigned long request) { return iavRequestName(request); }
void IavControl::runEncoderCommand(const std::string& line) { SimIav::instance().runEncoderCommand(line); }
IavEncoderState IavControl::encoderState() { return SimIav::instance().encoderState(); }
std::vector<IavVinAccess> IavControl::vinAccesses() { return SimIav::instance().vinAccesses(); }
void IavControl::clearVinAccesses() { SimIav::instance().clearVinAccesses(); }
std::vector<uint16_t> IavControl::aaaChannelNotices() { return SimIav::instance().aaaChannelNotices(); }
std::vector<IavRawEncode> IavControl::rawEncodes() { return SimIav::instance().rawEncodes(); }
std::vector<IavVideoProc> IavControl::appliedVideoProcs() { return SimIav::instance().appliedVideoProcs(); }
std::vector<uint32_t> IavControl::multiChanCfgApplies() { return SimIav::instance().multiChanCfgApplies(); }
IavExposure IavControl::exposure() { return SimIav::instance().exposure(); }
uint64_t IavControl::sensorFrames() { return SimIav::instance().sensorFrames(); }
int IavControl::takeLoggedFrames(int fd, uint32_t stream, std::vector<IavLoggedFrame>* frames, bool* lost)
{
    return SimIav::instance().takeLoggedFrames(fd, stream, frames, lost);
}
int IavControl::openHandles() { return SimIav::instance().openHandles(); }
uint32_t IavControl::bufferLength(uint32_t bufferId) { return SimIav::instance().bufferLength(bufferId); }
void IavControl::setBitstreamWritePosition(uint32_t offset) { SimIav::instance().setBitstreamWritePosition(offset); }
void IavControl::setSceneLevel(uint32_t level) { SimIav::instance().setSceneLevel(level); }
// The light and the colour cast belong to SceneLight, not to the driver, so setting them takes
// none of its locks; reset() still puts them back.
void IavControl::setSceneLight(double factor) { SceneLight::setLight(factor); }
void IavControl::setColourCast(double red, double blue) { SceneLight::setColourCast(red, blue); }
void IavControl::runVinCommand(const std::string& line) { SimIav::instance().runVinCommand(line); }
IavBoardState IavControl::boardState() { return SimIav::instance().boardState(); }
void IavControl::setSensorRunning(bool running) { SimIav::instance().setSensorRunning(running); }
void IavControl::setQueryTimeoutMs(uint32_t ms) { SimIav::instance().setQueryTimeoutMs(ms); }
void IavControl::setIavState(uint32_t state) { SimIav::instance().setIavState(state); }
void IavControl::setVinChannelCount(uint8_t count) { SimIav::instance().setVinChannelCount(count); }
void IavControl::setVinFormat(uint8_t format) { SimIav::instance().setVinFormat(format); }
void IavControl::setSensorId(uint32_t sensorId) { SimIav::instance().setSensorId(sensorId); }
void IavControl::setRawEncodeFromFrameBuffer(bool on) { SimIav::instance().setRawEncodeFromFrameBuffer(on); }
void IavControl::setDspPartitionMap(uint32_t map) { SimIav::instance().setDspPartitionMap(map); }

} // namespace sim

namespace platform {

// Where callers of the platform's driver interface reach the simulation. The first call creates it
// and reads the failure and stall variables; the reference stays valid until the process ends.
VideoDriver& videoDriver()
{
    return sim::SimIav::instance();
}

} // namespace platform
