#pragma once
// What a subscriber asks of a session: to watch it, to drive it, or to take it
// over from whoever drives it now.

#include <array>
#include <string_view>
#include <utility>

#include "orv-proto/json.hpp"

namespace orv::net {

enum class AttachIntent {
  Viewer,   // output and size events only, never control
  Control,  // control, unless another subscriber holds it
  Take,     // control, displacing the current controller
};

// A subscribe request without an intent asks for control.
AttachIntent default_intent();

}  // namespace orv::net

template <>
struct orv::proto::json::Enum<orv::net::AttachIntent> {
  static constexpr std::array<std::pair<orv::net::AttachIntent, std::string_view>, 3> values{{
      {orv::net::AttachIntent::Viewer, "viewer"},
      {orv::net::AttachIntent::Control, "control"},
      {orv::net::AttachIntent::Take, "take"},
  }};
};
