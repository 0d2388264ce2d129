#pragma once
// UDP sockets with read and write time limits, for small request/answer
// exchanges such as SNTP. IPv4 only: the one user binds "0.0.0.0".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <netinet/in.h>

#include "orv-platform/fd.hpp"
#include "orv-platform/io.hpp"

namespace orv::platform {

// An IPv4 socket address.
class DatagramAddr {
 public:
  DatagramAddr() = default;
  explicit DatagramAddr(const sockaddr_in& addr) : addr_(addr) {}

  const sockaddr_in& native() const { return addr_; }
  std::uint16_t port() const;
  // "127.0.0.1:123"
  std::string to_string() const;

 private:
  sockaddr_in addr_{};
};

// "host:port": the host a name or an IPv4 literal, the port decimal; the
// first IPv4 address the resolver gives is used. A host with no IPv4
// address, a missing or bad port, or a resolver failure is an error.
IoResult<DatagramAddr> resolve_datagram_addr(std::string_view host_and_port);

class DatagramSocket {
 public:
  // Binds to "host:port" ("0.0.0.0:0": any address, a free port).
  static IoResult<DatagramSocket> bind(std::string_view host_and_port);

  // A zero duration is refused: to the system it would mean "no limit".
  // A receive or send past its limit fails with kind TimedOut or WouldBlock.
  IoResult<void> set_read_timeout(std::chrono::milliseconds limit);
  IoResult<void> set_write_timeout(std::chrono::milliseconds limit);

  // One datagram; a short send is an error.
  IoResult<void> send_to(std::span<const std::byte> data, const DatagramAddr& to);
  // One datagram; a longer one is cut to the buffer.
  IoResult<std::size_t> recv(std::span<std::byte> buf);
  IoResult<std::pair<std::size_t, DatagramAddr>> recv_from(std::span<std::byte> buf);

  IoResult<DatagramAddr> local_addr() const;

 private:
  explicit DatagramSocket(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace orv::platform
