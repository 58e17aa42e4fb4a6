// Interface queries: read against the machine's loopback interface, which every host has
// with a fixed address; nothing is ever set.
#include "net/NetInterface.h"
#include "support/TempRoot.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

uint32_t mask(const char* dotted)
{
    in_addr address{};
    inet_pton(AF_INET, dotted, &address);
    return address.s_addr;
}

TEST(NetInterfacePrefix, CountsTheMaskAsThirtyTwoMinusTrailingZeros)
{
    const struct {
        const char* netmask;
        int prefix;
    } cases[] = {
        {"255.255.255.0", 24}, {"255.255.0.0", 16}, {"0.0.0.0", 0},
        {"255.255.255.255", 32}, {"255.255.255.252", 30}, {"255.0.255.0", 24},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NetInterface::prefixOf(mask(c.netmask)), c.prefix) << c.netmask;
}

TEST(NetInterfaceOpen, NamesThatCannotBeOpened)
{
    for (const char* name : {"sixteen-chars-xx", "nosuchif0", ""}) {
        NetInterface entry;
        EXPECT_EQ(entry.open(name), -1) << name;
        EXPECT_FALSE(entry.isOpen());
    }
    NetInterface entry;
    EXPECT_EQ(entry.open(nullptr), -1);
}

TEST(NetInterfaceQueries, LoopbackAddressMaskAndNoEthernetAddress)
{
    NetInterface entry;
    ASSERT_EQ(entry.open("lo"), 0);
    EXPECT_EQ(entry.name(), "lo");
    char text[NetInterface::kAddressTextSize];
    ASSERT_EQ(entry.address(text), 0);
    EXPECT_STREQ(text, "127.0.0.1");
    ASSERT_EQ(entry.netmask(text), 0);
    EXPECT_STREQ(text, "255.0.0.0");
    EXPECT_EQ(entry.prefixLength(), 8);
    uint32_t value = 0;
    ASSERT_EQ(entry.addressValue(&value), 0);
    EXPECT_EQ(value, htonl(INADDR_LOOPBACK));

    // Loopback's hardware address is not of the Ethernet family.
    char mac[NetInterface::kMacTextSize] = "x";
    EXPECT_EQ(entry.macAddress(mac), -1);
    EXPECT_STREQ(mac, "");
}

TEST(NetInterfaceQueries, ClosedEntryAnswersNothing)
{
    NetInterface entry;
    ASSERT_EQ(entry.open("lo"), 0);
    entry.close();
    char text[NetInterface::kAddressTextSize] = "x";
    EXPECT_EQ(entry.address(text), -1);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(entry.netmask(text), -1);
    EXPECT_EQ(entry.prefixLength(), 0);
    EXPECT_EQ(entry.gateway(text), -1);
    uint8_t bytes[6];
    EXPECT_EQ(entry.macAddressBytes(bytes), -1);
}

TEST(NetInterfaceQueries, MovedEntryKeepsTheSocketOnce)
{
    NetInterface first;
    ASSERT_EQ(first.open("lo"), 0);
    NetInterface second(std::move(first));
    EXPECT_FALSE(first.isOpen());
    EXPECT_TRUE(second.isOpen());
    EXPECT_EQ(second.prefixLength(), 8);
}

TEST(NetInterfaceGateway, FirstRouteLineOfTheInterface)
{
    TempRoot root;
    ::mkdir(root.file("/proc").c_str(), 0755);
    ::mkdir(root.file("/proc/net").c_str(), 0755);
    const std::string heading =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    NetInterface entry;
    ASSERT_EQ(entry.open("lo"), 0);
    char text[NetInterface::kAddressTextSize];

    root.write("/proc/net/route", heading +
                   "eth1\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                   "lo\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                   "lo\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
    ASSERT_EQ(entry.gateway(text), 0);
    EXPECT_STREQ(text, "192.168.0.1");
    uint32_t value = 0;
    ASSERT_EQ(entry.gatewayValue(&value), 0);
    EXPECT_EQ(value, mask("192.168.0.1"));

    root.write("/proc/net/route", heading + "eth1\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
    EXPECT_EQ(entry.gateway(text), -1);
    EXPECT_STREQ(text, "");
}

} // namespace
