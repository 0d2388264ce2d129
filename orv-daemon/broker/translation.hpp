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
// reading.
//
// The session side stays small: it hands start_translation() the ways to
// type into the session's input queue (SessionInput), routes operator input
// past the floor with InjectState::with_floor(), and endpoint input through
// route_endpoint_input().

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orv-platform/io.hpp"
#include "orv-platform/process.hpp"
#include "orv-platform/thread.hpp"
#include "orv-proto/json.hpp"
#include "orv-term/pty.hpp"

namespace orv::daemon {

// ---------------------------------------------------------------------------
// Key names

// The bytes a key name types: a named key, a control combination written
// "ctrl+x" or "c-x", or a single character; nothing for anything else.
std::optional<std::vector<std::byte>> key_name_bytes(std::string_view name);

// The control byte for what follows "ctrl+" / "c-" (already lower-cased).
std::optional<std::byte> ctrl_combo_byte(std::string_view rest);

// ---------------------------------------------------------------------------
// The wire: one JSON object per line in each direction.

struct ToBinary {
  struct Init {
    std::string endpoint_id;
    std::optional<std::string> node;  // null on the wire when there is none
  };
  struct Event {
    std::string envelope;  // the command to inject now
  };
  struct Input {};  // operator input arrived; carries nothing of it

  std::variant<Init, Event, Input> message;
};

// Compact JSON, "type" first; no line feed.
std::string encode_to_binary(const ToBinary& message);

struct KeyCmd {
  struct Key {
    std::string key;
  };
  struct Text {
    std::string text;
  };
  struct Delay {
    std::uint64_t delay_ms = 0;
  };
  struct Commit {
    bool commit = false;  // its value is never consulted
  };

  std::variant<Key, Text, Delay, Commit> command;
};

inline constexpr std::string_view KEYCMD_NO_VARIANT =
    "data did not match any variant of untagged enum KeyCmd";

// Reads one line of the program's output. The variants are tried in order
// (key, text, delay_ms, commit) and the first that fits wins.
proto::json::Decoded<KeyCmd> decode_key_cmd(std::string_view line);

// ---------------------------------------------------------------------------
// The two queues of a session's injection: jobs (connection threads to the
// inject worker) and commands (the program's reader thread to the worker).
// They share one lock so that the worker can wait on both at once: while it
// is idle it throws commands away as they come, so a program that floods its
// output between injections costs no memory. Neither queue has a bound.

using Job = std::vector<std::byte>;  // the command bytes as they arrived
using InputSink = std::function<void(std::span<const std::byte>)>;
// Types bytes raw without waiting; gives whether they were taken.
using RawSink = std::function<bool(std::span<const std::byte>)>;

// Tells whoever sent a job how it ended, once: typed (the program's answer,
// or the job raw) or not. A job let go of untold was not typed.
class JobReply {
 public:
  JobReply() = default;
  explicit JobReply(std::promise<bool> told) : told_(std::move(told)) {}
  // A moved-from optional stays engaged: the promise moves out explicitly,
  // so that only one of the two ever tells.
  JobReply(JobReply&& other) noexcept : told_(std::exchange(other.told_, std::nullopt)) {}
  JobReply& operator=(JobReply&& other) noexcept {
    if (this != &other) {
      tell(false);
      told_ = std::exchange(other.told_, std::nullopt);
    }
    return *this;
  }
  ~JobReply() { tell(false); }

  void tell(bool typed) {
    if (!told_) return;
    told_->set_value(typed);
    told_.reset();
  }

 private:
  std::optional<std::promise<bool>> told_;
};

struct QueuedJob {
  Job job;
  JobReply reply;
};

class InjectInbox {
 public:
  using Clock = std::chrono::steady_clock;
  enum class CommandsEnd { Timeout, Disconnected, StdinFailed };

  // Queues a job. When the injection has faulted, the bytes go to `raw`
  // instead, under the same lock that refuse_jobs() drains under, so they
  // can never overtake a job that was queued before them, and `reply` hears
  // whether raw took them. Gives whether the job was queued.
  bool submit_job(Job job, const RawSink& raw, JobReply reply = {});
  // No further jobs will come (the session's injection state is gone).
  void close_jobs();

