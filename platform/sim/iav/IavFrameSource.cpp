// The sensor thread: one pass per sensor frame paints canvas 0, encodes the streams that
// are due into the bitstream ring and publishes their descriptors; and the descriptor
// query that the capture loops block in.
#include "EncoderCache.h"
#include "IavSim.h"
#include "IavVideoEncoder.h"

#include "platform/Clock.h"
#include "platform/ThreadName.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <numeric>
#include <thread>

namespace sim {

using namespace platform;

namespace {

constexpr size_t kFrameLog = 256;
constexpr uint32_t kFrameAlignment = 32;
// Larger pictures (4K at high quality) are encoded every time rather than held 64 times.
constexpr unsigned long kMaxCachedJpeg = 1024 * 1024;

void put32(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }
void put16(uint8_t* at, uint16_t v) { std::memcpy(at, &v, 2); }
void put64(uint8_t* at, uint64_t v) { std::memcpy(at, &v, 8); }

uint32_t streamType(char codec)
{
    switch (codec) {
    case 'h':
        return kIavStreamH264;
    case 'H':
        return kIavStreamH265;
    default:
        return kIavStreamMjpeg;
    }
}

// DEXMOREL_SIM_FPS: a sensor rate that overrides the encoder set-up's, so that a
// benchmark can feed the sending path faster than a real sensor would.
uint32_t sensorRateOverride()
{
    static const uint32_t rate = [] {
        const char* text = std::getenv("DEXMOREL_SIM_FPS");
        const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
        return value > 0 && value <= 10000 ? static_cast<uint32_t>(value) : 0u;
    }();
    return rate;
}

uint32_t sensorRate(const IavEncoderState& encoder)
{
    return std::max<uint32_t>(sensorRateOverride() != 0 ? sensorRateOverride() : encoder.vinFps, 1);
}

struct PendingFrame {
    uint32_t stream = 0;
    IavStreamState config;
    uint32_t number = 0;
    uint8_t picture = 0;
    bool end = false;
    bool published = false;
    // Shared with the stream's cache: a replayed picture is not copied until the ring.
    EncodedPtr bytes;

    size_t size() const { return bytes ? bytes->size() : 0; }
};

// What the sensor thread remembers of each stream between frames.
struct StreamRun {
    bool active = false;
    uint32_t session = 0;
    uint64_t ticks = 0;
    uint32_t frames = 0;
    IavStreamState config;
    // Streams are encoded side by side, so each has its own compressor and scaler.
    tjhandle compressor = nullptr;
    bool reportedNoCompressor = false;
    unsigned char* jpeg = nullptr;
    unsigned long jpegCapacity = 0;
    RawScaler rawScaler;
    VideoStream video;                 // H.264 / H.265: its encoder and scene cycle
    // The scene repeats every kScenePeriod frames, so a stream's pictures do too while
    // its level, size and quality stay: encoded once, they are copied from then on and an
    // idle camera costs its host next to nothing.
    EncodedPtr cached[kScenePeriod];
    uint64_t cachedScene = 0;          // the painter's key, size and quality they were made with
    uint32_t cachedWidth = 0;
    uint32_t cachedHeight = 0;
    uint32_t cachedQuality = 0;

    // Forgets the pictures when the scene or the stream's set-up changed.
    void keepCacheFor(uint64_t scene, const IavStreamState& config)
    {
        if (scene == cachedScene && config.width == cachedWidth && config.height == cachedHeight &&
            config.quality == cachedQuality)
            return;
        for (auto& picture : cached)
            picture.reset();
        cachedScene = scene;
        cachedWidth = config.width;
        cachedHeight = config.height;
        cachedQuality = config.quality;
    }

    ~StreamRun()
    {
        tjFree(jpeg);
        if (compressor != nullptr)
            tjDestroy(compressor);
    }
};

// Threads that encode the due streams of one sensor frame side by side: a frame then takes
// as long as its slowest stream rather than all of them, as on the camera's encoder. The
// sensor thread hands each a job and waits for all before it publishes the frame.
class StreamEncoders {
public:
    StreamEncoders() = default;
    StreamEncoders(const StreamEncoders&) = delete;
    StreamEncoders& operator=(const StreamEncoders&) = delete;

    ~StreamEncoders()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        for (std::thread& thread : m_threads)
            thread.join();
    }

