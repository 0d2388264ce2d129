// Net stream throughput end to end, through two daemons on one machine,
// beside the same client stack over plain TCP, in one run:
//   (e2e)  two `orv-brokerd --net` processes of one subnet, each with a data
//          home of its own; a client of A sends pipelined 48 KiB
//          "net-stream-send"s without op_id on a stream to B, and a client
//          of B subscribed to that stream counts the bytes it receives;
//   (tcp)  the same sender code writing the same frames to a TCP loopback
//          socket, and a receiver decoding them with the same client
//          decoding, counting the bytes.
// Printed: MB/s of both and their ratio, the mean chunk the subscriber
// received, and the CPU each daemon spent per MB (from /proc/<pid>/stat).
//
//   orv-net-e2e-bench [MEGABYTES [ROUNDS [e2e | tcp]]]
//       (defaults 128 and 5; "e2e": the daemons' run alone, for profiling
//       them, their pids printed first; "tcp": the TCP run alone)
//
// The machine may be shared and its load may change while the benchmark
// runs, so both take turns, round after round; each figure is the median of
// the rounds, and the ratio the median of the rounds' ratios.
//
// The clients of both runs live in this process and keep their frames'
// memory as the daemons do (keep_frame_memory).

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "orv-daemon/protocol/msg.hpp"
#include "orv-daemon/protocol/transport.hpp"
#include "orv-daemon/testing/brokerd_process.hpp"
#include "orv-platform/fd_stream.hpp"
#include "orv-store/subnet.hpp"

namespace {

using namespace orv::daemon;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace json = orv::proto::json;

constexpr std::size_t kSendBytes = 48 * 1024;
constexpr std::string_view kSubnet = "bench";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The daemons, ended when a run fails.
std::vector<pid_t> g_daemons;

[[noreturn]] void fail(std::string_view what) {
  fmt::print(stderr, "orv-net-e2e-bench: {}\n", what);
  for (pid_t pid : g_daemons) ::kill(pid, SIGKILL);
  std::_Exit(1);
}

// CPU seconds a process has used, user and system.
double cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis, from the 3rd on.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The block every send carries: bytes of no pattern a layer could shrink.
std::vector<std::byte> send_block() {
  std::vector<std::byte> block(kSendBytes);
  std::uint32_t x = 2463534242u;
  for (auto& b : block) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::byte>(x);
  }
  return block;
}

// The sender of both runs: `count` sends of the block, each encoded anew,
// as a client forwarding fresh data would.
void send_all(orv::platform::ByteWriter& w, std::uint64_t stream_id, std::span<const std::byte> block,
              std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    NetStreamSendReq req{stream_id, b64_encode(block), std::nullopt, false};
    if (!write_envelope_frame(w, to_envelope(req))) fail("send failed");
  }
}

struct Received {
  std::size_t bytes = 0;
  std::size_t chunks = 0;
};

// The receiver of both runs: reads frames until `want` bytes of the
// record's data arrived.
template <class Record>
Received receive(orv::platform::ByteReader& r, std::string_view kind, std::uint64_t stream_id, std::size_t want) {
  Received got;
  while (got.bytes < want) {
    auto env = read_envelope_frame(r);
    if (!env) fail(fmt::format("receive: {}", env.error().message));
    if (env->kind == kinds::error) fail(json::to_compact(env->payload));
    if (env->kind != kind) continue;
    auto rec = json::decode<Record>(env->payload);
    if (!rec) fail(rec.error().message);
    if (rec->stream_id != stream_id) continue;
    auto data = b64_decode(rec->data_b64);
    if (!data) fail(data.error());
    got.bytes += data->size();
    ++got.chunks;
  }
  return got;
}

struct Rate {
  double mbps = 0;
  double chunk = 0;       // mean bytes per received frame
  double cpu_a = 0;       // ms of CPU per MB, sending daemon
  double cpu_b = 0;       // the same, receiving daemon
  double cpu_clients = 0;  // the same, this process: the sending and receiving clients
};

// ---------------------------------------------------------------------------
// Over plain TCP

orv::platform::UniqueFd tcp_socket() {
  orv::platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) fail("socket");
  return fd;
}

Rate tcp_run(std::size_t count) {
  auto listener = tcp_socket();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    fail("tcp listen");
  }
  auto client = tcp_socket();
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) fail("tcp connect");
  orv::platform::UniqueFd served(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!served) fail("tcp accept");
  orv::platform::FdWriter writer(std::move(client));
  orv::platform::FdReader reader(std::move(served));

  const auto block = send_block();
  const double cpu = cpu_seconds(::getpid());
  auto start = Clock::now();
  std::thread sender([&] { send_all(writer, 1, block, count); });
  Received got = receive<NetStreamSendReq>(reader, kinds::net_stream_send, 1, count * block.size());
  double secs = seconds_since(start);
  sender.join();
  const double mb = static_cast<double>(got.bytes) / 1e6;
  return Rate{mb / secs, static_cast<double>(got.bytes) / got.chunks, 0, 0, (cpu_seconds(::getpid()) - cpu) * 1e3 / mb};
}

