/*
 * Sends datagrams between loopback sockets and checks how addresses are parsed, grouped and
 * listed. receive_sizes() undoes the joining a receive may do, so a run sent in one call can be
 * compared datagram by datagram, with batching and without. The address tests are tables of texts
 * with expected results, followed by sockets bound to wildcard and to specific addresses whose
 * reachable addresses are compared with what the socket says it takes.
 */
#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <poll.h>

#include "orv-platform/udp.hpp"

namespace orv::platform {
namespace {

// Port 0 lets the system pick a free port, so the tests need no fixed one; local_addr() tells
// which it was.
SocketAddr loopback() { return *SocketAddr::parse("127.0.0.1:0"); }

// Every datagram size that arrives within a while, in order.
std::vector<std::size_t> receive_sizes(UdpSocket& s, std::size_t want) {
  std::vector<std::size_t> sizes;
  std::vector<std::byte> buf(65536);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sizes.size() < want && std::chrono::steady_clock::now() < deadline) {
    pollfd p{s.fd(), POLLIN, 0};
    // Waits in slices of 100 ms, so that the deadline is looked at again even when nothing
    // arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    auto run = s.recv(buf);
    if (!run) continue;
    // One receive may hold several datagrams joined end to end, all of `segment` bytes but the
    // last. For 4100 bytes at 1200 the offsets 0, 1200, 2400 and 3600 give 1200, 1200, 1200 and
    // 500.
    for (std::size_t off = 0; off < run->bytes; off += run->segment) {
      sizes.push_back(std::min(run->segment, run->bytes - off));
    }
  }
  return sizes;
}

TEST(UdpSocket, RunsArriveAsSeparateDatagramsWithAndWithoutBatching) {
  for (bool batching : {true, false}) {
    auto rx = UdpSocket::bind(loopback());
    auto tx = UdpSocket::bind(loopback());
    ASSERT_TRUE(rx && tx);
    if (!batching) tx->disable_send_batching();
    std::vector<std::byte> run(1200 * 3 + 500, std::byte{7});
    auto sent = tx->send(rx->local_addr(), run, 1200);
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(*sent, run.size());
    EXPECT_EQ(receive_sizes(*rx, 4), (std::vector<std::size_t>{1200, 1200, 1200, 500})) << "batching " << batching;
  }
}

TEST(UdpSocket, EmptyQueueIsWouldBlock) {
  auto s = UdpSocket::bind(loopback());
  ASSERT_TRUE(s);
  std::vector<std::byte> buf(2048);
  // The socket does not block, so a receive with nothing queued comes back at once with an error.
  auto r = s->recv(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::WouldBlock);
}

TEST(SocketAddr, ParsesBothFamiliesAndNothingElse) {
  const struct {
    const char* text;
    const char* shown;  // null: refused
  } cases[] = {
      {"127.0.0.1:4433", "127.0.0.1:4433"}, {"[::1]:9", "[::1]:9"},     {"0.0.0.0:0", "0.0.0.0:0"},
      {"127.0.0.1", nullptr},               {"::1:9", nullptr},         {"localhost:80", nullptr},
      {"1.2.3.4:65536", nullptr},           {"1.2.3.4:-1", nullptr},    {"[::1]9", nullptr},
      {":80", nullptr},                     {"1.2.3.4:", nullptr},
  };
  // Among those refused, "::1:9" splits at its last colon into "::1", which without brackets is no
  // IPv4 address, and "[::1]9" leaves "1]9" as its port. 65536 has an allowed number of digits but
  // is one past the range.
  for (const auto& c : cases) {
    auto a = SocketAddr::parse(c.text);
    if (c.shown == nullptr) {
      EXPECT_FALSE(a) << c.text;
    } else {
      ASSERT_TRUE(a) << c.text;
      EXPECT_EQ(a->to_string(), c.shown);
    }
  }
}

TEST(SocketAddr, AShareIsAnIpv4AddressOrAnIpv6Slash64) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"127.0.0.2:4433", "127.0.0.2:9", true},
      {"127.0.0.2:4433", "127.0.0.3:4433", false},
      {"[::1]:4433", "[::1]:9", true},
      {"0.0.0.0:9", "[::]:9", false},
      // One /64, one share, however many addresses a peer takes from it.
      {"[2001:db8:1:2::1]:9", "[2001:db8:1:2:ffff:ffff:ffff:fffe]:9", true},
      {"[2001:db8:1:2::1]:9", "[2001:db8:1:3::1]:9", false},
      {"[2001:db8::1]:9", "[2001:db9::1]:9", false},
      // An IPv4 peer seen by a socket that takes both families.
      {"[::ffff:10.0.0.1]:9", "10.0.0.1:4433", true},
      {"[::ffff:10.0.0.1]:9", "[::ffff:10.0.0.2]:9", false},
      {"[::ffff:10.0.0.1]:9", "[::1]:9", false},
  };
  for (const auto& c : cases) {
    // The keys are compared with each other and not with fixed text, so their format may change as
    // long as the grouping holds.
    EXPECT_EQ(share_key(*SocketAddr::parse(c.a)) == share_key(*SocketAddr::parse(c.b)), c.same) << c.a << " " << c.b;
  }
}

