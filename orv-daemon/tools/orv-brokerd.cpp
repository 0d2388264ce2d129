// A session broker on its own, for driving from outside: binds PIPE_NAME with
// the effect journal at JOURNAL_PATH and serves until SIGTERM or SIGINT.
//
//   orv-brokerd PIPE_NAME JOURNAL_PATH [--net [--bind ADDR]]
//
// With --net the broker has a network host on ADDR (default 127.0.0.1:0)
// that other daemons can dial: its identity is the endpoint key of the data
// home's identity folder (made on the first start), its subnet seeds come
// from the subnet document at every dial, the roster exchange and the seed
// catch-up keep the roster and subnet documents, and it publishes its
// address in the discovery folder. ORV_NET_OP_BOUND_MS, when set, replaces
// the network operations' time bound. Prints "listening on SOCKET_PATH" (the
// control socket's full path) on standard output once clients can connect.
// SIGTERM and SIGINT stop it: it stops accepting, ends the hosted programs,
// removes the socket and the discovery entry, and exits 0. Exits 64 on bad
// arguments, 1 when the key or binding fails, and 2 when accepting does.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <pthread.h>
#include <sodium.h>

#include "orv-daemon/broker/broker.hpp"
#include "orv-daemon/broker/effect.hpp"
#include "orv-daemon/net/meshstore.hpp"
#include "orv-daemon/net/nethost.hpp"
#include "orv-daemon/net/nodekey.hpp"
#include "orv-platform/local_socket.hpp"
#include "orv-platform/thread.hpp"

namespace {

constexpr std::string_view kUsage = "usage: orv-brokerd PIPE_NAME JOURNAL_PATH [--net [--bind ADDR]]\n";
constexpr std::string_view kSocketsAt =
    "  the control socket is PIPE_NAME in $XDG_RUNTIME_DIR/orv, else in /tmp/orv-<uid>{}\n";
constexpr std::string_view kDefaultBind = "127.0.0.1:0";

struct Args {
  bool net = false;
  std::string bind{kDefaultBind};
};

std::optional<Args> parse_args(int argc, char** argv) {
  if (argc < 3) return std::nullopt;
  Args args;
  bool bind_given = false;
  for (int i = 3; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--net" && !args.net) {
      args.net = true;
    } else if (a == "--bind" && !bind_given && i + 1 < argc) {
      bind_given = true;
      args.bind = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  if (bind_given && !args.net) return std::nullopt;
  return args;
}

void print_usage() {
  fmt::print(stderr, "{}", kUsage);
  auto dir = orv::platform::private_runtime_dir();
  fmt::print(stderr, fmt::runtime(kSocketsAt), dir ? fmt::format(" (here: {})", dir->string()) : "");
}

// The signals that stop the broker. They are blocked in every thread (the
// mask is inherited, so this runs before the first thread starts) and taken
// by one thread with sigwait, which may then do anything: no work runs in a
// signal handler.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  orv::daemon::keep_frame_memory();
  auto args = parse_args(argc, argv);
  if (!args) {
    print_usage();
    return 64;
  }
  const sigset_t signals = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const auto bind_addr = orv::platform::SocketAddr::parse(args->bind);
  if (args->net && !bind_addr) {
    fmt::print(stderr, "orv-brokerd: not a socket address: {}\n", args->bind);
    return 64;
  }
  // The journal before the network host: a broker refused its journal
  // (another broker holds it) must not have published its address over
  // that broker's.
  auto journal = orv::daemon::EffectJournal::open(argv[2]);
  if (!journal) {
    fmt::print(stderr, "orv-brokerd: bind failed: {}\n", journal.error().message);
    return 1;
  }
  std::shared_ptr<orv::daemon::NetHost> host;
  if (args->net) {
    auto key = orv::daemon::load_or_create_endpoint_key(orv::daemon::endpoint_key_path());
    if (!key) {
      fmt::print(stderr, "orv-brokerd: {}\n", key.error());
      return 1;
    }
    orv::daemon::NetHostConfig config;
    config.bind_addr = *bind_addr;
    config.seed_source = orv::daemon::store_seed_source();
    config.hooks = orv::daemon::store_mesh_hooks(
        orv::proto::public_key_hex(orv::proto::SigningIdentity::from_secret(*key).public_key()));
    config.secret = *key;
    config.op_bound = orv::daemon::op_bound_from_env(config.op_bound);
    config.peer_stream_budget = orv::daemon::peer_stream_budget_from_env(config.peer_stream_budget);
    sodium_memzero(key->data(), key->size());
    auto started = orv::daemon::NetHost::start(std::move(config));
    if (!started) {
      fmt::print(stderr, "orv-brokerd: network host failed: {}\n", started.error().message);
      return 1;
    }
    host = std::move(*started);
  }
  auto broker = orv::daemon::SessionBroker::bind_with_net(argv[1], std::move(*journal), std::move(host));
  if (!broker) {
    fmt::print(stderr, "orv-brokerd: bind failed: {}\n", broker.error().message);
    return 1;
  }
  auto socket_path = orv::platform::local_socket_path(argv[1]);
  fmt::print("listening on {}\n", socket_path ? socket_path->string() : std::string(argv[1]));
  std::fflush(stdout);

  std::shared_ptr<orv::daemon::SessionBroker> served = *broker;
  std::atomic<bool> stopping{false};
  std::thread stopper = orv::platform::spawn_thread("stop-signals", [&stopping, served, signals] {
    int signal = 0;
    while (::sigwait(&signals, &signal) != 0) {
    }
    stopping.store(true);
    served->stop();
  });
  auto error = orv::daemon::SessionBroker::serve(std::move(*broker));
  if (stopping.load()) {
    stopper.join();
    // Threads of connections and of ended sessions may still be winding
    // down: the process ends without running destructors under them.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  fmt::print(stderr, "orv-brokerd: accept failed: {}\n", error.message);
  // The stop thread waits in sigwait for good; the process ends around it.
  stopper.detach();
  return 2;
}
