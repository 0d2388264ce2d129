// A network host (a real `orv-brokerd --net` with a subnet) under floods of
// connections, in two modes.
//
//   orv-net-flood-bench [CONNECTIONS_PER_ROUND [ROUNDS]]   (defaults 2000, 3)
//
// Memory: peers on 127.0.0.2 to 127.0.0.17 open connections in rounds and
// say nothing on them. The daemon's resident memory is read before the
// first round, at the peak of each round and once the round's connections
// are gone. The host keeps at most a fixed number of connections waiting
// for their proof, each for a bounded time, so a round ends on its own: the
// bench waits that long after the round's last connection before it reads
// the memory again.
//
//   orv-net-flood-bench members [MEMBER_DIALS [SECONDS_BETWEEN_FLOODS [ONLY]]]   (defaults 20, 12)
//
// Members: while one address (127.0.0.2) or sixteen (127.0.0.2 to .17)
// flood the daemon at 700 and at 1,500 per second, a member daemon of the
// same subnet on 127.0.0.1 dials it MEMBER_DIALS times, one every 250 ms,
// and the bench prints how many got in, and why the others failed. Two
// kinds of flood: opening packets whose handshakes are never completed
// (each a fresh client Initial, sent and forgotten), and handshakes that
// complete, on connections that then say nothing. Each flood runs until
// the member's last dial has ended; the next starts once the daemon has
// let go of what the last one left. ONLY ("half-open" or "complete",
// "half-open/16", "complete/16/1500"...) runs the floods it names alone.
//
//   orv-net-flood-bench unproven [CONNECTIONS]   (default 64)
//
// Unproven: CONNECTIONS connections from 127.0.0.2 on (16 an address, the
// share of one address) complete their handshake, begin a seed-proof hello
// they never finish and push 1 MiB on each of 24 streams, as far as the
// daemon lets them. The bench prints the daemon's resident memory before
// and with them (and its peak) beside the bound of 2 MB a connection.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <ngtcp2/ngtcp2.h>
#include <poll.h>

#include "orv-daemon/testing/brokerd_process.hpp"
#include "orv-daemon/testing/net_support.hpp"
#include "orv-net/net/endpoint.hpp"
#include "orv-platform/thread.hpp"

namespace {

using namespace orv;
using namespace orv::daemon;
using namespace orv::daemon::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Longer than the host's wait for a proof, with room for its clean-up.
constexpr auto kRoundSettles = 14s;
constexpr std::size_t kMemoryFloodAddresses = 16;
constexpr std::size_t kInFlightPerAddress = 8;

std::string flood_ip(std::size_t i) { return fmt::format("127.0.0.{}", 2 + i); }

// An orv-brokerd --net holding the subnet "lab", and its address.
struct Daemon {
  std::string pipe = unique_pipe_name();
  std::optional<BrokerProcess> proc;
  Value addr;
  net::PeerAddr peer;

