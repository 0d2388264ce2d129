#pragma once
// The control endpoint and the hello exchange that opens every connection.

#include <string_view>

#include "orv-daemon/protocol/codec.hpp"
#include "orv-daemon/protocol/frame.hpp"
#include "orv-platform/local_socket.hpp"

namespace orv::daemon {

using ControlListener = platform::LocalListener;
using ControlStream = platform::LocalStream;

IoResult<ControlListener> listen_control(std::string_view name);
IoResult<ControlStream> connect_control(std::string_view name);
// A socket name as above, or the socket's path (anything holding a "/").
IoResult<ControlStream> connect_control_by_name_or_path(std::string_view name_or_path);

// Sends the hello; the broker answers nothing.
IoResult<void> send_hello(platform::ByteWriter& conn, Role role);

// Reads the first frame and checks it is a valid hello from `expected`.
// Every refusal is an InvalidData error with the reason as its message.
IoResult<Hello> recv_hello(platform::ByteReader& conn, Role expected);

}  // namespace orv::daemon
