#pragma once
// An address book of peers: "peer-addrs.json" maps a name (a peer's public
// key in hex) to the last address recorded for it, as a JSON value. The file
// is written only when an address really changed.

#include <map>
#include <string>

#include "orv-platform/io.hpp"
#include "orv-proto/json.hpp"
#include "orv-store/perch.hpp"

namespace orv::store {

struct PeerAddrStore {
  // Written in byte order of the names.
  std::map<std::string, proto::json::Value> addrs;

  // True when the store changed: the name held no value equal to this one.
  bool set(std::string name, proto::json::Value value);
};

// Equality of JSON values as the store decides a change: numbers equal only
// within one kind (non-negative integer, negative integer, fraction or
// exponent), so 1 and 1.0 differ; objects equal whatever their key order.
bool json_values_equal(const proto::json::Value& a, const proto::json::Value& b);

// Never fails: a document that is missing or does not load gives an empty store.
PeerAddrStore load_peer_addrs(const Path& path);
// A target that exists but does not load is set aside first.
platform::IoResult<void> save_peer_addrs(const PeerAddrStore& store, const Path& path);
// Loads, sets and saves only when the value changed.
platform::IoResult<void> record_peer_addr(const Path& path, std::string name, proto::json::Value value);

}  // namespace orv::store

template <>
struct orv::proto::json::Record<orv::store::PeerAddrStore> {
  using T = orv::store::PeerAddrStore;
  static constexpr std::string_view name = "PeerAddrStore";
  static constexpr auto fields = std::tuple{field_default("addrs", &T::addrs)};
};
