#include "test_support.hpp"

#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "orv-platform/thread.hpp"

namespace orv::net::testing {

Runtime::Runtime(int threads) : work_(ioc_.get_executor()) {
  for (int i = 0; i < threads; ++i) {
    threads_.push_back(platform::spawn_thread("test-io", [this] { ioc_.run(); }));
  }
}

Runtime::~Runtime() {
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_) t.join();
}

std::array<std::byte, 32> secret(unsigned char seed) {
  std::array<std::byte, 32> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::byte>(seed * 31 + i);
  return s;
}

platform::SocketAddr loopback(unsigned short port) {
  return *platform::SocketAddr::parse("127.0.0.1:" + std::to_string(port));
}

Endpoint bind_endpoint(Runtime& rt, unsigned char seed, std::vector<std::string> alpns, EndpointConfig config) {
  config.alpns = std::move(alpns);
  if (!config.discovery) config.discovery = std::shared_ptr<Discovery>();
  auto key = secret(seed);
  auto ep = Endpoint::bind(rt.executor(), key, loopback(), std::move(config));
  if (!ep) throw std::runtime_error(ep.error().display());
  return std::move(*ep);
}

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
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace orv::net::testing
