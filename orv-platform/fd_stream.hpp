#pragma once
// Byte streams over an owned descriptor (pipes, terminals). Interrupted calls
// are retried.

#include "orv-platform/fd.hpp"
#include "orv-platform/io.hpp"

namespace orv::platform {

class FdReader final : public ByteReader {
 public:
  // `eio_ends_stream`: a terminal's master side answers EIO once the other
  // side is closed for good, which is its end of stream.
  // `nonblocking`: the descriptor is in non-blocking mode; read() waits for
  // input all the same, and read_now() costs one system call.
  explicit FdReader(UniqueFd fd, bool eio_ends_stream = false, bool nonblocking = false)
      : fd_(std::move(fd)), eio_ends_stream_(eio_ends_stream), nonblocking_(nonblocking) {}
  IoResult<std::size_t> read(std::span<std::byte> buf) override;
  bool read_ready() override;
  IoResult<std::optional<std::size_t>> read_now(std::span<std::byte> buf) override;

 private:
  UniqueFd fd_;
  bool eio_ends_stream_;
  bool nonblocking_;
};

class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  IoResult<void> write_all(std::span<const std::byte> data) override;
  IoResult<void> write_all_watched(std::span<const std::byte> data, WriteWatch& watch) override;
  // Non-blocking for this one call. The descriptor's open file may be
  // shared (dup): the caller makes sure nobody else uses it meanwhile.
  IoResult<std::size_t> write_now(std::span<const std::byte> data) override;

 private:
  UniqueFd fd_;
};

}  // namespace orv::platform
