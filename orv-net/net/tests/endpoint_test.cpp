/*
 * Runs real endpoints against each other over UDP and checks what a caller sees of dialing,
 * protocol choice, stream data, closing, timeouts and flow control. The test thread mostly blocks
 * on futures while the threads of a Runtime run the handlers. link() and DialedIn give both ends
 * of one connection, echo_pair() a serving pair, and a LossyShim between the two ends loses or
 * measures datagrams. Waits of a few hundred milliseconds assert that something is held back;
 * waits of many seconds just keep a stall from hanging the run.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orv-net/net/endpoint.hpp"
#include "test_support.hpp"

namespace orv::net {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::bind_endpoint;
using testing::bytes_of;
using testing::echo_once;
using testing::LossyShim;
using testing::pattern;
using testing::Runtime;
using testing::serve_echo;
using testing::TempDir;
using testing::text_of;
using namespace std::chrono_literals;

// A server answers for the protocols it was bound with, so a test that binds kSink must also dial
// kSink; dial() uses kEcho unless told otherwise.
constexpr std::string_view kEcho = "orv-test/echo/0";
constexpr std::string_view kSink = "orv-test/sink/0";

// Blocks the calling thread until the coroutine ends, and rethrows what it threw. Call it from the
// test thread: on the runtime's own thread it could wait for work that this very thread has to do.
template <class T>
T run(Runtime& rt, asio::awaitable<T> a) {
  return asio::co_spawn(rt.executor(), std::move(a), asio::use_future).get();
}

// Throws when the dial fails, so that helpers can return a plain Connection. A test that expects a
// refusal calls connect() itself and looks at the error.
Connection dial(const Endpoint& client, const PeerAddr& to, std::string_view alpn = kEcho) {
  auto c = client.connect(to, std::string(alpn), asio::use_future).get();
  if (!c) throw std::runtime_error(c.error().display());
  return *c;
}

// An echo server and a client, both with `cfg`.
struct EchoPair {
  Endpoint server;
  Endpoint client;
};

// The server has secret 1 and the client secret 2. The client is bound with no protocols, so it
// can dial but refuses dials to itself, which UnservedAlpnIsRefused uses.
EchoPair echo_pair(Runtime& rt, const EndpointConfig& cfg = {}) {
  Endpoint server = bind_endpoint(rt, 1, {std::string(kEcho)}, cfg);
  Endpoint client = bind_endpoint(rt, 2, {}, cfg);
  serve_echo(server);
  return EchoPair{server, client};
}

// The idle timeout is one second, and callers pass a keep-alive well below it (200 or 250 ms); a
// longer one would let a quiet connection end before the first keep-alive went out.
EndpointConfig quick_idle(std::chrono::milliseconds keep_alive) {
  EndpointConfig cfg;
  cfg.idle_timeout = 1s;
  cfg.keep_alive = keep_alive;
  return cfg;
}

// Two endpoints and the connection between them, seen from both ends.
struct Linked {
  Endpoint server;
  Endpoint client;
  Connection conn;  // the client's end
  Connection peer;  // the server's end
};

// With `shim`, the client dials through a shim (made here) that the test
// can cut.
Linked link(Runtime& rt, std::unique_ptr<LossyShim>* shim = nullptr) {
  Endpoint server = bind_endpoint(rt, 1, {std::string(kEcho)});
  Endpoint client = bind_endpoint(rt, 2);
  PeerAddr to = server.local_addr();
  if (shim != nullptr) {
    *shim = std::make_unique<LossyShim>(server.socket_addr(), 0, 0);
    // The shim's address goes with the server's id. The dial checks the key it reaches, not where
    // it reached it, so the detour does not make it fail.
    to = PeerAddr{server.id(), {(*shim)->addr()}};
  }
  // The dial below blocks this thread, so the accept is started first and collected afterwards.
  auto accepted = server.accept(asio::use_future);
  Connection conn = dial(client, to);
  auto peer = accepted.get();
  if (!peer) throw std::runtime_error(peer.error().display());
  return Linked{server, client, conn, *peer};
}

// A stream opened by the client that the server has accepted: opening
// alone does not announce it, so `first` is written on it.
std::pair<BiStream, BiStream> stream_pair(const Connection& conn, const Connection& peer, std::string_view first) {
  auto bi = conn.open_bi(asio::use_future).get();
  if (!bi) throw std::runtime_error(bi.error().display());
  auto w = bi->send.write_all(bytes_of(first), asio::use_future).get();
  if (!w) throw std::runtime_error(w.error().display());
  auto peer_bi = peer.accept_bi(asio::use_future).get();
  if (!peer_bi) throw std::runtime_error(peer_bi.error().display());
  // `first` is left unread at the peer, so a caller finds it in front of whatever is written next.
  return {std::move(*bi), std::move(*peer_bi)};
}

void expect_echo(Runtime& rt, const Connection& c, std::vector<std::byte> data) {
  auto got = run(rt, echo_once(c, data));
  // A failed assertion leaves this helper alone; the calling test goes on.
  ASSERT_TRUE(got) << got.error();
  // Compared outside the macro's own comparison, so a mismatch reports the two sizes instead of
  // printing bytes.
  EXPECT_TRUE(*got == data) << "echo of " << data.size() << " bytes came back as " << got->size() << " bytes";
}

TEST(Endpoint, EchoOnOneStreamWithFinish) {
  Runtime rt;
  auto [server, client, conn, peer] = link(rt);
  EXPECT_EQ(conn.remote_id(), server.id());
  EXPECT_EQ(conn.alpn(), kEcho);
  EXPECT_EQ(peer.remote_id(), client.id());
  EXPECT_EQ(peer.alpn(), kEcho);

  // The server's side has its own thread because both sides block on futures. It reports a failure
  // as text, and an empty string means that all went well.
  auto echo = std::async(std::launch::async, [&] {
    auto bi = peer.accept_bi(asio::use_future).get();
    if (!bi) return "accept_bi: " + bi.error().display();
    for (;;) {
      auto chunk = bi->recv.read_chunk(65536, asio::use_future).get();
      if (!chunk) return "read: " + chunk.error().display();
      // An empty chunk is the end of the stream; a read with nothing there yet waits instead.
      if (chunk->empty()) break;
      auto w = bi->send.write_all(std::move(*chunk), asio::use_future).get();
      if (!w) return "write: " + w.error().display();
    }
    auto f = bi->send.finish();
    return f ? std::string() : f.error().display();
  });

  auto bi = conn.open_bi(asio::use_future).get();
  ASSERT_TRUE(bi) << bi.error().display();
  ASSERT_TRUE(bi->send.write_all(bytes_of("hello, peer"), asio::use_future).get());
  ASSERT_TRUE(bi->send.finish());
  // finish() works once: a second call is an error, not a silent success.
  auto again = bi->send.finish();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ConnErrorKind::Finished);
  auto got = bi->recv.read_exact(11, asio::use_future).get();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(text_of(*got), "hello, peer");
  // All 11 bytes are taken, so what is left to read is the echo's finish, which arrives as a
  // successful empty chunk.
  auto end = bi->recv.read_chunk(100, asio::use_future).get();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());
  EXPECT_EQ(echo.get(), "");
}

TEST(Endpoint, DialReachesOnlyTheHolderOfTheDialedKey) {
  Runtime rt;
  Endpoint server = bind_endpoint(rt, 1, {std::string(kEcho)});
  Endpoint client = bind_endpoint(rt, 2);
  Endpoint other = bind_endpoint(rt, 3);
  serve_echo(server);

  // The server's address under another peer's id: the dial reaches a live endpoint whose key comes
  // from secret 1, while the id dialed comes from secret 3.
  PeerAddr wrong{other.id(), server.local_addr().addrs};
  auto r = client.connect(wrong, std::string(kEcho), asio::use_future).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EndpointError::Kind::Connect);
  EXPECT_EQ(r.error().display(), "connect failed: peer key mismatch: dialed " + other.id().to_hex() + ", reached " +
                                     server.id().to_hex());

  // The refused dial did no harm: the right key gets through.
  expect_echo(rt, dial(client, server.local_addr()), bytes_of("still here"));
}

TEST(Endpoint, UnservedAlpnIsRefused) {
  Runtime rt;
  auto [server, client] = echo_pair(rt);

  // The server was bound with kEcho alone, so the two ends have no protocol in common and the TLS
  // handshake ends in an alert.
  auto r = client.connect(server.local_addr(), std::string(kAlpnPair), asio::use_future).get();
  ASSERT_FALSE(r);
  // The start of the text and the alert's name are pinned down; what stands between or after them
  // is left open.
  EXPECT_THAT(r.error().display(), StartsWith("connect failed: peer refused the handshake"));
  EXPECT_THAT(r.error().display(), HasSubstr("no_application_protocol"));

  // An endpoint that serves nothing refuses every dial at once.
  auto back = server.connect(client.local_addr(), std::string(kEcho), asio::use_future).get();
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().display(), "connect failed: peer refused the connection");
}

TEST(Endpoint, CloseCodeAndReasonReachThePeer) {
  Runtime rt;
  auto [server, client, conn, peer] = link(rt);
  auto [bi, peer_bi] = stream_pair(conn, peer, "x");
  // Reading "x" first empties the buffer, so the later read has nothing left to return but the
  // close.
  auto first = peer_bi.recv.read_chunk(10, asio::use_future).get();
  ASSERT_TRUE(first);
  EXPECT_EQ(text_of(*first), "x");

  // The wait begins before the close, so the test covers waking a waiter and not just asking a
  // connection that has already ended.
  auto closed = peer.closed(asio::use_future);
  conn.close(42, "bye now");
  ConnError why = closed.get();
  EXPECT_EQ(why.kind, ConnErrorKind::ClosedByPeer);
  EXPECT_EQ(why.code, 42u);
  EXPECT_EQ(why.reason, "bye now");
  EXPECT_EQ(why.display(), "connection closed by peer with code 42: bye now");

  // Reading after the peer's close is an error, not a hang.
  auto late = peer_bi.recv.read_chunk(10, asio::use_future).get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ConnErrorKind::ClosedByPeer);
  auto write = peer_bi.send.write_all(bytes_of("y"), asio::use_future).get();
  ASSERT_FALSE(write);

  // The side that closed keeps the same code, but its kind says that the close was its own.
  auto mine = conn.close_reason();
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->kind, ConnErrorKind::ClosedLocally);
  EXPECT_EQ(mine->code, 42u);
}

TEST(Endpoint, DroppingTheLastHandleClosesWithCodeZero) {
  Runtime rt;
  auto linked = link(rt);
  // Moved out of `linked`, not copied: a copy left there would be another handle and would keep
  // the connection open past the reset. The optional lets the test choose the moment the handle
  // goes.
  std::optional<Connection> conn(std::move(linked.conn));
  auto closed = linked.peer.closed(asio::use_future);
  conn.reset();
  ConnError why = closed.get();
  EXPECT_EQ(why.kind, ConnErrorKind::ClosedByPeer);
  EXPECT_EQ(why.code, 0u);
}

TEST(Endpoint, ConnectByIdAloneThroughDiscovery) {
  Runtime rt;
  TempDir dir;
  auto disc = FolderDiscovery::open(dir.path());
  ASSERT_TRUE(disc);
  EndpointConfig cfg;
  // Both ends get the same folder: the server's entry goes into it, and the client looks ids up
  // there.
  cfg.discovery = *disc;
  Endpoint server = bind_endpoint(rt, 1, {std::string(kEcho)}, cfg);
  Endpoint client = bind_endpoint(rt, 2, {}, cfg);
  serve_echo(server);

  // An id with no addresses leaves the dial nothing to try until discovery has supplied one.
  expect_echo(rt, dial(client, PeerAddr{server.id(), {}}), bytes_of("found you"));

  Endpoint stranger = bind_endpoint(rt, 3);  // publishes nowhere
  auto r = client.connect(PeerAddr{stranger.id(), {}}, std::string(kEcho), asio::use_future).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "connect failed: cannot find peer " + stranger.id().to_hex() +
                                     " by its id: no address published for peer " + stranger.id().to_hex());

  // A closed endpoint takes its entry back.
  server.close(0, "done");
  auto gone = client.connect(PeerAddr{server.id(), {}}, std::string(kEcho), asio::use_future).get();
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().display(), HasSubstr("no address published"));
}

TEST(Endpoint, RelayOnlyAddressFailsWithAClearError) {
  Runtime rt;
  Endpoint client = bind_endpoint(rt, 2);
  Endpoint other = bind_endpoint(rt, 3);
  // Two kinds of address that are valid in a PeerAddr but that this endpoint has no transport for.
  // The error names the address: for the second, transport 7 and the size of its data, two bytes.
  const struct {
    TransportAddr addr;
    std::string shown;
  } cases[] = {
      {RelayUrl{"https://relay.example/"}, "relay https://relay.example/"},
      {CustomAddr{7, {1, 2}}, "custom transport 7 (2 bytes)"},
  };
  for (const auto& c : cases) {
    auto r = client.connect(PeerAddr{other.id(), {c.addr}}, std::string(kEcho), asio::use_future).get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "connect failed: peer " + other.id().to_hex() + " is reachable only through " +
                                       c.shown + ", and this endpoint has no relay or custom transport");
  }
}

// Takes one connection and one stream on it, compares the bytes with `expected` as they come,
// answers "ok" and waits for the close. Returns an empty string on success, otherwise the first
// failure. `expected` is passed by value, so the coroutine owns it however long it runs.
asio::awaitable<std::string> sink(Endpoint ep, std::vector<std::byte> expected) {
  auto accept = ep.accept(asio::use_awaitable);
  auto c = co_await std::move(accept);
  if (!c) co_return "accept: " + c.error().display();
  auto accept_bi = c->accept_bi(asio::use_awaitable);
  auto bi = co_await std::move(accept_bi);
  if (!bi) co_return "accept_bi: " + bi.error().display();
  std::size_t at = 0;
  for (;;) {
    auto read = bi->recv.read_chunk(1 << 20, asio::use_awaitable);
    auto chunk = co_await std::move(read);
    if (!chunk) co_return "read: " + chunk.error().display();
    if (chunk->empty()) break;
    // The length is tested first: if the peer sent too much, comparing would run past the end of
    // `expected`.
    if (at + chunk->size() > expected.size() ||
        !std::equal(chunk->begin(), chunk->end(), expected.begin() + static_cast<std::ptrdiff_t>(at))) {
      co_return "bytes differ near offset " + std::to_string(at);
    }
    at += chunk->size();
  }
  // An early end of stream passes the checks in the loop, so a short transfer is caught here.
  if (at != expected.size()) co_return "got " + std::to_string(at) + " bytes";
  auto write = bi->send.write_all(bytes_of("ok"), asio::use_awaitable);
  auto w = co_await std::move(write);
  if (!w) co_return "reply: " + w.error().display();
  (void)bi->send.finish();
  // Returning now would drop this side's connection handle, and the last handle to go closes the
  // connection, perhaps before the "ok" is through.
  auto closed = c->closed(asio::use_awaitable);
  co_await std::move(closed);
  co_return "";
}

TEST(Endpoint, SixtyFourMebibytesArriveIntact) {
  Runtime rt(3);
  Endpoint server = bind_endpoint(rt, 1, {std::string(kSink)});
  Endpoint client = bind_endpoint(rt, 2);
  auto data = pattern(64 << 20);
  auto received = asio::co_spawn(rt.executor(), sink(server, data), asio::use_future);
  Connection conn = dial(client, server.local_addr(), kSink);
  auto bi = conn.open_bi(asio::use_future).get();
  ASSERT_TRUE(bi);
  constexpr std::size_t kPiece = 1 << 20;
  // 64 MiB is exactly 64 pieces, so a full kPiece never reaches past the end. A size that is no
  // multiple would need a shorter last piece, as in send_to_sink.
  for (std::size_t off = 0; off < data.size(); off += kPiece) {
    auto w = bi->send.write_all(std::span(data).subspan(off, kPiece), asio::use_future).get();
    ASSERT_TRUE(w) << w.error().display();
  }
  ASSERT_TRUE(bi->send.finish());
  auto reply = bi->recv.read_exact(2, asio::use_future).get();
  // The streamed text is evaluated only when the check fails, and the test then returns, so the
  // sink's future is read once on either path.
  ASSERT_TRUE(reply) << reply.error().display() << " / sink: " << received.get();
  EXPECT_EQ(text_of(*reply), "ok");
  // The sink waits for this close before it returns its result.
  conn.close(0, "");
  EXPECT_EQ(received.get(), "");
}

// Starts all the echoes before it waits for one, so that the streams compete. Each stream's
// pattern is seeded with its index, so bytes that end up on the wrong stream show as a difference.
// Returns a line for each failure, and an empty string when there is none.
std::string echo_many_blocking(Runtime& rt, const Connection& c, int streams, std::size_t size) {
  std::vector<std::future<std::expected<std::vector<std::byte>, std::string>>> all;
  for (int i = 0; i < streams; ++i) {
    all.push_back(asio::co_spawn(rt.executor(), echo_once(c, pattern(size, static_cast<unsigned>(i))),
                                 asio::use_future));
  }
  std::string failures;
  for (int i = 0; i < streams; ++i) {
    auto got = all[static_cast<std::size_t>(i)].get();
    if (!got) {
      failures += "stream " + std::to_string(i) + ": " + got.error() + "\n";
    } else if (*got != pattern(size, static_cast<unsigned>(i))) {
      failures += "stream " + std::to_string(i) + " differs\n";
    }
  }
  return failures;
}

TEST(Endpoint, ManyStreamsAtOnce) {
  // 150 streams open together; then more streams than the peer allows at
  // once, which wait for the credit that ending streams give back.
  const struct {
    int streams;
    std::size_t size;
    std::uint64_t allowed;
  } cases[] = {{150, 20'000, 256}, {40, 3'000, 4}};
  for (const auto& c : cases) {
    Runtime rt(3);
    EndpointConfig cfg;
    // In the second case 4 of the 40 streams fit at once, so the others wait in open_bi. If ended
    // streams gave no credit back, the echoes would never finish.
    cfg.max_bidi_streams = c.allowed;
    auto [server, client] = echo_pair(rt, cfg);
    Connection conn = dial(client, server.local_addr());
    EXPECT_EQ(echo_many_blocking(rt, conn, c.streams, c.size), "") << c.streams << " streams, " << c.allowed
                                                                    << " allowed";
  }
}

TEST(Endpoint, LossyPathStillDeliversEveryByte) {
  Runtime rt;
  auto [server, client] = echo_pair(rt);
  LossyShim shim(server.socket_addr(), 0.08, 0.08);
  Connection conn = dial(client, PeerAddr{server.id(), {shim.addr()}});
  expect_echo(rt, conn, pattern(3 << 20, 99));
  EXPECT_EQ(echo_many_blocking(rt, conn, 20, 10'000), "");
  // Makes sure that datagrams really were lost; without a loss the test would show nothing about
  // recovery.
  EXPECT_GT(shim.dropped(), 0u);
}

TEST(Endpoint, LoopbackPathsCarryBigDatagrams) {
  Runtime rt;
  auto [server, client] = echo_pair(rt);
  LossyShim shim(server.socket_addr(), 0, 0);
  Connection conn = dial(client, PeerAddr{server.id(), {shim.addr()}});
  expect_echo(rt, conn, pattern(2 << 20, 5));
  // The handshake's datagrams fit in 1500 bytes, as the next test relies on, so a larger one shows
  // that the connection moved to bigger datagrams afterwards.
  EXPECT_GT(shim.largest_forwarded(), 1500u);
}

TEST(Endpoint, APathThatDropsBigDatagramsFallsBackToSmallOnes) {
  // Only the handshake's datagrams fit: the first big ones vanish, and the
  // connection goes on in small ones. Without that it would stall for good
  // (the small keep-alives still get through).
  Runtime rt;
  auto [server, client] = echo_pair(rt);
  LossyShim shim(server.socket_addr(), 0, 0);
  // Set before the dial, so that no big datagram gets through at any time.
  shim.drop_larger_than(1500);
  Connection conn = dial(client, PeerAddr{server.id(), {shim.addr()}});
  auto data = pattern(2 << 20, 6);
  auto echo = asio::co_spawn(rt.executor(), echo_once(conn, data), asio::use_future);
  // A connection that kept resending big datagrams would stay open without progress, so a timeout
  // here is the sign of failure, not an error from the stream.
  ASSERT_EQ(echo.wait_for(60s), std::future_status::ready) << "the stream stalled";
  auto got = echo.get();
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(*got == data);
  EXPECT_EQ(echo_many_blocking(rt, conn, 20, 100'000), "");
  // The two checks belong together: big datagrams were tried and lost, and none slipped past the
  // limit.
  EXPECT_GT(shim.dropped(), 0u);
  EXPECT_LE(shim.largest_forwarded(), 1500u);
}

// Sends `data` on a new stream in pieces of a mebibyte, finishes it and
// waits for the sink's "ok".
asio::awaitable<std::string> send_to_sink(Connection c, std::span<const std::byte> data) {
  // `data` is a view, so the caller has to keep the bytes alive until this coroutine has ended.
  auto open = c.open_bi(asio::use_awaitable);
  auto bi = co_await std::move(open);
  if (!bi) co_return "open: " + bi.error().display();
  constexpr std::size_t kPiece = 1 << 20;
  for (std::size_t off = 0; off < data.size(); off += kPiece) {
    // The last piece may be short: for 2.5 MiB the pieces are 1 MiB, 1 MiB and 512 KiB.
    auto write = bi->send.write_all(data.subspan(off, std::min(kPiece, data.size() - off)), asio::use_awaitable);
    auto w = co_await std::move(write);
    if (!w) co_return "write at " + std::to_string(off) + ": " + w.error().display();
  }
  if (auto f = bi->send.finish(); !f) co_return "finish: " + f.error().display();
  auto read = bi->recv.read_exact(2, asio::use_awaitable);
  auto reply = co_await std::move(read);
  if (!reply) co_return "reply: " + reply.error().display();
  // Success is the text "ok" here, unlike sink(), where it is the empty string.
  co_return text_of(*reply);
}

// Echoes `data` and says "ok" if all of it came back.
asio::awaitable<std::string> echo_checked(Connection c, std::span<const std::byte> data) {
  // The echo gets its own copy of the bytes; `data` stays as it was for the comparison.
  auto got = co_await echo_once(std::move(c), {data.begin(), data.end()});
  if (!got) co_return got.error();
  co_return std::ranges::equal(*got, data) ? "ok" : "the echo differs: " + std::to_string(got->size()) + " bytes";
}

TEST(Endpoint, APathThatStopsCarryingBigDatagramsLaterFallsBackToSmallOnes) {
  // Big datagrams pass for a while (the connection has seen them
  // acknowledged), then the path drops every one while small ones still
  // get through: the stream goes on in small datagrams instead of resending
  // the same big ones for ever. One way to a sink, and an echo, where both
  // ends send big datagrams.
  for (bool echo : {false, true}) {
    SCOPED_TRACE(echo ? "echo" : "one way");
    Runtime rt(3);
    Endpoint server = bind_endpoint(rt, 1, {std::string(echo ? kEcho : kSink)});
    Endpoint client = bind_endpoint(rt, 2);
    LossyShim shim(server.socket_addr(), 0, 0);
    // In the test above the limit holds from the start; here big datagrams pass at first. The
    // checks at the end confirm that both phases took place: one over 1500 bytes was forwarded,
    // and some were dropped.
    shim.drop_larger_than(1500, 200);
    // An echo carries its bytes both ways, so 16 MiB of it moves as much as 32 MiB to the sink.
    auto data = pattern(echo ? 16 << 20 : 32 << 20, 8);
    std::future<std::string> received;
    if (echo) {
      serve_echo(server);
    } else {
      received = asio::co_spawn(rt.executor(), sink(server, data), asio::use_future);
    }
    Connection conn = dial(client, PeerAddr{server.id(), {shim.addr()}}, echo ? kEcho : kSink);
    auto sent = asio::co_spawn(rt.executor(), echo ? echo_checked(conn, data) : send_to_sink(conn, data),
                               asio::use_future);
    const bool done = sent.wait_for(180s) == std::future_status::ready;
    // The sink, too, returns only after the connection has closed, so this comes before its result
    // is read.
    conn.close(0, "");
    sent.wait();  // the close ends it, and it uses `data`
    ASSERT_TRUE(done) << "the stream stalled; the path forwarded " << shim.forwarded() << " datagrams and dropped "
                      << shim.dropped();
    EXPECT_EQ(sent.get(), "ok");
    if (!echo) EXPECT_EQ(received.get(), "");
    EXPECT_GT(shim.largest_forwarded(), 1500u);
    EXPECT_GT(shim.dropped(), 0u);
  }
}

TEST(Endpoint, VanishedPeerEndsWithinTheIdleTimeout) {
  Runtime rt;
  // After the black hole the client still sends a keep-alive every 200 ms. Those must not count as
  // signs of life when nothing comes back, or the connection would never time out.
  auto [server, client] = echo_pair(rt, quick_idle(200ms));
  LossyShim shim(server.socket_addr(), 0, 0);
  Connection conn = dial(client, PeerAddr{server.id(), {shim.addr()}});
  auto bi = conn.open_bi(asio::use_future).get();
  ASSERT_TRUE(bi);
  // One round trip first: it shows that the stream worked, so the later error comes from the cut.
  ASSERT_TRUE(bi->send.write_all(bytes_of("ping"), asio::use_future).get());
  auto pong = bi->recv.read_exact(4, asio::use_future).get();
  ASSERT_TRUE(pong);

  shim.blackhole();
  auto start = std::chrono::steady_clock::now();
  // This read is pending when the timeout strikes, so it has to be failed by the connection's end
  // and not left waiting.
  auto read = bi->recv.read_chunk(10, asio::use_future);
  ASSERT_EQ(read.wait_for(30s), std::future_status::ready);
  auto r = read.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConnErrorKind::TimedOut);
  // Far above the one-second idle timeout, to allow for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  auto w = bi->send.write_all(bytes_of("more"), asio::use_future).get();
  EXPECT_FALSE(w);
}

TEST(Endpoint, AClosingEndpointAnswersPacketsThatMissedItsClose) {
  Runtime rt;
  std::unique_ptr<LossyShim> shim;
  auto [server, client, conn, peer] = link(rt, &shim);
  auto bi = conn.open_bi(asio::use_future).get();
  ASSERT_TRUE(bi);

  shim->cut_to_client(true);
  peer.close(7, "gone");  // this close packet is lost
  // Time for the close packet to go into the cut. If it left after the path reopened, the client
  // would get it directly and the test would pass without the answer it is about.
  std::this_thread::sleep_for(20ms);
  shim->cut_to_client(false);
  // The client, unaware, sends; the closing server answers with its close.
  ASSERT_TRUE(bi->send.write_all(bytes_of("anyone?"), asio::use_future).get());
  // Nothing but the server's answer can end this quickly with code 7, since the first close never
  // arrived.
  auto closed = conn.closed(asio::use_future);
  ASSERT_EQ(closed.wait_for(20s), std::future_status::ready);
  ConnError why = closed.get();
  EXPECT_EQ(why.kind, ConnErrorKind::ClosedByPeer);
  EXPECT_EQ(why.code, 7u);
  EXPECT_EQ(why.reason, "gone");
}

TEST(Endpoint, BytesFlushedBeforeACloseReachThePeer) {
  Runtime rt;
  std::unique_ptr<LossyShim> shim;
  auto [server, client, conn, peer] = link(rt, &shim);
  auto [bi, peer_bi] = stream_pair(conn, peer, "hello");

  // The first sending of the frame is lost: only its retransmission can
  // bring it, and a close right after the write would forget it.
  shim->cut_to_client(true);
  ASSERT_TRUE(peer_bi.send.write_all(bytes_of("last words"), asio::use_future).get());
  // write_all completes when the bytes are queued; flushed() waits until the peer has acknowledged
  // them, which is why the cut holds back the one and not the other.
  auto flushed = peer_bi.send.flushed(asio::use_future);
  EXPECT_EQ(flushed.wait_for(300ms), std::future_status::timeout) << "nothing was acknowledged yet";
  shim->cut_to_client(false);
  ASSERT_EQ(flushed.wait_for(20s), std::future_status::ready);
  auto f = flushed.get();
  EXPECT_TRUE(f) << f.error().display();

  // What can no longer be acknowledged fails the wait when the connection
  // closes, rather than holding it forever.
  shim->cut_to_client(true);
  ASSERT_TRUE(peer_bi.send.write_all(bytes_of("unheard"), asio::use_future).get());
  auto unheard = peer_bi.send.flushed(asio::use_future);
  peer.close(5, "done");
  ASSERT_EQ(unheard.wait_for(20s), std::future_status::ready);
  auto u = unheard.get();
  ASSERT_FALSE(u);
  // The writer's own side closed, so the wait fails with the local kind.
  EXPECT_EQ(u.error().kind, ConnErrorKind::ClosedLocally);

  // The path to the client is still cut, so it has not heard of the close and reads the 10 bytes
  // that arrived earlier.
  auto got = bi.recv.read_exact(10, asio::use_future).get();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(text_of(*got), "last words");
}

TEST(Endpoint, HandshakeWithASilentPeerTimesOut) {
  Runtime rt;
  EndpointConfig cfg;
  cfg.handshake_timeout = 1s;
  Endpoint client = bind_endpoint(rt, 2, {}, cfg);
  // Lends its id to the dial and gets no datagram of it.
  Endpoint other = bind_endpoint(rt, 3);
  // Keeping the port bound matters: datagrams to a closed port can draw an error from the system,
  // and the dial could then fail before its handshake timeout.
  auto silent = platform::UdpSocket::bind(testing::loopback());  // takes datagrams, never answers
  ASSERT_TRUE(silent);
  auto r = client.connect(PeerAddr{other.id(), {silent->local_addr()}}, std::string(kEcho), asio::use_future);
  ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
  auto c = r.get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display(), "connect failed: handshake timed out");
}

// An address lists every IP the peer may be reached at; one that is dead or
// answers with another key must not cost the dial the others.
TEST(Endpoint, ADialTriesEveryAddressOfThePeer) {
  Runtime rt;
  EndpointConfig slow;
  slow.handshake_timeout = 120s;  // a dial stuck on the dead address would not end within the wait below
  Endpoint server = bind_endpoint(rt, 1, {std::string(kEcho)});
  Endpoint client = bind_endpoint(rt, 2, {}, slow);
  // Its handshake succeeds up to the key check, so it stands for an address that has passed to
  // another peer.
  Endpoint impostor = bind_endpoint(rt, 4, {std::string(kEcho)});  // another key
  serve_echo(server);
  serve_echo(impostor);
  auto silent = platform::UdpSocket::bind(testing::loopback());  // takes datagrams, never answers
  ASSERT_TRUE(silent);
  const platform::SocketAddr dead = silent->local_addr();
  const platform::SocketAddr live = server.socket_addr();
  const platform::SocketAddr other_key = impostor.socket_addr();

  const struct {
    std::string name;
    std::vector<TransportAddr> addrs;
  } cases[] = {
      {"dead first", {dead, live}},
      {"another key first", {other_key, live}},
      {"live between", {other_key, live, dead}},
  };
  for (const auto& c : cases) {
    auto r = client.connect(PeerAddr{server.id(), c.addrs}, std::string(kEcho), asio::use_future);
    // Sixty seconds is half the handshake timeout, so a dial that ends in time did not sit out the
    // dead address.
    ASSERT_EQ(r.wait_for(60s), std::future_status::ready) << c.name;
    auto conn = r.get();
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().display();
    // The handshake alone would not tell which address won; this does.
    EXPECT_EQ(conn->remote_address(), live) << c.name;
    expect_echo(rt, *conn, bytes_of("through " + c.name));
  }
}

TEST(Endpoint, ADialOfSeveralAddressesReportsTheFirstAddresssFailure) {
  Runtime rt;
  EndpointConfig quick;
  quick.handshake_timeout = 1s;
  Endpoint client = bind_endpoint(rt, 2, {}, quick);
  Endpoint server = bind_endpoint(rt, 1, {std::string(kEcho)});
  Endpoint impostor = bind_endpoint(rt, 4, {std::string(kEcho)});
  serve_echo(impostor);
  auto silent = platform::UdpSocket::bind(testing::loopback());
  ASSERT_TRUE(silent);
  // The impostor's wrong key should show at once, the silent address after a second. The error
  // returned is that of the address listed first, even though the other attempt fails later.
  auto r = client.connect(PeerAddr{server.id(), {impostor.socket_addr(), silent->local_addr()}}, std::string(kEcho),
                          asio::use_future);
  ASSERT_EQ(r.wait_for(60s), std::future_status::ready);
  auto conn = r.get();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().display(), "connect failed: peer key mismatch: dialed " + server.id().to_hex() +
                                        ", reached " + impostor.id().to_hex());
}

TEST(Endpoint, KeepAliveHoldsAnIdleConnectionOpen) {
  Runtime rt;
  // At 250 ms, about four keep-alives fall within each one-second idle timeout, so a late one does
  // no harm.
  auto [server, client] = echo_pair(rt, quick_idle(250ms));
  Connection conn = dial(client, server.local_addr());
  // Two and a half idle timeouts.
  std::this_thread::sleep_for(2500ms);  // well past the idle timeout, with nothing to say
  EXPECT_FALSE(conn.close_reason());
  expect_echo(rt, conn, bytes_of("still open"));
}

TEST(Endpoint, GarbageDatagramsAreIgnored) {
  Runtime rt;
  auto [server, client] = echo_pair(rt);
  auto junk_sock = platform::UdpSocket::bind(testing::loopback());
  ASSERT_TRUE(junk_sock);
  for (std::size_t i = 0; i < 300; ++i) {
    // The lengths spread from 1 to 1500 bytes: i = 0 gives 1, i = 1 gives 38, and i = 41 wraps
    // round to 18. They are never 0, so junk[0] exists.
    auto junk = pattern(1 + (i * 37) % 1500, static_cast<unsigned>(i));
    // Two in three get a first byte that passes for a QUIC header, so they get further into the
    // packet handling than plain noise would.
    if (i % 3 == 0) junk[0] = std::byte{0xc3};  // long header, Initial
    if (i % 3 == 1) junk[0] = std::byte{0x43};  // short header
    (void)junk_sock->send(server.socket_addr(), junk, junk.size());
  }
  // The dial comes after the junk, so the server has to be still accepting, not merely alive.
  expect_echo(rt, dial(client, server.local_addr()), bytes_of("unharmed"));
}

TEST(Endpoint, CancelledReadsLeaveTheStreamWhole) {
  Runtime rt(1);  // cancellation is emitted from the thread that runs the handlers
  auto [server, client, conn, peer_conn] = link(rt);
  auto [bi, peer] = stream_pair(conn, peer_conn, "abc");

  // A read_exact that got part of its bytes gives them back when cancelled.
  asio::cancellation_signal signal;
  std::promise<detail::ReadResult> done;
  // Asks for 5 bytes while "abc" is all that was sent, so the read stays pending with 3 in hand.
  peer.recv.read_exact(5, asio::bind_cancellation_slot(signal.slot(), [&](detail::ReadResult r) {
                          done.set_value(std::move(r));
                        }));
  std::this_thread::sleep_for(100ms);  // let "abc" arrive into the pending read
  // A cancellation signal is not thread-safe. Emitting it on the runtime's single thread keeps it
  // from running alongside the handlers that use the slot.
  asio::post(rt.executor(), [&] { signal.emit(asio::cancellation_type::terminal); });
  auto r = done.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConnErrorKind::Cancelled);

  ASSERT_TRUE(bi.send.write_all(bytes_of("de"), asio::use_future).get());
  // Had the cancelled read kept its 3 bytes, "de" alone could not complete this read of 5.
  auto whole = peer.recv.read_exact(5, asio::use_future).get();
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(text_of(*whole), "abcde");
}

TEST(Endpoint, ACancelledWriteTakesBackWhatTheTransportHasNotTaken) {
  // The peer reads nothing at first: its stream credit (1 MiB) holds the
  // writer back.
  constexpr std::size_t kMiB = 1 << 20;
  // A write completes once no more than 512 KiB is left waiting. In the first case `before`
  // overshoots the 1 MiB credit by 400 KiB and still completes; 200 KiB more makes 600 KiB, so
  // that write waits. None of it can have left, because 400 KiB stand in front of it.
  const struct Case {
    std::string_view what;
    std::size_t before;     // written and completed first
    std::size_t withdrawn;  // the write that is cancelled
    bool taken_whole;       // nothing of it can have left
    bool cancel_after_completion;
  } cases[] = {
      {"queued behind the credit", kMiB + 400 * 1024, 200 * 1024, true, false},
      {"partly within the credit", 256 * 1024, 4 * kMiB, false, false},
      {"cancelled after it completed", 1024, 1024, false, true},
  };
  // In the second case about 768 KiB of credit remain after `before`, so part of the 4 MiB leaves
  // and the rest waits. In the third the write completes before the cancellation.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Runtime rt(1);  // cancellation is emitted from the thread that runs the handlers
    auto [server, client, conn, peer_conn] = link(rt);
    auto [bi, peer] = stream_pair(conn, peer_conn, "first");
    const auto before = pattern(c.before, 3);
    ASSERT_TRUE(bi.send.write_all(before, asio::use_future).get());
    // Counts from the start of the stream, so it includes the 5 bytes of "first" as well as
    // `before`.
    const std::uint64_t start = bi.send.queued();

    asio::cancellation_signal signal;
    std::promise<detail::WriteResult> done;
    auto done_future = done.get_future();
    const auto withdrawn = pattern(c.withdrawn, 4);
    bi.send.write_or_withdraw(withdrawn, asio::bind_cancellation_slot(signal.slot(), [&](detail::WriteResult r) {
                                done.set_value(std::move(r));
                              }));
    if (c.cancel_after_completion) {
      ASSERT_EQ(done_future.wait_for(20s), std::future_status::ready);
    } else {
      EXPECT_EQ(done_future.wait_for(300ms), std::future_status::timeout) << "the credit holds the write back";
    }
    // In the third case the handler has already run, so the signal has no write left to withdraw.
    asio::post(rt.executor(), [&] { signal.emit(asio::cancellation_type::terminal); });
    auto r = done_future.get();
    const std::uint64_t end = bi.send.queued();
    if (c.cancel_after_completion) {
      EXPECT_TRUE(r);
      EXPECT_EQ(end, start + c.withdrawn) << "nothing is taken back once the write completed";
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ConnErrorKind::Cancelled);
      // How much had left in the second case depends on timing, so the check is just that some of
      // it was taken back.
      EXPECT_LT(end, start + c.withdrawn);
      if (c.taken_whole) EXPECT_EQ(end, start);
    }

    // The stream ends after what stayed queued, even what was still waiting
    // for credit when the reset was asked for; later writes fail at once.
    bi.send.reset_after_queued(9);
    auto later = bi.send.write_all(bytes_of("later"), asio::use_future).get();
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().kind, ConnErrorKind::Finished);
    // Reading gives the sender credit again, which is what lets bytes still queued at the time of
    // the reset leave at all.
    auto got = peer.recv.read_exact(static_cast<std::size_t>(end), asio::use_future).get();
    ASSERT_TRUE(got) << got.error().display();
    auto want = bytes_of("first");
    want.insert(want.end(), before.begin(), before.end());
    // What stayed queued is a prefix of the withdrawn write: nothing in the first case, all 1024
    // bytes in the third.
    want.insert(want.end(), withdrawn.begin(), withdrawn.begin() + static_cast<std::ptrdiff_t>(end - start));
    EXPECT_TRUE(*got == want);
    // The reset is seen only after the last queued byte, with the code given to
    // reset_after_queued.
    auto after = peer.recv.read_chunk(64 * 1024, asio::use_future).get();
    ASSERT_FALSE(after) << after->size() << " bytes more";
    EXPECT_EQ(after.error().kind, ConnErrorKind::StreamReset);
    EXPECT_EQ(after.error().code, 9u);
  }
}

// Takes every stream the peer opens, once told to, and keeps it unread
// under its id.
struct StreamTaker {
  // Guards `streams`, which the accepting coroutine fills and the test thread empties.
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::int64_t, BiStream> streams;

  // Waits up to 20 seconds for the stream and hands it over. It leaves the map, so asking for the
  // same id again would time out; nullopt means that it never came. Streams not asked for stay in
  // the map, which keeps their handles alive.
  std::optional<BiStream> take(std::int64_t id) {
    std::unique_lock lock(mu);
    if (!changed.wait_for(lock, 20s, [&] { return streams.contains(id); })) return std::nullopt;
    auto bi = std::move(streams.at(id));
    streams.erase(id);
    return bi;
  }
};

// Runs until accept_bi fails at the end of the connection. It is spawned detached and may outlive
// the test's body, so it shares ownership of the taker.
asio::awaitable<void> take_streams(Connection c, std::shared_ptr<StreamTaker> taker) {
  for (;;) {
    auto accept = c.accept_bi(asio::use_awaitable);
    auto bi = co_await std::move(accept);
    if (!bi) co_return;
    // Held to the end of this turn, with no co_await in between: a coroutine resumed on another
    // thread would unlock a mutex it had not locked there.
    std::lock_guard lock(taker->mu);
    taker->streams.emplace(bi->recv.id(), std::move(*bi));
    taker->changed.notify_all();
  }
}

TEST(Endpoint, AStreamNobodyReadsHoldsBackOnlyItself) {
  // Each stream may have 1 MiB waiting unread at the peer; the connection
  // 4 MiB in flight. A write completes once all but 512 KiB of it left.
  constexpr std::size_t kMiB = 1 << 20;
  // The stream's 1 MiB window plus the 512 KiB that may stay behind: such a write completes just
  // when the window is full.
  constexpr std::size_t kFill = kMiB + 512 * 1024;
  constexpr std::size_t kStreams = 8;
  EndpointConfig cfg;
  // Room for four full stream windows, which is why the fifth stream is the one that waits.
  cfg.conn_window = 4 * kMiB;
  Runtime rt;
  Endpoint server = bind_endpoint(rt, 1, {std::string(kEcho)}, cfg);
  Endpoint client = bind_endpoint(rt, 2, {}, cfg);
  auto accepted = server.accept(asio::use_future);
  Connection conn = dial(client, server.local_addr());
  auto peer = accepted.get();
  ASSERT_TRUE(peer) << peer.error().display();

  // Streams the peer has not taken are held to the connection's window:
  // four fill it, the fifth waits.
  std::vector<BiStream> mine;
  std::vector<std::future<detail::WriteResult>> fills;
  // Opens a stream and starts its write without waiting for it. The seed is the stream's index,
  // from which the last loop makes the expected bytes again.
  auto fill_next = [&] {
    auto bi = conn.open_bi(asio::use_future).get();
    if (!bi) throw std::runtime_error(bi.error().display());
    fills.push_back(bi->send.write_all(pattern(kFill, static_cast<unsigned>(mine.size())), asio::use_future));
    mine.push_back(std::move(*bi));
  };
  for (std::size_t k = 0; k < 4; ++k) {
    fill_next();
    ASSERT_EQ(fills.back().wait_for(20s), std::future_status::ready) << "stream " << k;
    ASSERT_TRUE(fills.back().get());
  }
  fill_next();
  EXPECT_EQ(fills.back().wait_for(300ms), std::future_status::timeout) << "an untaken stream passed the window";

  // Once taken, and read by nobody, each holds its own window only.
  auto taker = std::make_shared<StreamTaker>();
  asio::co_spawn(rt.executor(), take_streams(*peer, taker), asio::detached);
  while (mine.size() < kStreams) fill_next();
  // Starts at 4 because get() has already used up the first four futures.
  for (std::size_t k = 4; k < kStreams; ++k) {
    ASSERT_EQ(fills[k].wait_for(20s), std::future_status::ready) << "stream " << k << " held back by the others";
    ASSERT_TRUE(fills[k].get());
  }

  // A new stream carries 8 MiB while they wait.
  auto fresh = conn.open_bi(asio::use_future).get();
  ASSERT_TRUE(fresh);
  const auto big = pattern(8 * kMiB, 99);
  // 8 MiB is more than the stream's window and the connection's together, so the writes go on only
  // while the other side reads; hence a thread of their own.
  auto sent = std::async(std::launch::async, [&] {
    for (std::size_t off = 0; off < big.size(); off += kMiB) {
      auto w = fresh->send.write_all(std::span(big).subspan(off, kMiB), asio::use_future).get();
      if (!w) return false;
    }
    return true;
  });
  // The first bytes announce the stream, so this can wait for it only after the writer has
  // started.
  auto fresh_peer = taker->take(fresh->send.id());
  ASSERT_TRUE(fresh_peer) << "the new stream never reached the peer";
  auto got = fresh_peer->recv.read_exact(big.size(), asio::use_future).get();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(*got == big);
  EXPECT_TRUE(sent.get());

  // The unread ones still hold their writers back; read, every byte is
  // there in order.
  const auto more = pattern(64 * 1024, 50);
  // Stream 0 already has 512 KiB waiting behind its window. Another 64 KiB makes 576 KiB, more
  // than a write may leave behind.
  auto held = mine[0].send.write_all(more, asio::use_future);
  EXPECT_EQ(held.wait_for(300ms), std::future_status::timeout) << "an unread stream took more than its window";
  for (std::size_t k = 0; k < kStreams; ++k) {
    auto theirs = taker->take(mine[k].send.id());
    ASSERT_TRUE(theirs) << "stream " << k;
    auto want = pattern(kFill, static_cast<unsigned>(k));
    // Stream 0 also carries the held write, which follows its fill in order.
    if (k == 0) want.insert(want.end(), more.begin(), more.end());
    auto read = theirs->recv.read_exact(want.size(), asio::use_future).get();
    ASSERT_TRUE(read) << "stream " << k << ": " << read.error().display();
    EXPECT_TRUE(*read == want) << "stream " << k;
  }
  // Reading stream 0 gave it new credit, so the write that was held has completed.
  EXPECT_TRUE(held.get());
  conn.close(0, "");
}

// A server with `cfg` and a client with the defaults, and the connection
// between them from both sides.
struct DialedIn {
  // Returns once both sides have the connection, and throws if either fails. The connections are
  // optionals because they do not exist until the body has dialed.
  DialedIn(Runtime& rt, const EndpointConfig& cfg, const EndpointConfig& client_cfg = {})
      : server(bind_endpoint(rt, 1, {std::string(kEcho)}, cfg)), client(bind_endpoint(rt, 2, {}, client_cfg)) {
    auto accepted = server.accept(asio::use_future);
    conn = dial(client, server.local_addr());
    auto in = accepted.get();
    if (!in) throw std::runtime_error(in.error().display());
    peer = std::move(*in);
  }
  Endpoint server;
  Endpoint client;
  std::optional<Connection> conn;
  std::optional<Connection> peer;
};

TEST(Endpoint, AnIncomingConnectionHoldsLittleUntilItsLimitsAreRaised) {
  // Until the server raises them, a dialer has one stream and 128 KiB for
  // the connection; then a member's.
  constexpr std::size_t kKiB = 1024;
  EndpointConfig cfg;
  cfg.incoming_conn_window = 128 * kKiB;
  cfg.incoming_bidi_streams = 1;
  Runtime rt;
  DialedIn d(rt, cfg);
  Connection& conn = *d.conn;
  auto& peer = d.peer;

  auto first = conn.open_bi(asio::use_future).get();
  ASSERT_TRUE(first);
  // Twice the connection's window, yet write_all completes, as up to 512 KiB may stay queued. The
  // test therefore watches flushed(), which needs all of it acknowledged.
  const auto data = pattern(256 * kKiB, 1);
  ASSERT_TRUE(first->send.write_all(data, asio::use_future).get());
  auto flushed = first->send.flushed(asio::use_future);
  auto second = conn.open_bi(asio::use_future);
  EXPECT_EQ(flushed.wait_for(300ms), std::future_status::timeout) << "past the connection's window before the raise";
  // One millisecond is enough: the wait before it already gave the stream 300.
  EXPECT_EQ(second.wait_for(1ms), std::future_status::timeout) << "a second stream before the raise";

  peer->raise_limits();
  // Nothing has been read yet, so it is the raise and not returned credit that lets the stream
  // open and the bytes through.
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready) << "no second stream after the raise";
  ASSERT_EQ(flushed.wait_for(20s), std::future_status::ready) << "the window did not grow with the raise";
  EXPECT_TRUE(flushed.get());
  auto theirs = peer->accept_bi(asio::use_future).get();
  ASSERT_TRUE(theirs);
  auto got = theirs->recv.read_exact(data.size(), asio::use_future).get();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(*got == data);
  conn.close(0, "");
}

TEST(Endpoint, StreamsNobodyReadsHoldNoMoreThanTheBudget) {
  // A budget of 1 MiB for 8 streams of 2 MiB that nobody reads: each
  // holds the window it started with and no more; a new stream still
  // gets its window; read, every byte arrives in order (the windows grow
  // back as bytes are read), and once the streams are gone they hold
  // nothing.
  constexpr std::size_t kMiB = 1 << 20;
  constexpr std::size_t kStreams = 8;
  // Kept by the test as well as by the server's configuration, so that it can be read after the
  // connection has gone.
  auto budget = std::make_shared<RecvBudget>(kMiB);
  EndpointConfig cfg;
  cfg.recv_budget = budget;
  Runtime rt;
  DialedIn d(rt, cfg);
  Connection& conn = *d.conn;
  auto& peer = d.peer;
  auto taker = std::make_shared<StreamTaker>();
  asio::co_spawn(rt.executor(), take_streams(*peer, taker), asio::detached);

  std::vector<BiStream> mine;
  std::vector<std::future<detail::WriteResult>> writes;
  for (std::size_t k = 0; k < kStreams; ++k) {
    auto bi = conn.open_bi(asio::use_future).get();
    ASSERT_TRUE(bi);
    writes.push_back(bi->send.write_all(pattern(2 * kMiB, static_cast<unsigned>(k)), asio::use_future));
    mine.push_back(std::move(*bi));
  }
  std::vector<BiStream> theirs;
  for (std::size_t k = 0; k < kStreams; ++k) {
    auto bi = taker->take(mine[k].send.id());
    ASSERT_TRUE(bi) << "stream " << k;
    theirs.push_back(std::move(*bi));
  }
  auto fresh = conn.open_bi(asio::use_future).get();
  ASSERT_TRUE(fresh);
  const auto first = pattern(64 * 1024, 99);
  ASSERT_TRUE(fresh->send.write_all(first, asio::use_future).get());
  // Acknowledgement shows that the bytes arrived; the completed write would show just that they
  // were queued.
  auto fresh_in = fresh->send.flushed(asio::use_future);
  ASSERT_EQ(fresh_in.wait_for(20s), std::future_status::ready) << "a new stream did not get its first window";
  EXPECT_TRUE(fresh_in.get());
  // Nine windows, for the eight streams and the new one. That may be above the budget's limit,
  // since a first window is given whatever is used; the budget holds back growth.
  EXPECT_LE(budget->used(), (kStreams + 1) * EndpointConfig{}.stream_window);
  // With a window of 1 MiB, half of each 2 MiB write is still queued, more than the 512 KiB at
  // which a write completes.
  for (auto& w : writes) EXPECT_EQ(w.wait_for(1ms), std::future_status::timeout) << "a stream grew past its window";

  // One stream after another: the bytes read from it make room for its own second half, while the
  // later streams stay full.
  for (std::size_t k = 0; k < kStreams; ++k) {
    auto got = theirs[k].recv.read_exact(2 * kMiB, asio::use_future).get();
    ASSERT_TRUE(got) << "stream " << k << ": " << got.error().display();
    EXPECT_TRUE(*got == pattern(2 * kMiB, static_cast<unsigned>(k))) << "stream " << k;
    ASSERT_TRUE(writes[k].get()) << "stream " << k;
    ASSERT_TRUE(mine[k].send.finish());
    // Reading the end as well lets the stream finish in this direction before its handle is
    // dropped.
    auto end = theirs[k].recv.read_chunk(1, asio::use_future).get();
    ASSERT_TRUE(end && end->empty()) << "stream " << k;
  }
  auto fresh_theirs = taker->take(fresh->send.id());
  ASSERT_TRUE(fresh_theirs);
  auto got_first = fresh_theirs->recv.read_exact(first.size(), asio::use_future).get();
  ASSERT_TRUE(got_first);
  EXPECT_TRUE(*got_first == first);
  mine.clear();
  theirs.clear();
  conn.close(0, "");
  // The bytes may come back some time after close() returns, so the count is polled up to a
  // deadline.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (budget->used() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(budget->used(), 0u) << "bytes still held once the streams are gone";
}

// A server whose streams start with 64 KiB and grow from a budget of
// 1 MiB, whose dialers it takes at once.
EndpointConfig first_window_config(const std::shared_ptr<RecvBudget>& budget) {
  EndpointConfig cfg;
  cfg.recv_budget = budget;
  cfg.first_stream_window = 64 * 1024;
  // Twice a stream's first window, and one stream, until raise_limits() is called.
  cfg.incoming_conn_window = 128 * 1024;
  cfg.incoming_bidi_streams = 1;
  return cfg;
}

TEST(Endpoint, AStreamGrowsFromItsFirstWindowAtOnce) {
  // Both ends announce 64 KiB a stream; a stream either side opens is
  // widened from the budget at once, and 4 MiB go through each way.
  constexpr std::size_t kMiB = 1 << 20;
  auto budget = std::make_shared<RecvBudget>(4 * kMiB);
  auto cfg = first_window_config(budget);
  Runtime rt;
  // The same configuration, and so the same budget, at both ends: the two directions draw on one
  // limit of 4 MiB.
  DialedIn d(rt, cfg, cfg);
  d.peer->raise_limits();
  auto taker = std::make_shared<StreamTaker>();
  asio::co_spawn(rt.executor(), take_streams(*d.peer, taker), asio::detached);
  auto bi = d.conn->open_bi(asio::use_future).get();
  ASSERT_TRUE(bi);
  const auto there = pattern(4 * kMiB, 3);
  const auto back = pattern(4 * kMiB, 4);
  // Neither write is waited for until the reads are done: 4 MiB is far more than the first window,
  // so it could not complete unread.
  auto sent = bi->send.write_all(there, asio::use_future);
  auto theirs = taker->take(bi->send.id());
  ASSERT_TRUE(theirs);
  auto sent_back = theirs->send.write_all(back, asio::use_future);
  auto got = theirs->recv.read_exact(there.size(), asio::use_future).get();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(*got == there);
  auto got_back = bi->recv.read_exact(back.size(), asio::use_future).get();
  ASSERT_TRUE(got_back) << got_back.error().display();
  EXPECT_TRUE(*got_back == back);
  EXPECT_TRUE(sent.get());
  EXPECT_TRUE(sent_back.get());
  d.conn->close(0, "");
}

TEST(Endpoint, TheStreamsPeersMayOpenAreGrantedFromTheBudget) {
  // A budget of 1 MiB holds the first windows of 16 streams: the first
  // dialer taken may open those and the one it had before, the second
  // only the one; once the first has two fewer, one of them may open
  // another.
  constexpr std::size_t kMiB = 1 << 20;
  // 1 MiB divided by 64 KiB is 16 grants.
  auto budget = std::make_shared<RecvBudget>(kMiB);
  auto cfg = first_window_config(budget);
  Runtime rt;
  Endpoint server = bind_endpoint(rt, 1, {std::string(kEcho)}, cfg);
  Endpoint client = bind_endpoint(rt, 2, {}, {});
  std::vector<Connection> conns, peers;
  for (int i = 0; i < 2; ++i) {
    auto accepted = server.accept(asio::use_future);
    conns.push_back(dial(client, server.local_addr()));
    auto in = accepted.get();
    ASSERT_TRUE(in) << in.error().display();
    peers.push_back(std::move(*in));
    // Raised before the second dial, so the first dialer takes all 16 grants and the second finds
    // none left.
    peers.back().raise_limits();
  }
  auto taker = std::make_shared<StreamTaker>();
  asio::co_spawn(rt.executor(), take_streams(peers[0], taker), asio::detached);
  asio::co_spawn(rt.executor(), take_streams(peers[1], taker), asio::detached);

  // Each stream says a word, so that the server has it.
  auto open_and_say = [&](Connection& c) -> std::optional<BiStream> {
    auto bi = c.open_bi(asio::use_future);
    if (bi.wait_for(10s) != std::future_status::ready) return std::nullopt;
    auto got = bi.get();
    if (!got || !got->send.write_all(pattern(16, 1), asio::use_future).get()) return std::nullopt;
    return std::move(*got);
  };
  std::vector<BiStream> first;
  // The 16 streams granted from the budget and the one allowed before the raise.
  for (int k = 0; k < 17; ++k) {
    auto bi = open_and_say(conns[0]);
    ASSERT_TRUE(bi) << "stream " << k << " of the first dialer";
    first.push_back(std::move(*bi));
  }
  auto one = open_and_say(conns[1]);
  ASSERT_TRUE(one) << "the stream the second dialer had before it was taken";
  auto more_first = conns[0].open_bi(asio::use_future);
  auto more_second = conns[1].open_bi(asio::use_future);
  EXPECT_EQ(more_first.wait_for(300ms), std::future_status::timeout) << "a stream beyond the budget's";
  EXPECT_EQ(more_second.wait_for(1ms), std::future_status::timeout) << "a stream beyond the budget's";
  // 16 grants of 64 KiB. The single stream each dialer started with is not counted here.
  EXPECT_EQ(budget->streams_held(), kMiB);

  // Two of the first dialer's streams end both ways: the one it had
  // outside the budget, then one of the budget's.
  for (int k : {5, 6}) {
    auto theirs = taker->take(first[k].send.id());
    ASSERT_TRUE(theirs);
    // A QUIC stream is over when both directions are, so each side finishes its half and reads the
    // other's: 16 bytes from open_and_say one way, nothing but the end the other way.
    ASSERT_TRUE(first[k].send.finish());
    ASSERT_TRUE(theirs->send.finish());
    auto end = theirs->recv.read_exact(16, asio::use_future).get();
    ASSERT_TRUE(end);
    auto mine_end = first[k].recv.read_chunk(1, asio::use_future).get();
    ASSERT_TRUE(mine_end && mine_end->empty());
  }
  // Either dialer may get the freed grant, so both opens are waited for in turn and one success is
  // enough.
  auto freed = std::async(std::launch::async, [&] {
    return more_first.wait_for(20s) == std::future_status::ready || more_second.wait_for(20s) == std::future_status::ready;
  });
  EXPECT_TRUE(freed.get()) << "the closed stream's grant did not come back";
  for (auto& c : conns) c.close(0, "");
}

TEST(Endpoint, BindFailureIsReported) {
  Runtime rt;
  Endpoint first = bind_endpoint(rt, 1);
  EndpointConfig cfg;
  cfg.discovery = std::shared_ptr<Discovery>();
  auto key = testing::secret(2);
  // `first` still holds this port, so the second bind has to fail.
  auto second = Endpoint::bind(rt.executor(), key, first.socket_addr(), cfg);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, EndpointError::Kind::Bind);
  // The end of the text is Linux's wording and number for an address in use, so this check holds
  // on that platform.
  EXPECT_EQ(second.error().display(), "endpoint bind failed: bind " + first.socket_addr().to_string() +
                                          ": Address already in use (os error 98)");
}

TEST(Endpoint, AClosedEndpointLetsGoOfItsPort) {
  Runtime rt;
  Endpoint first = bind_endpoint(rt, 1);
  auto addr = first.socket_addr();
  first.close(0, "");
  // The handle outlives the close, and a dial through it gets an error instead of waiting.
  auto dial_after = first.connect(PeerAddr{first.id(), {addr}}, std::string(kEcho), asio::use_future).get();
  ASSERT_FALSE(dial_after);
  EXPECT_EQ(dial_after.error().display(), "connect failed: endpoint closed");
  EndpointConfig cfg;
  cfg.discovery = std::shared_ptr<Discovery>();
  auto key = testing::secret(1);
  // `first` is still in scope, so it was close() and not the destructor that released the port.
  auto again = Endpoint::bind(rt.executor(), key, addr, cfg);
  EXPECT_TRUE(again) << again.error().display();
}

TEST(EndpointHelpers, IdentityAndAddresses) {
  Runtime rt;
  std::array<std::byte, 32> zero{};
  EndpointConfig none;
  none.alpns = {std::string(kEcho)};
  none.discovery = std::shared_ptr<Discovery>();
  auto server = Endpoint::bind(rt.executor(), zero, testing::loopback(), none);
  ASSERT_TRUE(server);
  // The ed25519 public key of the all-zero secret.
  EXPECT_EQ(endpoint_id_hex(*server), "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29");
  // The hex text, the key object and the raw id bytes have to be the same key in three forms.
  EXPECT_EQ(proto::public_key_hex(endpoint_public_key(*server)), endpoint_id_hex(*server));
  EXPECT_EQ(endpoint_public_key(*server).to_bytes(), server->id().bytes);
  EXPECT_EQ(endpoint_local_addr(*server), (PeerAddr{server->id(), {server->socket_addr()}}));

  Endpoint client = bind_endpoint(rt, 2);
  serve_echo(*server);
  auto conn = connect_alpn(client, endpoint_local_addr(*server), kEcho, asio::use_future).get();
  ASSERT_TRUE(conn);
  // The client's view of the connection names the same id and the same single address as the
  // server gives for itself.
  EXPECT_EQ(endpoint_addr_snapshot(*conn), endpoint_local_addr(*server));

  // The one path has its flag set and is left out, so the result names the peer without an
  // address.
  auto left = addr_from_paths(server->id(), {PathInfo{server->socket_addr(), true}});
  EXPECT_EQ(left, (PeerAddr{server->id(), {}}));
}

}  // namespace
}  // namespace orv::net

