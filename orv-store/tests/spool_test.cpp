#include "orv-store/spool.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.hpp"

namespace orv::store {
namespace {

using testing::ScopedEnv;
using testing::slurp;
using testing::spit;
using testing::TempDir;

class Spool : public ::testing::Test {
 protected:
  Path record() const { return shell_record_dir(dir_.path(), "alice", "mock-shell-0"); }
  Connection raw() const {
    auto conn = Connection::open(record() / "spool.db");
    EXPECT_TRUE(conn);
    return std::move(*conn);
  }
  std::int64_t count_sql(std::string_view sql) const {
    auto conn = raw();
    auto n = conn.query_int64(sql);
    EXPECT_TRUE(n) << n.error().display();
    return n.value_or(-1);
  }
  std::int64_t pending_count() const {
    auto n = spool_pending_count(record());
    EXPECT_TRUE(n) << n.error().display();
    return n.value_or(-1);
  }
  TempDir dir_;
};

std::string text_query(Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt);
  std::string out;
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row);
    if (!row || !*row) return out;
    out += stmt->column_text(0).value_or("?");
    out += ";";
  }
}

TEST_F(Spool, FirstUseCreatesTheFolderTablesAndWriteAheadLog) {
  auto pending = spool_pending(record());
  ASSERT_TRUE(pending) << pending.error().display();
  EXPECT_TRUE(pending->empty());
  auto conn = raw();
  EXPECT_EQ(text_query(conn, "PRAGMA journal_mode"), "wal;");
  EXPECT_EQ(text_query(conn, "SELECT sql FROM sqlite_master WHERE name IN ('messages', 'wan_seen') ORDER BY name"),
            "CREATE TABLE messages (\n"
            "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "            from_id TEXT NOT NULL,\n"
            "            body TEXT NOT NULL,\n"
            "            created_at INTEGER NOT NULL,\n"
            "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
            "            delivered INTEGER NOT NULL DEFAULT 0,\n"
            "            deferred INTEGER NOT NULL DEFAULT 0\n"
            "        );"
            "CREATE TABLE wan_seen (\n"
            "            op_id TEXT PRIMARY KEY,\n"
            "            at_ms INTEGER NOT NULL\n"
            "        );");
}

TEST_F(Spool, FramesAreListedInOrderUntilDelivered) {
  const auto before = spool_now_secs();
  ASSERT_TRUE(spool_enqueue(record(), "", "first"));
  ASSERT_TRUE(spool_enqueue(record(), "peer", "second"));
  EXPECT_EQ(pending_count(), 2);
  auto pending = spool_pending(record());
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].id, 1);
  EXPECT_EQ((*pending)[0].from_id, "");
  EXPECT_EQ((*pending)[0].body, "first");
  EXPECT_GE((*pending)[0].created_at, before);
  EXPECT_EQ((*pending)[1].id, 2);
  EXPECT_EQ((*pending)[1].from_id, "peer");

  const std::int64_t both[] = {1, 2};
  ASSERT_TRUE(spool_mark_delivered(record(), both));
  EXPECT_EQ(pending_count(), 0);
  EXPECT_TRUE(spool_pending(record())->empty());
  EXPECT_EQ(count_sql("SELECT COUNT(*) FROM messages WHERE delivered = 1"), 2);
  EXPECT_EQ(count_sql("SELECT COUNT(*) FROM messages WHERE from_id = '' AND deferred = 0 AND ttl_seconds = 0"), 1);
}

TEST_F(Spool, MarkDeliveredEdges) {
  ASSERT_TRUE(spool_mark_delivered(record(), {}));
  EXPECT_FALSE(std::filesystem::exists(record()));
  ASSERT_TRUE(spool_enqueue(record(), "", "x"));
  const std::int64_t missing[] = {99};
  ASSERT_TRUE(spool_mark_delivered(record(), missing));
  EXPECT_EQ(pending_count(), 1);
  const std::int64_t one[] = {1};
  ASSERT_TRUE(spool_mark_delivered(record(), one));
  ASSERT_TRUE(spool_mark_delivered(record(), one));
  EXPECT_EQ(pending_count(), 0);
}

