// The camera-register image (0xA000 to 0x29FFF) and the read-only GenICam window.
//
// The map gives no meaning to any register: model subclasses write factory defaults and
// device information, the device service object's hooks and actions do the rest. Every
// access is bounds-checked in 64-bit arithmetic and serialised by one mutex, because the
// pipe, GVCP, capture, 3A and lens threads all use the same map.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

struct ModelProfile;

class RegisterMap {
public:
    static constexpr uint32_t kCameraBase = 0xA000;
    static constexpr uint32_t kCameraEnd = 0x2A000;
    static constexpr uint32_t kImageSize = kCameraEnd - kCameraBase;
    static constexpr uint32_t kWindowBase = 0x40000000;
    // The window reads zeros for this many bytes past the archive: hosts round the last
    // piece of the file up and may read a little beyond its end.
    static constexpr uint32_t kWindowPadding = 0xA000;

    RegisterMap();
    virtual ~RegisterMap();
    RegisterMap(const RegisterMap&) = delete;
    RegisterMap& operator=(const RegisterMap&) = delete;

    // Clears the image and writes the model's factory values.
    virtual void resetToDefaults() {}
    // Writes the identity texts and loads the model's GenICam archive into the window.
    virtual void loadDeviceInfo() {}

    int readBytes(uint32_t address, void* destination, uint32_t length) const;
    int writeBytes(uint32_t address, const void* source, uint32_t length);
    // 0xFFFFFFFF when out of range (indistinguishable from a stored 0xFFFFFFFF).
    uint32_t getValue(uint32_t address) const;
    int setValue(uint32_t address, uint32_t value);

    // Camera paths (resolved under the camera root). loadFile replaces the image from a
    // saved one but always keeps this camera's serial number.
    int loadFile(const char* path);
    int saveFile(const char* path) const;

    uint32_t variant() const { return m_variant; }
    uint32_t xmlSize() const;

protected:
    // Shared bodies of the model subclasses' slots.
    void resetForModel(const ModelProfile& model);
    void loadDeviceInfoForModel(const ModelProfile& model);

    void writeSerialNumber();
    void writeText(uint32_t address, const char* text);
    void fill(uint32_t address, uint8_t value, uint32_t length);

    uint32_t m_variant = 0;

private:
    static bool inCameraRange(uint32_t address, uint32_t length);
    int loadArchive(const char* path);

    mutable std::mutex m_mutex;
    std::unique_ptr<uint8_t[]> m_data;
    std::unique_ptr<uint8_t[]> m_xmlData;
    uint32_t m_xmlSize = 0;
};
