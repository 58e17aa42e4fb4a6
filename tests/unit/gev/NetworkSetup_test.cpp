#include "gev/NetworkSetup.h"

#include "support/CapturedOutput.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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
