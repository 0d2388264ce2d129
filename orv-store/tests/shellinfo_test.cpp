/*
 * Tests how shell records are registered, numbered, listed and looked up beneath a base directory.
 * Registration checks the names and the alias, claims a numbered folder and writes its info.json;
 * the listing and the lookup then read those records back. A number counts as taken as soon as its
 * folder exists, with or without a record, so several tests set up bare folders first. The later
 * tests cover names that would lead out of the base and registrations racing on several threads.
 */
#include "orv-store/shellinfo.hpp"

#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace orv::store {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

// Only make_folders touches the disk; record() just builds a path. The folders it makes hold no
// info.json, so they take up numbers without being listed as records.
class Records : public ::testing::Test {
 protected:
  const Path& base() const { return dir_.path(); }
  Path record(std::string_view id) const { return shell_record_dir(base(), "alice", id); }
  void make_folders(std::initializer_list<std::string_view> ids) const {
    for (auto id : ids) std::filesystem::create_directories(record(id));
  }
  TempDir dir_;
};

TEST_F(Records, RegistrationWritesTheIndentedRecord) {
  auto id = register_shell(base(), "alice", "mock-shell");
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(*id, "mock-shell-0");
  EXPECT_EQ(slurp(info_json_path(record("mock-shell-0"))),
            "{\n  \"type\": \"Shell\",\n  \"owner\": \"alice\",\n  \"adapter_name\": \"mock-shell\",\n"
            "  \"status\": \"offline\"\n}");
  // The alias is written as the last field, and only when one was given, so the first record has
  // no alias line at all.
  id = register_shell(base(), "alice", "mock-shell", "main");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "mock-shell-1");
  EXPECT_EQ(slurp(info_json_path(record("mock-shell-1"))),
            "{\n  \"type\": \"Shell\",\n  \"owner\": \"alice\",\n  \"adapter_name\": \"mock-shell\",\n"
            "  \"status\": \"offline\",\n  \"alias\": \"main\"\n}");
}

TEST_F(Records, TheSmallestFreeNumberIsChosen) {
  struct Case {
    std::initializer_list<std::string_view> folders;
    std::string_view expected;
  };
  // Gaps are filled first: with 0 and 2 taken the answer is 1. "mock-shell-01" counts as number 1,
  // so it leaves 0 free. The last row holds names that yield no number for this prefix, among them
  // 4294967296, which is one too large for 32 bits.
  const Case cases[] = {
      {{}, "mock-shell-0"},
      {{"mock-shell-0", "mock-shell-2"}, "mock-shell-1"},
      {{"mock-shell-0", "mock-shell-1", "mock-shell-2"}, "mock-shell-3"},
      {{"mock-shell-01", "mock-shell-1"}, "mock-shell-0"},
      {{"mock-shell-4294967296", "mock-shell-", "mock-shell-1a", "mock-shell+1", "other-0", "mock-shell--0"},
       "mock-shell-0"},
  };
  for (const auto& c : cases) {
    TempDir fresh;
    for (auto f : c.folders) std::filesystem::create_directories(shell_record_dir(fresh.path(), "alice", f));
    // Asking for an id reserves nothing, which is why the registration that follows gets the same
    // one.
    EXPECT_EQ(allocate_shell_id(fresh.path(), "alice", "mock-shell"), c.expected);
    auto id = register_shell(fresh.path(), "alice", "mock-shell");
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, c.expected);
  }
}

