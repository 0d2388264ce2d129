// What a watched write into a terminal costs against an unwatched one, in
// one run: a watched write keeps no more in the terminal than it keeps for
// the program's reads and looks at the program's side between its writes,
// so that its watch hears of every byte the program takes.
//   (a) throughput into a program that reads as fast as it can (`head -c`
//       in raw mode), MiB per second;
//   (b) the time of a short write (a 32-byte line) into a program that has
//       read everything before it.
//
//   orv-terminal-write-bench [MIB [ROUNDS]]     (defaults 16 and 5)
//
// Unwatched and watched writes take turns round after round, so both meet
// the same load; each figure is the median over the rounds, and the ratio
// is unwatched / watched.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "orv-term/pty.hpp"
#include "orv-term/reader.hpp"

namespace {

using namespace orv;
using Clock = std::chrono::steady_clock;

struct Quiet final : platform::WriteWatch {
  void blocked() override {}
  void moved() override {}
};

// A program in raw mode that reads `bytes` and then prints "done".
struct Reader {
  std::shared_ptr<term::Pty> pty;
  term::ReaderHandle handle;
  std::mutex mutex;
  std::condition_variable changed;
  std::string tail;

  explicit Reader(std::size_t bytes) {
    const std::string args[] = {"-c", fmt::format("stty raw -echo; echo ready; head -c {} >/dev/null; echo done", bytes)};
    pty = term::build_pty_command("sh", args, term::pty_size(24, 80), std::nullopt, {}).value();
    handle = term::start_pty_reader(*pty, [this](std::span<const std::byte> c) {
               std::lock_guard lock(mutex);
               tail.append(platform::as_chars(c));
               changed.notify_all();
             }).value();
    wait_for("ready");
  }
  ~Reader() {
    pty->kill();
    (void)pty->wait();
  }
  void wait_for(std::string_view what) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return tail.find(what) != std::string::npos; });
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds from the write to the program's "done".
double timed_write(std::size_t bytes, bool watched) {
  Reader r(bytes);
  Quiet quiet;
  const std::vector<std::byte> data(bytes, std::byte{'x'});
  const auto start = Clock::now();
  (void)r.pty->write_input(data, {}, watched ? &quiet : nullptr);
  r.wait_for("done");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Microseconds of write_input() for one short line, median of many.
double short_write_us(term::Pty& pty, bool watched) {
  Quiet quiet;
  const std::string line = std::string(31, 'y') + "\n";
  std::vector<double> us;
  for (int i = 0; i < 200; ++i) {
    const auto start = Clock::now();
    (void)pty.write_input(platform::as_bytes(line), {}, watched ? &quiet : nullptr);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return median(us);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::size_t bytes = mib << 20;
  std::vector<double> plain_s, watched_s, plain_us, watched_us;
  for (int round = 0; round < rounds; ++round) {
    plain_s.push_back(timed_write(bytes, false));
    watched_s.push_back(timed_write(bytes, true));
    Reader sink(std::size_t{1} << 40);
    plain_us.push_back(short_write_us(*sink.pty, false));
    watched_us.push_back(short_write_us(*sink.pty, true));
  }
  const double plain_rate = static_cast<double>(mib) / median(plain_s);
  const double watched_rate = static_cast<double>(mib) / median(watched_s);
  fmt::print("(a) {} MiB into a fast reader: unwatched {:.1f} MiB/s, watched {:.1f} MiB/s, ratio {:.2f}\n", mib,
             plain_rate, watched_rate, plain_rate / watched_rate);
  fmt::print("(b) a 32-byte line: unwatched {:.1f} us, watched {:.1f} us, ratio {:.2f}\n", median(plain_us),
             median(watched_us), median(plain_us) / median(watched_us));
  return 0;
}
