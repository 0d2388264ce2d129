#pragma once
// Shell hosting: launching a peer's shell adapter as a broker session, and
// the few files of its shell record that go with it ("link.token",
// "shell.pid", and a waker's "waker.pid" / "waker.gaveup").
//
// Every operation runs on its caller's thread, opens its own files and its
// own broker connection, and reports a failure as one text: a short step
// label followed by the lower error's text.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv-proto/json.hpp"
#include "orv-runtime/manifest.hpp"

namespace orv::daemon {

inline constexpr std::string_view LINK_TOKEN_FILE = "link.token";
inline constexpr std::string_view SHELL_PID_FILE = "shell.pid";
inline constexpr std::string_view WAKER_PID_FILE = "waker.pid";
inline constexpr std::string_view WAKER_GAVEUP_FILE = "waker.gaveup";

// Every hosted shell gets a console of this size.
inline constexpr std::uint16_t SHELL_ROWS = 24;
inline constexpr std::uint16_t SHELL_COLS = 512;

// The SHA-256 digest of a link token: the key of its shell's command frames.
using LinkTokenKey = std::array<unsigned char, 32>;

// Stops a recorded waker, parks a new link token, renders the adapter's
// `spawn` template, spawns it through the broker under the endpoint label
// "{peer}/shells/{shell}" and records the child's pid. Returns the pid (0
// when the broker reported none).
std::expected<std::uint32_t, std::string> launch_brokered_shell(std::string_view pipe_name,
                                                                const std::filesystem::path& base,
                                                                std::string_view peer, std::string_view shell_id,
                                                                std::string_view adapter_name,
                                                                const runtime::Shell& shell);

// The record-only half of a launch: the argument vector, never empty.
std::expected<std::vector<std::string>, std::string> resolve_spawn_command(const std::filesystem::path& base,
                                                                           std::string_view peer,
                                                                           std::string_view shell_id,
                                                                           std::string_view adapter_name,
                                                                           const runtime::Shell& shell);

// Ends the process tree a "waker.pid" names, then removes the file. A file
// naming a live process of our own process group is left in place: that
// process cannot be ended from here without ending us. Silent.
void stop_waker(const std::filesystem::path& record_dir);
// Removes "waker.gaveup"; silent.
void clear_waker_gaveup(const std::filesystem::path& record_dir);

// 16 fresh random bytes as 32 lowercase hex characters.
std::string new_link_token();

// Ends a process and its descendants; 0 does nothing. Silent.
void kill_process_tree(std::uint32_t pid);

// Ends the process tree "shell.pid" names. Silent.
void kill_recorded_shell(const std::filesystem::path& record_dir);

// Reads a pid file as written by a launch (or by anyone else): the trimmed
// decimal number, when it is one that may stand for a process of ours. 0, 1,
// ids beyond the largest the system hands out, this process, and processes
// we may not signal give none, so such a file ends nothing; so does a file
// that is not a regular file of this user's own.
std::optional<std::uint32_t> read_recorded_pid(const std::filesystem::path& file);

// The parked token, trimmed; none when unreadable or blank.
std::optional<std::string> read_link_token(const std::filesystem::path& record_dir);

std::string shell_endpoint(std::string_view peer, std::string_view shell_id);

LinkTokenKey link_token_key(std::string_view token);

// HMAC-SHA-256 of the text under the key, as 64 lowercase hex characters.
std::string sign_with_link_token(const LinkTokenKey& key, std::string_view text);

// The MAC, one blank, the text.
std::string signed_frame(const LinkTokenKey& key, std::string_view text);

// The command as an EVENT element of type "shell_command" with the attributes
// from and op, the payload's compact JSON as its body.
std::string shell_command_event(std::string_view from, std::string_view op, const proto::json::Value& payload);

// Queues a frame in the record's spool, with an empty `from_id`.
std::expected<void, std::string> spool_frame(const std::filesystem::path& base, std::string_view peer,
                                             std::string_view shell_id, std::string_view frame);

}  // namespace orv::daemon
