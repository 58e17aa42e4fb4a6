// libFuzzer target: arbitrary datagrams from three hosts into the GVCP dispatcher.
//
// The first input byte picks the sender and how far the clock moves before the datagram
// (so heartbeats expire now and then); the rest is the datagram. Every acknowledgement
// is checked to fit the datagram size the dispatcher may send. The device's interface,
// stream channel and service are in memory: nothing runs a command or opens a socket;
// only the bootstrap file is written, under CAMERA_ROOT.
#include "debug/DebuggingServer.h"
#include "gev/GvcpDevice.h"
#include "platform/Root.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

class NullTransport : public GvcpTransport {
public:
    ssize_t sendAck(const void* data, size_t length, const sockaddr_in&) override { return check(data, length); }
    ssize_t broadcastAck(const void* data, size_t length, uint16_t) override { return check(data, length); }

private:
    static ssize_t check(const void* data, size_t length)
    {
        if (length < gvcp::kHeaderSize || length > GvcpDevice::kAckCapacity)
            std::abort();
        // Touch every byte so that ASan sees a read of anything uninitialised or freed.
        volatile uint8_t sum = 0;
        for (size_t i = 0; i < length; ++i)
            sum = static_cast<uint8_t>(sum + static_cast<const uint8_t*>(data)[i]);
        return static_cast<ssize_t>(length);
    }
};

class MemoryNetwork : public GevNetwork {
public:
    bool readInterfaceInfo(InterfaceInfo& info) override
    {
        info.ip = Ipv4::of(127, 0, 0, 1);
        info.netmask = Ipv4::of(255, 0, 0, 0);
        return true;
    }
    void setStaticAddress(const Ipv4&, const Ipv4&, const Ipv4&) override {}
    int setMtu(int mtu) override { return m_mtu = mtu; }
    int currentMtu() override { return m_mtu; }
    int linkSpeed() override { return 1000; }

private:
    int m_mtu = 1500;
};

class MemoryStream : public GvspControl {
public:
    void setTarget(const uint8_t*, uint16_t) override {}
    void setPacketSize(int) override {}
    void setPacketDelay(uint32_t) override {}
};

// Registers of the service: whatever was last written, the window a counting pattern.
class MemoryService : public RegisterAccess {
public:
    int readRegister(uint32_t address, void* destination, uint32_t length) override
    {
        if (length > 4096)
            std::abort();
        std::memset(destination, static_cast<int>(address & 0xFF), length);
        return 0;
    }
    int writeRegister(uint32_t, const void* data, uint32_t length) override
    {
        if (length > 4096)
            std::abort();
        std::memcpy(m_last, data, length);
        return 0;
    }

private:
    uint8_t m_last[4096];
};

struct Harness {
    Harness()
    {
        // The bootstrap file goes to CAMERA_ROOT/root, a folder the runner made.
        const char* root = std::getenv("CAMERA_ROOT");
        if (root == nullptr || ::access((std::string(root) + "/root").c_str(), W_OK) != 0) {
            std::fprintf(stderr, "gvcp_dispatcher_fuzz: CAMERA_ROOT must name a folder with root/ in it\n");
            std::exit(2);
        }
        platform::reloadCameraRoot();
        g_debuggingEnabled = 1; // formats every debug line; no client is connected
        device = new GvcpDevice(transport, network, stream, [this] { return now; });
        device->registers().initialize();
        device->setService(&service);
    }
    NullTransport transport;
    MemoryNetwork network;
    MemoryStream stream;
    MemoryService service;
    uint64_t now = 1000000;
    GvcpDevice* device; // never destroyed: libFuzzer ends the process with exit()
};

Harness& harness()
{
    static Harness* instance = new Harness;
    return *instance;
}

sockaddr_in sender(uint8_t which)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(which % 3 == 2 ? 0x0A000002 : 0x7F000001);
    address.sin_port = htons(which % 3 == 1 ? 50001 : 50000);
    return address;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    Harness& h = harness();
    h.now += (data[0] >> 2) * 100u; // up to 6.3 s: past the heartbeat's 4 s now and then
    h.device->handleDatagram(data + 1, size - 1, sender(data[0] & 3));
    return 0;
}
