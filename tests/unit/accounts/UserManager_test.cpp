// The account file: every operation against a sandboxed "/root/user", the stored digests
// against known SHA-512 values, files the daemon did not write, and writes that fail.
#include "accounts/UserManager.h"
#include "service/areas/UserSetArea.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

// Runs the account operations against a record file inside a temporary root and checks both their
// return codes and the bytes left on disk. Accounts get into the file either through the
// operations themselves or as raw records laid down by the test, which makes states possible that
// the operations refuse to create, such as repeated names or a torn tail. Results are read back by
// lookup, by loading all records or as plain file content. Each test has its own fixture and
// therefore its own root, so no account carries over from one test to the next.
constexpr const char* kFile = "/root/user";

std::string record(const std::string& name, const std::string& digest, int32_t level)
{
    // The layout is spelled out in byte offsets rather than taken from the struct, so a shifted
    // field shows up as a failure: name at 0, digest at 128, level at 1152 in the byte order of
    // the host. Everything else stays zero, which also ends both texts. The name must stay below
    // 128 bytes, or it runs into the digest.
    std::string bytes(kUserRecordSize, '\0');
    std::memcpy(&bytes[0], name.data(), name.size());
    std::memcpy(&bytes[128], digest.data(), digest.size());
    std::memcpy(&bytes[1152], &level, sizeof(level));
    return bytes;
}

UserRecord found(const char* name)
{
    // The zeroed record and the copy of at most size minus one bytes keep the name terminated. A
    // failed lookup is reported but does not stop the test, since a function that returns a value
    // cannot use ASSERT; the caller then compares whatever the record holds.
    UserRecord lookup{};
    std::strncpy(lookup.name, name, sizeof(lookup.name) - 1);
    EXPECT_EQ(UserManager::findUser(lookup), 0) << name;
    return lookup;
}

class UserManagerTest : public ::testing::Test {
protected:
    std::string file() const { return m_root.read(kFile); }
    mode_t mode() const
    {
        // Zeroed first, so that a failed stat yields mode 0 and the comparison with 0600 fails
        // instead of reading garbage. The mask drops the file type bits and keeps the permission
        // bits.
        struct stat info {};
        ::stat(m_root.file(kFile).c_str(), &info);
        return info.st_mode & 07777;
    }

    TempRoot m_root;
};

TEST_F(UserManagerTest, StoredDigestsAreSha512InLowerCaseHex)
{
    struct Case {
        const char* name;
        std::string password;
        const char* digest;
    };
    const Case cases[] = {
        {"empty", "",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
         "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {"abc", "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"operator", "operator-2",
         "8649799f2a7e84d1bc122f694c8d7a6466239706756283b5a9e36527f80f1795"
         "82380930b758d1372896540cbf691e868e6acf6114d8e689e25a8b33dc9a78d4"},
        // Longer than one 128-byte block of the hash.
        {"long", std::string(200, 'x'),
         "ef978e23dc520404ae16fd17bde9ee5945610d671551d6863a5ffbc99433fc72"
         "6726e51f989b886191be9325b8f8b03b1a63fe3e5eff23d126c2f41f07d2bf87"},
    };
    // The accounts pile up in one file, so each later case also shows that lookup and verification
    // find a record that is not the first. Four cases leave four records.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(UserManager::addUser(c.name, c.password.c_str(), 1), 0);
        const UserRecord stored = found(c.name);
        EXPECT_STREQ(stored.passwordDigest, c.digest);
        EXPECT_EQ(UserManager::verifyUser(c.name, c.password.c_str()), 0);
    }
    EXPECT_EQ(file().size(), 4 * kUserRecordSize);
}

