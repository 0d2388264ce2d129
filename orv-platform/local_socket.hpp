#pragma once
// Local control endpoints by plain name (the stand-in for named pipes).
//
// A name maps to a Unix domain socket "<dir>/<name>", where <dir> is
// "$XDG_RUNTIME_DIR/orv" when that variable is set and "/tmp/orv-<euid>"
// otherwise. The folder is created 0700 and must be ours, private and not a
// symbolic link. Accepted clients must run as our own user; others are closed
// without a word.

#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include "orv-platform/fd.hpp"
#include "orv-platform/io.hpp"

namespace orv::platform {

// Creates `dir` (mode 0700; its parent must exist) when missing, and checks
// what is there with lstat: a folder of this user that no one else may use,
// not a symbolic link. Anything else is refused as PermissionDenied, "<dir>
// is not a private folder of this user".
IoResult<void> ensure_private_dir(const std::filesystem::path& dir);

// The private folder that holds control sockets (created on demand).
IoResult<std::filesystem::path> private_runtime_dir();

// The socket path for `name`; refuses names with "/", NUL, "." or "..", the
// empty name and names too long for a socket address.
IoResult<std::filesystem::path> local_socket_path(std::string_view name);

namespace detail {
struct SharedSocket {
  UniqueFd fd;
};
}  // namespace detail

class LocalReadHalf final : public ByteReader {
 public:
  // Waits for input without a bound: a receive timeout set on the socket
  // does not apply here.
  IoResult<std::size_t> read(std::span<std::byte> buf) override;
  // Shuts both directions down: a reader or writer blocked on the socket
  // in another thread returns.
  void shutdown();

 private:
  friend class LocalStream;
  explicit LocalReadHalf(std::shared_ptr<detail::SharedSocket> s) : sock_(std::move(s)) {}
  std::shared_ptr<detail::SharedSocket> sock_;
};

class LocalWriteHalf final : public ByteWriter {
 public:
  IoResult<void> write_all(std::span<const std::byte> data) override;
  // Writes the pieces one after another, as if joined, in as few system
  // calls as the socket takes them: nothing is copied to join them.
  IoResult<void> write_all_gathered(std::span<const std::span<const std::byte>> pieces);
  void shutdown();

 private:
  friend class LocalStream;
  explicit LocalWriteHalf(std::shared_ptr<detail::SharedSocket> s) : sock_(std::move(s)) {}
  std::shared_ptr<detail::SharedSocket> sock_;
};

// One connected byte stream. The socket closes when the stream and both of
// its halves are gone.
class LocalStream final : public ByteReader, public ByteWriter {
 public:
  static IoResult<LocalStream> connect(std::string_view name);
  // The socket at `path` itself, wherever it is (a client started with
  // another runtime folder than its broker's).
  static IoResult<LocalStream> connect_at(const std::filesystem::path& path);

  IoResult<std::size_t> read(std::span<std::byte> buf) override;
  IoResult<void> write_all(std::span<const std::byte> data) override;
  void shutdown();

  // Both halves share the socket; this stream stays usable too.
  std::pair<LocalReadHalf, LocalWriteHalf> split() const;

  int native_handle() const { return sock_->fd.get(); }

 private:
  friend class LocalListener;
  explicit LocalStream(UniqueFd fd);
  std::shared_ptr<detail::SharedSocket> sock_;
};

class LocalListener {
 public:
  // Binds the name. A socket file left by a dead listener is replaced; one
  // that still answers is AddrInUse.
  static IoResult<LocalListener> bind(std::string_view name);

  LocalListener(LocalListener&&) noexcept = default;
  LocalListener& operator=(LocalListener&&) noexcept = default;
  ~LocalListener();

  // Blocks until a client of our own user connects. Interrupted and aborted
  // accepts are retried; clients of other users are closed silently.
  IoResult<LocalStream> accept();

  // Takes no more clients: an accept() waiting in another thread returns an
  // error, and the socket file goes away (when it is still ours).
  void stop();

  const std::filesystem::path& path() const { return path_; }

 private:
  LocalListener(UniqueFd fd, std::filesystem::path path, dev_t dev, ino_t ino)
      : fd_(std::move(fd)), path_(std::move(path)), dev_(dev), ino_(ino) {}
  UniqueFd fd_;
  std::filesystem::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace orv::platform
