// The "AMBA" video source: one encoder stream's frames from the bitstream ring.
#include "AmbaSource.h"

#include "MediaLog.h"
#include "platform/ThreadName.h"
#include "sim/IavControl.h"
#include "sim/MediaControl.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/mman.h>

namespace sim {

namespace frame_desc = platform::frame_desc;

namespace {

constexpr uint64_t kPtsRate = 90000;
// The most a stream keeps for clients that join: a GOP of a 4K stream at its bitrate is a
// fraction of it.
constexpr size_t kGopBytes = 4 * 1024 * 1024;
// How long after Start the source reads with nobody watching, to learn the stream's format:
// longer than the IDR period of a slow stream.
constexpr auto kFormatLearning = std::chrono::seconds(5);

// What a client needs to be told before it is served: codec, size, step and parameter sets.
bool complete(const StreamFormat& format)
{
    return format.streamType != 0 && format.ptsStep != 0 && format.describable;
}

bool isKeyFrame(uint32_t streamType, uint8_t pictureType)
{
    if (streamType == platform::kIavStreamMjpeg)
        return true;
    return pictureType == platform::kIavPictureIdr;
}

// Whether an access unit (Annex B) starts with a sequence parameter set within its first
// NAL units, as an IDR of a stream a client can join does.
bool carriesParameterSets(uint32_t streamType, const uint8_t* data, uint32_t size)
{
    const uint32_t scan = std::min<uint32_t>(size, 256);
    for (uint32_t i = 0; i + 3 < scan; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1)
            continue;
        const uint8_t header = data[i + 3];
        if (streamType == platform::kIavStreamH264 && (header & 0x1F) == 7)
            return true;
        if (streamType == platform::kIavStreamH265 && ((header >> 1) & 0x3F) == 33)
            return true;
    }
    return false;
}

} // namespace

AmbaSource::AmbaSource(uint32_t stream) : m_stream(stream) {}

AmbaSource::~AmbaSource()
{
    stop();
}

int AmbaSource::start()
{
    if (m_running.load())
        return 0;
    if (_open() < 0) {
        _close();
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_live = true;
        m_learnUntil = std::chrono::steady_clock::now() + kFormatLearning;
        m_running = true;
    }
    try {
        m_thread = std::thread(&AmbaSource::doReadLoop, this);
    } catch (const std::exception& error) {
        // No thread (std::system_error) or no memory for one (std::bad_alloc): thrown into
        // the daemon's streaming thread, either would end the daemon; the start fails.
        mediaLog(platform::kMediaLogError, "AMBA source %u: no read thread (%s)", m_stream, error.what());
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_running = false;
            m_live = false;
        }
        _close();
        return -1;
    }
    return 0;
}

void AmbaSource::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
    }
    m_wake.notify_all();
    m_formatKnown.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    _close();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Client& client : m_clients) {
        gst_app_src_end_of_stream(client.source);
        gst_object_unref(client.source);
    }
    m_clients.clear();
    _clearGop();
}

int AmbaSource::_open()
{
    platform::VideoDriver& driver = platform::videoDriver();
    m_fd = driver.open("/dev/iav", O_RDWR);
    if (m_fd < 0) {
        mediaLog(platform::kMediaLogError, "AMBA source %u: open /dev/iav: %s", m_stream, std::strerror(errno));
        return -1;
    }
    platform::IavQueryBuf query{};
    query.bufferId = platform::kIavBufferBitstream;
    if (driver.ioctl(m_fd, platform::IAV_IOC_QUERY_BUF, reinterpret_cast<uintptr_t>(&query)) < 0) {
        mediaLog(platform::kMediaLogError, "AMBA source %u: bitstream buffer query: %s", m_stream,
                 std::strerror(errno));
        return -1;
    }
    // Twice the size: the driver mirrors the ring there, so a frame that wraps its end
    // reads as one piece.
    const size_t length = size_t(query.length) * 2;
    void* map = driver.mmap(nullptr, length, PROT_READ, MAP_SHARED, m_fd, static_cast<off_t>(query.offset));
    if (map == MAP_FAILED) {
        mediaLog(platform::kMediaLogError, "AMBA source %u: map bitstream buffer: %s", m_stream,
                 std::strerror(errno));
        return -1;
    }
    m_ring = static_cast<const uint8_t*>(map);
    m_ringSize = query.length;
    m_mappedLength = length;
    return 0;
}

