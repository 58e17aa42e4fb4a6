// Control and inspection of the simulated video driver (platform/Iav.h).
//
// The simulation keeps the driver's buffers in shared memory, runs a sensor at the
// configured frame rate, paints a moving test scene into DSP canvas 0, encodes the
// started streams into the bitstream ring (MJPEG, H.264 and H.265) and learns the
// encoder configuration from the vendor tool's command lines. Tests and the sandbox steer
// it from here; everything is safe from any thread.
#pragma once

#include "platform/Iav.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Pseudo request numbers for failing the calls that are not ioctls.
constexpr unsigned long kIavOpen = 1;
constexpr unsigned long kIavMmap = 2;
// A failure rule without a target matches every call of its request.
constexpr int64_t kIavAnyTarget = -1;

// One register access through IAV_IOC_VIN_REG_READ / IAV_IOC_VIN_REG_WRITE.
struct IavVinAccess {
    uint64_t sequence = 0;     // 1, 2, ... over the run, reads and writes together
    bool write = false;
    uint32_t sourceId = 0;     // the record's first word
    uint32_t address = 0;
    uint32_t value = 0;        // written, or answered
    bool sensorSide = false;   // board line 21 was 0: the access reached the image sensor, not the FPGA
};

struct IavBufferState {
    bool enabled = false;
    uint32_t width = 0;
    uint32_t height = 0;
};

struct IavStreamState {
    char codec = 0;            // 'h' H.264, 'H' H.265, 'm' MJPEG, 0 not configured
    bool encoding = false;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t factorNum = 1;    // frame rate = sensor rate x factorNum / factorDen
    uint32_t factorDen = 1;
    uint32_t quality = 80;
    uint32_t bitrate = 4000000;
    uint32_t sourceBuffer = 0;
    uint32_t sessionId = 0;    // changes with every start
};

// What the encoder tool's command lines have set up so far.
struct IavEncoderState {
    uint32_t vinWidth = 4096;
    uint32_t vinHeight = 2160;
    uint32_t vinFps = 30;
    uint32_t encodeMode = 0;
    IavBufferState buffer[4];  // main (-X), second (-Y), third (-J), fourth (-K)
    IavStreamState stream[4];  // A..D
};

// What the scene brightness follows: the last exposure written to the FPGA's shot-0 time
// group (0x1000 | high bits, value = low bits, 48 ticks per unit) and the last gain code
// written to sensor register 34 or FPGA address 0x2000, times the scene's light.
struct IavExposure {
    uint32_t exposure = 10000;
    uint32_t gainCode = 2048;
    uint32_t level = 256;      // scene level in 1/256: 256 at exposure 10000, gain 2048, light 1
};

// The board lines the video-input tool switches ("test_vin -x N -v V") and what the
// FPGA's trigger made of them.
struct IavBoardState {
    uint32_t spiSelect = 1;        // line 21: 0 routes sensor-side accesses to the sensor, else the FPGA
    uint32_t fpgaRun = 0;          // line 22: 0 holds the FPGA while it is configured
    uint32_t triggerLine = 0;      // line 23: a rising edge fires the FPGA
    uint32_t sensorTriggered = 0;  // line 107: 1 the sensor runs under the FPGA's trigger
    uint64_t triggers = 0;         // times the FPGA fired (also with a shot count of 0)
    uint64_t triggeredFrames = 0;  // sensor frames those triggers made
};

// A frame of the driver's descriptor log: its descriptor as a query gives it and, for H.264
// and H.265, the bytes that went into the bitstream ring with it (none for MJPEG).
struct IavLoggedFrame {
    uint8_t descriptor[platform::kIavFrameDescSize] = {};
    std::vector<uint8_t> bytes;
};

class IavControl {
public:
    // Power-on state: closes every handle (blocked queries fail with EBADF), stops the
    // sensor, frees all buffers, forgets the logs, the encoder set-up and the board lines,
    // makes the scene's light, colour cast and white-balance gains neutral, reads
    // CAMERA_ROOT and DEXMOREL_SIM_IAV_FAIL again.
    static void reset();

