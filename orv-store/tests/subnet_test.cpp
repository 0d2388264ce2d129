/*
 * These tests drive the subnet store through its own file: they write a document, either with a
 * save or as raw text, load it back, and compare records, exact bytes, file modes and error texts.
 * Tests that use path() name the file outright, while those that set ORV_HOME go through
 * save_subnets, load_subnets and update_subnets, which find it themselves. Loading never reports
 * an error here: a missing or unreadable document gives an empty store, and it is the following
 * save that moves the unreadable one aside. Saves and updates do report failure, as a SubnetError.
 */
#include "orv-store/subnet.hpp"

#include <array>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orv-store/atomic.hpp"
#include "test_support.hpp"

namespace orv::store {
namespace {

using testing::mode_of;
using testing::ScopedEnv;
using testing::set_aside_copies;
using testing::ScopedUmask;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// Byte i holds first + i, cut to its low eight bits: from 0xF0 the twenty bytes run f0 to ff and
// then 00 to 03. Consecutive values make a swapped or dropped byte show up in the hex text.
std::array<std::byte, kSubnetSeedBytes> seed_counting_from(unsigned first) {
  std::array<std::byte, kSubnetSeedBytes> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::byte>(first + i);
  return seed;
}

class Subnets : public ::testing::Test {
 protected:
  // The identity folder does not exist when a test starts, so a first save to this path has to
  // create it.
  Path path() const { return dir_.path() / "identity" / "subnet.json"; }
  TempDir dir_;
};

TEST_F(Subnets, EmptyAndFilledDocuments) {
  SubnetStore store = load_subnets_from(path());
  EXPECT_TRUE(store.subnets.empty());
  ASSERT_TRUE(save_subnets_to(store, path()));
  EXPECT_EQ(slurp(path()), "{\n  \"subnets\": []\n}");

  store.subnets.push_back(SubnetRecord{"home", std::string(40, 'a'), 3, std::nullopt, std::nullopt, "1700000000", false});
  // 18446744073709551615 is 2^64 - 1, the largest 64-bit epoch; a trip through a double would
  // round it. Pushing records directly also skips add(), so a two-digit seed_hex is stored as it
  // stands.
  store.subnets.push_back(SubnetRecord{"Home", "bb", 18446744073709551615ull, "cc", "u", "0", true});
  ASSERT_TRUE(save_subnets_to(store, path()));
  // Unset optional fields are left out, not written as null, and the text ends without a newline.
  // Key order and indentation are part of what is compared.
  EXPECT_EQ(slurp(path()),
            "{\n"
            "  \"subnets\": [\n"
            "    {\n"
            "      \"name\": \"home\",\n"
            "      \"seed_hex\": \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\n"
            "      \"epoch\": 3,\n"
            "      \"created\": \"1700000000\",\n"
            "      \"hide_new_endpoints\": false\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"Home\",\n"
            "      \"seed_hex\": \"bb\",\n"
            "      \"epoch\": 18446744073709551615,\n"
            "      \"prev_seed_hex\": \"cc\",\n"
            "      \"user\": \"u\",\n"
            "      \"created\": \"0\",\n"
            "      \"hide_new_endpoints\": true\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(load_subnets_from(path()), store);
}

TEST_F(Subnets, DefaultsNullsAndUnknownKeys) {
  // spit() creates no folders, and no save has run yet to make this one.
  std::filesystem::create_directories(path().parent_path());
  spit(path(), R"({"extra":1,"subnets":[{"name":"n","seed_hex":"s","epoch":1,"created":"5",)"
               R"("prev_seed_hex":null,"user":null,"colour":"red"}]})");
  auto store = load_subnets_from(path());
  ASSERT_EQ(store.subnets.size(), 1u);
  EXPECT_FALSE(store.subnets[0].hide_new_endpoints);
  EXPECT_FALSE(store.subnets[0].prev_seed_hex);
  ASSERT_TRUE(save_subnets_to(store, path()));
  // The unknown keys and the nulls are gone after one load and save, while the defaulted flag is
  // now written out.
  EXPECT_EQ(slurp(path()),
            "{\n  \"subnets\": [\n    {\n      \"name\": \"n\",\n      \"seed_hex\": \"s\",\n      \"epoch\": 1,\n"
            "      \"created\": \"5\",\n      \"hide_new_endpoints\": false\n    }\n  ]\n}");

  // The array form, with the trailing default left off.
  spit(path(), R"([[["n","s",1,null,"u","5"]]])");
  // The brackets nest as store, list of subnets, record; a record's values follow field order, so
  // null is prev_seed_hex and "u" is the user.
  store = load_subnets_from(path());
  ASSERT_EQ(store.subnets.size(), 1u);
  EXPECT_EQ(store.subnets[0].user, "u");
  spit(path(), "[]");
  EXPECT_TRUE(load_subnets_from(path()).subnets.empty());
  // A copy here would mean the save above had taken the document with unknown keys for an
  // unreadable one.
  EXPECT_TRUE(set_aside_copies(path()).empty());
}

TEST_F(Subnets, AnUnreadableDocumentLoadsEmptyAndIsSetAsideBySave) {
  // In order: a byte order mark, a repeated top-level key, a missing created, an epoch that is
  // negative, fractional or a string, null for a field that is not optional, a repeated key in a
  // record, and text after the end.
  const std::string unreadable[] = {
      "\xEF\xBB\xBF{\"subnets\":[]}",
      R"({"subnets":[],"subnets":[]})",
      R"({"subnets":[{"name":"n","seed_hex":"s","epoch":1}]})",
      R"({"subnets":[{"name":"n","seed_hex":"s","epoch":-1,"created":"5"}]})",
      R"({"subnets":[{"name":"n","seed_hex":"s","epoch":1.5,"created":"5"}]})",
      R"({"subnets":[{"name":"n","seed_hex":"s","epoch":"1","created":"5"}]})",
      R"({"subnets":[{"name":"n","seed_hex":"s","epoch":1,"created":"5","hide_new_endpoints":null}]})",
      R"({"subnets":[{"name":"n","name":"m","seed_hex":"s","epoch":1,"created":"5"}]})",
      R"({"subnets":[]} x)",
  };
  for (const auto& text : unreadable) {
    // A new folder for each text keeps the count of copies at exactly one.
    TempDir fresh;
    const Path target = fresh.path() / "subnet.json";
    spit(target, text);
    SubnetStore store = load_subnets_from(target);
    EXPECT_TRUE(store.subnets.empty()) << text;
    ASSERT_TRUE(store.add("new", seed_counting_from(0), 1));
    ASSERT_TRUE(save_subnets_to(store, target)) << text;
    auto copies = set_aside_copies(target);
    ASSERT_EQ(copies.size(), 1u) << text;
    EXPECT_EQ(slurp(copies[0]), text);
    EXPECT_EQ(load_subnets_from(target).subnets.size(), 1u);
    // A second save finds a readable document and sets nothing more aside.
    ASSERT_TRUE(save_subnets_to(store, target));
    EXPECT_EQ(set_aside_copies(target).size(), 1u);
  }
}

TEST_F(Subnets, AddKeepsNamesUnique) {
  SubnetStore store;
  auto added = store.add("main", seed_counting_from(0), 7);
  ASSERT_TRUE(added);
  EXPECT_EQ((*added)->seed_hex, "000102030405060708090a0b0c0d0e0f10111213");
  EXPECT_EQ((*added)->epoch, 7u);
  EXPECT_FALSE((*added)->hide_new_endpoints);
  const auto created = std::stoll((*added)->created);
  EXPECT_GT(created, 1600000000);
  // stoll skips leading blanks and stops at the first non-digit, so only this comparison shows
  // that the text is a plain decimal number.
  EXPECT_EQ((*added)->created, std::to_string(created));

  // Seed and epoch both differ from the first call, so an overwrite by the refused add would be
  // seen below.
  auto again = store.add("main", seed_counting_from(0xF0), 9);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), SubnetError::Kind::AlreadyExists);
  EXPECT_EQ(again.error().display(), "subnet already exists: main");
  ASSERT_EQ(store.subnets.size(), 1u);
  EXPECT_EQ(store.subnets[0].epoch, 7u);
  EXPECT_EQ(store.subnets[0].seed_hex, "000102030405060708090a0b0c0d0e0f10111213");

