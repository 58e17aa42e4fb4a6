// libx264 and libx265 set up for a camera stream: the fastest presets, no B-frames, no
// delay (each picture comes out as it goes in), a fixed GOP, average bitrate; pictures
// above 720p are split among a few threads (slices, wavefronts), which adds no delay.
#include "IavVideoEncoder.h"

#include "IavScene.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numeric>

// x264.h needs the fixed-width integer types declared first.
#include <x264.h>
#include <x265.h>

namespace sim {

namespace {

// Longer cycles (frame factors like 29/30) are not held: encoded live instead.
constexpr uint32_t kMaxCycleFrames = 4 * kScenePeriod;

uint32_t kilobits(uint32_t bitrate)
{
    return std::max<uint32_t>(1, bitrate / 1000);
}

// One thread keeps up with a small picture at the sensor's rate; a 4K one takes four to
// record its scene cycle within a few seconds, after which it is replayed at no cost.
int encoderThreads(const VideoSettings& s)
{
    return static_cast<uint64_t>(s.width) * s.height > 1280u * 720u ? 4 : 1;
}

} // namespace

class VideoEncoder::Codec {
public:
    virtual ~Codec() = default;
    // The planes are packed: Y rows of width, then Cb and Cr rows of width / 2.
    virtual int encode(uint8_t* planes[3], const int strides[3], AccessUnit* out) = 0;
};

namespace {

class X264Codec : public VideoEncoder::Codec {
public:
    ~X264Codec() override
    {
        if (m_encoder != nullptr)
            x264_encoder_close(m_encoder);
    }

    int open(const VideoSettings& s)
    {
        x264_param_t param;
        if (x264_param_default_preset(&param, "ultrafast", "zerolatency") < 0)
            return -1;
        param.i_log_level = X264_LOG_ERROR;
        param.i_threads = encoderThreads(s);
        param.b_sliced_threads = 1;
        param.i_csp = X264_CSP_I420;
        param.i_width = static_cast<int>(s.width);
        param.i_height = static_cast<int>(s.height);
        param.i_fps_num = s.fpsNum;
        param.i_fps_den = s.fpsDen;
        param.i_timebase_num = s.fpsDen;
        param.i_timebase_den = s.fpsNum;
        param.b_vfr_input = 0;
        param.i_keyint_max = static_cast<int>(s.gop);
        param.i_scenecut_threshold = 0;
        param.i_bframe = 0;
        param.b_repeat_headers = 1;
        param.b_annexb = 1;
        param.rc.i_rc_method = X264_RC_ABR;
        param.rc.i_bitrate = static_cast<int>(kilobits(s.bitrate));
        param.rc.i_vbv_max_bitrate = param.rc.i_bitrate;
        param.rc.i_vbv_buffer_size = param.rc.i_bitrate;
        m_encoder = x264_encoder_open(&param);
        return m_encoder != nullptr ? 0 : -1;
    }

    int encode(uint8_t* planes[3], const int strides[3], AccessUnit* out) override
    {
        x264_picture_t in;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_I420;
        in.img.i_plane = 3;
        for (int i = 0; i < 3; ++i) {
            in.img.plane[i] = planes[i];
            in.img.i_stride[i] = strides[i];
        }
        in.i_pts = m_pts++;
        x264_picture_t picture;
        x264_nal_t* nals = nullptr;
        int count = 0;
        if (x264_encoder_encode(m_encoder, &nals, &count, &in, &picture) <= 0)
            return -1;
        out->bytes.clear();
        out->idr = false;
        for (int i = 0; i < count; ++i) {
            out->bytes.insert(out->bytes.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
            out->idr = out->idr || nals[i].i_type == NAL_SLICE_IDR;
        }
        return 0;
    }

private:
    x264_t* m_encoder = nullptr;
    int64_t m_pts = 0;
};

class X265Codec : public VideoEncoder::Codec {
public:
    ~X265Codec() override
    {
        if (m_encoder != nullptr)
            x265_encoder_close(m_encoder);
    }

