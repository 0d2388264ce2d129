#include "orv-net/net/discovery.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orv-platform/fd.hpp"
#include "orv-platform/local_socket.hpp"

namespace orv::net {

namespace fs = std::filesystem;
using platform::IoError;
using platform::IoErrorKind;
using platform::IoResult;

namespace {

// An entry is one small JSON object; anything larger is not ours.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

IoResult<void> make_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(IoError::from_errno(errno, fmt::format("create {}", dir.string())));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno, dir.string()));
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(IoError{IoErrorKind::InvalidInput, fmt::format("{} is not a folder", dir.string()), 0});
  }
  return {};
}

IoResult<std::string> read_small_file(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(IoError::from_errno(errno, path.string()));
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, path.string()));
    }
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxEntryBytes) {
      return std::unexpected(IoError::invalid_data(fmt::format("{} is too large for an address", path.string())));
    }
  }
}

IoResult<void> write_file(const fs::path& path, std::string_view text) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(IoError::from_errno(errno, path.string()));
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, path.string()));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

IoResult<std::shared_ptr<FolderDiscovery>> FolderDiscovery::open(fs::path dir) {
  if (auto made = make_dir(dir); !made) return std::unexpected(made.error());
  return std::shared_ptr<FolderDiscovery>(new FolderDiscovery(std::move(dir)));
}

fs::path FolderDiscovery::entry_path(const PeerId& id) const { return dir_ / (id.to_hex() + ".json"); }

IoResult<void> FolderDiscovery::publish(const PeerAddr& addr) {
  static std::atomic<unsigned> counter{0};
  fs::path target = entry_path(addr.id);
  // Readers see the old entry or the new one, never half of one.
  fs::path tmp = target;
  tmp += fmt::format(".{}.{}.tmp", ::getpid(), counter++);
  if (auto w = write_file(tmp, proto::json::to_compact(peer_addr_to_json(addr))); !w) {
    ::unlink(tmp.c_str());
    return w;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    IoError e = IoError::from_errno(errno, fmt::format("rename {}", target.string()));
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  return {};
}

void FolderDiscovery::withdraw(const PeerAddr& addr) {
  auto current = resolve(addr.id);
  if (current && *current == addr) ::unlink(entry_path(addr.id).c_str());
}

IoResult<PeerAddr> FolderDiscovery::resolve(const PeerId& id) {
  fs::path path = entry_path(id);
  auto text = read_small_file(path);
  if (!text) {
    if (text.error().kind == IoErrorKind::NotFound) {
      return std::unexpected(
          IoError{IoErrorKind::NotFound, fmt::format("no address published for peer {}", id.to_hex()), 0});
    }
    return std::unexpected(text.error());
  }
  auto addr = parse_peer_addr(*text);
  if (!addr) {
    return std::unexpected(IoError::invalid_data(fmt::format("{}: {}", path.string(), addr.error().display())));
  }
  if (addr->id != id) {
    return std::unexpected(IoError::invalid_data(fmt::format("{} holds the address of another peer", path.string())));
  }
  return *addr;
}

IoResult<fs::path> discovery_dir() {
  const char* env = std::getenv(kDiscoveryDirEnv);
  if (env != nullptr && *env != '\0') return fs::path(env);
  auto base = platform::private_runtime_dir();
  if (!base) return std::unexpected(base.error());
  return *base / "discovery";
}

IoResult<std::shared_ptr<Discovery>> default_discovery() {
  auto dir = discovery_dir();
  if (!dir) return std::unexpected(dir.error());
  auto d = FolderDiscovery::open(*dir);
  if (!d) return std::unexpected(d.error());
  return std::shared_ptr<Discovery>(*d);
}

}  // namespace orv::net