  // Gives false once the worker is gone.
  bool push_command(KeyCmd command);
  // The program's output has ended.
  void close_commands();
  // The program's input cannot take more: it failed, or the program stopped
  // reading. Wakes the worker, which gives the injection up.
  void stdin_failed();
  bool has_stdin_failed();

  // Worker side. Waits for the next job, discarding commands meanwhile and
  // those still waiting when the job is taken. Nothing once the job queue
  // is closed and empty, or once the program's input has failed.
  std::optional<QueuedJob> next_job();
  // Waits for a command until `deadline`; StdinFailed comes first.
  std::variant<KeyCmd, CommandsEnd> next_command(Clock::time_point deadline);
  // After a fault: every job still queued goes to `raw`, and later jobs are
  // refused (submit_job sends them raw).
  void refuse_jobs(const RawSink& raw);
  // The worker has ended: commands are refused from now on, and jobs it
  // left are not typed.
  void worker_gone();

 private:
  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::deque<QueuedJob> jobs_;
  std::deque<KeyCmd> commands_;
  bool jobs_closed_ = false;
  bool jobs_refused_ = false;
  bool commands_closed_ = false;
  bool worker_gone_ = false;
  bool stdin_failed_ = false;
};

// The sending end of the command queue, owned by the reader thread; letting
// go of it closes the queue for the worker.
class CommandSender {
 public:
  explicit CommandSender(std::shared_ptr<InjectInbox> inbox) : inbox_(std::move(inbox)) {}
  CommandSender(CommandSender&&) noexcept = default;
  CommandSender& operator=(CommandSender&&) = delete;
  CommandSender(const CommandSender&) = delete;
  ~CommandSender();

  bool send(KeyCmd command) { return inbox_->push_command(std::move(command)); }
  const std::shared_ptr<InjectInbox>& inbox() const { return inbox_; }

 private:
  std::shared_ptr<InjectInbox> inbox_;
};

// ---------------------------------------------------------------------------
// The translation program

inline constexpr std::string_view TRANSLATION_BIN_BAD_LINE = "TRANSLATION_BIN_BAD_LINE: ";

// A line longer than this ends the reader as a read error would.
inline constexpr std::size_t TRANSLATION_LINE_LIMIT = 4u << 20;

// The grace period a program gets to end by itself once its input is closed.
inline constexpr std::chrono::milliseconds TRANSLATION_SHUTDOWN_GRACE{500};

// How many bytes of lines may wait for a program that is not reading its
// input before it counts as not keeping up. The line being written and one
// event waiting do not count: one event of any size always fits.
inline constexpr std::size_t TRANSLATION_INPUT_BACKLOG = 64u << 10;

inline constexpr std::string_view TRANSLATION_NOT_READING = "the translation program is not reading its input";

// Lines on their way into the program's input. A thread of its own writes
// them, so that no connection thread and no injection ever waits on a
// program that stopped reading.
class ProgramInput {
 public:
  explicit ProgramInput(std::weak_ptr<InjectInbox> inbox) : inbox_(std::move(inbox)) {}

  enum class Kind { Other, Event };

  // Queues one line without waiting. Success without queueing once closed;
  // an error once a write failed, or when the lines waiting behind the one
  // being written, the oldest event among them aside, would pass
  // TRANSLATION_INPUT_BACKLOG bytes: the program is then not keeping up, and
  // the inbox hears stdin_failed().
  platform::IoResult<void> queue(std::string line, Kind kind = Kind::Other);

  // Nothing more is taken; the writer writes what is queued, then lets go
  // of the pipe, which ends the program's input. A program that reads none
  // of it is killed by the shutdown, which ends the write too.
  void close();

  // The writer thread's body; it owns the pipe.
  void write_lines(platform::ByteWriter& pipe);

 private:
  struct Line {
    std::string text;
    Kind kind = Kind::Other;
  };

  void fail_locked();
  void tell_inbox();
  // The bytes that count as a backlog with `extra` queued behind the rest.
  std::size_t backlog_locked(const Line* extra) const;

