#include "orv-daemon/net/nethost.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "orv-daemon/testing/net_support.hpp"
#include "orv-platform/thread.hpp"

namespace orv::daemon {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(NetHostText, BoundDurationsAreWrittenTheShortWay) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view text;
  };
  for (const Case& c : std::initializer_list<Case>{{1000ms, "1s"},
                                                  {1500ms, "1.5s"},
                                                  {250ms, "250ms"},
                                                  {1001ms, "1.001s"},
                                                  {61s, "61s"},
                                                  {0ms, "0ns"},
                                                  {1500us, "1.5ms"},
                                                  {12us, "12µs"},
                                                  {7ns, "7ns"}}) {
    EXPECT_EQ(short_duration(c.d), c.text);
  }
  EXPECT_EQ(op_bound_text(1000ms),
            "broker QUIC op exceeded the 1s bound (peer unresponsive) — failing as an ordinary per-peer error");
}

TEST(NetHost, DialWithTheSameSeedIsAcceptedOnBothSides) {
  auto seeds = seeds_of({subnet_seed("home", "seed-of-home", 3)});
  auto a = start_host(seeds);
  auto b = start_host(seeds);
  auto dialed = a->dial(addr_of(*b));
  ASSERT_TRUE(dialed) << dialed.error().message;
  EXPECT_EQ(dialed->remote_id_hex, b->node_id_hex());
  EXPECT_EQ(a->conn_remote_id_hex(dialed->conn_id), b->node_id_hex());
  EXPECT_EQ(a->conn_count(), 1u);
  // Taken by the peer before the dial was answered.
  EXPECT_EQ(b->conn_count(), 1u);

  // Two dials to one peer: two entries.
  auto again = a->dial(addr_of(*b));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_NE(again->conn_id, dialed->conn_id);
  EXPECT_EQ(a->conn_count(), 2u);

  auto remote = a->conn_remote_addr_json(dialed->conn_id);
  ASSERT_TRUE(remote.is_object());
  auto parsed = net::peer_addr_from_json(remote);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->id.to_hex(), b->node_id_hex());
  EXPECT_FALSE(parsed->addrs.empty());
}

TEST(NetHost, DialsThatProveNothingFailAndLeaveNoEntry) {
  struct Case {
    std::string_view what;
    std::vector<SubnetSeed> dialer;
    std::vector<SubnetSeed> acceptor;
  };
  std::vector<Case> cases{
      {"another seed", {subnet_seed("home", "seed-one", 1)}, {subnet_seed("home", "seed-two", 1)}},
      {"no common subnet", {subnet_seed("home", "seed", 1)}, {subnet_seed("work", "seed", 1)}},
      {"no seeds at all", {}, {subnet_seed("home", "seed", 1)}},
      {"another epoch, no previous seed", {subnet_seed("home", "seed", 1)}, {subnet_seed("home", "seed", 2)}},
  };
  for (auto& c : cases) {
    auto a = start_host(seeds_of(c.dialer));
    auto b = start_host(seeds_of(c.acceptor));
    auto dialed = a->dial(addr_of(*b));
    ASSERT_FALSE(dialed) << c.what;
    EXPECT_EQ(dialed.error().message, SEED_PROOF_FAILED) << c.what;
    EXPECT_EQ(a->conn_count(), 0u) << c.what;
    // The acceptor registers nothing either.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(b->conn_count(), 0u) << c.what;
  }
}

TEST(NetHost, ADialThePeerDoesNotTakeFails) {
  // Without seeds there is nothing to prove: the peer registers nothing,
  // and the dial says so rather than passing for a connection.
  auto a = start_host();
  auto b = member_host();
  auto dialed = a->dial(addr_of(*b));
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().message, SEED_PROOF_FAILED);
  EXPECT_EQ(a->conn_count(), 0u);
  EXPECT_EQ(b->conn_count(), 0u);
  EXPECT_TRUE(b->list_streams().empty());
}

TEST(NetHost, AHostWithoutSeedsTakesNoIncomingConnection) {
  auto a = member_host();
  auto b = start_host();
  auto dialed = a->dial(addr_of(*b));
  ASSERT_FALSE(dialed);
  EXPECT_TRUE(dialed.error().message.starts_with("connect failed: ")) << dialed.error().message;
}