TEST_F(Spool, MarkDeliveredIsAllOrNothing) {
  for (auto body : {"a", "b", "c"}) ASSERT_TRUE(spool_enqueue(record(), "", body));
  {
    auto conn = raw();
    ASSERT_TRUE(conn.execute_batch(
        "CREATE TRIGGER refuse_two BEFORE UPDATE ON messages WHEN NEW.id = 2 "
        "BEGIN SELECT RAISE(ABORT, 'row two refused'); END;"));
  }
  const std::int64_t ids[] = {1, 2, 3};
  auto r = spool_mark_delivered(record(), ids);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "row two refused");
  EXPECT_EQ(pending_count(), 3);
  EXPECT_EQ(count_sql("SELECT COUNT(*) FROM messages WHERE delivered = 1"), 0);
  // The connection went away with its transaction: the next writer is not blocked.
  const std::int64_t first[] = {1};
  ASSERT_TRUE(spool_mark_delivered(record(), first));
}

TEST_F(Spool, IdsAreNeverReused) {
  for (auto body : {"a", "b", "c"}) ASSERT_TRUE(spool_enqueue(record(), "", body));
  {
    auto conn = raw();
    ASSERT_TRUE(conn.execute("DELETE FROM messages"));
  }
  ASSERT_TRUE(spool_enqueue(record(), "", "d"));
  auto pending = spool_pending(record());
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].id, 4);
}

TEST_F(Spool, ExpiredRowsAreLeftOutAndThenDeleted) {
  ASSERT_TRUE(spool_enqueue(record(), "", "keep"));
  const auto now = spool_now_secs();
  {
    auto conn = raw();
    const char* insert = "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('', ?1, ?2, ?3)";
    ASSERT_TRUE(conn.execute(insert, {std::string_view("live"), now, std::int64_t{3600}}));
    ASSERT_TRUE(conn.execute(insert, {std::string_view("stale"), now - 100, std::int64_t{10}}));
    ASSERT_TRUE(conn.execute(insert, {std::string_view("forever"), now - 100000, std::int64_t{-5}}));
  }
  EXPECT_EQ(pending_count(), 3);
  EXPECT_EQ(count_sql("SELECT COUNT(*) FROM messages"), 4);  // counting deletes nothing
  auto pending = spool_pending(record());
  ASSERT_TRUE(pending);
  std::vector<std::string> bodies;
  for (const auto& m : *pending) bodies.push_back(m.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"keep", "live", "forever"}));
  EXPECT_EQ(count_sql("SELECT COUNT(*) FROM messages"), 3);
}

TEST_F(Spool, ARowOfTheWrongTypeFailsTheListing) {
  ASSERT_TRUE(spool_enqueue(record(), "", "fine"));
  {
    auto conn = raw();
    ASSERT_TRUE(conn.execute("INSERT INTO messages (from_id, body, created_at) VALUES ('', x'00', 1)"));
  }
  auto pending = spool_pending(record());
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().display(), "Invalid column type Blob at index: 2, name: body");
}

TEST_F(Spool, AnOlderTableGainsTheNewColumns) {
  std::filesystem::create_directories(record());
  {
    auto conn = raw();
    ASSERT_TRUE(conn.execute_batch(
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL,"
        " created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO messages (from_id, body, created_at) VALUES ('', 'old', 1);"));
  }
  EXPECT_EQ(pending_count(), 1);
  EXPECT_EQ(count_sql("SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0"), 1);
  // Made in the rollback-journal mode, it is switched to the write-ahead log.
  EXPECT_EQ(count_sql("SELECT COUNT(*) FROM pragma_journal_mode WHERE journal_mode = 'wal'"), 1);
}

TEST_F(Spool, TheMarkerIsLeftEmptyAfterEveryEnqueue) {
  std::filesystem::create_directories(record());
  spit(record() / ".has-messages", "leftover");
  ASSERT_TRUE(spool_enqueue(record(), "", "x"));
  EXPECT_TRUE(std::filesystem::exists(record() / ".has-messages"));
  EXPECT_EQ(slurp(record() / ".has-messages"), "");
}

TEST_F(Spool, AnEmptyMarkerIsLeftAsItIs) {
  ASSERT_TRUE(spool_enqueue(record(), "", "x"));
  const auto marker = record() / ".has-messages";
  // A time of long ago, which only a change to the file would move.
  const timespec old[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, marker.c_str(), old, 0), 0);
  ASSERT_TRUE(spool_enqueue(record(), "", "y"));
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 946684800);
}

