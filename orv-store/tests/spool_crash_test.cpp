// A writer process is killed, over and over, at whatever point of a spool
// operation it has reached; every operation it reported as done must be
// found afterwards.

#include <csignal>
#include <cstdint>
#include <cstdlib>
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

#include "orv-store/spool.hpp"
#include "spool_processes.hpp"
#include "test_support.hpp"

namespace orv::store {
namespace {

using testing::Ack;
using testing::read_ack;
using testing::SpoolClient;
using testing::write_ack;

constexpr int kKills = 20;
constexpr int kRowsPerWriter = 100000;
enum AckKind : std::int32_t { kQueued, kMarked };

std::string body_of(std::int64_t row) { return fmt::format("row-{}", row); }

// Queues rows and marks the oldest pending one after every second, as
// shell hosting does; ends only when killed.
[[noreturn]] void run_writer(const Path& record, std::int64_t first_row, int fd) {
  ::setenv("ORV_NTP_SERVER", "off", 1);
  for (std::int64_t row = first_row;; ++row) {
    if (!spool_enqueue(record, "", body_of(row))) ::_exit(2);
    if (!write_ack(fd, {row, kQueued})) ::_exit(3);
    if (row % 2 == 0) continue;
    auto pending = spool_pending(record);
    if (!pending) ::_exit(4);
    if (pending->empty()) continue;
    const std::int64_t id[] = {pending->front().id};
    if (!spool_mark_delivered(record, id)) ::_exit(5);
    if (!write_ack(fd, {id[0], kMarked})) ::_exit(6);
  }
}

TEST(SpoolCrash, AKilledWriterLosesNoAcknowledgedRow) {
  testing::TempDir dir;
  const Path record = shell_record_dir(dir.path(), "alice", "mock-shell-0");
  // This process uses the spool first, so that every writer starts with the
  // parent's open index inherited and must not lean on it.
  ASSERT_TRUE(spool_pending_count(record));
  std::set<std::int64_t> queued, marked;
  for (int kill = 0; kill < kKills; ++kill) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      run_writer(record, std::int64_t{kill} * kRowsPerWriter, fds[1]);
    }
    ::close(fds[1]);
    // Let the writer get a varying way in, then kill it wherever it is.
    const int before_kill = 1 + kill * 7 % 13;
    Ack ack{};
    for (int i = 0; i < before_kill && read_ack(fds[0], ack); ++i)
      (ack.kind == kMarked ? marked : queued).insert(ack.value);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Whatever it reported before it died is in the pipe still.
    while (read_ack(fds[0], ack)) (ack.kind == kMarked ? marked : queued).insert(ack.value);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer failed on its own, exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }

  auto conn = Connection::open(record / kSpoolFileName);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'").value_or(0),
            1);
  std::map<std::string, std::pair<std::int64_t, bool>> rows;  // body -> id, delivered
  auto stmt = conn->prepare("SELECT id, body, delivered FROM messages");
  ASSERT_TRUE(stmt);
  while (stmt->step().value_or(false)) {
    rows[stmt->column_text(1).value()] = {stmt->column_int64(0).value(), stmt->column_int64(2).value() == 1};
  }
  std::set<std::int64_t> delivered;
  for (const auto& [body, row] : rows)
    if (row.second) delivered.insert(row.first);

  int lost_rows = 0, lost_marks = 0;
  for (std::int64_t row : queued) lost_rows += rows.contains(body_of(row)) ? 0 : 1;
  for (std::int64_t id : marked) lost_marks += delivered.contains(id) ? 0 : 1;
  EXPECT_EQ(lost_rows, 0) << "of " << queued.size() << " acknowledged rows";
  EXPECT_EQ(lost_marks, 0) << "of " << marked.size() << " acknowledged marks";
  EXPECT_GE(queued.size(), static_cast<std::size_t>(kKills));
}

// Kills of a writer that only queues, or only marks, alone or beside another
// process keeping the spool. ORV_SPOOL_CRASH_TRIALS sets the kills per case
// (a few in the suite; run by hand with 200).
int crash_trials() {
  const char* env = std::getenv("ORV_SPOOL_CRASH_TRIALS");
  const int n = env != nullptr ? std::atoi(env) : 0;
  return n > 0 ? n : 8;
}

