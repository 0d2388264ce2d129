/*
 * Covers what peers send each other after proving their seeds: the roster and seed catch-up
 * payloads, the filter by accepted subnet, and the cursor that reads them. The first tests work on
 * bytes alone, encoding and decoding good payloads and then damaging them to see the whole payload
 * refused. The later ones start two hosts, let one dial the other, and watch the result through
 * counting hooks or a presence subscription. They wait for the accepting side before judging it,
 * because both ends must finish their part of the exchange.
 */
#include "orv-daemon/net/seedproofx.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "orv-daemon/testing/net_support.hpp"

namespace orv::daemon {
namespace {

using namespace testing;
using net::Bytes;

store::RosterEntry entry(std::string key, std::string subnet, std::optional<Value> address) {
  return store::RosterEntry{std::move(key), std::move(subnet), "laptop", "m-1", std::move(address), "1700000000", 4};
}

TEST(FollowUps, RosterPayloadRoundTrips) {
  RosterShare share{{entry("k1", "home", parse_json(R"({"id":"ab","addrs":[{"Ip":"10.0.0.1:5"}]})")),
                     entry("k2", "work", std::nullopt)},
                    {store::Tombstone{"k3", "home", "1700000001"}}};
  auto decoded = decode_roster_exchange(encode_roster_exchange(share));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, share);
  // A member without an address must come back without one, not with a JSON null in its place.
  EXPECT_FALSE(decoded->members[1].address);

  auto empty = encode_roster_exchange({});
  // An empty share is still two four-byte counts, members and then tombstones, both zero: 4 + 4 =
  // 8 bytes.
  EXPECT_EQ(empty.size(), 8u);
  EXPECT_EQ(decode_roster_exchange(empty), RosterShare{});
}

TEST(FollowUps, MalformedRosterPayloadsAreRejectedWhole) {
  auto good = encode_roster_exchange(RosterShare{{entry("k1", "home", std::nullopt)}, {}});
  auto trailing = good;
  trailing.push_back(std::byte{0});
  EXPECT_FALSE(decode_roster_exchange(trailing));
  // With no tombstones the payload ends in their count, so dropping one byte leaves three of its
  // four.
  EXPECT_FALSE(decode_roster_exchange(Bytes(good.begin(), good.end() - 1)));

  // One member whose address bytes are not JSON.
  Bytes bad;
  net::put_u32_be(bad, 1);
  for (std::string_view field : {"k1", "home", "laptop", "m-1", "{not json", "1700000000"}) {
    net::put_length_prefixed(bad, net::text_bytes(field));
  }
  // The lease epoch and a zero tombstone count complete the layout, so the address is the only
  // thing left to refuse.
  net::put_u64_be(bad, 4);
  net::put_u32_be(bad, 0);
  EXPECT_FALSE(decode_roster_exchange(bad));

  // A string that is not UTF-8.
  Bytes not_utf8;
  // No members and one tombstone, whose key is the single byte 0xff, which can never occur in
  // UTF-8.
  net::put_u32_be(not_utf8, 0);
  net::put_u32_be(not_utf8, 1);
  net::put_length_prefixed(not_utf8, std::vector<std::byte>{std::byte{0xff}});
  net::put_length_prefixed(not_utf8, net::text_bytes("home"));
  net::put_length_prefixed(not_utf8, net::text_bytes("1"));
  EXPECT_FALSE(decode_roster_exchange(not_utf8));
}

TEST(FollowUps, SeedCatchupCollectsCurrentSeedsOnly) {
  auto seeds = net::mesh::build_seed_map(
      {subnet_seed("home", "new-home", 6, std::pair{"old-home", 5}), subnet_seed("work", "w", 2)});
  // An asked-for subnet without a seed is skipped rather than reported, and "work" is left out
  // because nobody asked for it. For "home" the record carries epoch 6, not the previous seed of
  // epoch 5.
  auto records = collect_seed_catchup({"missing", "home"}, seeds);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (SeedCatchupRecord{"home", bytes_of("new-home"), 6}));

  auto payload = encode_seed_catchup(records);
  EXPECT_EQ(decode_seed_catchup(payload), records);
  EXPECT_EQ(encode_seed_catchup({}).size(), 4u);

  // Two records announced, one carried.
  Bytes short_payload;
  // Skipping the first four bytes of the good payload drops its count of 1, so the one record now
  // follows a count of 2.
  net::put_u32_be(short_payload, 2);
  net::put_bytes(short_payload, Bytes(payload.begin() + 4, payload.end()));
  EXPECT_FALSE(decode_seed_catchup(short_payload));
  payload.push_back(std::byte{1});
  EXPECT_FALSE(decode_seed_catchup(payload));
}

TEST(FollowUps, OnlyAcceptedSubnetsPass) {
  RosterShare received{{entry("k1", "home", std::nullopt), entry("k2", "work", std::nullopt)},
                       {store::Tombstone{"k3", "work", "1"}, store::Tombstone{"k4", "home", "2"}}};
  // The filter applies to members and tombstones alike, and an empty set lets nothing through.
  auto passed = accepted_roster(received, SubnetSet{"home"});
  EXPECT_EQ(passed, (RosterShare{{entry("k1", "home", std::nullopt)}, {store::Tombstone{"k4", "home", "2"}}}));
  EXPECT_EQ(accepted_roster(received, {}), RosterShare{});
}