TEST(NetHost, ConnectionsWithoutProofAreBoundedInNumberAndTime) {
  struct Case {
    std::string_view what;
    std::size_t limit;
    std::chrono::milliseconds proof_wait;
    std::size_t dials;
    std::size_t closed_soon;  // of those, closed well within the bound
  };
  for (const Case& c : {Case{"beyond the limit", 2, 60s, 5, 3}, Case{"past the proof wait", 64, 300ms, 2, 2}}) {
    auto config = local_config(seeds_of({subnet_seed("test", "test-seed", 1)}));
    config.op_bound = 60s;
    config.unproven_limit = c.limit;
    config.proof_wait = c.proof_wait;
    auto host = start_host(std::move(config));
    MutePeer silent;  // connects and never proves anything
    std::vector<net::Connection> conns;
    for (std::size_t i = 0; i < c.dials; ++i) {
      auto conn = net::connect_alpn(*silent.endpoint, addr_of(*host), net::kAlpnNet, asio::use_future).get();
      ASSERT_TRUE(conn) << c.what << ": " << conn.error().display();
      conns.push_back(*conn);
    }
    auto closed = [&] {
      return std::ranges::count_if(conns, [](const net::Connection& conn) { return conn.close_reason().has_value(); });
    };
    EXPECT_TRUE(eventually([&] { return static_cast<std::size_t>(closed()) >= c.closed_soon; }, 20s)) << c.what;
    EXPECT_EQ(host->conn_count(), 0u) << c.what;
  }
}

TEST(NetHost, ADialerLetGoForTheLimitIsToldSo) {
  // B's proofs stop where it shares its roster, until the test lets them
  // go on: a dialer then waits there, unproven.
  std::promise<void> entered;
  std::once_flag entered_once;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto hooks = std::make_shared<MeshHooks>();
  hooks->roster_share = [&, released](const SubnetSet&, const proto::json::Value&) {
    std::call_once(entered_once, [&] { entered.set_value(); });
    released.wait_for(60s);
    return RosterShare{};
  };
  auto config = local_config(seeds_of({subnet_seed("test", "test-seed", 1)}), hooks);
  config.op_bound = 60s;
  config.unproven_limit = 1;
  auto b = start_host(std::move(config));
  auto d = member_host();
  auto dialing = std::async(std::launch::async, [&] { return d->dial(addr_of(*b)); });
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } release_at_end{release};
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
  // A silent newcomer takes the one place; the waiting dialer goes.
  MutePeer silent;
  auto conn = net::connect_alpn(*silent.endpoint, addr_of(*b), net::kAlpnNet, asio::use_future).get();
  ASSERT_TRUE(conn) << conn.error().display();
  ASSERT_EQ(dialing.wait_for(30s), std::future_status::ready);
  auto dialed = dialing.get();
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().message, SEED_PROOF_PEER_BUSY);
  EXPECT_EQ(d->conn_count(), 0u);
  EXPECT_EQ(b->conn_count(), 0u);
}

TEST(NetHost, PastTheLimitTheBusiestAddressLetsGoOfItsOldest) {
  auto config = local_config(seeds_of({subnet_seed("test", "test-seed", 1)}));
  config.op_bound = 60s;
  config.unproven_limit = 4;
  config.unproven_per_address = 3;
  config.proof_wait = 60s;
  auto host = start_host(std::move(config));
  std::vector<std::unique_ptr<MutePeer>> peers;
  for (std::string_view bind : {"127.0.0.2:0", "127.0.0.3:0", "127.0.0.4:0", "127.0.0.5:0"}) {
    peers.push_back(std::make_unique<MutePeer>(bind));
  }
  auto connect_from = [&](std::size_t peer) {
    auto conn = net::connect_alpn(*peers[peer]->endpoint, addr_of(*host), net::kAlpnNet, asio::use_future).get();
    if (!conn) throw std::runtime_error(conn.error().display());
    return *conn;
  };
  auto let_go = [](const net::Connection& c) {
    auto why = c.close_reason();
    return why && why->code == 1u && why->reason == TOO_MANY_UNPROVEN;
  };
  // The oldest overall from an address holding one; then two from
  // another address and one from a third fill the limit.
  net::Connection lone = connect_from(0);
  net::Connection busiest_oldest = connect_from(1);
  net::Connection busiest_newer = connect_from(1);
  net::Connection third = connect_from(2);
  net::Connection newcomer = connect_from(3);
  EXPECT_TRUE(eventually([&] { return let_go(busiest_oldest); }, 20s));
  EXPECT_FALSE(lone.close_reason().has_value());
  EXPECT_FALSE(busiest_newer.close_reason().has_value());
  EXPECT_FALSE(third.close_reason().has_value());
  EXPECT_FALSE(newcomer.close_reason().has_value());
}

