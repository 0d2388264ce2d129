// What starting a program on a pseudo-terminal costs the process that starts
// it, with the spawn the terminal layer uses (posix_spawn, whose child shares
// the address space until the exec) against fork, then exec in the copy, in
// one run:
//   (a) with about 8 MB and about 1.5 GB resident: the time of a spawn that
//       fails (no such program), and meanwhile the round-trip latency of
//       another terminal's input (one byte to `cat` and back);
//   (b) with 1,000 programs already running, each with its output reader
//       thread: the time to start `sleep` (and stop it again).
//
//   orv-spawn-bench [BALLAST_MB [SESSIONS]]     (defaults 1500 and 1000)
//
// Baseline and new spawns take turns within each measurement, so both meet
// the same load; the ratio is baseline / new.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orv-platform/pty.hpp"
#include "orv-term/pty.hpp"
#include "orv-term/reader.hpp"

namespace {

using namespace orv;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// The baseline: a spawn through fork, reduced to its cost: in the copy a
// new session, the terminal, exec; the failure comes back through a
// close-on-exec pipe.
bool fork_spawn(const char* program, const char* arg, int slave, pid_t* out_pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(slave, fd);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    char* argv[] = {const_cast<char*>(program), const_cast<char*>(arg), nullptr};
    ::execvp(program, argv);
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int err = 0;
  const bool failed = pid > 0 && ::read(report[0], &err, sizeof err) == static_cast<ssize_t>(sizeof err);
  ::close(report[0]);
  if (failed) ::waitpid(pid, nullptr, 0);
  *out_pid = pid;
  return pid > 0 && !failed;
}

enum class Way { Baseline, New };

// One spawn of `program` (with `arg`) on a fresh terminal; gives its time in
// ms and whether it started. A started program is killed and collected.
std::pair<double, bool> spawn_once(Way way, const char* program, const char* arg) {
  auto pair = platform::open_pty({24, 80, 0, 0});
  if (!pair) return {0, false};
  auto start = Clock::now();
  bool started = false;
  pid_t pid = -1;
  if (way == Way::Baseline) {
    started = fork_spawn(program, arg, pair->slave.get(), &pid);
  } else {
    platform::PtyCommand command{program, {arg}, std::nullopt, {}};
    auto child = platform::spawn_in_pty(command, pair->slave);
    started = child.has_value();
    if (child) pid = static_cast<pid_t>(child->pid());
  }
  double took = ms_since(start);
  if (started) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return {took, started};
}

// A terminal running `cat` in raw mode: a byte written comes back.
class Echo {
 public:
  Echo() {
    const std::string args[] = {"-c", "stty raw -echo; echo ready; exec cat"};
    pty_ = *term::build_pty_command("sh", args, term::pty_size(24, 80), std::nullopt, {});
    reader_ = std::move(*term::start_pty_reader(*pty_, [this](std::span<const std::byte> chunk) {
      std::lock_guard lock(mutex_);
      text_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      changed_.notify_all();
    }));
    wait_for(0, "ready");
  }
  ~Echo() {
    pty_->kill();
    (void)pty_->wait();
  }
  // One round trip, in ms.
  double round_trip() {
    std::size_t from;
    {
      std::lock_guard lock(mutex_);
      from = text_.size();
    }
    auto start = Clock::now();
    const std::byte b{'.'};
    (void)pty_->write_input(std::span(&b, 1));
    wait_for(from, ".");
    return ms_since(start);
  }

 private:
  void wait_for(std::size_t from, std::string_view what) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return text_.find(what, from) != std::string::npos; });
  }
  std::shared_ptr<term::Pty> pty_;
  term::ReaderHandle reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

std::vector<std::unique_ptr<char[]>> g_ballast;

void grow_ballast_to(std::size_t megabytes) {
  while (g_ballast.size() < megabytes) {
    auto chunk = std::make_unique<char[]>(1 << 20);
    std::memset(chunk.get(), 1, 1 << 20);
    g_ballast.push_back(std::move(chunk));
  }
}

long resident_mb() {
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    long size;
    if (std::fscanf(f, "%ld %ld", &size, &pages) != 2) pages = 0;
    std::fclose(f);
  }
  return pages * ::sysconf(_SC_PAGESIZE) / (1 << 20);
}

