// Interface queries, read against the loopback interface every host has with a fixed
// address, and the settings, made on an interface of the test's own namespace.
#include "net/NetInterface.h"
#include "net/PrivateNetwork.h"
#include "support/TempRoot.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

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
    // IFNAMSIZ is 16 with the terminator, so a name of 16 characters is one too long for the
    // kernel's request structure and must not be cut to fit. The second name fits but belongs to
    // no interface.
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
    // The value form keeps network byte order, hence htonl around the host-order constant
    // 0x7F000001.
    EXPECT_EQ(value, htonl(INADDR_LOOPBACK));

    // Loopback's hardware address is not of the Ethernet family.
    char mac[NetInterface::kMacTextSize] = "x";
    // The buffer starts as "x", so the empty text afterwards shows that the failing query itself
    // cleared it.
    EXPECT_EQ(entry.macAddress(mac), -1);
    EXPECT_STREQ(mac, "");
}

TEST(NetInterfaceQueries, ClosedEntryAnswersNothing)
{
    NetInterface entry;
    ASSERT_EQ(entry.open("lo"), 0);
    // Opened first and then closed, so the failures below come from close() and not from an entry
    // that never had an interface.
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
    // The move must leave the source closed. Were both entries to keep the descriptor, the first
    // destructor would close it under the other one.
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

    // The entry stays open while the table changes, so the gateway has to be read anew on each
    // call. The text still holds the earlier answer, which the failing call must wipe.
    root.write("/proc/net/route", heading + "eth1\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
    EXPECT_EQ(entry.gateway(text), -1);
    EXPECT_STREQ(text, "");
}

} // namespace

namespace {

// The setting operations act on a real interface: a TAP interface that exists only while
// this process holds it, in a network namespace this test makes for itself, so nothing of
// this machine's own network is ever touched. The commands they run land in stand-ins of
// a throw-away camera root that log their arguments.
class NetInterfaceSettings : public ::testing::Test {
protected:
    static constexpr const char* kName = "qnet0";

