// H.264 and H.265 for the simulated streams: libx264 and libx265 behind one class, and the
// scene cycle a stream records once and replays from then on.
//
// The scene repeats, so after one cycle of it a stream's pictures are those it already
// encoded. A stream encodes live until it has made one whole cycle that starts with an IDR
// under one scene and one set-up; it then frees its encoder and plays the cycle again and
// again. The cycle starts with an IDR, so every replay decodes on its own.
#pragma once

#include "EncoderCache.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace sim {

struct VideoSettings {
    char codec = 0;            // 'h' H.264, 'H' H.265
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fpsNum = 30;      // frame rate fpsNum / fpsDen
    uint32_t fpsDen = 1;
    uint32_t bitrate = 0;      // bit/s, average
    uint32_t gop = 32;         // an IDR every gop frames

    bool operator==(const VideoSettings& o) const
    {
        return codec == o.codec && width == o.width && height == o.height && fpsNum == o.fpsNum &&
               fpsDen == o.fpsDen && bitrate == o.bitrate && gop == o.gop;
    }
    bool operator!=(const VideoSettings& o) const { return !(*this == o); }
};

// One encoded picture in Annex B; an IDR carries the parameter sets (VPS, SPS, PPS) in front.
struct AccessUnit {
    std::vector<uint8_t> bytes;
    bool idr = false;
};

// A stream's unit as it goes out: live units on the heap, those of a cycle in the encoder
// cache, shared with the cycle that replays them.
struct StreamUnit {
    EncodedPtr bytes;
    bool idr = false;
};

class VideoEncoder {
public:
    VideoEncoder();
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    // 0, or -1 with a message on standard error. The first picture is an IDR.
    int open(const VideoSettings& settings);
    void close();
    bool isOpen() const { return m_codec != nullptr; }

    // Encodes one 4:2:0 picture of the set-up's size, given as Y, Cb and Cr planes with
    // their row strides (any stride: rows may overlap, as the scene painter's do). 0 or -1.
    int encode(const uint8_t* const planes[3], const int strides[3], AccessUnit* out);

    class Codec;

private:
    void copyPlanes(const uint8_t* const planes[3], const int strides[3]);

    std::unique_ptr<Codec> m_codec;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    std::vector<uint8_t> m_picture;    // the encoder's input: Y, Cb, Cr planes, packed
};

// Frames of a stream after which its pictures repeat: the stream takes frameNum of every
// frameDen sensor frames and the scene repeats every kScenePeriod of those. 0 when that is
// more than the cycles kept (the stream is then encoded live all along).
uint32_t sceneCycleFrames(uint32_t frameNum, uint32_t frameDen, uint32_t gop);

// A stream's access units: encoded live until a cycle is recorded, then replayed.
class VideoStream {
public:
    // The access unit of the stream's next frame. A change of set-up or cycle starts the
    // stream afresh; a change of scene ends a replay or a recording. 0 or -1.
    int next(const VideoSettings& settings, uint32_t cycleFrames, uint64_t scene, const uint8_t* const planes[3],
             const int strides[3], StreamUnit* out);
    // The next unit when it is a replay of the recorded cycle, as next() would give it;
    // false, and nothing changed, when next() has to encode.
    bool replay(const VideoSettings& settings, uint32_t cycleFrames, uint64_t scene, StreamUnit* out);
    // Frees the encoder and the cycle: the next unit is an IDR of a new encoder. Also what
    // a unit that never reached the ring needs, since the ones after it refer to it.
    void stop();
    bool replaying() const { return m_complete; }

private:
    VideoEncoder m_encoder;
    VideoSettings m_settings;
    uint32_t m_cycleFrames = 0;
    uint64_t m_scene = 0;              // the scene the cycle was recorded under
    bool m_recording = false;
    bool m_complete = false;
    size_t m_replay = 0;               // the next unit of a complete cycle
    std::vector<StreamUnit> m_cycle;
};

} // namespace sim