// Queues rows from `first_row` on, or marks the oldest pending row, over and
// over, reporting each; ends only when killed.
[[noreturn]] void run_one_kind_writer(const Path& record, AckKind kind, std::int64_t first_row, int fd) {
  ::setenv("ORV_NTP_SERVER", "off", 1);
  for (std::int64_t row = first_row;; ++row) {
    if (kind == kQueued) {
      if (!spool_enqueue(record, "", body_of(row))) ::_exit(2);
      if (!write_ack(fd, {row, kQueued})) ::_exit(3);
      continue;
    }
    auto pending = spool_pending(record);
    if (!pending || pending->empty()) ::_exit(4);
    const std::int64_t id[] = {pending->front().id};
    if (!spool_mark_delivered(record, id)) ::_exit(5);
    if (!write_ack(fd, {id[0], kMarked})) ::_exit(6);
  }
}

TEST(SpoolCrash, KillsDuringEnqueueOrMarkAloneOrBesideAnotherProcess) {
  struct Case {
    AckKind kind;
    bool beside_a_keeper;
  };
  const int trials = crash_trials();
  for (const Case& c : {Case{kQueued, false}, Case{kQueued, true}, Case{kMarked, false}, Case{kMarked, true}}) {
    SCOPED_TRACE(fmt::format("{} {}", c.kind == kQueued ? "enqueue" : "mark",
                             c.beside_a_keeper ? "beside a keeper" : "alone"));
    testing::TempDir dir;
    const Path record = dir.path() / "record";
    // Rows to mark, queued at once; and this process keeps the spool, so
    // that every writer starts with the parent's open index inherited.
    const std::int64_t prefilled = c.kind == kMarked ? std::int64_t{trials} * 64 : 0;
    {
      auto conn = open_spool(record);
      ASSERT_TRUE(conn) << conn.error().display();
      auto tx = Transaction::begin_immediate(*conn);
      ASSERT_TRUE(tx);
      for (std::int64_t i = 0; i < prefilled; ++i)
        ASSERT_TRUE(conn->execute("INSERT INTO messages (from_id, body, created_at) VALUES ('', ?1, 0)",
                                  {std::string_view(body_of(-1 - i))}));
      ASSERT_TRUE(tx->commit());
    }
    std::optional<SpoolClient> keeper;
    if (c.beside_a_keeper) {
      keeper.emplace(std::vector<std::string>{"keep", record.string()});
      ASSERT_EQ(keeper->line(), "ready");
    }

    std::set<std::int64_t> acked;
    for (int kill = 0; kill < trials; ++kill) {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) run_one_kind_writer(record, c.kind, std::int64_t{kill} * kRowsPerWriter, fds[1]);
      ::close(fds[1]);
      // It is killed right after an operation has been reported: mostly in
      // the middle of the next one.
      const int before_kill = 1 + kill * 7 % 13;
      Ack ack{};
      for (int i = 0; i < before_kill && read_ack(fds[0], ack); ++i) acked.insert(ack.value);
      ::kill(pid, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      while (read_ack(fds[0], ack)) acked.insert(ack.value);
      ::close(fds[0]);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "the writer failed on its own, exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    if (keeper) {
      EXPECT_EQ(keeper->finish(), 0u);
    }

    auto conn = Connection::open(record / kSpoolFileName);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'").value_or(0),
              1);
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM (SELECT body FROM messages GROUP BY body HAVING COUNT(*) > 1)")
                  .value_or(-1),
              0);
    std::map<std::string, std::int64_t> ids;  // body -> id
    std::set<std::int64_t> delivered;
    auto stmt = conn->prepare("SELECT id, body, delivered FROM messages");
    ASSERT_TRUE(stmt);
    while (stmt->step().value_or(false)) {
      ids[stmt->column_text(1).value()] = stmt->column_int64(0).value();
      if (stmt->column_int64(2).value() == 1) delivered.insert(stmt->column_int64(0).value());
    }
    int lost = 0;
    for (std::int64_t value : acked)
      lost += c.kind == kQueued ? (ids.contains(body_of(value)) ? 0 : 1) : (delivered.contains(value) ? 0 : 1);
    EXPECT_EQ(lost, 0) << "of " << acked.size() << " acknowledged operations";
    EXPECT_GE(acked.size(), static_cast<std::size_t>(trials));
    if (c.kind == kMarked) {
      EXPECT_EQ(ids.size(), static_cast<std::size_t>(prefilled));
    }
  }
}

}  // namespace
}  // namespace orv::store
