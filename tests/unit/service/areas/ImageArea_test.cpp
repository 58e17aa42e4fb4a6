// Image registers without a service: what their writes hand the image library.
#include "platform/ImageLib.h"
#include "registers/Registers.h"
#include "service/areas/RegisterActionsFixture.h"
#include "sim/ImageLibControl.h"

#include <gtest/gtest.h>

namespace {

using sim::ImageLibControl;

class ImageAreaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ImageLibControl::reset();
        ImgChannelConfig channels[kImgMaxChannels] = {};
        channels[0].hdrExposureCount = 1;
        ASSERT_EQ(img_config_vin_channel_num(1), 0);
        ASSERT_EQ(img_lib_init(), 0);
        ASSERT_EQ(img_config_pipeline(7, channels), 0);
        ASSERT_EQ(img_prepare_isp(7), 0);
        ASSERT_EQ(img_start_aaa(7), 0);
    }
    void TearDown() override { ImageLibControl::reset(); }
};

TEST_F(ImageAreaTest, AutomaticWhiteBalanceOffHandsTheDspTheCustomGains)
{
    struct Case {
        uint32_t value;
        uint32_t mode;
    };
    for (const Case& c : {Case{0, kImgAwbModeCustom}, Case{1, kImgAwbModeAuto}, Case{7, kImgAwbModeAuto},
                          Case{0, kImgAwbModeCustom}}) {
        SCOPED_TRACE(c.value);
        RegisterActionsFixture fixture;
        ASSERT_EQ(fixture.write(REG_AWB_AUTO, c.value), 0);
        EXPECT_EQ(fixture.word(REG_AWB_AUTO), c.value);
        const sim::ImageLibLiveState state = ImageLibControl::liveState();
        for (uint32_t channel = 0; channel < kImgMaxChannels; ++channel) {
            EXPECT_EQ(state.awbEnable[channel], 1u);
            EXPECT_EQ(state.awbMode[channel], c.mode);
        }
    }
}

} // namespace
