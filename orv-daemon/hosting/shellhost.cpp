/*
 * Launches a shell through the broker and keeps the small record files by which later calls reach
 * or end it. launch_brokered_shell first has resolve_spawn_command stop the old waker, park a
 * token and render the command, then asks the broker to spawn it and writes down the pid. Those
 * files are the state the calls share: stop_waker and kill_recorded_shell get their pids back
 * through read_recorded_pid, and read_link_token recovers the token. The signing helpers derive a
 * key from a token and put a MAC before a text, while spool_frame queues the frame its caller
 * hands it for later delivery.
 */
#include "orv-daemon/hosting/shellhost.hpp"

#include <charconv>
#include <climits>
#include <system_error>

#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include "orv-daemon/hosting/brain.hpp"
#include "orv-platform/file_ops.hpp"
#include "orv-platform/pid_guard.hpp"
#include "orv-platform/process.hpp"
#include "orv-proto/identity.hpp"
#include "orv-runtime/runtime.hpp"
#include "orv-store/perch.hpp"
#include "orv-store/spool.hpp"

namespace orv::daemon {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SPACES = " \t\n\v\f\r";
// Half of the 32-byte secret, which gives 32 hex characters. It must not exceed the secret's
// length, since first() requires that many bytes to be there.
constexpr std::size_t LINK_TOKEN_BYTES = 16;

// The result points into the argument's storage, so the caller keeps that string alive while using
// it. A blank input gives an empty view.
std::string_view trim(std::string_view s) {
  auto first = s.find_first_not_of(SPACES);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(SPACES);
  return s.substr(first, last - first + 1);
}

// An unsigned 32-bit decimal number: an optional "+", then digits only.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // from_chars takes no leading plus, so one is removed here; a lone "+" is then empty and
  // refused, as is a second sign in "+-5".
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Both checks are needed: "12ab" parses as 12 but stops at the "a", and 4294967296 consumes
  // every digit but reports out of range.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The error_code overload keeps a missing file or a failed removal from throwing.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

std::string hex(std::span<const unsigned char> bytes) {
  return proto::hex_encode(std::as_bytes(bytes));
}

}  // namespace

// Delivery finds the running session by comparing this exact text, for example
// "alice/shells/mock-shell-0", so launch and delivery must both build it here.
std::string shell_endpoint(std::string_view peer, std::string_view shell_id) {
  return fmt::format("{}/shells/{}", peer, shell_id);
}

std::string new_link_token() {
  // The secret of a fresh identity is 32 bytes straight from the system's
  // random source; the token takes the first half of them.
  auto identity = proto::SigningIdentity::generate();
  auto secret = identity.secret_bytes();
  std::string token = proto::hex_encode(std::span<const std::byte>(secret).first(LINK_TOKEN_BYTES));
  // sodium_memzero is used because a plain memset before the end of a buffer's life may be
  // optimized away.
  sodium_memzero(secret.data(), secret.size());
  return token;
}

// The digest covers the token's characters as given, not the bytes its hex stands for. One
// trailing newline would therefore yield another key, so the token must be trimmed first.
LinkTokenKey link_token_key(std::string_view token) {
  LinkTokenKey key{};
  crypto_hash_sha256(key.data(), reinterpret_cast<const unsigned char*>(token.data()), token.size());
  return key;
}

std::string sign_with_link_token(const LinkTokenKey& key, std::string_view text) {
  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac{};
  crypto_auth_hmacsha256(mac.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(), key.data());
  return hex(mac);
}

// Only the text is under the MAC, not the blank. As the MAC has a fixed 64 characters, the text
// starts at offset 65 even when it contains blanks itself.
std::string signed_frame(const LinkTokenKey& key, std::string_view text) {
  return fmt::format("{} {}", sign_with_link_token(key, text), text);
}

std::string shell_command_event(std::string_view from, std::string_view op, const proto::json::Value& payload) {
  return proto::format_event("shell_command", {{"from", std::string(from)}, {"op", std::string(op)}},
                             proto::json::to_compact(payload));
}

namespace {

// A pid file holds one decimal number; anything longer is not ours.
constexpr std::uint64_t kMaxPidFileBytes = 4096;

// A process id is trusted only from a file of our own: a tree is ended by
// it, and a file another user placed must never choose which.
platform::IoResult<std::string> read_pid_file(const fs::path& file) {
  return platform::read_own_file(file, kMaxPidFileBytes);
}

}  // namespace

std::optional<std::uint32_t> read_recorded_pid(const fs::path& file) {
  auto text = read_pid_file(file);
  if (!text) return std::nullopt;
  auto pid = parse_u32(trim(*text));
  if (!pid || !platform::is_signalable_process(*pid)) return std::nullopt;
  return pid;
}

