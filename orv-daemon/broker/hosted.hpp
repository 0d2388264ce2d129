#pragma once
// Hosted sessions: one program in a pseudo-terminal under the broker.
// "spawn" starts one and makes the requester its controller; a watcher per
// session reports the program's end as "exit" and removes the session;
// "kill" ends the program, "resize" changes the terminal at the controller's
// request, "unsubscribe" detaches a connection, "brain-restart" raises the
// broker's restart signal.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orv-daemon/broker/conn.hpp"
#include "orv-daemon/broker/input.hpp"
#include "orv-daemon/broker/request.hpp"
#include "orv-daemon/broker/session.hpp"
#include "orv-term/pty.hpp"
#include "orv-term/reader.hpp"

namespace orv::daemon {

class SessionBroker;

// A session's injection through its translation program, when it has one.
class InjectState;

// The session table's entry; the session id is the key.
struct HostedSession {
  std::string endpoint;
  std::shared_ptr<term::Pty> pty;
  std::shared_ptr<InputWriter> input;
  term::ReaderHandle reader;
  StateRef state;
  std::shared_ptr<InjectState> inject;
};

// The start of the error a spawn gets when a thread of the new session
// cannot start; the system's words follow. The program is ended again.
inline constexpr std::string_view SPAWN_THREAD_FAILED = "spawn failed: no thread for the session";

// What a spawn gets once the broker has begun to stop.
inline constexpr std::string_view SPAWN_REFUSED_STOPPING = "spawn failed: the broker is stopping";

inline constexpr std::string_view RESIZE_CONTROLLER_ONLY =
    "resize is controller-exclusive: only the interactive controller may resize";

// "spawn": gives the new session id, which the connection records.
HandlerResult<std::uint64_t> handle_spawn(SessionBroker& broker, const ConnWriterRef& conn,
                                          const proto::json::Value& payload);
// "kill": answers nothing on success; the watcher reports the end.
HandlerResult<> handle_kill(SessionBroker& broker, const proto::json::Value& payload);
HandlerResult<> handle_resize(SessionBroker& broker, const ConnWriterRef& conn, const proto::json::Value& payload);
HandlerResult<> handle_unsubscribe(SessionBroker& broker, const ConnWriterRef& conn,
                                   const proto::json::Value& payload);
void handle_brain_restart(SessionBroker& broker, ConnWriter& conn);

// Stores the size and offers it to the viewers (never to the controller).
void resize_and_broadcast(SessionState& state, std::uint16_t rows, std::uint16_t cols);

// Removes the connection as the session's controller and as its viewers.
void detach_connection(SessionState& state, const ConnWriter* conn);

}  // namespace orv::daemon
