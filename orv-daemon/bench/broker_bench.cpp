// Throughput, latency and footprint of the session broker, in one run on one
// machine:
//   (a) a program writing a large buffer into a pseudo-terminal, read
//       directly in 8192-byte reads;
//   (b) the same program through the broker to one controller;
//   (c) to one controller and 8 viewers that read;
//   (d) to one controller and one viewer that never reads;
//   request-to-"applied" latency of input; resident memory and threads for
//   100 idle sessions; killing N idle sessions one by one, and the longest a
//   "sessions" request of another client waited meanwhile, beside killing N
//   such programs on terminals without the broker.
//
//   orv-broker-bench [MEGABYTES [ROUNDS | a | b | c]]
//       (defaults 256 and 5; "a", "b" or "c": one run of (a), (b) or (c)
//       alone, for profiling)
//   orv-broker-bench kill [N]
//       (the kills alone; N defaults to 1000)
//   orv-broker-bench ends [N...]
//       (N programs that end at the same moment, each leaving a child that
//       ignores the hang-up, for 250 and then 1000 unless given: the
//       broker's CPU time and the longest "sessions" wait until the last
//       "exit")
//
// The machine may be shared and its load may change while the benchmark
// runs, so (a), (b), (d) and (c) take turns, round after round, and each
// figure is the median over the rounds; each ratio is the median of the
// ratios within a round, where the figures met the same load.
//
// The broker writes a diagnostic line per output chunk to standard error;
// send standard error to /dev/null (2>/dev/null) to keep the terminal out of
// the measurement.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include "orv-daemon/broker/broker.hpp"
#include "orv-daemon/protocol/msg.hpp"
#include "orv-daemon/protocol/transport.hpp"
#include "orv-term/pty.hpp"

namespace {

using namespace orv::daemon;
using Clock = std::chrono::steady_clock;
namespace json = orv::proto::json;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// A flood's throughput and what it cost this process (the broker and the
// bench's clients, not the writing program) in CPU milliseconds per MB: the
// cost is steadier than the throughput on a machine whose load changes.
struct Rate {
  double mbps = 0;
  double cpu_ms_per_mb = 0;
};

class Stopwatch {
 public:
  Stopwatch() : wall_(Clock::now()), cpu_(process_cpu_seconds()) {}
  Rate rate(std::size_t bytes) const {
    double mb = static_cast<double>(bytes) / 1e6;
    return Rate{mb / seconds_since(wall_), (process_cpu_seconds() - cpu_) * 1e3 / mb};
  }

 private:
  Clock::time_point wall_;
  double cpu_;
};

std::string flood_script(std::size_t bytes) {
  return fmt::format("stty -echo; read go; head -c {} /dev/zero; exec sleep 600", bytes);
}

// (a): the terminal read directly.
Rate raw_pty(std::size_t bytes) {
  auto pty = orv::term::build_pty_command("/bin/sh", std::vector<std::string>{"-c", flood_script(bytes)},
                                          orv::term::pty_size(24, 80), std::nullopt, {});
  if (!pty) throw std::runtime_error(pty.error().display());
  auto reader = (*pty)->take_reader().value();
  std::vector<std::byte> buf(8192);
  (void)(*pty)->write_input(orv::platform::as_bytes("go\n"));
  Stopwatch watch;
  std::size_t seen = 0;
  while (seen < bytes) {
    auto n = reader->read(buf);
    if (!n || *n == 0) break;
    seen += *n;
  }
  Rate rate = watch.rate(seen);
  (*pty)->kill();
  return rate;
}

class Client {
 public:
  explicit Client(const std::string& name) : stream_(connect_control(name).value()) {
    (void)send_hello(stream_, Role::Brain);
  }
  template <class T>
  void send(const T& record) {
    (void)write_envelope_frame(stream_, to_envelope(record));
  }
  void send_kind(std::string_view kind) { (void)write_envelope_frame(stream_, Envelope::make(kind, nullptr)); }
  std::optional<Envelope> next() {
    std::string body;
    if (!next_raw(body)) return std::nullopt;
    auto env = parse_envelope(orv::platform::as_bytes(body));
    if (!env) return std::nullopt;
    return std::move(*env);
  }
  std::optional<Envelope> next_of(std::string_view kind) {
    for (;;) {
      auto env = next();
      if (!env || env->kind == kind) return env;
    }
  }
  // One frame's body, unparsed. Reads through a large buffer, as a client
  // that forwards output in bulk would.
  bool next_raw(std::string& body) {
    auto n = next_length();
    if (!n) return false;
    body.resize(*n);
    return fill(std::as_writable_bytes(std::span(body)));
  }
  // The same, seen where it lies whole in the read buffer and copied into
  // `room` only when it does not; good until the next read.
  bool next_view(std::string& room, std::string_view& body) {
    auto length = next_length();
    if (!length) return false;
    const std::size_t n = *length;
    if (end_ - pos_ >= n) {
      body = std::string_view(reinterpret_cast<const char*>(buf_.data() + pos_), n);
      pos_ += n;
      return true;
    }
    room.resize(n);
    if (!fill(std::as_writable_bytes(std::span(room)))) return false;
    body = room;
    return true;
  }

