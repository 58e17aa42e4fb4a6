// The GigE Vision side of the register address space: the bootstrap block
// (0x0000..0x9FFF) and the GVCP side's own copy of the camera registers
// (0xA000..0x19FFF). Words are kept big-endian, exactly as GVCP carries them, so a
// memory read can hand out the stored bytes untouched. The bootstrap block survives
// restarts in "/root/bootstrap.dat".
//
// No lock: each owner uses its copy from one thread at a time.
#pragma once

#include <cstdint>

// Where an address lies inside the register space; filled by decodeAddress.
struct AddressInfo {
    uint32_t inCameraBlock;   // 0 bootstrap block, 1 camera block
    uint32_t address;
    uint32_t registerAddress; // the handlers pick their special cases on this one
    uint32_t offset;          // byte offset inside the block
};

class GEVRegisterSpace {
public:
    static constexpr uint32_t kBootstrapSize = 0xA000; // 40960
    static constexpr uint32_t kCameraBase = 0xA000;
    static constexpr uint32_t kCameraSize = 0x10000;   // 65536
    static constexpr uint32_t kSpaceEnd = kCameraBase + kCameraSize; // 0x1A000
    static constexpr uint32_t kMemoryWindowBase = 0x40000000;

    // Bootstrap registers by name: the one place their addresses are written down.
    static constexpr uint32_t kVersion = 0x0000;
    static constexpr uint32_t kDeviceMacBytes = 0x000A; // six bytes up to 0x000F
    static constexpr uint32_t kNetworkInterfaceCapability = 0x0010;
    static constexpr uint32_t kNetworkInterfaceConfiguration = 0x0014;
    static constexpr uint32_t kCurrentIpAddress = 0x0024;
    static constexpr uint32_t kCurrentSubnetMask = 0x0034;
    static constexpr uint32_t kCurrentDefaultGateway = 0x0044;
    static constexpr uint32_t kManufacturerName = 0x0048;
    static constexpr uint32_t kModelName = 0x0068;
    static constexpr uint32_t kDeviceVersion = 0x0088;
    static constexpr uint32_t kManufacturerInfo = 0x00A8;
    static constexpr uint32_t kSerialNumber = 0x00D8;
    static constexpr uint32_t kUserDefinedName = 0x00E8;
    static constexpr uint32_t kFirstUrl = 0x0200;
    static constexpr uint32_t kSecondUrl = 0x0400;
    static constexpr uint32_t kNumberOfNetworkInterfaces = 0x0600;
    static constexpr uint32_t kPersistentIpAddress = 0x064C;
    static constexpr uint32_t kPersistentSubnetMask = 0x065C;
    static constexpr uint32_t kPersistentDefaultGateway = 0x066C;
    static constexpr uint32_t kLinkSpeed = 0x0670;
    static constexpr uint32_t kNumberOfMessageChannels = 0x0900;
    static constexpr uint32_t kNumberOfStreamChannels = 0x0904;
    static constexpr uint32_t kGvspCapability = 0x092C;
    static constexpr uint32_t kGvcpCapability = 0x0934;
    static constexpr uint32_t kHeartbeatTimeout = 0x0938;
    static constexpr uint32_t kTimestampTickFrequencyHigh = 0x093C;
    static constexpr uint32_t kTimestampTickFrequencyLow = 0x0940;
    static constexpr uint32_t kGvcpConfiguration = 0x0954;
    static constexpr uint32_t kGvspConfiguration = 0x0960;
    static constexpr uint32_t kControlChannelPrivilege = 0x0A00;
    static constexpr uint32_t kPrimaryApplicationPort = 0x0A04;
    static constexpr uint32_t kPrimaryApplicationIpAddress = 0x0A14;
    static constexpr uint32_t kStreamChannelPort0 = 0x0D00;        // SCP0
    static constexpr uint32_t kStreamChannelPacketSize0 = 0x0D04;  // SCPS0
    static constexpr uint32_t kStreamChannelPacketDelay0 = 0x0D08; // SCPD0
    static constexpr uint32_t kStreamChannelDestination0 = 0x0D18; // SCDA0
    static constexpr uint32_t kStreamChannelSourcePort0 = 0x0D1C;  // SCSP0
    static constexpr uint32_t kManifestTable = 0x9000;

    // Field sizes of the bootstrap texts.
    static constexpr uint32_t kDeviceTextSize = 32; // manufacturer, model, device version
    static constexpr uint32_t kManufacturerInfoSize = 48;
    static constexpr uint32_t kSerialNumberSize = 16;
    static constexpr uint32_t kUserDefinedNameSize = 16;
    static constexpr uint32_t kUrlSize = 512;

    static constexpr uint32_t kLinkLocalBit = 0x00000004; // in Network Interface Configuration
    static constexpr uint32_t kGvsp64BitBlockIds = 0x40000000; // in GVSP Configuration

    // Both blocks start zero-filled; the owner calls initialize() once.
    GEVRegisterSpace();

    // Loads or creates the bootstrap file, writes the identity registers and picks the
    // camera image of the current user set.
    void initialize();

    // Wire-order word access on the aligned word holding `address`. Writes above
    // 0x19FFF are ignored and reads there give 0. setRaw keeps the link-local bit of
    // Network Interface Configuration set; setValue does not.
    void setRaw(uint32_t address, uint32_t word);
    uint32_t getRaw(uint32_t address) const;
    // Host-order word access, same ranges.
    void setValue(uint32_t address, uint32_t value);
    uint32_t getValue(uint32_t address) const;

    // The bootstrap registers whose writes, by either copy's owner, are saved to the
    // bootstrap file at once.
    static bool isPersistedRegister(uint32_t address);

    // Fills `info` for an address of either block; leaves it alone for any other.
    void decodeAddress(uint32_t address, AddressInfo& info) const;

    // Byte copies over 0x0000..0x19FFF as one contiguous range (a block that starts in
    // the bootstrap block runs on into the camera block). Return 0, or -1 without
    // touching anything when the range does not fit inside the space.
    int readBlock(uint32_t address, void* dest, uint32_t length) const;
    int writeBlock(uint32_t address, const void* src, uint32_t length);

    // Replaces "/root/bootstrap.dat" with the bootstrap block; 0, or -1 when the file
    // cannot be written (the old file then stays as it was).
    int saveBootstrap();

    // Factory values of the camera block (0xF010..0xF01F keep their bytes).
    void resetCameraRegisters();

    // Loads the camera image of user set n with the values that must not come from an
    // image; 0, or -1 (factory values instead) when the image file is missing.
    int loadCameraRegister(int n);

    uint32_t memoryWindowBase() const { return m_memoryWindowBase; }

private:
    // Pointer to the aligned word holding `address`, or nullptr above 0x19FFF.
    uint8_t* _word(uint32_t address);
    const uint8_t* _word(uint32_t address) const;
    void _writeText(uint32_t address, const char* text, uint32_t fieldSize);
    int _writeBootstrapFile() const;

    uint32_t m_memoryWindowBase;
    uint8_t m_bootstrap[kBootstrapSize];
    uint8_t m_camera[kCameraSize];
};
