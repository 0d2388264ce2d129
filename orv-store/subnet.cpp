/*
 * Keeps the subnet document as one value that is loaded whole, changed in memory and saved whole.
 * update_subnets runs that cycle under a process-wide mutex, by way of load_subnets and
 * save_subnets, which pick the default path and pass on to the variants that take one. A failed
 * save surfaces as SubnetError of kind Io, while a failed load turns into an empty store.
 */
#include "orv-store/subnet.hpp"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "orv-proto/identity.hpp"
#include "orv-store/atomic.hpp"

namespace orv::store {

std::string SubnetError::display() const {
  switch (kind_) {
    case Kind::AlreadyExists: return fmt::format("subnet already exists: {}", text_);
    case Kind::NotFound: return fmt::format("subnet not found: {}", text_);
    case Kind::Io: return fmt::format("subnet store io: {}", text_);
  }
  return {};
}

bool SubnetStore::contains(std::string_view name) const {
  for (const auto& s : subnets)
    if (s.name == name) return true;
  return false;
}

std::expected<const SubnetRecord*, SubnetError> SubnetStore::add(std::string_view name,
                                                                 std::span<const std::byte, kSubnetSeedBytes> seed,
                                                                 std::uint64_t epoch) {
  if (contains(name)) return std::unexpected(SubnetError::already_exists(std::string(name)));
  // The values follow the declaration order of SubnetRecord: the two nullopts are prev_seed_hex
  // and user, the final false is hide_new_endpoints.
  subnets.push_back(SubnetRecord{std::string(name), proto::hex_encode(seed), epoch, std::nullopt, std::nullopt,
                                 subnet_created_now(), false});
  // Points into the vector, so the next add may reallocate and leave it dangling.
  return &subnets.back();
}

std::expected<SubnetStore, SubnetError> update_subnets(const std::function<bool(SubnetStore&)>& change) {
  // Serialises whole cycles of this process; atomic_write alone only keeps
  // two saves from mixing their bytes, not from losing one of them.
  static std::mutex cycle;
  // Held while change runs: a change that calls update_subnets itself would lock the same
  // non-recursive mutex twice.
  std::lock_guard one_at_a_time(cycle);
  SubnetStore store = load_subnets();
  // On false nothing is written, yet the returned store still carries whatever change did to it.
  if (!change(store)) return store;
  if (auto saved = save_subnets(store); !saved) return std::unexpected(saved.error());
  return store;
}

std::string subnet_created_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(secs.count() < 0 ? 0 : secs.count());
}

SubnetStore load_subnets() { return load_subnets_from(subnet_path()); }

SubnetStore load_subnets_from(const Path& path) { return read_document<SubnetStore>(path).value_or(SubnetStore{}); }

std::expected<void, SubnetError> save_subnets(const SubnetStore& store) {
  const Path path = subnet_path();
  // The folder holds the seeds: private even when it was made elsewhere.
  if (auto made = create_document_folder(path); !made) return std::unexpected(SubnetError::io(made.error().message));
  // Runs on every save, after the folder is sure to exist and before the seeds are written.
  if (auto mode = platform::set_mode(path.parent_path(), 0700); !mode) {
    return std::unexpected(SubnetError::io(mode.error().message));
  }
  return save_subnets_to(store, path);
}

std::expected<void, SubnetError> save_subnets_to(const SubnetStore& store, const Path& path) {
  if (auto saved = save_document(store, path, platform::FileAccess::OwnerOnly); !saved) {
    return std::unexpected(SubnetError::io(saved.error().message));
  }
  return {};
}

}  // namespace orv::store