void AmbaSource::_close()
{
    platform::VideoDriver& driver = platform::videoDriver();
    if (m_ring != nullptr)
        driver.munmap(const_cast<uint8_t*>(m_ring), m_mappedLength);
    m_ring = nullptr;
    m_ringSize = 0;
    m_mappedLength = 0;
    if (m_fd >= 0)
        driver.close(m_fd);
    m_fd = -1;
}

void AmbaSource::doReadLoop()
{
    platform::nameThisThread("sim-media read");
    platform::VideoDriver& driver = platform::videoDriver();
    while (m_running.load()) {
        if (!_awaitWatcher())
            break;
        platform::IavDescQuery record{};
        record.setKind(platform::kIavDescFrame);
        record.setU32(platform::kIavDescOffset + frame_desc::kStreamId, m_stream);
        if (driver.ioctl(m_fd, platform::IAV_IOC_QUERY_DESC, reinterpret_cast<uintptr_t>(&record)) < 0) {
            // EAGAIN: no frame within the driver's wait, the stream is idle. Anything else
            // (the driver was reset under the source) is waited out the same way.
            if (errno != EAGAIN)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        _onFrame(record, nullptr);
    }
}

bool AmbaSource::_watchedLocked() const
{
    return !m_clients.empty() || m_waiters > 0 ||
           (!complete(m_format) && std::chrono::steady_clock::now() < m_learnUntil);
}

// Sleeps while nobody watches the stream, then takes up the frames the driver logged
// meanwhile: the format, the step and the GOP are then what reading every frame would have
// made of them. False when the source stops.
bool AmbaSource::_awaitWatcher()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (_watchedLocked())
        return true;
    m_live = false;
    m_wake.wait(lock, [this] { return !m_running.load() || _watchedLocked(); });
    if (!m_running.load())
        return false;
    lock.unlock();
    std::vector<IavLoggedFrame> frames;
    bool lost = false;
    if (IavControl::takeLoggedFrames(m_fd, m_stream, &frames, &lost) == 0) {
        if (lost) {
            // Frames went by that the log no longer holds: neither the GOP nor the step
            // from the last frame read goes on.
            std::lock_guard<std::mutex> relock(m_mutex);
            _clearGop();
            m_lastPts = 0;
        }
        for (const IavLoggedFrame& frame : frames) {
            platform::IavDescQuery record{};
            record.setKind(platform::kIavDescFrame);
            std::memcpy(record.bytes + platform::kIavDescOffset, frame.descriptor, sizeof(frame.descriptor));
            _onFrame(record, &frame);
        }
    }
    lock.lock();
    m_live = true;
    lock.unlock();
    m_formatKnown.notify_all();
    return true;
}

