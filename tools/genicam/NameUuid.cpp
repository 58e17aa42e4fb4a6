#include "NameUuid.h"

#include <openssl/sha.h>

#include <cstdio>

Uuid nameUuid(const Uuid& nameSpace, const std::string& name)
{
    // The hash runs over the namespace's bytes in network order, which is the order the
    // array keeps them in.
    std::string material(nameSpace.begin(), nameSpace.end());
    material += name;
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);

    Uuid uuid;
    for (size_t i = 0; i < uuid.size(); ++i) {
        uuid[i] = digest[i];
    }
    uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0F) | 0x50);  // version 5
    uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return uuid;
}

std::string uuidText(const Uuid& uuid)
{
    std::string text;
    for (size_t i = 0; i < uuid.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", uuid[i]);
        text += hex;
    }
    return text;
}
