// The account file: loading, crash-safe rewriting and the account operations.
#define DLOG_CATEGORY dlog::Category::Service
#include "accounts/UserManager.h"

#include "log/Log.h"
#include "platform/Files.h"
#include "platform/Root.h"

#include <cstdio>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

namespace {

// The accounts hold password digests: nobody else may read them.
constexpr mode_t kUserFileMode = 0600;

// Refusing null here lets callers run strlen and strcmp on the name afterwards. A name of 127
// bytes passes and one of 128 does not, as the NUL must still fit the field.
bool nameFits(const char* name)
{
    return name != nullptr && std::strlen(name) <= UserManager::kMaxNameLength;
}

// A caller's record may hold no NUL in its 128 name bytes. memchr stays inside the array, so this
// check has to pass before firstNamed() hands the name to strcmp.
bool recordNameFits(const UserRecord& record)
{
    return std::memchr(record.name, '\0', sizeof(record.name)) != nullptr;
}

// Both texts must be terminated: load() sees to the stored one, nameFits() or recordNameFits() to
// the other. Upper and lower case count as different.
bool sameName(const UserRecord& record, const char* name)
{
    return std::strcmp(record.name, name) == 0;
}

// File order decides between records of the same name. The pointer leads into the vector's own
// storage, so it must not be used after the vector grows, shrinks or goes away.
UserRecord* firstNamed(std::vector<UserRecord>& records, const char* name)
{
    for (UserRecord& record : records)
        if (sameName(record, name))
            return &record;
    return nullptr;
}

// The field is 1,024 bytes and the text 129 with its NUL; clearing it first leaves nothing of a
// longer earlier text behind the new one.
void setDigest(UserRecord& record, const char (&digest)[kDigestTextSize])
{
    std::memset(record.passwordDigest, 0, sizeof(record.passwordDigest));
    std::memcpy(record.passwordDigest, digest, sizeof(digest));
}

// A null password is an error, but an empty one is hashed like any other text.
int passwordDigest(const char* password, char (&text)[kDigestTextSize])
{
    if (password == nullptr)
        return -1;
    return UserManager::sha512Hex(password, std::strlen(password), text);
}

} // namespace

int UserManager::sha512Hex(const void* data, size_t size, char (&text)[kDigestTextSize])
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The length check also guards the output: 64 bytes become 128 digits plus the NUL, which is
    // exactly what `text` holds.
    if (EVP_Digest(data, size, digest, &length, EVP_sha512(), nullptr) != 1 || length != 64) {
        dlog::print("SHA-512 digest failed");
        return -1;
    }
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, so the byte 0xA7 becomes 'a' and then '7'.
        text[2 * i] = kDigits[digest[i] >> 4];
        text[2 * i + 1] = kDigits[digest[i] & 0xF];
    }
    text[2 * length] = '\0';
    // A plain memset just before the buffer goes out of scope could be optimised away;
    // OPENSSL_cleanse is not.
    OPENSSL_cleanse(digest, sizeof(digest));
    return 0;
}

std::vector<UserRecord> UserManager::load()
{
    std::vector<UserRecord> records;
    FILE* file = std::fopen(platform::rootPath(kUserFile).c_str(), "rb");
    if (file == nullptr)
        return records;
    UserRecord record;
    // fread counts whole records only: a file of 5,000 bytes gives two records of 2,180, and the
    // 640 bytes left over end the loop.
    while (std::fread(&record, sizeof(record), 1, file) == 1) {
        // The file is not trusted to terminate its texts.
        record.name[sizeof(record.name) - 1] = '\0';
        record.passwordDigest[sizeof(record.passwordDigest) - 1] = '\0';
        dlog::print("user: %s", record.name);
        records.push_back(record);
    }
    std::fclose(file);
    return records;
}

int UserManager::save(const std::vector<UserRecord>& records)
{
    const std::string path = platform::rootPath(kUserFile);
    // The records go out as they lie in memory, so a change to UserRecord changes the file format.
    // The mode is passed on every write because each one puts a new file in place of the old.
    if (platform::writeFileAtomically(path, records.data(), records.size() * sizeof(UserRecord),
                                      kUserFileMode) < 0) {
        dlog::print("cannot write %s", kUserFile);
        return -1;
    }
    ::sync();
    return 0;
}

