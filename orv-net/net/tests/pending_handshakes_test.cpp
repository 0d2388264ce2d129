// Incoming connections that an endpoint holds in their handshake or until
// they are accepted: each IP address gets a share of them, and a newcomer
// past a limit takes the place of one of the address holding the most, so
// that a flood from one address (or a few) keeps nobody else out.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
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
constexpr std::string_view kLetGo = "peer refused the connection: too many handshakes pending from this address";
constexpr std::string_view kLetGoInAll = "peer refused the connection: too many handshakes pending in all";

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

// A member dialing from `ip`; the text of its failure, or "".
std::string member_from(Runtime& rt, const Endpoint& server, std::string_view ip, unsigned char seed) {
  Endpoint member = bind_endpoint(rt, seed, {}, {}, ip);
  auto d = dial(member, server.id(), server.socket_addr());
  if (d.wait_for(60s) != std::future_status::ready) return "no answer within 60 s";
  auto conn = d.get();
  return conn ? "" : conn.error().display();
}

std::string flood_ip(std::size_t i) { return fmt::format("127.0.0.{}", 2 + i); }

enum class Kind {
  HalfOpen,  // handshakes a relay keeps from completing
  Queued,    // handshakes that complete, on connections nobody accepts
};

// One connection of a flood as its dialer sees it: held by the server, or
// let go, and why.
class Flooded {
 public:
  explicit Flooded(Dial d) : dial_(std::move(d)) {}

  // None while it is held; else the text it ended with.
  std::optional<std::string> let_go() {
    if (!result_ && dial_.wait_for(0s) == std::future_status::ready) result_ = dial_.get();
    if (!result_) return std::nullopt;
    if (!*result_) return (*result_).error().detail;
    auto why = (*result_)->close_reason();
    if (!why) return std::nullopt;
    return why->kind == ConnErrorKind::Refused ? why->message : "not refused: " + why->message;
  }
  bool ended() { return let_go() || (result_ && *result_); }

 private:
  Dial dial_;
  std::optional<std::expected<Connection, EndpointError>> result_;
};

// A flood of one kind on `server`, address by address.
class Flood {
 public:
  Flood(Runtime& rt, const Endpoint& server, Kind kind) : rt_(rt), server_(server), kind_(kind) {
    if (kind == Kind::HalfOpen) client_ = bind_endpoint(rt, 3, {}, patient());
  }
  ~Flood() {
    if (client_) client_->close(0, "done");
    for (auto& e : flooders_) e.close(0, "done");
  }

  // `n` more connections from the address flood_ip(a), once the server
  // has answered every one (and, for complete handshakes, every dial has
  // ended one way or the other).
  void add(std::size_t a, std::size_t n) {
    if (kind_ == Kind::HalfOpen) {
      while (relays_.size() <= a) {
        relays_.push_back(std::make_unique<HalfOpenRelay>(server_.socket_addr(), flood_ip(relays_.size())));
      }
      HalfOpenRelay& relay = *relays_[a];
      const std::size_t want = relay.answered() + n;
      for (std::size_t i = 0; i < n; ++i) conns.emplace_back(dial(*client_, server_.id(), relay.addr()));
      auto deadline = std::chrono::steady_clock::now() + 120s;
      while (relay.answered() < want && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_EQ(relay.answered(), want) << "the server did not answer every dial";
      return;
    }
    while (flooders_.size() <= a) flooders_.push_back(bind_endpoint(rt_, 3, {}, {}, flood_ip(flooders_.size())));
    const std::size_t first = conns.size();
    for (std::size_t i = 0; i < n; ++i) conns.emplace_back(dial(flooders_[a], server_.id(), server_.socket_addr()));
    for (std::size_t i = first; i < conns.size(); ++i) {
      auto deadline = std::chrono::steady_clock::now() + 120s;
      while (!conns[i].ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(conns[i].ended()) << "dial " << i << " did not end";
    }
  }

  // How many of conns[from...] the server still holds.
  std::size_t held(std::size_t from = 0) {
    std::size_t n = 0;
    for (std::size_t i = from; i < conns.size(); ++i) n += conns[i].let_go() ? 0 : 1;
    return n;
  }
  // The same once it has come down to `want` (the dialers hear of the ones
  // let go a moment after the server has answered the newcomers).
  std::size_t held_once(std::size_t want) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (held() > want && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return held();
  }

  // Waits until `n` of conns[from, to) are let go; the text the last of
  // them ended with. The dials of one add() reach the server in whatever
  // order the client sends them, so which one of a batch is the server's
  // oldest is not known here: only that it is of that batch.
  std::string wait_let_go(std::size_t from, std::size_t to, std::size_t n = 1) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      std::optional<std::string> last;
      std::size_t gone = 0;
      for (std::size_t i = from; i < to; ++i) {
        if (auto why = conns[i].let_go()) {
          ++gone;
          last = std::move(why);
        }
      }
      if (gone >= n) return *last;
      if (std::chrono::steady_clock::now() >= deadline) return fmt::format("{} of {} let go after 60 s", gone, n);
      std::this_thread::sleep_for(10ms);
    }
  }

