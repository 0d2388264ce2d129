/*
 * Converts peer keys and address sets between raw bytes, hex, JSON and display text. Text enters
 * at parse_peer_addr and goes on to peer_addr_from_json, which decodes it with the codecs at the
 * bottom and rebuilds the list through PeerAddr::add so that it is a set. The PeerId codec also
 * requires a valid curve point, which from_bytes and from_hex do not check. Malformed input comes
 * back as an error value.
 */
#include "orv-net/net/peer_addr.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "orv-proto/identity.hpp"

namespace orv::net {

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit, so callers must test the sign before
// combining digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Both the reader and the writer of the TransportAddr codec use these names as JSON keys: changing
// one changes the format.
constexpr std::string_view kRelay = "Relay";
constexpr std::string_view kIp = "Ip";
constexpr std::string_view kCustom = "Custom";
constexpr std::array<std::string_view, 3> kVariants = {kRelay, kIp, kCustom};

}  // namespace

PeerId PeerId::from_bytes(std::span<const std::byte, 32> b) {
  PeerId id;
  std::copy(b.begin(), b.end(), id.bytes.begin());
  return id;
}

std::optional<PeerId> PeerId::from_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  PeerId id;
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex_value(hex[2 * i]);
    int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The high digit comes first: "7f" gives 7 * 16 + 15 = 127.
    id.bytes[i] = static_cast<std::byte>(hi * 16 + lo);
  }
  return id;
}

std::string PeerId::to_hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::byte b : bytes) {
    auto v = std::to_integer<unsigned>(b);
    out.push_back(kDigits[v >> 4]);
    out.push_back(kDigits[v & 15]);
  }
  return out;
}

void PeerAddr::add(TransportAddr a) {
  // A linear search that keeps the first copy and the insertion order.
  if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(std::move(a));
}

std::vector<IpAddr> PeerAddr::ip_addrs() const {
  std::vector<IpAddr> out;
  for (const auto& a : addrs) {
    if (const auto* ip = std::get_if<IpAddr>(&a)) out.push_back(*ip);
  }
  return out;
}

std::string describe(const TransportAddr& a) {
  if (const auto* r = std::get_if<RelayUrl>(&a)) return fmt::format("relay {}", r->url);
  if (const auto* ip = std::get_if<IpAddr>(&a)) return ip->to_string();
  // The other two alternatives have returned above, so this get cannot throw.
  const auto& c = std::get<CustomAddr>(a);
  return fmt::format("custom transport {} ({} bytes)", c.id, c.data.size());
}

proto::json::Value peer_addr_to_json(const PeerAddr& a) { return proto::json::encode(a); }

proto::json::Decoded<PeerAddr> peer_addr_from_json(const proto::json::Value& v) {
  auto raw = proto::json::decode<PeerAddr>(v);
  if (!raw) return raw;
  // The decoded list may repeat an address; adding one by one turns A, B, A into A, B.
  PeerAddr out{raw->id, {}};
  for (auto& a : raw->addrs) out.add(std::move(a));
  return out;
}

proto::json::Decoded<PeerAddr> parse_peer_addr(std::string_view text) {
  auto doc = proto::json::parse_document(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return peer_addr_from_json(*doc);
}

}  // namespace orv::net

namespace orv::proto::json {

Decoded<net::PeerId> Codec<net::PeerId>::read(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, expecting()));
  auto id = net::PeerId::from_hex(v.get_ref<const std::string&>());
  // An id that is no point of the curve names no one: no dial, lookup or
  // pairing could ever reach it, so it goes no further than here.
  if (!id || !proto::parse_public_key(id->bytes)) return std::unexpected(invalid_value(describe(v), expecting()));
  return *id;
}

Decoded<net::TransportAddr> Codec<net::TransportAddr>::read(const Value& v) {
  auto tag = read_variant_tag(v);
  if (!tag) return std::unexpected(std::move(tag.error()));
  const auto& [name, body] = *tag;
  // Checked before the body, so an unknown name is reported as such even when it has no body.
  if (std::find(net::kVariants.begin(), net::kVariants.end(), name) == net::kVariants.end()) {
    return std::unexpected(unknown_variant(name, variant_list(net::kVariants)));
  }
  // A null body means the name came without a value, but each variant here needs one.
  if (body == nullptr) return std::unexpected(invalid_type_named("unit variant", "newtype variant"));
  if (name == net::kRelay) {
    auto url = Codec<std::string>::read(*body);
    if (!url) return std::unexpected(std::move(url.error()));
    return net::TransportAddr{net::RelayUrl{std::move(*url)}};
  }
  if (name == net::kIp) {
    auto text = Codec<std::string>::read(*body);
    if (!text) return std::unexpected(std::move(text.error()));
    auto addr = platform::SocketAddr::parse(*text);
    if (!addr) return std::unexpected(DecodeError{"invalid socket address syntax"});
    return net::TransportAddr{*addr};
  }
  // Only Custom is left: the name check admits three variants and two have returned.
  auto custom = read_record<net::CustomAddr>(*body);
  if (!custom) return std::unexpected(std::move(custom.error()));
  return net::TransportAddr{std::move(*custom)};
}

// Writes an object with a single key, the variant's name, in the form read() takes back.
Value Codec<net::TransportAddr>::write(const net::TransportAddr& a) {
  Value out = Value::object();
  if (const auto* r = std::get_if<net::RelayUrl>(&a)) {
    out.emplace(std::string(net::kRelay), r->url);
  } else if (const auto* ip = std::get_if<net::IpAddr>(&a)) {
    out.emplace(std::string(net::kIp), ip->to_string());
  } else {
    out.emplace(std::string(net::kCustom), write_record(std::get<net::CustomAddr>(a)));
  }
  return out;
}

}  // namespace orv::proto::json