  Daemon(const fs::path& root, std::string_view label) {
    const fs::path home = root / label;
    if (!give_one_subnet(home, "lab", std::byte{7})) throw std::runtime_error("cannot write the subnet document");
    proc.emplace(pipe, home / "effects.log", root, net_daemon_env(home, root / "discovery"),
                 net_on_loopback_args());
    if (!proc->wait_listening()) throw std::runtime_error("the daemon did not start: " + proc->stderr_text());
    Client control(pipe);
    if (!control.send(kinds::net_status)) throw std::runtime_error("net-status");
    auto status_env = control.next_of(kinds::net_status_reply);
    if (!status_env) throw std::runtime_error("no net-status answer");
    addr = decode_or_fail<NetStatusReply>(*status_env).addr;
    auto parsed = net::peer_addr_from_json(addr);
    if (!parsed) throw std::runtime_error("no address in net-status");
    peer = std::move(*parsed);
  }
};

int memory_mode(std::size_t per_round, int rounds) {
  TempDir dir;
  Daemon daemon(dir.path(), "home");
  const double start = resident_mib(daemon.proc->pid());
  fmt::print("daemon resident memory at start: {:.1f} MiB\n", start);
  fmt::print("{} rounds of {} connections that never send a proof, from {} addresses\n", rounds, per_round,
             kMemoryFloodAddresses);
  double last_after = start;
  for (int round = 1; round <= rounds; ++round) {
    std::vector<std::unique_ptr<MutePeer>> silent;
    for (std::size_t i = 0; i < kMemoryFloodAddresses; ++i) {
      silent.push_back(std::make_unique<MutePeer>(flood_ip(i) + ":0"));
    }
    std::vector<net::Connection> held;
    std::size_t refused = 0;
    double peak = 0;
    auto round_started = Clock::now();
    for (std::size_t done = 0; done < per_round;) {
      // Each address keeps to its share of the handshakes the daemon holds,
      // with those of the batch before that it may not have taken yet.
      std::vector<std::future<std::expected<net::Connection, net::EndpointError>>> batch;
      for (std::size_t i = 0; i < kInFlightPerAddress * silent.size() && done < per_round; ++i, ++done) {
        batch.push_back(
            net::connect_alpn(*silent[i % silent.size()]->endpoint, daemon.peer, net::kAlpnNet, asio::use_future));
      }
      for (auto& f : batch) {
        auto conn = f.get();
        if (conn) {
          held.push_back(std::move(*conn));
        } else {
          ++refused;
        }
      }
      peak = std::max(peak, resident_mib(daemon.proc->pid()));
    }
    const double flood_s = std::chrono::duration<double>(Clock::now() - round_started).count();
    std::this_thread::sleep_for(kRoundSettles);
    peak = std::max(peak, resident_mib(daemon.proc->pid()));
    const auto closed_by_host = std::ranges::count_if(held, [](const net::Connection& c) {
      return c.close_reason().has_value();
    });
    const std::size_t established = held.size();
    held.clear();
    silent.clear();
    std::this_thread::sleep_for(2s);
    last_after = resident_mib(daemon.proc->pid());
    fmt::print("round {}: {} connected ({} closed by the host), {} refused at connect, in {:.1f} s; "
               "peak {:.1f} MiB, after {:.1f} MiB\n",
               round, established, closed_by_host, refused, flood_s, peak, last_after);
  }
  fmt::print("after the last round: {:.1f} MiB = {:.2f}x the start\n", last_after, last_after / start);
  return 0;
}

// ---------------------------------------------------------------------------
// Members during floods

// An io_context run by a few threads for as long as the object lives.
struct Io {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::vector<std::thread> threads;
  explicit Io(int n) {
    for (int i = 0; i < n; ++i) threads.push_back(platform::spawn_thread("flood-io", [this] { ioc.run(); }));
  }
  ~Io() {
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
  }
};

net::EndpointConfig client_config(std::chrono::milliseconds handshake_timeout) {
  net::EndpointConfig config;
  config.discovery = std::shared_ptr<net::Discovery>();
  config.handshake_timeout = handshake_timeout;
  return config;
}

// Fresh opening packets (a client's first Initial each) of dials of
// `target` on "orv-core/net/0": a client dials a socket that only takes
// them down, and forgets each dial at once.
std::vector<std::vector<std::byte>> opening_packets(const net::PeerId& target, std::size_t count) {
  Io io(2);
  auto secret = proto::SigningIdentity::generate().secret_bytes();
  auto client = net::Endpoint::bind(io.ioc.get_executor(), secret, *platform::SocketAddr::parse("127.0.0.1:0"),
                                    client_config(200ms));
  auto sink = platform::UdpSocket::bind(*platform::SocketAddr::parse("127.0.0.1:0"));
  if (!client || !sink) throw std::runtime_error("cannot bind the packet maker");
  const net::PeerAddr to{target, {sink->local_addr()}};
  std::vector<std::vector<std::byte>> packets;
  std::set<std::string> seen;  // by the connection id the client chose
  std::vector<std::byte> buf(65536);
  constexpr std::size_t kBatch = 256;
  while (packets.size() < count) {
    const std::size_t want = std::min(count, packets.size() + kBatch);
    for (std::size_t i = packets.size(); i < want; ++i) {
      client->connect(to, std::string(net::kAlpnNet), [](auto) {});
    }
    auto deadline = Clock::now() + 10s;
    while (packets.size() < want && Clock::now() < deadline) {
      pollfd p{sink->fd(), POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      while (auto run = sink->recv(buf)) {
        for (std::size_t off = 0; off < run->bytes; off += run->segment) {
          std::span<const std::byte> d(buf.data() + off, std::min(run->segment, run->bytes - off));
          ngtcp2_version_cid vc{};
          if (ngtcp2_pkt_decode_version_cid(&vc, reinterpret_cast<const std::uint8_t*>(d.data()), d.size(), 16) != 0) {
            continue;
          }
          if (!seen.insert(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen)).second) continue;
          packets.emplace_back(d.begin(), d.end());
        }
      }
    }
    if (packets.size() < want) throw std::runtime_error("the packet maker fell silent");
  }
  client->close(0, "done");
  return packets;
}

// Calls `step` as often as `rate` per second says, until `stop`.
template <class Step>
std::size_t paced(double rate, const std::atomic<bool>& stop, Step step) {
  const auto start = Clock::now();
  std::size_t done = 0;
  while (!stop) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const auto due = static_cast<std::size_t>(elapsed * rate);
    for (; done < due; ++done) step(done);
    std::this_thread::sleep_for(1ms);
  }
  return done;
}

