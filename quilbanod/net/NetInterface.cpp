// Interface queries through SIOCGIF* requests on an IPv4 datagram socket.
#include "net/NetInterface.h"

#include "platform/Command.h"
#include "platform/Root.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Reads and changes the IPv4 address, netmask, MAC address and routes of one network interface.
// open() ties the object to a name: it creates the socket and stores the name in m_request, on
// which the later requests are built. Queries work on a copy of that request, while setters write
// into it before handing it to the kernel. Addresses are passed around as 32-bit values in network
// byte order and turned into text only at the edges. Before a successful open(), and after close()
// or a move away, queries and setters fail.
void writeDotted(uint32_t networkOrder, char* text)
{
    in_addr address{};
    address.s_addr = networkOrder;
    if (inet_ntop(AF_INET, &address, text, NetInterface::kAddressTextSize) == nullptr)
        text[0] = '\0';
}

// inet_pton() takes only the full four-part decimal form, so "10.1" is refused. The output is
// written only on success.
bool parseDotted(const char* text, uint32_t* value)
{
    in_addr address{};
    if (text == nullptr || inet_pton(AF_INET, text, &address) != 1)
        return false;
    *value = address.s_addr;
    return true;
}

// Six hexadecimal pairs separated by colons, and nothing else: "%x" alone would take
// "1:2:3:4:5:6789abc" or "+1:..." as well.
bool parseMac(const char* text, uint8_t* bytes)
{
    if (text == nullptr || std::strlen(text) != 17)
        return false;
    for (size_t i = 0; i < 17; ++i) {
        // In 17 characters the separators fall at 2, 5, 8, 11 and 14; the other twelve positions
        // must be hexadecimal digits.
        const bool separator = i % 3 == 2;
        if (separator ? text[i] != ':' : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    unsigned int parts[6];
    // After the check above each "%x" meets exactly two digits, so no part exceeds 0xff and the
    // narrowing below loses nothing.
    if (std::sscanf(text, "%x:%x:%x:%x:%x:%x", &parts[0], &parts[1], &parts[2], &parts[3], &parts[4],
                    &parts[5]) != 6)
        return false;
    for (int i = 0; i < 6; ++i)
        bytes[i] = static_cast<uint8_t>(parts[i]);
    return true;
}

// Interface names the kernel accepts can hold almost anything; a command line gets only
// the ones made of the usual characters.
bool plainName(const std::string& name)
{
    if (name.empty())
        return false;
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
            return false;
    }
    // A tool would read a leading '-' as an option instead of an interface name.
    return name[0] != '-';
}

// Copied instead of cast, which avoids reading a sockaddr object through an unrelated type.
uint32_t ipv4Of(const sockaddr& address)
{
    sockaddr_in inet;
    std::memcpy(&inet, &address, sizeof(inet));
    return inet.sin_addr.s_addr;
}

} // namespace

NetInterface::~NetInterface()
{
    reset();
}

NetInterface::NetInterface(NetInterface&& other) noexcept
    : m_sock(std::move(other.m_sock)), m_opened(other.m_opened), m_request(other.m_request)
{
    // The source still holds a copy of the request and its name, so clearing this flag is what
    // makes it refuse further use.
    other.m_opened = false;
}

NetInterface& NetInterface::operator=(NetInterface&& other) noexcept
{
    // Without this test, self-assignment would run reset() and lose the object's own socket and
    // name.
    if (this != &other) {
        reset();
        m_sock = std::move(other.m_sock);
        m_opened = other.m_opened;
        m_request = other.m_request;
        other.m_opened = false;
    }
    return *this;
}

int NetInterface::open(const char* name)
{
    // The earlier interface is let go first, so a failed open() leaves the object closed, not on
    // its old interface.
    reset();
    if (name == nullptr || std::strlen(name) > kMaxNameLength)
        return -1;
    m_sock.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!m_sock)
        return -1;
    // reset() has zeroed the request, so copying at most IFNAMSIZ - 1 characters leaves the name
    // terminated.
    std::strncpy(m_request.ifr_name, name, IFNAMSIZ - 1);
    // The flags themselves are not used; the call fails when the kernel knows no interface of this
    // name.
    if (::ioctl(m_sock.get(), SIOCGIFFLAGS, &m_request) < 0) {
        reset();
        return -1;
    }
    m_opened = true;
    return 0;
}