    // Runs the jobs, the first on the calling thread, and returns when all have ended.
    // Jobs for which no thread could be had run on the calling thread too: a stream set up
    // while the process is out of threads must not end it (std::thread throws then).
    void run(std::vector<std::function<void()>>& jobs)
    {
        if (jobs.empty())
            return;
        size_t threaded = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            while (m_threads.size() + 1 < jobs.size()) {
                try {
                    m_threads.emplace_back(&StreamEncoders::serve, this, m_threads.size());
                } catch (const std::exception&) {
                    break;
                }
            }
            threaded = std::min(m_threads.size(), jobs.size() - 1);
            m_jobs.assign(jobs.begin() + 1, jobs.begin() + 1 + static_cast<std::ptrdiff_t>(threaded));
            m_pending = m_jobs.size();
            ++m_round;
        }
        m_wake.notify_all();
        jobs.front()();
        for (size_t job = 1 + threaded; job < jobs.size(); ++job)
            jobs[job]();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_done.wait(lock, [this] { return m_pending == 0; });
        m_jobs.clear();
    }

private:
    void serve(size_t index)
    {
        char name[16];
        std::snprintf(name, sizeof(name), "sim-encoder %zu", index + 1);
        platform::nameThisThread(name);
        uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_stop || m_round != seen; });
            if (m_stop)
                return;
            seen = m_round;
            if (index >= m_jobs.size())
                continue;
            std::function<void()> job = std::move(m_jobs[index]);
            lock.unlock();
            job();
            lock.lock();
            if (--m_pending == 0)
                m_done.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::vector<std::thread> m_threads;
    std::vector<std::function<void()>> m_jobs;
    size_t m_pending = 0;
    uint64_t m_round = 0;
    bool m_stop = false;
};

// Board lines are read this often while the sensor waits for the FPGA's trigger.
constexpr int64_t kBoardPollNs = 2000000;

} // namespace

void SimIav::startSensor()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_sensorThread.joinable())
        return;
    m_stop = false;
    m_sensorThread = std::thread(&SimIav::runSensor, this);
}

void SimIav::stopSensor()
{
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_tick.notify_all();
        thread = std::move(m_sensorThread);
    }
    if (thread.joinable())
        thread.join();
}

void SimIav::pollEncoderCalls()
{
    std::lock_guard<std::mutex> poll(m_poll);
    std::string path;
    if (!sandboxPath(&SimIav::m_callsPath, &path))
        return;
    bool replaced = false;
    uint64_t offset = 0;
    const std::vector<std::string> lines = m_encoderCalls.readNew(path, &replaced, &offset);
    std::lock_guard<std::mutex> lock(m_mutex);
    // A new log (a new sandbox, or a test that rewrote it) tells the story afresh.
    if (replaced)
        m_encoder = emptyEncoderState();
    for (const std::string& line : lines)
        applyEncoderCommand(m_encoder, line, m_nextSession);
}

void SimIav::runEncoderCommand(const std::string& line)
{
    pollEncoderCalls();
    std::lock_guard<std::mutex> lock(m_mutex);
    configureLocked();
    applyEncoderCommand(m_encoder, line, m_nextSession);
}

IavEncoderState SimIav::encoderState()
{
    pollEncoderCalls();
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_encoder;
}

// What the sensor thread keeps from frame to frame.
struct SimIav::SensorWork {
    // The tile means of a steady scene repeat with its pictures: measured once a scene
    // period, they are looked up from then on.
    struct TileMeans {
        uint64_t scene = 0;
        uint32_t width = 0;
        uint32_t height = 0;
        bool known[kScenePeriod] = {};
        uint8_t means[kScenePeriod][sizeof(SimIav::m_tileLuma)];

        const uint8_t* of(const ScenePainter& painter, uint32_t w, uint32_t h, uint32_t frame)
        {
            if (painter.key() != scene || w != width || h != height) {
                scene = painter.key();
                width = w;
                height = h;
                std::fill(std::begin(known), std::end(known), false);
            }
            const uint32_t phase = frame % kScenePeriod;
            if (!known[phase])
                painter.tileMeans(w, h, frame, 12, 8, means[phase]);
            known[phase] = true;
            return means[phase];
        }
    };

    ScenePainter painter;
    TileMeans tileMeans;
    std::shared_ptr<const ScenePainter> lines;  // a copy of the painter's lines, for lazy canvases
    StreamRun runs[4];
    StreamEncoders encoders;           // after the runs: its threads end before they go
    std::vector<PendingFrame> pending;
    bool reportedOversize = false;
};