TEST_F(Spool, ALockedDatabaseFailsWithSqlitesTextAfterTheTimeout) {
  ASSERT_TRUE(spool_enqueue(record(), "", "x"));
  std::filesystem::remove(record() / ".has-messages");
  ScopedEnv timeout("ORV_REGISTRY_BUSY_TIMEOUT_MS", "50");
  auto holder = raw();
  ASSERT_TRUE(holder.execute("BEGIN IMMEDIATE"));
  auto r = spool_enqueue(record(), "", "y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "database is locked");
  EXPECT_TRUE(r.error().is_busy_or_locked());
  EXPECT_FALSE(std::filesystem::exists(record() / ".has-messages"));
  const std::int64_t one[] = {1};
  EXPECT_FALSE(spool_mark_delivered(record(), one));
  // Readers go on beside the writer.
  EXPECT_EQ(pending_count(), 1);
  ASSERT_TRUE(holder.execute("ROLLBACK"));
  EXPECT_TRUE(spool_enqueue(record(), "", "y"));
}

TEST_F(Spool, AFolderThatCannotBeCreatedCarriesTheFileSystemError) {
  std::filesystem::create_directories(dir_.path() / "alice" / "shells");
  spit(record(), "a file where the folder goes");
  auto r = spool_enqueue(record(), "", "x");
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().io_error());
  EXPECT_EQ(r.error().display(), r.error().io_error()->message);
}

TEST_F(Spool, TheLogStaysBetweenOperationsAndStaysBounded) {
  const auto log = record() / "spool.db-wal";
  ASSERT_TRUE(spool_enqueue(record(), "", "first"));
  // Nothing is copied back or deleted at close: the next open finds the log
  // and its index where they were.
  ASSERT_TRUE(std::filesystem::exists(log));
  EXPECT_TRUE(std::filesystem::exists(record() / "spool.db-shm"));
  EXPECT_GT(std::filesystem::file_size(log), 0u);

  // Past the threshold a commit copies the log back, and the next one
  // writes it again from the front: it never grows much beyond the
  // threshold, although these rows write half as many frames again.
  constexpr int kRows = kLogFramesCheckpointed * 3 / 4;
  std::uintmax_t largest = 0;
  for (int i = 1; i < kRows; ++i) {
    ASSERT_TRUE(spool_enqueue(record(), "", std::to_string(i)));
    largest = std::max(largest, std::filesystem::file_size(log));
  }
  EXPECT_LE(largest, 32 + (kLogFramesCheckpointed + 8) * (4096 + 24));
  EXPECT_EQ(pending_count(), kRows);
  EXPECT_EQ(count_sql("SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'"), 1);
}

// The spool's files this process holds open, by path.
std::vector<std::string> open_spool_files(const Path& under) {
  std::vector<std::string> out;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with(under.string()) && target.find("spool.db") != std::string::npos)
      out.push_back(target);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Whether this process holds the spool's log index open.
bool index_open(const Path& spool) {
  const auto files = open_spool_files(spool);
  return std::find(files.begin(), files.end(), (spool / "spool.db-shm").string()) != files.end();
}