TEST(NetHost, PastTheLimitAMemberProvingFromTheBusiestAddressStays) {
  // B's proofs stop where it shares its roster until the test lets them
  // go on: two dials of one member wait there, proving.
  std::atomic<int> entered{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto hooks = std::make_shared<MeshHooks>();
  hooks->roster_share = [&, released](const SubnetSet&, const proto::json::Value&) {
    ++entered;
    released.wait_for(60s);
    return RosterShare{};
  };
  auto config = local_config(seeds_of({subnet_seed("test", "test-seed", 1)}), hooks);
  config.op_bound = 60s;
  config.proof_wait = 60s;
  config.unproven_limit = 3;
  config.runtime_threads = 4;  // two of them held in the hook
  auto b = start_host(std::move(config));
  auto d = member_host();
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~Release() { now(); }
  } release_at_end{release};
  auto first = std::async(std::launch::async, [&] { return d->dial(addr_of(*b)); });
  auto second = std::async(std::launch::async, [&] { return d->dial(addr_of(*b)); });
  ASSERT_TRUE(eventually([&] { return entered == 2; }, 30s));
  // Silent ones from two other addresses: the member's address holds the
  // most, but the silent ones pay.
  MutePeer one("127.0.0.2:0");
  MutePeer two("127.0.0.3:0");
  auto older = net::connect_alpn(*one.endpoint, addr_of(*b), net::kAlpnNet, asio::use_future).get();
  ASSERT_TRUE(older) << older.error().display();
  auto newer = net::connect_alpn(*two.endpoint, addr_of(*b), net::kAlpnNet, asio::use_future).get();
  ASSERT_TRUE(newer) << newer.error().display();
  EXPECT_TRUE(eventually([&] { return older->close_reason().has_value(); }, 20s));
  EXPECT_EQ(older->close_reason().value_or(net::ConnError{}).reason, TOO_MANY_UNPROVEN);
  EXPECT_FALSE(newer->close_reason().has_value());
  release_at_end.now();
  for (auto* dial : {&first, &second}) {
    auto dialed = dial->get();
    EXPECT_TRUE(dialed) << dialed.error().message;
  }
  EXPECT_EQ(b->conn_count(), 2u);
}

// Makes `peer` take its next connection and the proof stream on it, then
// close the connection with `code` and `reason`; false when either did not
// come.
bool close_next(MutePeer& peer, std::uint64_t code, std::string_view reason) {
  auto conn = peer.endpoint->accept(asio::use_future).get();
  if (!conn) return false;
  auto stream = conn->accept_bi(asio::use_future).get();
  if (!stream) return false;
  conn->close(code, reason);
  return true;
}

// What a dial is told when its connection closes half way through the
// proof: only a peer that judged the proof says the dialer is no member.
TEST(NetHost, ADialIsToldItIsNoMemberOnlyWhenItsProofFailed) {
  const struct {
    std::uint64_t code;
    std::string_view reason;
    std::string told;
  } cases[] = {
      {2, PROOF_WAIT_PASSED, "seed-proof refused: the seed proof took longer than the peer waits for one; try again"},
      {1, TOO_MANY_UNPROVEN, std::string(SEED_PROOF_PEER_BUSY)},
      {0, "seed-proof failed", std::string(SEED_PROOF_FAILED)},
      {7, "going away", "seed-proof interrupted: connection closed by peer with code 7: going away"},
      // The limit's reason under another code is not the limit's.
      {7, TOO_MANY_UNPROVEN,
       "seed-proof interrupted: connection closed by peer with code 7: too many connections awaiting their seed proof"},
  };
  MutePeer peer;
  auto a = member_host();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto dialing = std::async(std::launch::async, [&] { return a->dial(peer.addr()); });
    ASSERT_TRUE(close_next(peer, c.code, c.reason));
    auto dialed = dialing.get();
    ASSERT_FALSE(dialed);
    EXPECT_EQ(dialed.error().message, c.told);
    EXPECT_EQ(a->conn_count(), 0u);
  }
}

// A connection whose proof has not ended within the proof wait is closed
// with the reason its dialer is told about, whatever step it is at.
TEST(NetHost, AProofNotDoneInTimeIsClosedSayingSo) {
  auto config = local_config(seeds_of({subnet_seed("test", "test-seed", 1)}));
  config.proof_wait = 200ms;
  auto host = start_host(std::move(config));
  MutePeer silent;
  auto conn = net::connect_alpn(*silent.endpoint, addr_of(*host), net::kAlpnNet, asio::use_future).get();
  ASSERT_TRUE(conn) << conn.error().display();
  ASSERT_TRUE(eventually([&] { return conn->close_reason().has_value(); }, 20s));
  EXPECT_EQ(conn->close_reason()->kind, net::ConnErrorKind::ClosedByPeer);
  EXPECT_EQ(conn->close_reason()->code, 2u);
  EXPECT_EQ(conn->close_reason()->reason, PROOF_WAIT_PASSED);
  EXPECT_EQ(host->conn_count(), 0u);
}

TEST(NetHost, ADialLetGoBeforeThePeerTookItIsARefusedConnect) {
  // A peer that completes handshakes and takes none: each newcomer from
  // this machine's address past its share lets go of the oldest, and the
  // dial's connection, waiting for its proof, becomes the oldest in turn.
  MutePeer peer;
  MutePeer others;
  auto config = local_config(seeds_of({subnet_seed("test", "test-seed", 1)}));
  config.op_bound = 60s;
  auto a = start_host(std::move(config));
  auto dialing = std::async(std::launch::async, [&] { return a->dial(peer.addr()); });
  std::vector<net::Connection> held;  // each one dropped would free its place
  for (int i = 0; i < 64 && dialing.wait_for(0s) != std::future_status::ready; ++i) {
    auto conn = net::connect_alpn(*others.endpoint, peer.addr(), net::kAlpnNet, asio::use_future).get();
    if (conn) held.push_back(*conn);
  }
  ASSERT_EQ(dialing.wait_for(30s), std::future_status::ready);
  auto dialed = dialing.get();
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().message,
            "connect failed: peer refused the connection: too many handshakes pending from this address");
  EXPECT_EQ(a->conn_count(), 0u);
}

