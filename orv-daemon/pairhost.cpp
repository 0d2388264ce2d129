#include "orv-daemon/pairhost.hpp"

namespace orv::daemon {

void merge_roster(store::RosterStore& roster, std::string_view subnet, std::vector<net::pairing::SeedMember> members,
                  const std::vector<net::pairing::SeedTombstone>& tombstones) {
  for (auto& m : members) {
    (void)roster.upsert_member(store::RosterEntry{
        .pubkey_hex = std::move(m.pubkey_hex),
        .subnet = std::string(subnet),
        .label = std::move(m.label),
        .machine_id = std::move(m.machine_id),
        .address = std::move(m.address),
        .last_seen = std::move(m.last_seen),
        .lease_epoch = m.lease_epoch,
    });
  }
  // The decoded tombstone's own subnet is not used.
  for (const auto& t : tombstones) roster.add_tombstone(subnet, t.pubkey_hex, t.stamp);
}

}  // namespace orv::daemon
