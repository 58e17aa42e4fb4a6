// Encoder streams and video input, configured through the chip vendor's command-line
// tools. Every command line is logged (level I) just before it runs; results are not
// examined, the tools report problems on their own output.
#pragma once

#include "control/EncoderSetup.h"

#include <cstdint>
#include <mutex>
#include <string>

class AmbaConfig : public EncoderSetup {
public:
    static constexpr int32_t kEncodeTypePreview = static_cast<int32_t>(0x80000000u);

    // Brings the video input up for the model the MAC address names.
    AmbaConfig();
    ~AmbaConfig() override;
    AmbaConfig(const AmbaConfig&) = delete;
    AmbaConfig& operator=(const AmbaConfig&) = delete;

    // The three encoder start-ups; exactly one runs at start.
    void initEncoder();
    void initHdmiPreview();
    void initMultiChannel();

    // Rebuilds and runs the stream command from streams A to C.
    void setupStreams() override;
    void startStreams() override;
    void stopStreams();
    void setQuality(int stream, int quality) override;
    void setFrameFactor(int stream, int numerator, int denominator) override;
    void setRateControl(int stream, int rateControl, int bitrate, int vbrMinimum, int vbrMaximum);

    std::string toolPath() const;
    void execute(const std::string& command, bool log = true) override;

    StreamConfig& stream(int index) override { return m_streams[index]; }
    const StreamConfig& stream(int index) const { return m_streams[index]; }
    void setModel(int modelCode, int variant);
    int modelCode() const override { return m_modelCode; }
    void setPipEnabled(bool enabled) override { m_pipEnabled = enabled; }
    bool pipEnabled() const { return m_pipEnabled; }
    bool multiChannelMode() const { return m_multiChannelMode; }

private:
    void _bringUpVideoInput();
    void _setupStreamsMultiChannel();
    // One thread at a time may send the encoder a sequence of commands: the register
    // writes and the sync checker both restart streams.
    std::mutex m_encoderMutex;

    StreamConfig m_streams[kStreamCount];
    int m_modelCode = 0;
    int m_variant = 0;
    int m_encodeMode = 1;
    std::string m_toolPath;
    bool m_pipEnabled = false;
    bool m_multiChannelMode = false;
};