  // Reads output until `bytes` have arrived. Frames are not parsed: the
  // bytes are counted from the base64 text, as a client that only forwards
  // the data would, so that the client's own JSON reading stays out of the
  // broker's figures. Gives the bytes seen, and whether "viewer_evicted"
  // came first. The thread's CPU time for it is kept in cpu_seconds.
  std::pair<std::size_t, bool> read_output(std::size_t bytes) {
    const double cpu_start = thread_cpu_seconds();
    auto result = count_output(bytes);
    cpu_seconds = thread_cpu_seconds() - cpu_start;
    return result;
  }
  double cpu_seconds = 0;
  void close() { stream_.shutdown(); }

 private:
  std::pair<std::size_t, bool> count_output(std::size_t bytes) {
    static constexpr std::string_view kData = "\"data_b64\":\"";
    std::size_t seen = 0;
    std::string room;
    std::string_view body;
    while (seen < bytes) {
      if (!next_view(room, body)) break;
      auto at = body.find(kData);
      if (at == std::string::npos) {
        if (body.find("\"viewer_evicted\"") != std::string::npos) return {seen, true};
        continue;
      }
      at += kData.size();
      auto end = body.find('"', at);
      std::string_view b64(body.data() + at, end - at);
      std::size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
      seen += b64.size() / 4 * 3 - pad;
    }
    return {seen, false};
  }

  std::optional<std::size_t> next_length() {
    std::byte len[4];
    if (!fill(len)) return std::nullopt;
    return (std::to_integer<std::size_t>(len[0]) << 24) | (std::to_integer<std::size_t>(len[1]) << 16) |
           (std::to_integer<std::size_t>(len[2]) << 8) | std::to_integer<std::size_t>(len[3]);
  }

  bool fill(std::span<std::byte> out) {
    while (!out.empty()) {
      if (pos_ == end_) {
        auto n = stream_.read(buf_);
        if (!n || *n == 0) return false;
        pos_ = 0;
        end_ = *n;
      }
      std::size_t take = std::min(out.size(), end_ - pos_);
      std::memcpy(out.data(), buf_.data() + pos_, take);
      pos_ += take;
      out = out.subspan(take);
    }
    return true;
  }

