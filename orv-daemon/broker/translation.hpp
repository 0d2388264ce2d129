#pragma once
// Translation programs and command injection.
//
// A hosted session may run a translation program beside its shell. Commands
// that arrive for the session's endpoint label become injection jobs: the
// program gets the command as an "event" line and answers with key, text,
// delay and commit lines, which the inject worker types into the session.
// While a job runs, operator input waits on the session's inject floor and
// is released right after the job, so it always lands behind the injected
// keys and nothing typed is lost.
//
// The program's answer to a job is typed once it commits, as one whole:
// the shell gets all of its keys, with the pauses it asked for, or none of
// them, and nothing else inside them. The commit deadline judges the
// program alone; the keys then wait for room as long as the shell keeps
// reading. Whoever sent the job hears that it was typed once its bytes were
// written to the terminal.
//
// The parts: the program, its wire and the queues to the worker
// (translation_program.hpp), the answer collected from the program
// (inject_answer.hpp), the typing into the session (inject_typing.hpp), and
// here the worker that drives them for each job.
//
// The session side stays small: it hands start_translation() the ways to
// type into the session's input queue (SessionInput), routes operator input
// past the floor with InjectState::with_floor(), and endpoint input through
// route_endpoint_input().

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orv-daemon/broker/inject_answer.hpp"
#include "orv-daemon/broker/inject_typing.hpp"
#include "orv-daemon/broker/translation_program.hpp"

namespace orv::daemon {

// A session's injection, present only when its translation program started.
// Shared by the session and the request handlers that look it up; when the
// last holder lets go the job queue closes, and the worker shuts the
// program down and ends.
class InjectState {
 public:
  InjectState(std::shared_ptr<InjectInbox> jobs, std::shared_ptr<LockedFloor> floor,
              std::shared_ptr<TranslationBinary> binary, std::shared_ptr<std::atomic<bool>> faulted);
  InjectState(const InjectState&) = delete;
  InjectState& operator=(const InjectState&) = delete;
  ~InjectState();

  bool faulted() const { return faulted_->load(std::memory_order_acquire); }

  // Operator input: held back when an injection holds the floor. Gives
  // whether the floor took the bytes; when not, they go to the input queue.
  bool buffer_if_open(std::span<const std::byte> bytes) const;

  // Runs `use` with the floor locked. Operator input that the floor does not
  // hold is queued within it: an injection that opens the floor meanwhile
  // types its keys after that input, never before.
  void with_floor(const std::function<void(InjectFloor&)>& use) const;

  // Tells a live program that operator input arrived ("input" line).
  // Failures are of no concern to the operator's input.
  void notify_operator_input() const;

  // Queues an injection job; see InjectInbox::submit_job.
  bool submit_job(Job job, const RawSink& raw, JobReply reply = {}) {
    return jobs_->submit_job(std::move(job), raw, std::move(reply));
  }

 private:
  std::shared_ptr<InjectInbox> jobs_;
  std::shared_ptr<LockedFloor> floor_;
  std::shared_ptr<TranslationBinary> binary_;
  std::shared_ptr<std::atomic<bool>> faulted_;
};

// Starts the translation program of a session that is being spawned and
// its inject worker, which types through `input` (see SessionInput). An
// answer's keys wait for room as long as the shell keeps taking input, and
// are given up once it has taken none for the commit deadline; held-back
// operator input is queued whatever the room. `node` is the machine label
// the program is told. Nothing when the program cannot be started: the
// session then runs without injection. A thread that cannot start throws
// std::system_error, and then no program was started.
std::shared_ptr<InjectState> start_translation(std::string_view endpoint, SessionInput input,
                                               const std::string& program, std::optional<std::string> node);

// Gives the injection up for good: the session's endpoint input goes raw
// from now on. Says so at once and ends the program's input; the program
// itself is shut down by whoever gave up, once held input is on its way.
void translation_fault(std::atomic<bool>& faulted, TranslationBinary& binary, std::string_view reason);

// Milliseconds, unsigned so that every accepted value fits.
using CommitDeadline = std::chrono::duration<std::uint64_t, std::milli>;
inline constexpr CommitDeadline DEFAULT_COMMIT_DEADLINE{5000};

// ORV_INJECT_COMMIT_DEADLINE_MS, read at every call.
CommitDeadline inject_commit_deadline();
// An optional "+" and decimal digits, nothing else, at most 2^64 - 1.
std::optional<std::uint64_t> parse_plain_decimal(std::string_view text);

// `now` + `span`, or the clock's last instant when that does not fit.
std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point now,
                                                          CommitDeadline span);

// Endpoint input for a found session: a job for its live translation
// program, otherwise raw bytes for `raw` (the session's input queue).
// Writes the matching ENDPOINT_INJECT line. Gives whether the bytes were
// typed, once they were written to the terminal or given up.
std::future<bool> route_endpoint_input(InjectState* inject, std::string_view endpoint,
                                       std::span<const std::byte> bytes, const RawSink& raw);

}  // namespace orv::daemon