TEST_F(UserManagerTest, OperationsRoundTripThroughTheFile)
{
    EXPECT_TRUE(UserManager::load().empty());
    EXPECT_EQ(UserManager::userCount(), 0);
    // With no account stored, the answer is -2 for an unknown name; -1 is kept for a known name
    // with a wrong password.
    EXPECT_EQ(UserManager::verifyUser("operator", "pw"), -2);

    ASSERT_EQ(UserManager::addUser("operator", "secret", 2), 0);
    EXPECT_EQ(file().size(), kUserRecordSize);
    EXPECT_EQ(mode(), 0600u);
    const std::string once = file();
    // A name already taken is refused even with another password and level, and the file must stay
    // the same byte for byte.
    EXPECT_EQ(UserManager::addUser("operator", "other", 3), -1);
    EXPECT_EQ(file(), once);

    EXPECT_EQ(UserManager::verifyUser("operator", "secret"), 0);
    EXPECT_EQ(UserManager::verifyUser("operator", "Secret"), -1);
    EXPECT_EQ(UserManager::verifyUser("Operator", "secret"), -2);

    // A record handed in whole comes back whole, reserved bytes included.
    UserRecord guest{};
    std::strcpy(guest.name, "guest");
    std::strcpy(guest.passwordDigest, "feed");
    guest.level = -7;
    guest.reserved[1023] = 0x5A;
    ASSERT_EQ(UserManager::addRecord(guest), 0);
    EXPECT_EQ(UserManager::userCount(), 2);
    const UserRecord back = found("guest");
    // Comparing raw memory works because both records start out zeroed, so bytes behind the
    // terminators match too.
    EXPECT_EQ(std::memcmp(&back, &guest, sizeof(guest)), 0);
    UserRecord missing{};
    std::strcpy(missing.name, "nobody");
    missing.level = 42;
    EXPECT_EQ(UserManager::findUser(missing), -1);
    // A lookup that finds nothing must leave the caller's record as it was.
    EXPECT_EQ(missing.level, 42);

    // An empty digest keeps the stored one; the level always changes.
    const std::string digestBefore = found("operator").passwordDigest;
    UserRecord update{};
    std::strcpy(update.name, "operator");
    update.level = 5;
    ASSERT_EQ(UserManager::updateUser(update), 0);
    EXPECT_EQ(found("operator").passwordDigest, digestBefore);
    EXPECT_EQ(found("operator").level, 5);
    // The digest text is stored as given, without hashing; changePassword below is the call that
    // hashes its argument.
    std::strcpy(update.passwordDigest, "0123");
    ASSERT_EQ(UserManager::updateUser(update), 0);
    EXPECT_STREQ(found("operator").passwordDigest, "0123");

    ASSERT_EQ(UserManager::changePassword("operator", "new"), 0);
    EXPECT_EQ(UserManager::verifyUser("operator", "new"), 0);
    EXPECT_EQ(UserManager::verifyUser("operator", "secret"), -1);

    const std::string before = file();
    // Removing an unknown name counts as success, because the account is absent afterwards either
    // way.
    ASSERT_EQ(UserManager::removeUser("nobody"), 0);
    EXPECT_EQ(file(), before);
    ASSERT_EQ(UserManager::removeUser("operator"), 0);
    EXPECT_EQ(UserManager::verifyUser("operator", "new"), -2);
    EXPECT_EQ(UserManager::userCount(), 1);
    EXPECT_EQ(found("guest").level, -7);
}

TEST_F(UserManagerTest, RepeatedNamesFollowTheFirstRecordButAllChangePassword)
{
    char digest[kDigestTextSize];
    ASSERT_EQ(UserManager::sha512Hex("one", 3, digest), 0);
    // The levels 1, 2 and 3 tell the records apart where the names cannot. Removing "twin" once
    // must take out level 1 alone, so that the next lookup finds level 2.
    m_root.write(kFile, record("twin", digest, 1) + record("twin", "", 2) + record("other", "", 3));

    EXPECT_EQ(found("twin").level, 1);
    ASSERT_EQ(UserManager::removeUser("twin"), 0);
    EXPECT_EQ(found("twin").level, 2);

    // Two different digests to start with, so that equal ones afterwards prove both records were
    // rewritten.
    m_root.write(kFile, record("twin", "a", 1) + record("twin", "b", 2));
    ASSERT_EQ(UserManager::changePassword("twin", "both"), 0);
    ASSERT_EQ(UserManager::sha512Hex("both", 4, digest), 0);
    for (const UserRecord& r : UserManager::load())
        EXPECT_STREQ(r.passwordDigest, digest) << r.level;
}

