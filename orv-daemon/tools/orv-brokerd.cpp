// A session broker on its own, for driving from outside: binds PIPE_NAME with
// the effect journal at JOURNAL_PATH and serves until it is killed.
//
//   orv-brokerd PIPE_NAME JOURNAL_PATH [--net [--bind ADDR]]
//
// With --net the broker has a network host on ADDR (default 127.0.0.1:0)
// that other daemons can dial: its identity is the endpoint key of the data
// home's identity folder (made on the first start), its subnet seeds come
// from the subnet document at every dial, the roster exchange and the seed
// catch-up keep the roster and subnet documents, and it publishes its
// address in the discovery folder. ORV_NET_OP_BOUND_MS, when set, replaces
// the network operations' time bound. Prints "listening on PIPE_NAME" on
// standard output once clients can connect. Exits 64 on bad arguments, 1
// when the key or binding fails, and 2 when accepting does.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <sodium.h>

#include "orv-daemon/broker/broker.hpp"
#include "orv-daemon/net/meshstore.hpp"
#include "orv-daemon/net/nethost.hpp"
#include "orv-daemon/net/nodekey.hpp"

namespace {

constexpr std::string_view kUsage = "usage: orv-brokerd PIPE_NAME JOURNAL_PATH [--net [--bind ADDR]]\n";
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

}  // namespace

int main(int argc, char** argv) {
  orv::daemon::keep_frame_memory();
  auto args = parse_args(argc, argv);
  if (!args) {
    fmt::print(stderr, "{}", kUsage);
    return 64;
  }
  std::shared_ptr<orv::daemon::NetHost> host;
  if (args->net) {
    auto bind_addr = orv::platform::SocketAddr::parse(args->bind);
    if (!bind_addr) {
      fmt::print(stderr, "orv-brokerd: not a socket address: {}\n", args->bind);
      return 64;
    }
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
    sodium_memzero(key->data(), key->size());
    auto started = orv::daemon::NetHost::start(std::move(config));
    if (!started) {
      fmt::print(stderr, "orv-brokerd: network host failed: {}\n", started.error().message);
      return 1;
    }
    host = std::move(*started);
  }
  auto broker = orv::daemon::SessionBroker::bind_with_net(argv[1], argv[2], std::move(host));
  if (!broker) {
    fmt::print(stderr, "orv-brokerd: bind failed: {}\n", broker.error().message);
    return 1;
  }
  fmt::print("listening on {}\n", argv[1]);
  std::fflush(stdout);
  auto error = orv::daemon::SessionBroker::serve(std::move(*broker));
  fmt::print(stderr, "orv-brokerd: accept failed: {}\n", error.message);
  return 2;
}