  ControlStream stream_;
  std::vector<std::byte> buf_ = std::vector<std::byte>(1 << 18);
  std::size_t pos_ = 0, end_ = 0;
};

std::uint64_t spawn(Client& c, const std::string& script) {
  c.send(SpawnReq{.program = "/bin/sh", .args = {"-c", script}, .rows = 24, .cols = 80});
  auto env = c.next_of(kinds::spawned);
  return json::decode<Spawned>(env.value().payload).value().session_id;
}

// Ends the sessions and waits for their "exit" on `c`, their controller:
// ending a program (finding and killing its process tree, the session's
// threads running out, its ring let go) costs this process CPU and time, and
// left to run on it would be counted against whatever is measured next.
void end_sessions(Client& c, const std::vector<std::uint64_t>& ids) {
  for (auto id : ids) c.send(KillReq{.session_id = id});
  for (std::size_t ended = 0; ended < ids.size(); ++ended) {
    if (!c.next_of(kinds::exit)) break;
  }
}

void subscribe_viewer(Client& c, std::uint64_t id) {
  c.send(SubscribeReq{.session_id = id, .from_seq = 0, .intent = AttachIntent::Viewer});
}

struct Flood {
  Rate controller;
  // What the bench's own reading clients (the controller's and the viewers')
  // took of controller.cpu_ms_per_mb.
  double clients_cpu_ms_per_mb = 0;
  int viewers_done = 0;
  int viewers_evicted = 0;
};

// (b), (c), (d): one flood through the broker.
Flood broker_flood(const std::string& name, std::size_t bytes, int reading_viewers, bool stuck_viewer) {
  Client ctrl(name);
  auto id = spawn(ctrl, flood_script(bytes));
  std::vector<std::unique_ptr<Client>> viewers;
  for (int i = 0; i < reading_viewers + (stuck_viewer ? 1 : 0); ++i) {
    viewers.push_back(std::make_unique<Client>(name));
    subscribe_viewer(*viewers.back(), id);
    viewers.back()->next_of(kinds::subscribed);
  }
  std::atomic<int> done{0}, evicted{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < reading_viewers; ++i) {
    readers.emplace_back([&, v = viewers[i].get()] {
      auto [seen, was_evicted] = v->read_output(bytes);
      if (was_evicted) evicted++;
      if (seen >= bytes) done++;
    });
  }
  ctrl.send(InputReq{.session_id = id, .data_b64 = b64_encode("go\n")});
  Stopwatch watch;
  std::size_t seen = ctrl.read_output(bytes).first;
  Rate rate = watch.rate(seen);
  for (auto& t : readers) t.join();
  double clients_cpu = ctrl.cpu_seconds;
  for (int i = 0; i < reading_viewers; ++i) clients_cpu += viewers[i]->cpu_seconds;
  end_sessions(ctrl, {id});
  for (auto& v : viewers) v->close();
  return Flood{rate, clients_cpu * 1e3 / (static_cast<double>(seen) / 1e6), done.load(), evicted.load()};
}

void input_latency(const std::string& name) {
  Client c(name);
  auto id = spawn(c, "stty raw -echo; exec cat > /dev/null");
  std::vector<double> micros;
  for (std::uint64_t op = 1; op <= 2000; ++op) {
    auto start = Clock::now();
    c.send(InputReq{.session_id = id, .data_b64 = b64_encode("0123456789abcdef"), .op_id = op, .ack = true});
    if (!c.next_of(kinds::applied)) break;
    micros.push_back(seconds_since(start) * 1e6);
  }
  std::sort(micros.begin(), micros.end());
  fmt::print("input request to \"applied\": median {:.0f} us, p99 {:.0f} us ({} requests)\n",
             micros[micros.size() / 2], micros[micros.size() * 99 / 100], micros.size());
  c.send(KillReq{.session_id = id});
}

std::pair<long, long> rss_kb_and_threads() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long rss = 0, threads = 0;
  while (in >> key) {
    if (key == "VmRSS:") in >> rss;
    if (key == "Threads:") in >> threads;
  }
  return {rss, threads};
}

