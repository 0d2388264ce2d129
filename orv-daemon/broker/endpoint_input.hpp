#pragma once
// "endpoint-input": bytes for whichever session carries an endpoint label.

#include "orv-daemon/broker/conn.hpp"
#include "orv-daemon/broker/request.hpp"

namespace orv::daemon {

class SessionBroker;

// Answers "endpoint-injected" with `delivered` telling whether a session with
// that label took the bytes (not whether its full queue kept them).
HandlerResult<> handle_endpoint_input(SessionBroker& broker, const ConnWriterRef& conn,
                                      const proto::json::Value& payload);

}  // namespace orv::daemon
