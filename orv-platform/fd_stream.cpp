#include "orv-platform/fd_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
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

IoError hung_up_error() { return IoError{IoErrorKind::BrokenPipe, "the terminal was hung up", 0}; }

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
        if (hang_up != nullptr && hang_up->raised()) return std::unexpected(hung_up_error());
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

// How much of its input the program behind the terminal's master side
// `master` has not read yet, of what the terminal keeps for its reads;
// nothing when that cannot be told. The program's side is opened for the
// look only: held open, it would keep the terminal's output from ending
// with the program.
std::optional<std::size_t> terminal_unread(int master) {
  UniqueFd peer(::ioctl(master, TIOCGPTPEER, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!peer) return std::nullopt;
  int unread = 0;
  if (::ioctl(peer.get(), FIONREAD, &unread) != 0 || unread < 0) return std::nullopt;
  if (unread == 0) {
    // Bytes written a moment ago may still be on their way to the
    // program's side; with nothing there to read, a look at it for input
    // waits until they are in.
    pollfd p{peer.get(), POLLIN, 0};
    while (::poll(&p, 1, 0) < 0 && errno == EINTR) {
    }
    if (::ioctl(peer.get(), FIONREAD, &unread) != 0 || unread < 0) return std::nullopt;
  }
  return static_cast<std::size_t>(unread);
}

// Waits `length`, or until `hang_up` (when given) is raised.
void pause_for(std::chrono::nanoseconds length, const HangUp* hang_up) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(length);
  const timespec span{static_cast<std::time_t>(seconds.count()), static_cast<long>((length - seconds).count())};
  pollfd p{hang_up != nullptr ? hang_up->fd() : -1, POLLIN, 0};
  (void)::ppoll(&p, 1, &span, nullptr);
}

// The looks at a terminal without room for more: soon after it last took
// bytes, less often the longer the program takes none. A program that reads
// is heard of at most kLongestLook after it took bytes.
constexpr std::chrono::nanoseconds kFirstLook = std::chrono::microseconds(50);
constexpr std::chrono::nanoseconds kLongestLook = std::chrono::milliseconds(40);
// How long a write's bytes are waited for on the program's side before the
// room for more is counted without them.
constexpr auto kSettle = std::chrono::milliseconds(50);

// A watched write into a terminal. A pseudo-terminal takes in far more than
// it keeps for the program's reads (TERMINAL_INPUT_KEPT): the rest waits
// where those reads do not show, and it makes room for more only a few KiB
// of reading at a time. A writer that filled it would see a program that
// reads slowly take nothing for many seconds. So this writer puts in only
// what the terminal keeps for the program, looks how much of it is unread,
// and puts in more as the program takes it: `watch` hears of every byte the
// program takes, at the pace it reads.
IoResult<void> write_terminal(int fd, std::span<const std::byte> data, WriteWatch& watch, const HangUp* hang_up) {
  using Clock = std::chrono::steady_clock;
  bool waiting = false;  // as last told to the watch
  std::optional<std::size_t> last_unread;
  // The last write, until all of it shows on the program's side (or it was
  // waited for long enough): till then it counts as taking all the room.
  std::optional<std::size_t> settled_at;  // unread, once in with nothing read
  Clock::time_point settle_by{};
  auto pause = kFirstLook;
  while (!data.empty()) {
    const auto unread = terminal_unread(fd);
    // Nothing to look at: as any descriptor.
    if (!unread) return write_whole(fd, data, &watch, hang_up);
    // The program's side only grows by our bytes: less unread than at the
    // last look is what the program took.
    const bool took = last_unread && *unread < *last_unread;
    last_unread = unread;
    if (settled_at && (*unread >= *settled_at || *unread == 0 || Clock::now() >= settle_by)) settled_at.reset();
    const std::size_t room = settled_at ? 0 : TERMINAL_INPUT_KEPT - std::min(*unread, TERMINAL_INPUT_KEPT);
    if (room > 0) {
      const ssize_t n = ::write(fd, data.data(), std::min(room, data.size()));
      if (n < 0 && errno == EINTR) continue;
      // No room after all: the terminal still holds bytes written before.
      if (n < 0 && errno != EAGAIN) return std::unexpected(IoError::from_errno(errno));
      if (n > 0) {
        data = data.subspan(static_cast<std::size_t>(n));
        settled_at = *unread + static_cast<std::size_t>(n);
        settle_by = Clock::now() + kSettle;
        if (waiting) watch.moved();
        waiting = false;
        pause = kFirstLook;
        continue;
      }
    }
    if (hang_up != nullptr && hang_up->raised()) return std::unexpected(hung_up_error());
    if (took) {
      if (waiting) watch.moved();
      waiting = false;
      pause = kFirstLook;
    }
    if (!waiting) watch.blocked();
    waiting = true;
    pause_for(pause, hang_up);
    pause = std::min(pause * 2, kLongestLook);
  }
  return {};
}

}  // namespace

IoResult<void> FdWriter::write_all(std::span<const std::byte> data) {
  return write_whole(fd_.get(), data, nullptr, hang_up_.get());
}

IoResult<void> FdWriter::write_all_watched(std::span<const std::byte> data, WriteWatch& watch) {
  if (kind_ == Kind::TerminalMaster) return write_terminal(fd_.get(), data, watch, hang_up_.get());
  return write_whole(fd_.get(), data, &watch, hang_up_.get());
}

IoResult<std::size_t> FdWriter::write_now(std::span<const std::byte> data) {
  if (kind_ == Kind::TerminalMaster) {
    ssize_t n;
    do {
      n = ::write(fd_.get(), data.data(), data.size());
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(IoError::from_errno(errno));
  }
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