TEST(NetHost, ConnectFailureGivesTheEndpointText) {
  auto a = start_host();
  net::PeerAddr relay_only{addr_of(*a).id, {net::RelayUrl{"https://relay.invalid/"}}};
  auto dialed = a->dial(relay_only);
  ASSERT_FALSE(dialed);
  EXPECT_TRUE(dialed.error().message.starts_with("connect failed: ")) << dialed.error().message;
}

TEST(NetHost, UnresponsivePeerFailsAtTheOperationBound) {
  auto config = local_config();
  config.op_bound = 300ms;
  auto a = start_host(std::move(config));
  SilentPeer silent;
  auto addr = silent.addr(addr_of(*a).id);

  auto started = std::chrono::steady_clock::now();
  auto dialed = a->dial(addr);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().message,
            "broker QUIC op exceeded the 300ms bound (peer unresponsive) — failing as an ordinary per-peer error");
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 8s);  // well before the handshake's own timeout
  EXPECT_EQ(a->conn_count(), 0u);

  // A bound read at the start of the next operation.
  a->set_op_bound(1500ms);
  EXPECT_EQ(a->quic_op_bound(), 1500ms);
  dialed = a->dial(addr);
  ASSERT_FALSE(dialed);
  EXPECT_NE(dialed.error().message.find("the 1.5s bound"), std::string::npos);
}

TEST(NetHost, SeedProofWithoutAnsweringPeerFailsAtTheBound) {
  auto config = local_config(seeds_of({subnet_seed("home", "seed", 1)}));
  config.op_bound = 400ms;
  auto a = start_host(std::move(config));
  MutePeer mute;
  auto dialed = a->dial(mute.addr());
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().message, op_bound_text(400ms));
  EXPECT_EQ(a->conn_count(), 0u);
}

// A runtime thread that cannot start, after another one has: the host does
// not start, and says why.
TEST(NetHost, AHostWhoseRuntimeThreadCannotStartFailsToStart) {
  std::atomic<int> starts{0};
  platform::set_thread_start_refusal([&](std::string_view name) { return name == "net-host-runtime" && ++starts == 2; });
  auto host = NetHost::start(local_config());
  platform::set_thread_start_refusal({});
  ASSERT_FALSE(host);
  EXPECT_TRUE(host.error().message.starts_with(NET_RUNTIME_THREAD_FAILED)) << host.error().message;
  EXPECT_EQ(starts, 2);
  // The next one starts.
  EXPECT_TRUE(NetHost::start(local_config()));
}

TEST(NetHost, AStoppedHostReleasesItsWaitersAndRefusesNetworkWork) {
  auto config = local_config();
  config.op_bound = 60s;
  auto a = start_host(std::move(config));
  SilentPeer silent;
  auto addr = silent.addr(addr_of(*a).id);
  std::uint64_t near = loopback_stream(*a);

  auto waiting = std::async(std::launch::async, [&] { return a->dial(addr); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  a->shutdown();
  auto dialed = waiting.get();
  ASSERT_FALSE(dialed);
  // Either the closing endpoint ended the connect, or the stop the wait.
  EXPECT_NE(dialed.error().message.find(NET_HOST_STOPPED), std::string::npos) << dialed.error().message;

  auto sent = a->send_stream(near, bytes_of("x"), false);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, NET_HOST_STOPPED);
  EXPECT_EQ(a->list_streams().size(), 2u);
  a->shutdown();
}

TEST(NetHost, LoopbackEntryIsMadeOnceAndHasNoAddress) {
  auto a = start_host();
  auto first = a->dial_loopback();
  auto second = a->dial_loopback();
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.remote_id_hex, a->node_id_hex());
  EXPECT_EQ(a->conn_count(), 1u);
  EXPECT_TRUE(a->conn_remote_addr_json(first.conn_id).is_null());
  EXPECT_TRUE(a->conn_remote_addr_json(first.conn_id + 100).is_null());
  EXPECT_FALSE(a->conn_remote_id_hex(first.conn_id + 100));
}

TEST(NetHost, OperationRecordsAreKeptAndReplaced) {
  auto a = start_host();
  EXPECT_FALSE(a->dial_op_result(5));
  a->record_dial_op(5, 1);
  a->record_dial_op(5, 2);
  EXPECT_EQ(a->dial_op_result(5), 2u);
  a->record_stream_open_op(5, 9);
  EXPECT_EQ(a->stream_open_op_result(5), 9u);
  EXPECT_EQ(a->dial_op_result(5), 2u);
}

