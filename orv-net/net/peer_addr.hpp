#pragma once
// Who a peer is and where it can be reached.
//
// A peer is identified by its ed25519 public key (PeerId). A PeerAddr pairs
// that key with a set of transport addresses; JSON form:
//
//   {"id": "<64 lowercase hex>",
//    "addrs": [{"Ip": "127.0.0.1:4433"}, {"Relay": "https://relay.example/"},
//              {"Custom": {"id": 7, "data": [1, 2, 3]}}]}
//
// An address set may be empty: the peer is then found by its key alone
// (see discovery.hpp).

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orv-platform/udp.hpp"
#include "orv-proto/json.hpp"

namespace orv::net {

// An endpoint's identity: the 32 bytes of its ed25519 public key.
struct PeerId {
  std::array<std::byte, 32> bytes{};

  static PeerId from_bytes(std::span<const std::byte, 32> b);
  // Exactly 64 hex digits (either case); none otherwise.
  static std::optional<PeerId> from_hex(std::string_view hex);
  // 64 lowercase hex digits.
  std::string to_hex() const;

  auto operator<=>(const PeerId&) const = default;
};

struct RelayUrl {
  std::string url;
  bool operator==(const RelayUrl&) const = default;
};

// A transport of the application's own, opaque to this layer.
struct CustomAddr {
  std::uint64_t id = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const CustomAddr&) const = default;
};

using IpAddr = platform::SocketAddr;
using TransportAddr = std::variant<RelayUrl, IpAddr, CustomAddr>;

struct PeerAddr {
  PeerId id;
  std::vector<TransportAddr> addrs;  // a set: no address twice

  // Adds `a` unless the set already holds it.
  void add(TransportAddr a);
  std::vector<IpAddr> ip_addrs() const;
  bool operator==(const PeerAddr&) const = default;
};

std::string describe(const TransportAddr& a);

// The JSON form, and the text of it.
proto::json::Value peer_addr_to_json(const PeerAddr& a);
proto::json::Decoded<PeerAddr> peer_addr_from_json(const proto::json::Value& v);
proto::json::Decoded<PeerAddr> parse_peer_addr(std::string_view text);

}  // namespace orv::net

namespace orv::proto::json {

template <>
struct Codec<net::PeerId> {
  static std::string expecting() { return "64 hex digits of an ed25519 public key"; }
  static Decoded<net::PeerId> read(const Value& v);
  static Value write(const net::PeerId& id) { return Value(id.to_hex()); }
};

template <>
struct Record<net::CustomAddr> {
  static constexpr std::string_view name = "CustomAddr";
  static constexpr auto fields = std::tuple{field("id", &net::CustomAddr::id), field("data", &net::CustomAddr::data)};
};

template <>
struct Codec<net::TransportAddr> {
  static std::string expecting() { return "enum TransportAddr"; }
  static Decoded<net::TransportAddr> read(const Value& v);
  static Value write(const net::TransportAddr& a);
};

template <>
struct Record<net::PeerAddr> {
  static constexpr std::string_view name = "PeerAddr";
  static constexpr auto fields = std::tuple{field("id", &net::PeerAddr::id), field("addrs", &net::PeerAddr::addrs)};
};

}  // namespace orv::proto::json
