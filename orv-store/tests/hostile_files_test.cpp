// Documents and markers where someone else put a link, a FIFO, a device or a
// huge file, and documents saved by several processes at once.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orv-store/atomic.hpp"
#include "orv-store/info.hpp"
#include "orv-store/roster.hpp"
#include "orv-store/spool.hpp"
#include "orv-store/subnet.hpp"
#include "test_support.hpp"

namespace orv::store {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// Content of the file that the planted links point to; finding it unchanged proves that no write
// followed the link.
constexpr std::string_view kVictimText = "not to be touched";

// Builds a store that can be told apart from any other writer's: for writer 2 the second record is
// "w2-1" with each seed byte 0x21. The created text comes from the clock, so two calls for one
// writer may differ, and tests must compare against the very value they saved.
SubnetStore subnets_of(int writer) {
  SubnetStore store;
  for (int i = 0; i < 3; ++i) {
    std::array<std::byte, kSubnetSeedBytes> seed{};
    seed.fill(std::byte(writer * 16 + i));
    (void)store.add("w" + std::to_string(writer) + "-" + std::to_string(i), seed, static_cast<std::uint64_t>(writer));
  }
  return store;
}

// Finds the files that a save moved out of the way, known by the suffix in their names.
std::vector<fs::path> set_aside_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(kUnreadableSuffix) != std::string::npos) out.push_back(e.path());
  return out;
}

TEST(ConcurrentSaves, ProcessesSavingOneDocumentLeaveItWhole) {
  constexpr int kWriters = 4;
  constexpr int kSaves = 60;
  TempDir dir;
  const Path path = dir.path() / "subnet.json";
  std::vector<SubnetStore> stores;
  for (int w = 0; w < kWriters; ++w) stores.push_back(subnets_of(w));
  // A first document must be in place before the readings start, or an early read would find
  // nothing and count as bad.
  ASSERT_TRUE(save_subnets_to(stores[0], path));

  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit status, since a failed expectation in its own copy of the
    // test would not reach the parent. _exit skips destructors and exit handlers, so the child's
    // copy of dir cannot clean up the folder that the others still use.
    if (pid == 0) {
      int failed = 0;
      for (int i = 0; i < kSaves; ++i)
        if (!save_subnets_to(stores[static_cast<std::size_t>(w)], path)) ++failed;
      ::_exit(failed == 0 ? 0 : 1);
    }
    writers.push_back(pid);
  }
  // Read while they write: every read finds one writer's whole document.
  int reads = 0, bad_reads = 0;
  std::vector<int> statuses;
  while (statuses.size() < writers.size()) {
    auto loaded = read_document<SubnetStore>(path);
    ++reads;
    bool whole = false;
    if (loaded)
      for (const auto& s : stores) whole = whole || *loaded == s;
    if (!whole) ++bad_reads;
    for (auto& pid : writers) {
      int status = 0;
      // WNOHANG keeps the readings going while children run. A reaped entry is set to 0 and
      // skipped from then on, because waitpid with 0 would wait for any child of the process
      // group.
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        statuses.push_back(status);
        pid = 0;
      }
    }
  }
  for (int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save failed";
  EXPECT_EQ(bad_reads, 0) << "of " << reads << " reads";
  // A save that took a half-written document for an unreadable one would have set it aside, so no
  // such file may appear.
  EXPECT_TRUE(set_aside_files(dir.path()).empty());
  bool whole = false;
  for (const auto& s : stores) whole = whole || load_subnets_from(path) == s;
  EXPECT_TRUE(whole);
}

