#include "orv-daemon/broker/wedge.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include <poll.h>
#include <unistd.h>

namespace orv::daemon {

namespace {

// Standard error may be a pipe that nobody drains. A line is written only
// when the descriptor takes it at once: pieces of at most PIPE_BUF bytes,
// each after the descriptor said it has room, so a pipe never makes a writer
// wait. What cannot be written is dropped and counted, and said once the
// descriptor takes lines again.
class StderrLines {
 public:
  void write(std::string_view line) {
    std::lock_guard lock(mutex_);
    if (dropped_ > 0) {
      std::string note = fmt::format("diagnostics: {} line(s) dropped while standard error was full\n", dropped_);
      if (!write_now(note)) {
        ++dropped_;
        return;
      }
      dropped_ = 0;
    }
    if (!write_now(line)) ++dropped_;
  }

 private:
  static bool write_now(std::string_view text) {
    while (!text.empty()) {
      pollfd p{STDERR_FILENO, POLLOUT, 0};
      int ready;
      do {
        ready = ::poll(&p, 1, 0);
      } while (ready < 0 && errno == EINTR);
      if (ready <= 0 || (p.revents & POLLOUT) == 0) return false;
      ssize_t n;
      do {
        n = ::write(STDERR_FILENO, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Held only around calls that do not wait.
  std::mutex mutex_;
  std::uint64_t dropped_ = 0;
};

}  // namespace

bool wedge_trace_enabled() {
  static const bool enabled = std::getenv("ORV_WEDGE_TRACE") != nullptr;
  return enabled;
}

void write_stderr_line(std::string_view line) {
  static StderrLines lines;
  lines.write(line);
}

void diag_line(std::string_view line) { diag("{}", line); }

void wedge_trace(std::string_view text) { wedge_trace("{}", text); }

WedgeCounters& wedge_counters() {
  static WedgeCounters counters;
  return counters;
}

}  // namespace orv::daemon
