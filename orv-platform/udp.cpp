/*
 * Wraps a non-blocking UDP socket that can send and receive runs of equal-sized datagrams in one
 * system call, along with the address type it uses. bind() asks the kernel which batching options
 * it knows; send() uses segmentation where it can and otherwise goes through send_each(), which
 * hands over separate datagrams. recv() reports the segment size by which the caller splits what
 * arrived. Addresses keep their port in network byte order inside the raw storage, and the
 * conversion happens in parse() and to_string().
 */
#include "orv-platform/udp.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/uio.h>

#ifndef UDP_SEGMENT
// System headers may lack these names while the running kernel knows the options; a kernel that
// does not is found out in bind().
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace orv::platform {

namespace {

// Kernel buffers big enough for a burst of a fast sender; the kernel caps
// them at its configured maximum.
constexpr int kSocketBuffer = 8 * 1024 * 1024;

bool set_int_option(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// An IPv6 socket takes IPv4 only on the wildcard address, and only when
// the system has not made it IPv6-only (net.ipv6.bindv6only).
bool ipv4_reaches(int fd, const SocketAddr& local) {
  if (local.family() == AF_INET) return true;
  if (local.family() != AF_INET6) return false;
  if (!IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&local.storage)->sin6_addr)) return false;
  int v6only = 1;
  socklen_t len = sizeof v6only;
  return ::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len) == 0 && v6only == 0;
}

}  // namespace

std::string SocketAddr::to_string() const {
  // Zeroed and sized for the longer IPv6 form including its final null, so it serves both
  // families.
  char host[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "(unknown address)";
}

SocketAddr SocketAddr::from(const sockaddr* sa, socklen_t len) {
  SocketAddr a;
  // `sa` must have `len` readable bytes; the cap keeps the copy inside the storage.
  len = std::min<socklen_t>(len, sizeof a.storage);
  std::memcpy(&a.storage, sa, len);
  a.len = len;
  return a;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  // The last colon, since an IPv6 host has colons of its own: "[::1]:9" splits into "[::1]" and
  // "9".
  std::size_t colon = text.rfind(':');
  // At most five digits, so the sum below stays at 99999 or less and cannot overflow before the
  // range check. Leading zeros pass: "00080" is port 80.
  if (colon == std::string_view::npos || colon + 1 >= text.size() || text.size() - colon - 1 > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  SocketAddr a;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // inet_pton() needs a null-terminated string, which a view into `text` is not.
    std::string h(host.substr(1, host.size() - 2));
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    if (::inet_pton(AF_INET6, h.c_str(), &in6->sin6_addr) != 1) return std::nullopt;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  std::string h(host);
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
  if (h.empty() || ::inet_pton(AF_INET, h.c_str(), &in->sin_addr) != 1) return std::nullopt;
  in->sin_family = AF_INET;
  in->sin_port = htons(static_cast<std::uint16_t>(port));
  a.len = sizeof(sockaddr_in);
  return a;
}

// Compares field by field, because the raw storage also holds bytes that do not tell addresses
// apart, such as padding or the IPv6 flow label. The scope id counts: the same link-local address
// on two interfaces is two addresses.
bool operator==(const SocketAddr& a, const SocketAddr& b) {
  if (a.family() != b.family()) return false;
  if (a.family() == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(&a.storage);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&b.storage);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.family() == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(&b.storage);
    return x->sin6_port == y->sin6_port && x->sin6_scope_id == y->sin6_scope_id &&
           std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return a.len == b.len && std::memcmp(&a.storage, &b.storage, a.len) == 0;
}

// Gives a binary key, not text, and leaves the port out, so all sockets of one host share it. The
// leading "4" or "6" keeps the families apart.
std::string share_key(const SocketAddr& a) {
  auto bytes = [](const void* data, std::size_t n) { return std::string(static_cast<const char*>(data), n); };
  if (a.family() == AF_INET) return "4" + bytes(&reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr, 4);
  if (a.family() == AF_INET6) {
    const auto* addr = &reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(addr)) return "4" + bytes(addr->s6_addr + 12, 4);
    // Eight bytes are the /64 prefix; the other half is the peer's to choose.
    return "6" + bytes(addr->s6_addr, 8);
  }
  return bytes(&a.storage, a.len);
}

std::vector<SocketAddr> reachable_addrs(const UdpSocket& sock) {
  const SocketAddr& bound = sock.local_addr();
  bool wildcard = false;
  std::uint16_t port = 0;
  if (bound.family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&bound.storage);
    wildcard = in->sin_addr.s_addr == htonl(INADDR_ANY);
    // Kept in network order and copied into the results as it is, with no conversion either way.
    port = in->sin_port;
  } else if (bound.family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&bound.storage);
    wildcard = IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr);
    port = in6->sin6_port;
  }
  if (!wildcard) return {bound};
  auto listed = [&](int family) {
    return family == bound.family() || (family == AF_INET && sock.takes_ipv4());
  };
  std::vector<SocketAddr> out;
  ifaddrs* list = nullptr;
  // A failure gives an empty list, which the caller cannot tell from a machine with no interface
  // up.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface may come without an address, so the null check must stand before the family is
    // read.
    if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_UP) == 0 || !listed(it->ifa_addr->sa_family)) continue;
    SocketAddr a;
    if (it->ifa_addr->sa_family == AF_INET) {
      a = SocketAddr::from(it->ifa_addr, sizeof(sockaddr_in));
      reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = port;
    } else {
      a = SocketAddr::from(it->ifa_addr, sizeof(sockaddr_in6));
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
      if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
      in6->sin6_port = port;
    }
    // == also compares ports, so the port has to be set before this search or no duplicate would
    // be found.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeifaddrs(list);
  return out;
}

