// The register actions without a service: a model's register map, an encoder set-up, a
// capture side and a lens that record what the actions ask of them, the frame sink's
// command list likewise, a real RTSP server (only the actions start its thread) and the
// service's flags. Needs a camera root for the commands that actions run.
#pragma once

#include "registers/ModelRegisterMaps.h"
#include "service/areas/RegisterActions.h"

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A sensor-side write as the recording video control logs it.
inline std::string spi(int chipSelect, uint32_t address, uint32_t value)
{
    // Must match the text of RecordingVideo::SPIWrite() exactly. Numbers are decimal, so spi(1,
    // 0x7000, 3) gives "SPIWrite 1 28672 3".
    return "SPIWrite " + std::to_string(chipSelect) + " " + std::to_string(address) + " " +
           std::to_string(value);
}

// One log for every recording part, in the order the calls came.
class CallLog {
public:
    // Locked because an action may log from another thread, as the GPIO 40 pulse does, while the
    // test thread reads the log.
    void add(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
    }
    std::vector<std::string> calls() const
    {
        // The copy is made under the lock, so a caller can compare it while other threads go on
        // logging.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.clear();
    }

private:
    // Mutable so that the const calls() can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

using Streams = std::array<StreamConfig, EncoderSetup::kStreamCount>;

// Holds the stream configuration and records what is asked of the encoder. Commands are logged too
// and not run, so a test checks their text and they have no effect on the machine.
class RecordingEncoder : public EncoderSetup {
public:
    RecordingEncoder(CallLog& log, int modelCode) : m_log(log), m_modelCode(modelCode) {}

    // A reference into the array: changes made through it are what setupStreams() copies and
    // startStreams() reads.
    StreamConfig& stream(int index) override { return m_streams[index]; }
    int modelCode() const override { return m_modelCode; }
    void setupStreams() override
    {
        m_log.add("setupStreams");
        // The copy keeps the configuration as it is at this moment, since the streams may change
        // again before the test looks.
        m_setUps.push_back(m_streams);
    }
    // Names the streams it starts, as the encoder starts only the enabled ones.
    void startStreams() override
    {
        // With streams 0 and 2 enabled the entry is "startStreams A C"; with none enabled it is
        // the bare name.
        std::string call = "startStreams";
        for (int i = 0; i < kStreamCount; ++i) {
            if (m_streams[i].enable)
                call += std::string(" ") + char('A' + i);
        }
        m_log.add(call);
    }
    void setQuality(int stream, int quality) override
    {
        m_log.add("setQuality " + std::to_string(stream) + " " + std::to_string(quality));
    }
    void setFrameFactor(int stream, int numerator, int denominator) override
    {
        m_log.add("setFrameFactor " + std::to_string(stream) + " " + std::to_string(numerator) +
                  "/" + std::to_string(denominator));
    }
    void setPipEnabled(bool enabled) override { m_log.add(std::string("setPipEnabled ") + (enabled ? "1" : "0")); }
    // The command is logged without a call name, so an entry reads just "/bin/sync". The second
    // argument is not recorded.
    void execute(const std::string& command, bool) override { m_log.add(command); }

    // The streams as each setupStreams() found them.
    const std::vector<Streams>& setUps() const { return m_setUps; }

private:
    // Not owned: the log belongs to the fixture and has to outlive this object.
    CallLog& m_log;
    int m_modelCode;
    Streams m_streams{};
    std::vector<Streams> m_setUps;
};

// Logs the control calls and answers queries from public fields that a test sets beforehand. The
// GOP query and the plain getters leave no entry in the log.
class RecordingVideo : public VideoControl {
public:
    explicit RecordingVideo(CallLog& log) : m_log(log) {}

    // Answers every stream with gopN and gopIdrInterval, or fails when gopResult < 0.
    int queryStreamGop(platform::IavStreamGop& record) override
    {
        // Both fields are filled even when gopResult reports a failure, so only the result tells a
        // caller that the query failed.
        record.n = gopN;
        record.idrInterval = gopIdrInterval;
        return gopResult;
    }
    uint32_t gopN = 30;
    uint32_t gopIdrInterval = 1;
    int gopResult = 0;

