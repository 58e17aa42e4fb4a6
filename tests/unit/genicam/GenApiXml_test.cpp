// The GenICam description builder: text that reaches the XML only as escaped markup, and
// GUIDs that are name-based RFC 4122 UUIDs, stable for the same content.
#include "GenApiXml.h"
#include "NameUuid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// The namespaces RFC 4122 defines (appendix C).
constexpr Uuid kNamespaceDns = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
constexpr Uuid kNamespaceUrl = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
constexpr Uuid kNamespaceOid = {0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1,
                                0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
constexpr Uuid kNamespaceX500 = {0x6b, 0xa7, 0xb8, 0x14, 0x9d, 0xad, 0x11, 0xd1,
                                 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

TEST(NameUuid, MatchesKnownVersion5Values)
{
    // The raw SHA-1 bytes of these names hold other version nibbles (4, 5, d, 3) and other
    // variant bits (01, 10, 00) in the places the UUID overwrites.
    const struct {
        const Uuid& nameSpace;
        const char* name;
        const char* uuid;
    } cases[] = {
        {kNamespaceDns, "www.example.com", "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
        {kNamespaceDns, "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
        {kNamespaceUrl, "http://www.genicam.org/", "d7ea4a4b-af16-5932-b847-62564de7c950"},
        {kNamespaceOid, "", "0a68eb57-c88a-5f34-9e9d-27f85e68af4f"},
        {kNamespaceX500, "cn=Vorkan7", "39cd681e-c54a-5716-81c2-496b710fb0a9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(uuidText(nameUuid(c.nameSpace, c.name)), c.uuid);
    }
}

TEST(GenApiXmlEscape, MarkupCharactersBecomeEntityReferences)
{
    const struct {
        const char* text;
        const char* escaped;
    } cases[] = {
        {"", ""},
        {"Digital I/O Control", "Digital I/O Control"},
        {"&", "&amp;"},
        {"<", "&lt;"},
        {">", "&gt;"},
        {"\"", "&quot;"},
        {"'", "&apos;"},
        {"a<b && c>'d'", "a&lt;b &amp;&amp; c&gt;&apos;d&apos;"},
        {"&amp;", "&amp;amp;"},              // text, not markup: escaped again
        {"Gr\xc3\xbc\xc3\x9f" "e", "Gr\xc3\xbc\xc3\x9f" "e"},  // UTF-8 passes through
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(xmlEscape(c.text), c.escaped);
    }
}

// The canonical text of an RFC 4122 version-5 UUID.
bool isVersion5Text(const std::string& text)
{
    if (text.size() != 36 || text[14] != '5' || std::string("89ab").find(text[19]) == std::string::npos)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f');
        if (dash ? text[i] != '-' : !hex)
            return false;
    }
    return true;
}

bool opensEntityReference(const std::string& xml, size_t at)
{
    for (const char* reference : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"}) {
        if (xml.compare(at, std::strlen(reference), reference) == 0)
            return true;
    }
    return false;
}

std::string attribute(const std::string& xml, const std::string& name)
{
    const std::string key = "\t" + name + "=\"";
    const size_t start = xml.find(key);
    if (start == std::string::npos)
        return std::string();
    const size_t end = xml.find('"', start + key.size());
    return xml.substr(start + key.size(), end - start - key.size());
}

std::string build(const ArchiveInfo& archive)
{
    std::string xml;
    std::string error;
    EXPECT_EQ(buildGenApiXml(archive, xml, error), 0) << error;
    return xml;
}

TEST(GenApiXmlDescription, ArchiveTextsAreEscapedWhereverTheyAppear)
{
    const ArchiveInfo archive{"Stem&<'>\"", "Model <\"A&B\"> 'x'", "Tip: a<b & \"c\" 'd' >e", 0};
    const std::string xml = build(archive);
    EXPECT_EQ(attribute(xml, "ModelName"), "Model &lt;&quot;A&amp;B&quot;&gt; &apos;x&apos;");
    EXPECT_EQ(attribute(xml, "ToolTip"), "Tip: a&lt;b &amp; &quot;c&quot; &apos;d&apos; &gt;e");
    for (const char* raw : {archive.fileStem, archive.modelName, archive.toolTip, "'"}) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(xml.find(raw), std::string::npos);
    }
    // Every ampersand in the document opens one of the five entity references.
    for (size_t at = xml.find('&'); at != std::string::npos; at = xml.find('&', at + 1)) {
        EXPECT_TRUE(opensEntityReference(xml, at)) << xml.substr(at, 16);
    }
}

TEST(GenApiXmlDescription, GuidsAreVersion5AndFollowTheirInputs)
{
    const ArchiveInfo& shipped = kArchives[0];
    const std::string xml = build(shipped);
    const std::string product = attribute(xml, "ProductGuid");
    const std::string version = attribute(xml, "VersionGuid");
    EXPECT_TRUE(isVersion5Text(product)) << product;
    EXPECT_TRUE(isVersion5Text(version)) << version;
    EXPECT_NE(product, version);

    EXPECT_EQ(build(shipped), xml) << "a rebuild gives the same description";

    // Another text of the same product: same product, new version.
    ArchiveInfo retitled = shipped;
    retitled.toolTip = "another tool tip";
    const std::string changed = build(retitled);
    EXPECT_EQ(attribute(changed, "ProductGuid"), product);
    EXPECT_NE(attribute(changed, "VersionGuid"), version);

    for (int i = 1; i < kArchiveCount; ++i) {
        SCOPED_TRACE(kArchives[i].fileStem);
        const std::string other = build(kArchives[i]);
        EXPECT_NE(attribute(other, "ProductGuid"), product);
        EXPECT_NE(attribute(other, "VersionGuid"), version);
    }
}

// The text of the first `tag` element inside the node named `name`.
std::string nodeElement(const std::string& xml, const std::string& name, const std::string& tag)
{
    const size_t node = xml.find("Name=\"" + name + "\"");
    if (node == std::string::npos)
        return std::string();
    const size_t end = xml.find("\n\t</", node);
    size_t start = xml.find("<" + tag + ">", node);
    const size_t withAttributes = xml.find("<" + tag + " ", node);
    start = std::min(start, withAttributes);
    if (start == std::string::npos || start > end)
        return std::string();
    const size_t value = xml.find('>', start) + 1;
    return xml.substr(value, xml.find("</" + tag + ">", value) - value);
}

// Stream 1's geometry is written only in the free region: the features say so with the
// standard lock, evaluated from the resolution code.
TEST(GenApiXmlDescription, GeometryIsLockedUnlessTheResolutionIsTheFreeRegion)
{
    const std::string xml = build(kArchives[0]);
    for (const char* feature : {"Width", "Height", "OffsetX", "OffsetY"}) {
        SCOPED_TRACE(feature);
        const std::string lock = nodeElement(xml, feature, "pIsLocked");
        ASSERT_FALSE(lock.empty());
        const std::string code = nodeElement(xml, lock, "pVariable");
        EXPECT_EQ(nodeElement(xml, lock, "Formula"), "CODE &lt;&gt; 1073741824");
        EXPECT_EQ(nodeElement(xml, code, "Address"), "0x11000");
        EXPECT_EQ(nodeElement(xml, code, "AccessMode"), "RO");
        // The lock comes before the value, where the schema places it.
        EXPECT_LT(xml.find("<pIsLocked>", xml.find("Name=\"" + std::string(feature) + "\"")),
                  xml.find("<pValue>", xml.find("Name=\"" + std::string(feature) + "\"")));
    }
    EXPECT_EQ(nodeElement(xml, "PixelFormat", "pIsLocked"), "");
}

} // namespace
