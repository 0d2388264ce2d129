#pragma once
// Subscriptions: who becomes a session's controller or one of its viewers,
// the replay of the ring from a sequence number, and the writer threads that
// drain each subscriber's queue onto its connection.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orv-daemon/protocol/msg.hpp"
#include "orv-daemon/broker/request.hpp"
#include "orv-daemon/broker/session.hpp"
#include "orv-daemon/broker/threads.hpp"

namespace orv::daemon {

class SessionBroker;

// The start of the error a request gets when the thread that would write a
// subscriber's output cannot start; the system's words follow.
inline constexpr std::string_view SUBSCRIBER_THREAD_FAILED = "subscribe failed: no thread for its output";

// Starts the thread that will write a subscriber's output, parked until an
// attach below gives it its queue; a failure is given as the system's
// words. Called with no lock held.
std::expected<ParkedThread, std::string> start_subscriber_writer();

// The "displaced" notice a take by `by` sends the controller it replaces;
// null for a request that can take nothing (not a take, or without `by`).
// Built before the session's lock is taken, since it repeats the client's
// text.
Frame displaced_notice(std::uint64_t session_id, AttachIntent intent, const std::optional<std::string>& by);

// The attach rules, first matching wins; called with the state locked.
// `writer` (from start_subscriber_writer()) becomes the subscriber's writer
// when one is attached; `displaced` is the request's displaced_notice().
SubscribeOutcome attach_subscriber(SessionState& state, const ConnWriterRef& conn, std::uint64_t from_seq,
                                   AttachIntent intent, const std::optional<std::string>& by, ParkedThread& writer,
                                   const Frame& displaced);

// Makes the connection the controller, letting go of any present one, and
// sets `writer` to work with the replay from `from_seq`.
void attach_controller(SessionState& state, const ConnWriterRef& conn, std::optional<std::string> by,
                       std::uint64_t from_seq, ParkedThread& writer);

// Adds the connection as a new viewer; its writer sends the current size,
// then the replay from `from_seq`, then live output.
void attach_viewer(SessionState& state, const ConnWriterRef& conn, std::uint64_t from_seq, ParkedThread& writer);

// Raises the resume point to one past `seq` unless it is there already.
void raise_delivered_seq(std::atomic<std::uint64_t>& delivered, std::uint64_t seq);

// "subscribe": gives the session id, which the connection records.
HandlerResult<std::uint64_t> handle_subscribe(SessionBroker& broker, const ConnWriterRef& conn,
                                              const proto::json::Value& payload);

}  // namespace orv::daemon
