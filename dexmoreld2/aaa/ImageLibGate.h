// Who may call the image library, and when.
//
// The AAA thread takes the library down and brings it up again whenever the driver asks
// (prepare, stop), while the DSP capture loop and the image-tuning server keep calling
// it. They hold the gate shared for the length of their calls and call only while 3A
// runs; prepare, start and stop hold it exclusively, so no call lands in a library that
// is being de-initialised or set up again.
#pragma once

#include <mutex>
#include <shared_mutex>

namespace aaa {

// Reports a call that callImageLib could not make.
void imageLibDown(const char* what);

enum class ImageLibState {
    Down,      // not initialised (power-on, after a stop)
    Prepared,  // initialised and configured, 3A not running
    Running,   // between a successful start and the next prepare or stop
};

// The shared side. Never waits: a user that finds the gate taken skips its calls for
// this frame rather than stall behind a prepare that reads files. A use inside another
// on the same thread (the automatic exposure inside the DSP loop's statistics pass)
// shares the outer one's hold.
class ImageLibUse {
public:
    ImageLibUse();
    ~ImageLibUse();
    ImageLibUse(const ImageLibUse&) = delete;
    ImageLibUse& operator=(const ImageLibUse&) = delete;

    // The gate is held and 3A runs: the library may be called until this object ends.
    bool running() const;

private:
    std::shared_lock<std::shared_mutex> m_lock;
    bool m_nested = false;
};

// What a library call that could not be made gives: 3A is not running, or it is being
// prepared, started or stopped.
constexpr int kImageLibDown = -1;

// Makes `call` (returning the library's int result) when 3A runs; kImageLibDown, with a
// warning naming `what`, when it does not: a setting made then is kept in its register
// but cannot reach the library, and its writer is told.
template <typename Call>
int callImageLib(const char* what, Call&& call)
{
    const ImageLibUse library;
    if (!library.running()) {
        imageLibDown(what);
        return kImageLibDown;
    }
    return call();
}

// The exclusive side, for the AAA thread's prepare, start and stop (and tests that stand
// in for them). Waits until no user holds the gate.
class ImageLibChange {
public:
    ImageLibChange();
    ImageLibChange(const ImageLibChange&) = delete;
    ImageLibChange& operator=(const ImageLibChange&) = delete;

    ImageLibState state() const;
    void setState(ImageLibState state);

private:
    std::unique_lock<std::shared_mutex> m_lock;
};

} // namespace aaa
