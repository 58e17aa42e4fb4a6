// The image library's gate: one shared mutex and the library state it guards.
#include "aaa/ImageLibGate.h"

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

} // namespace

ImageLibUse::ImageLibUse() : m_lock(gateMutex(), std::try_to_lock)
{
}

bool ImageLibUse::running() const
{
    return m_lock.owns_lock() && s_state == ImageLibState::Running;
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
