// AAA preparation: the VIN channels as the driver describes them, the image library set
// up for them, and the tuning data loaded (built-in tables, image settings, colour
// correction under "/etc/idsp", AE tables, shutter limits, lens).
//
// The tables here are process-wide. They change only inside do_prepare_aaa, which holds
// the image library's gate exclusively (aaa/ImageLibGate.h); the DSP loop and the tuning
// server read them with the gate held shared.
#pragma once

#include "platform/Iav.h"
#include "platform/ImageLib.h"

#include <cstdint>
#include <string>

// The AAA-info and AGC answers of one channel, one 36-word table.
struct AaaInfoTable {
    platform::IavVinAaaInfo info;  // words 0 to 25
    platform::IavVinAgc agc;       // words 26 to 35
};
static_assert(sizeof(AaaInfoTable) == platform::kIavAaaTableSize, "AaaInfoTable size");

extern int g_vinChannelCount;
extern ImgChannelConfig g_channelConfig[kImgMaxChannels];
extern AaaInfoTable g_aaaInfo[kImgMaxChannels];
extern ImgDspContext g_imgDspContext;
// The adjustment tables each channel hands the library (empty unless on ISP pipeline 2).
extern ImgAdjPointerTable g_adjustmentTables[kImgMaxChannels];

// 0, or -1 after printing why; runs on the AAA thread, with g_aaaFd open.
int do_prepare_aaa();

namespace aaa {

// The model code the built-in tables follow (0: take it from the MAC address).
void setTuningModel(int modelCode);

// The image mode (channel configuration word 3) of an HDR mode, a VIN format word and a
// sensor id; -1 for a combination no sensor has.
int imageModeOf(uint32_t hdrMode, uint32_t format, uint32_t sensorId);

// The 3D colour-correction file `index` (1 to 4) of a channel, for the DSP's colour
// correction (`forDsp`) or for the adjustment library's four tables.
std::string threeDFileName(const ImgChannelConfig& config, uint32_t index, bool forDsp);

} // namespace aaa
