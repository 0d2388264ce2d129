#include "orv-net/net/discovery.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

#include "orv-platform/file_ops.hpp"
#include "orv-platform/local_socket.hpp"

namespace orv::net {

namespace fs = std::filesystem;
using platform::IoError;
using platform::IoErrorKind;
using platform::IoResult;

namespace {

// An entry is one small JSON object; anything larger is not ours.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

// The folder holds where this user's endpoints listen, and a dial goes
// where an entry says: it gets the socket folder's checks, so an entry
// nobody but this user could have written is the only kind there is.
IoResult<void> make_dir(const fs::path& dir) {
  if (dir.has_parent_path()) {
    if (auto made = platform::create_dirs_with_mode(dir.parent_path(), platform::kPrivateDirMode); !made) {
      IoError e = made.error();
      e.message = fmt::format("create {}: {}", dir.parent_path().string(), e.message);
      return std::unexpected(std::move(e));
    }
  }
  return platform::ensure_private_dir(dir);
}

// Read without waiting: an entry that is not a regular file (a FIFO, say)
// is refused at once rather than holding the dial until someone opens it.
IoResult<std::string> read_entry(const fs::path& path) {
  auto text = platform::read_regular_file(path, kMaxEntryBytes);
  if (!text) {
    IoError e = text.error();
    e.message = fmt::format("{}: {}", path.string(), e.message);
    return std::unexpected(std::move(e));
  }
  return text;
}

IoResult<void> write_entry(const fs::path& path, std::string_view text) {
  auto written = platform::write_file(path, platform::as_bytes(text), {.access = platform::FileAccess::OwnerOnly});
  if (!written) {
    IoError e = written.error();
    e.message = fmt::format("{}: {}", path.string(), e.message);
    return std::unexpected(std::move(e));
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
  if (auto w = write_entry(tmp, proto::json::to_compact(peer_addr_to_json(addr))); !w) {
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
  auto text = read_entry(path);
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
