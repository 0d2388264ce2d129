#pragma once
// In-process duplex byte pipes: two ends, each with a reading half and a
// writing half; what one end writes, the other end reads. Each direction
// buffers a fixed number of bytes, and a writer on a full direction waits
// for the reader.
//
// The operations follow the model of the peer endpoint's streams: asio
// completion tokens, one std::expected value, per-operation cancellation
// (emitted where the handler runs). The halves may be used from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "orv-net/net/endpoint.hpp"
#include "orv-platform/io.hpp"

namespace orv::daemon {

using PipeReadResult = std::expected<std::vector<std::byte>, platform::IoError>;

// What a cancelled operation gives: "operation cancelled", interrupted.
platform::IoError operation_cancelled();
using PipeWriteResult = std::expected<void, platform::IoError>;

namespace pipe_detail {

class Direction;

void start_read(const std::shared_ptr<Direction>& d, std::size_t max, net::detail::Completion<PipeReadResult> done);
void start_write(const std::shared_ptr<Direction>& d, std::vector<std::byte> data,
                 net::detail::Completion<PipeWriteResult> done);
const asio::any_io_executor& executor(const Direction& d);

}  // namespace pipe_detail

// The reading half of one end. Dropping it makes the other end's writes
// fail with a broken pipe.
class PipeReader {
 public:
  explicit PipeReader(std::shared_ptr<pipe_detail::Direction> d) : dir_(std::move(d)) {}
  PipeReader(PipeReader&&) noexcept = default;
  PipeReader& operator=(PipeReader&&) = delete;
  ~PipeReader();

  // Up to `max` bytes, waiting only while nothing is buffered. An empty
  // vector: the writer shut down and everything before it was read.
  template <class Token>
  auto read_some(std::size_t max, Token&& token) {
    return net::detail::async_op<PipeReadResult>(
        std::forward<Token>(token), pipe_detail::executor(*dir_),
        [d = dir_, max](auto done) { pipe_detail::start_read(d, max, std::move(done)); });
  }

 private:
  std::shared_ptr<pipe_detail::Direction> dir_;
};

// The writing half of one end. Dropping it shuts it down.
class PipeWriter {
 public:
  explicit PipeWriter(std::shared_ptr<pipe_detail::Direction> d) : dir_(std::move(d)) {}
  PipeWriter(PipeWriter&&) noexcept = default;
  PipeWriter& operator=(PipeWriter&&) = delete;
  ~PipeWriter();

  // Hands all of `data` to the pipe, waiting for room as needed. A
  // cancelled write keeps the bytes it already handed over.
  template <class Token>
  auto write_all(std::vector<std::byte> data, Token&& token) {
    return net::detail::async_op<PipeWriteResult>(
        std::forward<Token>(token), pipe_detail::executor(*dir_),
        [d = dir_, data = std::move(data)](auto done) mutable {
          pipe_detail::start_write(d, std::move(data), std::move(done));
        });
  }

  // The reader meets the end after the bytes written before; later writes
  // fail. Shutting down twice is harmless.
  void shutdown();

 private:
  std::shared_ptr<pipe_detail::Direction> dir_;
};

struct PipeEnd {
  PipeReader reader;
  PipeWriter writer;
};

// Two ends joined crosswise, `capacity` bytes buffered each way; the
// operations complete on `ex` unless their handler names an executor.
std::pair<PipeEnd, PipeEnd> duplex_pipe(asio::any_io_executor ex, std::size_t capacity);

}  // namespace orv::daemon
