// The camera's user accounts, kept in "/root/user": a flat list of fixed-size records,
// each a user name, the SHA-512 digest of the password (hexadecimal text) and a level.
//
// There is no state between calls: every operation loads the whole file, and every one
// that changes the list writes the whole file again. A write goes to a temporary file
// that replaces the old one only once it is complete on disk, so a failed write leaves
// the previous accounts in place. Nothing serialises concurrent writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One account as it is stored, byte for byte.
struct UserRecord {
    char name[128];            // NUL-terminated, zero-padded
    char passwordDigest[1024]; // 128 lower-case hexadecimal digits, NUL-terminated
    int32_t level;             // host byte order; only stored and returned
    uint8_t reserved[1024];
};
constexpr size_t kUserRecordSize = 2180;
static_assert(sizeof(UserRecord) == kUserRecordSize, "UserRecord size");
static_assert(offsetof(UserRecord, passwordDigest) == 128, "UserRecord layout");
static_assert(offsetof(UserRecord, level) == 1152, "UserRecord layout");
static_assert(offsetof(UserRecord, reserved) == 1156, "UserRecord layout");

// SHA-512 as hexadecimal text: 128 digits and the NUL.
constexpr size_t kDigestTextSize = 129;

class UserManager {
public:
    virtual ~UserManager() = default;

    // The camera file of the accounts.
    static constexpr const char* kUserFile = "/root/user";
    // The longest name a record holds (its NUL takes the last byte).
    static constexpr size_t kMaxNameLength = sizeof(UserRecord::name) - 1;

    // Every whole record of the file (a trailing partial one is ignored); empty without
    // a file. The texts of each record are NUL-terminated, whatever the file held.
    static std::vector<UserRecord> load();
    // Replaces the file with `records`: 0, or -1 with the old file left as it was.
    static int save(const std::vector<UserRecord>& records);
    static int userCount();

    // The operations below return -1 for a name of more than kMaxNameLength bytes and
    // when the file could not be written (the old file then stays).
    // Appends `record` unless its name is taken: 0, or -1 (nothing written).
    static int addRecord(const UserRecord& record);
    static int addUser(const char* name, const char* password, int32_t level);
    // Copies the first record named like `record` over it: 0, or -1 (left as it was).
    static int findUser(UserRecord& record);
    // The first record of that name takes `record`'s level and, when it is not empty,
    // its digest. The list is written back also when no record matched.
    static int updateUser(const UserRecord& record);
    // Every record of that name gets the digest of `password`.
    static int changePassword(const char* name, const char* password);
    // Removes the first record of that name (none: the list is written back unchanged).
    static int removeUser(const char* name);
    // 0 when the first record of that name holds the digest of `password`, -1 when it
    // holds another, -2 when no record has that name.
    static int verifyUser(const char* name, const char* password);

    // The SHA-512 digest of `size` bytes as lower-case hexadecimal text: 0, or -1.
    static int sha512Hex(const void* data, size_t size, char (&text)[kDigestTextSize]);
};
