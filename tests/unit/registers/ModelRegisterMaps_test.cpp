// Factory images and identity texts of the six models.
#include "registers/ModelRegisterMaps.h"
#include "registers/Registers.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks what a map from createRegisterMap holds for a model letter and a variant: as created,
// after loadDeviceInfo and after a reset. Expected values sit in tables, and a new map is made for
// each case, so writes to one cannot show up in another. The files the maps draw on, the network
// address and, where a test needs them, the archives, are written under a temporary root first.
// Text registers are fixed-width fields, read whole and cut at the first zero byte before they are
// compared.
std::string textAt(const RegisterMap& map, uint32_t address, uint32_t width)
{
    std::string text(width, '\0');
    EXPECT_EQ(map.readBytes(address, &text[0], width), 0);
    // A text that fills the whole field has no zero byte; find then gives npos and substr keeps
    // all of it.
    return text.substr(0, text.find('\0'));
}

class ModelRegisterMapsTest : public ::testing::Test {
protected:
    // The last two bytes, ab:0c, become the end of the serial number Q5SEAB0C that the reset test
    // expects.
    void SetUp() override { m_root.write("/sys/class/net/eth0/address", "00:50:00:10:ab:0c\n"); }
    TempRoot m_root;
};

TEST_F(ModelRegisterMapsTest, EachModelStartsWithItsOwnDefaults)
{
    // This order fixes the columns of Row::value: index 2 is R and index 3 is S, so 0x11014 must
    // read 1600 on R and 3840 on S.
    const char models[] = {'P', 'Q', 'R', 'S', 'U', 'V'};
    struct Row {
        uint32_t address;
        uint32_t value[6];
    };
    const Row rows[] = {
        {REG_EXPOSURE_TIME, {10000, 10000, 30000, 30000, 30000, 30000}},
        {REG_GVSP_PAYLOAD, {1, 1, 0, 1, 0, 1}},
        {REG_SATURATION, {64, 64, 64, 64, 64, 0}},
        {REG_RTSP_ENABLE, {1, 1, 0, 1, 0, 1}},
        {0x11000, {0x1000, 0x1000, 0x40000000, 0x1000, 0x40000000, 0x1000}},
        {0x11004, {4, 4, 4, 2, 4, 2}},
        {0x1100C, {128, 128, 1248, 128, 1248, 128}},
        {0x11010, {0, 0, 480, 0, 480, 0}},
        {0x11014, {3840, 3840, 1600, 3840, 1600, 3840}},
        {0x11018, {2160, 2160, 1200, 2160, 1200, 2160}},
        {0x11080, {70, 70, 50, 50, 50, 50}},
        {0x11180, {70, 70, 50, 50, 50, 50}},
        {0x11280, {70, 70, 50, 50, 50, 50}},
        {0x11104, {1, 1, 1, 2, 1, 2}},
        {0x1114C, {1, 1, 0, 1, 0, 1}},
        {0x1124C, {1, 1, 0, 0, 0, 0}},
        {0x12218, {20, 20, 10, 10, 10, 10}},
        {0x1221C, {10000, 10000, 32000, 32000, 32000, 32000}},
        {0x122D4, {10000, 10000, 32000, 32000, 32000, 32000}},
        {0x122D8, {1000, 1000, 10, 10, 10, 10}},
        {0x122F0, {2, 2, 0, 0, 0, 0}},
        {0x12354, {0, 7, 0, 0, 0, 0}},
        {0x12358, {0, 50, 0, 0, 0, 0}},
        {0x17800, {0, 0, 0, 1, 0, 0}},
        {0x17840, {0, 0, 1, 0, 0, 0}},
        {0x17850, {100, 0, 0, 0, 0, 0}},
        // Picture-in-picture windows and thermal range: the dual ONVIF models only.
        {0x17804, {0, 0, 0, 2560, 0, 2560}},
        {0x17810, {0, 0, 0, 960, 0, 960}},
        {0x17814, {0, 0, 0, 400, 0, 400}},
        {0x17820, {0, 0, 0, 240, 0, 240}},
        {0x17824, {0, 0, 0, 1, 0, 1}},
        {0x17828, {0, 0, 0, 27315, 0, 27315}},
        {0x1782C, {0, 0, 0, 37315, 0, 37315}},
        {0x17830, {0, 0, 0, 10, 0, 10}},
        // A sample of the values all models share.
        {0xB048, {800000, 800000, 800000, 800000, 800000, 800000}},
        {0xC028, {0x820C0001, 0x820C0001, 0x820C0001, 0x820C0001, 0x820C0001, 0x820C0001}},
        {0x11248, {0x80000007, 0x80000007, 0x80000007, 0x80000007, 0x80000007, 0x80000007}},
        {0x11220, {30, 30, 30, 30, 30, 30}},
        {0x12254, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}},
        {0x12284, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}},
        {0x12288, {0, 0, 0, 0, 0, 0}},
        {0x1228C, {100, 100, 100, 100, 100, 100}},
        {0x12290, {400, 400, 400, 400, 400, 400}},
        {0x19200, {512, 512, 512, 512, 512, 512}},
    };
    for (int column = 0; column < 6; ++column) {
        std::unique_ptr<RegisterMap> map = createRegisterMap(models[column], 0);
        // The rows below dereference the map, so a null one has to end the test here.
        ASSERT_TRUE(map) << models[column];
        for (const Row& row : rows)
            EXPECT_EQ(map->getValue(row.address), row.value[column])
                << "model " << models[column] << " register 0x" << std::hex << row.address;
        // The server name is already in the image as created; loadDeviceInfo has not run at this
        // point.
        EXPECT_EQ(textAt(*map, REG_NTP_SERVER, 256), kDefaultNtpServer);
    }
    // T lies between S and U but is no model: an unknown letter gives a null pointer, not some
    // default map.
    EXPECT_FALSE(createRegisterMap('T', 0));
}

