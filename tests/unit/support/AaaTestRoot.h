// A camera root with the AAA thread's files: the driver node and the colour-correction
// data under /etc/idsp, zero-filled at the sizes the preparation reads; fresh simulated
// driver, image library and netlink driver.
#pragma once

#include "aaa/AaaSession.h"
#include "sim/IavControl.h"
#include "sim/ImageLibControl.h"
#include "sim/NetlinkDriver.h"
#include "support/TempRoot.h"

#include <string>
#include <sys/stat.h>

inline void writeColorCorrectionFiles(const TempRoot& root)
{
    ::mkdir(root.file("/etc/idsp").c_str(), 0755);
    ::mkdir(root.file("/etc/idsp/sensors").c_str(), 0755);
    const std::string reg(kImgColorCorrectionRegSize, '\0');
    const std::string table(kImgColorCorrection3dSize, '\0');
    root.write("/etc/idsp/reg.bin", reg);
    root.write("/etc/idsp/yuv_input_reg.bin", reg);
    root.write("/etc/idsp/sensors/yuv_input_3D.bin", table);
    for (int i = 1; i <= 4; ++i) {
        const std::string base = "/etc/idsp/sensors/imx226_0" + std::to_string(i);
        root.write(base + "_3D.bin", table);
        root.write(base + "_3D_hdr.bin", table);
    }
}

inline void resetAaaSimulation()
{
    sim::IavControl::reset();
    sim::ImageLibControl::reset();
    sim::NetlinkDriver::instance().reset();
    aaa::resetSessionForTest();
    aaa::setTuningThreadStarter(nullptr);
}

// The image library's calls of `function`, as "key=value" argument texts.
inline size_t countCalls(const std::string& function)
{
    return sim::ImageLibControl::calls(function).size();
}