void SimIav::runSensor()
{
    platform::nameThisThread("sim-sensor");
    SensorWork work;

    // Sensor frames keep their ticks while they are made in time (a wake-up a little late
    // does not slow the sensor down); a frame more than half a period late starts the
    // ticks afresh from then (a slower sensor) rather than bringing two close together.
    // The sensor keeps the platform clock's time, the one the daemon stamps frames with:
    // on a stepped clock a frame comes once a step carries the clock past its tick.
    int64_t lastTickNs = platform::monotonicNs();
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        const int64_t periodNs = 1000000000ll / sensorRate(m_encoder);
        const int64_t tickNs = lastTickNs + periodNs;

        if (m_sensorTriggered != 0) {
            // Under the FPGA's trigger the sensor makes no frames of its own. The board
            // log is read every few milliseconds, so that a pulse is acted on at once; the
            // shots of one trigger come a frame period apart, as fast as it reads out.
            const bool shotPending = m_nextShot < m_shots.size();
            const int64_t shotDueNs = m_firedNs + static_cast<int64_t>(m_nextShot) * periodNs;
            const int64_t now = platform::monotonicNs();
            if (shotPending && now >= shotDueNs) {
                const uint32_t level = litLevel(m_shots[m_nextShot++], SceneLight::state().light);
                if (m_sensorRunning && makeFrame(work, lock, level, std::max(now, shotDueNs)))
                    ++m_triggeredFrames;
                continue;
            }
            const int64_t waitNs = shotPending ? std::min(kBoardPollNs, shotDueNs - now) : kBoardPollNs;
            platform::waitFor(m_tick, lock, waitNs, [this] { return m_stop || m_wake; });
            m_wake = false;
            if (m_stop)
                break;
            const bool frameTick = platform::monotonicNs() >= tickNs;
            if (frameTick)
                lastTickNs = platform::monotonicNs();
            lock.unlock();
            pollBoardCalls();
            if (frameTick) {
                pollEncoderCalls();
                pollSceneFile();
            }
            lock.lock();
            continue;
        }

        for (int64_t now = platform::monotonicNs(); !m_stop && !m_wake && now < tickNs;
             now = platform::monotonicNs())
            platform::waitFor(m_tick, lock, tickNs - now, [this] { return m_stop || m_wake; });
        if (m_stop)
            break;
        if (m_wake) {
            // News from the board: it may have put the sensor under the trigger.
            m_wake = false;
            continue;
        }
        const int64_t now = platform::monotonicNs();
        lastTickNs = now - tickNs < periodNs / 2 ? tickNs : now;
        lock.unlock();
        pollEncoderCalls();
        pollBoardCalls();
        pollSceneFile();
        lock.lock();
        if (!m_sensorRunning || m_sensorTriggered != 0)
            continue;
        // A stalled sensor keeps its ticks but reads nothing out until it recovers.
        if (lastTickNs < m_stalledUntilNs)
            continue;
        if (const int64_t stallMs = m_stalls.take(m_sensorFrame)) {
            m_stalledUntilNs = lastTickNs + stallMs * 1000000;
            std::fprintf(stderr, "sim iav: sensor stalls for %lld ms after frame %llu\n",
                         static_cast<long long>(stallMs), static_cast<unsigned long long>(m_sensorFrame));
            continue;
        }
        makeFrame(work, lock, litLevel(m_level, SceneLight::state().light), lastTickNs);
    }
}

