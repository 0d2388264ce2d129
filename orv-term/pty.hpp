#pragma once
// One program in one pseudo-terminal: everything a hosted session does to its
// program goes through Pty.
//
// Each part sits behind a lock of its own, and every operation takes exactly
// one of them, so the exit watcher can block in wait() for the program's
// whole life while kill() still gets through, and a resize never queues
// behind a write into the terminal.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orv-platform/io.hpp"
#include "orv-platform/process.hpp"
#include "orv-platform/pty.hpp"
#include "orv-platform/thread.hpp"

namespace orv::term {

// The longest line a terminal in canonical mode keeps, without its end.
inline constexpr std::size_t CANONICAL_LINE_MAX = 4095;

struct PtySize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;
};

PtySize pty_size(std::uint16_t rows, std::uint16_t cols);

struct PtyError {
  enum Kind { Open, Spawn, Io, WriterTaken, ReaderTaken };
  Kind kind = Io;
  std::string detail;  // the facility's text (Open, Spawn) or the I/O error's (Io)

  static PtyError open(std::string text) { return {Open, std::move(text)}; }
  static PtyError spawn(std::string text) { return {Spawn, std::move(text)}; }
  static PtyError io(const platform::IoError& e) { return {Io, e.display()}; }

  std::string display() const;
};

// A pause inside one write of input, as a typist makes it: after the first
// `at` bytes, nothing goes in for `length`.
struct InputPause {
  std::size_t at = 0;
  std::chrono::steady_clock::duration length{};
  bool operator==(const InputPause&) const = default;
};

// The terminal's input side. The input writer and the output reader's
// automatic replies share it, each holding the lock for one whole write and
// flush. A reply that the terminal took only in part leaves the rest in
// `unfinished`: whoever holds the lock next writes that first, before any
// bytes of its own, so that nothing lands inside a reply.
struct ConsoleInput {
  explicit ConsoleInput(std::unique_ptr<platform::ByteWriter> writer) : out(std::move(writer)) {}
  std::unique_ptr<platform::ByteWriter> out;
  std::vector<std::byte> unfinished;
};
using ConsoleWriter = platform::Guarded<ConsoleInput>;
using ExitStatus = platform::ExitStatus;

class Pty {
  struct Token {};

 public:
  static std::expected<std::shared_ptr<Pty>, PtyError> spawn(const platform::PtyCommand& command, PtySize size);

  std::optional<std::uint32_t> pid() const { return pid_; }
  // Writes the bytes and flushes them, all within one hold of the console
  // writer, so that no reply lands among them; before each pause what came
  // before it is flushed. A reply the terminal took only in part is
  // finished first. `watch` hears whenever the write waits for the
  // program to take input.
  std::expected<void, PtyError> write_input(std::span<const std::byte> bytes, std::span<const InputPause> pauses = {},
                                            platform::WriteWatch* watch = nullptr);
  std::expected<void, PtyError> resize(PtySize size);
  // Whether the program reads its terminal line by line (canonical mode),
  // where a line longer than CANONICAL_LINE_MAX bytes is cut short. False
  // when the mode cannot be read.
  bool line_mode() const;
  // Blocks until the program ends.
  std::expected<ExitStatus, PtyError> wait();
  // Blocks until the program ends like wait(), but leaves it uncollected,
  // so that its session can still be named: see end_session().
  std::expected<ExitStatus, PtyError> wait_ended();
  // Once the program has ended: ends whatever is still in the session it
  // led (a process that made a session of its own is not the terminal's),
  // then collects the program. Nothing is left to end after a kill().
  void end_session();
  // Ends the program together with everything it started, then hangs the
  // terminal up; a running wait() then returns. Also fine when the program
  // has already ended (what it left in its session is ended all the same).
  void kill();
  // Ends the terminal's output once the reader has handed on what the
  // terminal holds, and fails a write waiting for room, whoever still holds
  // the terminal open.
  void hang_up();
  // The terminal's output; only the first call gets it.
  std::expected<std::unique_ptr<platform::ByteReader>, PtyError> take_reader();
  std::shared_ptr<ConsoleWriter> writer_handle() const { return writer_; }

  Pty(Token, std::optional<std::uint32_t> pid, std::unique_ptr<platform::ByteWriter> writer,
      platform::PtyMaster master, platform::Process child, platform::ProcessKiller killer,
      std::unique_ptr<platform::ByteReader> reader);

 private:
  const std::optional<std::uint32_t> pid_;
  std::shared_ptr<ConsoleWriter> writer_;
  // resizing, reading the mode and hanging up only; mutable for the latter
  // two
  mutable platform::Guarded<platform::PtyMaster> master_;
  platform::Guarded<platform::Process> child_;      // waiting and collecting only
  platform::Guarded<platform::ProcessKiller> killer_;  // killing only
  platform::Guarded<std::unique_ptr<platform::ByteReader>> reader_;  // empty once taken
};

// Looks `program` up, puts the lookup's prefix arguments before `args`, sets
// the folder and the environment pairs, and starts it in a new terminal.
std::expected<std::shared_ptr<Pty>, PtyError> build_pty_command(std::string_view program,
                                                                std::span<const std::string> args, PtySize size,
                                                                const std::optional<std::string>& cwd,
                                                                const std::map<std::string, std::string>& env);

}  // namespace orv::term