  std::vector<Flooded> conns;

 private:
  Runtime& rt_;
  const Endpoint& server_;
  Kind kind_;
  std::optional<Endpoint> client_;
  std::vector<std::unique_ptr<HalfOpenRelay>> relays_;
  std::vector<Endpoint> flooders_;
};

std::string_view name(Kind k) { return k == Kind::HalfOpen ? "half-open handshakes" : "queued connections"; }

TEST(PendingHandshakes, AFloodFromOneAddressOrAFewKeepsNoMemberOut) {
  const struct {
    Kind kind;
    std::size_t addresses;
    std::size_t per_address;
  } cases[] = {
      {Kind::HalfOpen, 1, kLimit},
      {Kind::HalfOpen, kLimit / kShare, kShare},
      {Kind::Queued, 1, kLimit},
      {Kind::Queued, kLimit / kShare, kShare},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} from {} address(es), {} each", name(c.kind), c.addresses, c.per_address));
    Runtime rt;
    Endpoint server = idle_server(rt);
    Flood flood(rt, server, c.kind);
    for (std::size_t a = 0; a < c.addresses; ++a) {
      flood.add(a, c.per_address);
      if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_EQ(flood.held_once(c.addresses * std::min(c.per_address, kShare)),
              c.addresses * std::min(c.per_address, kShare));
    EXPECT_EQ(member_from(rt, server, "127.0.0.100", 4), "") << "a member from another address";
    EXPECT_EQ(member_from(rt, server, flood_ip(0), 5), "") << "a member from a flooding address";
  }
}

TEST(PendingHandshakes, AnAddressPastItsShareLetsGoOfItsOldest) {
  for (Kind kind : {Kind::HalfOpen, Kind::Queued}) {
    SCOPED_TRACE(name(kind));
    Runtime rt;
    Endpoint server = idle_server(rt);
    Flood flood(rt, server, kind);

    // Exactly the share: all of it held, and another address gets in.
    flood.add(0, kShare);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(member_from(rt, server, "127.0.0.100", 4), "");
    EXPECT_EQ(flood.held(), kShare);

    // One more from the same address: its oldest goes, told why.
    flood.add(0, 1);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(flood.wait_let_go(0, kShare), kLetGo);
    EXPECT_EQ(flood.held(), kShare);

    // A member from that address gets in the same way, at the next one's
    // cost.
    EXPECT_EQ(member_from(rt, server, flood_ip(0), 5), "");
    EXPECT_EQ(flood.wait_let_go(0, kShare + 1, 2), kLetGo);
    EXPECT_EQ(flood.held(), kShare - 1);
  }
}

// Past the limit the oldest of the address holding the most goes; it is
// told its address holds too many only when that address holds its share.
// The flood completes its handshakes: a server may send an address that has
// not proven itself only three times what came from it, and a handshake
// kept half-open on a busy machine spends that on resending its first
// flight, so such a dialer is let go without hearing why.
TEST(PendingHandshakes, OneLetGoPastTheLimitIsToldWhatHappenedToIt) {
  const struct {
    std::vector<std::size_t> per_address;  // what each flooding address holds, oldest first
    std::string_view told;
  } cases[] = {
      {std::vector<std::size_t>(kLimit / kShare, kShare), kLetGo},
      // Every address below its share: the limit is reached in all.
      {[] {
         std::vector<std::size_t> v(kLimit / (kShare - 1), kShare - 1);
         v.push_back(kLimit % (kShare - 1));
         return v;
       }(),
       kLetGoInAll},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.told);
    Runtime rt;
    Endpoint server = idle_server(rt);
    Flood flood(rt, server, Kind::Queued);
    for (std::size_t a = 0; a < c.per_address.size(); ++a) {
      flood.add(a, c.per_address[a]);
      if (::testing::Test::HasFatalFailure()) return;
    }
    ASSERT_EQ(flood.held(), kLimit);
    EXPECT_EQ(member_from(rt, server, "127.0.0.100", 4), "");
    EXPECT_EQ(flood.wait_let_go(0, c.per_address[0]), c.told);
    EXPECT_EQ(flood.held(), kLimit - 1);
  }
}

}  // namespace
}  // namespace orv::net
