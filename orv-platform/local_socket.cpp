/*
 * Connects processes of one user over Unix domain stream sockets found by name. A name becomes a
 * path in a private folder, which is checked on each lookup; listeners bind that path and clients
 * connect to it. Each connected descriptor sits in one shared object, held by the stream and the
 * halves split from it, so shutting down through one of them affects all. The listener also
 * remembers the identity of its socket file, so that it removes no other. System failures come
 * back as IoError with their errno, and calls interrupted by a signal are retried.
 */
#include "orv-platform/local_socket.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace orv::platform {

namespace fs = std::filesystem;

namespace {

IoResult<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // The terminating NUL must fit too: sun_path has 108 bytes on Linux, so a path of 107 bytes
  // passes and one of 108 is refused.
  if (s.size() >= sizeof addr.sun_path) {
    return std::unexpected(IoError{IoErrorKind::InvalidInput, fmt::format("socket path too long: {}", s), 0});
  }
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

IoResult<UniqueFd> new_socket() {
  // Setting close-on-exec in the same call leaves no moment in which a program started by another
  // thread could inherit the socket.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "socket"));
  return UniqueFd(fd);
}

IoResult<UniqueFd> connect_path(const fs::path& path) {
  auto addr = socket_address(path);
  if (!addr) return std::unexpected(addr.error());
  auto fd = new_socket();
  if (!fd) return std::unexpected(fd.error());
  while (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(IoError::from_errno(errno, fmt::format("connect {}", path.string())));
  }
  return std::move(*fd);
}

IoResult<std::size_t> sock_read(int fd, std::span<std::byte> buf) {
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // Zero is passed on as the end of the stream, which is what ByteReader promises its callers.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(IoError::from_errno(errno));
  }
}

// Waits for input in poll(), not inside recv(): a thread blocked in recv()
// on a stream socket is woken each time the peer takes in bytes this side
// sent (the wait queue is shared with writers waiting for room), and while
// another thread streams output on the socket that is a wake-up for nothing
// every few dozen kilobytes. A poll() for input sleeps through those.
IoResult<std::size_t> sock_read_polled(int fd, std::span<std::byte> buf) {
  for (;;) {
    // MSG_DONTWAIT affects this call alone. Making the descriptor itself non-blocking would also
    // change the write half, whose sends rely on blocking.
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(IoError::from_errno(errno));
    // A hang-up or an error ends the poll as well as input does; the next recv() then tells which
    // it was.
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0) {
      if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
  }
}

IoResult<void> sock_write_all(int fd, std::span<const std::byte> data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE, which by
    // default ends the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // send() may take only part of the data, so the loop goes on with the rest. On failure the
    // caller does not learn how much was already sent.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// At most this many pieces go to one sendmsg (the kernel's own limit).
constexpr std::size_t kMaxIov = IOV_MAX;

// Rebuilds the iovec list before each sendmsg() from the position (first, first_off), so a partial
// send resumes at the exact byte and more than kMaxIov pieces go out in several calls.
IoResult<void> sock_write_all_gathered(int fd, std::span<const std::span<const std::byte>> pieces) {
  std::array<iovec, kMaxIov> iov;
  std::size_t first = 0;      // the first piece not yet wholly sent
  std::size_t first_off = 0;  // how much of it was sent
  while (first < pieces.size()) {
    std::size_t count = 0;
    for (std::size_t i = first; i < pieces.size() && count < kMaxIov; ++i) {
      std::size_t skip = i == first ? first_off : 0;
      iov[count++] = iovec{const_cast<std::byte*>(pieces[i].data()) + skip, pieces[i].size() - skip};
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    auto sent = static_cast<std::size_t>(n);
    // Steps over each piece that was finished. With pieces of 5, 0 and 10 bytes and 8 sent, the
    // first uses up 5, the empty one nothing, and first_off becomes 3 in the last. The comparison
    // is >= so that empty pieces are passed even when nothing was sent; otherwise a list of them
    // would loop forever.
    while (first < pieces.size() && sent >= pieces[first].size() - first_off) {
      sent -= pieces[first].size() - first_off;
      ++first;
      first_off = 0;
    }
    first_off += sent;
  }
  return {};
}

}  // namespace

IoResult<void> ensure_private_dir(const fs::path& given) {
  // "dir/" would name what a link "dir" points to: the link itself is checked.
  fs::path dir = given;
  while (!dir.has_filename() && dir.has_parent_path() && dir.parent_path() != dir) dir = dir.parent_path();
  // An existing entry is no error yet: the checks below decide whether it will do. mkdir() makes
  // only the last level, so a missing parent fails here.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(IoError::from_errno(errno, fmt::format("create {}", dir.string())));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(IoError::from_errno(errno, fmt::format("stat {}", dir.string())));
  }
  // Since lstat() does not follow links, a symbolic link fails the folder test. The mask 077
  // covers every group and other permission: mode 0750 leaves 050 and is refused, 0700 leaves 0.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(IoError{IoErrorKind::PermissionDenied,
                                   fmt::format("{} is not a private folder of this user", dir.string()), 0});
  }
  return {};
}