namespace {

VideoSettings videoSettings(const IavStreamState& config, const IavEncoderState& encoder)
{
    VideoSettings video;
    video.codec = config.codec;
    video.width = config.width;
    video.height = config.height;
    video.fpsNum = sensorRate(encoder) * config.factorNum;
    video.fpsDen = config.factorDen;
    video.bitrate = config.bitrate;
    video.gop = kSimGopLength;
    return video;
}

// One due frame of a stream whose picture is one it made before (the scene repeats); false
// when it has to be encoded. This is a pointer taken from the stream's cache, so the sensor
// does it itself rather than wake an encoder thread for it.
bool replayStream(StreamRun& run, uint32_t s, const IavEncoderState& encoder, const ScenePainter& painter,
                  uint64_t frame, PendingFrame* out)
{
    const IavStreamState& config = run.config;
    if (config.sourceBuffer == kRawImageBuffer)
        return false;
    if (config.codec == 'm') {
        run.keepCacheFor(painter.key(), config);
        const EncodedPtr& cached = run.cached[frame % kScenePeriod];
        if (!cached)
            return false;
        run.video.stop();
        out->picture = kIavPictureJpeg;
        out->bytes = cached;
    } else {
        const uint32_t cycle = sceneCycleFrames(config.factorNum, config.factorDen, kSimGopLength);
        StreamUnit unit;
        if (!run.video.replay(videoSettings(config, encoder), cycle, painter.key(), &unit))
            return false;
        out->picture = unit.idr ? kIavPictureIdr : kIavPictureP;
        out->bytes = std::move(unit.bytes);
    }
    out->stream = s;
    out->config = config;
    return true;
}

// One due frame of a stream that replayStream did not give, encoded; false when it makes
// none. Runs beside the other streams' encodes: it touches only its own run and reads the
// rest.
bool encodeStream(StreamRun& run, uint32_t s, const IavEncoderState& encoder, const ScenePainter& painter,
                  const RawImagePtr& rawImage, uint64_t frame, PendingFrame* out)
{
    const IavStreamState& config = run.config;
    const uint32_t frame32 = static_cast<uint32_t>(frame);
    const bool fromRaw = config.sourceBuffer == kRawImageBuffer;
    out->stream = s;
    out->config = config;
    if (config.codec == 'm') {
        run.video.stop();
        if (run.compressor == nullptr && !run.reportedNoCompressor) {
            run.compressor = tjInitCompress();
            if (run.compressor == nullptr)
                std::fprintf(stderr, "sim iav: TurboJPEG unavailable, MJPEG streams stay silent\n");
            run.reportedNoCompressor = run.compressor == nullptr;
        }
        if (run.compressor == nullptr)
            return false;
        const uint32_t w = config.width;
        const uint32_t h = config.height;
        run.keepCacheFor(painter.key(), config);
        EncodedPtr& cached = run.cached[frame % kScenePeriod];
        const unsigned long needed = tjBufSize(static_cast<int>(w), static_cast<int>(h), TJSAMP_420);
        if (needed > run.jpegCapacity) {
            tjFree(run.jpeg);
            run.jpeg = tjAlloc(static_cast<int>(needed));
            run.jpegCapacity = run.jpeg != nullptr ? needed : 0;
        }
        if (run.jpeg == nullptr)
            return false;
        const unsigned char* planes[3];
        int strides[3];
        if (fromRaw)
            run.rawScaler.planes(*rawImage, w, h, planes, strides);
        else
            painter.encoderPlanes(frame32, planes, strides);
        unsigned long size = run.jpegCapacity;
        if (tjCompressFromYUVPlanes(run.compressor, planes, static_cast<int>(w), strides, static_cast<int>(h),
                                    TJSAMP_420, &run.jpeg, &size, static_cast<int>(config.quality),
                                    TJFLAG_FASTDCT | TJFLAG_NOREALLOC) != 0) {
            std::fprintf(stderr, "sim iav: JPEG encode failed: %s\n", tjGetErrorStr2(run.compressor));
            return false;
        }
        out->picture = kIavPictureJpeg;
        if (!fromRaw && size <= kMaxCachedJpeg) {
            cached = EncoderCache::instance().store(run.jpeg, size);
            out->bytes = cached;
        }
        if (!out->bytes)
            out->bytes = heapBytes(run.jpeg, size);
        return true;
    }

    const VideoSettings video = videoSettings(config, encoder);
    const uint8_t* planes[3];
    int strides[3];
    if (fromRaw)
        run.rawScaler.planes(*rawImage, config.width, config.height, planes, strides);
    else
        painter.encoderPlanes(frame32, planes, strides);
    // Raw images change with every encode request: encoded live, never replayed.
    const uint32_t cycle = fromRaw ? 0 : sceneCycleFrames(config.factorNum, config.factorDen, kSimGopLength);
    StreamUnit unit;
    if (run.video.next(video, cycle, painter.key(), planes, strides, &unit) != 0)
        return false;
    out->picture = unit.idr ? kIavPictureIdr : kIavPictureP;
    out->bytes = std::move(unit.bytes);
    return true;
}

} // namespace

