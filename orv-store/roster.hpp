#pragma once
// The known members of each subnet and the tombstones of removed ones:
// "roster.json" in the identity folder, loaded and saved whole. Also the
// machine's own label.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orv-proto/json.hpp"
#include "orv-store/perch.hpp"

namespace orv::store {

// One member of one subnet; (pubkey_hex, subnet) is its key.
struct RosterEntry {
  std::string pubkey_hex;
  std::string subnet;
  std::string label;
  std::string machine_id;
  std::optional<proto::json::Value> address;  // a peer address, kept as read
  std::string last_seen;                      // whole Unix seconds, as text
  std::uint64_t lease_epoch = 0;
  bool operator==(const RosterEntry&) const = default;
};

struct Tombstone {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;
  bool operator==(const Tombstone&) const = default;
};

enum class UpsertOutcome { Inserted, Replaced, Unchanged };

class RosterError {
 public:
  static RosterError io(std::string text) { return RosterError(std::move(text)); }
  const std::string& text() const { return text_; }
  std::string display() const;

 private:
  explicit RosterError(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct RosterStore {
  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;

  // A higher lease epoch replaces the first member with the entry's key
  // whole; an equal or lower one changes nothing. Tombstones are not looked at.
  UpsertOutcome upsert_member(RosterEntry entry);
  // Overwrites the first member with this key whatever the epochs, or appends.
  void add_member(std::string_view subnet, std::string_view pubkey_hex, std::string_view label,
                  std::string_view machine_id, std::optional<proto::json::Value> address, std::string_view last_seen,
                  std::uint64_t lease_epoch);
  // The first tombstone of a key keeps its stamp.
  void add_tombstone(std::string_view subnet, std::string_view pubkey_hex, std::string_view stamp);
  bool is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const;
  bool operator==(const RosterStore&) const = default;
};

// The members in document order, open to change in place.
std::span<RosterEntry> roster_members_iter_mut(RosterStore& roster);

// Never fail: a document that is missing or does not load gives an empty roster.
RosterStore load_roster();
RosterStore load_roster_from(const Path& path);
// A target that exists but does not load is set aside first.
std::expected<void, RosterError> save_roster(const RosterStore& roster);
std::expected<void, RosterError> save_roster_to(const RosterStore& roster, const Path& path);

// One load-change-save cycle of the roster document, one at a time in this
// process (see update_subnets). The change returns whether there is
// anything to save.
std::expected<RosterStore, RosterError> update_roster(const std::function<bool(RosterStore&)>& change);

// "COMPUTERNAME" trimmed of white space; none when unset, not UTF-8 or blank.
std::optional<std::string> local_machine_label();

}  // namespace orv::store

namespace orv::proto::json {

template <>
struct Record<orv::store::RosterEntry> {
  using T = orv::store::RosterEntry;
  static constexpr std::string_view name = "RosterEntry";
  static constexpr auto fields = std::tuple{
      field("pubkey_hex", &T::pubkey_hex),
      field("subnet", &T::subnet),
      field("label", &T::label),
      field("machine_id", &T::machine_id),
      field("address", &T::address, Write::SkipNone),
      field("last_seen", &T::last_seen),
      field("lease_epoch", &T::lease_epoch),
  };
};

template <>
struct Record<orv::store::Tombstone> {
  using T = orv::store::Tombstone;
  static constexpr std::string_view name = "Tombstone";
  static constexpr auto fields =
      std::tuple{field("pubkey_hex", &T::pubkey_hex), field("subnet", &T::subnet), field("stamp", &T::stamp)};
};

template <>
struct Record<orv::store::RosterStore> {
  using T = orv::store::RosterStore;
  static constexpr std::string_view name = "RosterStore";
  static constexpr auto fields = std::tuple{field_default("members", &T::members),
                                            field_default("tombstones", &T::tombstones)};
};

}  // namespace orv::proto::json
