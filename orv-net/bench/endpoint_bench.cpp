// Figures of the QUIC endpoint layer on 127.0.0.1, printed in one run:
// one-stream throughput against a plain TCP loopback copy of the same size,
// and the time of a whole handshake (connect until the dialer holds the
// connection), median and 99th percentile. The CPU time the whole process
// spent per MiB copied (both ends together) is printed beside each copy.
//
//   orv_net_bench [MiB to copy (default 256)] [handshakes (default 300)]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <fmt/format.h>

#include "orv-net/net/endpoint.hpp"
#include "orv-platform/thread.hpp"

namespace {

using namespace orv;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kAlpn = "orv-bench/0";
// Both copies write in pieces of this size. main passes a whole number of MiB, so the loops write
// exactly the bytes asked for.
constexpr std::size_t kPiece = 1 << 20;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Sums the CPU time of all threads of the process, so a difference of two calls covers sender and
// receiver and can exceed the wall time.
double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Time from the connected socket until the reader has drained everything and seen the end of the
// stream.
double tcp_copy(std::size_t bytes) {
  asio::io_context ioc;
  // Port 0 lets the system choose. The acceptor already listens here, so the connect below works
  // even if the reader thread has not reached accept().
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acceptor.local_endpoint().port();
  std::thread reader = platform::spawn_thread("tcp-sink", [&] {
    asio::ip::tcp::socket s = acceptor.accept();
    std::vector<char> buf(256 * 1024);
    std::error_code ec;
    while (!ec) s.read_some(asio::buffer(buf), ec);
  });
  std::vector<char> piece(kPiece, 'x');
  asio::ip::tcp::socket s(ioc);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  auto start = Clock::now();
  for (std::size_t done = 0; done < bytes; done += kPiece) asio::write(s, asio::buffer(piece));
  // Ends the stream for the reader while the socket stays open; without it the reader's loop would
  // not finish and join() would wait forever.
  s.shutdown(asio::ip::tcp::socket::shutdown_send);
  reader.join();
  return seconds_since(start);
}

// Serves one connection at a time. One closed without a stream, as handshakes() makes them, fails
// in accept_bi and the loop goes on to the next.
asio::awaitable<void> sink(net::Endpoint ep) {
  for (;;) {
    auto accept = ep.accept(asio::use_awaitable);
    auto c = co_await std::move(accept);
    if (!c) co_return;
    auto accept_bi = c->accept_bi(asio::use_awaitable);
    auto bi = co_await std::move(accept_bi);
    if (!bi) continue;
    for (;;) {
      auto read = bi->recv.read_chunk(1 << 20, asio::use_awaitable);
      auto chunk = co_await std::move(read);
      if (!chunk || chunk->empty()) break;
    }
    // This one byte goes out only after the read loop has ended; quic_copy stops its clock on it.
    auto reply = bi->send.write_all(std::vector<std::byte>{std::byte{1}}, asio::use_awaitable);
    co_await std::move(reply);
    (void)bi->send.finish();
    auto closed = c->closed(asio::use_awaitable);
    co_await std::move(closed);
  }
}

asio::awaitable<double> quic_copy(net::Endpoint client, net::PeerAddr to, std::size_t bytes) {
  auto connect = client.connect(to, std::string(kAlpn), asio::use_awaitable);
  auto c = co_await std::move(connect);
  if (!c) throw std::runtime_error(c.error().display());
  auto open = c->open_bi(asio::use_awaitable);
  auto bi = co_await std::move(open);
  if (!bi) throw std::runtime_error(bi.error().display());
  std::vector<std::byte> piece(kPiece, std::byte{'x'});
  auto start = Clock::now();
  for (std::size_t done = 0; done < bytes; done += kPiece) {
    auto write = bi->send.write_all(piece, asio::use_awaitable);
    auto w = co_await std::move(write);
    if (!w) throw std::runtime_error(w.error().display());
  }
  (void)bi->send.finish();
  // Waiting for the sink's byte makes the time cover delivery, not just handing the last piece to
  // the sending side.
  auto read = bi->recv.read_exact(1, asio::use_awaitable);
  auto ack = co_await std::move(read);
  if (!ack) throw std::runtime_error(ack.error().display());
  double took = seconds_since(start);
  c->close(0, "");
  co_return took;
}

// Connects one at a time and blocks on each future, so other threads must be running the
// io_context. Returns milliseconds in ascending order, ready to be indexed for percentiles.
std::vector<double> handshakes(const net::Endpoint& client, const net::PeerAddr& to, int count) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    auto c = client.connect(to, std::string(kAlpn), asio::use_future).get();
    double took = seconds_since(start) * 1000;
    if (!c) throw std::runtime_error(c.error().display());
    ms.push_back(took);
    c->close(0, "");
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  int count = argc > 2 ? std::atoi(argv[2]) : 300;
  std::size_t bytes = mib << 20;

