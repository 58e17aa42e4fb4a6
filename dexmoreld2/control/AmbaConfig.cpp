// Vendor-tool command lines for video input, encoder start-up and stream set-up.
#include "control/AmbaConfig.h"

#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/Command.h"
#include "platform/Files.h"
#include "util/SafeMath.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Builds command lines for the vendor's video tools and runs them, so settings reach the encoder
// as text rather than by calls. The constructor brings up the video input, one of the init methods
// then picks the tool by setting m_encodeMode, and setupStreams turns the stored StreamConfig
// records into one long command. The methods that send encoder commands hold m_encoderMutex while
// they do so, which keeps one thread's stop and set-up sequence from mixing with another's. That
// mutex is not recursive, so toolPath and execute take no lock and can be called while it is held.
constexpr const char* kTestEncode = "/usr/local/bin/test_encode";
constexpr const char* kTestEncodeGeneric = "/usr/local/bin/test_encode_generic";
// Indexed by stream number, so it needs an entry for each number below kStreamCount; stream 2
// becomes the option -C.
constexpr const char* kStreamLetters[] = {"A", "B", "C", "D"};

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, pattern);
    // vsnprintf cuts the text at 1023 characters and still ends it with a zero, so an over-long
    // piece loses its tail without an error. The long stream commands are therefore joined from
    // several pieces, each with its own buffer.
    std::vsnprintf(buffer, sizeof(buffer), pattern, args);
    va_end(args);
    return buffer;
}

// The stream command keeps the previous stream's letter for a type with none.
void updateCodecLetter(int32_t encodeType, const char*& letter)
{
    // The letter is passed by reference so that it can carry over: with A of type 2 and B of type
    // 1, a preview stream C matches no case and goes out with B's "h".
    switch (encodeType) {
    case 1: letter = "h"; break;
    case 2: letter = "H"; break;
    case 4: letter = "m"; break;
    default: break;
    }
}

// The pieces carry their own spaces at both ends, so they can be appended anywhere in a command. A
// mode other than 1 or 2 adds nothing and leaves the choice to the tool.
std::string rateControlOptions(const StreamConfig& stream)
{
    switch (stream.rateControl) {
    case 1: return format(" --bc cbr --bitrate %d ", stream.bitrate);
    case 2: return format(" --bc vbr --vbr-bitrate %d~%d ", stream.vbrMinimum, stream.vbrMaximum);
    default: return std::string();
    }
}

struct BufferSize {
    int32_t width;
    int32_t height;
};

// The width is rounded down to a multiple of 16 and the height is left as divided. A 1000x600
// source with decimation 2 gives 500x300 and then 496x300.
BufferSize bufferSize(const StreamConfig& stream)
{
    const int32_t width = divideOrZero(stream.sourceWidth, stream.decimation);
    return {width / 16 * 16, divideOrZero(stream.sourceHeight, stream.decimation)};
}

void waitOneMillisecond()
{
    platform::sleepForMs(1);
}

} // namespace

// Runs tools on the board during construction, before setModel can have been called, which is why
// the bring-up reads the model from the MAC address and not from m_modelCode.
AmbaConfig::AmbaConfig()
{
    _bringUpVideoInput();
}

AmbaConfig::~AmbaConfig() = default;

void AmbaConfig::setModel(int modelCode, int variant)
{
    m_modelCode = modelCode;
    m_variant = variant;
}

std::string AmbaConfig::toolPath() const
{
    return m_encodeMode < 2 ? kTestEncode : kTestEncodeGeneric;
}

void AmbaConfig::execute(const std::string& command, bool log)
{
    if (log)
        dlog::level('I', "%s", command.c_str());
    platform::runCommandQuiet(command);
}

void AmbaConfig::_bringUpVideoInput()
{
    // Zeroed first, so if the read leaves it untouched the model is 0 and the bring-up takes the
    // final path with init.sh --imx226.
    uint8_t mac[platform::kMacAddressSize] = {};
    platform::readMacAddressFile("/sys/class/net/eth0/address", mac);
    // The second address byte is compared as an ASCII letter: 0x53 is 'S', 0x52 is 'R' and 0x55 is
    // 'U'.
    const int model = mac[1];
    execute("/usr/local/bin/test_vin -x 21 -v 0x00");
    execute("/usr/local/bin/test_vin -x 22 -v 0x00");
    if (model == 'S') {
        waitOneMillisecond();
        execute("init.sh --na");
        execute("/sbin/modprobe imx226");
        execute("/sbin/modprobe ambdd video_type=2 video_mode=65533 cap_cap_w=320 cap_cap_h=240 "
                "video_phase=3 video_yuv_mode=3 video_fps=17066667 intf_id=2");
        // Model 'S' has loaded its modules by hand at this point, so it must not run on into the
        // init.sh call for the other models.
        return;
    }
    if (model == 'R' || model == 'U')
        execute("/usr/local/bin/test_vin -x 20 -v 0x00");
    waitOneMillisecond();
    execute("init.sh --imx226");
}

