// Frame notices to a peer that binds its socket only while it runs: while nobody is there
// the target stops trying, and whichever way the socket comes back the next notice gets
// to it.
#include "pipe/NoticeTarget.h"

#include "platform/UniqueFd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

class Folder {
public:
    Folder()
    {
        char pattern[] = "/tmp/notice.XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            std::abort();
        m_path = pattern;
    }
    ~Folder()
    {
        const std::string command = "rm -rf '" + m_path + "'";
        if (std::system(command.c_str()) != 0) {
        }
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

platform::UniqueFd boundAt(const std::string& path)
{
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return platform::UniqueFd();
    return fd;
}

class NoticeTargetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_sender.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(m_sender);
        m_socketPath = m_folder.path() + "/proxy_web_stream_jpeg";
        m_target.prepare(m_socketPath.c_str());
    }

    // As the frame sink sends: true when the notice was put on its way.
    bool notify(int sequence)
    {
        const sockaddr_un* address = m_target.due();
        if (address == nullptr)
            return false;
        const ssize_t sent = ::sendto(m_sender.get(), &sequence, sizeof(sequence), MSG_DONTWAIT,
                                      reinterpret_cast<const sockaddr*>(address), sizeof(*address));
        m_target.sent(sent < 0 ? errno : 0);
        return sent == static_cast<ssize_t>(sizeof(sequence));
    }

    static int receive(const platform::UniqueFd& peer)
    {
        int sequence = -1;
        if (::recv(peer.get(), &sequence, sizeof(sequence), MSG_DONTWAIT) != sizeof(sequence))
            return -1;
        return sequence;
    }

    // Notices nobody takes until the target stops trying.
    void notifyUntilParked()
    {
        for (int i = 0; i < 3 && !m_target.parked(); ++i)
            EXPECT_FALSE(notify(100 + i));
        ASSERT_TRUE(m_target.parked());
        EXPECT_EQ(m_target.due(), nullptr);
    }

    Folder m_folder;
    std::string m_socketPath;
    platform::UniqueFd m_sender;
    NoticeTarget m_target;
};

TEST_F(NoticeTargetTest, APeerThatIsThereGetsEveryNotice)
{
    const platform::UniqueFd peer = boundAt(m_socketPath);
    ASSERT_TRUE(peer);
    for (int sequence = 0; sequence < 5; ++sequence) {
        ASSERT_TRUE(notify(sequence));
        EXPECT_EQ(receive(peer), sequence);
    }
    EXPECT_FALSE(m_target.parked());
}

// Each way a socket can appear at the path again ends the pause before the next notice.
TEST_F(NoticeTargetTest, APeerThatComesBackGetsTheNextNotice)
{
    const struct {
        const char* how;
        bool leaveStaleFile; // the peer before it ended without removing its socket
        bool renameIn;       // bound elsewhere in the folder, then moved to the path
    } cases[] = {
        {"bound at the path", false, false},
        {"bound after a stale socket file was removed", true, false},
        {"moved in after being bound", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        {
            platform::UniqueFd before = boundAt(m_socketPath);
            ASSERT_TRUE(before);
            ASSERT_TRUE(notify(1));
            EXPECT_EQ(receive(before), 1);
            if (!c.leaveStaleFile)
                ::unlink(m_socketPath.c_str());
        }
        notifyUntilParked();

        // Something else made in the folder is no peer.
        const platform::UniqueFd other = boundAt(m_folder.path() + "/another");
        ASSERT_TRUE(other);
        EXPECT_EQ(m_target.due(), nullptr);
        ::unlink((m_folder.path() + "/another").c_str());

        platform::UniqueFd peer;
        if (c.leaveStaleFile) {
            ASSERT_EQ(::unlink(m_socketPath.c_str()), 0);
        }
        if (c.renameIn) {
            const std::string aside = m_folder.path() + "/aside";
            peer = boundAt(aside);
            ASSERT_TRUE(peer);
            ASSERT_EQ(::rename(aside.c_str(), m_socketPath.c_str()), 0);
        } else {
            peer = boundAt(m_socketPath);
            ASSERT_TRUE(peer);
        }
        ASSERT_TRUE(notify(2));
        EXPECT_EQ(receive(peer), 2);
        EXPECT_FALSE(m_target.parked());
        ::unlink(m_socketPath.c_str());
    }
}

// The folder removed and made again: the watch on the old one is gone, and the target
// goes back to trying rather than waiting on it for ever.
TEST_F(NoticeTargetTest, AFolderMadeAgainIsWatchedAgain)
{
    notifyUntilParked();
    ASSERT_EQ(::rmdir(m_folder.path().c_str()), 0);
    ASSERT_EQ(::mkdir(m_folder.path().c_str(), 0700), 0);
    const platform::UniqueFd peer = boundAt(m_socketPath);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(notify(7));
    EXPECT_EQ(receive(peer), 7);

    ::unlink(m_socketPath.c_str());
    notifyUntilParked();
}

// Without a folder to watch the target keeps sending, and fails as the send does.
TEST_F(NoticeTargetTest, NoFolderMeansNoPause)
{
    NoticeTarget target;
    const std::string missing = m_folder.path() + "/missing/proxy";
    target.prepare(missing.c_str());
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(target.due(), nullptr);
        target.sent(ENOENT);
    }
    EXPECT_FALSE(target.parked());
}

TEST_F(NoticeTargetTest, APathThatFitsNoAddressIsNeverSentTo)
{
    NoticeTarget target;
    const std::string tooLong = "/tmp/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
    for (const char* path : {static_cast<const char*>(nullptr), "", "relative", tooLong.c_str()}) {
        SCOPED_TRACE(path == nullptr ? "null" : path);
        target.prepare(path);
        EXPECT_EQ(target.due(), nullptr);
    }
}

} // namespace
