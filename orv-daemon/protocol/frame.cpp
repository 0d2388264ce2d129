/*
 * Builds the two refusals a hello can meet, prints them as text, and tests a hello against the
 * role its receiver expects, handing back the first refusal met as the unexpected value.
 */
#include "orv-daemon/protocol/frame.hpp"

#include <fmt/format.h>

namespace orv::daemon {

std::string_view display_name(Role r) { return r == Role::Broker ? "Broker" : "Brain"; }

HandshakeError HandshakeError::incompatible_version(std::uint32_t peer, std::uint32_t min_supported) {
  HandshakeError e;
  e.kind_ = Kind::IncompatibleVersion;
  e.peer_ = peer;
  e.min_supported_ = min_supported;
  return e;
}

HandshakeError HandshakeError::unexpected_role(Role expected, Role got) {
  HandshakeError e;
  e.kind_ = Kind::UnexpectedRole;
  e.expected_ = expected;
  e.got_ = got;
  return e;
}

// Reads the pair of fields that the factory for this kind filled; the other pair still holds its
// defaults.
std::string HandshakeError::display() const {
  if (kind_ == Kind::IncompatibleVersion) {
    return fmt::format("peer protocol version {} below minimum supported {}", peer_, min_supported_);
  }
  return fmt::format("expected peer role {}, got {}", display_name(expected_), display_name(got_));
}

std::expected<void, HandshakeError> validate_hello(const Hello& hello, Role expected) {
  // The field is unsigned, so version 0 alone is refused here; version 7 would pass.
  if (hello.protocol_version < 1) {
    return std::unexpected(HandshakeError::incompatible_version(hello.protocol_version, 1));
  }
  if (hello.role != expected) return std::unexpected(HandshakeError::unexpected_role(expected, hello.role));
  return {};
}

}  // namespace orv::daemon
