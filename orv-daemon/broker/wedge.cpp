#include "orv-daemon/broker/wedge.hpp"

#include <cstdio>
#include <cstdlib>

namespace orv::daemon {

bool wedge_trace_enabled() {
  static const bool enabled = std::getenv("ORV_WEDGE_TRACE") != nullptr;
  return enabled;
}

void write_stderr_line(std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); }

void diag_line(std::string_view line) { diag("{}", line); }

void wedge_trace(std::string_view text) { wedge_trace("{}", text); }

WedgeCounters& wedge_counters() {
  static WedgeCounters counters;
  return counters;
}

}  // namespace orv::daemon
