/*
 * Links the mesh exchange to the subnet and roster documents on disk. The functions that take a
 * store or roster work purely on documents in memory; store_seed_source and store_mesh_hooks wrap
 * them with the loading and saving. merge_shared_roster and adopt_seed return whether they changed
 * the document, and the hooks hand that answer to the update call around them. A save that fails
 * is logged and goes no further, since those hooks return nothing.
 */
#include "orv-daemon/net/meshstore.hpp"

#include <algorithm>
#include <chrono>

#include <sodium.h>

#include "orv-daemon/broker/wedge.hpp"
#include "orv-daemon/net/machineid.hpp"
#include "orv-store/atomic.hpp"

namespace orv::daemon {
namespace {

// Decodes the whole text or nothing: "abcd" gives the two bytes AB CD, while an empty text, an odd
// length or any character that is not hex gives nullopt. With no ignore list and no end pointer,
// sodium_hex2bin fails at a stray character instead of stopping there.
std::optional<net::Bytes> seed_from_hex(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  net::Bytes out(hex.size() / 2);
  std::size_t len = 0;
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex.data(), hex.size(), nullptr, &len,
                     nullptr) != 0 ||
      len != out.size()) {
    return std::nullopt;
  }
  return out;
}

std::string now_seconds() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A system clock set before 1970 gives a negative count, which is written as "0".
  return std::to_string(std::max<std::int64_t>(0, secs.count()));
}

OwnEntry own_entry_now(std::string pubkey_hex) {
  // A missing label or machine id becomes an empty string, so the entry can still be made. Calling
  // machine_id() here may create the machine-id file.
  return OwnEntry{std::move(pubkey_hex), store::local_machine_label().value_or(""), machine_id().value_or(""),
                  store::EpochFile::load().value(), now_seconds()};
}

}  // namespace

std::vector<SubnetSeed> subnet_seeds(const store::SubnetStore& subnets) {
  std::vector<SubnetSeed> out;
  for (const auto& s : subnets.subnets) {
    auto seed = seed_from_hex(s.seed_hex);
    if (!seed) continue;
    SubnetSeed entry{s.name, std::move(*seed), s.epoch, std::nullopt};
    // A previous seed stored beside epoch 5 is offered as epoch 4. The check for epoch 0 keeps the
    // subtraction from going below zero. If only the previous seed is malformed, the entry stays
    // and just lacks it.
    if (s.prev_seed_hex && s.epoch > 0) {
      if (auto prev = seed_from_hex(*s.prev_seed_hex)) entry.previous = net::mesh::PreviousSeed{std::move(*prev), s.epoch - 1};
    }
    out.push_back(std::move(entry));
  }
  return out;
}

SeedSource store_seed_source() {
  return [] { return subnet_seeds(store::load_subnets()); };
}

RosterShare share_roster(const store::RosterStore& roster, const SubnetSet& accepted, const OwnEntry& own,
                         const proto::json::Value& own_addr) {
  RosterShare share;
  SubnetSet own_listed;
  for (const auto& m : roster.members) {
    if (!accepted.contains(m.subnet)) continue;
    share.members.push_back(m);
    // From here on only the copy in the share is touched; the roster itself stays as loaded. A
    // null own_addr leaves the stored address in place, while last_seen is refreshed either way.
    if (m.pubkey_hex != own.pubkey_hex) continue;
    own_listed.insert(m.subnet);
    if (!own_addr.is_null()) share.members.back().address = own_addr;
    share.members.back().last_seen = own.now;
  }
  // Covers the accepted subnets where the roster had no entry for this daemon. own_listed keeps it
  // from appearing twice in one subnet.
  for (const auto& subnet : accepted) {
    if (own_listed.contains(subnet)) continue;
    std::optional<proto::json::Value> addr;
    if (!own_addr.is_null()) addr = own_addr;
    share.members.push_back(
        store::RosterEntry{own.pubkey_hex, subnet, own.label, own.machine_id, std::move(addr), own.now, own.lease_epoch});
  }
  for (const auto& t : roster.tombstones) {
    if (accepted.contains(t.subnet)) share.tombstones.push_back(t);
  }
  return share;
}

bool merge_shared_roster(store::RosterStore& roster, const RosterShare& received) {
  bool changed = false;
  // The compound assignment runs upsert_member for each entry, so an early change does not cut the
  // merge short.
  for (const auto& m : received.members) changed |= roster.upsert_member(m) != store::UpsertOutcome::Unchanged;
  for (const auto& t : received.tombstones) {
    // An existing tombstone keeps its first stamp, and receiving it again does not count as a
    // change.
    if (roster.is_tombstoned(t.subnet, t.pubkey_hex)) continue;
    roster.add_tombstone(t.subnet, t.pubkey_hex, t.stamp);
    changed = true;
  }
  return changed;
}

bool adopt_seed(store::SubnetStore& subnets, std::string_view subnet_id, net::ByteView seed, std::uint64_t epoch) {
  for (auto& s : subnets.subnets) {
    if (s.name != subnet_id) continue;
    // With epoch 4 held, an offer of 4 or 3 is refused, so a replayed seed cannot push the current
    // one into the previous slot.
    if (epoch <= s.epoch || seed.empty()) return false;
    // The old seed must move out before the next line overwrites it.
    s.prev_seed_hex = std::move(s.seed_hex);
    s.seed_hex = proto::hex_encode(seed);
    s.epoch = epoch;
    return true;
  }
  return false;
}

SharedMeshHooks store_mesh_hooks(std::string own_key_hex) {
  auto hooks = std::make_shared<MeshHooks>();
  hooks->roster_share = [own = own_key_hex](const SubnetSet& accepted, const proto::json::Value& own_addr) {
    // Roster and own entry are built at each call, so the label, lease epoch and time are current;
    // only the key is fixed when the hooks are made.
    return share_roster(store::load_roster(), accepted, own_entry_now(own), own_addr);
  };
  hooks->roster_merge = [](RosterShare received) {
    // An empty share returns before the roster update cycle is started.
    if (received.members.empty() && received.tombstones.empty()) return;
    auto saved = store::update_roster([&](store::RosterStore& roster) { return merge_shared_roster(roster, received); });
    if (!saved) diag("mesh: roster from a peer not saved: {}", saved.error().display());
  };
  // Both arguments are ignored: the same policy holds whatever the hook is asked about.
  hooks->proof_policy = [](std::string_view, std::string_view) { return net::mesh::ProofPolicy::AcceptEither; };
  hooks->seed_adopt = [](std::string_view subnet_id, net::ByteView seed, std::uint64_t epoch) {
    auto saved = store::update_subnets([&](store::SubnetStore& subnets) { return adopt_seed(subnets, subnet_id, seed, epoch); });
    if (!saved) diag("mesh: seed of subnet '{}' from a peer not saved: {}", subnet_id, saved.error().display());
  };
  return hooks;
}

}  // namespace orv::daemon
