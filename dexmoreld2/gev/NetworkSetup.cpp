// Address set-up of eth0 and the interface queries.
#include "gev/NetworkSetup.h"

#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/Command.h"
#include "platform/Files.h"
#include "platform/Root.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Configures eth0 by running system tools, then learns the outcome by parsing their text output
// and reading sysfs. initNetwork() prefers a persistent address, then DHCP, then link-local; a
// failed lease falls through to link-local, but an unusable persistent address does not. The
// branches read the interface back into the caller's info, so it reflects what eth0 has rather
// than what was asked for. The site script comes last, whichever branch ran.
std::string dotted(const Ipv4& a)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%d.%d.%d.%d", a.octet[0], a.octet[1], a.octet[2], a.octet[3]);
    return text;
}

// Stores four scanned numbers when every one is an octet; leaves `out` alone otherwise.
void storeOctets(const int* values, Ipv4& out)
{
    for (int i = 0; i < 4; ++i) {
        if (values[i] < 0 || values[i] > 255)
            return;
    }
    for (int i = 0; i < 4; ++i)
        out.octet[i] = static_cast<uint8_t>(values[i]);
}

} // namespace

void NetworkSetup::initNetwork(const AddressConfig& config, InterfaceInfo& info)
{
    const platform::AnnouncedCommands announced;
    if (config.persistentIp) {
        // A DHCP client still running could replace the static address later, so it is ended
        // before the address is set.
        platform::runCommand("/usr/bin/killall -9 udhcpc");
        // The gateway is not part of this check: setStaticAddress() derives one when it is zero.
        if (config.ip.isUsable() && config.netmask.isUsable())
            setStaticAddress(config.ip, config.netmask, config.gateway);
        else
            dlog::print("\t[ERR] invalid ip/netmask");
        readInterfaceInfo(info);
    } else if (config.dhcp && _tryDhcp(info)) {
        // leased
    } else if (config.linkLocal) {
        platform::runCommand("killall -9 udhcpc");
        const Ipv4 address = chooseLinkLocalAddress();
        setStaticAddress(address, Ipv4::of(255, 255, 0, 0), Ipv4::of(169, 254, 0, 1));
        readInterfaceInfo(info);
    }
    runSiteScript();
}

bool NetworkSetup::_tryDhcp(InterfaceInfo& info)
{
    platform::runCommand("/sbin/udhcpc -t 5 -T 3 -A 1 -n -q");
    // Success is judged by the address read back, not by the exit status of udhcpc. As
    // readInterfaceInfo() leaves info.ip alone when it finds no address, info.ip must be zero on
    // entry for a failed lease to be noticed.
    readInterfaceInfo(info);
    // The short second try is for a server that did not answer in time. udhcpc begins by
    // taking eth0's address away, so after a lease it would only lose it: a server that
    // checks an address before offering it answers too late for one discover in 1 s.
    if (info.ip.isZero()) {
        platform::runCommand("/sbin/udhcpc -t 1 -T 1 -A 1 -n -q");
        readInterfaceInfo(info);
    }
    platform::sleepForMs(1000);
    if (info.ip.isZero())
        return false;
    dlog::print("ip address = %s [dhcp]\n", dotted(info.ip).c_str());
    return true;
}

Ipv4 NetworkSetup::chooseLinkLocalAddress()
{
    // The microseconds of the wall clock's current second.
    const unsigned seed = static_cast<unsigned>(platform::realtimeNs() / 1000 % 1000000);
    dlog::print("seed = %u\n", seed);
    std::minstd_rand random(seed);

    Ipv4 candidate;
    for (int attempt = 0; attempt < kLinkLocalAttempts; ++attempt) {
        const uint8_t third = static_cast<uint8_t>(random() % 256);
        const uint8_t fourth = static_cast<uint8_t>(random() % 253 + 2);
        candidate = Ipv4::of(169, 254, third, fourth);
        const std::string address = dotted(candidate);
        // No output, or a probe that cannot be started, counts as a free address.
        int replies = 0;
        platform::CommandPipe probe;
        if (probe.open("/usr/sbin/arping -D -w 1 " + address + " | /bin/grep Received")) {
            char line[2048] = {};
            // A line starting "Received 1" gives one reply and rejects the candidate; a line that
            // does not parse counts as no reply.
            if (probe.readLine(line, sizeof(line)) && std::sscanf(line, "Received %d", &replies) != 1)
                replies = 0;
            probe.close();
        }
        if (replies == 0) {
            dlog::print("LLA = %s\n", address.c_str());
            break;
        }
        dlog::print("address %s is using by other device.\n", address.c_str());
    }
    return candidate;
}

