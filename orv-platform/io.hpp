#pragma once
// I/O errors and byte streams shared by every library.
//
// An IoError carries a kind (what callers branch on) and a message (what
// people read). Errors from the operating system keep their errno in the
// message as "(os error N)".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv::platform {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  BrokenPipe,
  AlreadyExists,
  AddrInUse,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  Interrupted,
  UnexpectedEof,
  Other,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  int os_code = 0;  // errno when the error came from the system, else 0

  static IoError from_errno(int err);
  // `context` is put in front of the system's text: "connect /x: ...".
  static IoError from_errno(int err, std::string_view context);
  static IoError invalid_data(std::string message);
  static IoError unexpected_eof();
  static IoError other(std::string message);

  const std::string& display() const { return message; }
};

IoErrorKind kind_from_errno(int err);

template <class T>
using IoResult = std::expected<T, IoError>;

// Anything bytes can be read from. read() returns 0 only at end of stream.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual IoResult<std::size_t> read(std::span<std::byte> buf) = 0;
  // True only when the next read is known to return at once (bytes, the end
  // of the stream or an error are waiting); false when it may wait, or when
  // the stream cannot tell.
  virtual bool read_ready() { return false; }
  // Reads what is ready without waiting: nothing (no value) when a read
  // would wait or the stream cannot tell.
  virtual IoResult<std::optional<std::size_t>> read_now(std::span<std::byte> buf) {
    if (!read_ready()) return std::optional<std::size_t>();
    return read(buf);
  }
};

// Hears from a writer whose reader has stopped taking bytes: blocked()
// before each wait for the reader to make room, moved() once bytes go in
// again after one.
class WriteWatch {
 public:
  virtual void blocked() = 0;
  virtual void moved() = 0;

 protected:
  ~WriteWatch() = default;
};

// Anything bytes can be written to; write_all() writes the whole span or fails.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual IoResult<void> write_all(std::span<const std::byte> data) = 0;
  // write_all(), telling `watch` whenever it waits for the reader. Streams
  // that never wait for their reader tell nothing.
  virtual IoResult<void> write_all_watched(std::span<const std::byte> data, WriteWatch& watch) {
    (void)watch;
    return write_all(data);
  }
  virtual IoResult<void> flush() { return {}; }
  // Writes what can be taken without waiting and says how much that was
  // (0 when nothing could). Streams that never wait write everything.
  virtual IoResult<std::size_t> write_now(std::span<const std::byte> data) {
    if (auto ok = write_all(data); !ok) return std::unexpected(ok.error());
    return data.size();
  }
};

// Fills `buf` completely; an early end of stream is UnexpectedEof.
IoResult<void> read_exact(ByteReader& r, std::span<std::byte> buf);

// In-memory streams, for tests and for driving parsers from plain buffers.
class SpanReader final : public ByteReader {
 public:
  explicit SpanReader(std::span<const std::byte> data) : data_(data) {}
  IoResult<std::size_t> read(std::span<std::byte> buf) override;
  std::size_t consumed() const { return pos_; }

 private:
  std::span<const std::byte> data_;
  std::size_t pos_ = 0;
};

class VecWriter final : public ByteWriter {
 public:
  IoResult<void> write_all(std::span<const std::byte> data) override;
  std::vector<std::byte>& bytes() { return bytes_; }

 private:
  std::vector<std::byte> bytes_;
};

std::span<const std::byte> as_bytes(std::string_view s);
std::string_view as_chars(std::span<const std::byte> b);

}  // namespace orv::platform
