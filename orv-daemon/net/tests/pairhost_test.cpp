/*
 * Checks merge_roster on a roster held in memory: each test fills a store, merges a received block
 * under the subnet "home" and compares the resulting rows. Two helpers build received members and
 * stored rows with different machine ids and stamps, so a comparison shows which side a row came
 * from.
 */
#include "orv-daemon/net/pairhost.hpp"

#include <gtest/gtest.h>

namespace orv::daemon {
namespace {

using net::pairing::SeedMember;
using net::pairing::SeedTombstone;
using store::RosterEntry;

// The second field holds a text that merge_roster never reads; if it reached an entry, the
// comparisons would fail.
SeedMember member(std::string key, std::string label, std::uint64_t lease,
                  std::optional<proto::json::Value> address = std::nullopt) {
  return SeedMember{std::move(key), "ignored", std::move(label), "mid", std::move(address), "100", lease};
}

RosterEntry stored(std::string key, std::string subnet, std::string label, std::uint64_t lease) {
  return RosterEntry{std::move(key), std::move(subnet), std::move(label), "old-mid", std::nullopt, "50", lease};
}

TEST(MergeRoster, MembersAreUpsertedUnderTheJoinedSubnet) {
  store::RosterStore roster;
  merge_roster(roster, "home", {member("a", "A", 1), member("b", "B", 2, proto::json::Value::object())}, {});
  ASSERT_EQ(roster.members.size(), 2u);
  EXPECT_EQ(roster.members[0], (RosterEntry{"a", "home", "A", "mid", std::nullopt, "100", 1}));
  EXPECT_EQ(roster.members[1].subnet, "home");
  EXPECT_EQ(roster.members[1].address, proto::json::Value::object());
}

TEST(MergeRoster, StoredMemberIsReplacedOnlyByAHigherLeaseEpoch) {
  store::RosterStore roster;
  // Lease 5 against a stored 5 is a tie and keeps the row, while 5 against 4 replaces it whole.
  // The third row shares key "a" but belongs to "work", so even 5 over 1 leaves it alone.
  roster.members = {stored("a", "home", "kept", 5), stored("b", "home", "old", 4), stored("a", "work", "other", 1)};
  merge_roster(roster, "home", {member("a", "new", 5), member("b", "new", 5, proto::json::Value::object())}, {});
  EXPECT_EQ(roster.members[0], stored("a", "home", "kept", 5));
  EXPECT_EQ(roster.members[1], (RosterEntry{"b", "home", "new", "mid", proto::json::Value::object(), "100", 5}));
  EXPECT_EQ(roster.members[2], stored("a", "work", "other", 1));
}

TEST(MergeRoster, TombstonesAreAddedOnceAndRemoveNoMember) {
  store::RosterStore roster;
  roster.tombstones = {store::Tombstone{"gone", "home", "first"}};
  merge_roster(roster, "home", {member("gone", "G", 1), member("x", "X", 1)},
               {SeedTombstone{"gone", "elsewhere", "second"}, SeedTombstone{"x", "", "7"}});
  EXPECT_EQ(roster.members.size(), 2u);
  // The merge files both tombstones under "home". That makes "gone" a duplicate, whose first stamp
  // stays, and "x" a new one.
  EXPECT_EQ(roster.tombstones, (std::vector<store::Tombstone>{{"gone", "home", "first"}, {"x", "home", "7"}}));
}

}  // namespace
}  // namespace orv::daemon