TEST_F(UserManagerTest, FilesNotWrittenByTheDaemonAreReadSafely)
{
    // Two records and one stray byte.
    m_root.write(kFile, record("a", "", 1) + record("b", "", 2) + "z");
    EXPECT_EQ(UserManager::userCount(), 2);
    // A change writes back whole records only.
    ASSERT_EQ(UserManager::removeUser("a"), 0);
    // Of two records and a stray byte, the record of "b" is what remains; the tail is not carried
    // along.
    EXPECT_EQ(m_root.read(kFile).size(), kUserRecordSize);

    // Texts that fill their fields without a NUL end inside the field.
    std::string unterminated(kUserRecordSize, 'n');
    m_root.write(kFile, unterminated);
    const std::vector<UserRecord> records = UserManager::load();
    ASSERT_EQ(records.size(), 1u);
    // The last byte of each field is given up for the terminator: 128 leaves 127 characters and
    // 1024 leaves 1023.
    EXPECT_EQ(std::strlen(records[0].name), 127u);
    EXPECT_EQ(std::strlen(records[0].passwordDigest), 1023u);
    // Its digest is no digest of any password, and the compare does not run past it.
    EXPECT_EQ(UserManager::verifyUser(std::string(127, 'n').c_str(), "n"), -1);
}

TEST_F(UserManagerTest, NamesThatDoNotFitARecordAreRefused)
{
    // The 128-byte name field needs one byte for its NUL, so 127 characters is the longest name
    // that fits and 128 the first that does not.
    const std::string longest(127, 'a');
    const std::string tooLong(128, 'a');
    EXPECT_EQ(UserManager::addUser(longest.c_str(), "pw", 1), 0);
    EXPECT_EQ(UserManager::verifyUser(longest.c_str(), "pw"), 0);

    const std::string before = file();
    EXPECT_EQ(UserManager::addUser(tooLong.c_str(), "pw", 1), -1);
    EXPECT_EQ(UserManager::changePassword(tooLong.c_str(), "pw"), -1);
    EXPECT_EQ(UserManager::removeUser(tooLong.c_str()), -1);
    EXPECT_EQ(UserManager::verifyUser(tooLong.c_str(), "pw"), -2);
    UserRecord full;
    // No byte of this record is zero, so its name has no end within the field and must be refused
    // both when adding and when looking up.
    std::memset(&full, 'a', sizeof(full));
    EXPECT_EQ(UserManager::addRecord(full), -1);
    EXPECT_EQ(UserManager::findUser(full), -1);
    EXPECT_EQ(file(), before);
}

TEST_F(UserManagerTest, FailedWriteKeepsTheOldFile)
{
    ASSERT_EQ(UserManager::addUser("operator", "secret", 2), 0);
    const std::string before = file();
    // The temporary file cannot be made.
    ASSERT_EQ(::mkdir(m_root.file("/root/user.tmp").c_str(), 0755), 0);

    EXPECT_EQ(UserManager::addUser("guest", "pw", 1), -1);
    EXPECT_EQ(UserManager::changePassword("operator", "lost"), -1);
    EXPECT_EQ(UserManager::removeUser("operator"), -1);
    EXPECT_EQ(file(), before);
    EXPECT_EQ(UserManager::verifyUser("operator", "secret"), 0);
}

TEST_F(UserManagerTest, AccountsArePresentOnlyWithAWholeRecord)
{
    // One object answers for all three states, so the file has to be looked at on each call. Six
    // bytes are less than a record and do not count; a record with an empty digest and level 0
    // does.
    const UserAccountFile accounts;
    EXPECT_FALSE(accounts.present());
    m_root.write(kFile, "admin\n");
    EXPECT_FALSE(accounts.present());
    m_root.write(kFile, record("admin", "", 0));
    EXPECT_TRUE(accounts.present());
}

} // namespace
