/*
 * Turns "host:port" text into IPv4 addresses and sends and receives UDP datagrams through a
 * blocking socket. Both binding and resolving go through resolve_datagram_addr(), whose result
 * keeps the port in network byte order, ready to hand to the system calls. Failures come back as
 * IoError values, and a send or receive interrupted by a signal is started again instead of being
 * reported. The timeouts are kept by the kernel on the socket itself, so they apply to the sends
 * and receives made after they are set.
 */
#include "orv-platform/datagram.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <fmt/format.h>

namespace orv::platform {
namespace {

IoError invalid_address(std::string_view text) {
  return IoError{IoErrorKind::InvalidInput, fmt::format("invalid socket address: {}", text), 0};
}

IoResult<void> set_timeout(int fd, int option, std::chrono::milliseconds limit) {
  // The kernel reads a zero timeval as no timeout at all, so zero is refused here instead of
  // turning into an endless wait.
  if (limit <= std::chrono::milliseconds::zero()) {
    return std::unexpected(IoError{IoErrorKind::InvalidInput, "cannot set a 0 duration timeout", 0});
  }
  timeval tv{};
  // Whole seconds and the rest in microseconds: 1500 ms becomes tv_sec 1 and tv_usec 500000.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) {
    return std::unexpected(IoError::from_errno(errno, "setsockopt"));
  }
  return {};
}

}  // namespace

std::uint16_t DatagramAddr::port() const { return ntohs(addr_.sin_port); }

std::string DatagramAddr::to_string() const {
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr_.sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, port());
}

IoResult<DatagramAddr> resolve_datagram_addr(std::string_view host_and_port) {
  // The last colon splits the text, so the host part may hold colons itself, though the IPv4-only
  // lookup below then has to accept it.
  auto colon = host_and_port.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(invalid_address(host_and_port));
  std::string host(host_and_port.substr(0, colon));
  std::string_view port_text = host_and_port.substr(colon + 1);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The number must fill the whole port text and fit 16 bits: "80x" stops early and "65536" is out
  // of range, so both are refused, while "0" passes.
  if (host.empty() || port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) {
    return std::unexpected(invalid_address(host_and_port));
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    return std::unexpected(IoError::other(fmt::format("failed to look up address information: {}", ::gai_strerror(rc))));
  }
  // Only the first address found is used; it is copied out because freeaddrinfo() releases the
  // list it lives in.
  sockaddr_in addr = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  ::freeaddrinfo(found);
  addr.sin_port = htons(port);
  return DatagramAddr(addr);
}

IoResult<DatagramSocket> DatagramSocket::bind(std::string_view host_and_port) {
  auto addr = resolve_datagram_addr(host_and_port);
  if (!addr) return std::unexpected(addr.error());
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(IoError::from_errno(errno, "socket"));
  const sockaddr_in& a = addr->native();
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    return std::unexpected(IoError::from_errno(errno, fmt::format("bind {}", addr->to_string())));
  }
  return DatagramSocket(std::move(fd));
}

IoResult<void> DatagramSocket::set_read_timeout(std::chrono::milliseconds limit) {
  return set_timeout(fd_.get(), SO_RCVTIMEO, limit);
}

IoResult<void> DatagramSocket::set_write_timeout(std::chrono::milliseconds limit) {
  return set_timeout(fd_.get(), SO_SNDTIMEO, limit);
}

IoResult<void> DatagramSocket::send_to(std::span<const std::byte> data, const DatagramAddr& to) {
  const sockaddr_in& a = to.native();
  for (;;) {
    ssize_t n = ::sendto(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a),
                         sizeof a);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno(errno, fmt::format("send to {}", to.to_string())));
    if (static_cast<std::size_t>(n) != data.size()) return std::unexpected(IoError::other("short datagram send"));
    return {};
  }
}

IoResult<std::size_t> DatagramSocket::recv(std::span<std::byte> buf) {
  auto r = recv_from(buf);
  if (!r) return std::unexpected(r.error());
  return r->first;
}

// One call takes one datagram: whatever does not fit in `buf` is discarded, not kept for the next
// call. A size of 0 is an empty datagram, not an end of input. When a read timeout runs out, the
// error branch reports it.
IoResult<std::pair<std::size_t, DatagramAddr>> DatagramSocket::recv_from(std::span<std::byte> buf) {
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno(errno, "receive"));
    return std::pair{static_cast<std::size_t>(n), DatagramAddr(from)};
  }
}

// After a bind to port 0 this gives the port the system picked.
IoResult<DatagramAddr> DatagramSocket::local_addr() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(IoError::from_errno(errno, "getsockname"));
  }
  return DatagramAddr(addr);
}

}  // namespace orv::platform