  // Names are case-sensitive. 0xEC + 19 is 0xFF, so this seed ends on the highest byte without
  // wrapping.
  ASSERT_TRUE(store.add("MAIN", seed_counting_from(0xEC), 1));
  EXPECT_EQ(store.subnets[1].seed_hex, "ecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  EXPECT_TRUE(store.contains("MAIN"));
  EXPECT_FALSE(store.contains("Main"));
  EXPECT_EQ(SubnetError::not_found("x").display(), "subnet not found: x");
}

TEST_F(Subnets, TheDocumentIsPrivateWhateverTheUmask) {
  // A zero umask removes no permission bits, so the private modes must come from the store itself.
  ScopedUmask open_umask(0);
  ScopedEnv home("ORV_HOME", (dir_.path() / "home").string());
  SubnetStore store;
  ASSERT_TRUE(store.add("main", seed_counting_from(1), 1));
  ASSERT_TRUE(save_subnets(store));
  EXPECT_EQ(mode_of(subnet_path()), 0600u);
  EXPECT_EQ(mode_of(identity_dir()), 0700u);
  EXPECT_EQ(load_subnets().subnets.size(), 1u);

  // A stale temporary file open to everyone, and an identity folder made by
  // someone else: both end up private.
  spit(atomic_temp_path(subnet_path()), "stale");
  // Opening an existing file keeps its mode, so a save that merely reused this one would pass 0666
  // on to the document.
  platform::set_mode(atomic_temp_path(subnet_path()), 0666);
  platform::set_mode(identity_dir(), 0755);
  ASSERT_TRUE(save_subnets(store));
  EXPECT_EQ(mode_of(subnet_path()), 0600u);
  EXPECT_EQ(mode_of(identity_dir()), 0700u);
}

TEST_F(Subnets, AFailedSaveIsAnIoError) {
  // A plain file in the folder's place makes creating the folder fail, even for root.
  spit(dir_.path() / "identity", "a file where the folder goes");
  auto r = save_subnets_to(SubnetStore{}, path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SubnetError::Kind::Io);
  EXPECT_TRUE(r.error().display().starts_with("subnet store io: ")) << r.error().display();
}

// Writers on several threads (a pair-join, seeds adopted from peers) each
// add their own subnet: none saves over another's.
TEST_F(Subnets, ConcurrentUpdatesKeepEveryChange) {
  // Set before the threads start and restored after they are joined, since changing the
  // environment while others read it is a data race.
  ScopedEnv home("ORV_HOME", (dir_.path() / "home").string());
  constexpr int kThreads = 6;
  constexpr int kEach = 8;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // The callback's result says whether there is a change to save.
        auto r = update_subnets([&](SubnetStore& s) {
          return s.add("s" + std::to_string(t) + "-" + std::to_string(i), seed_counting_from(t), 1).has_value();
        });
        EXPECT_TRUE(r) << r.error().display();
      }
    });
  }
  for (auto& w : writers) w.join();
  // 6 threads times 8 adds is 48; a load and save that interleaved with another writer's would
  // leave fewer.
  EXPECT_EQ(load_subnets().subnets.size(), std::size_t{kThreads * kEach});

  // Nothing to save: the document stays as it is.
  auto before = slurp(subnet_path());
  auto same = update_subnets([](SubnetStore&) { return false; });
  ASSERT_TRUE(same);
  EXPECT_EQ(same->subnets.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(slurp(subnet_path()), before);
}

