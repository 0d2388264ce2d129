#pragma once
// Datagram sockets for the peer network, with the kernel's batching.
//
// QUIC over loopback or a fast link is limited by system calls per
// datagram, not by crypto. Linux can take a run of equally sized datagrams
// in one send (UDP_SEGMENT, "GSO") and hand back a run of datagrams from one
// sender in one receive (UDP_GRO). This layer uses both when the kernel has
// them and falls back to one datagram per message (sendmmsg) otherwise, so
// callers always deal in runs: a buffer plus the size of each datagram in it.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "orv-platform/fd.hpp"
#include "orv-platform/io.hpp"

namespace orv::platform {

// A socket address of either family, as the system stores it.
struct SocketAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  // "127.0.0.1:4433" or "[::1]:4433".
  std::string to_string() const;

  static SocketAddr from(const sockaddr* sa, socklen_t len);
  // Reads "1.2.3.4:5" or "[::1]:5"; none for anything else.
  static std::optional<SocketAddr> parse(std::string_view text);
  friend bool operator==(const SocketAddr& a, const SocketAddr& b);
};

// The part of `a` that counts as one peer, as bytes to key a map with: an
// IPv4 address (also when written as an IPv4-mapped IPv6 address, as a
// socket that takes both families sees it), or the /64 an IPv6 address is
// in, whatever the ports. Whoever holds one IPv6 address usually holds its
// whole /64, and could take a share per address.
std::string share_key(const SocketAddr& a);

// One receive: `bytes` bytes from `from`, cut into datagrams of `segment`
// bytes each (the last one may be shorter).
struct UdpRun {
  std::size_t bytes = 0;
  std::size_t segment = 0;
  SocketAddr from;
};

class UdpSocket {
 public:
  // Largest run handed to the kernel in one send. The kernel refuses runs
  // above 64 KiB and, on older releases, more than 64 datagrams.
  static constexpr std::size_t kMaxRunBytes = 65000;
  static constexpr std::size_t kMaxRunDatagrams = 44;

  // A non-blocking socket bound to `addr` (port 0 picks one), with large
  // kernel buffers, receive batching on and send batching probed.
  static IoResult<UdpSocket> bind(const SocketAddr& addr);

  UdpSocket(UdpSocket&&) noexcept = default;
  UdpSocket& operator=(UdpSocket&&) noexcept = default;

  int fd() const { return fd_.get(); }
  const SocketAddr& local_addr() const { return local_; }
  // Whether IPv4 datagrams reach the socket: bound to an IPv4 address, or
  // to the IPv6 wildcard without IPV6_V6ONLY.
  bool takes_ipv4() const { return takes_ipv4_; }
  bool send_batching() const { return gso_; }
  bool recv_batching() const { return gro_; }
  // Releases the port; the socket takes no more calls after this.
  void close() { fd_.reset(); }
  // Stops using the kernel's send batching (for kernels that accept the
  // option but fail the send, and for tests of the fallback).
  void disable_send_batching() { gso_ = false; }

  // Sends `data` as datagrams of `segment` bytes each, the last one possibly
  // shorter. Returns how many bytes the kernel took; fewer than all only when
  // its buffer filled up part way. WouldBlock when it took nothing.
  IoResult<std::size_t> send(const SocketAddr& to, std::span<const std::byte> data, std::size_t segment);

  // Receives the next run into `buf` (make it 64 KiB or more). WouldBlock
  // when nothing is waiting.
  IoResult<UdpRun> recv(std::span<std::byte> buf);

 private:
  UdpSocket(UniqueFd fd, SocketAddr local, bool takes_ipv4, bool gso, bool gro)
      : fd_(std::move(fd)), local_(local), takes_ipv4_(takes_ipv4), gso_(gso), gro_(gro) {}
  IoResult<std::size_t> send_each(const SocketAddr& to, std::span<const std::byte> data, std::size_t segment);

  UniqueFd fd_;
  SocketAddr local_;
  bool takes_ipv4_ = false;
  bool gso_ = false;
  bool gro_ = false;
};

// The addresses a peer can reach the socket at: its own address, or for a
// wildcard each address of the interfaces that are up, with its port: of
// its family, and IPv4 ones too when an IPv6 socket takes IPv4. No IPv6
// link-local address: its text names no interface, so it would lead a peer
// nowhere.
std::vector<SocketAddr> reachable_addrs(const UdpSocket& sock);

}  // namespace orv::platform
