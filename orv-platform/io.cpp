/*
 * Translates errno values into IoError, reads and writes plain memory through the stream
 * interfaces, and views text as bytes and back without copying. Failures travel as values in
 * IoResult: system errors get their kind from kind_from_errno(), while the other factories set
 * os_code to 0. read_exact() works on any ByteReader by calling read() until the span is full.
 */
#include "orv-platform/io.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace orv::platform {

IoErrorKind kind_from_errno(int err) {
  switch (err) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    default: return IoErrorKind::Other;
  }
}

IoError IoError::from_errno(int err) {
  char buf[256];
  // The GNU strerror_r returns the text and may leave buf unused, so only the returned pointer is
  // read.
  const char* text = strerror_r(err, buf, sizeof buf);
  return IoError{kind_from_errno(err), fmt::format("{} (os error {})", text, err), err};
}

IoError IoError::from_errno(int err, std::string_view context) {
  IoError e = from_errno(err);
  e.message = fmt::format("{}: {}", context, e.message);
  return e;
}

IoError IoError::invalid_data(std::string message) {
  return IoError{IoErrorKind::InvalidData, std::move(message), 0};
}

IoError IoError::unexpected_eof() {
  return IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer", 0};
}

IoError IoError::other(std::string message) {
  return IoError{IoErrorKind::Other, std::move(message), 0};
}

IoResult<void> read_exact(ByteReader& r, std::span<std::byte> buf) {
  // An empty buffer succeeds without a read, whose 0 would otherwise pass for the end of the
  // stream.
  while (!buf.empty()) {
    auto n = r.read(buf);
    if (!n) {
      // An interrupted read delivered nothing, so the same span is tried again.
      if (n.error().kind == IoErrorKind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return std::unexpected(IoError::unexpected_eof());
    buf = buf.subspan(*n);
  }
  return {};
}

IoResult<std::size_t> SpanReader::read(std::span<std::byte> buf) {
  // pos_ never passes the end, so the subtraction cannot wrap: with 10 bytes, pos_ 8 and room for
  // 4, n is 2.
  std::size_t n = std::min(buf.size(), data_.size() - pos_);
  if (n == 0) return 0;
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

IoResult<void> VecWriter::write_all(std::span<const std::byte> data) {
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  return {};
}

std::span<const std::byte> as_bytes(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

std::string_view as_chars(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace orv::platform
