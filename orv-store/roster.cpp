/*
 * Searches and edits the roster in memory by subnet and public key, and moves it to and from disk
 * as one whole document. update_roster joins the two halves: it loads, hands the roster to the
 * caller's change, and saves when the change asks for it. Loading turns failure into an empty
 * roster, while saving reports it.
 */
#include "orv-store/roster.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "orv-store/atomic.hpp"

namespace orv::store {

namespace {

// The pointer leads into the members vector, so it holds only until something is appended or
// removed.
RosterEntry* find_member(RosterStore& roster, std::string_view subnet, std::string_view pubkey_hex) {
  auto it = std::find_if(roster.members.begin(), roster.members.end(), [&](const RosterEntry& m) {
    return m.subnet == subnet && m.pubkey_hex == pubkey_hex;
  });
  return it == roster.members.end() ? nullptr : &*it;
}

}  // namespace

std::string RosterError::display() const { return fmt::format("roster store io: {}", text_); }

UpsertOutcome RosterStore::upsert_member(RosterEntry entry) {
  RosterEntry* stored = find_member(*this, entry.subnet, entry.pubkey_hex);
  if (stored == nullptr) {
    members.push_back(std::move(entry));
    return UpsertOutcome::Inserted;
  }
  // The comparison is strict: with epoch 5 stored, an entry of epoch 6 replaces it and another of
  // epoch 5 does not.
  if (stored->lease_epoch < entry.lease_epoch) {
    *stored = std::move(entry);
    return UpsertOutcome::Replaced;
  }
  return UpsertOutcome::Unchanged;
}

void RosterStore::add_member(std::string_view subnet, std::string_view pubkey_hex, std::string_view label,
                             std::string_view machine_id, std::optional<proto::json::Value> address,
                             std::string_view last_seen, std::uint64_t lease_epoch) {
  // The key comes first here and the subnet second, the reverse of the parameters. The texts are
  // copied before the stored member is overwritten, so the arguments may view that member's own
  // strings.
  RosterEntry entry{std::string(pubkey_hex), std::string(subnet),    std::string(label), std::string(machine_id),
                    std::move(address),      std::string(last_seen), lease_epoch};
  if (RosterEntry* stored = find_member(*this, subnet, pubkey_hex)) {
    *stored = std::move(entry);
  } else {
    members.push_back(std::move(entry));
  }
}

void RosterStore::add_tombstone(std::string_view subnet, std::string_view pubkey_hex, std::string_view stamp) {
  // Members with this key stay in the list; only the tombstones change.
  if (is_tombstoned(subnet, pubkey_hex)) return;
  tombstones.push_back(Tombstone{std::string(pubkey_hex), std::string(subnet), std::string(stamp)});
}

bool RosterStore::is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const {
  return std::any_of(tombstones.begin(), tombstones.end(),
                     [&](const Tombstone& t) { return t.subnet == subnet && t.pubkey_hex == pubkey_hex; });
}

std::span<RosterEntry> roster_members_iter_mut(RosterStore& roster) { return roster.members; }

RosterStore load_roster() { return load_roster_from(roster_path()); }

RosterStore load_roster_from(const Path& path) { return read_document<RosterStore>(path).value_or(RosterStore{}); }

std::expected<void, RosterError> save_roster(const RosterStore& roster) { return save_roster_to(roster, roster_path()); }

std::expected<void, RosterError> save_roster_to(const RosterStore& roster, const Path& path) {
  // Peers' ids and addresses are as private as the subnet document.
  if (auto saved = save_document(roster, path, platform::FileAccess::OwnerOnly); !saved) {
    return std::unexpected(RosterError::io(saved.error().message));
  }
  return {};
}

std::expected<RosterStore, RosterError> update_roster(const std::function<bool(RosterStore&)>& change) {
  static std::mutex cycle;  // whole cycles of this process, one at a time
  // Held while the change runs, so the change must not call update_roster itself: this mutex
  // cannot be locked twice by one thread.
  std::lock_guard one_at_a_time(cycle);
  RosterStore roster = load_roster();
  // What the change did in memory is still returned here, though the disk keeps the old document.
  if (!change(roster)) return roster;
  if (auto saved = save_roster(roster); !saved) return std::unexpected(saved.error());
  return roster;
}

std::optional<std::string> local_machine_label() {
  auto env = read_env("COMPUTERNAME");
  if (env.state != EnvText::State::Present) return std::nullopt;
  auto trimmed = trim_unicode_whitespace(env.value);
  if (trimmed.empty()) return std::nullopt;
  // The trimmed view points into env, which ends with this function, hence the copy.
  return std::string(trimmed);
}

}  // namespace orv::store