    int SPIWrite(int chipSelect, uint32_t address, uint32_t value) override
    {
        m_log.add("SPIWrite " + std::to_string(chipSelect) + " " + std::to_string(address) + " " +
                  std::to_string(value));
        return 0;
    }
    void setFrameRatePattern(int numerator, int denominator) override
    {
        m_log.add("setFrameRatePattern " + std::to_string(numerator) + "/" + std::to_string(denominator));
    }
    void setCapturePaused(bool paused) override { m_log.add(std::string("setCapturePaused ") + (paused ? "1" : "0")); }
    int startFeed() override
    {
        m_log.add("startFeed");
        return 0;
    }
    void setJpegToSink(uint32_t mode) override { m_log.add("setJpegToSink " + std::to_string(mode)); }
    void setTriggerMode(uint32_t mode) override
    {
        // Kept so that triggerMode() answers with the mode set last, or 0 before the first.
        m_triggerMode = mode;
        m_log.add("setTriggerMode " + std::to_string(mode));
    }
    uint32_t triggerMode() const override { return m_triggerMode; }
    void setPseudoMultishotFrames(uint32_t frames, bool restartBurst) override
    {
        m_log.add("setPseudoMultishotFrames " + std::to_string(frames) + (restartBurst ? " restart" : ""));
    }
    void softwareTrigger() override { m_log.add("softwareTrigger"); }
    void setTriggerEdge(int edge) override { m_log.add("setTriggerEdge " + std::to_string(edge)); }
    void setFrameDetectorDelay(int delayNs) override
    {
        m_delayNs = delayNs;
        m_log.add("setFrameDetectorDelay " + std::to_string(delayNs));
    }
    int frameDetectorDelay() override { return m_delayNs; }
    void setFrameHoldOffMark(int64_t markMs) override { m_log.add("setFrameHoldOffMark " + std::to_string(markMs)); }
    // Answers spiReadValue with spiReadResult.
    int SPIRead(int chipSelect, uint32_t address, uint32_t* value) override
    {
        // The value is delivered even when spiReadResult is a failure, which lets a test see
        // whether the caller checks the result.
        m_log.add("SPIRead " + std::to_string(chipSelect) + " " + std::to_string(address));
        *value = spiReadValue;
        return spiReadResult;
    }
    void setThermalRange(const ThermalRange& range) override
    {
        m_log.add("setThermalRange manual=" + std::to_string(range.manualRange) +
                  " spanMode=" + std::to_string(range.spanMode) + " min=" + std::to_string(range.rangeMin) +
                  " max=" + std::to_string(range.rangeMax) + " span=" + std::to_string(range.rangeSpan));
    }
    // Answers with the sizes and windows of videoProcInForce; a configuration gets
    // configureResult.
    int getVideoProc(platform::IavVideoProc& record) override
    {
        // Logged before the answer is filled in, so the entry shows the record as the caller
        // passed it. Kind, channel and buffer stay the caller's.
        m_log.add("getVideoProc " + videoProcText(record));
        record.mainWidth = videoProcInForce.mainWidth;
        record.mainHeight = videoProcInForce.mainHeight;
        record.input = videoProcInForce.input;
        record.output = videoProcInForce.output;
        return 0;
    }
    int configureVideoProc(const platform::IavVideoProc& record) override
    {
        m_log.add("configureVideoProc " + videoProcText(record));
        // The record is not copied into videoProcInForce, so a later query still answers with what
        // the test put there.
        return configureResult;
    }
    int applyVideoProc(const platform::IavVideoProcApply& apply) override
    {
        m_log.add("applyVideoProc " + std::to_string(apply.kind) + " " + std::to_string(apply.channel));
        return 0;
    }

    // "kind channel buffer in x,y,w,h out x,y,w,h"
    static std::string videoProcText(const platform::IavVideoProc& record)
    {
        auto window = [](const platform::IavWindow& w) {
            return std::to_string(w.x) + "," + std::to_string(w.y) + "," + std::to_string(w.width) + "," +
                   std::to_string(w.height);
        };
        // Kind 2, channel 1 and buffer 2 with empty windows give "2 1 2 in 0,0,0,0 out 0,0,0,0".
        return std::to_string(record.kind) + " " + std::to_string(record.channel) + " " +
               std::to_string(record.buffer) + " in " + window(record.input) + " out " + window(record.output);
    }

