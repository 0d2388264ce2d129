// A spool used by several real processes: a forked child beside outside
// SQLite clients, and processes that let go of a spool, after which
// spool.db alone must hold every row.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orv-platform/fd.hpp"
#include "orv-store/spool.hpp"
#include "spool_processes.hpp"
#include "test_support.hpp"

namespace orv::store {
namespace {

using testing::Ack;
using testing::inode_of;
using testing::locked_inodes;
using testing::read_ack;
using testing::SpoolClient;
using testing::TempDir;
using testing::write_ack;

// Each row's body, how often it is there, and whether one copy of it is
// marked delivered.
struct Row {
  int copies = 0;
  bool delivered = false;
};
std::map<std::string, Row> rows_of(const Path& database) {
  std::map<std::string, Row> out;
  auto conn = Connection::open(database);
  EXPECT_TRUE(conn);
  if (!conn) return out;
  EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'").value_or(0),
            1);
  auto stmt = conn->prepare("SELECT body, delivered FROM messages");
  EXPECT_TRUE(stmt);
  while (stmt && stmt->step().value_or(false)) {
    Row& row = out[stmt->column_text(0).value_or("?")];
    ++row.copies;
    row.delivered = row.delivered || stmt->column_int64(1).value_or(0) == 1;
  }
  return out;
}

// ---------------------------------------------------------------------------
// A forked child

constexpr int kChildRows = 200;
enum AckKind : std::int32_t { kChildPid, kQueued, kMarked, kFailed, kDone };

std::string child_body(std::int64_t row) { return fmt::format("child-{}", row); }

// The parent uses the spool, so that it has the spool open and locked when
// it forks, then goes at once, and its locks with it. The child queues rows
// and marks every other one delivered once the test says go, reports each,
// and stays until the test closes `go`.
[[noreturn]] void parent_then_child(const Path& record, int acks, int go) {
  ::setenv("ORV_NTP_SERVER", "off", 1);
  ::setenv("ORV_REGISTRY_BUSY_TIMEOUT_MS", "120000", 1);
  if (!spool_enqueue(record, "", "parent")) ::_exit(2);
  const pid_t child = ::fork();
  if (child != 0) ::_exit(child > 0 ? 0 : 3);

  auto report = [&](std::int64_t value, std::int32_t kind) {
    if (!write_ack(acks, {value, kind})) ::_exit(5);
  };
  auto fail = [&](std::int64_t step) {
    report(step, kFailed);
    ::_exit(4);
  };
  report(::getpid(), kChildPid);
  char byte;
  if (::read(go, &byte, 1) != 1) ::_exit(6);
  for (std::int64_t row = 0; row < kChildRows; ++row) {
    if (!spool_enqueue(record, "", child_body(row))) fail(1);
    report(row, kQueued);
    if (row % 2 == 0) continue;
    auto pending = spool_pending(record);
    if (!pending || pending->empty()) fail(2);
    const std::int64_t id[] = {pending->front().id};
    if (!spool_mark_delivered(record, id)) fail(3);
    report(id[0], kMarked);
  }
  report(0, kDone);
  while (::read(go, &byte, 1) > 0) {
  }
  ::_exit(0);
}

TEST(SpoolFork, AChildWorksOnItsOwnConnectionsAndLocksBesideOutsideClients) {
  TempDir dir;
  const Path record = shell_record_dir(dir.path(), "alice", "mock-shell-0");
  const Path database = record / kSpoolFileName;
  int acks[2], go[2];
  ASSERT_EQ(::pipe2(acks, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::close(acks[0]);
    ::close(go[1]);
    parent_then_child(record, acks[1], go[0]);
  }
  ::close(acks[1]);
  ::close(go[0]);
  // Closed on every way out, so that the child never waits for a test that
  // has given up.
  platform::UniqueFd from_child(acks[0]), to_child(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Ack ack{};
  ASSERT_TRUE(read_ack(from_child.get(), ack));
  ASSERT_EQ(ack.kind, kChildPid);
  const long child = static_cast<long>(ack.value);

  // An ordinary client that closes last copies the log back and deletes it
  // and its index; one that writes as well. Neither may do so under the
  // child while it works.
  SpoolClient reader({"reader", database.string()});
  SpoolClient writer({"writer", database.string()});
  ASSERT_EQ(reader.line(), "ready");
  ASSERT_EQ(writer.line(), "ready");
  ASSERT_EQ(::write(to_child.get(), "g", 1), 1);

  std::set<std::int64_t> queued, marked;
  while (read_ack(from_child.get(), ack) && ack.kind != kDone) {
    ASSERT_NE(ack.kind, kFailed) << "the child's operation " << ack.value << " failed";
    (ack.kind == kMarked ? marked : queued).insert(ack.value);
    if (queued.size() != 1 || !marked.empty()) continue;
    // From its first operation on, the child holds locks of its own on the
    // database and on its log's index, as every process using the spool
    // does, between operations too.
    const auto held = locked_inodes(child);
    EXPECT_TRUE(held.contains(inode_of(database))) << "child " << child;
    EXPECT_TRUE(held.contains(inode_of(record / "spool.db-shm"))) << "child " << child;
  }
  ASSERT_EQ(ack.kind, kDone);
  to_child.reset();
  while (read_ack(from_child.get(), ack)) {
  }
  from_child.reset();  // the child has gone
  std::vector<std::string> written;
  EXPECT_EQ(reader.finish(), 0u);
  EXPECT_EQ(writer.finish(&written), 0u);

  const auto rows = rows_of(database);
  std::map<std::string, int> wrong;  // body -> copies found
  auto expect_once = [&](const std::string& body) {
    auto it = rows.find(body);
    const int copies = it == rows.end() ? 0 : it->second.copies;
    if (copies != 1) wrong[body] = copies;
  };
  expect_once("parent");
  for (std::int64_t row : queued) expect_once(child_body(row));
  for (const auto& n : written) expect_once("outside-" + n);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << queued.size() + written.size() + 1
                             << " acknowledged rows lost or doubled, e.g. " << wrong.begin()->first;
  std::set<std::int64_t> delivered_ids;
  {
    auto conn = Connection::open(database);
    ASSERT_TRUE(conn);
    auto stmt = conn->prepare("SELECT id FROM messages WHERE delivered = 1");
    ASSERT_TRUE(stmt);
    while (stmt->step().value_or(false)) delivered_ids.insert(stmt->column_int64(0).value());
  }
  int lost_marks = 0;
  for (std::int64_t id : marked) lost_marks += delivered_ids.contains(id) ? 0 : 1;
  EXPECT_EQ(lost_marks, 0) << "of " << marked.size() << " acknowledged marks";
  EXPECT_EQ(queued.size(), static_cast<std::size_t>(kChildRows));
}

TEST(SpoolFork, AChildNeverClosesWhatItsParentOpened) {
  TempDir dir;
  const Path database = dir.path() / "plain.db";
  const Path index = dir.path() / "plain.db-shm";
  std::optional<Connection> parents = Connection::open(database).value();
  ASSERT_TRUE(configure_connection(*parents));
  ASSERT_TRUE(parents->execute("CREATE TABLE t (x INTEGER)"));
  // In the write-ahead-log mode a connection that has read holds a read lock
  // on the database and on its index for as long as it is open.
  ASSERT_EQ(parents->query_int64("SELECT COUNT(*) FROM t").value_or(-1), 0);

  enum Outcome { kFine, kNoLocksOfItsOwn, kLocksLostToTheParentsClose, kOwnConnectionBroken };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto holds_its_locks = [&] {
      const auto held = locked_inodes(::getpid());
      return held.contains(inode_of(database)) && held.contains(inode_of(index));
    };
    auto own = Connection::open(database);
    if (!own || own->query_int64("SELECT COUNT(*) FROM t").value_or(-1) != 0) ::_exit(kOwnConnectionBroken);
    if (!holds_its_locks()) ::_exit(kNoLocksOfItsOwn);
    parents.reset();
    if (!holds_its_locks()) ::_exit(kLocksLostToTheParentsClose);
    if (!own->execute("INSERT INTO t VALUES (1)")) ::_exit(kOwnConnectionBroken);
    ::_exit(kFine);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kFine);
  EXPECT_EQ(parents->query_int64("SELECT COUNT(*) FROM t").value_or(-1), 1);
}

// ---------------------------------------------------------------------------
// At rest

constexpr int kRestRows = 30;

// spool.db copied alone, as a backup takes it.
std::map<std::string, Row> rows_of_database_alone(const Path& record, const Path& copies) {
  std::filesystem::create_directories(copies);
  const Path copy = copies / fmt::format("copy-{}.db", std::distance(std::filesystem::directory_iterator(copies),
                                                                    std::filesystem::directory_iterator()));
  std::filesystem::copy_file(record / kSpoolFileName, copy);
  return rows_of(copy);
}

// What spool_client's "enqueue" leaves: rows "row-0".. with every third
// one's oldest pending row delivered.
void expect_enqueued(const std::map<std::string, Row>& rows, int count) {
  int delivered = 0;
  for (int i = 0; i < count; ++i) {
    auto it = rows.find(fmt::format("row-{}", i));
    ASSERT_NE(it, rows.end()) << "row-" << i << " of " << count;
    EXPECT_EQ(it->second.copies, 1) << "row-" << i;
    delivered += it->second.delivered ? 1 : 0;
  }
  EXPECT_EQ(delivered, count / 3);
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(count));
}

void run_enqueue(const Path& record, int rows) {
  SpoolClient client({"enqueue", record.string(), std::to_string(rows)});
  EXPECT_EQ(client.line(), "done");
  EXPECT_EQ(client.finish(), 0u);
}

std::uintmax_t log_size(const Path& record) {
  std::error_code ec;
  auto size = std::filesystem::file_size(record / "spool.db-wal", ec);
  return ec ? 0 : size;
}

TEST(SpoolAtRest, AProcessThatExitsLeavesEveryRowInTheDatabaseFile) {
  TempDir dir;
  const Path record = dir.path() / "record";
  const Path copies = dir.path() / "copies";

  run_enqueue(record, kRestRows);
  EXPECT_EQ(log_size(record), 0u);
  expect_enqueued(rows_of_database_alone(record, copies), kRestRows);

  // Beside another process keeping the spool the one that exits copies
  // nothing back, and neither waits for the other; the last one does.
  {
    SpoolClient keeper({"keep", record.string()});
    ASSERT_EQ(keeper.line(), "ready");
    run_enqueue(record, kRestRows);
    EXPECT_EQ(keeper.finish(), 0u);
  }
  EXPECT_EQ(log_size(record), 0u);
  auto rows = rows_of_database_alone(record, copies);
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kRestRows));  // the bodies again
  int copies_found = 0;
  for (const auto& [body, row] : rows) copies_found += row.copies;
  EXPECT_EQ(copies_found, 2 * kRestRows);
}