    int open(const VideoSettings& s)
    {
        // The records are ours rather than the library's allocations, which this version
        // of it does not all give back.
        x265_param* p = &m_param;
        if (x265_param_default_preset(p, "ultrafast", "zerolatency") < 0)
            return -1;
        p->logLevel = X265_LOG_ERROR;
        // One frame at a time (frame threads would delay the output), its rows in
        // wavefronts over a small pool.
        p->numaPools = encoderThreads(s) > 1 ? "4" : "none";
        p->frameNumThreads = 1;
        p->bEnableWavefront = 1;
        p->internalCsp = X265_CSP_I420;
        p->sourceWidth = static_cast<int>(s.width);
        p->sourceHeight = static_cast<int>(s.height);
        p->fpsNum = s.fpsNum;
        p->fpsDenom = s.fpsDen;
        p->keyframeMax = static_cast<int>(s.gop);
        p->scenecutThreshold = 0;
        p->bOpenGOP = 0;   // keyframes are IDRs, not CRAs
        p->bframes = 0;
        p->bRepeatHeaders = 1;
        p->bAnnexB = 1;
        p->bEmitInfoSEI = 0;
        p->rc.rateControlMode = X265_RC_ABR;
        p->rc.bitrate = static_cast<int>(kilobits(s.bitrate));
        p->rc.vbvMaxBitrate = p->rc.bitrate;
        p->rc.vbvBufferSize = p->rc.bitrate;
        m_encoder = x265_encoder_open(p);
        if (m_encoder == nullptr)
            return -1;
        x265_picture_init(p, &m_picture);
        return 0;
    }