TEST(HostileFiles, SavesNeverWriteThroughALinkAtTheTemporaryFile) {
  TempDir dir;
  const Path path = dir.path() / "subnet.json";
  const Path victim = dir.path() / "victim";
  spit(victim, std::string(kVictimText));
  fs::create_symlink(victim, atomic_temp_path(path));
  // The save has to fail and not write through the link: the victim keeps its text and no document
  // appears. symlink_status looks at the path itself, so even a dangling link there would be
  // noticed.
  EXPECT_FALSE(save_subnets_to(subnets_of(1), path));
  EXPECT_EQ(slurp(victim), kVictimText);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST(HostileFiles, EnqueueNeverTruncatesThroughALinkAtTheMarker) {
  TempDir dir;
  const Path record = dir.path() / "record";
  const Path victim = dir.path() / "victim";
  fs::create_directories(record);
  spit(victim, std::string(kVictimText));
  fs::create_symlink(victim, record / kHasMessagesName);
  // The message is what matters; the marker is only a hint.
  EXPECT_TRUE(spool_enqueue(record, "", "x"));
  EXPECT_EQ(slurp(victim), kVictimText);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(record / kHasMessagesName)));
}

// Each case puts something at a document's path that is not a regular file
// of sane size; every read refuses it at once as unreadable.
TEST(HostileFiles, OnlyRegularFilesOfBoundedSizeAreRead) {
  struct Case {
    std::string_view what;
    // Puts the obstacle at the first path; the second is the test folder, for cases that need
    // another file. Lambdas without captures convert to this pointer type.
    void (*make)(const Path& at, const Path& dir);
  };
  const Case cases[] = {
      {"a FIFO", [](const Path& at, const Path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const Path& at, const Path&) { fs::create_symlink("/dev/zero", at); }},
      {"a link to a valid document",
       [](const Path& at, const Path& dir) {
         // The linked document is valid, so only the link itself can be the reason for the
         // refusal.
         ASSERT_TRUE(save_subnets_to(subnets_of(1), dir / "elsewhere.json"));
         fs::create_symlink(dir / "elsewhere.json", at);
       }},
      {"a folder", [](const Path& at, const Path&) { fs::create_directory(at); }},
      {"a file one byte over the limit",
       [](const Path& at, const Path&) {
         spit(at, "");
         // Growing an empty file sets its size without writing 16 MiB of content.
         fs::resize_file(at, kMaxDocumentBytes + 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const Path path = dir.path() / "roster.json";
    c.make(path, dir.path());
    auto read = read_json_document(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, DocumentError::Kind::Unreadable);
    // The typed loaders hide the refusal: the caller sees an empty store, just as for a missing
    // file.
    EXPECT_EQ(load_roster_from(path), RosterStore{});
    EXPECT_EQ(load_subnets_from(path), SubnetStore{});
  }
  // Up to the limit is fine; a file that grows past it while read is not.
  TempDir dir;
  const Path path = dir.path() / "doc";
  spit(path, std::string(100, 'x'));
  // The limit is inclusive: 100 bytes pass with a limit of 100 and are refused with 99.
  EXPECT_EQ(platform::read_regular_file(path, 100), std::string(100, 'x'));
  auto over = platform::read_regular_file(path, 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, platform::file_too_large(99));
}

TEST(HostileFiles, AFifoAtTheStatusDocumentFailsTheSetterAtOnce) {
  TempDir dir;
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // plain open would hang the test.
  ASSERT_EQ(::mkfifo(info_json_path(dir.path()).c_str(), 0600), 0);
  // Twice: the first call must also have let go of the lock file.
  for (int i = 0; i < 2; ++i) {
    auto set = set_viewer_count(dir.path(), 1);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, kInfoAbsent);
  }
}

TEST(HostileFiles, AFifoAtADocumentIsSetAsideBySave) {
  TempDir dir;
  const Path path = dir.path() / "subnet.json";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Kept in a variable because the comparison after loading needs the same created text.
  const SubnetStore saved = subnets_of(2);
  ASSERT_TRUE(save_subnets_to(saved, path));
  EXPECT_EQ(load_subnets_from(path), saved);
  auto aside = set_aside_files(dir.path());
  ASSERT_EQ(aside.size(), 1u);
  // The FIFO itself was moved under the new name, not copied or deleted.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(aside[0])));
}

}  // namespace
}  // namespace orv::store
