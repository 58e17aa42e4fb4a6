// User-set registers and the push of a loaded set to the hardware.
#include "service/areas/UserSetArea.h"

#include "accounts/UserManager.h"
#include "capture/FrameDetector.h"
#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Root.h"
#include "platform/ThreadName.h"
#include "registers/RegisterAccess.h"
#include "registers/Registers.h"
#include "service/areas/ImageArea.h"
#include "service/areas/LensArea.h"
#include "service/areas/SerialArea.h"
#include "service/areas/StreamFormatArea.h"
#include "service/areas/TriggerArea.h"
#include "service/areas/WindowArea.h"

#include <cstdio>
#include <unistd.h>

namespace {

// Keeps the camera's register map in numbered set files and brings a loaded set into force. A load
// first replaces the map, then corrects values in it, and then calls the other areas' apply
// operations, which read their settings back out of that same map. The set to start with is
// recorded in a file of its own, apart from the selector register that load and save go by. One
// piece of work outlasts a load: a thread that sets the iris again after a delay and keeps a
// reference to the map until it ends.
constexpr const char* kCurrentSetPath = "/root/CurUserSetIdx.dat";
// Taken from the exposure registers but used for the gain registers too, so both banks must keep
// the same spacing between shots.
constexpr uint32_t kShotRegisterStride = REG_MULTI_EXPOSURE_TIME_1 - REG_MULTI_EXPOSURE_TIME_0;
constexpr uint32_t kShots = 4;
constexpr uint32_t kColorMatrixMinScale = 100;

uint32_t streamQualityRegister(int stream)
{
    return streamRegister(REG_STREAM_QUALITY, stream);
}

} // namespace

bool UserAccountFile::present() const
{
    return UserManager::userCount() > 0;
}

// Only the opening is tried; the contents are not looked at, so an empty file counts as readable.
bool UserAccountFile::fileReadable() const
{
    FILE* file = std::fopen(platform::rootPath(UserManager::kUserFile).c_str(), "r");
    if (file == nullptr)
        return false;
    std::fclose(file);
    return true;
}

UserSetArea::UserSetArea(EncoderSetup& encoder, VideoControl& video, LensMotion& lens,
                         const UserAccounts& accounts, const UserSetAreas& areas)
    : m_encoder(encoder)
    , m_video(video)
    , m_lens(lens)
    , m_accounts(accounts)
    , m_areas(areas)
{
}

// A std::thread destroyed while still joinable terminates the process, and this one uses the mutex
// and the lens reference, so it has to end before the members go.
UserSetArea::~UserSetArea()
{
    stopDelayedIris();
}

int UserSetArea::currentIndex()
{
    const int index = platform::readNumberFile(kCurrentSetPath, kFactorySet);
    // A file holding 7 gives 0 here, so a stray number never becomes a set path.
    return index >= kFactorySet && index <= kLastUserSet ? index : kFactorySet;
}

// Taking the array by reference keeps sizeof(path) at 32 instead of a pointer's size. A one-digit
// index needs 19 bytes with the terminator.
void UserSetArea::userSetPath(char (&path)[32], int index)
{
    std::snprintf(path, sizeof(path), "/root/UserSet%d.dat", index);
}

// Replaces the map's word with the number on disk, since a load or a reset may have put another
// value there.
void UserSetArea::hookCurrentUserSet(RegisterMap& map)
{
    map.setValue(REG_CUR_USER_SET, static_cast<uint32_t>(currentIndex()));
}

// Writes the index as bare decimal text, "2" for set 2, which currentIndex() reads back and checks
// for range. No set is loaded here. The sync comes before success is reported, so the new choice
// does not linger in the file cache.
int UserSetArea::_setCurUserSet(int index)
{
    dlog::print("================================== _setCurUserSet(%d)\n", index);
    char text[16];
    const int length = std::snprintf(text, sizeof(text), "%d", index);
    if (platform::writeFileAtomically(platform::rootPath(kCurrentSetPath), text,
                                      static_cast<size_t>(length)) != 0) {
        dlog::print("user set %d not made the default: %s cannot be written", index, kCurrentSetPath);
        return RegisterAccess::kNotSaved;
    }
    ::sync();
    return 0;
}

// Unlike the end of _loadUserSet, which can only raise the register, this also lowers it to 0. It
// must therefore run after a load to have the last word.
void UserSetArea::refreshUserAccount(RegisterMap& map)
{
    map.setValue(REG_USER_ACCOUNT, m_accounts.fileReadable() ? 1 : 0);
}

int UserSetArea::writeCurrentUserSet(RegisterMap&, uint32_t, int32_t value)
{
    return _setCurUserSet(value);
}

// The written value does not matter; -1 makes the load go by the selector. The result is 0 even
// when the set has no file and the defaults come in.
int UserSetArea::writeLoad(RegisterMap& map, uint32_t, int32_t)
{
    _loadUserSet(map, -1);
    return 0;
}

