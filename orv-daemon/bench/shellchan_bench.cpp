// Rows per second delivered end to end: rows queued in a shell record's
// spool, delivered through a broker bound in this process into a hosted
// shell that logs every line it reads, checked to arrive once each and in
// order. Beside it, in the same run and folder, the bare SQLite rate of one
// insert and commit per row on one open connection, which bounds what
// delivery (one marking commit per row) can reach.
//
// The machine may be shared and its disk's load may change from one second
// to the next, so delivery and the bare loop take turns in rounds, and the
// ratio is the median of the rounds' ratios, where both met the same load.
//
//   shellchan_bench [rows] [row bytes]   (defaults: 1000 rows of 200 bytes, in 10 rounds)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "orv-daemon/broker/broker.hpp"
#include "orv-daemon/scenarios/scenarios.hpp"
#include "orv-daemon/hosting/shellchan.hpp"
#include "orv-daemon/hosting/shellhost.hpp"
#include "orv-platform/file_ops.hpp"
#include "orv-platform/process.hpp"
#include "orv-platform/tempdir.hpp"
#include "orv-platform/thread.hpp"
#include "orv-store/db.hpp"
#include "orv-store/perch.hpp"
#include "orv-store/shellinfo.hpp"
#include "orv-store/spool.hpp"

namespace {

namespace fs = std::filesystem;
namespace sc = orv::scenarios;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double per_second(std::size_t rows, Clock::duration spent) {
  return static_cast<double>(rows) / std::chrono::duration<double>(spent).count();
}

[[noreturn]] void fail(std::string_view what, std::string_view why) {
  fmt::print(stderr, "{}: {}\n", what, why);
  std::exit(1);
}

// Row i: its number, then filler up to the row size; every row differs.
std::string row_text(std::size_t i, std::size_t size) {
  std::string row = fmt::format("row-{:06}-", i);
  while (row.size() < size) row.push_back(static_cast<char>('a' + (row.size() + i) % 26));
  row.resize(size);
  return row;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Inserts and commits one row at a time on one connection that stays open.
class BareLoop {
 public:
  explicit BareLoop(const fs::path& file) {
    namespace store = orv::store;
    auto conn = store::Connection::open(file);
    if (!conn) fail("open", conn.error().display());
    if (auto r = conn->execute_batch("PRAGMA journal_mode = WAL;"); !r) fail("wal", r.error().display());
    if (auto r = conn->execute(store::kCreateMessagesSql); !r) fail("create", r.error().display());
    auto insert = conn->prepare("INSERT INTO messages (from_id, body, created_at) VALUES (?1, ?2, ?3)");
    if (!insert) fail("prepare", insert.error().display());
    conn_.emplace(std::move(*conn));
    insert_.emplace(std::move(*insert));
  }

  Clock::duration run(const std::vector<std::string>& rows, std::size_t from, std::size_t n) {
    auto start = Clock::now();
    for (std::size_t i = from; i < from + n; ++i) {
      if (auto r = insert_->bind({std::string_view(""), std::string_view(rows[i]), static_cast<std::int64_t>(i)}); !r)
        fail("bind", r.error().display());
      if (auto r = insert_->step(); !r) fail("insert", r.error().display());
      insert_->reset();
    }
    return Clock::now() - start;
  }

 private:
  std::optional<orv::store::Connection> conn_;
  std::optional<orv::store::Statement> insert_;
};

}  // namespace

int main(int argc, char** argv) {
  orv::platform::ignore_sigpipe();
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const std::size_t size = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200;
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < count; ++i) rows.push_back(row_text(i, size));

  auto journal = orv::platform::TempDir::create("orv-bench-journal-");
  auto base = orv::platform::TempDir::create("orv-bench-shells-");
  if (!journal || !base) fail("tempdir", "cannot create");
  std::string pipe = sc::make_endpoint_name();
  auto broker = orv::daemon::SessionBroker::bind(pipe, journal->path() / "effects.log");
  if (!broker) fail("bind broker", broker.error().message);
  orv::platform::spawn_thread("broker-serve", [b = *broker] { sc::broker_serve_thread(b); }).detach();