    // The next `count` calls of `request` (an IAV_IOC_ number, kIavOpen or kIavMmap) whose
    // target matches fail with `error`: -1 and errno, MAP_FAILED for kIavMmap. Targets:
    // the buffer id for IAV_IOC_QUERY_BUF, IAV_IOC_FREE_BUF and kIavMmap, the descriptor
    // kind for IAV_IOC_QUERY_DESC, the register address for the VIN register requests.
    static void failNext(unsigned long request, int error, unsigned count = 1,
                         int64_t target = kIavAnyTarget);
    static void failAlways(unsigned long request, int error, int64_t target = kIavAnyTarget);
    static void clearFailures();
    // Adds the rules of a DEXMOREL_SIM_IAV_FAIL text (see README.md); -1 with a message
    // when an item cannot be read (the readable items are still added).
    static int addFailures(const std::string& rules);
    // The short name of a request ("query_buf"), empty when unknown.
    static std::string requestName(unsigned long request);

    // Applies one encoder tool command line ("test_encode -A -e") as the sandbox's
    // stand-in would report it.
    static void runEncoderCommand(const std::string& line);
    static IavEncoderState encoderState();
    // The rate stream `stream` (0 to 3) is set up for, the sensor's times the stream's
    // frame factor, as *num / *den in lowest terms; 0 / 1 for a stream that does not encode.
    static void streamFrameRate(uint32_t stream, uint32_t* num, uint32_t* den);
    // Applies one board-line set-up ("-x 23 -v 1", values as "1" or "0x01") as the
    // sandbox's video-input stand-in would report it.
    static void runVinCommand(const std::string& line);
    static IavBoardState boardState();

    static std::vector<IavVinAccess> vinAccesses();   // the last 4096, oldest first
    static void clearVinAccesses();
    static std::vector<uint16_t> aaaChannelNotices();
    static std::vector<platform::IavRawEncode> rawEncodes();       // the last 64
    static std::vector<platform::IavVideoProc> appliedVideoProcs(); // DPTZ applies, in order
    static std::vector<uint32_t> multiChanCfgApplies();             // channel masks
    static IavExposure exposure();
    static uint64_t sensorFrames();                   // sensor frames since the sensor started
    // The frames of `stream` (0 to 3) that handle `fd` has not been given and the log still
    // holds, oldest first, as its queries would have given them; its next query of the
    // stream waits for a newer frame. *lost tells whether the log had dropped some before
    // them. The simulated media library takes up a stream this way after it let it run
    // unread while no client watched. 0, or -1 with errno (EBADF, EINVAL).
    static int takeLoggedFrames(int fd, uint32_t stream, std::vector<IavLoggedFrame>* frames, bool* lost);
    static int openHandles();
    static uint32_t bufferLength(uint32_t bufferId);  // 0 when there is no such buffer

    // Steering.
    static void setBitstreamWritePosition(uint32_t offset); // where the next frame starts
    static void setSceneLevel(uint32_t level);        // 0: follow the exposure and gain
    // The light on the scene (multiplies the level; 1.0) and its colour cast: raw red and
    // blue relative to green of a grey object (1.0, 1.0 neutral). IavControl::reset()
    // makes both neutral again.
    static void setSceneLight(double factor);
    static void setColourCast(double red, double blue);
    static void setSensorRunning(bool running);       // a stopped sensor delivers nothing
    static void setQueryTimeoutMs(uint32_t ms);       // descriptor wait before EAGAIN (100)
    static void setIavState(uint32_t state);          // IAV_IOC_GET_IAV_STATE (1)
    static void setVinChannelCount(uint8_t count);    // generic resource (1)
    static void setVinFormat(uint8_t format);         // VIN video info (0 raw; 1, 2, 6 YUV)
    static void setSensorId(uint32_t sensorId);       // VIN AAA info (12306, IMX226)
    static void setRawEncodeFromFrameBuffer(bool on); // system resource flag (off)
    static void setDspPartitionMap(uint32_t map);     // system resource (0)
};

// The test scene, so that received pixels can be checked: values of canvas 0 and of the
// decoded MJPEG pictures at pixel (x, y) of sensor frame `frame`, with the scene level in
// force (IavExposure::level). Every picture shows the scene in its own coordinates.
// Chroma is given for luma coordinates (the pair that covers that pixel).
constexpr uint32_t kSceneUnityLevel = 256;
uint8_t sceneLuma(uint32_t x, uint32_t y, uint32_t frame, uint32_t level = kSceneUnityLevel);
// The residual cast is the scene's colour cast times the DSP's white-balance gains (relative
// to green) that the pictures were made with; 1.0, 1.0 is a neutral picture.
void sceneChroma(uint32_t x, uint32_t y, uint32_t frame, uint8_t* cb, uint8_t* cr, double residualRed = 1.0,
                 double residualBlue = 1.0);

} // namespace sim