bool SimIav::makeFrame(SensorWork& work, std::unique_lock<std::mutex>& lock, uint32_t level, int64_t captureNs)
{
    const uint64_t captureUs = static_cast<uint64_t>(captureNs / 1000);
    // To the nearest tick from the nanoseconds, not the truncated microseconds: the sensor's
    // frames are then 90000 / rate ticks apart, as a DSP's own clock stamps them (a period
    // of 1/30 s, truncated to whole nanoseconds, makes one step a tick short in 33,333).
    const uint64_t pts90kHz = (static_cast<uint64_t>(captureNs) * 9 + 50000) / 100000;
    ScenePainter& painter = work.painter;
    std::vector<PendingFrame>& pending = work.pending;

    // Everything this frame needs, taken under the lock; the work runs outside it.
    const IavEncoderState encoder = m_encoder;
    const CanvasLayout layout = canvasLayoutLocked();
    const uint64_t frame = m_sensorFrame;
    const BufferPtr dsp = m_fixed[kIavBufferDsp];
    const BufferPtr bitstream = m_fixed[kIavBufferBitstream];
    const RawImagePtr rawImage = m_rawImage;
    if (m_writePositionSet && bitstream)
        m_writePosition %= bitstream->length;
    m_writePositionSet = false;
    uint32_t position = m_writePosition;
    const SceneLightState scene = SceneLight::state();
    // In a sandbox only the DMA engine reads a canvas past its head (the daemon's
    // dummy-frame check reads the first bytes of each plane), so the rest is painted when
    // a copy needs it; without one a test may read the whole canvas from its mapping.
    const bool lazyCanvas = m_sandbox;
    lock.unlock();

    const uint32_t frame32 = static_cast<uint32_t>(frame);
    uint32_t widest = layout.width;
    uint32_t tallest = layout.height;
    for (const IavStreamState& st : encoder.stream) {
        widest = std::max(widest, st.width);
        tallest = std::max(tallest, st.height);
    }
    // The statistics measure the canvas; without one, the picture the input would give.
    const uint32_t meteredWidth = layout.slots != 0 ? layout.width : std::max(encoder.vinWidth, 1u);
    const uint32_t meteredHeight = layout.slots != 0 ? layout.height : std::max(encoder.vinHeight, 1u);
    const bool rebuilt =
        painter.prepare(level, sceneChromaShift(scene.residualBlue(), false),
                        sceneChromaShift(scene.residualRed(), true), std::max(widest, meteredWidth),
                        std::max(tallest, meteredHeight));
    // Canvases painted later paint with the lines of their own frame.
    if (lazyCanvas && (rebuilt || !work.lines))
        work.lines = std::make_shared<const ScenePainter>(painter);
    const uint8_t* tiles = work.tileMeans.of(painter, meteredWidth, meteredHeight, frame32);
    const uint32_t slot = layout.slots != 0 ? static_cast<uint32_t>(frame % layout.slots) : 0;
    if (layout.slots != 0 && dsp) {
        std::lock_guard<std::mutex> content(m_content);
        paintCanvasLocked(dsp, layout, slot, frame32, painter, lazyCanvas ? work.lines : nullptr);
    }

    pending.clear();
    PendingFrame made[4];
    bool madeOk[4] = {};
    std::vector<std::function<void()>> jobs;
    for (uint32_t s = 0; s < 4; ++s) {
        const IavStreamState& config = encoder.stream[s];
        StreamRun& run = work.runs[s];
        const bool encoding = config.encoding && config.codec != 0 && config.width != 0 && config.height != 0;
        if (!encoding) {
            if (run.active) {
                // The encoder's last word on a stopped stream: a null frame marked as
                // the end of the stream.
                made[s].stream = s;
                made[s].config = run.config;
                made[s].end = true;
                madeOk[s] = true;
                run.active = false;
                run.video.stop();
            }
            continue;
        }
        if (!run.active || run.session != config.sessionId) {
            run.active = true;
            run.session = config.sessionId;
            run.ticks = 0;
            run.frames = 0;
            run.video.stop();
        }
        run.config = config;
        const uint64_t t = run.ticks++;
        if ((t + 1) * config.factorNum / config.factorDen == t * config.factorNum / config.factorDen)
            continue;
        // The raw-encode channel's streams show the last raw image, none before one.
        if (config.sourceBuffer == kRawImageBuffer && !rawImage)
            continue;
        if (replayStream(run, s, encoder, painter, frame, &made[s])) {
            madeOk[s] = true;
            continue;
        }
        jobs.emplace_back([&, s] {
            madeOk[s] = encodeStream(work.runs[s], s, encoder, painter, rawImage, frame, &made[s]);
        });
    }
    work.encoders.run(jobs);
    for (uint32_t s = 0; s < 4; ++s) {
        if (!madeOk[s])
            continue;
        if (!made[s].end)
            made[s].number = work.runs[s].frames++;
        pending.push_back(std::move(made[s]));
    }

    // Into the ring, one after the other; the driver's own view is mirrored, so a
    // frame that runs past the end is one copy too.
    std::vector<FrameEntry> published;
    if (bitstream) {
        std::lock_guard<std::mutex> content(m_content);
        for (PendingFrame& f : pending) {
            if (f.size() > bitstream->length / 2) {
                if (!work.reportedOversize)
                    std::fprintf(stderr, "sim iav: a %zu-byte frame does not fit the bitstream ring\n",
                                 f.size());
                work.reportedOversize = true;
                continue;
            }
            FrameEntry entry;
            entry.stream = f.stream;
            uint8_t* d = entry.descriptor;
            put32(d + frame_desc::kStreamId, f.stream);
            put32(d + frame_desc::kDataOffset, position);
            put32(d + frame_desc::kStreamType, streamType(f.config.codec));
            d[frame_desc::kPictureFlags] = static_cast<uint8_t>(f.picture | (f.end ? kIavStreamEnd : 0));
            put32(d + frame_desc::kFrameNumber, f.end ? kIavNullFrameNumber : f.number);
            put64(d + frame_desc::kPts, pts90kHz);
            put16(d + frame_desc::kWidth, static_cast<uint16_t>(f.config.width));
            put16(d + frame_desc::kHeight, static_cast<uint16_t>(f.config.height));
            put32(d + frame_desc::kSessionId, f.config.sessionId);
            put32(d + frame_desc::kSize, static_cast<uint32_t>(f.size()));
            put32(d + frame_desc::kSensorFrame, frame32);
            put64(d + frame_desc::kCaptureTimeUs, captureUs);
            if (f.size() != 0) {
                std::memcpy(bitstream->map + position, f.bytes->data(), f.size());
                const uint64_t end = (static_cast<uint64_t>(position) + f.size() + kFrameAlignment - 1) &
                                     ~static_cast<uint64_t>(kFrameAlignment - 1);
                position = static_cast<uint32_t>(end % bitstream->length);
            }
            if (f.config.codec != 'm')
                entry.bytes = f.bytes;
            published.push_back(entry);
            f.published = true;
        }
    }

    lock.lock();
    // Stopped while this frame was being made: it never left the sensor.
    const bool dropped = m_stop || !m_sensorRunning;
    // The pictures after a lost H.264 / H.265 one refer to it: its stream starts again
    // with an IDR.
    for (const PendingFrame& f : pending) {
        if (f.config.codec != 'm' && !f.end && (dropped || !f.published))
            work.runs[f.stream].video.stop();
    }
    if (dropped)
        return false;
    m_sensorFrame = frame + 1;
    if (!m_writePositionSet)
        m_writePosition = position;
    m_meanLuma = painter.meanLuma();
    m_meanCb = painter.meanCb();
    m_meanCr = painter.meanCr();
    std::memcpy(m_tileLuma, tiles, sizeof(m_tileLuma));
    m_frameCastRed = scene.rawRed();
    m_frameCastBlue = scene.rawBlue();

    m_sensor.sequence = frame + 1;
    IavDescQuery& sensor = m_sensor.record;
    std::memset(sensor.bytes, 0, sizeof(sensor.bytes));
    sensor.setKind(kIavDescSensorFrame);
    sensor.setU32(sensor_desc::kVinChannel, 0);
    sensor.setU32(sensor_desc::kSensorFrame, frame32);
    sensor.setU64(sensor_desc::kCaptureTimeUs, captureUs);

    m_canvasLayout = layout;
    if (layout.slots != 0) {
        m_canvas[0].sequence = frame + 1;
        IavDescQuery& canvas = m_canvas[0].record;
        std::memset(canvas.bytes, 0, sizeof(canvas.bytes));
        canvas.setKind(kIavDescCanvas);
        canvas.setU16(canvas_desc::kCanvasIdShifted, 0);
        canvas.setU32(canvas_desc::kLumaOffset, static_cast<uint32_t>(slot * layout.slotBytes));
        canvas.setU32(canvas_desc::kChromaOffset,
                      static_cast<uint32_t>(slot * layout.slotBytes + layout.lumaBytes));
        canvas.setU16(canvas_desc::kWidth, static_cast<uint16_t>(layout.width));
        canvas.setU16(canvas_desc::kHeight, static_cast<uint16_t>(layout.height));
        canvas.setU16(canvas_desc::kPitch, static_cast<uint16_t>(layout.pitch));
        canvas.setU32(canvas_desc::kSensorFrame, frame32);
        canvas.setU64(canvas_desc::kCaptureTimeUs, captureUs);
    }
    bool streamsPublished[4] = {};
    for (FrameEntry& entry : published) {
        entry.sequence = m_nextFrameSequence++;
        streamsPublished[entry.stream] = true;
        m_frames.push_back(entry);
    }
    while (m_frames.size() > kFrameLog)
        m_frames.pop_front();
    for (uint32_t s = 0; s < 4; ++s) {
        if (streamsPublished[s])
            m_streamFramesReady[s].notify_all();
    }
    if (!published.empty())
        m_anyFrameReady.notify_all();
    m_latestReady.notify_all();
    return true;
}