// ---------------------------------------------------------------------------
// Through two daemons

class Client {
 public:
  explicit Client(const std::string& name) {
    auto s = connect_control(name);
    if (!s) fail(fmt::format("connect {}: {}", name, s.error().message));
    stream_.emplace(std::move(*s));
    if (!send_hello(*stream_, Role::Brain)) fail("hello");
  }
  template <class T>
  void send(const T& record) {
    if (!write_envelope_frame(*stream_, to_envelope(record))) fail("request not sent");
  }
  void send(std::string_view kind) {
    if (!write_envelope_frame(*stream_, Envelope::make(kind, nullptr))) fail("request not sent");
  }
  // The next frame of `kind`, others dropped; an "error" ends the run.
  template <class T>
  T next(std::string_view kind) {
    for (;;) {
      auto env = read_envelope_frame(*stream_);
      if (!env) fail(fmt::format("waiting for {}: {}", kind, env.error().message));
      if (env->kind == kinds::error) fail(fmt::format("waiting for {}: {}", kind, json::to_compact(env->payload)));
      if (env->kind != kind) continue;
      auto rec = json::decode<T>(env->payload);
      if (!rec) fail(rec.error().message);
      return std::move(*rec);
    }
  }
  ControlStream& stream() { return *stream_; }

 private:
  std::optional<ControlStream> stream_;
};

class Daemon {
 public:
  Daemon(const fs::path& root, const std::string& label) : home_(root / label) {
    fs::create_directories(home_ / "identity");
    orv::store::SubnetStore subnets;
    std::array<std::byte, orv::store::kSubnetSeedBytes> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::byte>(0x40 + i);
    if (!subnets.add(kSubnet, seed, 1) || !orv::store::save_subnets_to(subnets, home_ / "identity" / "subnet.json")) {
      fail("subnet document");
    }
    proc_.emplace(name_, home_ / "effects.log", home_,
                  orv::daemon::testing::net_daemon_env(home_, home_ / "discovery"),
                  orv::daemon::testing::net_on_loopback_args());
    g_daemons.push_back(proc_->pid());
    if (!proc_->wait_listening()) fail(fmt::format("daemon {} did not start: {}", label, proc_->stderr_text()));
  }
  const std::string& name() const { return name_; }
  pid_t pid() const { return proc_->pid(); }

 private:
  fs::path home_;
  std::string name_ = fmt::format("orv-net-e2e-bench-{}-{}.sock", ::getpid(), home_.filename().string());
  std::optional<orv::daemon::testing::BrokerProcess> proc_;
};

class Pair {
 public:
  explicit Pair(const fs::path& root) : a_(root, "a"), b_(root, "b"), ca_(a_.name()), cb_(b_.name()) {
    cb_.send(kinds::net_status);
    auto status = cb_.next<NetStatusReply>(kinds::net_status_reply);
    ca_.send(NetDialReq{status.addr, std::nullopt});
    conn_id_ = ca_.next<NetDialed>(kinds::net_dialed).conn_id;
  }
  pid_t pid_a() const { return a_.pid(); }
  pid_t pid_b() const { return b_.pid(); }

