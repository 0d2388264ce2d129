/*
 * Converts a shell's status document between JSON and InfoJson, and changes it on disk. The codecs
 * decide which JSON shapes count as a document, so read_info yields none for a file they refuse.
 * Locked updates and the setters run through update_info, which locks, reads, applies the caller's
 * change and replaces the file, so that concurrent updates do not undo one another.
 */
#include "orv-store/info.hpp"

#include <limits>

#include "orv-platform/file_lock.hpp"
#include "orv-store/atomic.hpp"

namespace orv::proto::json {

// The number is tried first, and a value it refuses must be a string: 42 stays a number, "42"
// stays a text, null is a decode error.
Decoded<orv::store::PidValue> Codec<orv::store::PidValue>::read(const Value& v) {
  if (auto number = Codec<std::uint32_t>::read(v)) return orv::store::PidValue{*number};
  if (v.is_string()) return orv::store::PidValue{v.get<std::string>()};
  return std::unexpected(DecodeError{"data did not match any variant of untagged enum PidValue"});
}

Value Codec<orv::store::PidValue>::write(const orv::store::PidValue& p) {
  return std::visit([](const auto& x) { return Value(x); }, p.value);
}

Decoded<orv::store::InfoJson> Codec<orv::store::InfoJson>::read(const Value& v) {
  constexpr std::size_t kLeadingRequired = 9;  // `id` to `last_active_ms`
  constexpr std::size_t kFields = std::tuple_size_v<decltype(Record<orv::store::InfoJson>::fields)>;
  // An array of 8 elements fails here, reported against a description of all 20 fields; one of 9
  // or more goes on to read_record, as an object does.
  if (v.is_array() && v.size() < kLeadingRequired) {
    return std::unexpected(invalid_length(v.size(), array_description(Record<orv::store::InfoJson>::name, kFields)));
  }
  return read_record<orv::store::InfoJson>(v);
}

}  // namespace orv::proto::json

namespace orv::store {

namespace {
constexpr int kReadAttempts = 5;
}

std::optional<InfoJson> read_info(const Path& folder) {
  const Path path = info_json_path(folder);
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (auto info = read_document<InfoJson>(path)) return std::move(*info);
  }
  return std::nullopt;
}

namespace {

platform::IoResult<void> replace_info(const Path& folder, const InfoJson& info, platform::LockWait wait) {
  return write_document(info_json_path(folder), proto::json::to_compact(proto::json::encode(info)),
                        platform::FileAccess::OwnerOnly, {}, wait);
}

platform::IoResult<void> update_info(const Path& folder, const std::function<void(InfoJson&)>& change,
                                     platform::LockWait wait) {
  // Released when `lock` closes its file, on every path below.
  auto lock = platform::lock_file_exclusive(folder / kInfoLockName, wait);
  if (!lock) return std::unexpected(lock.error());
  // Reading must follow the lock: a document read earlier could miss another updater's change, and
  // writing it back would undo that change.
  auto info = read_info(folder);
  // With no document, `change` is not called and nothing is written.
  if (!info) return std::unexpected(IoError{platform::IoErrorKind::NotFound, std::string(kInfoAbsent), 0});
  change(*info);
  return replace_info(folder, *info, wait);
}

}  // namespace

platform::IoResult<void> write_info(const Path& folder, const InfoJson& info) {
  return replace_info(folder, info, platform::LockWait::Wait);
}

platform::IoResult<void> update_info_locked(const Path& folder, const std::function<void(InfoJson&)>& change) {
  return update_info(folder, change, platform::LockWait::Wait);
}

platform::IoResult<void> try_update_info_locked(const Path& folder, const std::function<void(InfoJson&)>& change) {
  return update_info(folder, change, platform::LockWait::DontWait);
}

platform::IoResult<void> set_input_backpressure(const Path& folder, bool on) {
  return update_info_locked(folder, [on](InfoJson& info) {
    info.input_backpressure = on ? std::optional<bool>(true) : std::nullopt;
  });
}

platform::IoResult<void> set_driven_by(const Path& folder, std::optional<std::string> by) {
  // Capturing `by` by reference and moving from it works because the change runs at most once,
  // before this call returns.
  return update_info_locked(folder, [&by](InfoJson& info) { info.driven_by = std::move(by); });
}

platform::IoResult<void> set_viewer_count(const Path& folder, std::uint32_t count) {
  return update_info_locked(folder, [count](InfoJson& info) {
    info.viewer_count = count == 0 ? std::nullopt : std::optional<std::uint32_t>(count);
  });
}

}  // namespace orv::store
