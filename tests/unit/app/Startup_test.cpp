// Model selection, the command line and the web server's configuration.
#include "accounts/UserManager.h"
#include "app/Startup.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Feeds argument lists, MAC address files and an absent or existing nginx configuration to the
// startup code, and compares the resulting options or file content with fixed expectations. The
// command line goes through a helper that builds an argv from strings; the other tests place their
// input in a temporary root, which must exist before the startup function runs. The written
// configuration is checked for its size, its main routes and finally its digest.
int parse(std::vector<std::string> args, startup::Options& options)
{
    // The program name takes index 0, as in a real argv. The list is taken by value, so the
    // pointers collected below stay valid and writable for the whole call.
    args.insert(args.begin(), "dexmoreld2");
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    return startup::parseCommandLine(static_cast<int>(argv.size()), argv.data(), options);
}

TEST(CommandLine, OptionsActInOrder)
{
    struct Case {
        std::vector<std::string> args;
        int exitStatus;
        int model;
        int hdmi;
    };
    // Status -1 means startup goes on, 0 that an option ended it. Options before the ending one
    // keep their effect: "--hdmi --help" leaves hdmi at 1. Those after it have none:
    // "--set-mac-address" returns before "--model Vorkan7" could turn 'Q' into 'P'.
    const Case cases[] = {
        {{}, -1, 'Q', 0},
        {{"--model", "Vorkan7-DUAL-GEV"}, -1, 'R', 0},
        {{"-m", "Vorkan7-JQ-ONVIF", "--hdmi"}, -1, 'V', 1},
        {{"--model", "Vorkan7-ZOOM"}, -1, 'Q', 0},
        // An unknown name is no model and is read as an argument of its own.
        {{"--model", "Nope", "--hdmi"}, -1, 'Q', 1},
        {{"--model", "--help"}, 0, 'Q', 0},
        {{"--hdmi", "--model"}, -1, 'Q', 1},
        {{"--hdmi", "--help"}, 0, 'Q', 1},
        {{"-v"}, 0, 'Q', 0},
        {{"--set-mac-address", "--model", "Vorkan7"}, 0, 'Q', 0},
        {{"whatever", "-m", "Vorkan7"}, -1, 'P', 0},
    };
    for (const Case& c : cases) {
        startup::Options options;
        // A preset model shows whether an argument list without a usable model name leaves the
        // earlier choice alone.
        options.modelCode = 'Q';
        EXPECT_EQ(parse(c.args, options), c.exitStatus);
        EXPECT_EQ(options.modelCode, c.model);
        EXPECT_EQ(options.hdmi, c.hdmi);
    }
}

TEST(ModelFromMac, SecondOctetIsTheModelThirdTheVariant)
{
    TempRoot root;
    struct Case {
        const char* content;
        int model;
        int variant;
    };
    // The second octet is the model letter's character code: 0x51 is 'Q', 0x50 is 'P', 0x52 is
    // 'R'. The variant keeps the upper half of the third octet, so 0x83 gives 0x80 and 0x2f gives
    // 0x20. An address cut off after two octets yields no model either, although its second octet
    // is there.
    const Case cases[] = {
        {"00:51:83:10:ab:0c\n", 'Q', 0x80},
        {"00:50:00:10:ab:0c\n", 'P', 0},
        {"00:52:2f:10:ab:0c", 'R', 0x20},
        {"garbage\n", 0, -1},
        {"00:51\n", 0, -1},
    };
    for (const Case& c : cases) {
        root.write("/sys/class/net/eth0/address", c.content);
        startup::Options options;
        startup::readModelFromMac(options);
        EXPECT_EQ(options.modelCode, c.model) << c.content;
        EXPECT_EQ(options.variant, c.variant) << c.content;
    }
    ::unlink(root.file("/sys/class/net/eth0/address").c_str());
    startup::Options options;
    startup::readModelFromMac(options);
    EXPECT_EQ(options.modelCode, 0);
    EXPECT_EQ(options.variant, -1);
}

TEST(WebServer, WritesTheTemplateOnlyWhenMissing)
{
    TempRoot root;
    startup::loadWebServer();
    const std::string written = root.read("/etc/nginx/nginx.conf");
    EXPECT_EQ(written.size(), 1576u);
    EXPECT_EQ(written, startup::kNginxTemplate);
    EXPECT_EQ(written.back(), '\n');

    // Any existing file counts as the administrator's own, even this single line, and must survive
    // the second call.
    root.write("/etc/nginx/nginx.conf", "user www;\n");
    startup::loadWebServer();
    EXPECT_EQ(root.read("/etc/nginx/nginx.conf"), "user www;\n");
}

TEST(WebServer, TheTemplateRoutesEachPathToItsServer)
{
    TempRoot root;
    startup::loadWebServer();
    std::istringstream file(root.read("/etc/nginx/nginx.conf"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    // Must stop the test on a mismatch, since the lines are indexed below up to number 53.
    ASSERT_EQ(lines.size(), 65u);
    // The lines that say where the web server listens and where each path goes, at their
    // places in the file.
    struct Line {
        size_t number;   // from 1
        const char* text;
    };
    const Line routes[] = {
        {32, "        listen       80 default_server;"},
        {35, "        root         /webSvr/web;"},
        {41, "        location / {"},
        {43, "            fastcgi_pass 127.0.0.1:8001;"},
        {47, "        location /datas/ {"},
        {48, "            root /root/datas/;"},
        {52, "        location /onvif/ {"},
        {53, "            fastcgi_pass 127.0.0.1:8000;"},
    };
    for (const Line& route : routes)
        EXPECT_EQ(lines[route.number - 1], route.text) << "line " << route.number;

    // Every other byte as well.
    const std::string written = root.read("/etc/nginx/nginx.conf");
    // The eight lines above give a readable message when a route changes; the digest catches a
    // change anywhere else in the file.
    char digest[kDigestTextSize];
    ASSERT_EQ(UserManager::sha512Hex(written.data(), written.size(), digest), 0);
    EXPECT_STREQ(digest, "b8efbe3ecf57908d15321daa7e66c9acfe5288a6f0d860702652059eed7cdb13"
                         "6fd672e6bc0ca0d09a4884228c99a64335f1820fbe8eb12e5e8ad4886a37c566");
}

} // namespace
