/*
 * Works out where the program's data lives and how shell names map to folders. The environment
 * gives the home folder, and the identity and shell paths are built below it afresh on each call,
 * so a changed variable shows in the next path. A shell's name alone tells its kind, and from that
 * its parent and whether its folder is nested. The last two functions check text: relative names
 * and decimal numbers.
 */
#include "orv-store/perch.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "orv-platform/thread.hpp"
#include "orv-platform/utf8.hpp"

namespace orv::store {

namespace {

constexpr std::string_view kAppFolder = "orv-core";
constexpr std::string_view kPsycheSuffix = "-psyche";
constexpr std::string_view kWorkerMarker = "-w";

bool is_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The reason part of the no-data-home message: "NotPresent", or
// "NotUnicode" with the value quoted, bytes that are not UTF-8 as "\xNN".
std::string env_reason(const EnvText& env) {
  if (env.state != EnvText::State::NotUnicode) return "NotPresent";
  std::string quoted = "\"";
  const std::string& v = env.value;
  for (std::size_t i = 0; i < v.size();) {
    const auto ch = platform::utf8_char_at(v, i);
    auto b = static_cast<unsigned char>(v[i]);
    if (!ch.well_formed()) {
      quoted += fmt::format("\\x{:02X}", b);
    } else if (ch.size > 1) {
      quoted.append(v, i, ch.size);
    } else if (b == '"' || b == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(b);
    } else if (b < 0x20 || b == 0x7F) {
      quoted += fmt::format("\\u{{{:x}}}", b);
    } else {
      quoted += static_cast<char>(b);
    }
    i += ch.size;
  }
  return "NotUnicode(" + quoted + "\")";
}

bool usable(const EnvText& env) { return env.state == EnvText::State::Present && !env.value.empty(); }

}  // namespace

EnvText read_env(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return {};
  // Copied at once, since a later change to the environment may invalidate the pointer getenv
  // gave.
  std::string value(raw);
  auto state = is_valid_utf8(value) ? EnvText::State::Present : EnvText::State::NotUnicode;
  return EnvText{state, std::move(value)};
}

Path home_dir() {
  auto home = read_env("ORV_HOME");
  // ORV_HOME is taken as the home itself, with no application folder added; an empty or non-UTF-8
  // value counts as unset here.
  if (usable(home)) return Path(home.value);
  return default_home_dir();
}

Path default_home_dir() {
  auto local = read_env("LOCALAPPDATA");
  if (usable(local)) return Path(local.value) / kAppFolder;
  auto profile = read_env("USERPROFILE");
  if (profile.state == EnvText::State::Present) return Path(profile.value) / "AppData" / "Local" / kAppFolder;
  // Linux has neither variable as a rule; its own places come next.
  auto xdg = read_env("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is passed over, as it would make the data's place depend on the
  // working directory.
  if (usable(xdg) && Path(xdg.value).is_absolute()) return Path(xdg.value) / kAppFolder;
  auto user_home = read_env("HOME");
  if (usable(user_home)) return Path(user_home.value) / ".local" / "share" / kAppFolder;
  // USERPROFILE is not Present by this point, so the reason given is its own: NotPresent or
  // NotUnicode, whatever HOME held.
  platform::stop_thread(fmt::format("{}: {}", kNoDataHome, env_reason(profile)));
}

Path identity_dir() { return home_dir() / "identity"; }
Path epoch_path() { return identity_dir() / "epoch"; }
Path roster_path() { return identity_dir() / "roster.json"; }
Path subnet_path() { return identity_dir() / "subnet.json"; }
Path peer_addrs_path() { return identity_dir() / "peer-addrs.json"; }
Path shellfold_dir() { return home_dir() / "shellfold"; }

// The last "-w" must have text before it and digits alone after it: "a-w12" is a worker, while
// "-w1", "a-w" and "a-w1x" are not.
bool is_worker_shell_name(std::string_view name) {
  auto pos = name.rfind(kWorkerMarker);
  return pos != std::string_view::npos && pos > 0 && is_ascii_digits(name.substr(pos + kWorkerMarker.size()));
}

// The order of the two tests does not matter, since a worker name ends in a digit. "a-psyche-w3"
// is a Worker, and "-psyche" alone is Plain.
ShellNameKind classify_shell_name(std::string_view name) {
  if (is_worker_shell_name(name)) return ShellNameKind::Worker;
  if (name.size() > kPsycheSuffix.size() && name.ends_with(kPsycheSuffix)) return ShellNameKind::Psyche;
  return ShellNameKind::Plain;
}

// The kind comes from the caller, so the name is checked against it again; a mismatch gives none.
// Cutting at the last marker makes "a-w1" the parent of "a-w1-w2".
std::optional<std::string> parent_shell_name(std::string_view name, ShellNameKind kind) {
  switch (kind) {
    case ShellNameKind::Plain: return std::nullopt;
    case ShellNameKind::Psyche:
      if (!name.ends_with(kPsycheSuffix)) return std::nullopt;
      return std::string(name.substr(0, name.size() - kPsycheSuffix.size()));
    case ShellNameKind::Worker:
      if (!is_worker_shell_name(name)) return std::nullopt;
      return std::string(name.substr(0, name.rfind(kWorkerMarker)));
  }
  return std::nullopt;
}

Path shell_dir(std::string_view name, std::optional<std::string_view> parent) {
  return nested_shell_dir(shellfold_dir(), name, parent);
}

// A given parent wins over the one in the name, but a Plain name ignores it. "a-w1" goes to
// base/a/nested/a-w1. Nesting is one level deep: "a-psyche-w3" goes under base/a-psyche, not under
// base/a.
Path nested_shell_dir(const Path& base, std::string_view name, std::optional<std::string_view> parent) {
  auto kind = classify_shell_name(name);
  if (kind == ShellNameKind::Plain) return base / name;
  std::optional<std::string> effective =
      parent ? std::optional<std::string>(std::string(*parent)) : parent_shell_name(name, kind);
  if (!effective) return base / name;
  return base / *effective / "nested" / name;
}

Path info_json_path(const Path& folder) { return folder / "info.json"; }

Path shells_dir(const Path& base, std::string_view name) { return base / name / "shells"; }

Path shell_record_dir(const Path& base, std::string_view name, std::string_view id) {
  return shells_dir(base, name) / id;
}

bool is_safe_relative_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    auto slash = name.find('/', start);
    auto part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty part means a doubled or trailing slash, so "a//b" and "a/" are refused along with
    // "a/../b"; "..a" passes, as whole parts are compared.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // One leading '+' is already gone, so "+", "++5" and the empty text all end here.
  if (!is_ascii_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a next digit of 5 gives exactly UINT64_MAX and passes; a 6
    // lowers the bound to 1844674407370955160 and gives none.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace orv::store
