// Stream format registers: the stream blocks that clients write (resolution, window,
// codec, frame factor, rate control), their copy in the encoder set-up, the stream
// geometry derived from them and the deferred rebuild of the encoder set-up.
#pragma once

#include "control/EncoderSetup.h"
#include "control/VideoControl.h"
#include "registers/RegisterMap.h"
#include "registers/Registers.h"

#include <atomic>
#include <cstdint>

// The service's own state that the stream format reads and changes.
struct StreamFormatState {
    // A stream-format register changed: the next acquisition start rebuilds the set-up.
    std::atomic<bool>& needUpdateVideoFormat;
    // 1: the fixed HDMI set-up runs, stream-format changes never reach the encoder.
    const int& hdmiMode;
    // The thermal feed must run while the set-up is rebuilt (model 'S').
    const std::atomic<bool>& thermalFeed;
};

class StreamFormatArea {
public:
    // Streams 1 to 3 have register blocks, URLs and read hooks; the encoder set-up's
    // fourth stream has none, and nothing ever enables it.
    static constexpr int kServedStreams = kStreamCount;
    static_assert(kServedStreams < EncoderSetup::kStreamCount, "stream D is never served");

    StreamFormatArea(EncoderSetup& encoder, VideoControl& video, const StreamFormatState& state);

    // Copies between the stream registers and the encoder set-up's stream configuration.
    void loadStreamConfig(const RegisterMap& map);
    void storeStreamConfig(RegisterMap& map);

    // The deferred application of an acquisition start: rebuilds the encoder set-up when
    // a stream-format register changed since the last one, and clears the flag.
    void _writeReg_steramFormat(RegisterMap& map);
    // Its rebuilding steps alone (geometry, feed, encoder set-up, 3A, status), skipped in
    // HDMI mode; shared with the PIP restart and the user-set application.
    void applyStreamFormatSteps(RegisterMap& map);
    // Stream 1's frame factor from its registers into the encoder, at once.
    void applyStream1FrameFactor(const RegisterMap& map);

    // Write actions.
    int writeStreamFormat(RegisterMap& map, uint32_t address, int32_t value);
    int writeStream1FrameFactor(RegisterMap& map, uint32_t address, int32_t value);
    int writeQuality(RegisterMap& map, uint32_t address, int32_t value);
    int _writeReg_PIPEn(RegisterMap& map, uint32_t address, int32_t value);
    int _restartPip(RegisterMap& map, uint32_t address, int32_t value);

    // Read hooks.
    void hookStreamRegisters(RegisterMap& map);
    void hookWidth(RegisterMap& map);
    void hookHeight(RegisterMap& map);
    void hookPixelRateMax(RegisterMap& map);
    void hookPixelRate(RegisterMap& map);

private:
    // Streams 1 and 3 follow stream 1's source, decimation and code; the result is
    // stored back into the stream registers with the stream 3 resolution mask.
    void _updateStreamGeometry(RegisterMap& map);

    EncoderSetup& m_encoder;
    VideoControl& m_video;
    StreamFormatState m_state;
};
