// Rows per second of the spool's enqueue and mark-delivered, each a whole
// operation with its own connection as shell hosting uses them, beside a
// bare SQLite loop that inserts and commits one row at a time on one open
// connection in the same folder.
//
//   orv_store_bench [rows] [folder]   (defaults: 2000 rows, a new folder under $TMPDIR or /tmp)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orv-store/spool.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace store = orv::store;

double per_second(int rows, Clock::duration spent) {
  return rows / std::chrono::duration<double>(spent).count();
}

[[noreturn]] void fail(std::string_view what, const store::DbError& e) {
  fmt::print(stderr, "{}: {}\n", what, e.display());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::filesystem::path root;
  if (argc > 2) {
    root = argv[2];
    std::filesystem::create_directories(root);
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() / "orv-spool-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    root = pattern;
  }
  const std::string body(120, 'x');  // about one signed command frame line
  const auto record = root / "spool";

  auto start = Clock::now();
  for (int i = 0; i < rows; ++i)
    if (auto r = store::spool_enqueue(record, "", body); !r) fail("spool_enqueue", r.error());
  const auto enqueue = Clock::now() - start;

  auto pending = store::spool_pending(record);
  if (!pending) fail("spool_pending", pending.error());
  start = Clock::now();
  for (const auto& m : *pending) {
    const std::int64_t id[] = {m.id};
    if (auto r = store::spool_mark_delivered(record, id); !r) fail("spool_mark_delivered", r.error());
  }
  const auto mark = Clock::now() - start;

  auto conn = store::Connection::open(root / "bare.db");
  if (!conn) fail("open", conn.error());
  if (auto r = conn->execute_batch("PRAGMA journal_mode = WAL;"); !r) fail("wal", r.error());
  if (auto r = conn->execute(store::kCreateMessagesSql); !r) fail("create", r.error());
  auto insert = conn->prepare("INSERT INTO messages (from_id, body, created_at) VALUES (?1, ?2, ?3)");
  if (!insert) fail("prepare", insert.error());
  start = Clock::now();
  for (int i = 0; i < rows; ++i) {
    if (auto r = insert->bind({std::string_view(""), std::string_view(body), std::int64_t{i}}); !r) fail("bind", r.error());
    if (auto r = insert->step(); !r) fail("insert", r.error());
    insert->reset();
  }
  const auto bare = Clock::now() - start;

  const double enqueue_rate = per_second(rows, enqueue);
  const double mark_rate = per_second(rows, mark);
  const double bare_rate = per_second(rows, bare);
  fmt::print("folder: {}\nrows: {}\n", root.string(), rows);
  fmt::print("spool_enqueue:                {:>10.0f} rows/s  ({:.2f}x the bare loop)\n", enqueue_rate,
             enqueue_rate / bare_rate);
  fmt::print("spool_mark_delivered (1 id):  {:>10.0f} rows/s  ({:.2f}x the bare loop)\n", mark_rate,
             mark_rate / bare_rate);
  fmt::print("bare insert + commit (WAL):   {:>10.0f} rows/s\n", bare_rate);
  if (argc <= 2) std::filesystem::remove_all(root);
  return 0;
}
