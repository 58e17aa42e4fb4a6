// The image library's gate: one shared mutex and the library state it guards.
#include "aaa/ImageLibGate.h"

#include "log/Log.h"

namespace aaa {

namespace {

std::shared_mutex& gateMutex()
{
    // Never destroyed: capture threads may still pass the gate while the process exits.
    static std::shared_mutex* const mutex = new std::shared_mutex();
    return *mutex;
}

// Written only with the gate held exclusively, read with it held either way.
ImageLibState s_state = ImageLibState::Down;

// The uses this thread holds, and whether the outermost got the gate: a shared mutex
// must not be locked twice by one thread.
thread_local int t_uses = 0;
thread_local bool t_held = false;

} // namespace

ImageLibUse::ImageLibUse() : m_nested(t_uses > 0)
{
    if (!m_nested) {
        m_lock = std::shared_lock<std::shared_mutex>(gateMutex(), std::try_to_lock);
        t_held = m_lock.owns_lock();
    }
    ++t_uses;
}

ImageLibUse::~ImageLibUse()
{
    if (--t_uses == 0)
        t_held = false;
}

bool ImageLibUse::running() const
{
    return (m_nested ? t_held : m_lock.owns_lock()) && s_state == ImageLibState::Running;
}

void imageLibDown(const char* what)
{
    dlog::level('W', "image library not running: %s not applied", what);
}

ImageLibChange::ImageLibChange() : m_lock(gateMutex())
{
}

ImageLibState ImageLibChange::state() const
{
    return s_state;
}

void ImageLibChange::setState(ImageLibState state)
{
    s_state = state;
}

} // namespace aaa
