// A session broker on its own, for driving from outside: binds PIPE_NAME with
// the effect journal at JOURNAL_PATH and serves until it is killed.
//
//   orv-brokerd PIPE_NAME JOURNAL_PATH
//
// Prints "listening on PIPE_NAME" on standard output once clients can
// connect. Exits 1 when binding fails and 2 when accepting does.

#include <cstdio>

#include <fmt/format.h>

#include "orv-daemon/broker.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: orv-brokerd PIPE_NAME JOURNAL_PATH\n");
    return 64;
  }
  auto broker = orv::daemon::SessionBroker::bind(argv[1], argv[2]);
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
