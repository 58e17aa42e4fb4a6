#include "pipe/NoticeTarget.h"

#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

constexpr uint32_t kNameEvents = IN_CREATE | IN_MOVED_TO;
// The folder itself going or moving: the watch no longer follows the path.
constexpr uint32_t kFolderEvents = IN_DELETE_SELF | IN_MOVE_SELF;

} // namespace

void NoticeTarget::prepare(const char* socketPath)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    _unwatchLocked();
    m_parked = false;
    m_set = false;
    std::memset(&m_address, 0, sizeof(m_address));
    const size_t length = socketPath == nullptr ? 0 : std::strlen(socketPath);
    const char* slash = length == 0 ? nullptr : std::strrchr(socketPath, '/');
    if (length == 0 || length >= sizeof(m_address.sun_path) || slash == nullptr || slash[1] == '\0')
        return;
    m_address.sun_family = AF_UNIX;
    std::memcpy(m_address.sun_path, socketPath, length);
    m_folder.assign(socketPath, slash == socketPath ? 1 : static_cast<size_t>(slash - socketPath));
    m_name.assign(slash + 1);
    m_set = true;
}

const sockaddr_un* NoticeTarget::due()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_set)
        return nullptr;
    if (m_parked && _drainLocked())
        m_parked = false;
    return m_parked ? nullptr : &m_address;
}

void NoticeTarget::sent(int error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // No file of that name, or one that nobody has bound (a peer that ended): either way
    // only a new bind, which makes the file anew, brings the socket back.
    if (!m_set || (error != ENOENT && error != ECONNREFUSED))
        return;
    bool fresh = false;
    if (!_watchLocked(&fresh))
        return;
    // A bind between the failed send and a watch just set up would go unseen: the next
    // send finds out, with the watch in place. With the watch already there, a socket
    // made since the send is among the events read now.
    if (!fresh && !_drainLocked())
        m_parked = true;
}

bool NoticeTarget::parked()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_parked;
}

bool NoticeTarget::_watchLocked(bool* fresh)
{
    *fresh = false;
    if (m_watch >= 0)
        return true;
    if (!m_inotify)
        m_inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!m_inotify)
        return false;
    m_watch = ::inotify_add_watch(m_inotify.get(), m_folder.c_str(), kNameEvents | kFolderEvents | IN_ONLYDIR);
    if (m_watch < 0)
        return false;
    *fresh = true;
    return true;
}

void NoticeTarget::_unwatchLocked()
{
    if (m_watch >= 0 && m_inotify)
        ::inotify_rm_watch(m_inotify.get(), m_watch);
    m_watch = -1;
    m_inotify.reset();
}

bool NoticeTarget::_drainLocked()
{
    alignas(inotify_event) char buffer[4096];
    bool news = false;
    bool lost = false;
    for (;;) {
        const ssize_t got = ::read(m_inotify.get(), buffer, sizeof(buffer));
        if (got <= 0)
            break;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if ((event->mask & IN_Q_OVERFLOW) != 0)
                news = true;
            else if (event->wd == m_watch && (event->mask & (kFolderEvents | IN_IGNORED)) != 0)
                lost = true;
            else if (event->wd == m_watch && (event->mask & kNameEvents) != 0 && event->len > 0 &&
                     m_name == event->name)
                news = true;
        }
    }
    if (lost) {
        // Sent to as before, until a failure sets a watch on the folder of the path again.
        _unwatchLocked();
        return true;
    }
    return news;
}
