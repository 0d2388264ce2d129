#pragma once
// Byte streams over an owned descriptor (pipes, terminals). Interrupted calls
// are retried.

#include <atomic>
#include <cstdint>
#include <memory>

#include "orv-platform/fd.hpp"
#include "orv-platform/io.hpp"

namespace orv::platform {

// The end of a stream decided by its owner rather than by the other side:
// once raised, the readers given it hand on what is ready and then report
// the end of the stream, and its writers give up waiting for room. A
// terminal that a process outside our reach still holds open would keep
// both waiting for good. Raised from any thread, once or more.
class HangUp {
 public:
  static IoResult<std::shared_ptr<HangUp>> create();

  void raise();
  bool raised() const { return raised_.load(std::memory_order_acquire); }
  // Readable once raised, for waiting on it beside a stream.
  int fd() const { return fd_.get(); }

 private:
  explicit HangUp(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  std::atomic<bool> raised_{false};
};

// How much a reader still hands on after the hang-up, when the other side
// keeps writing: what a terminal holds is far less.
inline constexpr std::uint64_t READ_AFTER_HANG_UP = 1 << 20;

class FdReader final : public ByteReader {
 public:
  // `eio_ends_stream`: a terminal's master side answers EIO once the other
  // side is closed for good, which is its end of stream.
  // `nonblocking`: the descriptor is in non-blocking mode; read() waits for
  // input all the same, and read_now() costs one system call.
  // `hang_up`: ends the stream early when raised.
  explicit FdReader(UniqueFd fd, bool eio_ends_stream = false, bool nonblocking = false,
                    std::shared_ptr<HangUp> hang_up = nullptr)
      : fd_(std::move(fd)),
        eio_ends_stream_(eio_ends_stream),
        nonblocking_(nonblocking),
        hang_up_(std::move(hang_up)) {}
  IoResult<std::size_t> read(std::span<std::byte> buf) override;
  bool read_ready() override;
  IoResult<std::optional<std::size_t>> read_now(std::span<std::byte> buf) override;

 private:
  bool hung_up() const { return hang_up_ && hang_up_->raised(); }
  // Counts what is read once hung up; true when no more may be.
  bool read_past_hang_up(std::size_t n);

  UniqueFd fd_;
  bool eio_ends_stream_;
  bool nonblocking_;
  std::shared_ptr<HangUp> hang_up_;
  std::uint64_t read_since_hang_up_ = 0;
};

// What a terminal keeps of its input for the program to read; beyond it the
// terminal holds bytes where the program's reads do not show.
inline constexpr std::size_t TERMINAL_INPUT_KEPT = 4095;

class FdWriter final : public ByteWriter {
 public:
  // What the descriptor is.
  enum class Kind {
    Plain,
    // The master side of a pseudo-terminal, in non-blocking mode.
    TerminalMaster,
  };

  // `hang_up`: a write waiting for room fails once it is raised.
  explicit FdWriter(UniqueFd fd, std::shared_ptr<HangUp> hang_up = nullptr, Kind kind = Kind::Plain)
      : fd_(std::move(fd)), hang_up_(std::move(hang_up)), kind_(kind) {}
  IoResult<void> write_all(std::span<const std::byte> data) override;
  // Into a terminal, the watch hears at the pace the program reads: see
  // write_terminal() in the source.
  IoResult<void> write_all_watched(std::span<const std::byte> data, WriteWatch& watch) override;
  // Non-blocking for this one call. A plain descriptor is switched to
  // non-blocking mode for the call, and its open file may be shared (dup):
  // the caller makes sure nobody else uses it meanwhile. A terminal's is
  // non-blocking for good and is left alone.
  IoResult<std::size_t> write_now(std::span<const std::byte> data) override;

 private:
  UniqueFd fd_;
  std::shared_ptr<HangUp> hang_up_;
  Kind kind_;
};

}  // namespace orv::platform