TEST(SpoolAtRest, ADatabaseFileReplacedAtRestIsReadAsItIs) {
  TempDir dir;
  const Path record = dir.path() / "record";
  run_enqueue(record, kRestRows);
  const Path backup = dir.path() / "backup.db";
  std::filesystem::copy_file(record / kSpoolFileName, backup);
  run_enqueue(record, kRestRows);

  // Restored while no process uses the spool: no log from before applies.
  std::filesystem::copy_file(backup, record / kSpoolFileName, std::filesystem::copy_options::overwrite_existing);
  SpoolClient counter({"keep", record.string()});
  ASSERT_EQ(counter.line(), "ready");
  EXPECT_EQ(counter.finish(), 0u);
  expect_enqueued(rows_of(record / kSpoolFileName), kRestRows);
}

TEST(SpoolAtRest, ASpoolThisProcessLetsGoOfHoldsEveryRowInItsDatabaseFile) {
  TempDir dir;
  const Path copies = dir.path() / "copies";
  let_go_of_kept_indexes();  // whatever earlier tests in this process kept

  // Let go of when done with, and of when unused for long enough. The
  // keeper counts idle time from the times it is given: these are an hour
  // ahead, so that nothing here depends on how fast it runs.
  const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
  const Path done = dir.path() / "done";
  ASSERT_TRUE(spool_enqueue(done, "", "done-row"));
  ASSERT_GT(log_size(done), 0u);
  let_go_of_kept_indexes();
  EXPECT_EQ(log_size(done), 0u);
  EXPECT_EQ(rows_of_database_alone(done, copies).count("done-row"), 1u);

  const Path idle = dir.path() / "idle";
  const Path busy = dir.path() / "busy";
  ASSERT_TRUE(spool_enqueue(idle, "", "idle-row"));
  ASSERT_TRUE(spool_pending_count(busy));
  ASSERT_NE(keep_shared_index(idle / kSpoolFileName, later), KeptIndex::None);
  ASSERT_NE(keep_shared_index(busy / kSpoolFileName, later + kKeptSharedIndexIdle), KeptIndex::None);
  EXPECT_EQ(log_size(idle), 0u);
  EXPECT_EQ(rows_of_database_alone(idle, copies).count("idle-row"), 1u);

  // Not kept at all, while the kept set is full and in use: the operation's
  // own connection is the one that lets go.
  const auto full = later + 2 * kKeptSharedIndexIdle;
  for (std::size_t i = 0; i < kKeptSharedIndexes; ++i) {
    const Path other = dir.path() / fmt::format("other-{}", i);
    ASSERT_TRUE(spool_pending_count(other));
    ASSERT_NE(keep_shared_index(other / kSpoolFileName, full), KeptIndex::None);
  }
  const Path unkept = dir.path() / "unkept";
  ASSERT_TRUE(spool_pending_count(unkept));
  ASSERT_EQ(keep_shared_index(unkept / kSpoolFileName, full), KeptIndex::None);
  ASSERT_TRUE(spool_enqueue(unkept, "", "unkept-row"));
  EXPECT_EQ(log_size(unkept), 0u);
  EXPECT_EQ(rows_of_database_alone(unkept, copies).count("unkept-row"), 1u);
  let_go_of_kept_indexes();
}

}  // namespace
}  // namespace orv::store
