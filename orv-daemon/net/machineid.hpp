#pragma once
// The machine id: what identifies the machine a daemon runs on, apart from
// the daemon's own key, in pairing intros and roster entries. It is never
// the raw identifier but the lowercase hex SHA-256 of a fixed prefix and the
// raw identifier. The raw identifier is the system's machine identifier when
// there is one, else a random one kept in the data home's "machine-id" file.
//
// Nothing is cached: every call reads its sources again.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orv::daemon {

// Every machine id of an installation depends on this text: it never
// changes.
inline constexpr std::string_view kMachineIdPrefix = "orv-core:machine-id:";
inline constexpr std::string_view kMachineIdFileName = "machine-id";
// A system identifier longer than this counts as absent.
inline constexpr std::size_t kMachineGuidMaxChars = 127;

// Where the system's identifier comes from: its raw text, or nothing.
using MachineGuidSource = std::function<std::optional<std::string>()>;

// /etc/machine-id.
MachineGuidSource system_machine_guid_source();

// The rules a system identifier passes: UTF-8, at most 127 characters,
// trimmed of white space at both ends, not empty.
std::optional<std::string> machine_guid_from_raw(std::string_view raw);

std::optional<std::string> read_machine_guid(const MachineGuidSource& source);
std::optional<std::string> read_machine_guid();

// The "machine-id" file of the data home's identity folder.
std::filesystem::path machine_id_path();

// The file's trimmed text when it is UTF-8 and not blank. Otherwise a new
// raw id (the hex of a fresh ed25519 public key; the key pair is dropped) is
// written there atomically and given, or nothing when it cannot be stored:
// an id that was not kept is not used.
std::optional<std::string> load_or_create_machine_id(const std::filesystem::path& path);
std::optional<std::string> load_or_create_machine_id();

// sha256_hex of the prefix and the trimmed raw id.
std::string hash_machine_id(std::string_view raw);

// The system identifier, else the file; nothing when neither gives one.
std::optional<std::string> machine_id(const MachineGuidSource& source, const std::filesystem::path& file);
std::optional<std::string> machine_id();

}  // namespace orv::daemon
