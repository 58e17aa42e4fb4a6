// The six camera models' register maps: factory defaults and device information.
#pragma once

#include "registers/RegisterMap.h"

#include <memory>

// What tells one model's map from another's.
struct ModelProfile {
    char code;
    int column;                 // the model's column in the per-model defaults table
    const char* modelName;      // variant 0; every variant for models without "-E" names
    const char* modelNameE;     // variant 128, or nullptr when the model has no "-E" name
    const char* archivePath;    // GenICam description archive on the camera
    const char* windowName;     // the archive's name in REG_XML_URL
};

class RegisterMap_Vorkan7 : public RegisterMap {
public:
    explicit RegisterMap_Vorkan7(int variant);
    void resetToDefaults() override;
    void loadDeviceInfo() override;
};

class RegisterMap_Vorkan7_ZOOM : public RegisterMap {
public:
    explicit RegisterMap_Vorkan7_ZOOM(int variant);
    void resetToDefaults() override;
    void loadDeviceInfo() override;
};

class RegisterMap_Vorkan7_DUAL_GEV : public RegisterMap {
public:
    explicit RegisterMap_Vorkan7_DUAL_GEV(int variant);
    void resetToDefaults() override;
    void loadDeviceInfo() override;
};

class RegisterMap_Vorkan7_DUAL_ONVIF : public RegisterMap {
public:
    explicit RegisterMap_Vorkan7_DUAL_ONVIF(int variant);
    void resetToDefaults() override;
    void loadDeviceInfo() override;
};

class RegisterMap_Vorkan7_JQ_GEV : public RegisterMap {
public:
    explicit RegisterMap_Vorkan7_JQ_GEV(int variant);
    void resetToDefaults() override;
    void loadDeviceInfo() override;
};

class RegisterMap_Vorkan7_JQ_ONVIF : public RegisterMap {
public:
    explicit RegisterMap_Vorkan7_JQ_ONVIF(int variant);
    void resetToDefaults() override;
    void loadDeviceInfo() override;
};

// The map of a model code, or nullptr for a code that names no model.
std::unique_ptr<RegisterMap> createRegisterMap(int modelCode, int variant);

// The profile of a model code, or nullptr.
const ModelProfile* findModelProfile(int modelCode);

// The default NTP server written at factory reset.
constexpr const char* kDefaultNtpServer = "pool.ntp.org";