TEST_F(ModelRegisterMapsTest, ResetRestoresTheFactoryImage)
{
    std::unique_ptr<RegisterMap> map = createRegisterMap('R', 0);
    // On R, 0x11014 has the factory value 1600 and 0x20000 goes back to 0, so the pair shows both
    // a default returning and a stray write being cleared.
    map->setValue(0x11014, 1);
    map->setValue(0x20000, 99);
    map->resetToDefaults();
    EXPECT_EQ(map->getValue(0x11014), 1600u);
    EXPECT_EQ(map->getValue(0x20000), 0u);
    // The serial number comes from the network address, not from the model's defaults, and must
    // still be there after a reset.
    EXPECT_EQ(textAt(*map, REG_SERIAL_NUMBER, 16), "Q5SEAB0C");
}

TEST_F(ModelRegisterMapsTest, ModelNameDependsOnVariant)
{
    struct Case {
        char model;
        int variant;
        const char* name;
    };
    // On P and Q, 128 adds -E to the name of variant 0. On P, 0x20 and -1 leave the name empty,
    // while R at 0x20 and U at -1 still have one, so a variant that is unknown to one model can be
    // fine for another.
    const Case cases[] = {
        {'P', 0, "Vk7-42QX"},
        {'P', 128, "Vk7-42QX-E"},
        {'P', 0x20, ""},
        {'P', -1, ""},
        {'Q', 0, "Vk7Z-42QX-16K250"},
        {'Q', 128, "Vk7Z-42QX-16K250-E"},
        {'R', 0x20, "Vorkan7-42Q-DUAL-GigEVision"},
        {'S', 128, "Vorkan7-42Q-DUAL-ONVIF"},
        {'U', -1, "Vk7JQ-42QX-GEV"},
        {'V', 0, "Vk7JQ-42QX-ONVIF"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<RegisterMap> map = createRegisterMap(c.model, c.variant);
        map->loadDeviceInfo();
        EXPECT_EQ(textAt(*map, REG_MODEL_NAME, 32), c.name) << c.model << " " << c.variant;
        // From here on the texts are the same in all the cases, even where the model name is
        // empty.
        EXPECT_EQ(textAt(*map, REG_FIRMWARE_VERSION, 32), "1.5.11");
        EXPECT_EQ(textAt(*map, REG_SENSOR_NAME, 64), "TELEDYNE E2V EMERALD 8M9 [EV2S8M9]");
        EXPECT_EQ(textAt(*map, REG_DEVICE_ID, 64), "MARQUEL_DEV00000");
        EXPECT_EQ(textAt(*map, REG_SERVER_STRING, 64),
                  "LinuxAmba/4.9, UPnP/1.0, MARQUEL NETWORK CAMERA/1.0");
    }
}

TEST_F(ModelRegisterMapsTest, ArchiveLocationNamesTheModelsArchive)
{
    struct Case {
        char model;
        const char* file;
    };
    // R shares its archive with U, and S with V, so the six rows name four files.
    const Case cases[] = {
        {'P', "MARQUEL_VORKAN7-42Q.zip"},     {'Q', "MARQUEL_VORKAN7-ZOOM-42Q.zip"},
        {'R', "MARQUEL_VORKAN7-DUAL-YUV.zip"}, {'S', "MARQUEL_VORKAN7-DUAL-ONVIF.zip"},
        {'U', "MARQUEL_VORKAN7-DUAL-YUV.zip"}, {'V', "MARQUEL_VORKAN7-DUAL-ONVIF.zip"},
    };
    // All the archives exist before the first map loads, so a model that picked another's file
    // would show it in its URL.
    for (const Case& c : cases)
        m_root.write(std::string("/root/") + c.file, std::string(123456, 'z'));
    for (const Case& c : cases) {
        std::unique_ptr<RegisterMap> map = createRegisterMap(c.model, 0);
        map->loadDeviceInfo();
        // After the file name come the window's address and length, in hexadecimal without a
        // prefix: 123456 bytes are 1e240.
        EXPECT_EQ(textAt(*map, REG_XML_URL, 512), std::string("local:") + c.file + ";40000000;1e240");
        // Loading again replaces the window rather than adding a second one.
        map->loadDeviceInfo();
        // Had the second load appended its archive, the size would be 246912.
        EXPECT_EQ(map->xmlSize(), 123456u);
    }
}

TEST_F(ModelRegisterMapsTest, MissingArchiveLeavesWindowEmpty)
{
    std::unique_ptr<RegisterMap> single = createRegisterMap('P', 0);
    // The count of 6 takes in the terminating zero. With a text in place beforehand, a cleared
    // field can be told from one left alone.
    single->writeBytes(REG_XML_URL, "stale", 6);
    single->writeBytes(REG_XML_URL_2, "stale", 6);
    single->loadDeviceInfo();
    EXPECT_EQ(textAt(*single, REG_XML_URL, 512), "") << "cleared on the single-sensor models";
    EXPECT_EQ(textAt(*single, REG_XML_URL_2, 512), "");
    uint8_t byte;
    // Without an archive the window has no bytes, so even its first address is refused.
    EXPECT_EQ(single->readBytes(RegisterMap::kWindowBase, &byte, 1), -1);

    std::unique_ptr<RegisterMap> dual = createRegisterMap('R', 0);
    dual->writeBytes(REG_XML_URL, "stale", 6);
    // No archive is found here either, yet the old URL survives, so an empty URL is no general
    // sign of a missing archive.
    dual->loadDeviceInfo();
    EXPECT_EQ(textAt(*dual, REG_XML_URL, 512), "stale") << "kept as it was on the dual models";
}

} // namespace
