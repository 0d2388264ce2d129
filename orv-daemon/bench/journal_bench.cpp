// How long a broker's start spends reading its effect journal, in one run:
//   (open)      EffectJournal::open of a journal of N applied ops, each a
//               "PENDING" and a "DONE" line as the broker writes them: the
//               folder, the lock, the replay and the open for appending;
//   (baseline)  the same file read into memory and the key of every "DONE"
//               line put into the same kind of set, words split on blanks
//               only: about the least any replay into that set can cost.
// Both take turns, round after round, since the machine may be shared and
// its load may change meanwhile; each figure is the median of the rounds.
//
//   orv-journal-bench [OPS [ROUNDS]]   (defaults 1000000 and 5)

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "orv-daemon/broker/effect.hpp"
#include "orv-platform/tempdir.hpp"
#include "orv-store/perch.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

[[noreturn]] void fail(std::string_view what) {
  fmt::print(stderr, "orv-journal-bench: {}\n", what);
  std::exit(1);
}

std::size_t baseline_replay(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  const std::string text = std::move(content).str();
  std::set<std::pair<std::uint64_t, std::uint64_t>> done;
  std::string_view rest = text;
  for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
    std::string_view line = rest.substr(0, nl);
    if (!line.starts_with("DONE ")) continue;
    line.remove_prefix(5);
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    auto scope = orv::store::parse_u64_decimal(line.substr(0, blank));
    auto op = orv::store::parse_u64_decimal(line.substr(blank + 1));
    if (scope && op) done.emplace(*scope, *op);
  }
  return done.size();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t ops = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (ops == 0 || rounds <= 0) fail("usage: orv-journal-bench [OPS [ROUNDS]]");

  auto dir = orv::platform::TempDir::create("orv-journal-bench-");
  if (!dir) fail(dir.error().message);
  const auto path = dir->path() / "effects.log";
  {
    std::string text;
    for (std::uint64_t op = 1; op <= ops; ++op) {
      text += fmt::format("PENDING 0 {} net-send\nDONE 0 {}\n", op, op);
    }
    std::ofstream(path, std::ios::binary) << text;
  }
  const auto bytes = std::filesystem::file_size(path);

  std::vector<double> opened, baseline;
  for (int round = 0; round < rounds; ++round) {
    auto t0 = Clock::now();
    {
      auto journal = orv::daemon::EffectJournal::open(path);
      if (!journal) fail(journal.error().message);
    }
    opened.push_back(seconds_since(t0));
    t0 = Clock::now();
    if (baseline_replay(path) != ops) fail("baseline read another number of keys");
    baseline.push_back(seconds_since(t0));
  }
  const double o = median(opened), b = median(baseline);
  fmt::print("journal of {} applied ops ({} bytes), median of {} rounds\n", ops, bytes, rounds);
  fmt::print("  open      {:.3f} s\n", o);
  fmt::print("  baseline  {:.3f} s\n", b);
  fmt::print("  ratio     {:.2f} (open / baseline)\n", o / b);
  return 0;
}