TEST_F(Records, NumbersHeldByAFileOrALinkArePassedOver) {
  // Neither counts as a record folder, but neither may be written through.
  std::filesystem::create_directories(shells_dir(base(), "alice"));
  spit(record("mock-shell-0"), "not a folder");
  TempDir elsewhere;
  std::filesystem::create_directory_symlink(elsewhere.path(), record("mock-shell-1"));
  // The allocation looks only at real folders and still offers number 0. Registration then finds 0
  // held by the file and 1 by the link, and moves on to 2.
  EXPECT_EQ(allocate_shell_id(base(), "alice", "mock-shell"), "mock-shell-0");
  auto id = register_shell(base(), "alice", "mock-shell");
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(*id, "mock-shell-2");
  EXPECT_EQ(slurp(record("mock-shell-0")), "not a folder");
  // The link points here, so a registration that followed it would have left an info.json behind.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

TEST_F(Records, KindPrefixes) {
  struct Case {
    std::string_view kind;
    std::string_view first_id;
  };
  // The id prefix is the kind up to its first colon, so "a:b:c" gives "a-0" and an empty kind
  // gives "-0".
  const Case cases[] = {{"pwsh:7", "pwsh-0"}, {"a:b:c", "a-0"}, {"", "-0"}, {"mock-shell", "mock-shell-0"}};
  for (const auto& c : cases) {
    TempDir fresh;
    auto id = register_shell(fresh.path(), "alice", c.kind);
    ASSERT_TRUE(id) << c.kind;
    EXPECT_EQ(*id, c.first_id);
    auto again = register_shell(fresh.path(), "alice", c.kind);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, std::string(shell_id_prefix(c.kind)) + "-1");
    auto info = read_shell_info(shell_record_dir(fresh.path(), "alice", *id));
    ASSERT_TRUE(info);
    // The record keeps the full kind, colon and all; the id alone could not tell "pwsh:7" from
    // another "pwsh" kind.
    EXPECT_EQ(info->adapter_name, c.kind);
  }
}

TEST_F(Records, ATakenAliasIsRefused) {
  ASSERT_TRUE(register_shell(base(), "alice", "mock-shell", "main"));
  auto again = register_shell(base(), "alice", "mock-shell", "main");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ShellInfoError::Kind::AliasTaken);
  EXPECT_EQ(again.error().text(), "main");
  EXPECT_EQ(again.error().display(), "AliasTaken(\"main\")");
  // A record whose id is the alias holds it, whatever its own alias says.
  auto by_id = register_shell(base(), "alice", "mock-shell", "mock-shell-0");
  ASSERT_FALSE(by_id);
  EXPECT_EQ(by_id.error().kind(), ShellInfoError::Kind::AliasTaken);
  // Both refusals leave no record behind, so only the first one is listed.
  EXPECT_EQ(list_shell_records(base(), "alice").size(), 1u);
}

TEST_F(Records, ListingAndLookup) {
  make_folders({"x-2", "x-10", "x-3", "x-4"});
  auto shell = [](std::optional<std::string> alias) {
    auto info = ShellInfo::make("alice", "x");
    info.alias = std::move(alias);
    return info;
  };
  // Two records share an alias here, which registration would refuse, so they are written directly
  // to see which one a lookup picks.
  ASSERT_TRUE(write_shell_info(record("x-2"), shell("dup")));
  ASSERT_TRUE(write_shell_info(record("x-10"), shell("dup")));
  auto other = shell(std::nullopt);
  other.type = "Other";
  ASSERT_TRUE(write_shell_info(record("x-3"), other));
  // This record is an array with its fields by position; it must load like the object form and
  // have no alias.
  spit(info_json_path(record("x-4")), R"(["Shell","alice","x","offline"])");

  auto list = list_shell_records(base(), "alice");
  ASSERT_EQ(list.size(), 3u);
  // Ids sort as text, not by number, so "x-10" comes before "x-2". The lookup of "dup" below
  // returns the first match in this same order.
  EXPECT_EQ(list[0].first, "x-10");
  EXPECT_EQ(list[1].first, "x-2");
  EXPECT_EQ(list[2].first, "x-4");
  EXPECT_EQ(list[2].second, shell(std::nullopt));

  auto found = lookup_shell_record(base(), "alice", "dup");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, "x-10");
  EXPECT_FALSE(lookup_shell_record(base(), "alice", "x-3"));  // not a Shell record
  EXPECT_TRUE(alias_is_free(base(), "alice", "free"));
  // x-3 has no record but its number is taken.
  EXPECT_EQ(allocate_shell_id(base(), "alice", "x"), "x-0");
  make_folders({"x-0", "x-1"});
  // Numbers 0 to 4 are now taken and 10 is further on, so 5 is the smallest free one. If x-3 were
  // ignored for having type "Other", the answer would be 3.
  EXPECT_EQ(allocate_shell_id(base(), "alice", "x"), "x-5");
}

