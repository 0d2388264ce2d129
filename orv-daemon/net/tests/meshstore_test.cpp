/*
 * Checks the steps between the daemon's stores and the seed-proof exchange: stored hex seeds
 * become the byte seeds an exchange takes, a newer seed from a peer replaces the stored one, a
 * roster is cut down to the proved subnets before sending, and a received one is merged.
 * Everything runs on stores in memory, with no disk or connection. Results are checked by index,
 * so their order is part of what is tested.
 */
#include "orv-daemon/net/meshstore.hpp"

#include <gtest/gtest.h>

#include "orv-daemon/testing/net_support.hpp"

namespace orv::daemon {
namespace {

using testing::bytes_of;
using testing::parse_json;

store::SubnetRecord record(std::string name, std::string seed_hex, std::uint64_t epoch,
                           std::optional<std::string> prev = std::nullopt) {
  // The values go in by position, so a reordered SubnetRecord has to be followed here.
  return store::SubnetRecord{std::move(name), std::move(seed_hex), epoch, std::move(prev), std::nullopt, "0", false};
}

TEST(StoreSeeds, EachStoredSubnetWithItsSeedAndPreviousSeed) {
  // A previous seed gets the current epoch less one, so 7 gives 6, and at epoch 0 it is dropped.
  // An unreadable current seed drops the whole record, an unreadable previous one only itself:
  // five records give four seeds.
  store::SubnetStore subnets{{
      record("plain", "0102", 3),
      record("rotated", "0a0b", 7, "0c0d"),
      record("first epoch", "0e0f", 0, "1011"),  // no epoch before 0
      record("bad seed", "xyz", 1),
      record("bad previous", "1213", 2, "nope"),
  }};
  auto seeds = subnet_seeds(subnets);
  ASSERT_EQ(seeds.size(), 4u);
  auto b = [](std::initializer_list<int> v) {
    net::Bytes out;
    for (int x : v) out.push_back(static_cast<std::byte>(x));
    return out;
  };
  EXPECT_EQ(seeds[0].subnet_id, "plain");
  EXPECT_EQ(seeds[0].seed, b({1, 2}));
  EXPECT_EQ(seeds[0].epoch, 3u);
  EXPECT_FALSE(seeds[0].previous);
  EXPECT_EQ(seeds[1].subnet_id, "rotated");
  ASSERT_TRUE(seeds[1].previous);
  EXPECT_EQ(seeds[1].previous->seed, b({12, 13}));
  EXPECT_EQ(seeds[1].previous->epoch, 6u);
  EXPECT_EQ(seeds[2].subnet_id, "first epoch");
  EXPECT_FALSE(seeds[2].previous);
  EXPECT_EQ(seeds[3].subnet_id, "bad previous");
  EXPECT_FALSE(seeds[3].previous);
}

TEST(StoreSeeds, AdoptingTakesOnlyANewerSeedOfAHeldSubnet) {
  const struct {
    std::string name;
    std::string subnet;
    std::uint64_t epoch;
    bool adopted;
  } cases[] = {
      {"newer", "lab", 6, true},
      {"same epoch", "lab", 5, false},
      {"older", "lab", 4, false},
      {"not held", "elsewhere", 9, false},
  };
  for (const auto& c : cases) {
    store::SubnetStore subnets{{record("lab", "0102", 5, "0001")}};
    // A refused seed must leave the whole store as it was, the previous seed included.
    const auto before = subnets;
    EXPECT_EQ(adopt_seed(subnets, c.subnet, bytes_of("\x0a\x0b"), c.epoch), c.adopted) << c.name;
    if (!c.adopted) {
      EXPECT_EQ(subnets, before) << c.name;
      continue;
    }
    EXPECT_EQ(subnets.subnets[0].seed_hex, "0a0b");
    EXPECT_EQ(subnets.subnets[0].epoch, 6u);
    // The replaced seed moves into the previous place and pushes out "0001", so a peer still on
    // epoch 5 can be matched.
    EXPECT_EQ(subnets.subnets[0].prev_seed_hex, "0102");
  }
}

store::RosterEntry member(std::string key, std::string subnet, std::uint64_t lease, std::string label = "") {
  // Entries start without an address and last seen at "1", which sets them apart from an own entry
  // refreshed with "100".
  return store::RosterEntry{std::move(key), std::move(subnet), std::move(label), "", std::nullopt, "1", lease};
}

TEST(StoreRoster, ASharedRosterHoldsTheProvedSubnetsAndThisDaemon) {
  store::RosterStore roster;
  roster.members = {member("peer", "lab", 0), member("peer", "other", 0), member("me", "home", 2, "old")};
  roster.tombstones = {{"gone", "lab", "5"}, {"gone", "other", "6"}};
  OwnEntry own{"me", "box", "mid", 3, "100"};
  const Value addr = parse_json(R"({"id":"x","addrs":[]})");
  auto share = share_roster(roster, SubnetSet{"lab", "home"}, own, addr);

  // The peer in "lab", the stored own entry in "home" and a new own entry for "lab"; the peer's
  // entry in "other" was not proved and stays out.
  ASSERT_EQ(share.members.size(), 3u);
  EXPECT_EQ(share.members[0], member("peer", "lab", 0));
  // The stored own entry keeps its fields, with this address and seen now.
  EXPECT_EQ(share.members[1].pubkey_hex, "me");
  EXPECT_EQ(share.members[1].subnet, "home");
  EXPECT_EQ(share.members[1].label, "old");
  // The stored epoch 2 wins over the 3 in `own`, which serves new entries only.
  EXPECT_EQ(share.members[1].lease_epoch, 2u);
  EXPECT_EQ(share.members[1].address, addr);
  EXPECT_EQ(share.members[1].last_seen, "100");
  // A subnet whose roster does not list this daemon gets a new own entry.
  EXPECT_EQ(share.members[2], (store::RosterEntry{"me", "lab", "box", "mid", addr, "100", 3}));
  ASSERT_EQ(share.tombstones.size(), 1u);
  EXPECT_EQ(share.tombstones[0].subnet, "lab");

  // Without an address of its own, the entry goes without one.
  auto bare = share_roster({}, SubnetSet{"lab"}, own, nullptr);
  // Even an empty roster yields one entry, since "lab" does not list this daemon.
  ASSERT_EQ(bare.members.size(), 1u);
  EXPECT_FALSE(bare.members[0].address);
}

TEST(StoreRoster, AReceivedRosterIsMergedByLeaseEpoch) {
  store::RosterStore roster;
  roster.members = {member("a", "lab", 2, "kept"), member("b", "lab", 1, "old")};
  roster.tombstones = {{"x", "lab", "1"}};
  // Only a higher lease epoch replaces an entry: "a" stays at 2 against 2, "b" goes from 1 to 3,
  // and the unknown "c" is appended even at 0. Because equal epochs change nothing, merging the
  // same roster again reports no change.
  RosterShare received{{member("a", "lab", 2, "same epoch"), member("b", "lab", 3, "newer"), member("c", "lab", 0)},
                       {{"x", "lab", "9"}, {"y", "lab", "2"}}};
  EXPECT_TRUE(merge_shared_roster(roster, received));
  ASSERT_EQ(roster.members.size(), 3u);
  EXPECT_EQ(roster.members[0].label, "kept");
  EXPECT_EQ(roster.members[1].label, "newer");
  EXPECT_EQ(roster.members[2].pubkey_hex, "c");
  ASSERT_EQ(roster.tombstones.size(), 2u);
  // A tombstone already held for the same key and subnet keeps its stamp, though the received one
  // says "9".
  EXPECT_EQ(roster.tombstones[0].stamp, "1");
  EXPECT_EQ(roster.tombstones[1].pubkey_hex, "y");
  // Nothing new the second time.
  EXPECT_FALSE(merge_shared_roster(roster, received));
}

}  // namespace
}  // namespace orv::daemon