void SimIav::notifyQueriesLocked()
{
    for (std::condition_variable& ready : m_streamFramesReady)
        ready.notify_all();
    m_anyFrameReady.notify_all();
    m_latestReady.notify_all();
}
namespace {

// The head of each plane a lazy canvas gets at once: more than the dummy-frame check
// reads (256 luma, 128 chroma bytes), in whole rows.
constexpr size_t kCanvasHeadBytes = 4096;

uint32_t headRows(uint32_t rows, uint32_t pitch)
{
    return static_cast<uint32_t>(std::min<size_t>(rows, (kCanvasHeadBytes + pitch - 1) / pitch));
}

} // namespace

void SimIav::paintCanvasLocked(const BufferPtr& dsp, const CanvasLayout& layout, uint32_t slot, uint32_t frame,
                               const ScenePainter& painter, const std::shared_ptr<const ScenePainter>& lines)
{
    const bool lazy = lines != nullptr;
    LazyCanvas canvas;
    canvas.dsp = dsp;
    canvas.begin = slot * layout.slotBytes;
    canvas.end = canvas.begin + layout.slotBytes;
    canvas.layout = layout;
    canvas.frame = frame;
    // A canvas of this slot under this layout is painted over wholly; one of another
    // layout that this one covers only in part is finished first, as its bytes outside
    // stay.
    for (auto it = m_lazyCanvases.begin(); it != m_lazyCanvases.end();) {
        const bool overlaps = it->dsp == dsp && it->begin < canvas.end && canvas.begin < it->end;
        if (!overlaps) {
            ++it;
            continue;
        }
        if (!(it->begin == canvas.begin && it->layout == layout))
            finishCanvas(*it);
        it = m_lazyCanvases.erase(it);
    }
    uint8_t* luma = dsp->map + canvas.begin;
    const uint32_t lumaRows = lazy ? headRows(layout.height, layout.pitch) : layout.height;
    const uint32_t chromaRows = lazy ? headRows(layout.height / 2, layout.pitch) : layout.height / 2;
    painter.paintLuma(luma, layout.width, lumaRows, layout.pitch, frame);
    painter.paintChromaInterleaved(luma + layout.lumaBytes, layout.width, 2 * chromaRows, layout.pitch, frame);
    if (!lazy || (lumaRows == layout.height && chromaRows == layout.height / 2))
        return;
    canvas.lumaRows = lumaRows;
    canvas.chromaRows = chromaRows;
    canvas.painter = lines;
    m_lazyCanvases.push_back(std::move(canvas));
}

