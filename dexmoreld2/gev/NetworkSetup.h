// The camera's network address: persistent IP, DHCP or link-local set-up at start, the
// address forced by a host, the interface queries that fill the current-address
// registers, and the MTU. Every change goes through the command runner, so inside a
// sandbox only the stand-in tools ever run.
#pragma once

#include <cstdint>
#include <random>

// An IPv4 address, octets in address order (192.168.1.128 is {192, 168, 1, 128}).
struct Ipv4 {
    uint8_t octet[4] = {};

    bool isZero() const { return (octet[0] | octet[1] | octet[2] | octet[3]) == 0; }
    bool isAllOnes() const { return (octet[0] & octet[1] & octet[2] & octet[3]) == 0xFF; }
    // Neither 0.0.0.0 nor 255.255.255.255: usable as an address or a netmask.
    bool isUsable() const { return !isZero() && !isAllOnes(); }
    static Ipv4 of(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return Ipv4{{a, b, c, d}}; }
};

struct InterfaceInfo {
    uint8_t mac[6] = {};
    Ipv4 ip;
    Ipv4 netmask;
    Ipv4 gateway;
};

// What Network Interface Configuration and the persistent registers ask for.
struct AddressConfig {
    bool linkLocal = false;
    bool dhcp = false;
    bool persistentIp = false;
    Ipv4 ip;
    Ipv4 netmask;
    Ipv4 gateway;
};

// The interface as the GVCP side uses it; a test puts a fake in its place.
class GevNetwork {
public:
    virtual ~GevNetwork() = default;
    // eth0's MAC, IPv4 address, netmask and default gateway; fields that cannot be read
    // keep their value. True when the address is not 0.0.0.0.
    virtual bool readInterfaceInfo(InterfaceInfo& info) = 0;
    // Sets the address and the default route; a gateway of 0.0.0.0 becomes the
    // subnet's host 1.
    virtual void setStaticAddress(const Ipv4& ip, const Ipv4& netmask, const Ipv4& gateway) = 0;
    // Asks for an MTU and returns the one the interface has afterwards.
    virtual int setMtu(int mtu) = 0;
    virtual int currentMtu() = 0;
    // Link speed in Mbit/s, 0 when unknown.
    virtual int linkSpeed() = 0;
};

class NetworkSetup : public GevNetwork {
public:
    static constexpr int kDefaultMtu = 1500;
    static constexpr int kLinkLocalAttempts = 10;
    // The site script is handed to the shell whole; a longer file is not run at all,
    // since a cut script could do anything.
    static constexpr long kMaxSiteScript = 511;

    // Configures eth0 as `config` asks, fills `info` from the result and runs the site
    // script.
    void initNetwork(const AddressConfig& config, InterfaceInfo& info);

    bool readInterfaceInfo(InterfaceInfo& info) override;
    void setStaticAddress(const Ipv4& ip, const Ipv4& netmask, const Ipv4& gateway) override;
    int setMtu(int mtu) override;
    int currentMtu() override;
    int linkSpeed() override;

    // The address of a link-local set-up: 169.254.x.y, x from 0 to 255, y from 2 to 254,
    // probed with ARP until one is free (the last draw is used all the same).
    Ipv4 chooseLinkLocalAddress();
    void runSiteScript();

private:
    bool _tryDhcp(InterfaceInfo& info);
};
