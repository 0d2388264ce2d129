/*
 * Writes whole diagnostic lines to standard error and hands out one set of counters shared by the
 * process. wedge_trace does not consult wedge_trace_enabled itself, so that choice is the
 * caller's.
 */
#include "orv-daemon/wedge.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace orv::daemon {

bool wedge_trace_enabled() {
  // Read once, at the first call; an empty value counts as set.
  static const bool enabled = std::getenv("ORV_WEDGE_TRACE") != nullptr;
  return enabled;
}

void diag_line(std::string_view line) {
  // One write per line, so lines of different threads never mix.
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  std::fwrite(whole.data(), 1, whole.size(), stderr);
}

void wedge_trace(std::string_view text) {
  std::string whole;
  whole.reserve(text.size() + 14);
  whole.append("WEDGE_TRACE: ");
  whole.append(text);
  whole.push_back('\n');
  std::fwrite(whole.data(), 1, whole.size(), stderr);
}

WedgeCounters& wedge_counters() {
  static WedgeCounters counters;
  return counters;
}

}  // namespace orv::daemon
