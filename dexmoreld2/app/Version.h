// The firmware's version and build date: printed at start, served as REG_FIRMWARE_VERSION.
#pragma once

constexpr const char* kFirmwareVersion = "1.5.11";
constexpr const char* kFirmwareBuildDate = "2024-01-30 13:22:21";