TEST(NetHost, UnknownConnAndStreamAreNotFound) {
  auto a = start_host();
  auto opened = a->open_stream(42);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "no such conn 42");
  EXPECT_EQ(opened.error().kind, platform::IoErrorKind::NotFound);
  auto sent = a->send_stream(43, bytes_of("x"), false);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "no such stream 43");
  WriterPair w;
  auto subscribed = a->subscribe_stream(44, w.writer, 0);
  ASSERT_FALSE(subscribed);
  EXPECT_EQ(subscribed.error().message, "no such stream 44");
  a->detach_control_conn(44, w.writer);  // nothing to do
}

TEST(NetHost, StreamSubscriberIsDetachedOnlyByItsOwnWriter) {
  auto a = start_host();
  std::uint64_t near = loopback_stream(*a);
  WriterPair first;
  WriterPair second;
  ASSERT_TRUE(a->subscribe_stream(near, first.writer, 0));
  EXPECT_EQ(first.writer.use_count(), 2);
  // A second subscription takes over; the first writer is let go.
  ASSERT_TRUE(a->subscribe_stream(near, second.writer, 0));
  EXPECT_EQ(first.writer.use_count(), 1);
  a->detach_control_conn(near, first.writer);
  EXPECT_EQ(a->stream_has_subscriber(near), true);
  a->detach_control_conn(near, second.writer);
  EXPECT_EQ(a->stream_has_subscriber(near), false);
  EXPECT_EQ(second.writer.use_count(), 1);

  EXPECT_TRUE(a->subscribe_presence(first.writer, 0));
  a->unsubscribe_presence(second.writer);
  EXPECT_TRUE(a->presence_has_subscriber());
  a->unsubscribe_presence(first.writer);
  EXPECT_FALSE(a->presence_has_subscriber());
}

TEST(NetHost, LoopbackStreamsCarryBytesBothWays) {
  auto a = start_host();
  std::uint64_t near = loopback_stream(*a);
  std::uint64_t far = near - 1;
  WriterPair at_far;
  WriterPair at_near;
  ASSERT_TRUE(a->subscribe_stream(far, at_far.writer, 0));
  ASSERT_TRUE(a->subscribe_stream(near, at_near.writer, 0));

  ASSERT_TRUE(a->send_stream(near, bytes_of("ping"), true));
  auto data = at_far.next();
  ASSERT_TRUE(data);
  ASSERT_EQ(data->kind, kinds::net_stream_data);
  auto d = decode_or_fail<NetStreamData>(*data);
  EXPECT_EQ(d.stream_id, far);
  EXPECT_EQ(d.seq, 0u);
  EXPECT_EQ(text_of(b64_decode(d.data_b64).value()), "ping");
  auto eof = at_far.next();
  ASSERT_TRUE(eof);
  ASSERT_EQ(eof->kind, kinds::net_stream_eof);
  EXPECT_EQ(decode_or_fail<NetStreamEof>(*eof).next_seq, 1u);

  ASSERT_TRUE(a->send_stream(far, bytes_of("pong"), false));
  auto back = at_near.next();
  ASSERT_TRUE(back);
  EXPECT_EQ(decode_or_fail<NetStreamData>(*back).stream_id, near);

  // A finished direction refuses further sends; an empty send does nothing.
  EXPECT_FALSE(a->send_stream(near, bytes_of("late"), false));
  EXPECT_TRUE(a->send_stream(far, {}, false));
}