TEST(SocketAddr, WildcardExpandsToInterfaceAddresses) {
  auto s = UdpSocket::bind(*SocketAddr::parse("0.0.0.0:0"));
  ASSERT_TRUE(s);
  auto all = reachable_addrs(*s);
  // Keeps the colon, as in ":4433", so that a longer port such as 14433 cannot pass for it in the
  // check of the endings.
  auto port = s->local_addr().to_string().substr(s->local_addr().to_string().rfind(':'));
  bool has_loopback = false;
  for (const auto& a : all) {
    EXPECT_TRUE(a.to_string().ends_with(port)) << a.to_string();
    if (a.to_string() == "127.0.0.1" + port) has_loopback = true;
  }
  EXPECT_TRUE(has_loopback);
  auto one = UdpSocket::bind(loopback());
  // A socket bound to one address is reached there alone, whatever other interfaces the machine
  // has.
  EXPECT_EQ(reachable_addrs(*one), std::vector<SocketAddr>{one->local_addr()});
}

// A socket on the IPv6 wildcard that also takes IPv4 is reached at the IPv4
// addresses too; a link-local address, which means nothing without the
// interface it is on, is not listed.
TEST(SocketAddr, TheIpv6WildcardListsWhatAPeerCanReach) {
  auto s = UdpSocket::bind(*SocketAddr::parse("[::]:0"));
  if (!s) GTEST_SKIP() << "no IPv6 socket on this machine: " << s.error().message;
  const std::string port = s->local_addr().to_string().substr(s->local_addr().to_string().rfind(':'));
  std::vector<std::string> shown;
  for (const auto& a : reachable_addrs(*s)) {
    shown.push_back(a.to_string());
    EXPECT_TRUE(shown.back().ends_with(port)) << shown.back();
    // Link-local is fe80::/10: ten fixed bits leave the third hex digit free between 8 and b,
    // hence four beginnings.
    EXPECT_FALSE(shown.back().starts_with("[fe8") || shown.back().starts_with("[fe9") ||
                 shown.back().starts_with("[fea") || shown.back().starts_with("[feb"))
        << shown.back();
  }
  const bool lists_ipv4 = std::ranges::find(shown, "127.0.0.1" + port) != shown.end();
  // Whether the IPv6 wildcard takes IPv4 is up to the system's settings, so the list is held
  // against the socket's own answer and not against a fixed one.
  EXPECT_EQ(lists_ipv4, s->takes_ipv4());
  auto v6only = UdpSocket::bind(*SocketAddr::parse("[::1]:0"));
  ASSERT_TRUE(v6only) << v6only.error().message;
  EXPECT_FALSE(v6only->takes_ipv4());
  EXPECT_TRUE(UdpSocket::bind(loopback())->takes_ipv4());
}

}  // namespace
}  // namespace orv::platform
