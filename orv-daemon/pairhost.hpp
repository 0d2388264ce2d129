#pragma once
// The joining side's use of the store during pairing: what a received
// roster block does to the local roster.

#include <string_view>
#include <vector>

#include "orv-net/net/pairing/wire.hpp"
#include "orv-store/roster.hpp"

namespace orv::daemon {

// Merges the roster block of a Seed frame into `roster`, in memory: each
// member, in the received order, under the subnet being joined, through
// upsert_member (a higher lease epoch replaces, anything else keeps the
// stored entry); then each tombstone under that subnet through
// add_tombstone. Nothing is filtered out: a member named by a tombstone, or
// carrying this daemon's own key, is upserted like any other, and a
// tombstone removes no member. The caller saves the roster.
void merge_roster(store::RosterStore& roster, std::string_view subnet, std::vector<net::pairing::SeedMember> members,
                  const std::vector<net::pairing::SeedTombstone>& tombstones);

}  // namespace orv::daemon