IoResult<fs::path> private_runtime_dir() {
  fs::path dir;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // An unset, empty or relative value falls back to /tmp, where the user id in the name keeps the
  // folders of different users apart.
  if (xdg != nullptr && *xdg == '/') {
    dir = fs::path(xdg) / "orv";
  } else {
    dir = fs::path(fmt::format("/tmp/orv-{}", ::geteuid()));
  }
  if (auto ok = ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

IoResult<fs::path> local_socket_path(std::string_view name) {
  // The name must stay a single entry directly inside the private folder. A NUL would end the path
  // early in the system calls and so name a different file.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::unexpected(IoError{IoErrorKind::InvalidInput, fmt::format("invalid endpoint name {:?}", name), 0});
  }
  auto dir = private_runtime_dir();
  if (!dir) return std::unexpected(dir.error());
  fs::path path = *dir / std::string(name);
  // The address is built only to test the length, so that an overlong name fails here, before any
  // socket is made.
  if (auto addr = socket_address(path); !addr) return std::unexpected(addr.error());
  return path;
}

LocalStream::LocalStream(UniqueFd fd) : sock_(std::make_shared<detail::SharedSocket>()) {
  sock_->fd = std::move(fd);
}

// Goes through the same folder checks as bind(), so a client may create the private folder even
// when nobody listens there.
IoResult<LocalStream> LocalStream::connect(std::string_view name) {
  auto path = local_socket_path(name);
  if (!path) return std::unexpected(path.error());
  return connect_at(*path);
}

IoResult<LocalStream> LocalStream::connect_at(const fs::path& path) {
  auto fd = connect_path(path);
  if (!fd) return std::unexpected(fd.error());
  return LocalStream(std::move(*fd));
}

// Unlike the read half, this blocks inside recv(), so a receive timeout set through
// native_handle() takes effect and shows up as WouldBlock.
IoResult<std::size_t> LocalStream::read(std::span<std::byte> buf) { return sock_read(sock_->fd.get(), buf); }
IoResult<void> LocalStream::write_all(std::span<const std::byte> data) {
  return sock_write_all(sock_->fd.get(), data);
}
// Ends the connection for the halves too, but leaves the descriptor open until the last owner lets
// go, so its number cannot be reused under a thread still blocked on it.
void LocalStream::shutdown() { ::shutdown(sock_->fd.get(), SHUT_RDWR); }

std::pair<LocalReadHalf, LocalWriteHalf> LocalStream::split() const {
  return {LocalReadHalf(sock_), LocalWriteHalf(sock_)};
}

IoResult<std::size_t> LocalReadHalf::read(std::span<std::byte> buf) {
  return sock_read_polled(sock_->fd.get(), buf);
}
void LocalReadHalf::shutdown() { ::shutdown(sock_->fd.get(), SHUT_RDWR); }
IoResult<void> LocalWriteHalf::write_all(std::span<const std::byte> data) {
  return sock_write_all(sock_->fd.get(), data);
}
IoResult<void> LocalWriteHalf::write_all_gathered(std::span<const std::span<const std::byte>> pieces) {
  return sock_write_all_gathered(sock_->fd.get(), pieces);
}
void LocalWriteHalf::shutdown() { ::shutdown(sock_->fd.get(), SHUT_RDWR); }

IoResult<LocalListener> LocalListener::bind(std::string_view name) {
  auto path = local_socket_path(name);
  if (!path) return std::unexpected(path.error());
  // Cannot fail here: local_socket_path() has already built an address from this same path.
  auto addr = socket_address(*path);
  auto fd = new_socket();
  if (!fd) return std::unexpected(fd.error());
  // Two attempts at most: the first may clear away a dead socket file, and a second EADDRINUSE
  // goes to the caller.
  for (int attempt = 0;; ++attempt) {
    if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) break;
    // Saved because the lstat() below may overwrite errno.
    int err = errno;
    if (err != EADDRINUSE || attempt > 0) {
      return std::unexpected(IoError::from_errno(err, fmt::format("bind {}", path->string())));
    }
    // A socket file is there. Replace it only when nobody answers on it and
    // it really is a socket.
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      return std::unexpected(IoError::from_errno(err, fmt::format("bind {}", path->string())));
    }
    // Only ECONNREFUSED shows that no listener is behind the file. A successful connection, or any
    // other failure, counts as in use and leaves the file in place.
    auto probe = connect_path(*path);
    if (probe || probe.error().os_code != ECONNREFUSED) {
      return std::unexpected(IoError::from_errno(EADDRINUSE, fmt::format("bind {}", path->string())));
    }
    ::unlink(path->c_str());
  }
  if (::listen(fd->get(), 128) != 0) {
    return std::unexpected(IoError::from_errno(errno, fmt::format("listen {}", path->string())));
  }
  // Device and inode number identify the file just bound, so that stop() and the destructor can
  // tell it from a later one at the same path.
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) {
    return std::unexpected(IoError::from_errno(errno, fmt::format("stat {}", path->string())));
  }
  return LocalListener(std::move(*fd), std::move(*path), st.st_dev, st.st_ino);
}

LocalListener::~LocalListener() {
  // Without a descriptor this object has no endpoint to take down, so the path is left alone.
  if (!fd_) return;
  // Remove our socket file, and only ours: a later listener may have
  // replaced it already.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

void LocalListener::stop() {
  if (!fd_) return;
  // The descriptor stays open until the listener goes: another thread may
  // be inside accept() on it, and shutting it down is what wakes that one.
  ::shutdown(fd_.get(), SHUT_RDWR);
  // The destructor repeats this check later; with the file already gone or replaced, it then
  // removes nothing.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

IoResult<LocalStream> LocalListener::accept() {
  for (;;) {
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // These concern a signal or one failed connection, not the listener. Other errors reach the
      // caller, among them the EINVAL that accept4() gives after stop().
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      return std::unexpected(IoError::from_errno(err, "accept"));
    }
    // Owned from here on, so each way out of this pass, including the continue below, closes the
    // connection unless it is handed over.
    UniqueFd conn(fd);
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel recorded these credentials when the client connected; the client does not send
    // them itself. If they cannot be read, the client is turned away as well.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      continue;  // not our user: close without a reply
    }
    return LocalStream(std::move(conn));
  }
}

}  // namespace orv::platform
