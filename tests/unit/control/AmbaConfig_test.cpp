// The exact vendor-tool command lines of video input, encoder start-up and streams.
#include "control/AmbaConfig.h"
#include "support/CommandRecorder.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

namespace {

using Lines = std::vector<std::string>;

// The command lists come from AmbaConfig's constructor: the test calls nothing on `config`, it
// only compares what was recorded once the object exists. The cases vary the second byte of the
// address: 52 and 55 add the `-x 20` line, 53 replaces the sensor start-up with `--na` and two
// modprobe calls, and text that is no address gives the same commands as 50.
TEST(AmbaConfigInput, BringUpDependsOnTheMacsModel)
{
    struct Case {
        const char* mac;
        Lines commands;
    };
    const Case cases[] = {
        {"00:50:00:10:ab:0c\n",
         {"/usr/local/bin/test_vin -x 21 -v 0x00", "/usr/local/bin/test_vin -x 22 -v 0x00",
          "init.sh --imx226"}},
        {"00:52:00:10:ab:0c\n",
         {"/usr/local/bin/test_vin -x 21 -v 0x00", "/usr/local/bin/test_vin -x 22 -v 0x00",
          "/usr/local/bin/test_vin -x 20 -v 0x00", "init.sh --imx226"}},
        {"00:55:00:10:ab:0c\n",
         {"/usr/local/bin/test_vin -x 21 -v 0x00", "/usr/local/bin/test_vin -x 22 -v 0x00",
          "/usr/local/bin/test_vin -x 20 -v 0x00", "init.sh --imx226"}},
        {"00:53:00:10:ab:0c\n",
         {"/usr/local/bin/test_vin -x 21 -v 0x00", "/usr/local/bin/test_vin -x 22 -v 0x00",
          "init.sh --na", "/sbin/modprobe imx226",
          "/sbin/modprobe ambdd video_type=2 video_mode=65533 cap_cap_w=320 cap_cap_h=240 "
          "video_phase=3 video_yuv_mode=3 video_fps=17066667 intf_id=2"}},
        {"unreadable\n",
         {"/usr/local/bin/test_vin -x 21 -v 0x00", "/usr/local/bin/test_vin -x 22 -v 0x00",
          "init.sh --imx226"}},
    };
    TempRoot root;
    for (const Case& c : cases) {
        // The constructor takes the model from this file, so the address has to be written before
        // `config` is declared; each pass overwrites the previous one.
        root.write("/sys/class/net/eth0/address", c.mac);
        // Declared before `config`, because a recorder created afterwards would miss the
        // constructor's commands. A fresh one per case starts with an empty list.
        CommandRecorder recorder;
        AmbaConfig config;
        EXPECT_EQ(recorder.lines(), c.commands) << c.mac;
    }
}

class AmbaConfigStreams : public ::testing::Test {
protected:
    // Gives three streams different settings so that one command line covers several branches,
    // then clears the recorder last, so a test sees only the commands it causes itself.
    void SetUp() override
    {
        m_config.setModel('P', 0);
        m_config.initEncoder();
        StreamConfig& a = m_config.stream(0);
        // The offset centres the picture in its source: (4096 - 1920) / 2 = 1088 and (2160 - 1080)
        // / 2 = 540. Rate mode 1 comes out as `cbr` with the 8000000 bitrate.
        a = StreamConfig{true, 0x1000, 1, 4096, 2160, 1, 1088, 540, 1920, 1080, 1, 1, 1, 8000000, 0, 0};
        StreamConfig& b = m_config.stream(1);
        // A source size of 0x0 makes the buffer take the encoded size, 720x480. Rate mode 2 comes
        // out as `vbr` with the last two values as its range, 100~200.
        b = StreamConfig{true, 1, 4, 0, 0, 1, 0, 0, 720, 480, 30, 30, 2, 0, 100, 200};
        StreamConfig& c = m_config.stream(2);
        // Disabled, yet setupStreams() still configures it; only startStreams() leaves it out.
        // Decimation 2 halves 4096x2160 to a 2048x1080 buffer, and rate mode 0 adds no `--bc`
        // option.
        c = StreamConfig{false, 0x1000, 1, 4096, 2160, 2, 0, 0, 1920, 1080, 1, 30, 0, 0, 0, 0};
        m_recorder.clear();
    }
    // The stream command is the last one setupStreams() issues, after the stop and idle commands.
    // With nothing recorded the result is an empty string, since back() on an empty vector is
    // undefined.
    std::string streamCommand()
    {
        const Lines lines = m_recorder.lines();
        return lines.empty() ? std::string() : lines.back();
    }

