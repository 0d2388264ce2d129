// Rows per second of the spool's enqueue and mark-delivered, each a whole
// operation with its own connection as shell hosting uses them, beside a
// bare SQLite loop that inserts and commits one row at a time on one open
// connection in the same folder.
//
// The machine may be shared and its disk's load may change from one second
// to the next, so they take turns in rounds of a few rows, and each ratio is
// the median of the rounds' ratios, where the figures met the same load.
//
// Each operation opens and closes its own connection; the process keeps
// the log's shared index open between them (the first operation builds it),
// as every process using a spool does.
//
//   orv_store_bench [rows] [folder]   (defaults: 2000 rows, a new folder under $TMPDIR or /tmp)

#include <algorithm>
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

constexpr int kRoundRows = 50;

double per_second(int rows, Clock::duration spent) {
  return rows / std::chrono::duration<double>(spent).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

[[noreturn]] void fail(std::string_view what, const store::DbError& e) {
  fmt::print(stderr, "{}: {}\n", what, e.display());
  std::exit(1);
}

// One operation's time over all rounds, and its rate beside the bare loop's
// in each round.
struct Figures {
  Clock::duration spent{};
  std::vector<double> ratios;

  void add(std::size_t rows, Clock::duration round, double bare_rate) {
    spent += round;
    ratios.push_back(per_second(static_cast<int>(rows), round) / bare_rate);
  }
};

struct SpoolRound {
  Clock::duration enqueue{};
  Clock::duration mark{};
  std::size_t marked = 0;
};

// Queues n rows, then marks every pending row delivered, one id per call.
SpoolRound spool_round(const std::filesystem::path& record, int n, const std::string& body) {
  SpoolRound round;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i)
    if (auto r = store::spool_enqueue(record, "", body); !r) fail("spool_enqueue", r.error());
  round.enqueue = Clock::now() - start;

  auto pending = store::spool_pending(record);
  if (!pending) fail("spool_pending", pending.error());
  start = Clock::now();
  for (const auto& m : *pending) {
    const std::int64_t id[] = {m.id};
    if (auto r = store::spool_mark_delivered(record, id); !r) fail("spool_mark_delivered", r.error());
  }
  round.mark = Clock::now() - start;
  round.marked = pending->size();
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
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

  auto conn = store::Connection::open(root / "bare.db");
  if (!conn) fail("open", conn.error());
  if (auto r = conn->execute_batch("PRAGMA journal_mode = WAL;"); !r) fail("wal", r.error());
  if (auto r = conn->execute(store::kCreateMessagesSql); !r) fail("create", r.error());
  auto insert = conn->prepare("INSERT INTO messages (from_id, body, created_at) VALUES (?1, ?2, ?3)");
  if (!insert) fail("prepare", insert.error());

  Clock::duration bare{};
  Figures enqueue, mark;
  for (int done = 0; done < rows;) {
    const int n = std::min(kRoundRows, rows - done);
    const SpoolRound spool = spool_round(record, n, body);

    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      if (auto r = insert->bind({std::string_view(""), std::string_view(body), std::int64_t{done + i}}); !r)
        fail("bind", r.error());
      if (auto r = insert->step(); !r) fail("insert", r.error());
      insert->reset();
    }
    const auto round_bare = Clock::now() - start;

    const double bare_rate = per_second(n, round_bare);
    enqueue.add(n, spool.enqueue, bare_rate);
    mark.add(spool.marked, spool.mark, bare_rate);
    bare += round_bare;
    done += n;
  }

  fmt::print("folder: {}\nrows: {} in {} rounds of up to {}\n", root.string(), rows, enqueue.ratios.size(),
             kRoundRows);
  fmt::print("spool_enqueue:                {:>10.0f} rows/s  ({:.2f}x the bare loop)\n",
             per_second(rows, enqueue.spent), median(enqueue.ratios));
  fmt::print("spool_mark_delivered (1 id):  {:>10.0f} rows/s  ({:.2f}x the bare loop)\n", per_second(rows, mark.spent),
             median(mark.ratios));
  fmt::print("bare insert + commit (WAL):   {:>10.0f} rows/s\n", per_second(rows, bare));
  fmt::print("(rates over all rounds; each ratio the median of the rounds' ratios)\n");
  if (argc <= 2) std::filesystem::remove_all(root);
  return 0;
}