// The selector picks the file, so 2 saves to /root/UserSet2.dat. Selector 0 reports success
// without writing anything.
int UserSetArea::writeSave(RegisterMap& map, uint32_t, int32_t)
{
    const int index = static_cast<int>(map.getValue(REG_USER_SET_SELECTOR));
    // The selector's route keeps it within the sets; the factory set is never written.
    if (index <= kFactorySet || index > kLastUserSet)
        return 0;
    char path[32];
    userSetPath(path, index);
    if (map.saveFile(path) < 0) {
        dlog::level('W', "user set %d could not be saved to %s\n", index, path);
        return RegisterAccess::kNotSaved;
    }
    ::sync();
    return 0;
}

void UserSetArea::_loadUserSet(RegisterMap& map, int index)
{
    // Read before the map is filled, because filling it replaces the selector along with the rest.
    if (index < 0)
        index = static_cast<int>(map.getValue(REG_USER_SET_SELECTOR));
    char path[32];
    userSetPath(path, index);
    if (index == kFactorySet || map.loadFile(path) != 0)
        map.resetToDefaults();
    // Has to follow the fill: both ways of filling replace the whole map and would wipe out what
    // this puts in.
    map.loadDeviceInfo();

    m_areas.image._applyAeTarget(map);
    const uint32_t pixelFormat = map.getValue(REG_PIXEL_FORMAT);
    // The correction goes into the map and not just to the hardware, so later steps and clients
    // see the format in use.
    if (pixelFormat != kPixelFormatMono8 && pixelFormat != kPixelFormatYuv420)
        map.setValue(REG_PIXEL_FORMAT, kPixelFormatYuv420);
    m_video.setJpegToSink(map.getValue(REG_GVSP_PAYLOAD));
    m_areas.streamFormat.applyStream1FrameFactor(map);
    if (m_encoder.modelCode() == 'S')
        _pushPipAndWindows(map);
    m_areas.streamFormat.loadStreamConfig(map);
    // Leaves the deferred stream-format flag as it was: a PIP change above still wants
    // the next acquisition start to rebuild the set-up.
    m_areas.streamFormat.applyStreamFormatSteps(map);

    const int model = m_encoder.modelCode();
    if (model == 'P' || model == 'Q')
        _pushTrigger(map);
    // Shot 0 of the multi-exposure times and the plain exposure time share kExposureGroup. In mode
    // 2, writing REG_EXPOSURE_TIME here would overwrite the shot time _pushTrigger has just sent.
    // Models other than P and Q do not get the map's mode pushed here, so the mode m_video reports
    // is asked as well.
    if (map.getValue(REG_TRIGGER_MODE) != 2) {
        if (m_video.triggerMode() != 2)
            m_areas.trigger.writeFpgaTime(TriggerArea::kExposureGroup, map.getValue(REG_EXPOSURE_TIME));
        m_areas.trigger._applyGain(map.getValue(REG_GAIN));
    }
    // Both flips travel in one word, so they must be sent together. Any non-zero register counts
    // as set: FLIP_1 = 5 with FLIP_0 = 0 gives 2, and both set give 3.
    const uint32_t flip = (map.getValue(REG_SENSOR_FLIP_1) != 0 ? 2 : 0) |
                          (map.getValue(REG_SENSOR_FLIP_0) != 0 ? 1 : 0);
    m_video.SPIWrite(0, 39, flip);
    // Registers count streams from 1 and the encoder from 0, so stream 3's quality goes to index
    // 2.
    for (int stream = 1; stream <= 3; ++stream)
        m_encoder.setQuality(stream - 1, static_cast<int32_t>(map.getValue(streamQualityRegister(stream))));
    m_areas.trigger._applyIoOutputs(map);

    // These are the actions a client's write runs, called with values the map already holds. Their
    // results are dropped, so one refusal does not stop the rest of the load.
    ImageArea& image = m_areas.image;
    image.writeSaturation(map, REG_SATURATION, static_cast<int32_t>(map.getValue(REG_SATURATION)));
    image.writeSharpness(map, REG_SHARPNESS, static_cast<int32_t>(map.getValue(REG_SHARPNESS)));
    image._applyWbGains(map);
    image.writeAwbAuto(map, REG_AWB_AUTO, static_cast<int32_t>(map.getValue(REG_AWB_AUTO)));
    image._writeReg_filterSwitcher(map);

    if (model == 'Q')
        _pushLens(map);
    // Corrected in the map first, so the register shows the rate the port is opened with.
    if (map.getValue(REG_UART_BAUD_RATE) == 0)
        map.setValue(REG_UART_BAUD_RATE, SerialArea::kDefaultBaudRate);
    m_areas.serial.openUart(static_cast<int32_t>(map.getValue(REG_UART_BAUD_RATE)));
    m_areas.window._driveGpio40(map.getValue(REG_GPIO40_OUTPUT) != 0);
    // Must precede _applyColorMatrix, which works from the map: 99 becomes 100, while 250 stays.
    if (map.getValue(REG_COLOR_MATRIX_SCALE) < kColorMatrixMinScale)
        map.setValue(REG_COLOR_MATRIX_SCALE, kColorMatrixMinScale);
    image._applyColorMatrix(map);
    // Accounts switch delivery on; a set's own 1 (a client enabled delivery before the
    // save) is kept, since lowering it would stop frames the set was saved with.
    if (m_accounts.present())
        map.setValue(REG_USER_ACCOUNT, 1);
}

