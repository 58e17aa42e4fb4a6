// The image library as a 3A start leaves it, for tests of the code that calls it: the
// simulated library initialised, its ISP prepared and 3A started, and the gate open;
// taken down again, and the gate shut, when the object ends.
#pragma once

#include "aaa/ImageLibGate.h"
#include "platform/ImageLib.h"
#include "sim/ImageLibControl.h"

#include <gtest/gtest.h>

class RunningImageLib {
public:
    static constexpr int kIavFd = 7;

    RunningImageLib()
    {
        aaa::ImageLibChange gate;
        ImgChannelConfig channels[kImgMaxChannels] = {};
        channels[0].hdrExposureCount = 1;
        EXPECT_EQ(img_config_vin_channel_num(1), 0);
        EXPECT_EQ(img_lib_init(), 0);
        EXPECT_EQ(img_config_pipeline(kIavFd, channels), 0);
        EXPECT_EQ(img_prepare_isp(kIavFd), 0);
        EXPECT_EQ(img_start_aaa(kIavFd), 0);
        gate.setState(aaa::ImageLibState::Running);
        sim::ImageLibControl::clearLog();
    }
    ~RunningImageLib()
    {
        aaa::ImageLibChange gate;
        img_stop_aaa();
        img_lib_deinit();
        gate.setState(aaa::ImageLibState::Down);
    }
    RunningImageLib(const RunningImageLib&) = delete;
    RunningImageLib& operator=(const RunningImageLib&) = delete;
};