TEST(FollowUpCursor, FailedReadsLeaveThePosition) {
  Bytes payload;
  net::put_u32_be(payload, 10);  // a length with too few bytes after it
  net::put_bytes(payload, bytes_of("abc"));
  FollowUpCursor cur(payload);
  // The payload is seven bytes, a length of 10 and then "abc". The failed read must also give back
  // the four length bytes, or the next read could not see 10 again. Three bytes then remain, too
  // few for a u64 but enough for take(3).
  EXPECT_FALSE(cur.read_bytes());
  EXPECT_EQ(cur.read_u32(), 10u);
  EXPECT_FALSE(cur.read_u64());
  EXPECT_TRUE(cur.take(3));
  EXPECT_TRUE(cur.at_end());
}

// ---------------------------------------------------------------------------
// Exchanges between two hosts

struct Calls {
  // Guards the three counters. The hooks lock it to count and the tests lock it to read, since a
  // host may call its hooks on a thread other than the test's.
  std::mutex mu;
  int merges = 0;
  int adopts = 0;
  int shares = 0;
};

// Each hook holds its own reference to the counters, so they live as long as a host can still call
// it. The share hook ignores its arguments and offers one member under "S"; the other two only
// count.
SharedMeshHooks counting_hooks(const std::shared_ptr<Calls>& calls) {
  auto hooks = std::make_shared<MeshHooks>();
  hooks->roster_share = [calls](const SubnetSet&, const Value&) {
    std::lock_guard lock(calls->mu);
    ++calls->shares;
    return RosterShare{{entry("k", "S", std::nullopt)}, {}};
  };
  hooks->roster_merge = [calls](RosterShare) {
    std::lock_guard lock(calls->mu);
    ++calls->merges;
  };
  hooks->seed_adopt = [calls](std::string_view, net::ByteView, std::uint64_t) {
    std::lock_guard lock(calls->mu);
    ++calls->adopts;
  };
  return hooks;
}

TEST(SeedProofExchange, HooksOnTheDialerOnlyChangeNothing) {
  auto calls = std::make_shared<Calls>();
  auto seeds = seeds_of({subnet_seed("S", "seed", 1)});
  auto a = start_host(seeds, counting_hooks(calls));
  auto b = start_host(seeds);
  auto dialed = a->dial(addr_of(*b));
  ASSERT_TRUE(dialed) << dialed.error().message;
  // A finished dial speaks for the dialer's side only, so the acceptor's registration is awaited
  // before the counters are read.
  EXPECT_TRUE(eventually([&] { return b->conn_count() == 1; }));
  std::lock_guard lock(calls->mu);
  EXPECT_EQ(calls->merges, 0);
  EXPECT_EQ(calls->adopts, 0);
}

TEST(SeedProofExchange, SameEpochOnBothSidesAdoptsNothing) {
  auto dialer_calls = std::make_shared<Calls>();
  auto acceptor_calls = std::make_shared<Calls>();
  auto seeds = seeds_of({subnet_seed("S", "seed", 3), subnet_seed("S", "seed", 3)});  // S offered twice
  auto a = start_host(seeds, counting_hooks(dialer_calls));
  auto b = start_host(seeds, counting_hooks(acceptor_calls));
  ASSERT_TRUE(a->dial(addr_of(*b)));
  ASSERT_TRUE(eventually([&] { return b->conn_count() == 1; }));
  for (auto* calls : {dialer_calls.get(), acceptor_calls.get()}) {
    std::lock_guard lock(calls->mu);
    // Although "S" is offered twice, each side shares once and merges once. Both hold epoch 3, so
    // neither has a newer seed to adopt.
    EXPECT_EQ(calls->shares, 1);
    EXPECT_EQ(calls->merges, 1);
    EXPECT_EQ(calls->adopts, 0);
  }
}

TEST(SeedProofExchange, PeerProvingOnlyThePreviousEpochIsRegisteredWithNoSubnet) {
  // The acceptor moved on to epoch 2 and still keeps epoch 1, the dialer's
  // current one: the dialer accepts S, the acceptor has it on its previous
  // epoch only and still registers the connection.
  auto a = start_host(seeds_of({subnet_seed("S", "seed-1", 1)}));
  auto b = start_host(seeds_of({subnet_seed("S", "seed-2", 2, std::pair{"seed-1", 1})}));
  WriterPair w;
  // Subscribed before the dial, so that the connection comes about while the writer is already
  // listening.
  EXPECT_TRUE(b->subscribe_presence(w.writer, 0));
  auto dialed = a->dial(addr_of(*b));
  ASSERT_TRUE(dialed) << dialed.error().message;
  auto env = w.next();
  ASSERT_TRUE(env);
  EXPECT_EQ(decode_or_fail<NetPresenceEvent>(*env).kind, PRESENCE_CONNECTED);
}

}  // namespace
}  // namespace orv::daemon
