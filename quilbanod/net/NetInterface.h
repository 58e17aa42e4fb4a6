// One named IPv4 network interface, read through the kernel's interface requests: address,
// netmask, prefix length, hardware address and gateway. Every value is queried at the
// moment it is asked for.
//
// The daemon itself only reads; the setting operations are there for tools built on the
// type. Their commands go through the platform's command runner, and nothing a caller
// passes reaches a shell: texts are checked before anything is set or run.
#pragma once

#include "platform/UniqueFd.h"

#include <cstdint>
#include <net/if.h>
#include <string>
#include <vector>

class NetInterface {
public:
    static constexpr size_t kMaxNameLength = IFNAMSIZ - 1;  // 15
    static constexpr size_t kAddressTextSize = 16;          // dotted IPv4 with its NUL
    static constexpr size_t kMacTextSize = 18;              // six pairs, colons, NUL

    NetInterface() = default;
    ~NetInterface();
    // An entry owns its query socket: copies are moves, so the socket is closed once.
    NetInterface(const NetInterface&) = delete;
    NetInterface& operator=(const NetInterface&) = delete;
    NetInterface(NetInterface&& other) noexcept;
    NetInterface& operator=(NetInterface&& other) noexcept;

    // 0 when the interface exists; -1 for a null or too long name, or no such interface
    // (the entry is then closed).
    int open(const char* name);
    void close();
    void reset();
    bool isOpen() const { return m_opened; }
    std::string name() const;

    // Dotted IPv4 address into a kAddressTextSize buffer; 0 or -1 with an empty text.
    int address(char* text) const;
    int addressValue(uint32_t* value) const;  // network byte order
    int netmask(char* text) const;
    int netmaskValue(uint32_t* value) const;  // network byte order
    // Leading one bits of the netmask (32 minus its trailing zeros); 0 on any failure.
    int prefixLength() const;
    // "xx:xx:xx:xx:xx:xx" in lower case into a kMacTextSize buffer; Ethernet only.
    int macAddress(char* text) const;
    int macAddressBytes(uint8_t* bytes) const;
    // The gateway of this interface's first line in /proc/net/route.
    int gateway(char* text) const;
    int gatewayValue(uint32_t* value) const;

    // Dotted text (which must parse as IPv4) or a value in network byte order; the
    // kernel's result, -1 for a text that is not an address.
    int setAddress(const char* text);
    int setAddress(uint32_t value);
    int setNetmask(const char* text);
    int setNetmask(uint32_t value);
    // Exactly "xx:xx:xx:xx:xx:xx" (hexadecimal pairs); -1 for anything else.
    int setMacAddress(const char* text);
    // Takes the interface down around the change, as a driver that cannot change its
    // address while up needs; the result of the change.
    int setMacAddress(const uint8_t* bytes);
    // "route add GATEWAY NAME"; 0 once the command ran, -1 when it could not be started
    // or the text is not a dotted IPv4 address.
    int addRoute(const char* gateway);
    int addRoute(uint32_t gateway);

    // Prefix length of a netmask in network byte order (the conversion prefixLength uses).
    static int prefixOf(uint32_t netmask);

private:
    // Runs one interface query on a copy of the request record; false when it fails.
    bool query(unsigned long request, ifreq* result) const;
    int ipv4Query(unsigned long request, uint32_t* value) const;
    int ipv4Set(unsigned long request, uint32_t value);
    // Runs a tool on this interface without a shell; false when it could not be started
    // or the name is not one a command line can carry as is.
    bool runTool(const std::vector<std::string>& argv);

    platform::UniqueFd m_sock;
    bool m_opened = false;
    ifreq m_request{};
};

// Runs a whole command line through the shell and waits: -1 for a null text or one that
// cannot be started, otherwise 0 whatever its exit status.
int runCommand(const char* commandLine);
