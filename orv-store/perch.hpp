#pragma once
// Where the store keeps its files: the data home, every folder and file name
// derived from it, and the folder a shell name gets by its class.
//
// These functions only compute paths. They touch no file and cannot fail,
// except that finding the data home stops the calling thread when the
// environment names none. Names are joined as they are given: callers that
// join a name from outside (an endpoint label, say) check it first with
// is_safe_relative_name().

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orv-platform/utf8.hpp"

namespace orv::store {

using Path = std::filesystem::path;

// Stops the calling thread when neither these nor the Linux fall-backs
// ($XDG_DATA_HOME, $HOME) name a data home.
inline constexpr std::string_view kNoDataHome = "LOCALAPPDATA or USERPROFILE must be set on Windows";

Path home_dir();
Path default_home_dir();
Path identity_dir();
Path epoch_path();
Path roster_path();
Path subnet_path();
Path peer_addrs_path();
Path shellfold_dir();

enum class ShellNameKind { Plain, Psyche, Worker };

ShellNameKind classify_shell_name(std::string_view name);
bool is_worker_shell_name(std::string_view name);
std::optional<std::string> parent_shell_name(std::string_view name, ShellNameKind kind);

// The name folder of a shell under "shellfold".
Path shell_dir(std::string_view name, std::optional<std::string_view> parent = std::nullopt);
Path nested_shell_dir(const Path& base, std::string_view name, std::optional<std::string_view> parent);
Path info_json_path(const Path& folder);

// Registered shell records: base, owner name, "shells", record id.
Path shells_dir(const Path& base, std::string_view name);
Path shell_record_dir(const Path& base, std::string_view name, std::string_view id);

// Whether `name` stays below any folder it is joined to: not empty, not
// absolute, no NUL and no backslash, and no component that is empty, "." or
// "..". "alice/shells/mock-shell-0" is safe; "../x", "a//b" and "/x" are not.
bool is_safe_relative_name(std::string_view name);

// Text helpers shared by the store's readers of the environment and of
// small files.

using platform::is_valid_utf8;
// Drops leading and trailing white space as Unicode defines it.
inline std::string_view trim_unicode_whitespace(std::string_view text) { return platform::trim_white_space(text); }
// ASCII digits with at most one leading "+", nothing else, within 64 bits.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

// An environment variable as the store reads it.
struct EnvText {
  enum class State { NotPresent, NotUnicode, Present };
  State state = State::NotPresent;
  std::string value;  // the raw bytes, also when they are not valid UTF-8
};
EnvText read_env(const char* name);

}  // namespace orv::store
