#pragma once
// A shell's status document: "info.json" in its name folder, guarded by the
// file lock ".info.lock" for every change.
//
// Nothing here creates a status document. Each setter changes one field of a
// document that reads back whole and writes every other field back as read.
// The ".info.lock" lock is the innermost lock of the system: a setter takes
// no other lock while holding it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orv-platform/io.hpp"
#include "orv-proto/json.hpp"
#include "orv-store/perch.hpp"

namespace orv::store {

inline constexpr std::string_view kInfoLockName = ".info.lock";
inline constexpr std::string_view kInfoAbsent = "info.json absent or unreadable";

// A process id as a number or a text, written back in the kind it was read.
struct PidValue {
  std::variant<std::uint32_t, std::string> value;
  bool operator==(const PidValue&) const = default;
};

struct PsycheHostError {
  std::string reason;
  std::string ts;
  std::uint32_t attempts = 0;
  bool operator==(const PsycheHostError&) const = default;
};

struct InfoJson {
  std::string id;
  std::string started;
  PidValue pid;
  std::string session_id;
  std::string state;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> cwd;
  std::optional<std::string> status;
  std::optional<std::uint64_t> last_active_ms;
  std::optional<std::string> driven_by;
  std::optional<std::uint32_t> viewer_count;
  std::optional<std::string> rest_state;
  std::optional<std::uint64_t> dormant_since_ms;
  std::optional<std::uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources;
  std::optional<std::string> home_subnet;
  std::optional<std::string> adapter;
  std::optional<PsycheHostError> psyche_host_error;
  std::optional<bool> controllable;
  std::optional<bool> input_backpressure;
  bool operator==(const InfoJson&) const = default;
};

// None when no readable document turns up in 5 attempts (a read can meet a
// replacement in progress).
std::optional<InfoJson> read_info(const Path& folder);
// Replaces "info.json" in an existing folder with the compact document.
platform::IoResult<void> write_info(const Path& folder, const InfoJson& info);

// One read-change-write cycle of the folder's document under the exclusive
// lock of its ".info.lock" (a file of this user alone, 0600).
platform::IoResult<void> update_info_locked(const Path& folder, const std::function<void(InfoJson&)>& change);

// The same cycle, or nothing at all when it would have to wait: a lock of
// ".info.lock" or of the document's temporary file held elsewhere fails it
// at once as WouldBlock, the document unchanged. For callers that hold locks
// of their own, which a wait here would hold for as long as anyone with the
// lock file open likes.
platform::IoResult<void> try_update_info_locked(const Path& folder, const std::function<void(InfoJson&)>& change);

// Each stores nothing for its "off" value: false, none and 0 remove the key.
platform::IoResult<void> set_input_backpressure(const Path& folder, bool on);
platform::IoResult<void> set_driven_by(const Path& folder, std::optional<std::string> by);
platform::IoResult<void> set_viewer_count(const Path& folder, std::uint32_t count);

}  // namespace orv::store

namespace orv::proto::json {

template <>
struct Codec<orv::store::PidValue> {
  static std::string expecting() { return "untagged enum PidValue"; }
  static Decoded<orv::store::PidValue> read(const Value& v);
  static Value write(const orv::store::PidValue& p);
};

template <>
struct Record<orv::store::PsycheHostError> {
  using T = orv::store::PsycheHostError;
  static constexpr std::string_view name = "PsycheHostError";
  static constexpr auto fields = std::tuple{field("reason", &T::reason), field("ts", &T::ts),
                                            field("attempts", &T::attempts)};
};

template <>
struct Record<orv::store::InfoJson> {
  using T = orv::store::InfoJson;
  static constexpr std::string_view name = "InfoJson";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("started", &T::started),
      field("pid", &T::pid),
      field("session_id", &T::session_id),
      field("state", &T::state),
      field("parent_pid", &T::parent_pid, Write::SkipNone),
      field("cwd", &T::cwd, Write::SkipNone),
      field("status", &T::status, Write::SkipNone),
      field("last_active_ms", &T::last_active_ms, Write::SkipNone),
      field("driven_by", &T::driven_by, Write::SkipNone),
      field("viewer_count", &T::viewer_count, Write::SkipNone),
      field("rest_state", &T::rest_state, Write::SkipNone),
      field("dormant_since_ms", &T::dormant_since_ms, Write::SkipNone),
      field("auto_suspend_after_ms", &T::auto_suspend_after_ms, Write::SkipNone),
      field("resources", &T::resources, Write::SkipNone),
      field("home_subnet", &T::home_subnet, Write::SkipNone),
      field("adapter", &T::adapter, Write::SkipNone),
      field("psyche_host_error", &T::psyche_host_error, Write::SkipNone),
      field("controllable", &T::controllable, Write::SkipNone),
      field("input_backpressure", &T::input_backpressure, Write::SkipNone),
  };
};

// The record rules, except that the array form must hold at least the
// elements up to `last_active_ms`: only the later fields may be left off.
template <>
struct Codec<orv::store::InfoJson> {
  static std::string expecting() { return "struct InfoJson"; }
  static Decoded<orv::store::InfoJson> read(const Value& v);
  static Value write(const orv::store::InfoJson& info) { return write_record(info); }
};

}  // namespace orv::proto::json
