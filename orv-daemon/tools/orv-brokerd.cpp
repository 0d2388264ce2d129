// A session broker on its own, for driving from outside: binds PIPE_NAME with
// the effect journal at JOURNAL_PATH and serves until it is killed.
//
//   orv-brokerd PIPE_NAME JOURNAL_PATH [--net]
//
// With --net the broker has a network host on 127.0.0.1 (a fresh identity,
// no discovery). Prints "listening on PIPE_NAME" on standard output once
// clients can connect. Exits 1 when binding fails and 2 when accepting does.

#include <cstdio>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "orv-daemon/broker/broker.hpp"
#include "orv-daemon/net/nethost.hpp"

int main(int argc, char** argv) {
  const bool with_net = argc == 4 && std::string_view(argv[3]) == "--net";
  if (argc != 3 && !with_net) {
    fmt::print(stderr, "usage: orv-brokerd PIPE_NAME JOURNAL_PATH [--net]\n");
    return 64;
  }
  std::shared_ptr<orv::daemon::NetHost> host;
  if (with_net) {
    orv::daemon::NetHostConfig config;
    config.bind_addr = *orv::platform::SocketAddr::parse("127.0.0.1:0");
    config.endpoint.discovery = std::shared_ptr<orv::net::Discovery>();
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