TEST_F(Records, NamesThatWouldLeaveTheBaseAreRefused) {
  struct Case {
    std::string_view name, kind;
    std::optional<std::string_view> alias;
  };
  // The owner, the kind's prefix and the alias are each checked. A slash is refused in a prefix
  // even where the path would stay inside the base, as in "a/k", and "a/k:b" fails because its
  // prefix is "a/k".
  const Case cases[] = {
      {"../out", "k", std::nullopt}, {"/tmp/x", "k", std::nullopt}, {"", "k", std::nullopt},
      {"a\\b", "k", std::nullopt},   {"alice", "../k", std::nullopt}, {"alice", "/k", std::nullopt},
      {"alice", "k", ".."},          {"alice", "k", "a/../b"},        {"alice", "a/k", std::nullopt},
      {"alice", "a/k:b", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = register_shell(base(), c.name, c.kind, c.alias);
    ASSERT_FALSE(r) << c.name << " " << c.kind;
    EXPECT_EQ(r.error().kind(), ShellInfoError::Kind::Io);
    EXPECT_EQ(r.error().io_error().kind, platform::IoErrorKind::InvalidInput);
  }
  // The names are checked before anything is created, so ten refused calls leave not even an owner
  // folder.
  EXPECT_TRUE(std::filesystem::is_empty(base()));
  // "alice/shells/mock-shell-0"-style names stay usable.
  auto nested = register_shell(base(), "team/alice", "mock-shell");
  ASSERT_TRUE(nested);
  EXPECT_TRUE(read_shell_info(shell_record_dir(base(), "team/alice", *nested)));
}

TEST_F(Records, LookupByAnUnsafeAliasSkipsTheFolderStep) {
  // A record outside "shells" that the alias would reach as a path.
  const Path outside = base() / "outside";
  ASSERT_TRUE(write_shell_info(outside, ShellInfo::make("mallory", "x")));
  // The shells folder has to exist for the test to mean anything: from alice/shells,
  // "../../outside" leads back to the base and on to the valid record there.
  std::filesystem::create_directories(shells_dir(base(), "alice"));
  EXPECT_FALSE(lookup_shell_record(base(), "alice", "../../outside"));
  EXPECT_TRUE(alias_is_free(base(), "alice", "../../outside"));
}

TEST_F(Records, ConcurrentRegistrationsGetDifferentIds) {
  constexpr int kThreads = 8;
  constexpr int kEach = 6;
  std::mutex ids_mutex;  // protects ids
  std::vector<std::string> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread registers without holding the mutex, so the calls truly compete for numbers. A
    // failed assertion ends only its own thread's function, and the missing ids then show up in
    // the count below.
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto id = register_shell(base(), "alice", "mock-shell");
        ASSERT_TRUE(id) << id.error().display();
        std::lock_guard lock(ids_mutex);
        ids.push_back(*id);
      }
    });
  }
  // After the joins no thread can still add to ids, so it is read without the lock.
  for (auto& th : threads) th.join();
  std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(list_shell_records(base(), "alice").size(), static_cast<std::size_t>(kThreads * kEach));
  // Eight threads with six registrations each make 48 ids. That the next one is mock-shell-48
  // shows they filled 0 to 47 without a gap.
  EXPECT_EQ(allocate_shell_id(base(), "alice", "mock-shell"), "mock-shell-" + std::to_string(kThreads * kEach));
}

TEST(ShellIds, ParseNumber) {
  struct Case {
    std::string_view folder;
    std::optional<std::uint32_t> n;
  };
  // The largest accepted number is 4294967295, the 32-bit maximum; one more gives nothing instead
  // of wrapping to 0. A dash and plain digits must follow the prefix, so "+1" fails with or
  // without the dash, while a leading zero is accepted.
  const Case cases[] = {
      {"mock-shell-0", 0u},          {"mock-shell-01", 1u},       {"mock-shell-4294967295", 4294967295u},
      {"mock-shell-4294967296", {}}, {"mock-shell-", {}},         {"mock-shell-1a", {}},
      {"mock-shell+1", {}},          {"mock-shell-+1", {}},       {"other-0", {}},
      {"mock-shell", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_shell_id_number(c.folder, "mock-shell"), c.n) << c.folder;
}

}  // namespace
}  // namespace orv::store
