// The small camera files both daemons read: interface addresses and numbers.
#include "platform/Files.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <unistd.h>

namespace {

using Mac = std::array<uint8_t, platform::kMacAddressSize>;

// A default the parser must leave alone when it refuses the text.
constexpr Mac kUntouched = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};

// Fills the address with the default before parsing, so the caller can see whether a refused text
// wrote to it. The result is a std::array because, unlike a plain array, it can be returned and
// compared whole.
Mac parsed(const char* text, int* result)
{
    uint8_t mac[platform::kMacAddressSize];
    std::copy(kUntouched.begin(), kUntouched.end(), mac);
    *result = platform::parseMacAddress(text, mac);
    Mac out;
    std::copy(mac, mac + platform::kMacAddressSize, out.begin());
    return out;
}

TEST(MacAddressText, TakesSixOctetsOrLeavesTheAddressAlone)
{
    struct Case {
        const char* text;
        int result;
        Mac mac;
    };
    // An octet may have a single digit, as "5" for 0x05, and blanks before or text after the
    // address do no harm. Five octets, dashes as separators, an empty text and null give -1.
    const Case cases[] = {
        {"00:50:00:10:ab:0c\n", 0, {0x00, 0x50, 0x00, 0x10, 0xAB, 0x0C}},
        {"00:51:83:10:AB:0C", 0, {0x00, 0x51, 0x83, 0x10, 0xAB, 0x0C}},
        {"0:5:0:1:a:c", 0, {0x00, 0x05, 0x00, 0x01, 0x0A, 0x0C}},
        {"  00:52:2f:10:ff:ff trailing", 0, {0x00, 0x52, 0x2F, 0x10, 0xFF, 0xFF}},
        {"00:50:00:10:ab\n", -1, kUntouched},
        {"00:50:00\n", -1, kUntouched},
        {"00-50-00-10-ab-0c", -1, kUntouched},
        {"not a mac address\n", -1, kUntouched},
        {"", -1, kUntouched},
        {nullptr, -1, kUntouched},
    };
    for (const Case& c : cases) {
        int result = 0;
        const Mac mac = parsed(c.text, &result);
        // Gives the null case a readable name in the failure message.
        const char* shown = c.text != nullptr ? c.text : "(null)";
        EXPECT_EQ(result, c.result) << shown;
        EXPECT_EQ(mac, c.mac) << shown;
    }
}

TEST(MacAddressFile, MissingOrPartialFileIsUnreadable)
{
    TempRoot root;
    const char* path = "/sys/class/net/eth0/address";
    uint8_t mac[platform::kMacAddressSize] = {};

    ::unlink(root.file(path).c_str());
    EXPECT_EQ(platform::readMacAddressFile(path, mac), -1);

    // The second octet is valid by itself, so a zero in mac[1] afterwards shows that nothing of a
    // refused file was stored.
    root.write(path, "00:51\n");
    EXPECT_EQ(platform::readMacAddressFile(path, mac), -1);
    EXPECT_EQ(mac[1], 0);

    root.write(path, "00:51:83:10:ab:0c\n");
    EXPECT_EQ(platform::readMacAddressFile(path, mac), 0);
    EXPECT_EQ(mac[1], 0x51);
    EXPECT_EQ(mac[5], 0x0C);
}

TEST(NumberFile, FirstNumberOrTheFallback)
{
    TempRoot root;
    struct Case {
        // Null is kept apart from "", which is a file that exists and is empty; both lead to the
        // fallback.
        const char* content; // nullptr: no file
        int expected;
    };
    const Case cases[] = {
        {"1\n", 1},
        {"9000", 9000},
        {"-2\n", -2},
        {" 42 and more", 42},
        {"up\n", 7},
        {"", 7},
        {nullptr, 7},
    };
    const char* path = "/sys/class/net/eth0/mtu";
    for (const Case& c : cases) {
        // The cases share one path, so the case without a file has to remove what the case before
        // it wrote.
        if (c.content != nullptr)
            root.write(path, c.content);
        else
            ::unlink(root.file(path).c_str());
        // The fallback 7 is in none of the contents, so getting it back means that no number was
        // read.
        EXPECT_EQ(platform::readNumberFile(path, 7), c.expected)
            << (c.content != nullptr ? c.content : "(no file)");
    }
}

} // namespace
