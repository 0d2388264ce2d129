#pragma once
// The output reader of a terminal: a thread that reads everything the program
// writes, answers its cursor-position queries and hands every chunk on.
//
// Programs ask where the cursor is with ESC [ 6 n and wait for the answer on
// their input. Nothing real sits behind our terminal, so every query is
// answered with row 1, column 1 (ESC [ 1 ; 1 R) on the terminal's input
// before the chunk that carried it is handed on. The query stays in the
// output. A query split over two reads is answered once, after the second.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <thread>

#include "orv-platform/io.hpp"
#include "orv-term/pty.hpp"

namespace orv::term {

inline constexpr std::size_t output_read_size = 8192;

// Receives each chunk as it was read, in order, on the reader's thread; it
// copies what it keeps. It may end the reader with platform::stop_thread().
using OutputSink = std::function<void(std::span<const std::byte>)>;

// Called on the reader's thread once it has handed on what was ready: before
// a read that may wait, after at most output_idle_every chunks in a row, and
// when the output ends. A sink may hold back waking whoever consumes its
// chunks until then, so that a burst of output costs one wake-up, not one
// per chunk.
using OutputIdle = std::function<void()>;
// Each wake-up of a consumer that sleeps costs the reader and the consumer a
// round through the scheduler: in a steady stream this many chunks go to a
// consumer per wake-up, which still leaves it woken well before a queue of a
// few hundred chunks is full.
inline constexpr std::size_t output_idle_every = 64;

struct ReaderHandle {
  // Looked at before each read; a read already waiting is not interrupted.
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<std::uint64_t>> cursor_replies;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_read;
  // Joinable until the handle goes; then the thread runs on alone until the
  // output ends. Joining waits for that end.
  std::thread thread;

  ReaderHandle() = default;
  ReaderHandle(ReaderHandle&&) noexcept = default;
  ReaderHandle& operator=(ReaderHandle&& other) noexcept;
  ~ReaderHandle();
};

// Takes the terminal's output from `pty` and starts reading it; fails (and
// lets the sink go) when the output was taken before.
std::expected<ReaderHandle, PtyError> start_pty_reader(Pty& pty, OutputSink sink, OutputIdle idle = {});

// Starts the reader thread over any output and input.
ReaderHandle spawn_output_reader(std::unique_ptr<platform::ByteReader> output,
                                 std::shared_ptr<ConsoleWriter> writer, OutputSink sink, OutputIdle idle = {});

// How many queries end inside `chunk`. `matched` (how much of ESC [ 6 n the
// previous chunks ended with, 0 to 3) carries a query over to the next chunk.
std::uint64_t count_cursor_queries(unsigned& matched, std::span<const std::byte> chunk);

}  // namespace orv::term
