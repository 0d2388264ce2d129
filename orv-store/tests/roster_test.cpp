/*
 * Tests the roster of subnet members and tombstones, first as lists in memory and then as a JSON
 * document. Members are identified by subnet and key together, and an upsert replaces one only for
 * a higher lease epoch, whereas add_member overwrites regardless. The file tests save and load
 * through a path in a temporary identity folder and compare exact text, then check how odd or
 * unreadable documents are taken. The last test covers the machine label, which comes from the
 * environment.
 */
#include "orv-store/roster.hpp"

#include <gtest/gtest.h>

#include "orv-store/atomic.hpp"
#include "test_support.hpp"

namespace orv::store {
namespace {

using proto::json::Value;
using testing::ScopedEnv;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// Builds an entry in subnet "net" with fixed machine id and last_seen, so that a test states only
// what it varies. The initializer goes by position and must follow the field order of RosterEntry:
// four of the fields are plain strings, and swapping two would still compile.
RosterEntry member(std::string key, std::uint64_t epoch, std::string label = "l",
                   std::optional<Value> address = std::nullopt) {
  return RosterEntry{std::move(key), "net", std::move(label), "mid", std::move(address), "100", epoch};
}

TEST(Roster, UpsertIsDecidedByLeaseEpoch) {
  struct Case {
    std::uint64_t epoch;
    UpsertOutcome outcome;
    std::string label_after;
  };
  // The stored entry has epoch 3. An equal epoch changes nothing, so repeating an upsert is
  // harmless, and only 4 brings in the new label.
  const Case cases[] = {
      {3, UpsertOutcome::Unchanged, "old"},
      {2, UpsertOutcome::Unchanged, "old"},
      {4, UpsertOutcome::Replaced, "new"},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty roster, since the outcome depends on the epoch already
    // stored.
    RosterStore roster;
    EXPECT_EQ(roster.upsert_member(member("k", 3, "old", Value{{"id", "a"}})), UpsertOutcome::Inserted);
    EXPECT_EQ(roster.upsert_member(member("k", c.epoch, "new")), c.outcome);
    ASSERT_EQ(roster.members.size(), 1u);
    EXPECT_EQ(roster.members[0].label, c.label_after);
    // A replacement drops the old address even though the new entry has none.
    EXPECT_EQ(roster.members[0].address.has_value(), c.outcome == UpsertOutcome::Unchanged);
  }
  RosterStore roster;
  roster.upsert_member(member("k", 9));
  // Epoch 0 is far below the stored 9, yet both entries go in, because epochs are compared only
  // within the same subnet and key. Keys are case-sensitive, so "K" is not "k".
  auto other_subnet = member("k", 0);
  other_subnet.subnet = "net2";
  EXPECT_EQ(roster.upsert_member(other_subnet), UpsertOutcome::Inserted);
  EXPECT_EQ(roster.upsert_member(member("K", 0)), UpsertOutcome::Inserted);
  EXPECT_EQ(roster.members.size(), 3u);
}

TEST(Roster, AddMemberOverwritesWhateverTheEpochs) {
  RosterStore roster;
  roster.upsert_member(member("a", 1));
  roster.upsert_member(member("k", 8, "old"));
  // Epoch 2 overwrites the stored 8, and the entry keeps its place at index 1 instead of moving to
  // the end.
  roster.add_member("net", "k", "me", "m2", std::nullopt, "200", 2);
  ASSERT_EQ(roster.members.size(), 2u);
  EXPECT_EQ(roster.members[1], (RosterEntry{"k", "net", "me", "m2", std::nullopt, "200", 2}));
  // With no match for "z" the call adds a member, taking the count from two to three.
  roster.add_member("net", "z", "", "", Value{{"id", "z"}}, "300", 0);
  EXPECT_EQ(roster.members.size(), 3u);
  // The loop variable must be a reference to reach the roster's own entries; the check after it
  // reads the roster again to prove that it did.
  for (auto& m : roster_members_iter_mut(roster)) m.address = Value("changed");
  EXPECT_EQ(roster.members[0].address, Value("changed"));
}

TEST(Roster, TombstonesKeepTheirFirstStamp) {
  RosterStore roster;
  roster.add_tombstone("net", "k", "first");
  // The second call finds the pair already there and leaves "first" in place. The third names
  // another subnet and so counts separately, giving two tombstones from three calls.
  roster.add_tombstone("net", "k", "second");
  roster.add_tombstone("other", "k", "third");
  ASSERT_EQ(roster.tombstones.size(), 2u);
  EXPECT_EQ(roster.tombstones[0], (Tombstone{"k", "net", "first"}));
  EXPECT_TRUE(roster.is_tombstoned("net", "k"));
  // The lookup takes subnet and then key, while Tombstone stores the key first. The swapped call
  // shows that the two arguments are not interchangeable.
  EXPECT_FALSE(roster.is_tombstoned("k", "net"));
  // Members and tombstones are independent lists.
  EXPECT_EQ(roster.upsert_member(member("k", 1)), UpsertOutcome::Inserted);
  EXPECT_TRUE(roster.is_tombstoned("net", "k"));
}

class RosterFile : public ::testing::Test {
 protected:
  Path path() const { return dir_.path() / "identity" / "roster.json"; }
  TempDir dir_;
};

TEST_F(RosterFile, EmptyAndFilledDocuments) {
  // No file exists yet: loading gives an empty roster, and the save then creates the folder and
  // writes both lists even though they are empty.
  RosterStore roster = load_roster_from(path());
  ASSERT_TRUE(save_roster_to(roster, path()));
  EXPECT_EQ(slurp(path()), "{\n  \"members\": [],\n  \"tombstones\": []\n}");

  roster.upsert_member(member("k1", 5, "box", Value::parse(R"({"id":"k1","addrs":[1.0,"x"]})")));
  roster.upsert_member(member("k2", 0));
  roster.add_tombstone("net", "k3", "77");
  ASSERT_TRUE(save_roster_to(roster, path()));
  // An absent address is left out of the record, as for k2, instead of being written as null.
  // Inside an address the number 1.0 keeps its decimal point and the keys keep the order they were
  // given in.
  EXPECT_EQ(slurp(path()),
            "{\n"
            "  \"members\": [\n"
            "    {\n"
            "      \"pubkey_hex\": \"k1\",\n"
            "      \"subnet\": \"net\",\n"
            "      \"label\": \"box\",\n"
            "      \"machine_id\": \"mid\",\n"
            "      \"address\": {\n"
            "        \"id\": \"k1\",\n"
            "        \"addrs\": [\n"
            "          1.0,\n"
            "          \"x\"\n"
            "        ]\n"
            "      },\n"
            "      \"last_seen\": \"100\",\n"
            "      \"lease_epoch\": 5\n"
            "    },\n"
            "    {\n"
            "      \"pubkey_hex\": \"k2\",\n"
            "      \"subnet\": \"net\",\n"
            "      \"label\": \"l\",\n"
            "      \"machine_id\": \"mid\",\n"
            "      \"last_seen\": \"100\",\n"
            "      \"lease_epoch\": 0\n"
            "    }\n"
            "  ],\n"
            "  \"tombstones\": [\n"
            "    {\n"
            "      \"pubkey_hex\": \"k3\",\n"
            "      \"subnet\": \"net\",\n"
            "      \"stamp\": \"77\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(load_roster_from(path()), roster);
}

TEST_F(RosterFile, TheDocumentIsPrivateWhateverTheUmask) {
  // Clearing the umask leaves the file mode entirely to the save.
  testing::ScopedUmask open_umask(0);
  ASSERT_TRUE(save_roster_to(RosterStore{}, path()));
  EXPECT_EQ(testing::mode_of(path()), 0600u);
}

TEST_F(RosterFile, ReadingRules) {
  std::filesystem::create_directories(path().parent_path());
  // Two members with one key load as two; the operations act on the first.
  spit(path(), R"({"members":[)"
               R"({"pubkey_hex":"k","subnet":"net","label":"a","machine_id":"","address":null,"last_seen":"1","lease_epoch":1},)"
               R"(["k","net","b","",{"id":"k","x":1,"x":2},"1",1]]})");
  // The second member is an array with its fields by position, and both forms load. A null address
  // becomes no address, a repeated key inside an address keeps its later value, here x as 2, and
  // the missing tombstones field gives an empty list.
  RosterStore roster = load_roster_from(path());
  ASSERT_EQ(roster.members.size(), 2u);
  EXPECT_FALSE(roster.members[0].address);
  EXPECT_EQ(proto::json::to_compact(*roster.members[1].address), R"({"id":"k","x":2})");
  EXPECT_TRUE(roster.tombstones.empty());
  // Epoch 2 beats the first entry's 1 and replaces that entry alone. The second entry with the
  // same key keeps label "b", so an upsert does not merge duplicates.
  EXPECT_EQ(roster.upsert_member(member("k", 2, "c")), UpsertOutcome::Replaced);
  EXPECT_EQ(roster.members[0].label, "c");
  EXPECT_EQ(roster.members[1].label, "b");
}

TEST_F(RosterFile, AnUnreadableDocumentLoadsEmptyAndIsSetAsideBySave) {
  // One flaw makes the whole document unreadable: a missing lease_epoch, a last_seen given as a
  // number, a negative epoch, a repeated top-level field or a leading byte order mark. No part of
  // it is loaded.
  const std::string unreadable[] = {
      R"({"members":[{"pubkey_hex":"k","subnet":"n","label":"","machine_id":"","last_seen":"1"}]})",
      R"({"members":[{"pubkey_hex":"k","subnet":"n","label":"","machine_id":"","last_seen":1,"lease_epoch":1}]})",
      R"({"members":[{"pubkey_hex":"k","subnet":"n","label":"","machine_id":"","last_seen":"1","lease_epoch":-1}]})",
      R"({"members":[],"tombstones":[],"members":[]})",
      "\xEF\xBB\xBF{}",
  };
  for (const auto& text : unreadable) {
    TempDir fresh;
    const Path target = fresh.path() / "roster.json";
    spit(target, text);
    RosterStore roster = load_roster_from(target);
    EXPECT_TRUE(roster.members.empty() && roster.tombstones.empty()) << text;
    roster.add_tombstone("n", "k", "1");
    ASSERT_TRUE(save_roster_to(roster, target));
    auto copies = testing::set_aside_copies(target);
    ASSERT_EQ(copies.size(), 1u) << text;
    EXPECT_EQ(slurp(copies[0]), text);
    // Only the tombstone added after the failed load is in the new file; the old content lives on
    // in the copy.
    EXPECT_EQ(load_roster_from(target).tombstones.size(), 1u);
  }
}

TEST_F(RosterFile, SaveUsesTheIdentityFolder) {
  // The save and load below take no path and find the folder through ORV_HOME, so it must be set
  // first to keep them inside the temporary directory.
  ScopedEnv home("ORV_HOME", dir_.path().string());
  RosterStore roster;
  roster.add_tombstone("n", "k", "1");
  ASSERT_TRUE(save_roster(roster));
  EXPECT_EQ(load_roster(), roster);
  EXPECT_EQ(RosterError::io("x").display(), "roster store io: x");
}

TEST(MachineLabel, TrimmedOrNone) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> label;
  };
  // Trimming covers Unicode spaces too, such as the ideographic and no-break spaces around "desk".
  // A value that is blank after trimming gives no label, and neither does one that is not valid
  // UTF-8.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"  BOX-1  ", "BOX-1"},
      {"\xE3\x80\x80" "desk\xC2\xA0", "desk"},
      {"bad\xFF", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv env("COMPUTERNAME", c.value);
    EXPECT_EQ(local_machine_label(), c.label) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace orv::store
