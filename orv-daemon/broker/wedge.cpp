#include "orv-daemon/broker/wedge.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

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
  // `text` is `lines` whole lines.
  void write(std::string_view text, std::uint64_t lines) {
    std::lock_guard lock(mutex_);
    if (dropped_ > 0) {
      std::string note = fmt::format("diagnostics: {} line(s) dropped while standard error was full\n", dropped_);
      if (!write_now(note)) {
        dropped_ += lines;
        return;
      }
      dropped_ = 0;
    }
    if (!write_now(text)) dropped_ += lines;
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

StderrLines& stderr_lines() {
  static StderrLines lines;
  return lines;
}

// The lines a thread holds back, once it asked to.
class HeldLines {
 public:
  ~HeldLines() { write(); }

  void hold() { holding_ = true; }
  bool holding() const { return holding_; }

  void add(std::string_view line) {
    if (!text_.empty() && text_.size() + line.size() > PIPE_BUF) write();
    text_.append(line);
    ++lines_;
    if (text_.size() >= PIPE_BUF) write();
  }

  void write() {
    if (lines_ == 0) return;
    stderr_lines().write(text_, lines_);
    text_.clear();
    lines_ = 0;
  }

 private:
  bool holding_ = false;
  std::string text_;
  std::uint64_t lines_ = 0;
};

thread_local HeldLines held_lines;

}  // namespace

bool wedge_trace_enabled() {
  static const bool enabled = std::getenv("ORV_WEDGE_TRACE") != nullptr;
  return enabled;
}

void write_stderr_line(std::string_view line) {
  if (held_lines.holding()) {
    held_lines.add(line);
    return;
  }
  stderr_lines().write(line, 1);
}

void hold_stderr_lines() { held_lines.hold(); }

void write_held_lines() { held_lines.write(); }

void diag_line(std::string_view line) { diag("{}", line); }

void wedge_trace(std::string_view text) { wedge_trace("{}", text); }

WedgeCounters& wedge_counters() {
  static WedgeCounters counters;
  return counters;
}

}  // namespace orv::daemon