void AmbaConfig::initEncoder()
{
    std::lock_guard<std::mutex> lock(m_encoderMutex);
    m_encodeMode = 1;
    m_toolPath = kTestEncode;
    execute("/usr/local/bin/test_encode -i 4096x2160 -f 30 --hdmi 1080p --enc-mode 4");
}

void AmbaConfig::initHdmiPreview()
{
    std::lock_guard<std::mutex> lock(m_encoderMutex);
    m_encodeMode = 1;
    m_toolPath = kTestEncode;
    execute("/usr/local/bin/test_encode -i 3840x2160 -f 30 -K --btype prev -Y --btype off -X "
            "--bsize 3840x2160 --bmaxsize 3840x2160 --osd-mixer off --hdmi 2160p30 -J --btype prev");
}

void AmbaConfig::initMultiChannel()
{
    std::lock_guard<std::mutex> lock(m_encoderMutex);
    // Mode 2 makes toolPath return the generic tool for later commands. The flag below is what
    // startCapture reads to decide on the VCAP sync thread, so this has to run before capture
    // starts.
    m_encodeMode = 2;
    m_multiChannelMode = true;
    m_toolPath = kTestEncodeGeneric;
    execute("/usr/local/bin/test_encode_generic --multi-chan-cfg /root/pip.lua --hdmi 1080p "
            "--raw-capture 1 --enc-raw-yuv 1");
}

void AmbaConfig::setupStreams()
{
    // Decided before the lock is taken, because the multi-channel variant locks the same mutex and
    // would deadlock if it were already held here.
    if (m_modelCode == 'S') {
        _setupStreamsMultiChannel();
        return;
    }
    std::lock_guard<std::mutex> lock(m_encoderMutex);
    const std::string tool = toolPath();
    // Streams are stopped before their buffers and sizes are changed by the command built below.
    execute(tool + " --stop-multi 0~3");

    const StreamConfig& a = m_streams[0];
    const StreamConfig& b = m_streams[1];
    const StreamConfig& c = m_streams[2];
    std::string command = tool;
    dlog::print("------------- %d %d\n", a.sourceWidth, a.decimation);

    const char* letter = "";
    updateCodecLetter(a.encodeType, letter);
    const BufferSize aBuffer = bufferSize(a);
    command += format(" -X --bmaxsize %dx%d --bsize %dx%d -A --smaxsize %dx%d --frame-factor %d/%d "
                      "--offset %dx%d -%s %dx%d -b %d  --long-start-code 1",
                      aBuffer.width, aBuffer.height, aBuffer.width, aBuffer.height, a.width, a.height,
                      a.frameFactorNum, a.frameFactorDen, a.offsetX, a.offsetY, letter, a.width,
                      a.height, 0);
    command += rateControlOptions(a);

    updateCodecLetter(b.encodeType, letter);
    // B has a fixed size of 720x480; only its codec, frame factor and rate control come from the
    // stored record.
    command += format(" -Y --bmaxsize 720x480 --bsize 720x480 -B --smaxsize 720x480 --frame-factor "
                      "%d/%d -%s 720x480 -b %d --long-start-code 1",
                      b.frameFactorNum, b.frameFactorDen, letter, 1);
    command += rateControlOptions(b);

    updateCodecLetter(c.encodeType, letter);
    const BufferSize cBuffer = bufferSize(c);
    // A preview C gets the buffer type "prev" and carries neither a frame factor nor the long
    // start code option.
    if (c.encodeType == kEncodeTypePreview)
        command += format(" -J --bmaxsize %dx%d --bsize %dx%d --btype prev -C --smaxsize %dx%d  "
                          "--offset %dx%d -%s %dx%d -b 2 ",
                          cBuffer.width, cBuffer.height, cBuffer.width, cBuffer.height, c.width,
                          c.height, c.offsetX, c.offsetY, letter, c.width, c.height);
    else
        command += format(" -J --bmaxsize %dx%d --bsize %dx%d --btype enc -C --smaxsize %dx%d "
                          "--frame-factor %d/%d --offset %dx%d -%s %dx%d --long-start-code 1 -b 2 ",
                          cBuffer.width, cBuffer.height, cBuffer.width, cBuffer.height, c.width,
                          c.height, c.frameFactorNum, c.frameFactorDen, c.offsetX, c.offsetY, letter,
                          c.width, c.height);
    command += rateControlOptions(c);

    // The encoder is put into idle after the streams have stopped and before the new set-up, which
    // goes out as a single command for all three streams.
    execute("test_encode --idle");
    waitOneMillisecond();
    execute(command);
}