// The log hands each chunk on before it may drop it: a log that keeps
// nothing for replays still delivers every chunk to its subscriber.
TEST(NetHost, ALogThatKeepsNothingStillDeliversEveryChunk) {
  auto config = local_config();
  config.stream_log_capacity = 0;
  auto a = start_host(std::move(config));
  std::uint64_t near = loopback_stream(*a);
  WriterPair at_far;
  ASSERT_TRUE(a->subscribe_stream(near - 1, at_far.writer, 0));
  const std::string block(100'000, 'z');
  ASSERT_TRUE(a->send_stream(near, bytes_of(block), false));
  std::string got;
  while (got.size() < block.size()) {
    auto env = at_far.next();
    ASSERT_TRUE(env);
    auto piece = text_of(b64_decode(decode_or_fail<NetStreamData>(*env).data_b64).value());
    if (piece.empty()) break;  // a chunk read is never empty: it was lost
    got += piece;
  }
  EXPECT_EQ(got, block);
}

TEST(NetHost, SendsOnOneStreamDoNotInterleave) {
  auto a = start_host();
  std::uint64_t near = loopback_stream(*a);
  WriterPair at_far;
  ASSERT_TRUE(a->subscribe_stream(near - 1, at_far.writer, 0));

  // Each send is larger than the pipe holds, so it waits for the reader
  // while the other sender waits for the lock.
  constexpr std::size_t kBlock = 200'000;
  std::vector<std::thread> senders;
  for (char c : {'a', 'b', 'c'}) {
    senders.emplace_back([&, c] { EXPECT_TRUE(a->send_stream(near, bytes_of(std::string(kBlock, c)), false)); });
  }
  std::string got;
  while (got.size() < 3 * kBlock) {
    auto env = at_far.next();
    ASSERT_TRUE(env);
    got += text_of(b64_decode(decode_or_fail<NetStreamData>(*env).data_b64).value());
  }
  for (auto& t : senders) t.join();
  for (std::size_t i = 0; i < 3; ++i) {
    std::string_view block(got.data() + i * kBlock, kBlock);
    EXPECT_EQ(block.find_first_not_of(block.front()), std::string_view::npos) << "block " << i;
  }
}

TEST(NetHost, UnreadStreamsHoldTheSenderBackInsteadOfGrowing) {
  constexpr std::size_t config_stream_bytes = 256 * 1024;
  auto config = local_config();
  config.stream_log_bytes = config_stream_bytes;
  config.stream_logs_host_bytes = 512 * 1024;
  config.op_bound = 1500ms;
  auto a = start_host(std::move(config));
  std::vector<std::uint64_t> nears;
  for (int i = 0; i < 4; ++i) nears.push_back(loopback_stream(*a));

  // Nobody subscribed: the readers stop at the bounds, so each large send
  // waits for room until its bound.
  const std::string block(4 << 20, 'x');
  std::vector<std::future<IoResult<void>>> sends;
  for (std::uint64_t near : nears) {
    sends.push_back(std::async(std::launch::async, [&, near] { return a->send_stream(near, bytes_of(block), false); }));
  }
  for (auto& f : sends) {
    auto sent = f.get();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, op_bound_text(1500ms));
  }

  // What was read is all still there for a subscriber, and the stream then
  // moves on.
  WriterPair w;
  std::uint64_t far = nears[0] - 1;
  std::uint64_t next_seq = 0;
  std::string got;
  auto drain = std::async(std::launch::async, [&] {
    while (!got.ends_with("tail")) {
      auto env = w.next();
      if (!env) return;
      auto d = decode_or_fail<NetStreamData>(*env);
      EXPECT_EQ(d.seq, next_seq);
      next_seq = d.seq + 1;
      got += text_of(b64_decode(d.data_b64).value());
    }
  });
  // Read from before the subscription: it returns once the replay is out.
  ASSERT_TRUE(a->subscribe_stream(far, w.writer, 0));
  ASSERT_TRUE(a->send_stream(nears[0], bytes_of("tail"), false));
  drain.get();
  // Everything the timed-out send handed over came through, then the tail:
  // no more than the log's bound, the pipe and one chunk.
  EXPECT_GT(got.size(), 64u * 1024);
  EXPECT_LE(got.size(), config_stream_bytes + 2 * LOOPBACK_PIPE_CAPACITY + 4);
  EXPECT_EQ(got.find_first_not_of('x'), got.size() - 4);
}

TEST(NetHost, StreamsNobodyReadsLeaveEveryOtherStreamRoomForItsFirstBytes) {
  auto config = local_config();
  config.stream_log_bytes = 256 * 1024;
  config.stream_logs_host_bytes = 512 * 1024;
  config.op_bound = 1500ms;
  auto a = start_host(std::move(config));
  auto far_of = [&](std::uint64_t far) {
    for (const auto& s : a->list_streams())
      if (s.stream_id == far) return s;
    throw std::runtime_error("stream not listed");
  };

  // Two streams nobody reads take the host's bound of unseen bytes.
  std::vector<std::future<IoResult<void>>> fills;
  for (int i = 0; i < 2; ++i) {
    std::uint64_t near = loopback_stream(*a);
    fills.push_back(std::async(std::launch::async, [&, near] {
      return a->send_stream(near, bytes_of(std::string(1 << 20, 'x')), false);
    }));
  }
  for (auto& f : fills) ASSERT_FALSE(f.get());

  // A new stream's first words are logged all the same; past its reserve
  // it waits like the others.
  std::uint64_t near = loopback_stream(*a);
  ASSERT_TRUE(a->send_stream(near, bytes_of("first words"), false));
  ASSERT_TRUE(eventually([&] { return far_of(near - 1).next_seq == 1; }));
  ASSERT_FALSE(a->send_stream(near, bytes_of(std::string(1 << 20, 'y')), false));
  WriterPair w;
  std::string got;
  ASSERT_TRUE(a->subscribe_stream(near - 1, w.writer, 0));
  ASSERT_TRUE(a->send_stream(near, bytes_of("tail"), false));
  while (!got.ends_with("tail")) {
    auto env = w.next();
    ASSERT_TRUE(env);
    got += text_of(b64_decode(decode_or_fail<NetStreamData>(*env).data_b64).value());
  }
  EXPECT_TRUE(got.starts_with("first words"));
  // The reserve, the chunk that passed it, the pipe and the tail.
  EXPECT_LE(got.size(), 2 * STREAM_UNSEEN_RESERVE + LOOPBACK_PIPE_CAPACITY + 4);
}

