#include "orv-daemon/net/release.hpp"

#include "orv-net/net/crypto.hpp"
#include "orv-proto/identity.hpp"

namespace orv::daemon {

std::string hex_lower(std::span<const std::byte> bytes) { return proto::hex_encode(bytes); }

std::string sha256_hex(std::span<const std::byte> bytes) { return hex_lower(net::sha256(bytes)); }

}  // namespace orv::daemon
