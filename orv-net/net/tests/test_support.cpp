/*
 * Supplies what the network tests run on: I/O threads, endpoints on the loopback address, test
 * data, an echo service and two UDP relays. serve_echo starts a chain of coroutines, one accepting
 * connections, one per connection and one per stream, and echo_once drives the other end.
 * LossyShim and HalfOpenRelay stand between client and server, each with its own socket and
 * thread, and learn the client's address from what it sends. Their destructors, like that of
 * Runtime, stop the threads and join them.
 */
#include "test_support.hpp"

#include <cstdlib>
#include <optional>
#include <random>
#include <set>

#include <poll.h>
#include <stdexcept>

#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>

#include "orv-platform/thread.hpp"

namespace orv::net::testing {

// The work guard exists before the threads start, so run() does not return while there is nothing
// to do yet.
Runtime::Runtime(int threads) : work_(ioc_.get_executor()) {
  for (int i = 0; i < threads; ++i) {
    threads_.push_back(platform::spawn_thread("test-io", [this] { ioc_.run(); }));
  }
}

Runtime::~Runtime() {
  // Dropping the guard alone would leave run() waiting for pending operations; stop() makes it
  // return at once, so that the joins can finish.
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_) t.join();
}

std::array<std::byte, 32> secret(unsigned char seed) {
  std::array<std::byte, 32> s{};
  // Values wrap at 256: seed 2 gives 62, 63 and so on. As 31 is odd, two different seeds never
  // share a first byte, so their secrets differ.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::byte>(seed * 31 + i);
  return s;
}

platform::SocketAddr loopback(unsigned short port, std::string_view ip) {
  // The parse result is used unchecked, so ip must be an address that forms a valid socket address
  // with ":port" behind it.
  return *platform::SocketAddr::parse(std::string(ip) + ":" + std::to_string(port));
}

Endpoint bind_endpoint(Runtime& rt, unsigned char seed, std::vector<std::string> alpns, EndpointConfig config,
                       std::string_view ip) {
  config.alpns = std::move(alpns);
  // An unset discovery is filled with an explicit null pointer, while one the caller has set is
  // kept.
  if (!config.discovery) config.discovery = std::shared_ptr<Discovery>();
  auto key = secret(seed);
  // Port 0 lets the system pick a free port, so several endpoints and test runs do not collide.
  auto ep = Endpoint::bind(rt.executor(), key, loopback(0, ip), std::move(config));
  if (!ep) throw std::runtime_error(ep.error().display());
  return std::move(*ep);
}

// The same seed and length give the same bytes, so a receiver's data can be checked without
// sending a copy along. The top byte of each step is used because the low bits of such a generator
// repeat after short periods. Seed 0 starts from x = 1 and yields 60 first.
std::vector<std::byte> pattern(std::size_t n, unsigned seed) {
  std::vector<std::byte> out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::byte>(x >> 24);
  }
  return out;
}

std::vector<std::byte> bytes_of(std::string_view s) {
  auto b = std::as_bytes(std::span(s.data(), s.size()));
  return {b.begin(), b.end()};
}