TEST(NetHost, QuicStreamsReachThePeerAndStayListedAfterClose) {
  auto a = member_host();
  auto b = member_host();
  auto dialed = a->dial(addr_of(*b));
  ASSERT_TRUE(dialed) << dialed.error().message;
  auto opened = a->open_stream(dialed->conn_id);
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE(a->send_stream(*opened, bytes_of("over quic"), true));

  std::optional<NetStreamInfo> theirs;
  ASSERT_TRUE(eventually([&] {
    for (const auto& s : b->list_streams())
      if (s.finished) theirs = s;
    return theirs.has_value();
  }));
  EXPECT_FALSE(theirs->initiated_locally);
  EXPECT_EQ(theirs->remote_id_hex, a->node_id_hex());
  WriterPair w;
  ASSERT_TRUE(b->subscribe_stream(theirs->stream_id, w.writer, 0));
  std::string text;
  std::optional<std::uint64_t> end;
  std::uint64_t seq = 0;
  while (!end) {
    auto env = w.next();
    ASSERT_TRUE(env);
    if (env->kind == kinds::net_stream_eof) {
      end = decode_or_fail<NetStreamEof>(*env).next_seq;
      break;
    }
    auto d = decode_or_fail<NetStreamData>(*env);
    EXPECT_EQ(d.seq, seq++);
    text += text_of(b64_decode(d.data_b64).value());
  }
  EXPECT_EQ(text, "over quic");
  EXPECT_EQ(*end, seq);

  // The peer goes: the connection leaves the table, its streams stay, and
  // sends on them fail with the transport's text.
  b.reset();
  ASSERT_TRUE(eventually([&] { return a->conn_count() == 0; }));
  auto listed = a->list_streams();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].initiated_locally);
  EXPECT_EQ(listed[0].conn_id, dialed->conn_id);
  EXPECT_FALSE(a->send_stream(*opened, bytes_of("gone"), false));
  auto reopened = a->open_stream(dialed->conn_id);
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().message, fmt::format("no such conn {}", dialed->conn_id));
}

TEST(NetHost, PresenceLogsConnectsAndDisconnects) {
  auto a = member_host();
  auto b = member_host();
  auto c = member_host();
  auto first = a->dial(addr_of(*b));
  auto second = a->dial(addr_of(*c));
  ASSERT_TRUE(first && second);
  a->dial_loopback();  // no presence event
  c.reset();
  ASSERT_TRUE(eventually([&] { return a->conn_count() == 2; }));  // b and the loopback entry

  WriterPair w;
  EXPECT_TRUE(a->subscribe_presence(w.writer, 0));
  std::vector<NetPresenceEvent> events;
  for (int i = 0; i < 3; ++i) {
    auto env = w.next();
    ASSERT_TRUE(env);
    ASSERT_EQ(env->kind, kinds::net_presence_event);
    events.push_back(decode_or_fail<NetPresenceEvent>(*env));
  }
  EXPECT_EQ(events[0].kind, PRESENCE_CONNECTED);
  EXPECT_EQ(events[0].conn_id, first->conn_id);
  EXPECT_EQ(events[1].kind, PRESENCE_CONNECTED);
  EXPECT_EQ(events[1].conn_id, second->conn_id);
  EXPECT_EQ(events[2].kind, PRESENCE_DISCONNECTED);
  EXPECT_EQ(events[2].conn_id, second->conn_id);
  EXPECT_EQ(events[2].remote_id_hex, second->remote_id_hex);
  EXPECT_EQ(events[1].seq, events[0].seq + 1);
  EXPECT_EQ(events[2].seq, events[1].seq + 1);

  // From beyond the newest event nothing is replayed; the next comes live.
  WriterPair late;
  EXPECT_TRUE(a->subscribe_presence(late.writer, events[2].seq + 1));
  b.reset();
  auto live = late.next();
  ASSERT_TRUE(live);
  auto ev = decode_or_fail<NetPresenceEvent>(*live);
  EXPECT_EQ(ev.seq, events[2].seq + 1);
  EXPECT_EQ(ev.kind, PRESENCE_DISCONNECTED);
  EXPECT_EQ(ev.conn_id, first->conn_id);
}

TEST(NetHost, IncomingConnectionsAreLoggedOnTheAcceptingSide) {
  auto seeds = seeds_of({subnet_seed("home", "seed", 1)});
  auto a = start_host(seeds);
  auto b = start_host(seeds);
  WriterPair w;
  EXPECT_TRUE(b->subscribe_presence(w.writer, 0));
  auto dialed = a->dial(addr_of(*b));
  ASSERT_TRUE(dialed);
  auto env = w.next();
  ASSERT_TRUE(env);
  auto ev = decode_or_fail<NetPresenceEvent>(*env);
  EXPECT_EQ(ev.kind, PRESENCE_CONNECTED);
  EXPECT_EQ(ev.remote_id_hex, a->node_id_hex());
}

