#pragma once
// The operating system's own identifier of this machine. Linux keeps it in
// /etc/machine-id (32 hex digits and a line feed), where Windows keeps the
// registry value "MachineGuid".

#include <filesystem>
#include <optional>
#include <string>

namespace orv::platform {

inline constexpr const char* kMachineIdFile = "/etc/machine-id";

// The file's whole content, or nothing when it is missing or unreadable.
// Larger files are not read: an identifier is short.
std::optional<std::string> read_machine_guid_file(const std::filesystem::path& path = kMachineIdFile);

}  // namespace orv::platform