// Unlike reset(), this keeps m_request, so name() still answers after closing.
void NetInterface::close()
{
    m_sock.reset();
    m_opened = false;
}

void NetInterface::reset()
{
    m_sock.reset();
    std::memset(&m_request, 0, sizeof(m_request));
    m_opened = false;
}

std::string NetInterface::name() const
{
    return std::string(m_request.ifr_name, strnlen(m_request.ifr_name, IFNAMSIZ));
}

// The kernel writes its answer into the same structure that carried the question, so a copy is
// sent and m_request stays as it was.
bool NetInterface::query(unsigned long request, ifreq* result) const
{
    if (!m_opened)
        return false;
    *result = m_request;
    return ::ioctl(m_sock.get(), request, result) == 0;
}

int NetInterface::ipv4Query(unsigned long request, uint32_t* value) const
{
    ifreq result;
    if (value == nullptr || !query(request, &result))
        return -1;
    const sockaddr& address = request == SIOCGIFNETMASK ? result.ifr_netmask : result.ifr_addr;
    if (address.sa_family != AF_INET)
        return -1;
    *value = ipv4Of(address);
    return 0;
}

int NetInterface::address(char* text) const
{
    if (text == nullptr)
        return -1;
    // Emptied before the query, so a failure leaves an empty string and not the buffer's old
    // content.
    text[0] = '\0';
    uint32_t value = 0;
    if (ipv4Query(SIOCGIFADDR, &value) != 0)
        return -1;
    writeDotted(value, text);
    return 0;
}

int NetInterface::addressValue(uint32_t* value) const
{
    // For a broadcast interface the "destination" is the interface's own address.
    return ipv4Query(SIOCGIFDSTADDR, value);
}

int NetInterface::netmask(char* text) const
{
    if (text == nullptr)
        return -1;
    text[0] = '\0';
    uint32_t value = 0;
    if (ipv4Query(SIOCGIFNETMASK, &value) != 0)
        return -1;
    writeDotted(value, text);
    return 0;
}

int NetInterface::netmaskValue(uint32_t* value) const
{
    return ipv4Query(SIOCGIFNETMASK, value);
}

int NetInterface::prefixOf(uint32_t netmask)
{
    uint32_t mask = ntohl(netmask);
    int shifts = 0;
    while (mask != 0) {
        mask <<= 1;
        ++shifts;
    }
    return shifts;
}

int NetInterface::prefixLength() const
{
    uint32_t mask = 0;
    // A failed query gives the same 0 as an all-zero mask.
    if (netmaskValue(&mask) != 0)
        return 0;
    return prefixOf(mask);
}

int NetInterface::macAddressBytes(uint8_t* bytes) const
{
    ifreq result;
    // Only Ethernet hardware is accepted, since six bytes are copied out; the loopback interface,
    // for one, is refused.
    if (bytes == nullptr || !query(SIOCGIFHWADDR, &result) ||
        result.ifr_hwaddr.sa_family != ARPHRD_ETHER)
        return -1;
    std::memcpy(bytes, result.ifr_hwaddr.sa_data, 6);
    return 0;
}

