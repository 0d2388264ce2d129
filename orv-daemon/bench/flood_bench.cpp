// Memory of a network host under floods of connections that never prove a
// seed: one `orv-brokerd --net` with a subnet, and a peer that opens
// connections to it in rounds and says nothing on them. The daemon's
// resident memory is read before the first round, at the peak of each round
// and once the round's connections are gone.
//
//   orv-net-flood-bench [CONNECTIONS_PER_ROUND [ROUNDS]]   (defaults 2000, 3)
//
// The host keeps at most a fixed number of connections waiting for their
// proof, each for a bounded time, so a round ends on its own: the bench
// waits that long after the round's last connection before it reads the
// memory again.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "orv-daemon/testing/brokerd_process.hpp"
#include "orv-daemon/testing/net_support.hpp"
#include "orv-net/net/endpoint.hpp"

namespace {

using namespace orv;
using namespace orv::daemon;
using namespace orv::daemon::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Longer than the host's wait for a proof, with room for its clean-up.
constexpr auto kRoundSettles = 14s;
constexpr std::size_t kInFlight = 128;

}  // namespace

int main(int argc, char** argv) {
  const std::size_t per_round = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

  TempDir dir;
  const fs::path home = dir.path() / "home";
  if (!give_one_subnet(home, "lab", std::byte{7})) {
    std::fprintf(stderr, "cannot write the subnet document\n");
    return 1;
  }
  const std::string pipe = unique_pipe_name();
  BrokerProcess daemon(pipe, home / "effects.log", dir.path(), net_daemon_env(home, dir.path() / "discovery"),
                       net_on_loopback_args());
  if (!daemon.wait_listening()) {
    std::fprintf(stderr, "the daemon did not start: %s\n", daemon.stderr_text().c_str());
    return 1;
  }
  Client control(pipe);
  if (!control.send(kinds::net_status)) return 1;
  auto status_env = control.next_of(kinds::net_status_reply);
  if (!status_env) return 1;
  auto target = net::peer_addr_from_json(decode_or_fail<NetStatusReply>(*status_env).addr);
  if (!target) {
    std::fprintf(stderr, "no address in net-status\n");
    return 1;
  }

  const double start = resident_mib(daemon.pid());
  fmt::print("daemon resident memory at start: {:.1f} MiB\n", start);
  fmt::print("{} rounds of {} connections that never send a proof\n", rounds, per_round);
  double last_after = start;
  for (int round = 1; round <= rounds; ++round) {
    MutePeer silent;
    std::vector<net::Connection> held;
    std::size_t refused = 0;
    double peak = 0;
    auto round_started = std::chrono::steady_clock::now();
    for (std::size_t done = 0; done < per_round;) {
      std::vector<std::future<std::expected<net::Connection, net::EndpointError>>> batch;
      for (std::size_t i = 0; i < kInFlight && done < per_round; ++i, ++done) {
        batch.push_back(net::connect_alpn(*silent.endpoint, *target, net::kAlpnNet, asio::use_future));
      }
      for (auto& f : batch) {
        auto conn = f.get();
        if (conn) {
          held.push_back(std::move(*conn));
        } else {
          ++refused;
        }
      }
      peak = std::max(peak, resident_mib(daemon.pid()));
    }
    const double flood_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - round_started).count();
    std::this_thread::sleep_for(kRoundSettles);
    peak = std::max(peak, resident_mib(daemon.pid()));
    const auto closed_by_host = std::ranges::count_if(held, [](const net::Connection& c) {
      return c.close_reason().has_value();
    });
    const std::size_t established = held.size();
    held.clear();
    silent.endpoint->close(0, "done");
    std::this_thread::sleep_for(2s);
    last_after = resident_mib(daemon.pid());
    fmt::print("round {}: {} connected ({} closed by the host), {} refused at connect, in {:.1f} s; "
               "peak {:.1f} MiB, after {:.1f} MiB\n",
               round, established, closed_by_host, refused, flood_s, peak, last_after);
  }
  fmt::print("after the last round: {:.1f} MiB = {:.2f}x the start\n", last_after, last_after / start);
  return 0;
}
