// A quick check that a control endpoint can be bound and a client can open a
// connection with the hello exchange and send a request.

#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include "orv-daemon/protocol/transport.hpp"

int main() {
  using namespace orv::daemon;
  std::string name = fmt::format("orv-smoke-{}.sock", ::getpid());
  auto listener = listen_control(name);
  if (!listener) {
    fmt::print(stderr, "smoke: bind failed: {}\n", listener.error().message);
    return 1;
  }
  std::thread client([&] {
    auto conn = connect_control(name);
    if (!conn || !send_hello(*conn, Role::Brain)) return;
    (void)write_envelope_frame(*conn, Envelope::make("sessions", nullptr));
  });
  auto conn = listener->accept();
  bool ok = false;
  if (conn) {
    auto [rd, wr] = conn->split();
    auto hello = recv_hello(rd, Role::Brain);
    auto next = hello ? read_envelope_frame(rd) : IoResult<Envelope>(std::unexpected(hello.error()));
    ok = next && next->kind == "sessions";
  }
  client.join();
  fmt::print("smoke: hello exchange and first request {}\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}