  Rate run(std::size_t count) {
    // A fresh stream; B sees it once its first byte arrived, and its
    // subscriber receives that byte before the clock starts.
    ca_.send(NetStreamOpenReq{conn_id_, std::nullopt});
    const std::uint64_t near = ca_.next<NetStreamOpened>(kinds::net_stream_opened).stream_id;
    Client sender(a_.name());
    const std::byte one[1] = {std::byte{'!'}};
    send_all(sender.stream(), near, one, 1);
    std::uint64_t far = 0;
    for (int i = 0; far == 0; ++i) {
      if (i == 2000) fail("the stream did not reach B");
      cb_.send(kinds::net_streams);
      for (const auto& s : cb_.next<NetStreamsReply>(kinds::net_streams_reply).streams) {
        if (!s.initiated_locally && !seen_.contains(s.stream_id)) far = s.stream_id;
      }
      if (far == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    seen_.insert(far);
    Client subscriber(b_.name());
    subscriber.send(NetStreamSubscribeReq{far, 0});
    receive<NetStreamData>(subscriber.stream(), kinds::net_stream_data, far, 1);

    // Failures of sends without op_id come back as "error" events: they
    // are read so that they neither pile up nor go unseen.
    auto [replies, sending] = sender.stream().split();
    std::atomic<bool> done{false};
    std::thread watch([&, r = std::move(replies)]() mutable {
      for (;;) {
        auto env = read_envelope_frame(r);
        if (!env) return;
        if (env->kind == kinds::error && !done) fail(json::to_compact(env->payload));
      }
    });

    const auto block = send_block();
    const double cpu_a = cpu_seconds(a_.pid()), cpu_b = cpu_seconds(b_.pid()), cpu_c = cpu_seconds(::getpid());
    auto start = Clock::now();
    std::thread writer([&] { send_all(sending, near, block, count); });
    Received got = receive<NetStreamData>(subscriber.stream(), kinds::net_stream_data, far, count * block.size());
    double secs = seconds_since(start);
    const double mb = static_cast<double>(got.bytes) / 1e6;
    Rate rate{mb / secs, static_cast<double>(got.bytes) / got.chunks, (cpu_seconds(a_.pid()) - cpu_a) * 1e3 / mb,
              (cpu_seconds(b_.pid()) - cpu_b) * 1e3 / mb, (cpu_seconds(::getpid()) - cpu_c) * 1e3 / mb};
    writer.join();
    done = true;
    sending.shutdown();
    watch.join();
    return rate;
  }

 private:
  Daemon a_, b_;
  Client ca_, cb_;
  std::uint64_t conn_id_ = 0;
  std::set<std::uint64_t> seen_;
};

}  // namespace

int main(int argc, char** argv) {
  keep_frame_memory();
  const std::size_t mb = argc > 1 ? std::stoul(argv[1]) : 128;
  const int rounds = argc > 2 ? std::max(1, std::stoi(argv[2])) : 5;
  const bool e2e_only = argc > 3 && std::string_view(argv[3]) == "e2e";
  const std::size_t count = std::max<std::size_t>(1, mb * 1024 * 1024 / kSendBytes);
  if (argc > 3 && std::string_view(argv[3]) == "tcp") {
    for (int round = 0; round < rounds; ++round) fmt::print("tcp {:7.1f} MB/s\n", tcp_run(count).mbps);
    return 0;
  }
  const fs::path root = fs::temp_directory_path() / fmt::format("orv-net-e2e-bench-{}", ::getpid());
  fs::create_directories(root);
  {
    Pair pair(root);
    fmt::print("daemons: A (sending) pid {}, B (receiving) pid {}\n", pair.pid_a(), pair.pid_b());
    fmt::print("{} sends of {} KiB ({:.1f} MB) per run, {} rounds\n", count, kSendBytes / 1024,
               static_cast<double>(count * kSendBytes) / 1e6, rounds);
    std::fflush(stdout);
    std::vector<double> e2e, tcp, ratio, chunk, cpu_a, cpu_b, cpu_clients, cpu_tcp;
    for (int round = 0; round < rounds; ++round) {
      Rate e = pair.run(count);
      e2e.push_back(e.mbps);
      chunk.push_back(e.chunk);
      cpu_a.push_back(e.cpu_a);
      cpu_b.push_back(e.cpu_b);
      cpu_clients.push_back(e.cpu_clients);
      if (e2e_only) {
        fmt::print("round {}: e2e {:7.1f} MB/s   chunk {:6.0f} B   CPU A {:5.1f}  B {:5.1f}  clients {:5.1f} ms/MB\n",
                   round + 1, e.mbps, e.chunk, e.cpu_a, e.cpu_b, e.cpu_clients);
        continue;
      }
      Rate t = tcp_run(count);
      tcp.push_back(t.mbps);
      cpu_tcp.push_back(t.cpu_clients);
      ratio.push_back(e.mbps / t.mbps);
      fmt::print("round {}: e2e {:7.1f} MB/s   tcp {:7.1f} MB/s   ratio {:.3f}   chunk {:6.0f} B   "
                 "CPU A {:5.1f}  B {:5.1f}  clients {:5.1f} (tcp {:5.1f}) ms/MB\n",
                 round + 1, e.mbps, t.mbps, e.mbps / t.mbps, e.chunk, e.cpu_a, e.cpu_b, e.cpu_clients, t.cpu_clients);
      std::fflush(stdout);
    }
    fmt::print("medians of {} rounds:\n", rounds);
    fmt::print("  end to end through two daemons:  {:8.1f} MB/s\n", median(e2e));
    if (!e2e_only) {
      fmt::print("  same client stack over TCP:      {:8.1f} MB/s\n", median(tcp));
      fmt::print("  ratio (median of the rounds'):   {:8.3f}\n", median(ratio));
    }
    fmt::print("  mean chunk received:             {:8.0f} bytes\n", median(chunk));
    fmt::print("  CPU per MB, sending daemon A:    {:8.2f} ms\n", median(cpu_a));
    fmt::print("  CPU per MB, receiving daemon B:  {:8.2f} ms\n", median(cpu_b));
    fmt::print("  CPU per MB, the clients:         {:8.2f} ms", median(cpu_clients));
    if (!e2e_only) fmt::print(" (over TCP {:.2f} ms)", median(cpu_tcp));
    fmt::print("\n");
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
