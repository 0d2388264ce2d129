#pragma once
// Shared pieces of the endpoint tests: a runtime with worker threads, keys,
// endpoints on 127.0.0.1 and temporary folders.

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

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
platform::SocketAddr loopback(unsigned short port = 0);

// An endpoint on 127.0.0.1 serving `alpns`, with no discovery unless given.
Endpoint bind_endpoint(Runtime& rt, unsigned char seed, std::vector<std::string> alpns = {},
                       EndpointConfig config = {});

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