// Sends no source buffer options and no idle step, unlike setupStreams. With picture-in-picture
// on, A, B and C take -b 2, 3 and 4; with it off, A and B take 0 and 4 and there is no C.
void AmbaConfig::_setupStreamsMultiChannel()
{
    std::lock_guard<std::mutex> lock(m_encoderMutex);
    const std::string tool = toolPath();
    execute(tool + " --stop-multi 0~3");
    const StreamConfig& a = m_streams[0];
    const StreamConfig& b = m_streams[1];
    dlog::print("------------- %d %d\n", a.sourceWidth, a.decimation);

    std::string command = tool;
    const char* letter = "";
    updateCodecLetter(a.encodeType, letter);
    command += format(" -A --smaxsize %dx%d --frame-factor %d/%d -%s %dx%d -b %d  --long-start-code 1",
                      a.width, a.height, a.frameFactorNum, a.frameFactorDen, letter, a.width, a.height,
                      m_pipEnabled ? 2 : 0);
    command += rateControlOptions(a);
    updateCodecLetter(b.encodeType, letter);
    command += format(" -B --smaxsize 720x480 --frame-factor %d/%d -%s 720x480 -b %d --long-start-code 1",
                      b.frameFactorNum, b.frameFactorDen, letter, m_pipEnabled ? 3 : 4);
    command += rateControlOptions(b);
    if (m_pipEnabled)
        command += " -C --smaxsize 720x480 --frame-factor 15/30 -h 720x480 -b 4";
    execute(command);
}

// Runs one command per enabled stream: with 0 and 2 enabled, that is -A -e and then -C -e.
void AmbaConfig::startStreams()
{
    std::lock_guard<std::mutex> lock(m_encoderMutex);
    const std::string tool = toolPath();
    for (int i = 0; i < kStreamCount; ++i) {
        if (m_streams[i].enable)
            execute(tool + " -" + kStreamLetters[i] + " -e");
    }
}

// Leaves the enable flags alone, so a later startStreams brings the same streams back.
void AmbaConfig::stopStreams()
{
    std::lock_guard<std::mutex> lock(m_encoderMutex);
    execute(toolPath() + " --stop-multi 0~3");
}

void AmbaConfig::setQuality(int stream, int quality)
{
    std::lock_guard<std::mutex> lock(m_encoderMutex);
    const char* letter = stream >= 0 && stream < kStreamCount ? kStreamLetters[stream] : "";
    execute(format("%s -%s --quality %d", toolPath().c_str(), letter, quality));
}

// The factor goes to the tool only and is not stored in m_streams, so the next setupStreams sends
// the stored one again.
void AmbaConfig::setFrameFactor(int stream, int numerator, int denominator)
{
    std::lock_guard<std::mutex> lock(m_encoderMutex);
    if (stream < 0 || stream >= kStreamCount) {
        dlog::level('I', "%s", "");
        return;
    }
    execute(format("%s -%s --frame-factor %d/%d", toolPath().c_str(), kStreamLetters[stream],
                   numerator, denominator));
}

void AmbaConfig::setRateControl(int stream, int rateControl, int bitrate, int vbrMinimum,
                                int vbrMaximum)
{
    if (stream < 0 || stream >= kStreamCount)
        return;
    std::lock_guard<std::mutex> lock(m_encoderMutex);
    // Stored before sending, so that a later setupStreams repeats modes 1 and 2 with the same
    // numbers.
    StreamConfig& config = m_streams[stream];
    config.rateControl = rateControl;
    config.bitrate = bitrate;
    config.vbrMinimum = vbrMinimum;
    config.vbrMaximum = vbrMaximum;
    std::string command = toolPath() + " -" + kStreamLetters[stream] + " ";
    switch (rateControl) {
    // Mode 0 has to name a wide range here to replace a limit already in force, while
    // rateControlOptions adds nothing for it.
    case 0: command += "--bc vbr --vbr-bitrate 0~50000000"; break;
    case 1: command += "--bc cbr --bitrate " + std::to_string(bitrate); break;
    case 2: command += format("--bc vbr --vbr-bitrate %d~%d", vbrMinimum, vbrMaximum); break;
    default: break;
    }
    execute(command);
}
