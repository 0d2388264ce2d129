#pragma once
// Diagnostics of the broker: single lines on standard error.
//
// Lines written through wedge_trace() are always written. The switch
// wedge_trace_enabled() gates the optional ones (counters, connection and
// subscribe lines); it is true when ORV_WEDGE_TRACE is present in the
// environment, whatever its value, and is read once per process.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

namespace orv::daemon {

bool wedge_trace_enabled();

// Writes a line that ends in its line feed to standard error in one write,
// so that lines of different threads never mix. It never waits: while
// standard error takes nothing (a pipe nobody drains), lines are dropped and
// counted, and the count is said once it takes lines again.
void write_stderr_line(std::string_view line);

// From now on, this thread's lines are held back and written together by
// write_held_lines(): a thread that writes a line for every chunk of output
// then pays one write for a run of chunks instead of one each. Held lines
// keep their order and go out as whole lines, in writes no larger than a
// pipe takes at once; they also go out when they would fill such a write
// and when the thread ends.
void hold_stderr_lines();

// Writes the lines this thread holds back, if any.
void write_held_lines();

// "WEDGE_TRACE: " + text + line feed, whatever the switch says.
void wedge_trace(std::string_view text);

// The same with the text formatted straight into the line: some of these
// lines are written for every chunk of output, so the line is built once,
// on the stack, and written once.
template <class Arg, class... Args>
void wedge_trace(fmt::format_string<Arg, Args...> f, Arg&& arg, Args&&... args) {
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), "WEDGE_TRACE: ");
  fmt::format_to(std::back_inserter(line), f, std::forward<Arg>(arg), std::forward<Args>(args)...);
  line.push_back('\n');
  write_stderr_line(std::string_view(line.data(), line.size()));
}

// Writes one whole line (the line feed is added) to standard error.
void diag_line(std::string_view line);

template <class... Args>
void diag(fmt::format_string<Args...> f, Args&&... args) {
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), f, std::forward<Args>(args)...);
  line.push_back('\n');
  write_stderr_line(std::string_view(line.data(), line.size()));
}

// Process-wide counters, counted only while the switch is on.
struct WedgeCounters {
  std::atomic<std::uint64_t> drain_appends{0};
  std::atomic<std::uint64_t> acquire_wait_total_us{0};
  std::atomic<std::uint64_t> acquire_wait_max_us{0};
  std::atomic<std::uint64_t> total_evicted{0};
  std::atomic<std::uint64_t> ctrl_ok_count{0};
  std::atomic<std::uint64_t> ctrl_drop_count{0};
};

WedgeCounters& wedge_counters();

// The current value of drain_appends, for the lines that print it.
inline std::uint64_t drain_appends() { return wedge_counters().drain_appends.load(std::memory_order_relaxed); }

// Whole microseconds between two instants of the monotonic clock.
inline std::uint64_t micros_between(std::chrono::steady_clock::time_point from,
                                    std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

}  // namespace orv::daemon