std::string text_of(const std::vector<std::byte>& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orv-net-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so it needs a writable string, and path_
  // is taken after the call.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace orv::net::testing

namespace orv::net::testing {

namespace {

// Takes the stream by value so that the detached coroutine owns it for as long as it runs.
asio::awaitable<void> echo_stream(BiStream bi) {
  for (;;) {
    auto read = bi.recv.read_chunk(65536, asio::use_awaitable);
    auto chunk = co_await std::move(read);
    // An empty chunk marks the end of the stream. It leads to finish(), which tells the peer that
    // the echo is complete, while a failed write returns without it.
    if (!chunk || chunk->empty()) break;
    auto write = bi.send.write_all(std::move(*chunk), asio::use_awaitable);
    auto w = co_await std::move(write);
    if (!w) co_return;
  }
  (void)bi.send.finish();
}

asio::awaitable<void> echo_conn(Connection c) {
  for (;;) {
    auto accept = c.accept_bi(asio::use_awaitable);
    auto bi = co_await std::move(accept);
    if (!bi) co_return;
    auto ex = co_await asio::this_coro::executor;
    // Each stream gets its own coroutine, so a slow one does not keep the connection from
    // accepting others.
    asio::co_spawn(ex, echo_stream(std::move(*bi)), asio::detached);
  }
}

asio::awaitable<void> echo_server(Endpoint ep) {
  for (;;) {
    auto accept = ep.accept(asio::use_awaitable);
    auto c = co_await std::move(accept);
    if (!c) co_return;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, echo_conn(std::move(*c)), asio::detached);
  }
}

// Sends in pieces of at most 256 KiB: 600 KiB goes out as 256, 256 and 88. Empty data writes
// nothing but still finishes the stream. The stream is held by reference and must outlive the
// coroutine.
asio::awaitable<std::expected<void, std::string>> send_all(SendStream& send, std::vector<std::byte> data) {
  constexpr std::size_t kPiece = 256 * 1024;
  for (std::size_t off = 0; off < data.size(); off += kPiece) {
    std::size_t n = std::min(kPiece, data.size() - off);
    std::vector<std::byte> piece(data.begin() + static_cast<std::ptrdiff_t>(off),
                                 data.begin() + static_cast<std::ptrdiff_t>(off + n));
    auto write = send.write_all(std::move(piece), asio::use_awaitable);
    auto w = co_await std::move(write);
    if (!w) co_return std::unexpected("write: " + w.error().display());
  }
  auto f = send.finish();
  if (!f) co_return std::unexpected("finish: " + f.error().display());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::vector<std::byte>, std::string>> read_all(RecvStream& recv) {
  std::vector<std::byte> got;
  for (;;) {
    auto read = recv.read_chunk(65536, asio::use_awaitable);
    auto chunk = co_await std::move(read);
    if (!chunk) co_return std::unexpected("read: " + chunk.error().display());
    // An empty chunk is the normal end and returns what was gathered; an error discards it and
    // returns a text instead.
    if (chunk->empty()) co_return got;
    got.insert(got.end(), chunk->begin(), chunk->end());
  }
}

}  // namespace

// The coroutine gets its own copy of the endpoint handle, since the reference passed in may be
// gone by the time the detached loop runs.
void serve_echo(const Endpoint& ep) { asio::co_spawn(ep.get_executor(), echo_server(ep), asio::detached); }

asio::awaitable<std::expected<std::vector<std::byte>, std::string>> echo_once(Connection c,
                                                                              std::vector<std::byte> data) {
  auto open = c.open_bi(asio::use_awaitable);
  auto bi = co_await std::move(open);
  if (!bi) co_return std::unexpected("open: " + bi.error().display());
  // Send while reading: an echo larger than the windows would stall
  // otherwise.
  using namespace asio::experimental::awaitable_operators;
  // Both helpers refer to bi, which lives in this coroutine until the joint wait is over. They
  // return errors as values, so a failed send does not cancel the read, and this line waits for
  // both.
  auto both = read_all(bi->recv) && send_all(bi->send, std::move(data));
  auto results = co_await std::move(both);
  auto& sent = std::get<1>(results);
  // The results keep the order of the operands, read first and send second. The send error is
  // looked at first, so it is the one reported when both fail.
  if (!sent) co_return std::unexpected(sent.error());
  co_return std::move(std::get<0>(results));
}

namespace {

std::unique_ptr<platform::UdpSocket> bind_udp(std::string_view ip) {
  auto s = platform::UdpSocket::bind(loopback(0, ip));
  if (!s) throw std::runtime_error(s.error().message);
  return std::make_unique<platform::UdpSocket>(std::move(*s));
}

}  // namespace

LossyShim::LossyShim(platform::SocketAddr server, double drop, double reorder, unsigned seed)
    : server_(server), sock_(bind_udp("127.0.0.1")), drop_(drop), reorder_(reorder), seed_(seed) {
  addr_ = sock_->local_addr();
  // The thread starts last, once the socket and the address it works with are in place.
  thread_ = platform::spawn_thread("lossy-shim", [this] { run(); });
}

LossyShim::~LossyShim() {
  // The relay loop waits at most 5 ms in poll when idle, so it soon sees the flag; joining here
  // keeps it from using members that are being destroyed.
  stop_ = true;
  thread_.join();
}

void LossyShim::run() {
  std::mt19937 rng(seed_);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  std::vector<std::byte> buf(65536);
  std::optional<platform::SocketAddr> client;
  struct Held {
    platform::SocketAddr to;
    std::vector<std::byte> data;
  };
  std::optional<Held> held;
  auto release_held = [&] {
    // The held datagram carries its own destination, because the one that releases it may be going
    // the other way.
    if (held) sock_->send(held->to, held->data, held->data.size());
    held.reset();
  };
  while (!stop_) {
    pollfd p{sock_->fd(), POLLIN, 0};
    if (::poll(&p, 1, 5) <= 0) {
      // With no traffic to overtake it, a held datagram goes out after the 5 ms wait, so
      // reordering delays the last one of a burst and does not lose it.
      release_held();
      continue;
    }
    for (;;) {
      auto run = sock_->recv(buf);
      if (!run) break;
      // One receive may return several datagrams back to back, each of segment bytes except
      // perhaps the last: 2500 bytes with segment 1200 are 1200, 1200 and 100. Each is judged on
      // its own.
      for (std::size_t off = 0; off < run->bytes; off += run->segment) {
        std::span<const std::byte> d(buf.data() + off, std::min(run->segment, run->bytes - off));
        platform::SocketAddr to;
        bool cut = false;
        if (run->from == server_) {
          // Until a client has sent something there is nowhere to deliver the server's datagram,
          // so it is skipped and not counted as dropped.
          if (!client) continue;
          to = *client;
          cut = cut_to_client_;
        } else {
          client = run->from;
          to = server_;
          cut = cut_to_server_;
        }
        bool too_big = d.size() > max_datagram_;
        // Lets a set number of oversized datagrams through before the size limit takes effect.
        if (too_big && big_passes_ > 0) {
          --big_passes_;
          too_big = false;
        }
        // The coin is tossed just for datagrams that passed the other checks, so cutting a
        // direction also changes which later ones the same seed drops.
        if (cut || too_big || coin(rng) < drop_) {
          ++dropped_;
          continue;
        }
        ++forwarded_;
        if (d.size() > largest_) largest_ = d.size();
        // One datagram is held at a time. If A is held and B comes next, B is sent first and then
        // A. The held one already counts as forwarded.
        if (!held && coin(rng) < reorder_) {
          held = Held{to, {d.begin(), d.end()}};
          continue;
        }
        sock_->send(to, d, d.size());
        release_held();
      }
    }
  }
}

HalfOpenRelay::HalfOpenRelay(platform::SocketAddr server, std::string_view ip)
    : server_(server), sock_(bind_udp(ip)) {
  addr_ = sock_->local_addr();
  thread_ = platform::spawn_thread("half-open-relay", [this] { run(); });
}

HalfOpenRelay::~HalfOpenRelay() {
  stop_ = true;
  thread_.join();
}

void HalfOpenRelay::run() {
  // Connection ids of the first packet of a datagram: the server's own ones
  // (which the client writes once it has heard the server), and the
  // client's ones the server wrote to (one per connection answered).
  constexpr std::size_t kServerCidLen = 16;
  // Short-header packets do not state the length of their connection id, so the decoder has to be
  // told it. An undecodable datagram gives no ids and is still passed on.
  auto cids = [](std::span<const std::byte> d) -> std::optional<ngtcp2_version_cid> {
    ngtcp2_version_cid vc{};
    if (ngtcp2_pkt_decode_version_cid(&vc, reinterpret_cast<const std::uint8_t*>(d.data()), d.size(),
                                      kServerCidLen) != 0) {
      return std::nullopt;
    }
    return vc;
  };
  // Copies the id, because the decoded pointers lead into the receive buffer, which the next
  // datagram overwrites.
  auto key = [](const std::uint8_t* data, std::size_t len) { return std::string(reinterpret_cast<const char*>(data), len); };
  std::set<std::string> server_cids;
  std::set<std::string> answered;
  std::optional<platform::SocketAddr> client;
  std::vector<std::byte> buf(65536);
  while (!stop_) {
    pollfd p{sock_->fd(), POLLIN, 0};
    if (::poll(&p, 1, 5) <= 0) continue;
    for (;;) {
      auto run = sock_->recv(buf);
      if (!run) break;
      for (std::size_t off = 0; off < run->bytes; off += run->segment) {
        std::span<const std::byte> d(buf.data() + off, std::min(run->segment, run->bytes - off));
        auto vc = cids(d);
        if (run->from == server_) {
          if (!client) continue;
          // A source id is present in long-header packets, where the server names its own id and
          // addresses the client's. Sets count each id once, so a repeated server packet does not
          // raise answered_.
          if (vc && vc->scidlen > 0) {
            server_cids.insert(key(vc->scid, vc->scidlen));
            answered.insert(key(vc->dcid, vc->dcidlen));
            answered_ = answered.size();
          }
          sock_->send(*client, d, d.size());
        } else {
          client = run->from;
          // The client's first packets carry an id of its own choosing and pass. Once it has heard
          // the server it writes to the server's id and is dropped here, so the server has
          // answered but never hears the client continue.
          if (vc && server_cids.contains(key(vc->dcid, vc->dcidlen))) continue;
          sock_->send(server_, d, d.size());
        }
      }
    }
  }
}

}  // namespace orv::net::testing