// The results of the window calls are dropped, so a window the driver refuses does not hold up the
// other one or the thermal range.
void UserSetArea::_pushPipAndWindows(RegisterMap& map)
{
    m_areas.streamFormat._writeReg_PIPEn(map, REG_PIP_ENABLE, static_cast<int32_t>(map.getValue(REG_PIP_ENABLE)));
    m_areas.window._applyDptzBuffer2(map);
    m_areas.window._applyDptzBuffer1(map);
    m_areas.window._mirrorThermalRange(map);
}

// Times, gains and timers go out before the mode, so the mode does not take over with the previous
// set's values.
void UserSetArea::_pushTrigger(RegisterMap& map)
{
    TriggerArea& trigger = m_areas.trigger;
    trigger.writeMultiExposureControl(map, REG_MULTI_EXPOSURE_CONTROL,
                                      static_cast<int32_t>(map.getValue(REG_MULTI_EXPOSURE_CONTROL)));
    // Whatever the trigger mode: the mode set below may be the multi-exposure one.
    for (uint32_t shot = 0; shot < kShots; ++shot)
        trigger.writeFpgaTime(TriggerArea::kExposureGroup + shot * TriggerArea::kShotStride,
                              map.getValue(REG_MULTI_EXPOSURE_TIME_0 + shot * kShotRegisterStride));
    // Map registers and FPGA groups have different strides: shot 2 is read at 2 *
    // kShotRegisterStride and written at 2 * kShotStride.
    for (uint32_t shot = 0; shot < kShots; ++shot)
        m_video.SPIWrite(1, TriggerArea::kGainGroup + shot * TriggerArea::kShotStride,
                         TriggerArea::gainCode(map.getValue(REG_MULTI_EXPOSURE_GAIN_0 + shot * kShotRegisterStride)));
    for (uint32_t timer : {REG_FPGA_TIMER_5000, REG_FPGA_TIMER_9000})
        trigger.writeFpgaTimer(map, timer, static_cast<int32_t>(map.getValue(timer)));
    trigger._setTriggerMode(map, map.getValue(REG_TRIGGER_MODE));
    trigger.writeTriggerActivation(map, REG_TRIGGER_ACTIVATION,
                                   static_cast<int32_t>(map.getValue(REG_TRIGGER_ACTIVATION)));
    m_video.setPseudoMultishotFrames(map.getValue(REG_PSEUDO_MULTISHOT_COUNT), false);
    m_video.setFrameDetectorDelay(FrameDetector::delayForFrames(map.getValue(REG_FRAME_DETECTOR_DELAY)));
}

// The preset comes from its own file, 0 without one, so it overrides the numbers in the loaded
// set. The preset must be loaded before moveToRegisters, which drives the lens from the map.
void UserSetArea::_pushLens(RegisterMap& map)
{
    const int preset = platform::readNumberFile("/root/CurLensPreset", 0);
    map.setValue(REG_LENS_PRESET_INDEX, static_cast<uint32_t>(preset));
    map.setValue(REG_LENS_PRESET_CURRENT, static_cast<uint32_t>(preset));
    m_areas.lens._loadLensPreset(map, preset);
    m_areas.lens.moveToRegisters(map);
    _startDelayedIris(map);
}

void UserSetArea::_startDelayedIris(RegisterMap& map)
{
    // Under the iris lock: a load starts the thread under the device mutex, while a stop
    // ends it without that mutex.
    std::lock_guard<std::mutex> guard(m_irisMutex);
    // The flag is never cleared, so neither a second load nor a load after stopDelayedIris starts
    // another thread.
    if (m_irisStarted)
        return;
    m_irisStarted = true;
    m_irisStop = false;
    // The map is captured by reference and must outlive the thread. The new thread waits at the
    // mutex until this function releases it.
    m_irisThread = std::thread([this, &map] {
        platform::nameThisThread("iris");
        dlog::print("        _setIris()");
        {
            std::unique_lock<std::mutex> lock(m_irisMutex);
            // True means a stop was asked for, and the iris is left alone. The inner block frees
            // the mutex before the lens call, so a stop can still set its flag meanwhile.
            if (platform::waitFor(m_irisWake, lock, kDelayedIrisNs, [this] { return m_irisStop.load(); }))
                return;
        }
        // Read after the delay, so an iris value written in the meantime is the one used.
        m_lens.setIris(static_cast<int>(map.getValue(REG_IRIS)));
    });
}

// The thread is moved out under the lock but joined outside it, because it needs the mutex to wake
// up and joining with it held would deadlock. A second call finds an empty thread and does
// nothing.
void UserSetArea::stopDelayedIris()
{
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_irisMutex);
        // Set under the mutex so the change cannot slip between the waiter's check and its sleep,
        // which would lose the wake-up.
        m_irisStop = true;
        thread = std::move(m_irisThread);
    }
    m_irisWake.notify_all();
    // If the delay has already run out, this waits for the iris call to finish.
    if (thread.joinable())
        thread.join();
}
