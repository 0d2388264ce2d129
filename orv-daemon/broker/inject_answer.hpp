#pragma once
// The program's answer to one injection job, collected from its commands
// until it commits: the keys to type and the pauses to make among them.
// Nothing of it is typed before the commit (see inject_typing.hpp).

#include <chrono>
#include <cstddef>
#include <vector>

#include "orv-daemon/broker/translation_program.hpp"
#include "orv-term/pty.hpp"

namespace orv::daemon {

// The most keys one answer may type: as much as one input frame carries. A
// program that answers with more has its job failed, not typed.
inline constexpr std::size_t INJECTION_KEYS_LIMIT = 16u << 20;

// An answer's keys, typed as one: the bytes, and the pauses the program
// asked for among them.
struct Keys {
  std::vector<std::byte> bytes;
  std::vector<term::InputPause> pauses;
};

// Committed; no commit by the deadline; the program's output ended (it has
// ended, or will say nothing more); its input failed.
enum class Answer { Committed, NoCommit, Ended, StdinFailed };

// Reads the program's answer to one job from `inbox` into `keys` until it
// commits, its output ends, its input fails or the deadline passes. The
// pauses it asks for are made when the keys are typed, but they are the
// program's time: each counts against the deadline as if it were made now.
// Keys beyond INJECTION_KEYS_LIMIT (a pause weighs as much as it takes to
// keep) are not kept; `too_long` says so.
Answer read_answer(InjectInbox& inbox, std::chrono::steady_clock::time_point deadline, Keys& keys, bool& too_long);

}  // namespace orv::daemon