void SimIav::finishCanvas(const LazyCanvas& canvas)
{
    const CanvasLayout& layout = canvas.layout;
    uint8_t* luma = canvas.dsp->map + canvas.begin;
    canvas.painter->paintLuma(luma, layout.width, layout.height, layout.pitch, canvas.frame, canvas.lumaRows);
    canvas.painter->paintChromaInterleaved(luma + layout.lumaBytes, layout.width, layout.height, layout.pitch,
                                           canvas.frame, canvas.chromaRows);
}

void SimIav::finishCanvasesLocked(const SimBuffer& buffer, uint64_t begin, uint64_t end)
{
    for (auto it = m_lazyCanvases.begin(); it != m_lazyCanvases.end();) {
        if (it->dsp.get() == &buffer && it->begin < end && begin < it->end) {
            finishCanvas(*it);
            it = m_lazyCanvases.erase(it);
        } else {
            ++it;
        }
    }
}

int SimIav::queryDesc(int fd, uintptr_t arg)
{
    IavDescQuery query;
    std::memcpy(query.bytes, reinterpret_cast<const void*>(arg), sizeof(query.bytes));
    const uint32_t kind = query.kind();
    uint32_t canvasId = 0;
    uint32_t stream = kIavAnyStream;
    if (kind == kIavDescCanvas) {
        canvasId = query.u16At(canvas_desc::kCanvasIdShifted) >> 1;
        if (canvasId >= kIavMaxCanvases)
            return EINVAL;
    } else if (kind == kIavDescFrame) {
        stream = query.u32At(kIavDescOffset + frame_desc::kStreamId);
        if (stream != kIavAnyStream && stream >= 4)
            return EINVAL;
    } else if (kind != kIavDescSensorFrame) {
        return EINVAL;
    }
    // A set-up that has returned is in force for the caller's next canvas, as a driver's
    // own ioctls are, not only from the sensor's next frame.
    if (kind == kIavDescCanvas)
        pollEncoderCalls();

    std::unique_lock<std::mutex> lock(m_mutex);
    const platform::Deadline deadline = platform::Deadline::fromMs(m_queryTimeoutMs);
    for (;;) {
        auto handle = m_handles.find(fd);
        if (handle == m_handles.end())
            return EBADF;
        Handle& h = handle->second;

        if (kind == kIavDescFrame) {
            uint64_t& cursor = stream == kIavAnyStream ? h.frameCursor : h.streamCursor[stream];
            // A reader that fell behind the log has lost the frames in between.
            if (!m_frames.empty() && cursor < m_frames.front().sequence)
                cursor = m_frames.front().sequence;
            // The log's sequences follow one another, so the cursor's entry is found by its
            // distance from the first rather than by a walk through the whole log.
            const size_t first = m_frames.empty() ? 0 : static_cast<size_t>(cursor - m_frames.front().sequence);
            for (size_t i = first; i < m_frames.size(); ++i) {
                const FrameEntry& entry = m_frames[i];
                if (stream != kIavAnyStream && entry.stream != stream)
                    continue;
                cursor = entry.sequence + 1;
                std::memcpy(query.bytes + kIavDescOffset, entry.descriptor, sizeof(entry.descriptor));
                std::memcpy(reinterpret_cast<void*>(arg), query.bytes, sizeof(query.bytes));
                return 0;
            }
            cursor = m_nextFrameSequence;
        } else {
            // Canvases and sensor frames: the newest one not yet seen by this handle. A
            // canvas painted under a layout that has changed since lies in slots the new
            // layout paints over, as the DSP drops its frames when it is set up anew.
            const Latest& latest = kind == kIavDescCanvas ? m_canvas[canvasId] : m_sensor;
            uint64_t& seen = kind == kIavDescCanvas ? h.canvasSeen[canvasId] : h.sensorSeen;
            const bool gone = kind == kIavDescCanvas && canvasId == 0 && !(m_canvasLayout == canvasLayoutLocked());
            if (latest.sequence > seen && !gone) {
                seen = latest.sequence;
                std::memcpy(reinterpret_cast<void*>(arg), latest.record.bytes, sizeof(latest.record.bytes));
                if (kind == kIavDescCanvas) {
                    const uint16_t shifted = static_cast<uint16_t>(canvasId << 1);
                    std::memcpy(reinterpret_cast<uint8_t*>(arg) + canvas_desc::kCanvasIdShifted, &shifted, 2);
                }
                return 0;
            }
        }
        std::condition_variable& ready = kind != kIavDescFrame ? m_latestReady
                                         : stream == kIavAnyStream ? m_anyFrameReady
                                                                   : m_streamFramesReady[stream];
        const auto piece = std::chrono::nanoseconds(deadline.leftNs());
        std::cv_status woken = std::cv_status::no_timeout;
        {
            // A real driver's query blocks as well: the wait's own cost stays the caller's.
            const SimCallPause blocked;
            woken = ready.wait_for(lock, piece);
        }
        if (woken == std::cv_status::timeout && deadline.passed())
            return EAGAIN;
    }
}

