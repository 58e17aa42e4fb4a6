// User-set registers: which of the four sets the camera starts with, loading and saving
// a set, and the push of every setting with hardware behind it that a load (and the
// service's start) runs.
#pragma once

#include "control/EncoderSetup.h"
#include "control/LensMotion.h"
#include "control/VideoControl.h"
#include "registers/RegisterMap.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class StreamFormatArea;
class TriggerArea;
class ImageArea;
class LensArea;
class WindowArea;
class SerialArea;

// Whether the camera has user accounts, as the account store sees it.
class UserAccounts {
public:
    virtual ~UserAccounts() = default;
    // The account list holds at least one account.
    virtual bool present() const = 0;
    // The account file exists and opens for reading (it may hold no whole record).
    virtual bool fileReadable() const = 0;
};

// The accounts as the account file "/root/user" shows them.
class UserAccountFile : public UserAccounts {
public:
    bool present() const override;
    bool fileReadable() const override;
};

// The areas whose apply operations the push calls.
struct UserSetAreas {
    StreamFormatArea& streamFormat;
    TriggerArea& trigger;
    ImageArea& image;
    LensArea& lens;
    WindowArea& window;
    SerialArea& serial;
};

class UserSetArea {
public:
    // Set 0 is the model's factory set and has no file; 1 to 3 are the client's.
    static constexpr int kFactorySet = 0;
    static constexpr int kLastUserSet = 3;
    // The zoom model's iris gets its register once more this long after the first push,
    // when the lens has found its reference positions.
    static constexpr int64_t kDelayedIrisNs = 10000000000;

    UserSetArea(EncoderSetup& encoder, VideoControl& video, LensMotion& lens,
                const UserAccounts& accounts, const UserSetAreas& areas);
    ~UserSetArea();
    UserSetArea(const UserSetArea&) = delete;
    UserSetArea& operator=(const UserSetArea&) = delete;

    // The set named by the current-set file: 0 to 3, and 0 for anything else or no file.
    static int currentIndex();
    // The camera file of user set `index`.
    static void userSetPath(char (&path)[32], int index);

    // Replaces the whole map with set `index` (-1: REG_USER_SET_SELECTOR; the factory
    // set for 0 or a set without a readable file), then pushes every setting with
    // hardware behind it, in the order the hardware needs.
    void _loadUserSet(RegisterMap& map, int index);
    // Records the set the next start loads: 0, or RegisterAccess::kNotSaved when the
    // file cannot be written.
    int _setCurUserSet(int index);
    // REG_USER_ACCOUNT at start: 1 while the account file opens for reading, else 0.
    // Delivery follows it from then on, whatever the set applied before it held.
    void refreshUserAccount(RegisterMap& map);
    // Ends the delayed iris (it does not run when it has not yet) and joins its thread.
    void stopDelayedIris();

    // Write actions.
    int writeCurrentUserSet(RegisterMap& map, uint32_t address, int32_t value);
    int writeLoad(RegisterMap& map, uint32_t address, int32_t value);
    int writeSave(RegisterMap& map, uint32_t address, int32_t value);

    // Read hook of REG_CUR_USER_SET.
    void hookCurrentUserSet(RegisterMap& map);

private:
    void _pushPipAndWindows(RegisterMap& map);
    void _pushTrigger(RegisterMap& map);
    void _pushLens(RegisterMap& map);
    void _startDelayedIris(RegisterMap& map);

    EncoderSetup& m_encoder;
    VideoControl& m_video;
    LensMotion& m_lens;
    const UserAccounts& m_accounts;
    UserSetAreas m_areas;

    std::thread m_irisThread;
    // Once per process: a later load finds the lens already past its reference run.
    bool m_irisStarted = false;
    std::mutex m_irisMutex;
    std::condition_variable m_irisWake;
    std::atomic<bool> m_irisStop{false};
};
