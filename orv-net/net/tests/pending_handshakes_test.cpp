// Incoming connections that an endpoint holds in their handshake or until
// they are accepted: each IP address gets a share of them, so that a flood
// from one address (or a few) keeps nobody else out.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orv-net/net/endpoint.hpp"
#include "test_support.hpp"

namespace orv::net {
namespace {

using testing::bind_endpoint;
using testing::HalfOpenRelay;
using testing::Runtime;
using namespace std::chrono_literals;

constexpr std::string_view kAlpn = "orv-test/pending/0";
// What one address may hold, and what the endpoint holds in all.
constexpr std::size_t kShare = 16;
constexpr std::size_t kLimit = 256;
constexpr std::string_view kLetGo =
    "connect failed: peer refused the connection: too many handshakes pending from this address";

using Dial = std::future<std::expected<Connection, EndpointError>>;

// Handshakes that nothing ends but the server letting them go.
EndpointConfig patient() {
  EndpointConfig cfg;
  cfg.handshake_timeout = 600s;
  cfg.idle_timeout = 600s;
  return cfg;
}

// A server that accepts nothing, as one whose application is behind.
Endpoint idle_server(Runtime& rt) { return bind_endpoint(rt, 1, {std::string(kAlpn)}, patient()); }

Dial dial(const Endpoint& from, const PeerId& id, const platform::SocketAddr& to) {
  return from.connect(PeerAddr{id, {to}}, std::string(kAlpn), asio::use_future);
}

bool ready(Dial& d) { return d.wait_for(0s) == std::future_status::ready; }

// A member dialing from `ip`; the text of its failure, or "".
std::string member_from(Runtime& rt, const Endpoint& server, std::string_view ip, unsigned char seed) {
  Endpoint member = bind_endpoint(rt, seed, {}, {}, ip);
  auto d = dial(member, server.id(), server.socket_addr());
  if (d.wait_for(60s) != std::future_status::ready) return "no answer within 60 s";
  auto conn = d.get();
  return conn ? "" : conn.error().display();
}

std::string flood_ip(std::size_t i) { return fmt::format("127.0.0.{}", 2 + i); }

// `n` dials from `client` held half open by `relay`, once the server has
// answered every one.
std::vector<Dial> half_open(const Endpoint& client, const Endpoint& server, HalfOpenRelay& relay, std::size_t n) {
  const std::size_t before = relay.answered();
  std::vector<Dial> dials;
  for (std::size_t i = 0; i < n; ++i) dials.push_back(dial(client, server.id(), relay.addr()));
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (relay.answered() < before + n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(relay.answered(), before + n) << "the server did not answer every dial";
  return dials;
}

TEST(PendingHandshakes, AFloodFromOneAddressOrAFewKeepsNoMemberOut) {
  const struct {
    std::string_view what;
    std::size_t addresses;
    std::size_t per_address;
    bool complete;  // handshakes that complete, on connections nobody accepts
  } cases[] = {
      {"half-open handshakes from one address", 1, kLimit, false},
      {"half-open handshakes from 16 addresses, each to its share", kLimit / kShare, kShare, false},
      {"complete handshakes nobody accepts, from one address", 1, kLimit, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Runtime rt;
    Endpoint server = idle_server(rt);
    std::vector<Dial> flood;
    std::vector<std::unique_ptr<HalfOpenRelay>> relays;
    std::optional<Endpoint> flooder;
    if (c.complete) {
      // Dials past the share are refused: each ends one way or the other
      // (a refusal the endpoint holds back for its rate ends at the
      // flooder's short handshake time-out).
      EndpointConfig quick;
      quick.handshake_timeout = 2s;
      flooder = bind_endpoint(rt, 3, {}, quick, flood_ip(0));
      for (std::size_t i = 0; i < c.per_address; ++i) flood.push_back(dial(*flooder, server.id(), server.socket_addr()));
      for (auto& d : flood) ASSERT_EQ(d.wait_for(120s), std::future_status::ready);
    } else {
      flooder = bind_endpoint(rt, 3, {}, patient());
      for (std::size_t a = 0; a < c.addresses; ++a) {
        relays.push_back(std::make_unique<HalfOpenRelay>(server.socket_addr(), flood_ip(a)));
        auto some = half_open(*flooder, server, *relays.back(), c.per_address);
        for (auto& d : some) flood.push_back(std::move(d));
      }
    }
    EXPECT_EQ(member_from(rt, server, "127.0.0.100", 4), "") << "a member from another address";
    if (!c.complete) EXPECT_EQ(member_from(rt, server, flood_ip(0), 5), "") << "a member from a flooding address";
    flooder->close(0, "done");
    for (auto& d : flood) d.wait();
  }
}

TEST(PendingHandshakes, AnAddressPastItsShareLetsGoOfItsOldestHalfOpenHandshake) {
  Runtime rt;
  Endpoint server = idle_server(rt);
  Endpoint flooder = bind_endpoint(rt, 3, {}, patient());
  HalfOpenRelay relay(server.socket_addr(), flood_ip(0));
  auto still_in_handshake = [](std::vector<Dial>& dials, std::size_t from) {
    std::size_t n = 0;
    for (std::size_t i = from; i < dials.size(); ++i) n += ready(dials[i]) ? 0 : 1;
    return n;
  };

  // Exactly the share: all of it held, and another address gets in.
  auto dials = half_open(flooder, server, relay, kShare);
  EXPECT_EQ(member_from(rt, server, "127.0.0.100", 4), "");
  EXPECT_EQ(still_in_handshake(dials, 0), kShare);

  // One more from the same address: its oldest goes, told why.
  dials.push_back(std::move(half_open(flooder, server, relay, 1).front()));
  ASSERT_EQ(dials[0].wait_for(60s), std::future_status::ready);
  auto first = dials[0].get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), kLetGo);
  EXPECT_EQ(still_in_handshake(dials, 1), kShare);

  // A member from that address gets in the same way, at the next one's
  // cost.
  EXPECT_EQ(member_from(rt, server, flood_ip(0), 5), "");
  ASSERT_EQ(dials[1].wait_for(60s), std::future_status::ready);
  auto second = dials[1].get();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), kLetGo);
  EXPECT_EQ(still_in_handshake(dials, 2), kShare - 1);

  flooder.close(0, "done");
  for (auto& d : dials) {
    if (d.valid()) d.wait();
  }
}

}  // namespace
}  // namespace orv::net
