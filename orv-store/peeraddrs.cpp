/*
 * Keeps a map of names to JSON addresses in a file and rewrites it only for a real change.
 * record_peer_addr loads the whole store, lets set compare the new value with the held one through
 * json_values_equal, and saves only when set reports a difference.
 */
#include "orv-store/peeraddrs.hpp"

#include "orv-store/atomic.hpp"

namespace orv::store {

namespace {

using proto::json::Value;

enum class NumberKind { NonNegative, Negative, Fraction };

NumberKind number_kind(const Value& v) {
  if (v.is_number_unsigned()) return NumberKind::NonNegative;
  // The library may hold a non-negative integer as signed too, so the sign decides: a signed 5 and
  // an unsigned 5 are one kind. Later reads as unsigned therefore never meet a negative.
  if (v.is_number_integer()) return v.get<std::int64_t>() < 0 ? NumberKind::Negative : NumberKind::NonNegative;
  return NumberKind::Fraction;
}

bool numbers_equal(const Value& a, const Value& b) {
  auto kind = number_kind(a);
  if (kind != number_kind(b)) return false;
  switch (kind) {
    case NumberKind::NonNegative: return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    case NumberKind::Negative: return a.get<std::int64_t>() == b.get<std::int64_t>();
    case NumberKind::Fraction: return a.get<double>() == b.get<double>();
  }
  return false;
}

}  // namespace

bool json_values_equal(const Value& a, const Value& b) {
  // Numbers go before the type check, which would call a signed 5 and an unsigned 5 different.
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::null: return true;
    case Value::value_t::boolean: return a.get<bool>() == b.get<bool>();
    case Value::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Value::value_t::array:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!json_values_equal(a[i], b[i])) return false;
      return true;
    case Value::value_t::object:
      if (a.size() != b.size()) return false;
      // Sizes are equal and keys unique, so finding each key of `a` in `b` is enough.
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !json_values_equal(it.value(), *other)) return false;
      }
      return true;
    default: return a == b;
  }
}

bool PeerAddrStore::set(std::string name, Value value) {
  auto it = addrs.find(name);
  if (it != addrs.end() && json_values_equal(it->second, value)) return false;
  addrs.insert_or_assign(std::move(name), std::move(value));
  return true;
}

PeerAddrStore load_peer_addrs(const Path& path) {
  return read_document<PeerAddrStore>(path).value_or(PeerAddrStore{});
}

platform::IoResult<void> save_peer_addrs(const PeerAddrStore& store, const Path& path) {
  // Peers' ids and addresses are as private as the subnet document.
  return save_document(store, path, platform::FileAccess::OwnerOnly);
}

platform::IoResult<void> record_peer_addr(const Path& path, std::string name, Value value) {
  PeerAddrStore store = load_peer_addrs(path);
  // An equal value returns success without touching the file.
  if (!store.set(std::move(name), std::move(value))) return {};
  return save_peer_addrs(store, path);
}

}  // namespace orv::store