int NetInterface::macAddress(char* text) const
{
    if (text == nullptr)
        return -1;
    text[0] = '\0';
    uint8_t mac[6];
    if (macAddressBytes(mac) != 0)
        return -1;
    std::snprintf(text, kMacTextSize, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return 0;
}

int NetInterface::gatewayValue(uint32_t* value) const
{
    if (!m_opened || value == nullptr)
        return -1;
    FILE* routes = std::fopen(platform::rootPath("/proc/net/route").c_str(), "r");
    if (routes == nullptr)
        return -1;
    // The heading line, then: Iface Destination Gateway Flags RefCnt Use Metric Mask MTU
    // Window IRTT, addresses in hexadecimal as the kernel stores them.
    int found = -1;
    // The heading is matched but not stored, so fscanf() returns 0 here; an empty file gives EOF
    // and skips the loop.
    if (std::fscanf(routes, "%*[^\n]\n") == 0) {
        char iface[64];
        unsigned long destination = 0;
        unsigned long gateway = 0;
        unsigned long mask = 0;
        unsigned int flags = 0;
        int refs = 0, use = 0, metric = 0, mtu = 0, window = 0, rtt = 0;
        // The width 63 leaves room for the terminator in iface. Reading stops at the end of the
        // file or at the first row that does not yield all 11 fields.
        while (std::fscanf(routes, "%63s%lx%lx%X%d%d%d%lx%d%d%d\n", iface, &destination, &gateway,
                           &flags, &refs, &use, &metric, &mask, &mtu, &window, &rtt) == 11) {
            if (name() == iface) {
                *value = static_cast<uint32_t>(gateway);
                found = 0;
                break;
            }
        }
    }
    std::fclose(routes);
    return found;
}

int NetInterface::gateway(char* text) const
{
    if (text == nullptr)
        return -1;
    text[0] = '\0';
    uint32_t value = 0;
    if (gatewayValue(&value) != 0)
        return -1;
    writeDotted(value, text);
    return 0;
}

int NetInterface::ipv4Set(unsigned long request, uint32_t value)
{
    if (!m_opened)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = value;
    // Both names share storage in the request's union, so each set replaces the previous value
    // there while the interface name stays.
    sockaddr& target = request == SIOCSIFNETMASK ? m_request.ifr_netmask : m_request.ifr_addr;
    std::memcpy(&target, &address, sizeof(address));
    return ::ioctl(m_sock.get(), request, &m_request);
}

int NetInterface::setAddress(const char* text)
{
    uint32_t value = 0;
    if (!m_opened || !parseDotted(text, &value))
        return -1;
    return setAddress(value);
}

int NetInterface::setAddress(uint32_t value)
{
    return ipv4Set(SIOCSIFADDR, value);
}

int NetInterface::setNetmask(const char* text)
{
    uint32_t value = 0;
    if (!m_opened || !parseDotted(text, &value))
        return -1;
    return setNetmask(value);
}

int NetInterface::setNetmask(uint32_t value)
{
    return ipv4Set(SIOCSIFNETMASK, value);
}

// Applies the change with the interface in whatever state it is; the overload for bytes takes it
// down and up around the change.
int NetInterface::setMacAddress(const char* text)
{
    uint8_t bytes[6];
    if (!m_opened || !parseMac(text, bytes))
        return -1;
    m_request.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(m_request.ifr_hwaddr.sa_data, bytes, sizeof(bytes));
    return ::ioctl(m_sock.get(), SIOCSIFHWADDR, &m_request);
}

int NetInterface::setMacAddress(const uint8_t* bytes)
{
    if (!m_opened || bytes == nullptr)
        return -1;
    const std::string interface = name();
    // Tested before anything is touched, because runTool() would refuse such a name and the
    // interface would not be taken down.
    if (!plainName(interface))
        return -1;
    m_request.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(m_request.ifr_hwaddr.sa_data, bytes, 6);
    runTool({"ifconfig", interface, "down"});
    // The result is kept until the interface is up again, so a refused address does not leave it
    // down. The outcome of the two tool runs is not reported.
    const int result = ::ioctl(m_sock.get(), SIOCSIFHWADDR, &m_request);
    runTool({"ifconfig", interface, "up"});
    return result;
}

int NetInterface::addRoute(const char* gateway)
{
    uint32_t value = 0;
    if (!m_opened || !parseDotted(gateway, &value))
        return -1;
    return addRoute(value);
}

int NetInterface::addRoute(uint32_t gateway)
{
    if (!m_opened)
        return -1;
    char text[kAddressTextSize];
    writeDotted(gateway, text);
    // The arguments are passed as separate strings, so the name stays one argument.
    return runTool({"route", "add", text, name()}) ? 0 : -1;
}

bool NetInterface::runTool(const std::vector<std::string>& argv)
{
    // Only this entry's own name goes on a command line, and only a plain one.
    if (!plainName(name()))
        return false;
    // Any result other than -1 counts as success.
    return platform::runProgram(argv, true) != -1;
}

// Takes one complete command line, where runTool() takes separate arguments and checks the
// interface name first.
int runCommand(const char* commandLine)
{
    if (commandLine == nullptr)
        return -1;
    // The exit status is the command's business; only a start that failed counts.
    return platform::runCommand(commandLine) == -1 ? -1 : 0;
}
