// A writer process is killed, over and over, at whatever point of a spool
// operation it has reached; every operation it reported as done must be
// found afterwards.

#include <csignal>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orv-store/spool.hpp"
#include "test_support.hpp"

namespace orv::store {
namespace {

constexpr int kKills = 20;
constexpr int kRowsPerWriter = 100000;

// What the writer reports once an operation has returned success.
struct Ack {
  std::int64_t value;  // a row number queued, or a row id marked delivered
  std::int32_t marked;
  std::int32_t pad = 0;
};

std::string body_of(std::int64_t row) { return fmt::format("row-{}", row); }

bool write_ack(int fd, const Ack& ack) { return ::write(fd, &ack, sizeof ack) == static_cast<ssize_t>(sizeof ack); }

bool read_ack(int fd, Ack& ack) {
  auto* p = reinterpret_cast<char*>(&ack);
  std::size_t got = 0;
  while (got < sizeof ack) {
    ssize_t n = ::read(fd, p + got, sizeof ack - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Queues rows and marks the oldest pending one after every second, as
// shell hosting does; ends only when killed.
[[noreturn]] void run_writer(const Path& record, std::int64_t first_row, int fd) {
  ::setenv("ORV_NTP_SERVER", "off", 1);
  for (std::int64_t row = first_row;; ++row) {
    if (!spool_enqueue(record, "", body_of(row))) ::_exit(2);
    if (!write_ack(fd, {row, 0})) ::_exit(3);
    if (row % 2 == 0) continue;
    auto pending = spool_pending(record);
    if (!pending) ::_exit(4);
    if (pending->empty()) continue;
    const std::int64_t id[] = {pending->front().id};
    if (!spool_mark_delivered(record, id)) ::_exit(5);
    if (!write_ack(fd, {id[0], 1})) ::_exit(6);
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
    for (int i = 0; i < before_kill && read_ack(fds[0], ack); ++i) (ack.marked ? marked : queued).insert(ack.value);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Whatever it reported before it died is in the pipe still.
    while (read_ack(fds[0], ack)) (ack.marked ? marked : queued).insert(ack.value);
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

}  // namespace
}  // namespace orv::store