// A document longer than the reader reads is not saved: the save is an
// error, the stored document reads back as it was, and the next save finds
// nothing to set aside.
TEST_F(Subnets, ASaveTooLargeToReadBackIsRefusedAndKeepsTheDocument) {
  ScopedEnv home("ORV_HOME", (dir_.path() / "home").string());
  auto first = update_subnets([](SubnetStore& s) { return s.add("first", seed_counting_from(1), 1).has_value(); });
  ASSERT_TRUE(first) << first.error().display();
  const std::string before = slurp(subnet_path());

  // About 200 bytes a subnet indented: 100,000 of them pass 16 MiB.
  auto grown = update_subnets([](SubnetStore& s) {
    // A record with a five-digit index takes 188 bytes indented, about 18.8 million in all against
    // a limit of 16,777,216. Without indentation it would be near 138 bytes and the document would
    // fit, so keep the margin in mind when changing the fields or the format.
    for (unsigned i = 0; i < 100'000; ++i) s.subnets.push_back(SubnetRecord{
        "subnet-" + std::to_string(i), std::string(40, 'a'), 1, std::nullopt, std::nullopt, "1700000000", false});
    return true;
  });
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().kind(), SubnetError::Kind::Io);
  EXPECT_TRUE(grown.error().display().starts_with("subnet store io: document of ")) << grown.error().display();
  EXPECT_TRUE(grown.error().display().ends_with(" bytes not saved: a document is read back up to 16777216 bytes"))
      << grown.error().display();
  // Compared inside EXPECT_TRUE, so a mismatch does not print both documents, which could run to
  // megabytes.
  EXPECT_TRUE(slurp(subnet_path()) == before);
  EXPECT_EQ(load_subnets().subnets.size(), 1u);

  // Two subnets afterwards, not 100,002: the update starts from the stored document, and nothing
  // of the refused one lingers.
  auto next = update_subnets([](SubnetStore& s) { return s.add("second", seed_counting_from(2), 1).has_value(); });
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(load_subnets().subnets.size(), 2u);
  EXPECT_TRUE(set_aside_copies(subnet_path()).empty());
}

}  // namespace
}  // namespace orv::store
