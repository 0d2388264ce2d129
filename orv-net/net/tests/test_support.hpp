#pragma once
// Shared pieces of the endpoint tests: a runtime with worker threads, keys,
// endpoints on loopback addresses and temporary folders.

#include <array>
#include <atomic>
#include <expected>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "orv-net/net/endpoint.hpp"

namespace orv::net::testing {

// An io_context run by worker threads for as long as the object lives.
class Runtime {
 public:
  explicit Runtime(int threads = 2);
  ~Runtime();
  asio::any_io_executor executor() { return ioc_.get_executor(); }
  asio::io_context& context() { return ioc_; }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

std::array<std::byte, 32> secret(unsigned char seed);
// `ip` (any of 127.0.0.0/8: each is an address of its own) and `port`.
platform::SocketAddr loopback(unsigned short port = 0, std::string_view ip = "127.0.0.1");

// An endpoint on `ip` serving `alpns`, with no discovery unless given.
Endpoint bind_endpoint(Runtime& rt, unsigned char seed, std::vector<std::string> alpns = {},
                       EndpointConfig config = {}, std::string_view ip = "127.0.0.1");

std::vector<std::byte> pattern(std::size_t n, unsigned seed = 1);
std::vector<std::byte> bytes_of(std::string_view s);
std::string text_of(const std::vector<std::byte>& b);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace orv::net::testing

namespace orv::net::testing {

// Answers every stream of every connection `ep` accepts with the bytes it
// reads, then finishes it; runs until the endpoint closes.
void serve_echo(const Endpoint& ep);

// Opens a stream, sends `data` and finishes while reading the answer until
// its end. A text error names the step that failed.
asio::awaitable<std::expected<std::vector<std::byte>, std::string>> echo_once(Connection c,
                                                                              std::vector<std::byte> data);

// Forwards datagrams between one client and `server` on 127.0.0.1,
// dropping and delaying (reordering) a share of them.
class LossyShim {
 public:
  LossyShim(platform::SocketAddr server, double drop, double reorder, unsigned seed = 7);
  ~LossyShim();
  const platform::SocketAddr& addr() const { return addr_; }
  // From now on nothing gets through either way: the peers vanish for
  // each other.
  void blackhole() { cut_to_client_ = cut_to_server_ = true; }
  // Drops everything the server sends while `on`.
  void cut_to_client(bool on) { cut_to_client_ = on; }
  // Drops every datagram of more than `n` bytes, as a path with a small
  // MTU would, once `after` of them got through: a path that shrinks in
  // the middle of a connection.
  void drop_larger_than(std::size_t n, std::size_t after = 0) {
    big_passes_ = after;
    max_datagram_ = n;
  }
  std::size_t dropped() const { return dropped_; }
  std::size_t forwarded() const { return forwarded_; }
  // The size of the largest datagram forwarded.
  std::size_t largest_forwarded() const { return largest_; }

 private:
  void run();
  platform::SocketAddr server_;
  platform::SocketAddr addr_;
  std::unique_ptr<platform::UdpSocket> sock_;
  double drop_;
  double reorder_;
  unsigned seed_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_to_client_{false};
  std::atomic<bool> cut_to_server_{false};
  std::atomic<std::size_t> dropped_{0};
  std::atomic<std::size_t> forwarded_{0};
  std::atomic<std::size_t> max_datagram_{SIZE_MAX};
  std::atomic<std::size_t> big_passes_{0};  // datagrams above max_datagram_ still let through
  std::atomic<std::size_t> largest_{0};
  std::thread thread_;
};

// Passes one client's dials on to `server` from an address of its own
// (`ip`), but drops what the client sends on a connection once the server
// has answered it, while everything the server sends reaches the client:
// the server holds each connection in its handshake until it lets it go,
// and the client hears when it does.
class HalfOpenRelay {
 public:
  HalfOpenRelay(platform::SocketAddr server, std::string_view ip);
  ~HalfOpenRelay();
  HalfOpenRelay(const HalfOpenRelay&) = delete;
  HalfOpenRelay& operator=(const HalfOpenRelay&) = delete;
  const platform::SocketAddr& addr() const { return addr_; }
  // The connections the server has answered so far.
  std::size_t answered() const { return answered_; }

 private:
  void run();
  platform::SocketAddr server_;
  platform::SocketAddr addr_;
  std::unique_ptr<platform::UdpSocket> sock_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> answered_{0};
  std::thread thread_;
};

}  // namespace orv::net::testing