TEST_F(Spool, AProcessKeepsTheLogIndexOfTheSpoolsItUsedLast) {
  // The keeper counts idle time from the times it is given; this test gives
  // times an hour ahead, so that nothing here depends on how fast it runs.
  // A use at such a time first lets go of what earlier tests in this process
  // kept.
  const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
  const Path warm = dir_.path() / "warm";
  ASSERT_TRUE(spool_pending_count(warm));
  ASSERT_EQ(keep_shared_index(warm / "spool.db", later), KeptIndex::KeptInLogMode);

  const Path first = dir_.path() / "first";
  ASSERT_TRUE(spool_enqueue(first, "", "x"));
  // After the operation has returned its database and index are still open,
  // so that the next operation neither rebuilds nor maps the index again.
  EXPECT_TRUE(index_open(first)) << ::testing::PrintToString(open_spool_files(first));

  // The same folder made again holds another database: the old one is let
  // go and the new one kept, and the operations see only the new rows.
  std::filesystem::remove_all(first);
  ASSERT_TRUE(spool_enqueue(first, "", "y"));
  auto pending = spool_pending(first);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->front().id, 1);
  const auto files = open_spool_files(first);
  EXPECT_TRUE(index_open(first)) << ::testing::PrintToString(files);
  EXPECT_EQ(std::count_if(files.begin(), files.end(), [](const auto& f) { return f.ends_with("(deleted)"); }), 0)
      << ::testing::PrintToString(files);

  // At most kKeptSharedIndexes are kept. While all of them are in use a
  // further spool is not kept (turning them over would cost more than it
  // saves); once the least recently used one has gone unused for a while,
  // a new spool takes its place.
  auto kept = [&] {
    const auto all = open_spool_files(dir_.path());
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [](const auto& f) { return f.ends_with("spool.db-shm"); }));
  };
  auto other = [&](std::size_t i) { return dir_.path() / fmt::format("other-{}", i); };
  const Path extra = dir_.path() / "extra";
  for (std::size_t i = 0; i < kKeptSharedIndexes; ++i) ASSERT_TRUE(spool_pending_count(other(i)));
  ASSERT_TRUE(spool_pending_count(extra));

  // Past the idle time everything kept so far is let go.
  const auto full = later + kKeptSharedIndexIdle;
  for (std::size_t i = 0; i < kKeptSharedIndexes; ++i)
    EXPECT_EQ(keep_shared_index(other(i) / "spool.db", full + std::chrono::milliseconds(i)), KeptIndex::KeptInLogMode);
  EXPECT_EQ(kept(), kKeptSharedIndexes);
  EXPECT_FALSE(index_open(first));
  const auto busy = full + kKeptSharedIndexTurnover - std::chrono::milliseconds(1);
  EXPECT_EQ(keep_shared_index(extra / "spool.db", busy), KeptIndex::None);
  EXPECT_FALSE(index_open(extra));
  // The kept ones stay usable while the set is full.
  EXPECT_EQ(keep_shared_index(other(0) / "spool.db", busy), KeptIndex::KeptInLogMode);
  EXPECT_EQ(kept(), kKeptSharedIndexes);

  // other-1 has now gone unused longest, and for long enough.
  const auto turned = full + std::chrono::milliseconds(1) + kKeptSharedIndexTurnover;
  EXPECT_EQ(keep_shared_index(extra / "spool.db", turned), KeptIndex::KeptInLogMode);
  EXPECT_EQ(kept(), kKeptSharedIndexes);
  EXPECT_TRUE(index_open(extra));
  EXPECT_FALSE(index_open(other(1)));
  EXPECT_TRUE(index_open(other(0)));
  EXPECT_TRUE(index_open(other(2)));

  // Leave later tests in this process a set with room: past the idle time
  // all but this one are let go.
  EXPECT_EQ(keep_shared_index(warm / "spool.db", turned + kKeptSharedIndexIdle), KeptIndex::KeptInLogMode);
  EXPECT_EQ(kept(), 1u);
}

TEST_F(Spool, TheLogTakesTheDatabasesOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives files to another owner";
  // Root working in another user's spool gives the log it opens the
  // database's owner, so that the user can still open it.
  ASSERT_TRUE(spool_enqueue(record(), "", "x"));
  const auto db = record() / "spool.db";
  ASSERT_EQ(::chown(db.c_str(), 4321, 4321), 0);
  ASSERT_TRUE(spool_enqueue(record(), "", "y"));
  struct stat st {};
  ASSERT_EQ(::stat((record() / "spool.db-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4321u);
  EXPECT_EQ(pending_count(), 2);
}

TEST_F(Spool, EveryCommitIsSyncedBeforeItReturns) {
  // FULL: the log is synced at every commit, so a row whose enqueue returned
  // survives a power cut as well as a crash of the writer.
  auto conn = open_spool(record());
  ASSERT_TRUE(conn) << conn.error().display();
  EXPECT_EQ(conn->query_int64("PRAGMA synchronous").value_or(-1), 2);
}

TEST(SpoolSettings, BusyTimeoutFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    long ms;
  };
  const Case cases[] = {
      {std::nullopt, 5000}, {"0", 5000}, {"", 5000}, {" 250", 5000}, {"250 ", 5000},
      {"250", 250},         {"+250", 250}, {"abc", 5000}, {"99999999999999999999", 5000},
  };
  for (const auto& c : cases) {
    ScopedEnv env("ORV_REGISTRY_BUSY_TIMEOUT_MS", c.value);
    EXPECT_EQ(busy_timeout_from_env().count(), c.ms) << c.value.value_or("<absent>");
  }
}

}  // namespace
}  // namespace orv::store