void NetworkSetup::setStaticAddress(const Ipv4& ip, const Ipv4& netmask, const Ipv4& gateway)
{
    const platform::AnnouncedCommands announced;
    platform::runCommand("/sbin/ifconfig eth0 " + dotted(ip) + " netmask " + dotted(netmask));
    Ipv4 fallback;
    for (int i = 0; i < 4; ++i)
        fallback.octet[i] = static_cast<uint8_t>(ip.octet[i] & netmask.octet[i]);
    fallback.octet[3] |= 1;
    const Ipv4& use = gateway.isZero() ? fallback : gateway;
    // A configured gateway that route refuses, for instance one outside the subnet, is replaced by
    // the derived one. With a zero gateway the retry repeats the same address.
    if (platform::runCommand("/sbin/route add default gw " + dotted(use)) != 0) {
        const std::string retry = "/sbin/route add default gw " + dotted(fallback);
        dlog::print("[retry] %s\n", retry.c_str());
        platform::runCommandQuiet(retry);
    }
}

bool NetworkSetup::readInterfaceInfo(InterfaceInfo& info)
{
    {
        platform::CommandPipe query;
        if (!query.open("/sbin/ifconfig eth0 | /bin/grep 'inet addr:'")) {
            dlog::print("\t[ERROR] failed to read IP address");
            return false;
        }
        char line[512] = {};
        if (query.readLine(line, sizeof(line))) {
            int v[12];
            const int n = std::sscanf(line, " inet addr:%d.%d.%d.%d Bcast:%d.%d.%d.%d Mask:%d.%d.%d.%d",
                                      &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7],
                                      &v[8], &v[9], &v[10], &v[11]);
            // The scan stops at the first field that does not match. Without a Bcast field n is 4:
            // the address is stored and the netmask keeps its earlier value.
            if (n >= 4)
                storeOctets(v, info.ip);
            // Values 4 to 7 are the broadcast address, which is not kept; the mask starts at value
            // 8.
            if (n == 12)
                storeOctets(v + 8, info.netmask);
        }
        query.close();
    }

    // Failing here skips the gateway and returns false, although info.ip and info.netmask may
    // already hold new values.
    if (platform::readMacAddressFile("/sys/class/net/eth0/address", info.mac) != 0) {
        dlog::print("\t[ERROR] failed to read MAC address");
        return false;
    }

    {
        platform::CommandPipe query;
        // The blank after UG matches plain gateway routes and passes over host routes flagged UGH.
        // Column 2 is the gateway, and only the first matching line is read.
        if (!query.open("/sbin/route -n | /bin/grep eth0 | /bin/grep 'UG[ \t]' | awk '{print $2}'")) {
            dlog::print("\t[ERROR] failed to read gateway");
            return false;
        }
        char line[512] = {};
        if (query.readLine(line, sizeof(line))) {
            int v[4];
            if (std::sscanf(line, "%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3]) == 4)
                storeOctets(v, info.gateway);
        }
        query.close();
    }
    return !info.ip.isZero();
}

int NetworkSetup::setMtu(int mtu)
{
    const platform::AnnouncedCommands announced;
    platform::runCommand("/sbin/ifconfig eth0 mtu " + std::to_string(mtu));
    return currentMtu();
}

int NetworkSetup::currentMtu()
{
    return platform::readNumberFile("/sys/class/net/eth0/mtu", kDefaultMtu);
}

int NetworkSetup::linkSpeed()
{
    return platform::readNumberFile("/sys/class/net/eth0/speed", 0);
}

void NetworkSetup::runSiteScript()
{
    FILE* file = std::fopen(platform::rootPath("/root/ifup_script").c_str(), "rb");
    if (file == nullptr)
        return;
    char script[kMaxSiteScript + 1] = {};
    const size_t got = std::fread(script, 1, kMaxSiteScript, file);
    // One more read tells a file of exactly 511 bytes, which runs, from one of 512, which is
    // refused.
    const bool more = std::fgetc(file) != EOF;
    std::fclose(file);
    if (more) {
        dlog::print("\t[ERR] /root/ifup_script is longer than %ld bytes, not run", kMaxSiteScript);
        return;
    }
    script[got] = '\0';
    platform::runCommandQuiet(script);
    dlog::print("\t!!!! %s\n", script);
}
