#pragma once
#include <array>
#include <cstdint>
#include <string>

// Name-based UUIDs (RFC 4122 version 5, SHA-1): the same namespace and name always give
// the same UUID, so descriptions rebuilt from the same sources carry the same GUIDs.
using Uuid = std::array<uint8_t, 16>;

Uuid nameUuid(const Uuid& nameSpace, const std::string& name);

// Canonical text form, lower-case hex in 8-4-4-4-12 groups.
std::string uuidText(const Uuid& uuid);