namespace {

// Whether the file names a live process of this process's own group (this
// process included).
bool names_process_of_own_group(const fs::path& file) {
  auto text = read_pid_file(file);
  if (!text) return false;
  auto pid = parse_u32(trim(*text));
  // The range is checked before the cast: getpgid(0) would answer for the calling process, and a
  // number above INT_MAX would not fit a pid_t.
  if (!pid || *pid <= 1 || *pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  // For a process that no longer exists getpgid returns -1, which matches no group, so stop_waker
  // goes on to remove the stale file.
  return ::getpgid(static_cast<pid_t>(*pid)) == ::getpgrp();
}

}  // namespace

void kill_process_tree(std::uint32_t pid) {
  if (pid == 0) return;
  (void)platform::kill_process_tree(pid);
}

void stop_waker(const fs::path& record_dir) {
  fs::path file = record_dir / WAKER_PID_FILE;
  if (auto pid = read_recorded_pid(file)) {
    kill_process_tree(*pid);
  } else if (names_process_of_own_group(file)) {
    // Ending it would end us too; without the file nobody would ever end it.
    return;
  }
  // Reached after a kill and also when the file names nothing that can be ended. Left behind, an
  // old number could later match an unrelated process that was given the same id.
  remove_quietly(file);
}

void clear_waker_gaveup(const fs::path& record_dir) { remove_quietly(record_dir / WAKER_GAVEUP_FILE); }

void kill_recorded_shell(const fs::path& record_dir) {
  if (auto pid = read_recorded_pid(record_dir / SHELL_PID_FILE)) kill_process_tree(*pid);
}

std::optional<std::string> read_link_token(const fs::path& record_dir) {
  auto text = platform::read_file(record_dir / LINK_TOKEN_FILE);
  if (!text) return std::nullopt;
  auto token = trim(*text);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::expected<std::vector<std::string>, std::string> resolve_spawn_command(const fs::path& base,
                                                                           std::string_view peer,
                                                                           std::string_view shell_id,
                                                                           std::string_view adapter_name,
                                                                           const runtime::Shell& shell) {
  fs::path record = store::shell_record_dir(base, peer, shell_id);
  stop_waker(record);
  clear_waker_gaveup(record);

  // The token is a secret: nobody but us may read it.
  std::string token = new_link_token();
  // Parked before the command is rendered or spawned, so the file already holds the new token when
  // the shell starts.
  if (auto ok = platform::write_file(record / LINK_TOKEN_FILE, platform::as_bytes(token),
                                     {.access = platform::FileAccess::OwnerOnly});
      !ok) {
    return std::unexpected(fmt::format("park token: {}", ok.error().message));
  }

  runtime::TemplateVars vars;
  vars.emplace("id", shell_id);
  vars.emplace("adapter_name", adapter_name);
  vars.emplace("link_token", token);
  auto argv = runtime::render_command_template(shell.spawn, vars);
  if (!argv) return std::unexpected(argv.error().display());
  // launch_brokered_shell takes front() and begin() + 1 of this vector without checking, and
  // relies on this refusal.
  if (argv->empty()) return std::unexpected(std::string("empty spawn command"));
  return std::move(*argv);
}

std::expected<std::uint32_t, std::string> launch_brokered_shell(std::string_view pipe_name, const fs::path& base,
                                                                std::string_view peer, std::string_view shell_id,
                                                                std::string_view adapter_name,
                                                                const runtime::Shell& shell) {
  auto argv = resolve_spawn_command(base, peer, shell_id, adapter_name, shell);
  if (!argv) return std::unexpected(std::move(argv.error()));

  SpawnReq req;
  req.program = std::move(argv->front());
  req.args.assign(std::make_move_iterator(argv->begin() + 1), std::make_move_iterator(argv->end()));
  req.rows = SHELL_ROWS;
  req.cols = SHELL_COLS;
  req.endpoint = shell_endpoint(peer, shell_id);

  auto client = BrainIpc::connect(pipe_name, unix_time_now());
  if (!client) return std::unexpected(fmt::format("broker connect: {}", client.error().message));
  auto spawned = client->spawn(req);
  if (!spawned) return std::unexpected(fmt::format("broker spawn: {}", spawned.error().message));
  // A missing pid is recorded as 0, which replaces the number of an earlier launch;
  // read_recorded_pid turns 0 into none, so nothing is ended by it.
  std::uint32_t pid = spawned->pid.value_or(0);

  std::string text = std::to_string(pid);
  fs::path record = store::shell_record_dir(base, peer, shell_id);
  if (auto ok = platform::write_file(record / SHELL_PID_FILE, platform::as_bytes(text),
                                     {.access = platform::FileAccess::OwnerOnly});
      !ok) {
    return std::unexpected(fmt::format("record pid: {}", ok.error().message));
  }
  return pid;
}

std::expected<void, std::string> spool_frame(const fs::path& base, std::string_view peer, std::string_view shell_id,
                                             std::string_view frame) {
  // Only queues; the broker is not contacted. Delivery adds one newline to each row, so a frame
  // with a newline inside would reach the shell as several lines.
  auto ok = store::spool_enqueue(store::shell_record_dir(base, peer, shell_id), "", frame);
  if (!ok) return std::unexpected(fmt::format("spool: {}", ok.error().display()));
  return {};
}

}  // namespace orv::daemon