  // The shell logs what it reads: only lines it really read reach the file.
  // The log lives in memory when it can, so that its writes do not weigh on
  // the spool's commits (a journalling file system flushes them together).
  auto log_dir = fs::is_directory("/dev/shm") ? orv::platform::TempDir::create_in("/dev/shm", "orv-bench-log-")
                                              : orv::platform::TempDir::create("orv-bench-log-");
  if (!log_dir) fail("tempdir", log_dir.error().message);
  fs::path log = log_dir->path() / "read.log";
  std::string command = fmt::format(R"(sh -c "stty -echo && exec cat > {}")", log.string());
  auto id = orv::store::register_shell(base->path(), "bench", "mock-shell", std::nullopt);
  if (!id) fail("register", id.error().display());
  fs::path record = orv::store::shell_record_dir(base->path(), "bench", *id);
  std::string stopped = orv::platform::run_guarded("launch", [&] {
    auto pid = orv::daemon::launch_brokered_shell(pipe, base->path(), "bench", *id, "mock-shell",
                                                  sc::mock_shell_manifest(command));
    if (!pid) fail("launch", pid.error());
  });
  if (!stopped.empty()) fail("manifest", stopped);

  constexpr std::size_t kRounds = 10;
  const std::size_t per_round = std::max<std::size_t>(1, (count + kRounds - 1) / kRounds);
  BareLoop bare(base->path() / "bare.db");
  Clock::duration enqueued{}, delivery{}, bare_spent{};
  std::vector<double> ratios;
  for (std::size_t from = 0; from < count; from += per_round) {
    const std::size_t n = std::min(per_round, count - from);
    auto start = Clock::now();
    for (std::size_t i = from; i < from + n; ++i) {
      if (auto r = orv::daemon::spool_frame(base->path(), "bench", *id, rows[i]); !r) fail("spool", r.error());
    }
    enqueued += Clock::now() - start;

    start = Clock::now();
    auto delivered = orv::daemon::deliver_spooled_stdin(pipe, base->path(), "bench", *id);
    const auto round_delivery = Clock::now() - start;
    if (!delivered) fail("deliver", delivered.error());
    if (*delivered != n) fail("deliver", fmt::format("{} rows delivered of {}", *delivered, n));

    const auto round_bare = bare.run(rows, from, n);
    delivery += round_delivery;
    bare_spent += round_bare;
    ratios.push_back(per_second(n, round_delivery) / per_second(n, round_bare));
  }

  std::string expected;
  for (const auto& row : rows) expected += row + "\n";
  std::string got;
  const auto last_delivered = Clock::now();
  auto give_up = last_delivered + 60s;
  while (Clock::now() < give_up) {
    got = orv::platform::read_file(log).value_or("");
    if (got.size() >= expected.size()) break;
    std::this_thread::sleep_for(1ms);
  }
  // Delivery's time, and the time the shell took to read what was left.
  auto end_to_end = delivery + (Clock::now() - last_delivered);
  if (got != expected) {
    fail("check", fmt::format("the shell read {} bytes, not the {} rows once each in order", got.size(), count));
  }
  orv::daemon::kill_recorded_shell(record);

  // Delivery marks each row in a transaction of its own, on a connection of
  // its own: that alone, over as many fresh rows, is its floor.
  for (const auto& row : rows) {
    if (auto r = orv::daemon::spool_frame(base->path(), "bench", *id, row); !r) fail("spool", r.error());
  }
  auto fresh = orv::store::spool_pending(record);
  if (!fresh) fail("pending", fresh.error().display());
  Clock::duration marking{};
  std::vector<double> mark_ratios;
  for (std::size_t from = 0; from < fresh->size(); from += per_round) {
    const std::size_t n = std::min(per_round, fresh->size() - from);
    auto start = Clock::now();
    for (std::size_t i = from; i < from + n; ++i) {
      const std::int64_t ids[] = {(*fresh)[i].id};
      if (auto r = orv::store::spool_mark_delivered(record, ids); !r) fail("mark", r.error().display());
    }
    const auto round_mark = Clock::now() - start;
    marking += round_mark;
    mark_ratios.push_back(per_second(n, round_mark) / per_second(n, bare.run(rows, from, n)));
  }

  fmt::print("rows: {} of {} bytes in {} rounds, each read once and in order by the hosted shell\n", count, size,
             ratios.size());
  fmt::print("spool_frame (queue):             {:>9.0f} rows/s\n", per_second(count, enqueued));
  fmt::print("deliver_spooled_stdin:           {:>9.0f} rows/s  ({:.2f}x the bare commit loop)\n",
             per_second(count, delivery), median(ratios));
  fmt::print("end to end (until read by shell): {:>8.0f} rows/s\n", per_second(count, end_to_end));
  fmt::print("spool_mark_delivered alone:      {:>9.0f} rows/s  ({:.2f}x; one row per transaction, as delivery marks)\n",
             per_second(fresh->size(), marking), median(mark_ratios));
  fmt::print("bare SQLite insert + commit:     {:>9.0f} rows/s  (same folder, WAL, one connection open throughout)\n",
             per_second(count, bare_spent));
  fmt::print("(rates over all rounds; each ratio the median of the rounds' ratios)\n");
  return 0;
}