    void SetUp() override
    {
        // Checked before unshare, which moves the calling thread: without a held namespace, later
        // tests of the same process would go on in the private one.
        if (!m_namespaceBefore.held())
            GTEST_SKIP() << "cannot hold the network namespace to return to: " << std::strerror(errno);
        if (::unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "no private network namespace: " << std::strerror(errno);
        // Only loopback in a fresh namespace: anything else means this is not one.
        if (struct if_nameindex* names = if_nameindex()) {
            bool onlyLoopback = true;
            for (struct if_nameindex* n = names; n->if_index != 0; ++n)
                onlyLoopback = onlyLoopback && std::strcmp(n->if_name, "lo") == 0;
            if_freenameindex(names);
            if (!onlyLoopback)
                GTEST_SKIP() << "the namespace is not a fresh one";
        }
        m_tap.reset(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
        if (!m_tap)
            GTEST_SKIP() << "no /dev/net/tun: " << std::strerror(errno);
        ifreq request{};
        // Copying at most IFNAMSIZ - 1 bytes into the zeroed request keeps the name terminated.
        std::strncpy(request.ifr_name, kName, IFNAMSIZ - 1);
        // A TAP interface works at the Ethernet level and so has a hardware address for the MAC
        // tests to change.
        request.ifr_flags = IFF_TAP | IFF_NO_PI;
        if (::ioctl(m_tap.get(), TUNSETIFF, &request) != 0)
            GTEST_SKIP() << "cannot make a TAP interface: " << std::strerror(errno);

        ::mkdir(m_root.file("/sbin").c_str(), 0755);
        for (const char* tool : {"/sbin/ifconfig", "/sbin/route"}) {
            // The script strips the directory from its own path, so a call of /sbin/ifconfig is
            // logged as "ifconfig qnet0 down". It changes nothing on the interface and appends, so
            // the log keeps the order of the calls.
            m_root.write(tool, "#!/bin/sh\necho \"${0##*/} $*\" >> \"$CAMERA_ROOT/commands.log\"\n");
            ::chmod(m_root.file(tool).c_str(), 0755);
        }
        ASSERT_EQ(m_entry.open(kName), 0);
    }

    std::string commands() const { return m_root.read("/commands.log"); }

    // First, so that it is given back after the interface and its socket are gone.
    test_support::NetworkNamespaceReturn m_namespaceBefore;
    TempRoot m_root;
    // The interface is not made persistent, so it vanishes when this descriptor closes and must be
    // held through the whole test.
    platform::UniqueFd m_tap;
    NetInterface m_entry;
};

TEST_F(NetInterfaceSettings, AddressAndNetmaskInBothFormsReachTheKernel)
{
    char text[NetInterface::kAddressTextSize];
    // The address goes first because Linux keeps the netmask with an address and refuses one on an
    // interface that has none.
    ASSERT_EQ(m_entry.setAddress("10.20.30.40"), 0);
    ASSERT_EQ(m_entry.address(text), 0);
    EXPECT_STREQ(text, "10.20.30.40");
    // A 10.x address gets the class default of 8 bits, so a prefix of 16 can only come from this
    // call.
    ASSERT_EQ(m_entry.setNetmask("255.255.0.0"), 0);
    EXPECT_EQ(m_entry.prefixLength(), 16);

    ASSERT_EQ(m_entry.setAddress(mask("192.168.7.9")), 0);
    ASSERT_EQ(m_entry.address(text), 0);
    EXPECT_STREQ(text, "192.168.7.9");
    ASSERT_EQ(m_entry.setNetmask(mask("255.255.255.252")), 0);
    ASSERT_EQ(m_entry.netmask(text), 0);
    EXPECT_STREQ(text, "255.255.255.252");

    // Texts that are not dotted IPv4 set nothing.
    for (const char* bad : {"10.20.30", "10.20.30.400", "10.20.30.40 ", "::1", "", "a.b.c.d"}) {
        EXPECT_EQ(m_entry.setAddress(bad), -1) << bad;
        EXPECT_EQ(m_entry.setNetmask(bad), -1) << bad;
    }
    EXPECT_EQ(m_entry.setAddress(static_cast<const char*>(nullptr)), -1);
    ASSERT_EQ(m_entry.address(text), 0);
    EXPECT_STREQ(text, "192.168.7.9");
    EXPECT_EQ(commands(), "");
}

TEST_F(NetInterfaceSettings, MacAddressTextMustBeSixHexadecimalPairs)
{
    char mac[NetInterface::kMacTextSize];
    // The lowest bit of the first byte must be clear, since the kernel refuses a multicast address
    // for an interface; 02 meets that. The mixed case going in comes back as lower case.
    ASSERT_EQ(m_entry.setMacAddress("02:1A:3f:00:00:05"), 0);
    ASSERT_EQ(m_entry.macAddress(mac), 0);
    EXPECT_STREQ(mac, "02:1a:3f:00:00:05");

    // Length alone does not sort these out: the entries with dashes, the sign, the "g" and the
    // semicolon have 17 characters, just as a valid address does.
    const char* refused[] = {
        "02:1a:3f:00:00:5",    // 16 characters
        "02:1a:3f:00:00:055",  // 18
        "02-1a-3f-00-00-05",   // other separators
        "1:2:3:4:5:6789abcd",  // scans with %x, but not as pairs
        "+2:1a:3f:00:00:05",   // a sign %x would take
        "02:1a:3f:00:00:0g",
        "02:1a:3f:00:00;05",
        "",
    };
    for (const char* text : refused) {
        EXPECT_EQ(m_entry.setMacAddress(text), -1) << text;
        ASSERT_EQ(m_entry.macAddress(mac), 0);
        EXPECT_STREQ(mac, "02:1a:3f:00:00:05") << "after " << text;
    }
    // The cast picks the text overload over the one that takes bytes.
    EXPECT_EQ(m_entry.setMacAddress(static_cast<const char*>(nullptr)), -1);
    EXPECT_EQ(commands(), "") << "the text form runs no command";
}

TEST_F(NetInterfaceSettings, MacAddressBytesTakeTheInterfaceDownAroundTheChange)
{
    const uint8_t bytes[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
    ASSERT_EQ(m_entry.setMacAddress(bytes), 0);
    char mac[NetInterface::kMacTextSize];
    ASSERT_EQ(m_entry.macAddress(mac), 0);
    EXPECT_STREQ(mac, "02:00:5e:10:20:30");
    // The log proves only the order of the two commands; that the change itself took hold is shown
    // by the address read back above.
    EXPECT_EQ(commands(), "ifconfig qnet0 down\nifconfig qnet0 up\n");
}

TEST_F(NetInterfaceSettings, RoutesRunOnlyForDottedAddresses)
{
    EXPECT_EQ(m_entry.addRoute("192.168.7.1"), 0);
    EXPECT_EQ(m_entry.addRoute(mask("10.0.0.1")), 0);
    // The first text begins with a valid address, so the whole text has to be checked, not just
    // its start. "default" is a word the route tool knows, yet it is refused too.
    for (const char* bad : {"192.168.7.1; reboot", "$(reboot)", "192.168.7", "default", ""})
        EXPECT_EQ(m_entry.addRoute(bad), -1) << bad;
    // The numeric form is turned back into dotted text for the command line.
    EXPECT_EQ(commands(), "route add 192.168.7.1 qnet0\nroute add 10.0.0.1 qnet0\n");

    // Without the tool the route cannot be added.
    ::unlink(m_root.file("/sbin/route").c_str());
    EXPECT_EQ(m_entry.addRoute("192.168.7.1"), -1);
}

TEST_F(NetInterfaceSettings, ClosedEntrySetsAndRunsNothing)
{
    m_entry.close();
    const uint8_t bytes[6] = {2, 0, 0, 0, 0, 1};
    EXPECT_EQ(m_entry.setAddress("10.1.1.1"), -1);
    EXPECT_EQ(m_entry.setNetmask(mask("255.0.0.0")), -1);
    EXPECT_EQ(m_entry.setMacAddress("02:00:00:00:00:01"), -1);
    EXPECT_EQ(m_entry.setMacAddress(bytes), -1);
    EXPECT_EQ(m_entry.addRoute("10.1.1.254"), -1);
    // The byte form of the MAC address and addRoute run commands on an open entry, so the empty
    // log shows that they give up before the first one.
    EXPECT_EQ(commands(), "");
}

TEST(NetInterfaceCommand, OnlyAStartThatFailsCounts)
{
    TempRoot root;
    EXPECT_EQ(runCommand(nullptr), -1);
    EXPECT_EQ(runCommand("/bin/echo ran > /tmp/ran"), 0);
    // Read straight after the call, so runCommand must not return before the command has finished.
    EXPECT_EQ(root.read("/tmp/ran"), "ran\n");
    // A result of 0 therefore says nothing about whether the command did its work.
    EXPECT_EQ(runCommand("exit 3"), 0) << "the exit status is not the caller's";
}

} // namespace
