#include "orv-platform/fd_stream.hpp"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace orv::platform {

namespace {

// Waits until `fd` is ready for `events` (or has hung up or failed, which
// the next read or write reports), or `hang_up` is raised.
void wait_for(int fd, short events, const HangUp* hang_up = nullptr) {
  pollfd p[2] = {{fd, events, 0}, {hang_up != nullptr ? hang_up->fd() : -1, POLLIN, 0}};
  while (::poll(p, hang_up != nullptr ? 2 : 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

IoResult<std::shared_ptr<HangUp>> HangUp::create() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return std::unexpected(IoError::from_errno(errno, "eventfd"));
  return std::shared_ptr<HangUp>(new HangUp(std::move(fd)));
}

void HangUp::raise() {
  if (raised_.exchange(true, std::memory_order_acq_rel)) return;
  const std::uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(fd_.get(), &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

bool FdReader::read_past_hang_up(std::size_t n) {
  if (!hung_up()) return false;
  read_since_hang_up_ += n;
  return read_since_hang_up_ > READ_AFTER_HANG_UP;
}

IoResult<std::size_t> FdReader::read(std::span<std::byte> buf) {
  for (;;) {
    if (read_past_hang_up(0)) return 0;
    // A blocking descriptor would wait in the read itself, where the
    // hang-up cannot reach it.
    if (hang_up_ && !nonblocking_) {
      if (hung_up() && !read_ready()) return 0;
      wait_for(fd_.get(), POLLIN, hang_up_.get());
      if (hung_up() && !read_ready()) return 0;
    }
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) {
      (void)read_past_hang_up(static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (errno == EIO && eio_ends_stream_) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN && nonblocking_) {
      // Nothing is waiting: after a hang-up that is the end.
      if (hung_up()) return 0;
      wait_for(fd_.get(), POLLIN, hang_up_.get());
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
    if (read_past_hang_up(0)) return std::size_t{0};
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) {
      (void)read_past_hang_up(static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (errno == EIO && eio_ends_stream_) return std::size_t{0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::optional<std::size_t>();
    return std::unexpected(IoError::from_errno(errno));
  }
}

namespace {

// write_all() of a descriptor; `watch`, when given, hears of every wait, and
// a wait for room fails once `hang_up` (when given) is raised.
IoResult<void> write_whole(int fd, std::span<const std::byte> data, WriteWatch* watch, const HangUp* hang_up) {
  bool waited = false;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A descriptor shared with a non-blocking reader is non-blocking too.
      if (errno == EAGAIN) {
        if (hang_up != nullptr && hang_up->raised()) {
          return std::unexpected(IoError{IoErrorKind::BrokenPipe, "the terminal was hung up", 0});
        }
        if (watch != nullptr) watch->blocked();
        waited = true;
        wait_for(fd, POLLOUT, hang_up);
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

IoResult<void> FdWriter::write_all(std::span<const std::byte> data) {
  return write_whole(fd_.get(), data, nullptr, hang_up_.get());
}

IoResult<void> FdWriter::write_all_watched(std::span<const std::byte> data, WriteWatch& watch) {
  return write_whole(fd_.get(), data, &watch, hang_up_.get());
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
