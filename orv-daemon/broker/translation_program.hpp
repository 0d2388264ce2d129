#pragma once
// A session's translation program: its process, the lines that go into it
// and come out of it, and the queues that carry jobs to the inject worker
// and the program's commands to it (see translation.hpp for the injection
// as a whole).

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
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orv-daemon/broker/input.hpp"
#include "orv-platform/io.hpp"
#include "orv-platform/process.hpp"
#include "orv-platform/thread.hpp"
#include "orv-proto/json.hpp"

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
// output between injections costs no memory. Jobs have no bound; commands
// the worker has not taken are bounded, and a program that writes more
// meanwhile is held back by its own pipe.

using Job = std::vector<std::byte>;  // the command bytes as they arrived
using InputSink = std::function<void(std::span<const std::byte>)>;

// Tells whoever sent a job how it ended, once: typed (the program's answer,
// or the job raw, written to the terminal) or not. A job let go of untold
// was not typed; one whose bytes were handed to the input queue is told by
// the input writer, once it has written them or failed to.
class JobReply {
 public:
  JobReply() = default;
  explicit JobReply(std::promise<bool> told) : delivery_(std::make_shared<Delivery>(std::move(told))) {}

  void tell(bool typed) {
    if (delivery_) delivery_->tell(typed);
    delivery_.reset();
  }
  // For the chunk that carries the job's bytes into the input queue.
  const std::shared_ptr<Delivery>& delivery() const { return delivery_; }

 private:
  std::shared_ptr<Delivery> delivery_;
};

// Types bytes raw without waiting for room; the reply hears whether they
// reached the terminal. Made from a callable that takes the reply along, or
// from one that gives at once whether it took the bytes (a sink that takes
// bytes has typed them, as one in memory has).
class RawSink {
 public:
  using Typer = std::function<void(std::span<const std::byte>, JobReply)>;

  RawSink() = default;
  template <class F>
    requires std::is_invocable_v<F&, std::span<const std::byte>, JobReply>
  RawSink(F typer) : typer_(std::move(typer)) {}  // NOLINT: a callable is a sink
  template <class F>
    requires(!std::is_invocable_v<F&, std::span<const std::byte>, JobReply> &&
             std::is_invocable_r_v<bool, F&, std::span<const std::byte>>)
  RawSink(F taken)  // NOLINT: a callable is a sink
      : typer_([taken = std::move(taken)](std::span<const std::byte> bytes, JobReply reply) mutable {
          reply.tell(taken(bytes));
        }) {}

  void operator()(std::span<const std::byte> bytes, JobReply reply) const { typer_(bytes, std::move(reply)); }

 private:
  Typer typer_;
};

struct QueuedJob {
  Job job;
  JobReply reply;
};

// The bytes of commands the worker has not taken that the reader may hold:
// beyond them it reads no more of the program's output until the worker
// takes some. A command that finds none held always fits.
inline constexpr std::size_t TRANSLATION_COMMANDS_HELD = 1u << 20;

// What a command counts for while it waits for the worker.
std::size_t command_held_size(const KeyCmd& command);

class InjectInbox {
 public:
  using Clock = std::chrono::steady_clock;
  enum class CommandsEnd { Timeout, Disconnected, StdinFailed };

  // Queues a job. When the injection has faulted, the bytes go to `raw`
  // instead, under the same lock that refuse_jobs() drains under, so they
  // can never overtake a job that was queued before them, and `reply` hears
  // whether they were typed. Gives whether the job was queued.
  bool submit_job(Job job, const RawSink& raw, JobReply reply = {});
  // No further jobs will come (the session's injection state is gone).
  void close_jobs();

  // Waits while TRANSLATION_COMMANDS_HELD bytes of commands wait for the
  // worker. Gives false once the worker is gone.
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
  // Takes the commands out; wakes a reader held back by them.
  void clear_commands_locked();

  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::condition_variable room_;  // the reader's: commands were taken
  std::deque<QueuedJob> jobs_;
  std::deque<KeyCmd> commands_;
  std::size_t commands_held_ = 0;  // the bytes of commands_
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
// event waiting do not count: one event of any size always fits. Notices of
// operator input never make it count so: beyond the bound they are merged.
inline constexpr std::size_t TRANSLATION_INPUT_BACKLOG = 64u << 10;

inline constexpr std::string_view TRANSLATION_NOT_READING = "the translation program is not reading its input";
inline constexpr std::string_view TRANSLATION_STDIN_FAILED = "stdin write failed";

// Lines on their way into the program's input. A thread of its own writes
// them, so that no connection thread and no injection ever waits on a
// program that stopped reading.
class ProgramInput {
 public:
  explicit ProgramInput(std::weak_ptr<InjectInbox> inbox) : inbox_(std::move(inbox)) {}

  // Notice: an "input" line, which tells only that operator input came.
  enum class Kind { Other, Event, Notice };

  // Queues one line without waiting. Success without queueing once closed;
  // an error once a write failed, or when the lines waiting behind the one
  // being written, the oldest event among them aside, would pass
  // TRANSLATION_INPUT_BACKLOG bytes: the program is then not keeping up, and
  // the inbox hears stdin_failed(). A notice that would pass it is merged
  // into the notice that waits last, when the last line waiting is one (the
  // program hears all the same that input came after the other lines), and
  // queued otherwise; it never fails for the backlog.
  platform::IoResult<void> queue(std::string line, Kind kind = Kind::Other);

  // Whether an event waits for a program that has taken none of its input
  // since `since`: the writer has been inside one line since before then.
  bool event_held_up_since(std::chrono::steady_clock::time_point since);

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
  // The bytes that count as a backlog with `extra` queued behind the rest;
  // notices among them only when `notices`.
  std::size_t backlog_locked(const Line* extra, bool notices) const;

  std::weak_ptr<InjectInbox> inbox_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable ready_;
  std::deque<Line> lines_;
  std::size_t queued_ = 0;           // the bytes of lines_
  std::deque<std::size_t> events_;   // the sizes of the events in lines_, in order
  std::size_t notices_ = 0;          // the bytes of the notices in lines_
  bool in_hand_ = false;    // the writer holds a line it took from lines_
  std::chrono::steady_clock::time_point in_hand_since_;  // when it took it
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

  // See ProgramInput::event_held_up_since.
  bool event_held_up_since(std::chrono::steady_clock::time_point since) {
    return stdin_pipe_->event_held_up_since(since);
  }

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

}  // namespace orv::daemon
