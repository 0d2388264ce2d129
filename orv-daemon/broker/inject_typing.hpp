#pragma once
// How the inject worker types into its session: an answer's keys as one,
// operator input held back on the inject floor meanwhile and moved on after
// them, and jobs raw once the injection has been given up. The session's
// input queue stands behind SessionInput (see input.hpp for the real one).

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "orv-daemon/broker/inject_answer.hpp"
#include "orv-daemon/broker/translation_program.hpp"
#include "orv-platform/thread.hpp"

namespace orv::daemon {

// The operator input an inject floor holds at most: beyond it, input is
// refused like input that meets a full queue. Bytes that come while the
// floor is empty always fit, as a chunk of any size fits a queue with room.
inline constexpr std::size_t INJECT_FLOOR_LIMIT = 256u << 10;

// Where operator input waits while an injection runs. Every operation is
// made with the floor's lock held.
class InjectFloor {
 public:
  void open();
  // Gives whether the floor took the bytes: not when it is closed, or when
  // they would take it past INJECT_FLOOR_LIMIT.
  bool buffer_if_open(std::span<const std::byte> bytes);
  // The whole buffer, or nothing and the floor closed when it is empty.
  std::optional<std::vector<std::byte>> take_or_close();

  bool is_open() const { return open_; }
  std::span<const std::byte> held() const { return buffered_; }

 private:
  bool open_ = false;
  std::vector<std::byte> buffered_;
};

using LockedFloor = platform::Guarded<InjectFloor>;

// Moves the floor's content to `sink` and closes the floor, within one hold
// of its lock: `sink` must not wait.
void flush_inject_floor(LockedFloor& floor, const InputSink& sink);

// Why keys were not typed.
struct KeysRefused {
  enum class Why { LineTooLong, ShellStuck };
  Why why;
  std::size_t line = 0;  // LineTooLong: the length the line would have reached
};

inline constexpr std::string_view FAULT_SHELL_STUCK = "the shell took none of its input within INJECT_COMMIT_DEADLINE";

// Types keys whole, held input on `floor` (which follows them) in mind:
// refused when a terminal in line mode would cut a line of either. Waits for
// room while the shell keeps taking input; refused once it has taken none
// for `patience`, counted from `since` at the earliest. The reply hears
// whether the keys reached the terminal: not when refused; once the input
// writer has written them (or failed to) when taken. Made from a callable
// that takes the reply along, or from one that goes without it and whose
// taking counts as typing (as a shell in memory's does).
class KeysTyper {
 public:
  using Clock = std::chrono::steady_clock;
  using Typed = std::expected<void, KeysRefused>;
  using Typer = std::function<Typed(const Keys&, LockedFloor&, Clock::time_point, Clock::duration, JobReply)>;

  KeysTyper() = default;
  template <class F>
    requires std::is_invocable_r_v<Typed, F&, const Keys&, LockedFloor&, Clock::time_point, Clock::duration, JobReply>
  KeysTyper(F typer) : typer_(std::move(typer)) {}  // NOLINT: a callable is a typer
  template <class F>
    requires(!std::is_invocable_v<F&, const Keys&, LockedFloor&, Clock::time_point, Clock::duration, JobReply> &&
             std::is_invocable_r_v<Typed, F&, const Keys&, LockedFloor&, Clock::time_point, Clock::duration>)
  KeysTyper(F taken)  // NOLINT: a callable is a typer
      : typer_([taken = std::move(taken)](const Keys& keys, LockedFloor& floor, Clock::time_point since,
                                          Clock::duration patience, JobReply reply) mutable -> Typed {
          Typed typed = taken(keys, floor, since, patience);
          reply.tell(typed.has_value());
          return typed;
        }) {}

  Typed operator()(const Keys& keys, LockedFloor& floor, Clock::time_point since, Clock::duration patience,
                   JobReply reply) const {
    return typer_(keys, floor, since, patience, std::move(reply));
  }

 private:
  Typer typer_;
};

// How the inject worker types into its session.
struct SessionInput {
  KeysTyper type;
  // Bytes answered as taken before they could be typed (held operator
  // input): queued whatever the room. Called with the floor locked.
  InputSink taken;
  // Jobs typed raw after a fault, without waiting: called under a lock that
  // connection threads take too.
  RawSink raw;
};

// Types keys as one for the job of `reply`, which hears how that ends.
// Gives whether the keys were taken; a refusal is said on standard error
// for `endpoint`, and `shell_stuck` tells that the shell took none of its
// input for the whole `patience`.
bool type_keys(const SessionInput& input, std::string_view endpoint, const Keys& keys, LockedFloor& floor,
               std::chrono::steady_clock::time_point since, std::chrono::steady_clock::duration patience,
               JobReply reply, bool& shell_stuck);

// "ENDPOINT_INJECT_FAILED:" for a job of `endpoint` that was not typed.
void say_not_typed(std::string_view endpoint, std::string_view why);

}  // namespace orv::daemon
