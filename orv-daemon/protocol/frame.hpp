#pragma once
// The control protocol's envelope and the hello that opens every connection.

#include <cstdint>
#include <string>
#include <string_view>

#include "orv-proto/json.hpp"

namespace orv::daemon {

using orv::proto::json::Value;

inline constexpr std::uint32_t PROTOCOL_VERSION = 1;
// The largest frame body: exactly 2^24 bytes pass, one more does not.
inline constexpr std::uint32_t MAX_FRAME_LEN = 16'777'216;

// One control-protocol message.
struct Envelope {
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  std::string kind;
  Value payload;  // null for kinds without a body

  static Envelope make(std::string_view kind, Value payload) {
    return Envelope{PROTOCOL_VERSION, std::string(kind), std::move(payload)};
  }
  Envelope clone() const { return *this; }
};

enum class Role { Broker, Brain };

// "Broker" / "Brain": how messages print a role (not its JSON text).
std::string_view display_name(Role r);

struct Hello {
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  Role role = Role::Brain;

  static Hello make(Role role) { return Hello{PROTOCOL_VERSION, role}; }
};

class HandshakeError {
 public:
  enum class Kind { IncompatibleVersion, UnexpectedRole };

  static HandshakeError incompatible_version(std::uint32_t peer, std::uint32_t min_supported);
  static HandshakeError unexpected_role(Role expected, Role got);

  Kind kind() const { return kind_; }
  std::uint32_t peer() const { return peer_; }
  std::uint32_t min_supported() const { return min_supported_; }
  Role expected() const { return expected_; }
  Role got() const { return got_; }
  std::string display() const;

 private:
  Kind kind_ = Kind::IncompatibleVersion;
  std::uint32_t peer_ = 0;
  std::uint32_t min_supported_ = 0;
  Role expected_ = Role::Brain;
  Role got_ = Role::Brain;
};

// The version is checked first, then the role; there is no upper limit.
std::expected<void, HandshakeError> validate_hello(const Hello& hello, Role expected);

}  // namespace orv::daemon

template <>
struct orv::proto::json::Enum<orv::daemon::Role> {
  static constexpr std::array<std::pair<orv::daemon::Role, std::string_view>, 2> values{{
      {orv::daemon::Role::Broker, "broker"},
      {orv::daemon::Role::Brain, "brain"},
  }};
};

template <>
struct orv::proto::json::Record<orv::daemon::Hello> {
  using T = orv::daemon::Hello;
  static constexpr std::string_view name = "Hello";
  static constexpr auto fields = std::tuple{
      field("protocol_version", &T::protocol_version),
      field("role", &T::role),
  };
};

template <>
struct orv::proto::json::Record<orv::daemon::Envelope> {
  using T = orv::daemon::Envelope;
  static constexpr std::string_view name = "Envelope";
  static Value null_payload() { return Value(nullptr); }
  static constexpr auto fields = std::tuple{
      field("protocol_version", &T::protocol_version),
      field("kind", &T::kind),
      field_or("payload", &T::payload, &null_payload),
  };
};
