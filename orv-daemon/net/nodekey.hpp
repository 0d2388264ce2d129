#pragma once
// The network host's ed25519 identity, kept across restarts: "endpoint.key"
// in the identity folder holds the 32-byte secret as 64 lowercase hex
// digits. Peers know a daemon by the public half (its roster entry, its
// discovery entry), so a key made afresh at every start would make it a
// stranger to them after each restart.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "orv-proto/identity.hpp"

namespace orv::daemon {

inline constexpr std::string_view kEndpointKeyFileName = "endpoint.key";

// The identity folder joined with "endpoint.key".
std::filesystem::path endpoint_key_path();

// The secret stored at `path`; when no file is there, a new secret written
// there first (the file 0600, its folder 0700). A file that is there but
// cannot be read or holds no key is an error naming the file: it is never
// replaced, since peers may know this daemon by it.
std::expected<proto::KeyBytes, std::string> load_or_create_endpoint_key(const std::filesystem::path& path);

}  // namespace orv::daemon
