/*
 * Carries the hello exchange as envelope frames over a byte stream and opens the local sockets
 * beneath it. recv_hello checks in stages, first the frame, then its kind, the payload's shape,
 * and last the version and role, and stops at the first failure.
 */
#include "orv-daemon/protocol/transport.hpp"

#include <fmt/format.h>

namespace orv::daemon {

namespace json = orv::proto::json;

IoResult<ControlListener> listen_control(std::string_view name) { return ControlListener::bind(name); }

IoResult<ControlStream> connect_control(std::string_view name) { return ControlStream::connect(name); }

IoResult<ControlStream> connect_control_by_name_or_path(std::string_view name_or_path) {
  // A name never holds "/", so the two cannot be mistaken for each other.
  if (name_or_path.find('/') != std::string_view::npos) {
    return ControlStream::connect_at(std::filesystem::path(name_or_path));
  }
  return connect_control(name_or_path);
}

IoResult<void> send_hello(platform::ByteWriter& conn, Role role) {
  return write_envelope_frame(conn, Envelope::make("hello", json::encode(Hello::make(role))));
}

IoResult<Hello> recv_hello(platform::ByteReader& conn, Role expected) {
  auto env = read_envelope_frame(conn);
  // A failed read keeps the frame reader's own error, unlike the checks below, which wrap theirs
  // as InvalidData.
  if (!env) return std::unexpected(env.error());
  // Checked before decoding, so that a spawn frame is refused for its kind and not for missing
  // hello fields.
  if (env->kind != "hello") {
    return std::unexpected(IoError::invalid_data(fmt::format("expected hello frame, got kind {}", env->kind)));
  }
  auto hello = json::decode<Hello>(env->payload);
  if (!hello) return std::unexpected(IoError::invalid_data(hello.error().message));
  if (auto ok = validate_hello(*hello, expected); !ok) {
    return std::unexpected(IoError::invalid_data(ok.error().display()));
  }
  return *hello;
}

}  // namespace orv::daemon
