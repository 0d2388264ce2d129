/*
 * Folds a translation program's commands into one batch of keys and says how the batch ended. One
 * loop takes them in order until a commit, the end of the commands or the deadline. Bytes and
 * pauses draw on one size budget, and pauses also use up time.
 */
#include "orv-daemon/broker/inject_answer.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "orv-daemon/broker/wedge.hpp"
#include "orv-platform/io.hpp"

namespace orv::daemon {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view TRACE_DEADLINE =
    "inject_worker: DEADLINE elapsed (no commit) \u2192 break \u2192 flush+fault";
constexpr std::string_view TRACE_COMMIT = "inject_worker: COMMIT received \u2192 flush+release";

void trace_commands_ended(InjectInbox::CommandsEnd why) {
  wedge_trace(fmt::format("inject_worker: cmd_rx ended ({}) \u2192 no commit \u2192 flush+fault",
                          why == InjectInbox::CommandsEnd::Timeout ? "Timeout" : "Disconnected"));
}

// What a pause of `delay_ms` comes to with `left` of the deadline to go.
Clock::duration bounded_pause(std::uint64_t delay_ms, Clock::duration left) {
  // A negative rest would wrap to a huge number in the unsigned cast below.
  if (left <= Clock::duration::zero()) return Clock::duration::zero();
  const auto left_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
  // Compared unsigned, so a delay too big for the signed cast ends here. With 250.7 ms left, a
  // delay of 250 takes all 250.7 ms, one of 249 takes 249 ms.
  if (delay_ms >= left_ms) return left;
  return std::chrono::milliseconds(static_cast<std::int64_t>(delay_ms));
}

}  // namespace

// `too_long` must come in false. Reading goes on after it is set, so a Committed answer still
// needs it checked.
Answer read_answer(InjectInbox& inbox, Clock::time_point deadline, Keys& keys, bool& too_long) {
  std::size_t kept = 0;
  auto fits = [&](std::size_t size) {
    // Once set it stays set, so the bytes kept are an unbroken start of the answer. `kept` never
    // passes the limit, so the subtraction cannot wrap.
    too_long = too_long || size > INJECTION_KEYS_LIMIT - kept;
    if (!too_long) kept += size;
    return !too_long;
  };
  auto keep = [&](std::span<const std::byte> bytes) {
    if (fits(bytes.size())) keys.bytes.insert(keys.bytes.end(), bytes.begin(), bytes.end());
  };
  for (;;) {
    if (Clock::now() >= deadline) {
      wedge_trace(TRACE_DEADLINE);
      return Answer::NoCommit;
    }
    auto next = inbox.next_command(deadline);
    if (auto* end = std::get_if<InjectInbox::CommandsEnd>(&next)) {
      if (*end == InjectInbox::CommandsEnd::StdinFailed) return Answer::StdinFailed;
      trace_commands_ended(*end);
      return *end == InjectInbox::CommandsEnd::Disconnected ? Answer::Ended : Answer::NoCommit;
    }
    auto& cmd = std::get<KeyCmd>(next).command;
    if (auto* key = std::get_if<KeyCmd::Key>(&cmd)) {
      if (auto bytes = key_name_bytes(key->key)) keep(*bytes);
    } else if (auto* text = std::get_if<KeyCmd::Text>(&cmd)) {
      keep(platform::as_bytes(text->text));
    } else if (auto* delay = std::get_if<KeyCmd::Delay>(&cmd)) {
      const Clock::duration pause = bounded_pause(delay->delay_ms, deadline - Clock::now());
      if (pause <= Clock::duration::zero()) continue;
      // With 1000 ms left, a delay of 300 leaves 700; one of 5000 takes the rest, and the next
      // round gives NoCommit.
      deadline -= pause;
      // Pauses at one spot merge and take no more room: "ab", 100 ms, 50 ms leaves one pause of
      // 150 ms at offset 2.
      if (!keys.pauses.empty() && keys.pauses.back().at == keys.bytes.size()) {
        keys.pauses.back().length += pause;
      } else if (fits(sizeof(term::InputPause))) {
        keys.pauses.push_back(term::InputPause{keys.bytes.size(), pause});
      }
    } else {
      wedge_trace(TRACE_COMMIT);
      return Answer::Committed;
    }
  }
}

}  // namespace orv::daemon
