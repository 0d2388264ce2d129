#include "orv-platform/pid_guard.hpp"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>

#include <signal.h>
#include <unistd.h>

namespace orv::platform {

namespace {
// PID_MAX_LIMIT on 64-bit kernels.
constexpr std::int64_t KERNEL_PID_CEILING = 4'194'304;
}  // namespace

std::int64_t max_process_id() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  std::string text;
  if (!(in >> text)) return KERNEL_PID_CEILING;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 1) return KERNEL_PID_CEILING;
  return value;
}

bool is_signalable_process(std::int64_t pid) {
  if (pid <= 1 || pid > max_process_id()) return false;
  auto p = static_cast<pid_t>(pid);
  if (p == ::getpid() || p == ::getpgrp()) return false;
  // Signal 0 checks both that the process exists and that we may signal it;
  // EPERM means it belongs to someone else.
  if (::kill(p, 0) != 0) return false;
  // A process whose group cannot be read has just ended (or is not ours to
  // look at): nothing to signal.
  pid_t group = ::getpgid(p);
  return group >= 0 && group != ::getpgrp();
}

}  // namespace orv::platform
