#pragma once
// What request handlers share: their result type and the payload errors.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "orv-proto/json.hpp"

namespace orv::daemon {

// A handler gives its value or the text the connection sends as an "error"
// event.
template <class T = void>
using HandlerResult = std::expected<T, std::string>;

// "bad <kind> payload: <decoder message>"
template <class T>
HandlerResult<T> decode_payload(std::string_view kind, const proto::json::Value& payload) {
  auto req = proto::json::decode<T>(payload);
  if (!req) return std::unexpected(fmt::format("bad {} payload: {}", kind, req.error().message));
  return std::move(*req);
}

inline std::string no_such_session(std::uint64_t id) { return fmt::format("no such session {}", id); }

}  // namespace orv::daemon