  std::weak_ptr<InjectInbox> inbox_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable ready_;
  std::deque<Line> lines_;
  std::size_t queued_ = 0;           // the bytes of lines_
  std::deque<std::size_t> events_;   // the sizes of the events in lines_, in order
  bool in_hand_ = false;    // the writer holds a line it took from lines_
  bool closed_ = false;
  bool failed_ = false;
};

// The running program. Shared between the session's InjectState and its
// inject worker; the last holder to let go shuts the program down.
class TranslationBinary {
 public:
  TranslationBinary(platform::Process child, std::shared_ptr<ProgramInput> input);
  TranslationBinary(const TranslationBinary&) = delete;
  TranslationBinary& operator=(const TranslationBinary&) = delete;
  ~TranslationBinary();

 private:
  friend platform::IoResult<void> send_translation_command(TranslationBinary&, const ToBinary&);
  friend void close_translation_stdin(TranslationBinary&);
  friend void shutdown_translation_binary(TranslationBinary&);

  platform::Guarded<std::optional<platform::Process>> child_;
  // Not `stdin`: that name is a macro of the C library.
  std::shared_ptr<ProgramInput> stdin_pipe_;
};

// Starts `path` with no arguments, standard input and output piped and
// standard error inherited, and a detached thread reading its output into
// `commands`. The error is the system's, from process creation; a thread
// that cannot start throws std::system_error before the program is started.
std::expected<std::shared_ptr<TranslationBinary>, platform::IoError> spawn_translation_binary(
    const std::string& path, CommandSender commands);

// Queues one message and its line feed for the program's input without
// waiting. Success without writing when the program's input is already
// closed; an error when an earlier write failed or the backlog is full (the
// inbox then hears stdin_failed()).
platform::IoResult<void> send_translation_command(TranslationBinary& binary, const ToBinary& message);

void close_translation_stdin(TranslationBinary& binary);

// Closes the program's input, gives it TRANSLATION_SHUTDOWN_GRACE to end,
// then kills it; reaps it either way. Runs at most once; reports nothing.
void shutdown_translation_binary(TranslationBinary& binary);

// The reader thread's body: one KeyCmd per non-blank line until the output
// ends, cannot be read, is not UTF-8, or the worker is gone.
void translation_stdout_reader(platform::ByteReader& out, CommandSender commands);

// ---------------------------------------------------------------------------
// Injection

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

// The most keys one answer may type: as much as one input frame carries. A
// program that answers with more has its job failed, not typed.
inline constexpr std::size_t INJECTION_KEYS_LIMIT = 16u << 20;

// An answer's keys, typed as one: the bytes, and the pauses the program
// asked for among them.
struct Keys {
  std::vector<std::byte> bytes;
  std::vector<term::InputPause> pauses;
};

// Why keys were not typed.
struct KeysRefused {
  enum class Why { LineTooLong, ShellStuck };
  Why why;
  std::size_t line = 0;  // LineTooLong: the length the line would have reached
};

// How the inject worker types into its session.
struct SessionInput {
  // Types keys whole, held input on `floor` (which follows them) in mind:
  // refused when a terminal in line mode would cut a line of either. Waits
  // for room while the shell keeps taking input; refused once it has taken
  // none for `patience`, counted from `since` at the earliest.
  std::function<std::expected<void, KeysRefused>(const Keys& keys, LockedFloor& floor,
                                                  std::chrono::steady_clock::time_point since,
                                                  std::chrono::steady_clock::duration patience)>
      type;
  // Bytes answered as taken before they could be typed (held operator
  // input): queued whatever the room. Called with the floor locked.
  InputSink taken;
  // Jobs typed raw after a fault, without waiting: called under a lock that
  // connection threads take too.
  RawSink raw;
};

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

// Moves the floor's content to `sink` and closes the floor, within one hold
// of its lock: `sink` must not wait.
void flush_inject_floor(LockedFloor& floor, const InputSink& sink);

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
// typed: at once for raw bytes, once the job is done for a job.
std::future<bool> route_endpoint_input(InjectState* inject, std::string_view endpoint,
                                       std::span<const std::byte> bytes, const RawSink& raw);

}  // namespace orv::daemon
