#include "orv-platform/fd_stream.hpp"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace orv::platform {

namespace {

// Waits until `fd` is ready for `events` (or has hung up or failed, which
// the next read or write reports).
void wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

IoResult<std::size_t> FdReader::read(std::span<std::byte> buf) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EIO && eio_ends_stream_) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN && nonblocking_) {
      wait_for(fd_.get(), POLLIN);
      continue;
    }
    return std::unexpected(IoError::from_errno(errno));
  }
}

bool FdReader::read_ready() {
  pollfd p{fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

IoResult<std::optional<std::size_t>> FdReader::read_now(std::span<std::byte> buf) {
  if (!nonblocking_) return ByteReader::read_now(buf);
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EIO && eio_ends_stream_) return std::size_t{0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::optional<std::size_t>();
    return std::unexpected(IoError::from_errno(errno));
  }
}

namespace {

// write_all() of a descriptor; `watch`, when given, hears of every wait.
IoResult<void> write_whole(int fd, std::span<const std::byte> data, WriteWatch* watch) {
  bool waited = false;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A descriptor shared with a non-blocking reader is non-blocking too.
      if (errno == EAGAIN) {
        if (watch != nullptr) watch->blocked();
        waited = true;
        wait_for(fd, POLLOUT);
        continue;
      }
      return std::unexpected(IoError::from_errno(errno));
    }
    if (waited && n > 0 && watch != nullptr) watch->moved();
    waited = waited && n == 0;
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

IoResult<void> FdWriter::write_all(std::span<const std::byte> data) { return write_whole(fd_.get(), data, nullptr); }

IoResult<void> FdWriter::write_all_watched(std::span<const std::byte> data, WriteWatch& watch) {
  return write_whole(fd_.get(), data, &watch);
}

IoResult<std::size_t> FdWriter::write_now(std::span<const std::byte> data) {
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0) return std::unexpected(IoError::from_errno(errno));
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  ssize_t n;
  do {
    n = ::write(fd_.get(), data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  if ((flags & O_NONBLOCK) == 0) ::fcntl(fd_.get(), F_SETFL, flags);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (err == EAGAIN || err == EWOULDBLOCK) return 0;
  return std::unexpected(IoError::from_errno(err));
}

}  // namespace orv::platform