int UserManager::userCount()
{
    return static_cast<int>(load().size());
}

int UserManager::addRecord(const UserRecord& record)
{
    if (!recordNameFits(record))
        return -1;
    std::vector<UserRecord> records = load();
    // The name is tested on the same loaded list that is then extended and saved, so a taken name
    // returns before anything is written.
    if (firstNamed(records, record.name) != nullptr)
        return -1;
    records.push_back(record);
    return save(records);
}

int UserManager::addUser(const char* name, const char* password, int32_t level)
{
    if (!nameFits(name))
        return -1;
    char digest[kDigestTextSize];
    if (passwordDigest(password, digest) < 0)
        return -1;
    UserRecord record;
    // Clears the reserved bytes too, which would otherwise carry stray stack contents into the
    // file, and supplies the name's NUL, which the memcpy below does not copy.
    std::memset(&record, 0, sizeof(record));
    std::memcpy(record.name, name, std::strlen(name));
    setDigest(record, digest);
    record.level = level;
    return addRecord(record);
}

// `record` is both key and result: only its name is read, then the whole record is overwritten.
int UserManager::findUser(UserRecord& record)
{
    if (!recordNameFits(record))
        return -1;
    std::vector<UserRecord> records = load();
    const UserRecord* found = firstNamed(records, record.name);
    if (found == nullptr)
        return -1;
    record = *found;
    return 0;
}

int UserManager::updateUser(const UserRecord& record)
{
    if (!recordNameFits(record))
        return -1;
    std::vector<UserRecord> records = load();
    if (UserRecord* stored = firstNamed(records, record.name)) {
        // An empty digest text means that the password stays, so a caller can change the level
        // alone.
        if (record.passwordDigest[0] != '\0') {
            std::memset(stored->passwordDigest, 0, sizeof(stored->passwordDigest));
            // At most 1,023 bytes are taken, so the last byte stays zero and ends the text even
            // when the caller's digest has no NUL.
            std::memcpy(stored->passwordDigest, record.passwordDigest,
                        strnlen(record.passwordDigest, sizeof(record.passwordDigest) - 1));
        }
        stored->level = record.level;
    }
    return save(records);
}

int UserManager::changePassword(const char* name, const char* password)
{
    if (!nameFits(name))
        return -1;
    char digest[kDigestTextSize];
    // The digest is made before the file is loaded, so a failure here leaves the accounts
    // untouched.
    if (passwordDigest(password, digest) < 0)
        return -1;
    std::vector<UserRecord> records = load();
    for (UserRecord& record : records)
        if (sameName(record, name))
            setDigest(record, digest);
    return save(records);
}

int UserManager::removeUser(const char* name)
{
    if (!nameFits(name))
        return -1;
    std::vector<UserRecord> records = load();
    for (auto it = records.begin(); it != records.end(); ++it) {
        if (sameName(*it, name)) {
            // erase() invalidates the iterator, so the loop has to end here. A later record of the
            // same name stays and becomes the first.
            records.erase(it);
            break;
        }
    }
    return save(records);
}

int UserManager::verifyUser(const char* name, const char* password)
{
    if (!nameFits(name))
        return -2;
    std::vector<UserRecord> records = load();
    char digest[kDigestTextSize];
    // Hashing comes before the lookup, so a null password gives -1 even when the name is unknown.
    if (passwordDigest(password, digest) < 0)
        return -1;
    const UserRecord* record = firstNamed(records, name);
    if (record == nullptr)
        return -2;
    // The whole text with its NUL, in a time that does not depend on where the first
    // difference lies: a stored digest of another length differs at the latest there.
    const bool match = CRYPTO_memcmp(record->passwordDigest, digest, sizeof(digest)) == 0;
    OPENSSL_cleanse(digest, sizeof(digest));
    dlog::print(match ? "--------------- ok" : "--------------- fail");
    return match ? 0 : -1;
}
