#pragma once
// Message kinds, the base64 form of byte fields, and the control records.

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orv-daemon/frame.hpp"

namespace orv::daemon {

// Request kinds, in the order the broker matches them.
inline constexpr std::array<std::string_view, 18> REQUEST_KINDS{
    "spawn",          "subscribe",       "unsubscribe",          "input",
    "resize",         "kill",            "net-status",           "net-dial",
    "net-dial-loopback", "pair-join",    "net-stream-open",      "net-stream-send",
    "net-streams",    "sessions",        "endpoint-input",       "net-stream-subscribe",
    "net-presence-subscribe", "brain-restart",
};

// Reply and event kinds, broker to client.
inline constexpr std::array<std::string_view, 21> EVENT_KINDS{
    "spawned",          "subscribed",        "output",            "exit",
    "size",             "displaced",         "viewer_evicted",    "applied",
    "error",            "net-status-reply",  "net-dialed",        "pair-joined",
    "net-stream-opened", "net-sent",         "net-streams-reply", "sessions-reply",
    "endpoint-injected", "net-stream-data",  "net-stream-eof",    "net-presence-event",
    "brain-restarted",
};

// RFC 4648 base64 with "=" padding and no line breaks.
std::string b64_encode(std::span<const std::byte> bytes);
inline std::string b64_encode(std::string_view text) {
  return b64_encode(std::as_bytes(std::span<const char>(text.data(), text.size())));
}

// Strict: only the canonical encoding is accepted. The error is one of
// "Invalid symbol {}, offset {}.", "Invalid input length: {}",
// "Invalid padding", "Invalid last symbol {}, offset {}.".
std::expected<std::vector<std::byte>, std::string> b64_decode(std::string_view text);

// The default of InputReq.ack.
inline bool default_ack() { return true; }

}  // namespace orv::daemon