// A frame read from the ring (`logged` null) or taken from the driver's log.
void AmbaSource::_onFrame(const platform::IavDescQuery& record, const IavLoggedFrame* logged)
{
    constexpr size_t at = platform::kIavDescOffset;
    const uint32_t offset = record.u32At(at + frame_desc::kDataOffset);
    const uint32_t size = record.u32At(at + frame_desc::kSize);
    if (size == 0 || record.u32At(at + frame_desc::kFrameNumber) == platform::kIavNullFrameNumber)
        return; // the stream stopped
    if (offset >= m_ringSize || size > m_ringSize)
        return;
    StreamFormat format;
    format.streamType = record.u32At(at + frame_desc::kStreamType);
    format.width = record.u16At(at + frame_desc::kWidth);
    format.height = record.u16At(at + frame_desc::kHeight);
    const uint8_t picture = record.bytes[at + frame_desc::kPictureFlags] & platform::kIavPictureTypeMask;
    const uint64_t pts = record.u64At(at + frame_desc::kPts);
    const bool keyFrame = isKeyFrame(format.streamType, picture);
    const uint8_t* data = m_ring + offset;
    if (logged != nullptr)
        data = logged->bytes.size() == size ? logged->bytes.data() : nullptr;

    std::lock_guard<std::mutex> lock(m_mutex);
    if (pts > m_lastPts && m_lastPts != 0)
        format.ptsStep = static_cast<uint32_t>(std::min<uint64_t>(pts - m_lastPts, UINT32_MAX));
    else
        format.ptsStep = m_format.ptsStep;
    m_lastPts = pts;
    format.describable = format.streamType == platform::kIavStreamMjpeg ||
                         (format.streamType == m_format.streamType && m_format.describable) ||
                         (keyFrame && data != nullptr && carriesParameterSets(format.streamType, data, size));
    if (format.streamType != m_format.streamType || format.width != m_format.width ||
        format.height != m_format.height) {
        mediaLog(platform::kMediaLogInfo, "AMBA source %u: stream type %u, %ux%u", m_stream, format.streamType,
                 format.width, format.height);
        _clearGop();
    }
    const bool learned = (format.ptsStep != 0 && m_format.ptsStep == 0) ||
                         (format.describable && !m_format.describable) || format.streamType != m_format.streamType;
    m_format = format;
    if (learned)
        m_formatKnown.notify_all();

    // Every MJPEG picture is a key frame: a client that joins waits for the next one, and
    // none is kept.
    const bool keepGop = format.streamType != platform::kIavStreamMjpeg;
    if (keepGop && keyFrame)
        _clearGop();
    if (data == nullptr) {
        // A logged frame without its bytes (the log keeps none of MJPEG, which no client
        // starts with before it came): nothing to give out, and a GOP cannot go on.
        if (keepGop)
            _clearGop();
        return;
    }
    if (m_clients.empty() && !(keepGop && (keyFrame || !m_gop.empty())))
        return;
    GstBuffer* buffer = gst_buffer_new_memdup(data, size);
    if (keepGop && (keyFrame || !m_gop.empty())) {
        if (m_gopBytes + size <= kGopBytes) {
            m_gop.push_back({gst_buffer_ref(buffer), pts});
            m_gopBytes += size;
        } else {
            _clearGop();
        }
    }
    for (Client& client : m_clients) {
        if (client.streamType != format.streamType) {
            // The stream changed its codec under the client: its pipeline cannot follow.
            if (client.started)
                gst_app_src_end_of_stream(client.source);
            client.started = false;
            continue;
        }
        if (!client.started && !keyFrame)
            continue;
        if (!client.started)
            client.firstPts = pts;
        client.started = true;
        _push(client, buffer, pts);
    }
    gst_buffer_unref(buffer);
}

void AmbaSource::_push(Client& client, GstBuffer* buffer, uint64_t pts)
{
    // The memory is shared; only the stamp is the client's. Rounded up to whole
    // nanoseconds, so that the payloader's 90 kHz clock gives back the capture ticks.
    GstBuffer* stamped = gst_buffer_copy(buffer);
    const uint64_t ticks = pts > client.firstPts ? pts - client.firstPts : 0;
    GST_BUFFER_PTS(stamped) = gst_util_uint64_scale_ceil(ticks, GST_SECOND, kPtsRate);
    GST_BUFFER_DTS(stamped) = GST_BUFFER_PTS(stamped);
    gst_app_src_push_buffer(client.source, stamped);
}

void AmbaSource::_clearGop()
{
    for (Frame& frame : m_gop)
        gst_buffer_unref(frame.buffer);
    m_gop.clear();
    m_gopBytes = 0;
}

StreamFormat AmbaSource::waitForFormat(int64_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // A sleeping reader takes up the log first: what it knew when it fell asleep may be old.
    ++m_waiters;
    m_wake.notify_all();
    m_formatKnown.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [this] { return m_live && complete(m_format); });
    --m_waiters;
    StreamFormat format = m_format;
    lock.unlock();
    IavControl::streamFrameRate(m_stream, &format.rateNum, &format.rateDen);
    return format;
}

bool AmbaSource::configured() const
{
    if (m_stream >= kSimEncoderStreams)
        return false;
    const IavStreamState stream = IavControl::encoderState().stream[m_stream];
    return stream.codec != 0 && stream.width != 0 && stream.height != 0;
}

void AmbaSource::addClient(GstAppSrc* source, uint32_t streamType)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The client starts from the GOP as it stands now, so a sleeping reader takes up the
    // log first.
    ++m_waiters;
    m_wake.notify_all();
    m_formatKnown.wait(lock, [this] { return m_live || !m_running.load(); });
    --m_waiters;
    Client client{GST_APP_SRC(gst_object_ref(source)), streamType, false, 0};
    if (!m_gop.empty() && streamType == m_format.streamType) {
        client.started = true;
        client.firstPts = m_gop.front().pts;
        for (const Frame& frame : m_gop)
            _push(client, frame.buffer, frame.pts);
    }
    m_clients.push_back(client);
}

void AmbaSource::removeClient(GstAppSrc* source)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
        if (it->source == source) {
            gst_object_unref(it->source);
            m_clients.erase(it);
            return;
        }
    }
}

size_t AmbaSource::clientCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clients.size();
}

} // namespace sim