    int encode(uint8_t* planes[3], const int strides[3], AccessUnit* out) override
    {
        for (int i = 0; i < 3; ++i) {
            m_picture.planes[i] = planes[i];
            m_picture.stride[i] = strides[i];
        }
        m_picture.pts = m_pts++;
        x265_nal* nals = nullptr;
        uint32_t count = 0;
        if (x265_encoder_encode(m_encoder, &nals, &count, &m_picture, nullptr) <= 0 || count == 0)
            return -1;
        out->bytes.clear();
        out->idr = false;
        for (uint32_t i = 0; i < count; ++i) {
            out->bytes.insert(out->bytes.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
            out->idr = out->idr || nals[i].type == NAL_UNIT_CODED_SLICE_IDR_W_RADL ||
                       nals[i].type == NAL_UNIT_CODED_SLICE_IDR_N_LP;
        }
        return 0;
    }

private:
    x265_param m_param{};
    x265_picture m_picture{};
    x265_encoder* m_encoder = nullptr;
    int64_t m_pts = 0;
};

template <typename CodecType>
std::unique_ptr<VideoEncoder::Codec> openCodec(const VideoSettings& settings)
{
    auto codec = std::make_unique<CodecType>();
    if (codec->open(settings) != 0)
        return nullptr;
    return codec;
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
// libx265 3.5 keeps a copy of its settings, their texts and some rows of its frame
// filter past the encoder's close, all from its own allocator, and the library has no
// frame pointers, so their stacks end there: the leak checker of the sanitizer builds
// leaves what that allocator holds to the library. GLib, under the simulated RTSP server,
// keeps its own caches for the life of the process in the same way. (One definition for
// the whole program: the simulated media library relies on this one.)
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:x265::x265_malloc\nleak:x265::x265_copy_params\nleak:libglib-2.0.so\n";
}
#endif

VideoEncoder::VideoEncoder() = default;
VideoEncoder::~VideoEncoder() = default;

int VideoEncoder::open(const VideoSettings& settings)
{
    close();
    if (settings.width == 0 || settings.height == 0 || settings.fpsNum == 0 || settings.fpsDen == 0 ||
        settings.gop == 0) {
        std::fprintf(stderr, "sim iav: no %ux%u video encoder at %u/%u fps\n", settings.width, settings.height,
                     settings.fpsNum, settings.fpsDen);
        return -1;
    }
    if (settings.codec == 'h')
        m_codec = openCodec<X264Codec>(settings);
    else if (settings.codec == 'H')
        m_codec = openCodec<X265Codec>(settings);
    if (m_codec == nullptr) {
        std::fprintf(stderr, "sim iav: the %s encoder refused %ux%u at %u/%u fps\n",
                     settings.codec == 'H' ? "H.265" : "H.264", settings.width, settings.height, settings.fpsNum,
                     settings.fpsDen);
        return -1;
    }
    m_width = settings.width;
    m_height = settings.height;
    m_picture.resize(static_cast<size_t>(m_width) * m_height * 3 / 2);
    return 0;
}

void VideoEncoder::close()
{
    m_codec.reset();
    m_picture.clear();
    m_picture.shrink_to_fit();
}

void VideoEncoder::copyPlanes(const uint8_t* const planes[3], const int strides[3])
{
    // The encoders want rows that do not overlap; the painter's share their bytes.
    uint8_t* to = m_picture.data();
    for (int i = 0; i < 3; ++i) {
        const uint32_t width = i == 0 ? m_width : m_width / 2;
        const uint32_t rows = i == 0 ? m_height : m_height / 2;
        for (uint32_t r = 0; r < rows; ++r, to += width)
            std::memcpy(to, planes[i] + static_cast<size_t>(r) * strides[i], width);
    }
}

int VideoEncoder::encode(const uint8_t* const planes[3], const int strides[3], AccessUnit* out)
{
    if (m_codec == nullptr)
        return -1;
    copyPlanes(planes, strides);
    const size_t lumaBytes = static_cast<size_t>(m_width) * m_height;
    uint8_t* packed[3] = {m_picture.data(), m_picture.data() + lumaBytes, m_picture.data() + lumaBytes * 5 / 4};
    const int packedStrides[3] = {static_cast<int>(m_width), static_cast<int>(m_width / 2),
                                  static_cast<int>(m_width / 2)};
    if (m_codec->encode(packed, packedStrides, out) != 0) {
        std::fprintf(stderr, "sim iav: a %ux%u picture did not encode\n", m_width, m_height);
        return -1;
    }
    return 0;
}

uint32_t sceneCycleFrames(uint32_t frameNum, uint32_t frameDen, uint32_t gop)
{
    if (frameNum == 0 || frameDen == 0 || frameNum > frameDen)
        return 0;
    // The stream takes num of every den sensor frames in lowest terms, so its pattern
    // repeats every den sensor frames, the scene every kScenePeriod: the cycle is the
    // least common multiple of both. (A 30/30 stream repeats every frame, not every 30.)
    const uint32_t common = std::gcd(frameNum, frameDen);
    const uint32_t num = frameNum / common;
    const uint32_t den = frameDen / common;
    const uint64_t sensorFrames = std::lcm<uint64_t>(kScenePeriod, den);
    uint64_t frames = sensorFrames / den * num;
    // Whole GOPs: the replay starts again at the cycle's IDR, so a cycle cut inside a GOP
    // would put an IDR early at every wrap and the stream would not keep its IDR interval.
    // A whole GOP also ends with a P picture, so a replay never puts two IDRs in a row
    // (which H.264 wants told apart by their ids).
    if (gop > 1)
        frames = std::lcm<uint64_t>(frames, gop);
    return frames <= kMaxCycleFrames ? static_cast<uint32_t>(frames) : 0;
}

bool VideoStream::replay(const VideoSettings& settings, uint32_t cycleFrames, uint64_t scene, StreamUnit* out)
{
    if (!m_complete || settings != m_settings || cycleFrames != m_cycleFrames || scene != m_scene)
        return false;
    *out = m_cycle[m_replay];
    m_replay = (m_replay + 1) % m_cycle.size();
    return true;
}

int VideoStream::next(const VideoSettings& settings, uint32_t cycleFrames, uint64_t scene,
                      const uint8_t* const planes[3], const int strides[3], StreamUnit* out)
{
    if (replay(settings, cycleFrames, scene, out))
        return 0;
    if (settings != m_settings || cycleFrames != m_cycleFrames) {
        stop();
        m_settings = settings;
        m_cycleFrames = cycleFrames;
    }
    // A cycle recorded under another scene: the encoder went with the recording, and a new
    // one starts with an IDR.
    if (m_complete)
        stop();
    if (!m_encoder.isOpen() && m_encoder.open(settings) != 0)
        return -1;
    AccessUnit unit;
    if (m_encoder.encode(planes, strides, &unit) != 0) {
        stop();
        return -1;
    }
    out->idr = unit.idr;

    // A recording starts at an IDR and holds while the scene does.
    if (m_recording && scene != m_scene) {
        m_cycle.clear();
        m_recording = false;
    }
    if (!m_recording && unit.idr && m_cycleFrames != 0) {
        m_recording = true;
        m_scene = scene;
    }
    if (m_recording)
        out->bytes = EncoderCache::instance().store(unit.bytes.data(), unit.bytes.size());
    if (!out->bytes)
        out->bytes = heapBytes(unit.bytes.data(), unit.bytes.size());
    if (!m_recording)
        return 0;
    m_cycle.push_back(*out);
    if (m_cycle.size() == m_cycleFrames) {
        m_recording = false;
        m_complete = true;
        m_replay = 0;
        m_encoder.close();
    }
    return 0;
}

void VideoStream::stop()
{
    m_encoder.close();
    m_cycle.clear();
    m_cycle.shrink_to_fit();
    m_recording = false;
    m_complete = false;
    m_replay = 0;
}

} // namespace sim
