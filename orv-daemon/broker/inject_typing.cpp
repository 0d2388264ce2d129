/*
 * Holds input back around an injection job and types the job's keys. While the floor is open it
 * collects bytes; flushing hands them to a sink in order and closes it. Typing passes keys and
 * floor on to the session's input and turns a refusal into a diagnostic.
 */
#include "orv-daemon/broker/inject_typing.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "orv-daemon/broker/wedge.hpp"

namespace orv::daemon {

namespace {

void trace_flushed(std::size_t total) {
  wedge_trace(fmt::format(
      "flush_inject_floor: enqueued {} buffered controller bytes to InputWriter (0 = nothing was "
      "buffered/flushed)",
      total));
}

}  // namespace

void say_not_typed(std::string_view endpoint, std::string_view why) {
  diag("ENDPOINT_INJECT_FAILED:{} (job not typed: {})", endpoint, why);
}

void InjectFloor::open() {
  open_ = true;
  buffered_.clear();
}

bool InjectFloor::buffer_if_open(std::span<const std::byte> bytes) {
  if (!open_) return false;
  // An empty buffer takes a piece of any size, so the buffer can exceed the limit; the min keeps
  // the subtraction from wrapping. Were the limit 100, a first piece of 150 is held, and then no
  // further byte fits. A refused piece leaves the floor open.
  if (!buffered_.empty() && bytes.size() > INJECT_FLOOR_LIMIT - std::min(buffered_.size(), INJECT_FLOOR_LIMIT)) {
    return false;
  }
  buffered_.insert(buffered_.end(), bytes.begin(), bytes.end());
  return true;
}

std::optional<std::vector<std::byte>> InjectFloor::take_or_close() {
  if (buffered_.empty()) {
    open_ = false;
    return std::nullopt;
  }
  return std::exchange(buffered_, {});
}

void flush_inject_floor(LockedFloor& floor, const InputSink& sink) {
  std::size_t total = 0;
  {
    // Within one hold: input that comes later meets a closed floor and
    // goes to the queue behind what was held, never before it.
    auto held = floor.lock();
    // The floor closes only when a take finds it empty: with 3 bytes held, the first round passes
    // them on and the second closes it. The sink runs under the floor's lock, so it must not take
    // that lock itself.
    while (std::optional<std::vector<std::byte>> bytes = held->take_or_close()) {
      total += bytes->size();
      sink(*bytes);
    }
  }
  trace_flushed(total);
}

// `shell_stuck` is only ever raised here, never cleared, and a line that is too long leaves it as
// it was.
bool type_keys(const SessionInput& input, std::string_view endpoint, const Keys& keys, LockedFloor& floor,
               std::chrono::steady_clock::time_point since, std::chrono::steady_clock::duration patience,
               JobReply reply, bool& shell_stuck) {
  auto typed = input.type(keys, floor, since, patience, std::move(reply));
  if (typed) return true;
  if (typed.error().why == KeysRefused::Why::LineTooLong) {
    say_not_typed(endpoint, fmt::format("a line of {} bytes is longer than the {} bytes the terminal keeps in "
                                        "line mode",
                                        typed.error().line, term::CANONICAL_LINE_MAX));
  } else {
    shell_stuck = true;
    say_not_typed(endpoint, FAULT_SHELL_STUCK);
  }
  return false;
}

}  // namespace orv::daemon
