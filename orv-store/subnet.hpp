#pragma once
// The subnets this machine belongs to, each with its seed: "subnet.json" in
// the identity folder. Callers load the whole document, change the value and
// save it whole; the file is private to the current user.

#include <cstddef>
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

inline constexpr std::size_t kSubnetSeedBytes = 20;

struct SubnetRecord {
  std::string name;
  std::string seed_hex;  // 40 lowercase hex digits when written by add()
  std::uint64_t epoch = 0;
  std::optional<std::string> prev_seed_hex;
  std::optional<std::string> user;
  std::string created;  // whole Unix seconds, as text
  bool hide_new_endpoints = false;
  bool operator==(const SubnetRecord&) const = default;
};

class SubnetError {
 public:
  enum class Kind { AlreadyExists, NotFound, Io };

  static SubnetError already_exists(std::string name) { return SubnetError(Kind::AlreadyExists, std::move(name)); }
  static SubnetError not_found(std::string name) { return SubnetError(Kind::NotFound, std::move(name)); }
  static SubnetError io(std::string text) { return SubnetError(Kind::Io, std::move(text)); }

  Kind kind() const { return kind_; }
  // The subnet name, or the text of the failed step.
  const std::string& text() const { return text_; }
  std::string display() const;

 private:
  SubnetError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

struct SubnetStore {
  std::vector<SubnetRecord> subnets;

  bool contains(std::string_view name) const;
  // Appends a record for a new name; a name already present is
  // AlreadyExists and leaves its record exactly as it was.
  std::expected<const SubnetRecord*, SubnetError> add(std::string_view name,
                                                      std::span<const std::byte, kSubnetSeedBytes> seed,
                                                      std::uint64_t epoch);
  bool operator==(const SubnetStore&) const = default;
};

// Never fail: a document that is missing or does not load gives an empty store.
SubnetStore load_subnets();
SubnetStore load_subnets_from(const Path& path);
// A target that exists but does not load is set aside first (see
// set_aside_if_unreadable); the file and its temporary file are mode 0600.
std::expected<void, SubnetError> save_subnets(const SubnetStore& store);
std::expected<void, SubnetError> save_subnets_to(const SubnetStore& store, const Path& path);

// One load-change-save cycle of the subnet document. The cycles of this
// process run one at a time, so two writers (a pair-join, a seed adopted
// from a peer) never save over each other's change. The change returns
// whether there is anything to save; the store as saved (or as loaded, when
// nothing was) is returned.
std::expected<SubnetStore, SubnetError> update_subnets(const std::function<bool(SubnetStore&)>& change);

// The `created` text for now; "0" for a clock before 1970.
std::string subnet_created_now();

}  // namespace orv::store

namespace orv::proto::json {

template <>
struct Record<orv::store::SubnetRecord> {
  using T = orv::store::SubnetRecord;
  static constexpr std::string_view name = "SubnetRecord";
  static constexpr auto fields = std::tuple{
      field("name", &T::name),
      field("seed_hex", &T::seed_hex),
      field("epoch", &T::epoch),
      field("prev_seed_hex", &T::prev_seed_hex, Write::SkipNone),
      field("user", &T::user, Write::SkipNone),
      field("created", &T::created),
      field_default("hide_new_endpoints", &T::hide_new_endpoints),
  };
};

template <>
struct Record<orv::store::SubnetStore> {
  using T = orv::store::SubnetStore;
  static constexpr std::string_view name = "SubnetStore";
  static constexpr auto fields = std::tuple{field_default("subnets", &T::subnets)};
};

}  // namespace orv::proto::json
