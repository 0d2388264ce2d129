/*
 * Exercises the hello exchange in two ways: across a real local socket with a client thread, and
 * from memory with hand-written JSON bodies. hello_from_body puts a length header before such a
 * body, so recv_hello runs its full path without a socket. The refusal cases compare whole message
 * texts, so rewording an error breaks them.
 */
#include "orv-daemon/protocol/transport.hpp"

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace orv::daemon {
namespace {

// The process id keeps concurrent test runs apart; the counter keeps calls within one run apart.
std::string unique_name() {
  static std::atomic<int> n{0};
  return fmt::format("orv-transport-test-{}-{}.sock", ::getpid(), n++);
}

IoResult<Hello> hello_from_body(std::string_view body) {
  platform::VecWriter w;
  auto len = static_cast<std::uint32_t>(body.size());
  // The length goes most significant byte first, each cast keeping the low eight bits: 300 gives
  // 0, 0, 1, 44.
  std::byte hdr[4]{std::byte(len >> 24), std::byte(len >> 16), std::byte(len >> 8), std::byte(len)};
  (void)w.write_all(hdr);
  (void)w.write_all(platform::as_bytes(body));
  platform::SpanReader r(w.bytes());
  return recv_hello(r, Role::Brain);
}

TEST(Hello, RoundTripOverTheControlSocket) {
  std::string name = unique_name();
  auto listener = listen_control(name);
  ASSERT_TRUE(listener) << listener.error().message;

  std::thread client([&] {
    auto conn = connect_control(name);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(send_hello(*conn, Role::Brain));
    ASSERT_TRUE(write_envelope_frame(*conn, Envelope::make("sessions", nullptr)));
  });
  auto conn = listener->accept();
  ASSERT_TRUE(conn);
  auto [rd, wr] = conn->split();
  auto hello = recv_hello(rd, Role::Brain);
  ASSERT_TRUE(hello) << hello.error().message;
  EXPECT_EQ(hello->role, Role::Brain);
  // Reading the frame sent right behind the hello shows that recv_hello consumes exactly one
  // frame.
  auto next = read_envelope_frame(rd);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, "sessions");
  client.join();
}

TEST(Hello, RefusalsCarryTheirReasons) {
  struct Case {
    std::string_view body;
    std::string_view message;
  };
  // The third body has both a version of 0 and the wrong role; its message shows that the version
  // is checked first.
  const Case cases[] = {
      {R"({"protocol_version":1,"kind":"spawn","payload":{}})", "expected hello frame, got kind spawn"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker"}})",
       "expected peer role Brain, got Broker"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"broker"}})",
       "peer protocol version 0 below minimum supported 1"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1}})", "missing field `role`"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"Brain"}})",
       "unknown variant `Brain`, expected `broker` or `brain`"},
  };
  for (const auto& c : cases) {
    auto h = hello_from_body(c.body);
    ASSERT_FALSE(h) << c.body;
    EXPECT_EQ(h.error().kind, platform::IoErrorKind::InvalidData);
    EXPECT_EQ(h.error().message, c.message);
  }
}

TEST(Hello, AcceptsAnyVersionFromOneAndTheArrayForm) {
  // The envelope's own version of 9 and the extra field x do not matter, and 4294967295 is the
  // largest 32-bit value. The array form gives the fields by position, version then role.
  for (std::string_view body : {
           R"({"protocol_version":9,"kind":"hello","payload":{"protocol_version":2,"role":"brain","x":1}})",
           R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":4294967295,"role":"brain"}})",
           R"({"protocol_version":1,"kind":"hello","payload":[1,"brain"]})",
       }) {
    EXPECT_TRUE(hello_from_body(body)) << body;
  }
}

TEST(Hello, ConnectWithoutListenerFails) {
  auto conn = connect_control(unique_name());
  ASSERT_FALSE(conn);
}

}  // namespace
}  // namespace orv::daemon