    // The order of these members matters: the root must exist before AmbaConfig's constructor
    // reads files, and the recorder comes last, so the constructor's commands are not recorded.
    TempRoot m_root;
    AmbaConfig m_config;
    CommandRecorder m_recorder;
};

TEST_F(AmbaConfigStreams, SetupBuildsTheWholeStreamCommand)
{
    m_config.setupStreams();
    const Lines lines = m_recorder.lines();
    // Fatal on purpose: the lines below index into the list.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "/usr/local/bin/test_encode --stop-multi 0~3");
    EXPECT_EQ(lines[1], "test_encode --idle");
    EXPECT_EQ(lines[2],
              "/usr/local/bin/test_encode"
              " -X --bmaxsize 4096x2160 --bsize 4096x2160 -A --smaxsize 1920x1080 --frame-factor 1/1"
              " --offset 1088x540 -h 1920x1080 -b 0  --long-start-code 1 --bc cbr --bitrate 8000000 "
              " -Y --bmaxsize 720x480 --bsize 720x480 -B --smaxsize 720x480 --frame-factor 30/30"
              " -m 720x480 -b 1 --long-start-code 1 --bc vbr --vbr-bitrate 100~200 "
              " -J --bmaxsize 2048x1080 --bsize 2048x1080 --btype enc -C --smaxsize 1920x1080"
              " --frame-factor 1/30 --offset 0x0 -h 1920x1080 --long-start-code 1 -b 2 ");
}

TEST_F(AmbaConfigStreams, GeometryEdgeCases)
{
    StreamConfig& a = m_config.stream(0);
    // 4000 / 3 is 1333, which is cut down to 1328, a multiple of 16; the height, 2160 / 3 = 720,
    // needs no cut.
    a.sourceWidth = 4000;
    a.decimation = 3;
    a.encodeType = 2;
    // Type 0 selects no codec letter of its own, so the `-H` that type 2 gave stream A carries
    // over to B.
    m_config.stream(1).encodeType = 0;
    m_config.stream(2).encodeType = AmbaConfig::kEncodeTypePreview;
    // A zero decimation yields a 0x0 buffer instead of a division by zero. The preview type also
    // drops the frame factor and start-code options from this stream.
    m_config.stream(2).decimation = 0;
    m_config.setupStreams();
    const std::string command = streamCommand();
    EXPECT_NE(command.find(" -X --bmaxsize 1328x720 --bsize 1328x720 "), std::string::npos) << command;
    EXPECT_NE(command.find(" -H 720x480 -b 1 "), std::string::npos) << "B keeps A's letter";
    EXPECT_NE(command.find(" -J --bmaxsize 0x0 --bsize 0x0 --btype prev -C --smaxsize 1920x1080  "
                           "--offset 0x0 -H 1920x1080 -b 2 "),
              std::string::npos)
        << command;
}

TEST_F(AmbaConfigStreams, StartAndSingleSettings)
{
    // With C already disabled by SetUp(), only A and B get a `-e` command.
    m_config.stream(3).enable = false;
    m_config.startStreams();
    m_config.setQuality(1, 80);
    // Out-of-range indexes are treated differently: quality for stream 7 still goes out, with a
    // bare `-` where the letter belongs, while the frame factor for stream 4 below issues no
    // command.
    m_config.setQuality(7, 80);
    m_config.setFrameFactor(2, 1, 2);
    m_config.setFrameFactor(4, 1, 2);
    // All zeros still set a rate: the command becomes `vbr` with an upper bound of 50000000 in
    // place of the zero maximum.
    m_config.setRateControl(0, 0, 0, 0, 0);
    m_config.setRateControl(3, 2, 0, 10, 20);
    m_config.stopStreams();
    EXPECT_EQ(m_recorder.lines(), (Lines{
                                      "/usr/local/bin/test_encode -A -e",
                                      "/usr/local/bin/test_encode -B -e",
                                      "/usr/local/bin/test_encode -B --quality 80",
                                      "/usr/local/bin/test_encode - --quality 80",
                                      "/usr/local/bin/test_encode -C --frame-factor 1/2",
                                      "/usr/local/bin/test_encode -A --bc vbr --vbr-bitrate 0~50000000",
                                      "/usr/local/bin/test_encode -D --bc vbr --vbr-bitrate 10~20",
                                      "/usr/local/bin/test_encode --stop-multi 0~3",
                                  }));
    // The setter also stores the values in the stream's configuration, besides issuing the
    // command.
    EXPECT_EQ(m_config.stream(3).vbrMaximum, 20);
}

TEST_F(AmbaConfigStreams, MultiChannelModelUsesTheGenericTool)
{
    m_config.setModel('S', 0);
    m_config.initMultiChannel();
    EXPECT_TRUE(m_config.multiChannelMode());
    // Picture-in-picture moves A from buffer 0 to 2 and B from 4 to 3, and appends a C stream on
    // buffer 4. That C has a fixed 720x480 size at 15/30 and ignores the 1920x1080 set in
    // stream(2).
    for (bool pip : {false, true}) {
        m_recorder.clear();
        m_config.setPipEnabled(pip);
        m_config.setupStreams();
        const Lines lines = m_recorder.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "/usr/local/bin/test_encode_generic --stop-multi 0~3");
        EXPECT_EQ(lines[1],
                  std::string("/usr/local/bin/test_encode_generic -A --smaxsize 1920x1080 "
                              "--frame-factor 1/1 -h 1920x1080 -b ") +
                      (pip ? "2" : "0") +
                      "  --long-start-code 1 --bc cbr --bitrate 8000000  -B --smaxsize 720x480 "
                      "--frame-factor 30/30 -m 720x480 -b " +
                      (pip ? "3" : "4") + " --long-start-code 1 --bc vbr --vbr-bitrate 100~200 " +
                      (pip ? " -C --smaxsize 720x480 --frame-factor 15/30 -h 720x480 -b 4" : ""));
    }
}

} // namespace
