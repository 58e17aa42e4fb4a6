// A unix datagram address that a local peer binds only while it runs, such as the web
// proxy's frame notices. A notice goes out every frame; while nobody has bound the address
// each send costs the kernel a buffer and a path look-up only to fail. A send that finds
// no socket therefore parks the target until a watch on its folder sees a file of its name
// created or moved in: the only ways a socket there can become reachable again.
#pragma once

#include "platform/UniqueFd.h"

#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

class NoticeTarget {
public:
    // `socketPath` as this system sees it (already under the camera root); a path that does
    // not fit a unix address leaves the target unset.
    void prepare(const char* socketPath);

    // The address to send to, or nullptr when unset or parked with nothing new in its
    // folder: the send would fail as the last one did.
    const sockaddr_un* due();

    // What the send to due()'s address gave: 0, or the errno of its failure.
    void sent(int error);

    bool parked();

private:
    // Reads the watch's events: true when a socket may have appeared at the path since.
    bool _drainLocked();
    bool _watchLocked(bool* fresh);
    void _unwatchLocked();

    std::mutex m_mutex;
    sockaddr_un m_address{};
    bool m_set = false;
    std::string m_folder;
    std::string m_name;
    platform::UniqueFd m_inotify;
    int m_watch = -1;
    bool m_parked = false;
};
