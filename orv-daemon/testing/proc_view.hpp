#pragma once
// What /proc shows of other processes, for tests that check what a broker
// left running and what it still holds.

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace orv::daemon::testing {

// The state letter and session id of a process, from its "stat" entry.
struct ProcStat {
  char state = '?';
  std::int64_t session = 0;
};

inline std::optional<ProcStat> proc_stat(std::int64_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold anything, ")" included.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcStat st;
  long long ppid = 0, group = 0, session = 0;
  if (std::sscanf(text.c_str() + close + 1, " %c %lld %lld %lld", &st.state, &ppid, &group, &session) != 4) {
    return std::nullopt;
  }
  st.session = session;
  return st;
}

// Whether the process exists and has not ended: one that ended and waits
// for its parent to collect it does not run.
inline bool process_runs(std::int64_t pid) {
  auto st = proc_stat(pid);
  return st && st->state != 'Z' && st->state != 'X';
}

inline std::vector<std::int64_t> all_pids() {
  std::vector<std::int64_t> pids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pids.push_back(std::stoll(name));
  }
  return pids;
}

// The running processes whose session is `session`.
inline std::vector<std::int64_t> running_in_session(std::int64_t session) {
  std::vector<std::int64_t> found;
  for (auto pid : all_pids()) {
    auto st = proc_stat(pid);
    if (st && st->session == session && st->state != 'Z' && st->state != 'X') found.push_back(pid);
  }
  return found;
}

// The processes whose command line holds `marker` (an ended one has none).
inline std::vector<std::int64_t> running_with_marker(std::string_view marker) {
  std::vector<std::int64_t> found;
  for (auto pid : all_pids()) {
    std::ifstream in(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(marker) != std::string::npos) found.push_back(pid);
  }
  return found;
}

// Kills, when it goes, every session led by a process whose command line
// holds the marker, so that a test that fails leaves nothing of its
// programs behind.
struct EndMarkedSessions {
  std::string marker;
  ~EndMarkedSessions();
};

inline std::size_t count_entries(const std::filesystem::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

inline std::size_t open_descriptors(std::int64_t pid) { return count_entries(fmt::format("/proc/{}/fd", pid)); }
inline std::size_t thread_count(std::int64_t pid) { return count_entries(fmt::format("/proc/{}/task", pid)); }

inline EndMarkedSessions::~EndMarkedSessions() {
  for (auto leader : running_with_marker(marker)) {
    for (auto p : running_in_session(leader)) ::kill(static_cast<pid_t>(p), SIGKILL);
  }
}

}  // namespace orv::daemon::testing
