#pragma once
// What request handlers share: their result type and the payload errors.

#include <cstddef>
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

// The most bytes a text a client gives may have when the broker repeats it
// to other clients: a controller's `by` (in "displaced", "subscribed" and
// every "sessions-reply") and a session's `endpoint` label (in every
// "sessions-reply"). A "sessions-reply" holds two such texts a session: at
// this bound, each escaped to six bytes a byte, at least 1353 sessions fit
// one frame (7799 with texts of printable characters); a reply that still
// does not fit is answered with an error (send_event).
inline constexpr std::size_t REPEATED_TEXT_MAX = 1024;

// "bad <kind> payload: `<field>` is <n> bytes, at most <max> allowed"
inline std::string repeated_text_too_long(std::string_view kind, std::string_view field, std::size_t size) {
  return fmt::format("bad {} payload: `{}` is {} bytes, at most {} allowed", kind, field, size, REPEATED_TEXT_MAX);
}

// Refuses a repeated text longer than REPEATED_TEXT_MAX.
inline HandlerResult<> check_repeated_text(std::string_view kind, std::string_view field, std::string_view text) {
  if (text.size() <= REPEATED_TEXT_MAX) return {};
  return std::unexpected(repeated_text_too_long(kind, field, text.size()));
}

}  // namespace orv::daemon