  asio::io_context ioc;
  // Keeps run() from returning while nothing is queued yet; otherwise the threads could leave
  // before the first coroutine is spawned.
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.push_back(platform::spawn_thread("bench-io", [&] { ioc.run(); }));

  std::array<std::byte, 32> server_key{}, client_key{};
  server_key.fill(std::byte{1});
  client_key.fill(std::byte{2});
  auto loopback = *platform::SocketAddr::parse("127.0.0.1:0");
  net::EndpointConfig cfg;
  cfg.discovery = std::shared_ptr<net::Discovery>();
  // Only the server lists the protocol name; the client gives it with each connect.
  net::EndpointConfig server_cfg = cfg;
  server_cfg.alpns = {std::string(kAlpn)};
  auto server = net::Endpoint::bind(ioc.get_executor(), server_key, loopback, server_cfg);
  auto client = net::Endpoint::bind(ioc.get_executor(), client_key, loopback, cfg);
  if (!server || !client) {
    std::fprintf(stderr, "bind failed\n");
    return 1;
  }
  asio::co_spawn(ioc, sink(*server), asio::detached);

  // The CPU readings enclose the whole call, so they include connection setup, which the wall
  // times returned by both copies leave out.
  double cpu_start = cpu_seconds();
  double tcp = tcp_copy(bytes);
  double tcp_cpu = cpu_seconds() - cpu_start;
  cpu_start = cpu_seconds();
  // get() rethrows here whatever quic_copy threw.
  double quic = asio::co_spawn(ioc, quic_copy(*client, server->local_addr(), bytes), asio::use_future).get();
  double quic_cpu = cpu_seconds() - cpu_start;
  auto ms = handshakes(*client, server->local_addr(), count);

  double mb = static_cast<double>(mib);
  std::printf("%s", fmt::format("tcp loopback copy:   {} MiB in {:.3f} s = {:.0f} MiB/s\n", mib, tcp, mb / tcp).c_str());
  std::printf("%s", fmt::format("quic one stream:     {} MiB in {:.3f} s = {:.0f} MiB/s\n", mib, quic, mb / quic).c_str());
  std::printf("%s", fmt::format("cpu per MiB:         tcp {:.2f} ms, quic {:.2f} ms\n", tcp_cpu * 1000 / mb,
                                quic_cpu * 1000 / mb)
                        .c_str());
  // Both times are for the same bytes, so the throughput ratio is the inverse ratio of times: tcp
  // 0.1 s and quic 0.4 s give 0.25.
  std::printf("%s", fmt::format("throughput ratio:    {:.2f} of tcp (goal at least 0.25)\n", tcp / quic).c_str());
  // With 300 runs the sorted indexes are 150 for the median and 297 for p99.
  std::printf("%s", fmt::format("handshake ({} runs): median {:.3f} ms, p99 {:.3f} ms (goal: median under 2 ms)\n",
                                count, ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)])
                        .c_str());

  server->close(0, "");
  client->close(0, "");
  work.reset();
  // Makes run() return even with the sink still waiting in accept. The threads use ioc by
  // reference, so they are joined before it goes out of scope.
  ioc.stop();
  for (auto& t : threads) t.join();
  return 0;
}