IoResult<UdpSocket> UdpSocket::bind(const SocketAddr& addr) {
  int raw = ::socket(addr.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (raw < 0) return std::unexpected(IoError::from_errno(errno, "udp socket"));
  // Owns the descriptor from here on, so the early returns below close it.
  UniqueFd fd(raw);
  // The results are ignored on purpose: a socket with smaller buffers still works.
  set_int_option(fd.get(), SOL_SOCKET, SO_RCVBUF, kSocketBuffer);
  set_int_option(fd.get(), SOL_SOCKET, SO_SNDBUF, kSocketBuffer);
  if (::bind(fd.get(), addr.get(), addr.len) != 0) {
    return std::unexpected(IoError::from_errno(errno, fmt::format("bind {}", addr.to_string())));
  }
  SocketAddr local;
  local.len = sizeof local.storage;
  // Asked after the bind, because with port 0 the kernel has only now chosen the real port. The
  // length goes in as the room available and comes back as the size used.
  if (::getsockname(fd.get(), local.get(), &local.len) != 0) {
    return std::unexpected(IoError::from_errno(errno, "getsockname"));
  }
  // Setting a segment size of 0 is how the kernel is asked whether it
  // knows the option at all.
  bool gso = set_int_option(fd.get(), SOL_UDP, UDP_SEGMENT, 0);
  bool gro = set_int_option(fd.get(), SOL_UDP, UDP_GRO, 1);
  return UdpSocket(std::move(fd), local, ipv4_reaches(fd.get(), local), gso, gro);
}

IoResult<std::size_t> UdpSocket::send(const SocketAddr& to, std::span<const std::byte> data, std::size_t segment) {
  if (data.empty()) return 0;
  // Brings 0 up to 1 and anything larger down to the data size, so that `data.size() > segment`
  // alone tells a run from a single datagram. 4100 bytes at 1200 are a run; 500 bytes at 1200
  // become one segment of 500.
  segment = std::clamp<std::size_t>(segment, 1, data.size());
  if (data.size() > segment && !gso_) return send_each(to, data, segment);
  iovec iov{const_cast<std::byte*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.get());
  msg.msg_namelen = to.len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Aligned for cmsghdr, as the bytes are accessed through that type.
  alignas(cmsghdr) std::array<unsigned char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  if (data.size() > segment) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  }
  for (;;) {
    ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
    // A datagram send is taken whole or not at all, so there is no partial count to report.
    if (n >= 0) return data.size();
    if (errno == EINTR) continue;
    // Limited to runs: for a single datagram the same error codes have nothing to do with
    // segmentation and go to the caller.
    if (data.size() > segment && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
      // The device or kernel cannot segment after all: send datagram by
      // datagram from now on.
      gso_ = false;
      return send_each(to, data, segment);
    }
    return std::unexpected(IoError::from_errno(errno, fmt::format("send to {}", to.to_string())));
  }
}

