// Everything the store makes is its user's alone whatever the umask: another
// local user can neither read a spooled message nor take a status lock.

#include <filesystem>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "orv-platform/testing/other_user.hpp"
#include "orv-store/atomic.hpp"
#include "orv-store/db.hpp"
#include "orv-store/info.hpp"
#include "orv-store/shellinfo.hpp"
#include "orv-store/spool.hpp"
#include "test_support.hpp"

namespace orv::store {
namespace {

namespace fs = std::filesystem;
using platform::testing::as_other_user;
using platform::testing::mode_of;
using platform::testing::ScopedUmask;
using testing::TempDir;

constexpr std::string_view kStatus = R"({"id":"x","started":"0","pid":1,"session_id":"s","state":"idle"})";

// What another user manages with the spool of `record` and the status lock
// of `status`: 0 nothing, 1 read the spool's database, 2 read its log, 3
// took the lock.
int other_users_reach(const Path& record, const Path& status) {
  const std::string db = (record / kSpoolFileName).string();
  const std::string wal = db + "-wal";
  const std::string lock = (status / kInfoLockName).string();
  return as_other_user([&] {
           if (::open(db.c_str(), O_RDONLY) >= 0) return 1;
           if (::open(wal.c_str(), O_RDONLY) >= 0) return 2;
           int fd = ::open(lock.c_str(), O_RDONLY);
           if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) return 3;
           return 0;
         })
      .value_or(0);
}

TEST(PrivateStore, RecordsSpoolAndStatusFilesAreOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : {mode_t{000}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    TempDir base;
    // Anyone may pass through the base: only what the store makes keeps
    // another user out.
    fs::permissions(base.path(), fs::perms(0755));
    const Path status = base.path() / "status";
    std::string id;
    {
      ScopedUmask umask(mask);
      auto registered = register_shell(base.path(), "alice", "mock-shell");
      ASSERT_TRUE(registered) << registered.error().display();
      id = *registered;
      ASSERT_TRUE(spool_enqueue(shell_record_dir(base.path(), "alice", id), "bob", "the spooled secret"));
      ASSERT_TRUE(create_document_folder(info_json_path(status)));
      ASSERT_TRUE(write_info(status, *proto::json::decode<InfoJson>(*proto::json::parse_document(kStatus))));
      ASSERT_TRUE(set_viewer_count(status, 2));
    }
    const Path record = shell_record_dir(base.path(), "alice", id);
    for (const Path& folder : {base.path() / "alice", shells_dir(base.path(), "alice"), record, status}) {
      EXPECT_EQ(mode_of(folder.c_str()), 0700) << folder;
    }
    for (const Path& file : {info_json_path(record), record / kSpoolFileName, record / "spool.db-wal",
                             record / "spool.db-shm", record / kHasMessagesName, info_json_path(status),
                             status / kInfoLockName}) {
      EXPECT_EQ(mode_of(file.c_str()), 0600) << file;
    }
    EXPECT_EQ(other_users_reach(record, status), 0);
    // Nor with every folder open to others (as an earlier version made
    // them): the files themselves keep them out.
    for (const Path& folder : {base.path() / "alice", shells_dir(base.path(), "alice"), record, status}) {
      fs::permissions(folder, fs::perms(0755));
    }
    EXPECT_EQ(other_users_reach(record, status), 0) << "1: database, 2: log, 3: lock";
  }
}

TEST(PrivateStore, ASpoolLeftOpenToOthersIsClosedToThemAtItsNextUse) {
  TempDir base;
  const Path record = base.path() / "record";
  ASSERT_TRUE(spool_enqueue(record, "", "x"));
  let_go_of_kept_indexes();
  const Path db = record / kSpoolFileName;
  const Path files[] = {db, record / "spool.db-wal", record / "spool.db-shm"};
  for (const Path& file : files) {
    ASSERT_TRUE(fs::exists(file)) << file;
    fs::permissions(file, fs::perms(0644));
  }
  auto count = spool_pending_count(record);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1);
  for (const Path& file : files) EXPECT_EQ(mode_of(file.c_str()), 0600) << file;
}

}  // namespace
}  // namespace orv::store