    uint32_t spiReadValue = 0;
    int spiReadResult = 0;
    platform::IavVideoProc videoProcInForce{};
    int configureResult = 0;

private:
    CallLog& m_log;
    uint32_t m_triggerMode = 0;
    // What frameDetectorDelay() answers until a delay is set.
    int m_delayNs = 99999999;
};

// Turns each lens request into one log entry with its arguments in call order. It keeps no
// position, so an earlier request does not affect a later one.
class RecordingLens : public LensMotion {
public:
    explicit RecordingLens(CallLog& log) : m_log(log) {}

    void setFocusOffset(int offset) override { m_log.add("setFocusOffset " + std::to_string(offset)); }
    void setZoomFocus(int zoom, int focus) override
    {
        m_log.add("setZoomFocus " + std::to_string(zoom) + " " + std::to_string(focus));
    }
    void setIris(int iris) override { m_log.add("setIris " + std::to_string(iris)); }
    void setFilterOutput(int chip, int level) override
    {
        m_log.add("setFilterOutput " + std::to_string(chip) + " " + std::to_string(level));
    }
    void resetAxes() override { m_log.add("resetAxes"); }

private:
    CallLog& m_log;
};

class RecordingCaptureCommands : public CaptureCommandSink {
public:
    explicit RecordingCaptureCommands(CallLog& log) : m_log(log) {}

    void setChunkEnable(uint32_t value) override { m_log.add("setChunkEnable " + std::to_string(value)); }
    void setCaptureParameter(uint32_t value) override
    {
        m_log.add("setCaptureParameter " + std::to_string(value));
    }
    int addCaptureCommand(const void*, size_t length) override
    {
        // Only the length is recorded and not the data, so a command written as one register word
        // shows as "addCaptureCommand 4".
        m_log.add("addCaptureCommand " + std::to_string(length));
        return 0;
    }
    void clearCaptureCommands() override { m_log.add("clearCaptureCommands"); }

private:
    CallLog& m_log;
};

// The actions over the factory map of `modelCode`, the stream configuration loaded from
// it as the service's start loads it.
class RegisterActionsFixture {
public:
    // Members are built in the order of their declaration, whatever the order here: the log before
    // the parts that refer to it, and the parts and the map before the actions that work on them.
    explicit RegisterActionsFixture(int modelCode = 'P')
        : encoder(log, modelCode)
        , video(log)
        , lens(log)
        , captureCommands(log)
        , registerMap(createRegisterMap(modelCode, 0))
        , actions({encoder, video, rtsp, captureCommands,
                   {needUpdateVideoFormat, hdmiMode, thermalFeed},
                   {fpgaVersion, resyncRequested}, lens, {serialPort, externalLens}, accounts})
    {
        actions.streamFormat().loadStreamConfig(*registerMap);
        // The external lens gets plain pointers; the map and the port stay owned by the fixture,
        // and binding has to wait until the map exists.
        externalLens.bind(registerMap.get(), &serialPort);
    }

    RegisterMap& map() { return *registerMap; }
    // Passes the four bytes of the word; the overload below takes writes of other lengths.
    int write(uint32_t address, uint32_t value) { return actions.write(*registerMap, address, &value, sizeof(value)); }
    int write(uint32_t address, const void* data, uint32_t length)
    {
        return actions.write(*registerMap, address, data, length);
    }
    // Reads the map directly, so no read hook runs and the stored word is seen as it is.
    uint32_t word(uint32_t address) const { return registerMap->getValue(address); }
    std::vector<std::string> calls() const { return log.calls(); }

    // First member, so it is built before the recording parts that refer to it and destroyed after
    // them.
    CallLog log;
    RecordingEncoder encoder;
    RecordingVideo video;
    RecordingLens lens;
    RecordingCaptureCommands captureCommands;
    RTSPServer rtsp;
    std::atomic<bool> needUpdateVideoFormat{false};
    int hdmiMode = 0;
    std::atomic<bool> thermalFeed{false};
    char fpgaVersion[32] = {};
    std::atomic<bool> resyncRequested{false};
    std::unique_ptr<RegisterMap> registerMap;
    // No port until a test opens one (SerialArea::openUart).
    platform::UniqueFd serialPort;
    ExternalLens externalLens;
    UserAccountFile accounts;
    // Last member, so it is destroyed before the parts and the map it works on.
    RegisterActions actions;
};