void idle_sessions(const std::string& name) {
  Client c(name);
  auto [rss0, threads0] = rss_kb_and_threads();
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(spawn(c, "exec sleep 600"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto [rss1, threads1] = rss_kb_and_threads();
  fmt::print("100 idle sessions: resident memory +{:.1f} MB ({:.0f} KB each), threads +{} ({} each)\n",
             (rss1 - rss0) / 1024.0, (rss1 - rss0) / 100.0, threads1 - threads0, (threads1 - threads0) / 100.0);
  end_sessions(c, ids);
}

// Asks for "sessions" over and over on a client of its own until stopped,
// `pause` after each answer, keeping the longest wait for the answer and
// the CPU time its own thread took, which is the bench's and not the
// broker's.
class SessionsAsker {
 public:
  explicit SessionsAsker(const std::string& name, std::chrono::milliseconds pause = {})
      : thread_([this, name, pause] {
          Client other(name);
          const double cpu_start = thread_cpu_seconds();
          while (!done_.load()) {
            const auto start = Clock::now();
            other.send_kind(kinds::sessions);
            if (!other.next_of(kinds::sessions_reply)) break;
            if (const double wait = seconds_since(start); wait > longest_wait_) {
              longest_wait_ = wait;
              longest_at_ = std::chrono::duration<double>(start - began_).count();
            }
            ++asked_;
            std::this_thread::sleep_for(pause);
          }
          cpu_seconds_ = thread_cpu_seconds() - cpu_start;
        }) {}
  // Stops the asking; the figures are good from then on.
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ~SessionsAsker() { stop(); }
  double longest_wait() const { return longest_wait_; }
  // When the longest wait began, in seconds from the asker's start.
  double longest_at() const { return longest_at_; }
  int asked() const { return asked_; }
  double cpu_seconds() const { return cpu_seconds_; }

 private:
  std::atomic<bool> done_{false};
  const Clock::time_point began_ = Clock::now();
  double longest_wait_ = 0;
  double longest_at_ = 0;
  int asked_ = 0;
  double cpu_seconds_ = 0;
  std::thread thread_;
};

// The baseline of the kills below: the same programs on terminals of this
// process, without the broker, each killed and waited for in turn. Returns
// the seconds the kills took.
double kill_bare_one_by_one(int count) {
  std::vector<std::shared_ptr<orv::term::Pty>> ptys;
  for (int i = 0; i < count; ++i) {
    auto pty = orv::term::build_pty_command("/bin/sh", std::vector<std::string>{"-c", "exec sleep 600"},
                                            orv::term::pty_size(24, 80), std::nullopt, {});
    if (!pty) throw std::runtime_error(pty.error().display());
    ptys.push_back(*pty);
  }
  const auto start = Clock::now();
  for (auto& pty : ptys) {
    pty->kill();
    (void)pty->wait();
  }
  return seconds_since(start);
}

// Spawns `count` idle sessions, then kills them one at a time (each kill
// waits for its "exit") while another client asks for "sessions" over and
// over: the kills must neither be slow nor keep the table from others.
void kill_one_by_one(const std::string& name, int count) {
  Client c(name);
  std::vector<std::uint64_t> ids;
  const auto spawn_start = Clock::now();
  for (int i = 0; i < count; ++i) ids.push_back(spawn(c, "exec sleep 600"));
  const double spawn_seconds = seconds_since(spawn_start);

  SessionsAsker asker(name);
  const auto kill_start = Clock::now();
  for (auto id : ids) {
    c.send(KillReq{.session_id = id});
    for (;;) {
      auto env = c.next_of(kinds::exit);
      if (!env || json::decode<ExitEvent>(env->payload).value().session_id == id) break;
    }
  }
  const double kill_seconds = seconds_since(kill_start);
  asker.stop();
  fmt::print("{} idle sessions: spawned in {:.2f} s ({:.0f}/s); killed one by one in {:.2f} s ({:.1f} ms each)\n",
             count, spawn_seconds, count / spawn_seconds, kill_seconds, kill_seconds * 1e3 / count);
  fmt::print("    longest \"sessions\" wait meanwhile: {:.1f} ms ({} requests; goal: under 5 s in all and 250 ms)\n",
             asker.longest_wait() * 1e3, asker.asked());
  const double bare_seconds = kill_bare_one_by_one(count);
  fmt::print("    baseline, the same programs on terminals without the broker: killed in {:.2f} s ({:.1f} ms each); "
             "the broker's kills took {:.2f}x that\n",
             bare_seconds, bare_seconds * 1e3 / count, kill_seconds / bare_seconds);
}

struct EndsAtOnce {
  double broker_cpu_seconds = 0;
  double last_exit_seconds = 0;  // from the programs' release
  double longest_sessions_wait = 0;
  double longest_wait_at = 0;  // its start, from the release
  int asked = 0;
  int exits = 0;
};

// Spawns `count` sessions whose programs each start a child that ignores the
// hang-up, say they are ready and wait for a line from this process; the
// lines given, every program ends at once and leaves its child behind, for
// the end of its session to find. Measures until the last "exit", while
// another client asks for "sessions" over and over. The CPU time is this
// process's less the asking client's thread: the broker's, and the little
// the reading client takes.
EndsAtOnce ends_at_once(const std::string& name, const std::string& dir, int count) {
  // Each program reads a line from a FIFO this process holds open, so it
  // waits for the line whenever it opens the FIFO; the lines are written
  // all at once, and the programs end with no process started to let them.
  const std::string fifo_path = dir + "/ends.fifo";
  (void)::unlink(fifo_path.c_str());
  if (::mkfifo(fifo_path.c_str(), 0600) != 0) throw std::runtime_error("cannot make " + fifo_path);
  const int fifo_fd = ::open(fifo_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fifo_fd < 0) throw std::runtime_error("cannot open " + fifo_path);
  const std::string script = fmt::format("trap '' HUP; sleep 600 & echo ready; read line < '{}'; exit 0", fifo_path);
  Client c(name);
  // Every program is at the FIFO before it is let go. Their output comes
  // between the spawns' answers too.
  std::unordered_map<std::uint64_t, std::string> said;
  int ready = 0;
  auto take = [&](const Envelope& env) {
    if (env.kind != kinds::output) return;
    auto out = json::decode<OutputEvent>(env.payload).value();
    auto bytes = b64_decode(out.data_b64).value();
    std::string& text = said[out.session_id];
    const bool was_ready = text.find("ready") != std::string::npos;
    text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!was_ready && text.find("ready") != std::string::npos) ++ready;
  };
  for (int i = 0; i < count; ++i) {
    c.send(SpawnReq{.program = "/bin/sh", .args = {"-c", script}, .rows = 24, .cols = 80});
    for (;;) {
      auto env = c.next();
      if (!env) throw std::runtime_error("the broker went away");
      if (env->kind == kinds::spawned) break;
      take(*env);
    }
  }
  while (ready < count) {
    auto env = c.next();
    if (!env) throw std::runtime_error("the broker went away");
    take(*env);
  }
  // Let the programs settle at the FIFO.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  EndsAtOnce r;
  // Asked every few milliseconds, not as fast as it answers: the CPU time
  // is to be that of the ends.
  SessionsAsker asker(name, std::chrono::milliseconds(5));
  const double cpu_start = process_cpu_seconds();
  const auto start = Clock::now();
  const std::string lines(static_cast<std::size_t>(count), '\n');
  for (std::size_t written = 0; written < lines.size();) {
    const ssize_t n = ::write(fifo_fd, lines.data() + written, lines.size() - written);
    if (n <= 0) throw std::runtime_error("cannot write to " + fifo_path);
    written += static_cast<std::size_t>(n);
  }
  for (; r.exits < count; ++r.exits) {
    if (!c.next_of(kinds::exit)) break;
  }
  r.last_exit_seconds = seconds_since(start);
  asker.stop();
  r.broker_cpu_seconds = process_cpu_seconds() - cpu_start - asker.cpu_seconds();
  r.longest_sessions_wait = asker.longest_wait();
  r.longest_wait_at = asker.longest_at();
  r.asked = asker.asked();
  ::close(fifo_fd);
  ::unlink(fifo_path.c_str());
  return r;
}

// Each count in turn; the first is the baseline of the others: were the
// cost of an end the same however many end with it, the CPU time per
// session would stay as it is.
void ends_at_once_table(const std::string& name, const std::string& dir, const std::vector<int>& counts) {
  fmt::print("programs ending at once, each leaving a child that ignores the hang-up "
             "(\"exit\" waits 2 s for the terminal's output to end first):\n");
  double base_per_session = 0;
  for (int count : counts) {
    const EndsAtOnce r = ends_at_once(name, dir, count);
    const double per_session = r.broker_cpu_seconds / count;
    if (base_per_session == 0) base_per_session = per_session;
    fmt::print("{:5} sessions: broker CPU {:.2f} s ({:.2f} ms a session, {:.2f}x that of {}); last \"exit\" "
               "{:.2f} s after the release ({} of {})\n",
               count, r.broker_cpu_seconds, per_session * 1e3, per_session / base_per_session, counts.front(),
               r.last_exit_seconds, r.exits, count);
    fmt::print("    longest \"sessions\" wait meanwhile: {:.1f} ms, from {:.2f} s after the release ({} requests; "
               "goal: under 250 ms)\n",
               r.longest_sessions_wait * 1e3, r.longest_wait_at, r.asked);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool kill_only = argc > 1 && std::string_view(argv[1]) == "kill";
  const bool ends_only = argc > 1 && std::string_view(argv[1]) == "ends";
  const int kill_count = kill_only && argc > 2 ? std::stoi(argv[2]) : 1000;
  std::size_t mb = argc > 1 && !kill_only && !ends_only ? std::stoul(argv[1]) : 256;
  std::size_t bytes = mb * 1024 * 1024;
  std::string dir = fmt::format("/tmp/orv-broker-bench-{}", ::getpid());
  std::string name = fmt::format("orv-broker-bench-{}.sock", ::getpid());
  auto broker = SessionBroker::bind(name, dir + "/effects.log");
  if (!broker) {
    fmt::print(stderr, "bind failed: {}\n", broker.error().message);
    return 1;
  }
  std::thread([b = *broker] { (void)SessionBroker::serve(b); }).detach();

  if (ends_only) {
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(std::stoi(argv[i]));
    if (counts.empty()) counts = {250, 1000};
    ends_at_once_table(name, dir, counts);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
  }
  if (kill_only) {
    kill_one_by_one(name, kill_count);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
  }
  // Measured first, before any flood has grown the heap.
  idle_sessions(name);
  fmt::print("flood of {} MB of output per run\n", mb);
  const std::string_view only = argc > 2 ? argv[2] : "";
  if (only == "a" || only == "b" || only == "c") {
    Rate r = only == "a"   ? raw_pty(bytes)
             : only == "b" ? broker_flood(name, bytes, 0, false).controller
                           : broker_flood(name, bytes, 8, false).controller;
    fmt::print("({}) {:8.1f} MB/s   {:6.2f} CPU ms/MB\n", only, r.mbps, r.cpu_ms_per_mb);
    return 0;
  }
  const int rounds = argc > 2 ? std::max(1, std::stoi(argv[2])) : 5;
  std::vector<Rate> as, bs, cs, ds;
  std::vector<double> ba, ca, db, b_clients, c_clients, ba_cpu, ca_cpu;
  int viewers_done = 0, viewers_evicted = 0;
  for (int round = 0; round < rounds; ++round) {
    Rate a = raw_pty(bytes);
    Flood b_flood = broker_flood(name, bytes, 0, false);
    Rate b = b_flood.controller;
    Rate d = broker_flood(name, bytes, 0, true).controller;
    Flood c = broker_flood(name, bytes, 8, false);
    fmt::print("round {}: (a) {:6.1f}  (b) {:6.1f}  (c) {:6.1f}  (d) {:6.1f} MB/s\n", round + 1, a.mbps, b.mbps,
               c.controller.mbps, d.mbps);
    as.push_back(a);
    bs.push_back(b);
    cs.push_back(c.controller);
    b_clients.push_back(b_flood.clients_cpu_ms_per_mb);
    c_clients.push_back(c.clients_cpu_ms_per_mb);
    ds.push_back(d);
    ba.push_back(b.mbps / a.mbps);
    ca.push_back(c.controller.mbps / a.mbps);
    db.push_back(d.mbps / b.mbps);
    ba_cpu.push_back(b.cpu_ms_per_mb / a.cpu_ms_per_mb);
    ca_cpu.push_back(c.controller.cpu_ms_per_mb / a.cpu_ms_per_mb);
    viewers_done += c.viewers_done;
    viewers_evicted += c.viewers_evicted;
  }
  auto line = [](std::string_view label, const std::vector<Rate>& rates) {
    std::vector<double> mbps, cpu;
    for (const Rate& r : rates) {
      mbps.push_back(r.mbps);
      cpu.push_back(r.cpu_ms_per_mb);
    }
    fmt::print("{:<44}{:8.1f} MB/s   {:6.2f} CPU ms/MB\n", label, median(mbps), median(cpu));
  };
  fmt::print("medians of {} rounds (CPU: this process, not the writing program):\n", rounds);
  line("(a) pseudo-terminal read directly:", as);
  line("(b) broker, one controller:", bs);
  fmt::print("    (of which the bench's reading client: {:.2f} CPU ms/MB)\n", median(b_clients));
  line("(c) broker, controller + 8 reading viewers:", cs);
  fmt::print("    (of which the bench's 9 reading clients: {:.2f} CPU ms/MB)\n", median(c_clients));
  fmt::print("    (viewers complete {} of {}, evicted {})\n", viewers_done, 8 * rounds, viewers_evicted);
  line("(d) broker, controller + 1 stuck viewer:", ds);
  fmt::print("(b)/(a) = {:.3f}   (c)/(a) = {:.3f}   (d)/(b) = {:.3f}   (each the median of the rounds' ratios)\n",
             median(ba), median(ca), median(db));
  fmt::print("CPU per MB: (b)/(a) = {:.3f}   (c)/(a) = {:.3f}   (each the median of the rounds' ratios)\n",
             median(ba_cpu), median(ca_cpu));
  input_latency(name);
  kill_one_by_one(name, kill_count);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
