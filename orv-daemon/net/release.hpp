#pragma once
// Hex digests as the daemon writes them.

#include <span>
#include <string>

namespace orv::daemon {

// Two lowercase digits a byte, high nibble first.
std::string hex_lower(std::span<const std::byte> bytes);

// hex_lower of the SHA-256 digest: 64 characters.
std::string sha256_hex(std::span<const std::byte> bytes);

}  // namespace orv::daemon
