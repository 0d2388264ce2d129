#pragma once
// Finding a peer by its id alone.
//
// An endpoint publishes its current address under its id; a connect to an
// address that lists no transport address asks the discovery for one. The
// one discovery built here is a folder of small JSON files that every
// endpoint of this user on this machine shares: "<id hex>.json" holds the
// PeerAddr JSON. By default the folder is "discovery" inside the private
// per-user folder of the control sockets; ORV_DISCOVERY_DIR names another.
//
// Trust: an entry only says where to try. The connection itself proves the
// peer's key, so a wrong or stale entry makes a connect fail, never reach
// the wrong peer.

#include <filesystem>
#include <memory>

#include "orv-net/net/peer_addr.hpp"
#include "orv-platform/io.hpp"

namespace orv::net {

inline constexpr const char* kDiscoveryDirEnv = "ORV_DISCOVERY_DIR";

// An endpoint calls publish and withdraw while it holds its own lock, so an
// implementation must answer without calling back into the endpoint.
class Discovery {
 public:
  virtual ~Discovery() = default;
  // Makes `addr` findable by its id, replacing an earlier entry.
  virtual platform::IoResult<void> publish(const PeerAddr& addr) = 0;
  // Takes the entry for `addr.id` away, if it still holds `addr`.
  virtual void withdraw(const PeerAddr& addr) = 0;
  // The address published for `id`; a NotFound error when there is none.
  virtual platform::IoResult<PeerAddr> resolve(const PeerId& id) = 0;
};

class FolderDiscovery final : public Discovery {
 public:
  // Uses `dir`, creating it (mode 0700) when missing.
  static platform::IoResult<std::shared_ptr<FolderDiscovery>> open(std::filesystem::path dir);

  platform::IoResult<void> publish(const PeerAddr& addr) override;
  void withdraw(const PeerAddr& addr) override;
  platform::IoResult<PeerAddr> resolve(const PeerId& id) override;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  explicit FolderDiscovery(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path entry_path(const PeerId& id) const;
  std::filesystem::path dir_;
};

// The folder: ORV_DISCOVERY_DIR when set and not empty, else "discovery" in
// the private per-user folder of the control sockets.
platform::IoResult<std::filesystem::path> discovery_dir();

// A FolderDiscovery on discovery_dir().
platform::IoResult<std::shared_ptr<Discovery>> default_discovery();

}  // namespace orv::net
