// Bounds, the GenICam window, persistence and the serial number of the register map.
#include "registers/ModelRegisterMaps.h"
#include "registers/RegisterMap.h"
#include "registers/Registers.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

// Exercises the register map's byte and word access, its archive window, its image files and its
// serial number. Addresses from 0xA000 up to, but not including, 0x2A000 reach the camera image. A
// request that leaves the image or the loaded window is refused as a whole, with -1 from the byte
// calls and 0xFFFFFFFF from a word read. The address file is written before a map is built, since
// the serial number is expected straight after construction.
std::string serialOf(const RegisterMap& map)
{
    char serial[17] = {};
    EXPECT_EQ(map.readBytes(REG_SERIAL_NUMBER, serial, 16), 0);
    // The explicit length keeps the zero padding, so the comparisons cover all 16 bytes of the
    // field.
    return std::string(serial, 16);
}

class RegisterMapTest : public ::testing::Test {
protected:
    void SetUp() override { m_root.write("/sys/class/net/eth0/address", "00:50:00:10:ab:0c\n"); }
    TempRoot m_root;
};

TEST_F(RegisterMapTest, AccessBoundsAreExactAndNeverWrap)
{
    RegisterMap map;
    struct Case {
        uint32_t address;
        uint32_t length;
        int expected;
    };
    // 0x29FFC + 4 ends exactly at 0x2A000 and passes, as does an empty request at that end.
    // 0x29000 + 0xFFFFF000 wraps to 0x28000 in 32 bits, which looks valid, so a bounds check on
    // the plain sum would let it through.
    const Case cases[] = {
        {0x9FFC, 4, -1},        {0xA000, 4, 0},          {0x29FFC, 4, 0},
        {0x29FFD, 4, -1},       {0x2A000, 0, 0},         {0x2A000, 1, -1},
        {0xA000, 0x20000, 0},   {0xA000, 0x20001, -1},   {0x29000, 0xFFFFF000, -1},
        {0x3FFFFFFF, 4, -1},    {0xFFFFFFF0, 0x20, -1},
    };
    uint8_t buffer[0x20000];
    for (const Case& c : cases) {
        // Lengths beyond the buffer are tried with a null destination: they must be refused before
        // a byte is copied.
        if (c.length > sizeof(buffer))
            EXPECT_EQ(map.readBytes(c.address, nullptr, c.length), -1) << std::hex << c.address;
        else {
            EXPECT_EQ(map.readBytes(c.address, buffer, c.length), c.expected)
                << std::hex << c.address << " " << c.length;
            // After an accepted read this puts the same bytes back, so no case alters the image
            // for the next.
            EXPECT_EQ(map.writeBytes(c.address, buffer, c.length), c.expected)
                << std::hex << c.address << " " << c.length;
        }
    }
}

TEST_F(RegisterMapTest, WordAccessAtAnyAlignmentAndOutOfRange)
{
    RegisterMap map;
    EXPECT_EQ(map.setValue(0x29FFC, 0x11223344), 0);
    EXPECT_EQ(map.getValue(0x29FFC), 0x11223344u);
    EXPECT_EQ(map.setValue(0x10001, 0xCAFEBABE), 0);
    EXPECT_EQ(map.getValue(0x10001), 0xCAFEBABEu);
    // A word here would end one byte past the image. Registers can also hold 0xFFFFFFFF, so the
    // value alone does not prove a refusal.
    EXPECT_EQ(map.getValue(0x29FFD), 0xFFFFFFFFu);
    EXPECT_EQ(map.getValue(0x9FFF), 0xFFFFFFFFu);
    EXPECT_EQ(map.setValue(0x29FFD, 1), -1);
    // The refused write at 0x29FFD would overlap three bytes of this word; none of them may
    // change.
    EXPECT_EQ(map.getValue(0x29FFC), 0x11223344u);
}

TEST_F(RegisterMapTest, RefusedReadLeavesDestinationUntouched)
{
    RegisterMap map;
    uint8_t destination[8];
    std::memset(destination, 0xAB, sizeof(destination));
    // The first four bytes lie inside the image and the last four outside it, yet not even the
    // valid half is copied.
    EXPECT_EQ(map.readBytes(0x29FFC, destination, 8), -1);
    for (uint8_t byte : destination)
        EXPECT_EQ(byte, 0xAB);
}

TEST_F(RegisterMapTest, GenICamWindowIsReadOnlyAndPaddedWithZeros)
{
    const uint32_t size = 123456;
    m_root.write("/root/MARQUEL_VORKAN7-42Q.zip", std::string(size, 'x'));
    RegisterMap_Vorkan7 map(0);
    uint8_t byte = 0;
    EXPECT_EQ(map.readBytes(RegisterMap::kWindowBase, &byte, 1), -1) << "no archive before load";

    map.loadDeviceInfo();
    ASSERT_EQ(map.xmlSize(), size);
    EXPECT_EQ(map.readBytes(RegisterMap::kWindowBase, &byte, 1), 0);
    EXPECT_EQ(byte, 'x');

    // The readable range is the archive plus its padding, so reads may run past the archive's last
    // byte up to here.
    const uint32_t end = RegisterMap::kWindowBase + size + RegisterMap::kWindowPadding;
    uint8_t tail[16];
    // Filled with a non-zero value, so the zeros checked below can only come from the read.
    std::memset(tail, 0xEE, sizeof(tail));
    EXPECT_EQ(map.readBytes(end - sizeof(tail), tail, sizeof(tail)), 0);
    for (uint8_t b : tail)
        EXPECT_EQ(b, 0);
    // Starting one byte later, the same read ends one past the padding.
    EXPECT_EQ(map.readBytes(end - sizeof(tail) + 1, tail, sizeof(tail)), -1);
    // In 32 bits this end wraps to one below the start address, which is still inside the window.
    EXPECT_EQ(map.readBytes(RegisterMap::kWindowBase + size, tail, 0xFFFFFFFF), -1);

    EXPECT_EQ(map.writeBytes(RegisterMap::kWindowBase, "y", 1), -1);
    EXPECT_EQ(map.readBytes(RegisterMap::kWindowBase, &byte, 1), 0);
    EXPECT_EQ(byte, 'x');
    // Word access does not cover the window, though readBytes does: the archive's bytes would have
    // read 0x78787878.
    EXPECT_EQ(map.getValue(RegisterMap::kWindowBase), 0xFFFFFFFFu);
}

