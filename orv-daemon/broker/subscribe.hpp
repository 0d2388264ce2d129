#pragma once
// Subscriptions: who becomes a session's controller or one of its viewers,
// the replay of the ring from a sequence number, and the writer threads that
// drain each subscriber's queue onto its connection.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "orv-daemon/protocol/msg.hpp"
#include "orv-daemon/broker/request.hpp"
#include "orv-daemon/broker/session.hpp"

namespace orv::daemon {

class SessionBroker;

// The attach rules, first matching wins; called with the state locked.
SubscribeOutcome attach_subscriber(SessionState& state, const ConnWriterRef& conn, std::uint64_t from_seq,
                                   AttachIntent intent, const std::optional<std::string>& by);

// Makes the connection the controller, letting go of any present one, and
// starts its writer with the replay from `from_seq`.
void attach_controller(SessionState& state, const ConnWriterRef& conn, std::optional<std::string> by,
                       std::uint64_t from_seq);

// Adds the connection as a new viewer; its writer sends the current size,
// then the replay from `from_seq`, then live output.
void attach_viewer(SessionState& state, const ConnWriterRef& conn, std::uint64_t from_seq);

// Raises the resume point to one past `seq` unless it is there already.
void raise_delivered_seq(std::atomic<std::uint64_t>& delivered, std::uint64_t seq);

// "subscribe": gives the session id, which the connection records.
HandlerResult<std::uint64_t> handle_subscribe(SessionBroker& broker, const ConnWriterRef& conn,
                                              const proto::json::Value& payload);

}  // namespace orv::daemon
