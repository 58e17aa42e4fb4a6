// The descriptor owner closes exactly what it holds, once, and leaves errno alone.
#include "platform/UniqueFd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <utility>

namespace {

bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

int freshDescriptor()
{
    return ::eventfd(0, EFD_CLOEXEC);
}

TEST(UniqueFd, ClosesWhatItHoldsWhenItGoesOrTakesAnother)
{
    const int first = freshDescriptor();
    const int second = freshDescriptor();
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    {
        platform::UniqueFd owner(first);
        owner.reset(second);
        EXPECT_FALSE(isOpen(first)) << "reset closes the old descriptor";
        EXPECT_TRUE(isOpen(second));

        platform::UniqueFd taker;
        taker = std::move(owner);
        EXPECT_FALSE(owner.valid());
        EXPECT_EQ(taker.get(), second);
        EXPECT_TRUE(isOpen(second)) << "a move hands the descriptor over without closing it";
    }
    EXPECT_FALSE(isOpen(second)) << "closed when its last owner went";
}

TEST(UniqueFd, ReleaseGivesTheDescriptorUpOpen)
{
    const int fd = freshDescriptor();
    ASSERT_GE(fd, 0);
    {
        platform::UniqueFd owner(fd);
        EXPECT_EQ(owner.release(), fd);
        EXPECT_FALSE(owner);
    }
    EXPECT_TRUE(isOpen(fd));
    ::close(fd);
}

TEST(UniqueFd, ClosingKeepsTheErrorOfTheFailureThatLedToIt)
{
    // A number closed behind the owner's back makes its close fail (EBADF), the one way
    // to see whether closing touches errno.
    const int fd = freshDescriptor();
    ASSERT_GE(fd, 0);
    ::close(fd);
    platform::UniqueFd owner(fd);
    errno = EADDRINUSE;
    owner.reset();
    EXPECT_EQ(errno, EADDRINUSE);
}

} // namespace