TEST_F(RegisterMapTest, SerialNumberFollowsTheMacAddress)
{
    struct Case {
        const char* mac;
        std::string serial;
    };
    // In these rows the second byte of the address picks the first four characters, and the last
    // two bytes follow in upper-case hexadecimal: 50 and ab:0c give Q5SE and AB0C. For 54 the four
    // characters are zeros. An address that is malformed or too short leaves the whole field zero.
    const Case cases[] = {
        {"00:51:00:10:AB:0C\n", std::string("Q5ZEAB0C") + std::string(8, '\0')},
        {"00:54:00:10:01:02\n", std::string("00000102") + std::string(8, '\0')},
        {"00:50:00:10:ab:0c\n", std::string("Q5SEAB0C") + std::string(8, '\0')},
        {"00:52:00:10:00:01\n", std::string("Q5DE0001") + std::string(8, '\0')},
        {"00:53:00:10:00:01\n", std::string("Q5DE0001") + std::string(8, '\0')},
        {"00:55:00:10:ff:ff\n", std::string("Q5REFFFF") + std::string(8, '\0')},
        {"00:56:00:10:00:10\n", std::string("Q5RE0010") + std::string(8, '\0')},
        {"not a mac address\n", std::string(16, '\0')},
        {"00:50:00\n", std::string(16, '\0')},
    };
    for (const Case& c : cases) {
        m_root.write("/sys/class/net/eth0/address", c.mac);
        RegisterMap map;
        EXPECT_EQ(serialOf(map), c.serial) << c.mac;
    }
    ::unlink(m_root.file("/sys/class/net/eth0/address").c_str());
    RegisterMap withoutMac;
    EXPECT_EQ(serialOf(withoutMac), std::string(16, '\0'));
}

TEST_F(RegisterMapTest, LoadedImageNeverBringsAnotherCamerasSerial)
{
    RegisterMap map;
    map.setValue(0x11050, 77);
    std::string image(RegisterMap::kImageSize, '\0');
    std::memcpy(&image[REG_SERIAL_NUMBER - RegisterMap::kCameraBase], "OTHERCAM", 8);
    // Image offsets count from kCameraBase. The other three bytes of the register are zero, so the
    // little-endian word reads 5.
    image[0x11050 - RegisterMap::kCameraBase] = 5;
    m_root.write("/root/user_set_01.dat", image);

    EXPECT_EQ(map.loadFile("/root/user_set_01.dat"), 0);
    EXPECT_EQ(map.getValue(0x11050), 5u);
    EXPECT_EQ(serialOf(map), std::string("Q5SEAB0C") + std::string(8, '\0'));

    // Even a load that fails puts the camera's own serial number back, while the rest of the image
    // stays.
    map.writeBytes(REG_SERIAL_NUMBER, "GARBAGE!", 8);
    EXPECT_EQ(map.loadFile("/root/missing.dat"), -1);
    EXPECT_EQ(map.getValue(0x11050), 5u) << "a missing file leaves the image";
    EXPECT_EQ(serialOf(map), std::string("Q5SEAB0C") + std::string(8, '\0'));
}

TEST_F(RegisterMapTest, ShortImageReplacesOnlyItsBytes)
{
    RegisterMap map;
    map.setValue(0xA000, 0x01010101);
    map.setValue(0xA004, 0x02020202);
    // Four bytes cover just the register at 0xA000; the one at 0xA004 must keep its value.
    m_root.write("/root/short.dat", std::string(4, '\x09'));
    EXPECT_EQ(map.loadFile("/root/short.dat"), 0);
    EXPECT_EQ(map.getValue(0xA000), 0x09090909u);
    EXPECT_EQ(map.getValue(0xA004), 0x02020202u);
}

TEST_F(RegisterMapTest, SaveWritesTheWholeImageOrReportsFailure)
{
    RegisterMap map;
    map.setValue(0x12000, 0xDEADBEEF);
    ASSERT_EQ(map.saveFile("/root/user_set_02.dat"), 0);
    const std::string saved = m_root.read("/root/user_set_02.dat");
    ASSERT_EQ(saved.size(), RegisterMap::kImageSize);
    uint32_t word;
    std::memcpy(&word, &saved[0x12000 - RegisterMap::kCameraBase], 4);
    EXPECT_EQ(word, 0xDEADBEEFu);

    EXPECT_EQ(map.saveFile("/no/such/dir/user_set.dat"), -1);

    // A save that cannot complete leaves the previous file whole (the temporary file's
    // place is taken by a directory, which fails the write even for root).
    ::mkdir(m_root.file("/root/user_set_02.dat.tmp").c_str(), 0755);
    // The image now differs from the saved file, so a partial or completed overwrite would show in
    // the comparison below.
    map.setValue(0x12000, 1);
    EXPECT_EQ(map.saveFile("/root/user_set_02.dat"), -1);
    EXPECT_EQ(m_root.read("/root/user_set_02.dat"), saved);
}

} // namespace
