#pragma once
// The network host's seed source and mesh hooks on the local store: the
// seeds come from the subnet document, the roster exchange reads and merges
// the roster document, and a newer seed that a peer proves replaces the
// stored one, which becomes the previous seed. Both documents are read
// afresh at every call, so a subnet that a pair-join saved is used by the
// next dial, and every change is one locked load-change-save cycle of its
// document (see store::update_subnets), so the hooks and a pair-join never
// save over each other.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orv-daemon/net/seedproofx.hpp"
#include "orv-store/roster.hpp"
#include "orv-store/subnet.hpp"

namespace orv::daemon {

// The stored subnets as seed-proof inputs. A record whose seed is not hex
// is left out. The document keeps the previous seed without its epoch: it
// is taken as the epoch before the current one (none at epoch 0).
std::vector<SubnetSeed> subnet_seeds(const store::SubnetStore& subnets);

// subnet_seeds of the subnet document, read at every call.
SeedSource store_seed_source();

// What this daemon tells a peer about the subnets it proved: the roster's
// members and tombstones of those subnets, and this daemon's own entry in
// each, made when the roster holds none, with `own_addr` as its address
// (unless that is null) and seen now.
struct OwnEntry {
  std::string pubkey_hex;
  std::string label;
  std::string machine_id;
  std::uint64_t lease_epoch = 0;
  std::string now;  // whole Unix seconds, as text
};
RosterShare share_roster(const store::RosterStore& roster, const SubnetSet& accepted, const OwnEntry& own,
                         const proto::json::Value& own_addr);

// Merges what a peer sent as a pair-join merges the roster it receives: a
// member goes in when it is new or carries a higher lease epoch, a
// tombstone when the key has none yet. Whether anything changed.
bool merge_shared_roster(store::RosterStore& roster, const RosterShare& received);

// Takes a newer seed of a held subnet: the stored seed becomes the previous
// one. An epoch that is not newer, or a subnet not held, changes nothing.
// Whether anything changed.
bool adopt_seed(store::SubnetStore& subnets, std::string_view subnet_id, net::ByteView seed, std::uint64_t epoch);

// The hooks of the daemon whose endpoint key is `own_key_hex`. Proofs are
// accepted on the current epoch and on the previous one.
SharedMeshHooks store_mesh_hooks(std::string own_key_hex);

}  // namespace orv::daemon
