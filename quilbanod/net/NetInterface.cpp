// Interface queries through SIOCGIF* requests on an IPv4 datagram socket.
#include "net/NetInterface.h"

#include "platform/Root.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

void writeDotted(uint32_t networkOrder, char* text)
{
    in_addr address{};
    address.s_addr = networkOrder;
    if (inet_ntop(AF_INET, &address, text, NetInterface::kAddressTextSize) == nullptr)
        text[0] = '\0';
}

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
    other.m_opened = false;
}

NetInterface& NetInterface::operator=(NetInterface&& other) noexcept
{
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
    reset();
    if (name == nullptr || std::strlen(name) > kMaxNameLength)
        return -1;
    m_sock.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!m_sock)
        return -1;
    std::strncpy(m_request.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(m_sock.get(), SIOCGIFFLAGS, &m_request) < 0) {
        reset();
        return -1;
    }
    m_opened = true;
    return 0;
}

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
    if (netmaskValue(&mask) != 0)
        return 0;
    return prefixOf(mask);
}

int NetInterface::macAddressBytes(uint8_t* bytes) const
{
    ifreq result;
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
    if (std::fscanf(routes, "%*[^\n]\n") == 0) {
        char iface[64];
        unsigned long destination = 0;
        unsigned long gateway = 0;
        unsigned long mask = 0;
        unsigned int flags = 0;
        int refs = 0, use = 0, metric = 0, mtu = 0, window = 0, rtt = 0;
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
