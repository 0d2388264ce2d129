/*
 * Carries bytes between the two ends of an in-process pipe through two independent directions,
 * each with its own lock, buffer, and at most one waiting read and one waiting write. A new
 * operation or a closed half changes that state under the lock and then calls `progress`, which
 * moves what bytes it can and completes the operations that are done. An operation that cannot
 * finish at once stays stored with its completion until a later call, or a cancellation naming its
 * id, ends it.
 */
#include "orv-daemon/net/netpipe.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace orv::daemon {

using platform::IoError;
using platform::IoErrorKind;

IoError operation_cancelled() { return IoError{IoErrorKind::Interrupted, "operation cancelled", 0}; }

namespace pipe_detail {

namespace {

IoError shut_down_error() { return IoError{IoErrorKind::BrokenPipe, "pipe write half is shut down", 0}; }
IoError broken_pipe_error() { return IoError{IoErrorKind::BrokenPipe, "broken pipe", 0}; }
IoError busy_error(std::string_view what) { return IoError::other(fmt::format("another pipe {} is pending", what)); }

}  // namespace

// One direction of a pipe: the bytes in flight, at most one pending read and
// one pending write.
class Direction : public std::enable_shared_from_this<Direction> {
 public:
  Direction(asio::any_io_executor ex, std::size_t capacity) : ex_(std::move(ex)), capacity_(capacity) {}

  const asio::any_io_executor& executor() const { return ex_; }

  // A second read while one is waiting is refused at once and leaves the first untouched. The
  // cancellation slot is copied out first because `done` is moved into the pending record.
  void read(std::size_t max, net::detail::Completion<PipeReadResult> done) {
    auto slot = done.slot;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      if (reader_) return done.post(std::unexpected(busy_error("read")));
      id = next_op_++;
      reader_.emplace(PendingRead{id, max, std::move(done)});
      progress();
      // `progress` has already completed the read, so there is nothing left to cancel.
      if (!reader_) return;
    }
    arm_cancel(slot, id);
  }