// Returns how many bytes went out, which may be fewer than given. The count ends on a datagram
// boundary, so the caller can go on with the rest of `data` from there.
IoResult<std::size_t> UdpSocket::send_each(const SocketAddr& to, std::span<const std::byte> data,
                                           std::size_t segment) {
  std::array<mmsghdr, kMaxRunDatagrams> msgs{};
  std::array<iovec, kMaxRunDatagrams> iovs{};
  std::size_t sent = 0;
  while (sent < data.size()) {
    std::size_t count = 0;
    // Fills one batch from the first unsent byte. 4100 bytes at 1200 make four messages, the last
    // of 500; a run with more datagrams than the arrays hold takes another turn of the outer loop.
    for (std::size_t off = sent; off < data.size() && count < msgs.size(); off += segment, ++count) {
      iovs[count] = iovec{const_cast<std::byte*>(data.data() + off), std::min(segment, data.size() - off)};
      msgs[count] = mmsghdr{};
      msgs[count].msg_hdr.msg_name = const_cast<sockaddr*>(to.get());
      msgs[count].msg_hdr.msg_namelen = to.len;
      msgs[count].msg_hdr.msg_iov = &iovs[count];
      msgs[count].msg_hdr.msg_iovlen = 1;
    }
    int n = ::sendmmsg(fd_.get(), msgs.data(), static_cast<unsigned>(count), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // With part of the run gone, a full queue counts as success with a short count. With nothing
      // sent, the error goes out, so the caller knows to wait.
      if (sent > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return sent;
      return std::unexpected(IoError::from_errno(errno, fmt::format("send to {}", to.to_string())));
    }
    for (int i = 0; i < n; ++i) sent += iovs[static_cast<std::size_t>(i)].iov_len;
    // The kernel stopped at a datagram it could not take. With two of four sent at 1200, this
    // returns 2400, and a later call for the rest meets the reason.
    if (static_cast<std::size_t>(n) < count) return sent;
  }
  return sent;
}

IoResult<UdpRun> UdpSocket::recv(std::span<std::byte> buf) {
  UdpRun run;
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_name = run.from.get();
  msg.msg_namelen = sizeof run.from.storage;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) std::array<unsigned char, CMSG_SPACE(sizeof(int))> control{};
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  for (;;) {
    ssize_t n = ::recvmsg(fd_.get(), &msg, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, "receive"));
    }
    run.from.len = msg.msg_namelen;
    run.bytes = static_cast<std::size_t>(n);
    // Without a segment size from the kernel, the bytes are one datagram.
    run.segment = run.bytes;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        // The kernel reports this size as an int, whereas send() passes its own as 16 bits.
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
        if (seg > 0) run.segment = static_cast<std::size_t>(seg);
      }
    }
    if ((msg.msg_flags & MSG_TRUNC) != 0) {
      // A datagram larger than the buffer: what is left of it is useless.
      run.bytes = 0;
    }
    return run;
  }
}

}  // namespace orv::platform
