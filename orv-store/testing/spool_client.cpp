// A second process for the spool's tests: an outside SQLite client, or
// another process using the spool through this library. The loops run until
// standard input ends (the test closes it); each role prints "ready" once it
// has done its work at least once.
//
//   spool_client reader <database>       opens the database, counts its rows
//                                        and closes it, over and over
//   spool_client writer <database>       opens it, inserts one row
//                                        ("outside-<n>") and closes it, over
//                                        and over; prints each n once committed
//   spool_client keep <record folder>    counts the spool's pending rows every
//                                        few milliseconds, then exits normally
//   spool_client enqueue <record folder> <rows>
//                                        queues "row-0".."row-<rows - 1>", marks
//                                        every third row delivered, prints
//                                        "done" and exits normally
//
// reader and writer use SQLite as any program does, with its default
// settings: the connection that closes last copies the log back into the
// database and deletes the log and its index. Exit status 1 with SQLite's
// message on standard error when an operation fails.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <poll.h>
#include <sqlite3.h>
#include <unistd.h>

#include "orv-store/spool.hpp"

namespace {

namespace store = orv::store;

constexpr int kBusyTimeoutMs = 120000;

// Whether standard input has ended, waiting up to `ms` for it.
bool input_ended(int ms) {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char byte;
  return ::read(STDIN_FILENO, &byte, 1) <= 0;
}

void say(std::string_view line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

int fail(std::string_view what, std::string_view message) {
  fmt::print(stderr, "spool_client: {}: {}\n", what, message);
  return 1;
}

// One open, statement and close with SQLite's defaults.
int plain_round(const char* database, const std::string& sql) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(database, &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  std::string message = rc == SQLITE_OK ? "" : sqlite3_errmsg(db);
  if (int closed = sqlite3_close(db); rc == SQLITE_OK && closed != SQLITE_OK) {
    rc = closed;
    message = sqlite3_errstr(closed);
  }
  return rc == SQLITE_OK ? 0 : fail(sql, message);
}

int reader(const char* database) {
  for (bool first = true; first || !input_ended(0); first = false) {
    if (int rc = plain_round(database, "SELECT COUNT(*) FROM messages"); rc != 0) return rc;
    if (first) say("ready");
  }
  return 0;
}

int writer(const char* database) {
  for (int n = 0; n == 0 || !input_ended(0); ++n) {
    auto sql = fmt::format("INSERT INTO messages (from_id, body, created_at) VALUES ('outside', 'outside-{}', 0)", n);
    if (int rc = plain_round(database, sql); rc != 0) return rc;
    if (n == 0) say("ready");
    say(std::to_string(n));
  }
  return 0;
}

int keep(const store::Path& record) {
  for (bool first = true; first || !input_ended(5); first = false) {
    if (auto n = store::spool_pending_count(record); !n) return fail("spool_pending_count", n.error().display());
    if (first) say("ready");
  }
  return 0;
}

int enqueue(const store::Path& record, int rows) {
  for (int i = 0; i < rows; ++i) {
    if (auto r = store::spool_enqueue(record, "", fmt::format("row-{}", i)); !r)
      return fail("spool_enqueue", r.error().display());
    if (i % 3 != 2) continue;
    auto pending = store::spool_pending(record);
    if (!pending) return fail("spool_pending", pending.error().display());
    const std::int64_t id[] = {pending->front().id};
    if (auto r = store::spool_mark_delivered(record, id); !r) return fail("spool_mark_delivered", r.error().display());
  }
  say("done");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("ORV_NTP_SERVER", "off", 1);
  const std::string_view role = argc > 2 ? argv[1] : "";
  if (role == "reader") return reader(argv[2]);
  if (role == "writer") return writer(argv[2]);
  if (role == "keep") return keep(argv[2]);
  if (role == "enqueue" && argc > 3) return enqueue(argv[2], std::atoi(argv[3]));
  return fail("usage", "spool_client reader|writer <database> | keep <record> | enqueue <record> <rows>");
}