  void write(std::vector<std::byte> data, net::detail::Completion<PipeWriteResult> done) {
    auto slot = done.slot;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      // Only the writing side's own close is checked here. A closed reading side is found by
      // `progress`, which ends the new write with a broken pipe.
      if (write_closed_) return done.post(std::unexpected(shut_down_error()));
      if (writer_) return done.post(std::unexpected(busy_error("write")));
      id = next_op_++;
      writer_.emplace(PendingWrite{id, std::move(data), 0, std::move(done)});
      progress();
      if (!writer_) return;
    }
    arm_cancel(slot, id);
  }

  // A write still waiting is not cut short: it goes on as the reader makes room, and the reader
  // meets the end only after it. A read waiting on an empty buffer is ended here.
  void close_write() {
    std::lock_guard lock(mu_);
    write_closed_ = true;
    progress();
  }

  void close_read() {
    std::lock_guard lock(mu_);
    read_closed_ = true;
    // Nobody will read these bytes any more; a waiting write then fails in `progress` instead of
    // waiting for room that no read would make.
    buf_.clear();
    progress();
  }

 private:
  struct PendingRead {
    std::uint64_t id;
    std::size_t max;
    net::detail::Completion<PipeReadResult> done;
  };
  struct PendingWrite {
    std::uint64_t id;
    std::vector<std::byte> data;
    std::size_t offset;
    net::detail::Completion<PipeWriteResult> done;
  };

  // Moves bytes from the pending write into the buffer and from the buffer
  // into the pending read until neither can go on. Lock held.
  void progress() {
    for (bool moved = true; moved;) {
      moved = false;
      if (writer_) {
        auto& w = *writer_;
        if (read_closed_) {
          finish_write(std::unexpected(broken_pipe_error()));
        } else {
          // Cannot wrap below zero, since the buffer grows only here and by no more than the room
          // left. With a capacity of 4, a write of 10 bytes first puts in 4 and waits at offset 4.
          std::size_t n = std::min(capacity_ - buf_.size(), w.data.size() - w.offset);
          auto from = w.data.begin() + static_cast<std::ptrdiff_t>(w.offset);
          buf_.insert(buf_.end(), from, from + static_cast<std::ptrdiff_t>(n));
          w.offset += n;
          // An empty write ends here at once, even when the buffer is full.
          if (w.offset == w.data.size()) finish_write({});
        }
      }
      if (reader_) {
        if (!buf_.empty()) {
          std::size_t n = std::min(reader_->max, buf_.size());
          std::vector<std::byte> out(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
          buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
          finish_read(std::move(out));
          // The read made room, so a waiting write gets another pass. In the example above, a read
          // of up to 8 bytes takes 4, and the second pass buffers 4 more, leaving the write at
          // offset 8.
          moved = writer_.has_value();
        } else if (write_closed_ && !writer_) {
          finish_read(std::vector<std::byte>{});
        }
      }
    }
  }

  void finish_read(PipeReadResult r) {
    // The completion is moved out before the record is reset, which would destroy it; the place is
    // then free for the next read.
    auto done = std::move(reader_->done);
    reader_.reset();
    done.post(std::move(r));
  }

  void finish_write(PipeWriteResult r) {
    auto done = std::move(writer_->done);
    writer_.reset();
    done.post(std::move(r));
  }

  // The hook stays in the slot after the operation ended; it holds only a
  // weak reference and the operation's id, and finds nothing to cancel then.
  struct CancelHook {
    std::weak_ptr<Direction> dir;
    std::uint64_t id;
    void operator()(asio::cancellation_type) const {
      if (auto d = dir.lock()) d->cancel(id);
    }
  };

  void arm_cancel(asio::cancellation_slot& slot, std::uint64_t id) {
    // An unconnected slot has no signal to hold a handler, so it is left alone. `weak_from_this`
    // needs the direction to be owned by a shared pointer, as `duplex_pipe` arranges.
    if (slot.is_connected()) slot.template emplace<CancelHook>(CancelHook{weak_from_this(), id});
  }

  // Reads and writes draw their ids from one counter, so an id matches at most one of the two.
  void cancel(std::uint64_t id) {
    std::lock_guard lock(mu_);
    if (reader_ && reader_->id == id) finish_read(std::unexpected(operation_cancelled()));
    if (writer_ && writer_->id == id) finish_write(std::unexpected(operation_cancelled()));
  }

  asio::any_io_executor ex_;
  const std::size_t capacity_;
  std::mutex mu_;
  std::deque<std::byte> buf_;
  bool write_closed_ = false;
  bool read_closed_ = false;
  std::uint64_t next_op_ = 1;
  std::optional<PendingRead> reader_;
  std::optional<PendingWrite> writer_;
};

void start_read(const std::shared_ptr<Direction>& d, std::size_t max, net::detail::Completion<PipeReadResult> done) {
  d->read(max, std::move(done));
}

void start_write(const std::shared_ptr<Direction>& d, std::vector<std::byte> data,
                 net::detail::Completion<PipeWriteResult> done) {
  d->write(std::move(data), std::move(done));
}

const asio::any_io_executor& executor(const Direction& d) { return d.executor(); }

}  // namespace pipe_detail

PipeReader::~PipeReader() {
  // A half that was moved from holds no direction and closes nothing.
  if (dir_) dir_->close_read();
}

PipeWriter::~PipeWriter() {
  if (dir_) dir_->close_write();
}

void PipeWriter::shutdown() { dir_->close_write(); }

std::pair<PipeEnd, PipeEnd> duplex_pipe(asio::any_io_executor ex, std::size_t capacity) {
  auto a_to_b = std::make_shared<pipe_detail::Direction>(ex, capacity);
  auto b_to_a = std::make_shared<pipe_detail::Direction>(ex, capacity);
  // Each direction is shared by the writer of one end and the reader of the other.
  return {PipeEnd{PipeReader(b_to_a), PipeWriter(a_to_b)}, PipeEnd{PipeReader(a_to_b), PipeWriter(b_to_a)}};
}

}  // namespace orv::daemon