// A flood of one kind from `addresses` addresses at `rate` per second, on a
// thread of its own until it is stopped.
class Flood {
 public:
  enum class Kind { HalfOpen, Complete };

  Flood(Kind kind, std::size_t addresses, double rate, const net::PeerAddr& target,
        const std::vector<std::vector<std::byte>>& packets)
      : io_(kind == Kind::Complete ? 4 : 1) {
    for (std::size_t i = 0; i < addresses; ++i) {
      const auto at = *platform::SocketAddr::parse(flood_ip(i) + ":0");
      if (kind == Kind::HalfOpen) {
        auto s = platform::UdpSocket::bind(at);
        if (!s) throw std::runtime_error(s.error().message);
        sockets_.push_back(std::make_unique<platform::UdpSocket>(std::move(*s)));
      } else {
        auto secret = proto::SigningIdentity::generate().secret_bytes();
        auto ep = net::Endpoint::bind(io_.ioc.get_executor(), secret, at, client_config(10'000ms));
        if (!ep) throw std::runtime_error(ep.error().display());
        endpoints_.push_back(std::move(*ep));
      }
    }
    const auto to = *target.ip_addrs().begin();
    started_ = Clock::now();
    thread_ = platform::spawn_thread("flood", [this, kind, rate, target, to, &packets] {
      if (kind == Kind::HalfOpen) {
        // Opening packets, sent and forgotten; the pool is long enough that
        // the daemon has forgotten a packet before it comes round again.
        sent_ = paced(rate, stop_, [&](std::size_t i) {
          const auto& p = packets[i % packets.size()];
          (void)sockets_[i % sockets_.size()]->send(to, p, p.size());
        });
      } else {
        // Dials whose connections are held, silent, until the daemon
        // closes them; a flooder that falls behind skips dials.
        sent_ = paced(rate, stop_, [&](std::size_t i) {
          if (in_flight_ >= kMaxInFlight) return;
          ++in_flight_;
          net::connect_alpn(endpoints_[i % endpoints_.size()], target, net::kAlpnNet, [this](auto conn) {
            --in_flight_;
            if (conn) conn->closed([keep = *conn](auto) {});
          });
        });
      }
    });
  }
  ~Flood() { (void)stop(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Stops it; the packets or dials per second it made.
  double stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
      rate_ = static_cast<double>(sent_) / std::chrono::duration<double>(Clock::now() - started_).count();
      for (auto& ep : endpoints_) ep.close(0, "done");
      // The dials' completions refer to this object.
      for (int i = 0; i < 1000 && in_flight_ > 0; ++i) std::this_thread::sleep_for(10ms);
    }
    return rate_;
  }

 private:
  static constexpr std::size_t kMaxInFlight = 4000;
  Io io_;
  std::vector<std::unique_ptr<platform::UdpSocket>> sockets_;
  std::vector<net::Endpoint> endpoints_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> in_flight_{0};
  std::size_t sent_ = 0;
  double rate_ = 0;
  Clock::time_point started_;
  std::thread thread_;
};

// The member's dial of the target: "" when it got in, else why not.
std::string member_dial(const std::string& member_pipe, const Value& target) {
  try {
    Client c(member_pipe);
    if (!c.send(NetDialReq{target, std::nullopt})) return "request not sent";
    auto env = c.take_first(kinds::net_dialed, kinds::error);
    if (!env) return "no answer";
    if (env->kind == kinds::net_dialed) return "";
    return env->payload.at("message").get<std::string>();
  } catch (const std::exception& e) {
    return e.what();
  }
}

int members_mode(std::size_t dials, std::chrono::seconds between, std::string_view only) {
  TempDir dir;
  Daemon target(dir.path(), "target");
  Daemon member(dir.path(), "member");
  const auto pool = opening_packets(target.peer.id, 1500 * 11);
  fmt::print("{} member dials per flood, one every 250 ms after 2 s of flood\n", dials);
  for (auto kind : {Flood::Kind::HalfOpen, Flood::Kind::Complete}) {
    for (std::size_t addresses : {1u, 16u}) {
      for (double rate : {700.0, 1500.0}) {
        const std::string name = fmt::format("{}/{}/{:.0f}", kind == Flood::Kind::HalfOpen ? "half-open" : "complete",
                                             addresses, rate);
        if (!name.starts_with(only)) continue;
        std::this_thread::sleep_for(between);
        Flood flood(kind, addresses, rate, target.peer, pool);
        std::this_thread::sleep_for(2s);
        std::vector<std::future<std::string>> results;
        for (std::size_t i = 0; i < dials; ++i) {
          results.push_back(std::async(std::launch::async, member_dial, member.pipe, target.addr));
          std::this_thread::sleep_for(250ms);
        }
        std::map<std::string, std::size_t> failures;
        std::size_t got_in = 0;
        for (auto& r : results) {
          auto why = r.get();
          if (why.empty()) {
            ++got_in;
          } else {
            ++failures[why];
          }
        }
        const double achieved = flood.stop();
        fmt::print("{} from {:>2} address{} at {:>4.0f}/s (sent {:.0f}/s): members got in {} of {} ({:.0f}%)\n",
                   kind == Flood::Kind::HalfOpen ? "half-open handshakes" : "complete handshakes ", addresses,
                   addresses == 1 ? "  " : "es", rate, achieved, got_in, dials,
                   100.0 * static_cast<double>(got_in) / static_cast<double>(dials));
        for (const auto& [why, n] : failures) fmt::print("    {} x {}\n", n, why);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}

}  // namespace

int unproven_mode(std::size_t conns) {
  constexpr std::size_t kPerAddress = 16;
  constexpr std::size_t kStreams = 24;
  constexpr std::size_t kStreamBytes = 1u << 20;
  TempDir dir;
  Daemon daemon(dir.path(), "home");
  const pid_t pid = daemon.proc->pid();
  const double start = resident_mib(pid);
  const double start_peak = peak_resident_mib(pid);
  std::vector<std::unique_ptr<MutePeer>> peers;
  std::vector<std::unique_ptr<UnprovenPush>> pushes;
  for (std::size_t done = 0; done < conns; done += kPerAddress) {
    peers.push_back(std::make_unique<MutePeer>(flood_ip(peers.size()) + ":0"));
    pushes.push_back(std::make_unique<UnprovenPush>(*peers.back(), daemon.peer, std::min(kPerAddress, conns - done),
                                                    kStreams, kStreamBytes));
  }
  std::size_t connected = 0;
  for (const auto& p : pushes) connected += p->conns().size();
  // Well within the daemon's wait for a proof.
  auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline && !std::ranges::all_of(pushes, [](const auto& p) { return p->ready(); })) {
    std::this_thread::sleep_for(100ms);
  }
  const double held = resident_mib(pid);
  const double peak = std::max(0.0, peak_resident_mib(pid) - start_peak) + start;
  std::size_t open = 0;
  for (const auto& p : pushes)
    for (const auto& c : p->conns()) open += c.close_reason() ? 0 : 1;
  const double bound = 2.0 * 1e6 / (1 << 20) * static_cast<double>(connected);
  fmt::print("{} connections awaiting their seed proof ({} still open), each offered {} streams of 1 MiB:\n", connected,
             open, kStreams);
  fmt::print("  daemon resident {:.1f} MiB before, {:.1f} MiB with them (peak {:.1f}): {:.1f} MiB held, "
             "{:.2f} MiB a connection; bound 2 MB a connection = {:.1f} MiB, held/bound = {:.2f}\n",
             start, held, peak, held - start, (held - start) / static_cast<double>(std::max<std::size_t>(1, connected)),
             bound, (held - start) / bound);
  return 0;
}

int main(int argc, char** argv) {
  try {
    if (argc > 1 && std::string_view(argv[1]) == "unproven") {
      return unproven_mode(argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 64);
    }
    if (argc > 1 && std::string_view(argv[1]) == "members") {
      const std::size_t dials = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
      const std::chrono::seconds between(argc > 3 ? std::max(0, std::atoi(argv[3])) : 12);
      return members_mode(dials, between, argc > 4 ? argv[4] : "");
    }
    const std::size_t per_round = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    return memory_mode(per_round, rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orv-net-flood-bench: %s\n", e.what());
    return 1;
  }
}