// ---------------------------------------------------------------------------
// The follow-ups between two hosts with hooks

struct HookLog {
  std::mutex mu;
  std::vector<RosterShare> merged;
  std::vector<SeedCatchupRecord> adopted;
  std::vector<SubnetSet> shared_for;
};

SharedMeshHooks recording_hooks(const std::shared_ptr<HookLog>& log, RosterShare share,
                                net::mesh::ProofPolicy policy = net::mesh::ProofPolicy::AcceptEither) {
  auto hooks = std::make_shared<MeshHooks>();
  hooks->roster_share = [log, share](const SubnetSet& accepted, const Value&) {
    std::lock_guard lock(log->mu);
    log->shared_for.push_back(accepted);
    return share;
  };
  hooks->roster_merge = [log](RosterShare received) {
    std::lock_guard lock(log->mu);
    log->merged.push_back(std::move(received));
  };
  hooks->proof_policy = [policy](std::string_view, std::string_view) { return policy; };
  hooks->seed_adopt = [log](std::string_view subnet, net::ByteView seed, std::uint64_t epoch) {
    std::lock_guard lock(log->mu);
    log->adopted.push_back(SeedCatchupRecord{std::string(subnet), net::Bytes(seed.begin(), seed.end()), epoch});
  };
  return hooks;
}

store::RosterEntry member(std::string key, std::string subnet) {
  return store::RosterEntry{std::move(key), std::move(subnet), "label", "machine", std::nullopt, "1700000000", 2};
}

TEST(NetHost, PeerBehindByOneSeedChangeCatchesUp) {
  // The dialer holds S at epoch 5 (previous 4); the acceptor is at epoch 6
  // (previous 5).
  auto dialer_log = std::make_shared<HookLog>();
  auto acceptor_log = std::make_shared<HookLog>();
  RosterShare from_acceptor{{member("aa", "S"), member("bb", "T")}, {store::Tombstone{"cc", "S", "9"}}};
  auto a = start_host(seeds_of({subnet_seed("S", "seed-5", 5, std::pair{"seed-4", 4})}),
                      recording_hooks(dialer_log, RosterShare{{member("dd", "S")}, {}}));
  auto b = start_host(seeds_of({subnet_seed("S", "seed-6", 6, std::pair{"seed-5", 5})}),
                      recording_hooks(acceptor_log, from_acceptor));
  auto dialed = a->dial(addr_of(*b));
  ASSERT_TRUE(dialed) << dialed.error().message;
  // The acceptor registered the connection before the dial was answered.
  EXPECT_EQ(b->conn_count(), 1u);

  std::lock_guard dl(dialer_log->mu);
  ASSERT_EQ(dialer_log->adopted.size(), 1u);
  EXPECT_EQ(dialer_log->adopted[0], (SeedCatchupRecord{"S", bytes_of("seed-6"), 6}));
  // The dialer accepted S: it merges what concerns S and nothing of T.
  ASSERT_EQ(dialer_log->merged.size(), 1u);
  EXPECT_EQ(dialer_log->merged[0], (RosterShare{{member("aa", "S")}, {store::Tombstone{"cc", "S", "9"}}}));
  EXPECT_EQ(dialer_log->shared_for, std::vector<SubnetSet>{SubnetSet{"S"}});

  std::lock_guard al(acceptor_log->mu);
  // The acceptor accepted S on its previous epoch only: it merges and
  // adopts nothing, but is still registered.
  EXPECT_TRUE(acceptor_log->adopted.empty());
  ASSERT_EQ(acceptor_log->merged.size(), 1u);
  EXPECT_EQ(acceptor_log->merged[0], RosterShare{});
  EXPECT_EQ(acceptor_log->shared_for, std::vector<SubnetSet>{SubnetSet{}});
}

TEST(NetHost, AcceptorPolicyRejectingEverythingLeavesItUnregistered) {
  auto dialer_log = std::make_shared<HookLog>();
  auto acceptor_log = std::make_shared<HookLog>();
  auto seeds = seeds_of({subnet_seed("S", "seed", 1)});
  auto a = start_host(seeds, recording_hooks(dialer_log, {}));
  // The acceptor closes a connection it refused after one bound.
  auto config = local_config(seeds, recording_hooks(acceptor_log, {}, net::mesh::ProofPolicy::RejectAll));
  config.op_bound = 500ms;
  auto b = start_host(std::move(config));
  auto dialed = a->dial(addr_of(*b));
  // The dialer accepted S from the acceptor's proofs, but was not taken.
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().message, SEED_PROOF_FAILED);
  EXPECT_EQ(a->conn_count(), 0u);
  EXPECT_EQ(b->conn_count(), 0u);
}

}  // namespace
}  // namespace orv::daemon