int SimIav::takeLoggedFrames(int fd, uint32_t stream, std::vector<IavLoggedFrame>* frames, bool* lost)
{
    frames->clear();
    *lost = false;
    if (stream >= 4) {
        errno = EINVAL;
        return -1;
    }
    std::vector<EncodedPtr> bytes;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto handle = m_handles.find(fd);
        if (handle == m_handles.end()) {
            errno = EBADF;
            return -1;
        }
        uint64_t& cursor = handle->second.streamCursor[stream];
        if (!m_frames.empty() && cursor < m_frames.front().sequence) {
            *lost = true;
            cursor = m_frames.front().sequence;
        }
        const size_t first = m_frames.empty() ? 0 : static_cast<size_t>(cursor - m_frames.front().sequence);
        for (size_t i = first; i < m_frames.size(); ++i) {
            const FrameEntry& entry = m_frames[i];
            if (entry.stream != stream)
                continue;
            frames->emplace_back();
            std::memcpy(frames->back().descriptor, entry.descriptor, sizeof(entry.descriptor));
            bytes.push_back(entry.bytes);
        }
        cursor = m_nextFrameSequence;
    }
    // The pictures stay while they are shared: copied without the driver's lock.
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i])
            (*frames)[i].bytes.assign(bytes[i]->data(), bytes[i]->data() + bytes[i]->size());
    }
    return 0;
}

void IavControl::streamFrameRate(uint32_t stream, uint32_t* num, uint32_t* den)
{
    *num = 0;
    *den = 1;
    const IavEncoderState encoder = encoderState();
    if (stream >= 4 || !encoder.stream[stream].encoding || encoder.stream[stream].factorDen == 0)
        return;
    const uint64_t n = static_cast<uint64_t>(sensorRate(encoder)) * encoder.stream[stream].factorNum;
    const uint64_t d = encoder.stream[stream].factorDen;
    const uint64_t common = std::gcd(n, d);
    *num = static_cast<uint32_t>(n / common);
    *den = static_cast<uint32_t>(d / common);
}

} // namespace sim