struct Stall {
  std::vector<double> spawn_ms;
  std::vector<double> echo_ms;
};

// Failing spawns one after another while another thread measures echo
// round trips; each way in turn, several times.
void measure_stall(Echo& echo, int rounds) {
  Stall ways[2];
  for (int r = 0; r < rounds; ++r) {
    for (Way way : {Way::Baseline, Way::New}) {
      Stall& s = ways[static_cast<int>(way)];
      std::atomic<bool> done{false};
      std::thread prober([&] {
        while (!done.load()) s.echo_ms.push_back(echo.round_trip());
      });
      for (int i = 0; i < 10; ++i) s.spawn_ms.push_back(spawn_once(way, "orv-no-such-program", "x").first);
      done = true;
      prober.join();
    }
  }
  const Stall& b = ways[0];
  const Stall& n = ways[1];
  fmt::print("  failing spawn   median {:8.3f} ms  max {:8.3f} ms   (baseline median {:8.3f}  max {:8.3f})  ratio {:.1f}x\n",
             percentile(n.spawn_ms, 0.5), percentile(n.spawn_ms, 1), percentile(b.spawn_ms, 0.5),
             percentile(b.spawn_ms, 1), percentile(b.spawn_ms, 0.5) / percentile(n.spawn_ms, 0.5));
  fmt::print("  other input     p99    {:8.3f} ms  max {:8.3f} ms   (baseline p99    {:8.3f}  max {:8.3f})  ratio {:.1f}x\n",
             percentile(n.echo_ms, 0.99), percentile(n.echo_ms, 1), percentile(b.echo_ms, 0.99),
             percentile(b.echo_ms, 1), percentile(b.echo_ms, 1) / percentile(n.echo_ms, 1));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t ballast_mb = argc > 1 ? std::stoul(argv[1]) : 1500;
  const std::size_t sessions = argc > 2 ? std::stoul(argv[2]) : 1000;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  Echo echo;
  grow_ballast_to(5);
  fmt::print("(a) spawn stall, resident {} MB\n", resident_mb());
  measure_stall(echo, 3);
  grow_ballast_to(ballast_mb);
  fmt::print("(a) spawn stall, resident {} MB\n", resident_mb());
  measure_stall(echo, 3);
  g_ballast.clear();

  fmt::print("(b) starting {} sessions (sleep 3600, each with its output reader) ...\n", sessions);
  std::vector<std::shared_ptr<term::Pty>> running;
  std::vector<term::ReaderHandle> readers;
  const std::string args[] = {"3600"};
  for (std::size_t i = 0; i < sessions; ++i) {
    auto pty = term::build_pty_command("sleep", args, term::pty_size(24, 80), std::nullopt, {});
    if (!pty) {
      fmt::print("  stopped at {}: {}\n", i, pty.error().display());
      break;
    }
    readers.push_back(std::move(*term::start_pty_reader(**pty, [](std::span<const std::byte>) {})));
    running.push_back(std::move(*pty));
  }
  fmt::print("(b) spawn of sleep with {} sessions running, resident {} MB\n", running.size(), resident_mb());
  std::vector<double> times[2];
  for (int i = 0; i < 100; ++i) {
    for (Way way : {Way::Baseline, Way::New}) times[static_cast<int>(way)].push_back(spawn_once(way, "sleep", "3600").first);
  }
  const auto& b = times[0];
  const auto& n = times[1];
  auto rate = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return 1000.0 * static_cast<double>(v.size()) / sum;
  };
  fmt::print("  spawn  median {:8.3f} ms  p99 {:8.3f} ms  {:6.0f}/s   (baseline median {:8.3f}  p99 {:8.3f}  {:6.0f}/s)  ratio {:.1f}x\n",
             percentile(n, 0.5), percentile(n, 0.99), rate(n), percentile(b, 0.5), percentile(b, 0.99), rate(b),
             percentile(b, 0.5) / percentile(n, 0.5));
  for (auto& pty : running) pty->kill();
  for (auto& pty : running) (void)pty->wait();
  return 0;
}
