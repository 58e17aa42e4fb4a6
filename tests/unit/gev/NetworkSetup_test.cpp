#include "gev/NetworkSetup.h"

#include "support/CapturedOutput.h"
#include "support/CommandRecorder.h"
#include "support/SandboxRoot.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kFirstTry = "/sbin/udhcpc -t 5 -T 3 -A 1 -n -q";
const std::string kSecondTry = "/sbin/udhcpc -t 1 -T 1 -A 1 -n -q";

std::vector<std::string> dhcpCalls(CommandRecorder& recorder)
{
    std::vector<std::string> calls;
    for (const std::string& line : recorder.lines()) {
        if (line.compare(0, 12, "/sbin/udhcpc") == 0)
            calls.push_back(line);
    }
    return calls;
}

// DHCP set-up with the sandbox's udhcpc: a lease the first call obtains is kept, and only
// a first call that left eth0 without an address is followed by the second.
TEST(DhcpSetUp, SecondTryRunsOnlyWhenTheFirstLeftNoAddress)
{
    struct Case {
        const char* name;
        const char* lease;   // what the server hands out; "" for no server
        const char* misses;  // calls the server does not answer in time
        std::vector<std::string> calls;
        Ipv4 address;
    };
    const Case cases[] = {
        {"first call leases", "10.1.2.3 255.255.0.0 10.1.0.1", "0", {kFirstTry}, Ipv4::of(10, 1, 2, 3)},
        {"server late for the first", "10.1.2.3 255.255.0.0 10.1.0.1", "1", {kFirstTry, kSecondTry},
         Ipv4::of(10, 1, 2, 3)},
        {"no server", "", "0", {kFirstTry, kSecondTry}, Ipv4()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SandboxRoot root;
        ASSERT_TRUE(root.ready());
        // eth0 comes up without an address; udhcpc gives it the lease.
        root.write("/var/lib/sim/eth0.addr", "0.0.0.0\n");
        root.write("/var/lib/sim/dhcp.lease", std::string(c.lease) + "\n");
        root.write("/var/lib/sim/dhcp.misses", std::string(c.misses) + "\n");

        CommandRecorder recorder;
        NetworkSetup setup;
        AddressConfig config;
        config.dhcp = true;
        InterfaceInfo info;
        setup.initNetwork(config, info);

        EXPECT_EQ(dhcpCalls(recorder), c.calls);
        EXPECT_EQ(std::vector<uint8_t>(info.ip.octet, info.ip.octet + 4),
                  std::vector<uint8_t>(c.address.octet, c.address.octet + 4));
    }
}

bool hasLine(const std::string& text, const std::string& ending)
{
    for (const std::string& line : lines(text)) {
        if (line.size() >= ending.size() && line.compare(line.size() - ending.size(), ending.size(), ending) == 0)
            return true;
    }
    return false;
}

// The interface's set-up runs once (at start, a forced address, a packet size): its
// command lines are information lines, in the log at its default level. The queries a
// discovery makes each time stay debug lines.
TEST(NetworkSetupLog, SetUpCommandLinesAreInTheLogAtItsDefaultLevel)
{
    TempRoot root; // the commands find no tools in it: nothing runs
    NetworkSetup network;
    const std::string setUp = captured([&] {
        network.setStaticAddress(Ipv4::of(192, 168, 1, 5), Ipv4::of(255, 255, 255, 0), Ipv4{});
        network.setMtu(1500);
    });
    EXPECT_TRUE(hasLine(setUp, "| I | /sbin/ifconfig eth0 192.168.1.5 netmask 255.255.255.0")) << setUp;
    EXPECT_TRUE(hasLine(setUp, "| I | /sbin/route add default gw 192.168.1.1")) << setUp;
    EXPECT_TRUE(hasLine(setUp, "| I | /sbin/ifconfig eth0 mtu 1500")) << setUp;

    const std::string query = captured([&] {
        InterfaceInfo info;
        network.readInterfaceInfo(info);
    });
    EXPECT_EQ(query.find("/sbin/ifconfig eth0 |"), std::string::npos) << query;
}

} // namespace
