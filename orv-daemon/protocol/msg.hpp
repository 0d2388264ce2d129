/*
 * Ties together, for a control message, the kind text that names it, a C++ record with its values
 * and the JSON form of that record. A sender fills a record and calls to_envelope, which finds the
 * kind through MessageKind and passes both to envelope_of; that encodes the record and makes it
 * the envelope's payload. Byte data goes through b64_encode first, since the records hold it as
 * text. The order of the sections matters: the JSON forms must stand after the structs whose
 * members they point to, and before code that encodes those structs.
 */
#pragma once
// Message kinds, the base64 form of byte fields, every control record and the
// builders that wrap records into envelopes.
//
// Each record is declared once below (Record<> specialisations at the end of
// the file): its keys in order, what an absent key gives and whether a none or
// empty value is written. json::decode<T>(payload) reads a record from an
// envelope's payload with the decoder's exact messages, json::encode(record)
// writes it, and to_envelope(record) wraps it into an envelope of its kind.
// Every member has an initialiser, so a designated initialiser may name only
// the fields it sets.

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orv-daemon/protocol/frame.hpp"
#include "orv-net/net/attach.hpp"

namespace orv::daemon {

namespace json = orv::proto::json;
using orv::net::AttachIntent;

// ---------------------------------------------------------------------------
// Kinds

namespace kinds {
// Requests, client to broker.
inline constexpr std::string_view spawn = "spawn";
inline constexpr std::string_view subscribe = "subscribe";
inline constexpr std::string_view unsubscribe = "unsubscribe";
inline constexpr std::string_view input = "input";
inline constexpr std::string_view resize = "resize";
inline constexpr std::string_view kill = "kill";
// No record is bound to this kind, so to_envelope cannot build it; Envelope::make takes the text
// directly. The same holds for net_dial_loopback, net_streams, sessions and brain_restart.
inline constexpr std::string_view net_status = "net-status";
inline constexpr std::string_view net_dial = "net-dial";
inline constexpr std::string_view net_dial_loopback = "net-dial-loopback";
inline constexpr std::string_view pair_join = "pair-join";
inline constexpr std::string_view net_stream_open = "net-stream-open";
inline constexpr std::string_view net_stream_send = "net-stream-send";
inline constexpr std::string_view net_streams = "net-streams";
inline constexpr std::string_view sessions = "sessions";
inline constexpr std::string_view endpoint_input = "endpoint-input";
inline constexpr std::string_view net_stream_subscribe = "net-stream-subscribe";
inline constexpr std::string_view net_presence_subscribe = "net-presence-subscribe";
inline constexpr std::string_view brain_restart = "brain-restart";

// Replies and events, broker to client.
inline constexpr std::string_view spawned = "spawned";
inline constexpr std::string_view subscribed = "subscribed";
inline constexpr std::string_view output = "output";
inline constexpr std::string_view exit = "exit";
inline constexpr std::string_view size = "size";
inline constexpr std::string_view displaced = "displaced";
// The one kind text with an underscore where the others use hyphens. It is what travels in the
// envelope, so making it uniform would change the protocol.
inline constexpr std::string_view viewer_evicted = "viewer_evicted";
inline constexpr std::string_view applied = "applied";
inline constexpr std::string_view error = "error";
// The "-reply" ending keeps this text apart from the request "net-status"; net_streams_reply and
// sessions_reply are set apart from their requests in the same way.
inline constexpr std::string_view net_status_reply = "net-status-reply";
inline constexpr std::string_view net_dialed = "net-dialed";
inline constexpr std::string_view pair_joined = "pair-joined";
inline constexpr std::string_view net_stream_opened = "net-stream-opened";
inline constexpr std::string_view net_sent = "net-sent";
inline constexpr std::string_view net_streams_reply = "net-streams-reply";
inline constexpr std::string_view sessions_reply = "sessions-reply";
inline constexpr std::string_view endpoint_injected = "endpoint-injected";
inline constexpr std::string_view net_stream_data = "net-stream-data";
inline constexpr std::string_view net_stream_eof = "net-stream-eof";
inline constexpr std::string_view net_presence_event = "net-presence-event";
inline constexpr std::string_view brain_restarted = "brain-restarted";
}  // namespace kinds

// Request kinds, in the order the broker matches them.
inline constexpr std::array<std::string_view, 18> REQUEST_KINDS{
    kinds::spawn,           kinds::subscribe,          kinds::unsubscribe,
    kinds::input,           kinds::resize,             kinds::kill,
    kinds::net_status,      kinds::net_dial,           kinds::net_dial_loopback,
    kinds::pair_join,       kinds::net_stream_open,    kinds::net_stream_send,
    kinds::net_streams,     kinds::sessions,           kinds::endpoint_input,
    kinds::net_stream_subscribe, kinds::net_presence_subscribe, kinds::brain_restart,
};

// Reply and event kinds, broker to client.
inline constexpr std::array<std::string_view, 21> EVENT_KINDS{
    kinds::spawned,           kinds::subscribed,        kinds::output,
    kinds::exit,              kinds::size,              kinds::displaced,
    kinds::viewer_evicted,    kinds::applied,           kinds::error,
    kinds::net_status_reply,  kinds::net_dialed,        kinds::pair_joined,
    kinds::net_stream_opened, kinds::net_sent,          kinds::net_streams_reply,
    kinds::sessions_reply,    kinds::endpoint_injected, kinds::net_stream_data,
    kinds::net_stream_eof,    kinds::net_presence_event, kinds::brain_restarted,
};

// The kinds among those the broker sends on its own, not as the answer to a
// request: program output and its end, terminal sizes, losing a
// subscription, net stream data and presence.
inline constexpr std::array<std::string_view, 8> UNSOLICITED_KINDS{
    kinds::output,          kinds::exit,          kinds::size,           kinds::displaced,
    kinds::viewer_evicted,  kinds::net_stream_data, kinds::net_stream_eof, kinds::net_presence_event,
};

// ---------------------------------------------------------------------------
// Base64

// RFC 4648 base64 with "=" padding and no line breaks.
std::string b64_encode(std::span<const std::byte> bytes);
// Views the characters as bytes without copying them and hands them to the byte overload. The
// length comes from the view, so embedded zero characters are encoded too. "Hi" gives "SGk=": two
// bytes fill three characters, and one "=" completes the group.
inline std::string b64_encode(std::string_view text) {
  return b64_encode(std::as_bytes(std::span<const char>(text.data(), text.size())));
}
// The same text written into `out`, which is exactly its length:
// (bytes.size() + 2) / 3 * 4 characters.
void b64_encode_into(std::span<const std::byte> bytes, std::span<char> out);

// Strict: only the canonical encoding is accepted. The error is one of
// "Invalid symbol {}, offset {}.", "Invalid input length: {}",
// "Invalid padding", "Invalid last symbol {}, offset {}.".
std::expected<std::vector<std::byte>, std::string> b64_decode(std::string_view text);

// The default of InputReq.ack.
inline bool default_ack() { return true; }

// ---------------------------------------------------------------------------
// Session requests

struct SpawnReq {
  // The JSON form declares no default for this key, nor for rows and cols, whereas args, endpoint
  // and env come back empty when their keys are absent.
  std::string program{};
  std::vector<std::string> args{};
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::string endpoint{};  // empty: the session has no label
  // None and an empty string differ here: none drops the key from the JSON, while "" is still
  // written. translation_binary follows the same rule.
  std::optional<std::string> cwd{};
  // Ordered by name, so the names are written in ascending byte order.
  std::map<std::string, std::string> env{};
  std::optional<std::string> translation_binary{};
  bool operator==(const SpawnReq&) const = default;
};

struct SubscribeReq {
  std::uint64_t session_id = 0;
  std::uint64_t from_seq = 0;
  // Applies to a record built in C++. When the key is absent from received JSON,
  // net::default_intent supplies the value instead, so a change of default has to consider both
  // places.
  AttachIntent intent = AttachIntent::Control;
  std::optional<std::string> by{};
  bool operator==(const SubscribeReq&) const = default;
};

struct UnsubscribeReq {
  std::uint64_t session_id = 0;
  bool operator==(const UnsubscribeReq&) const = default;
};

struct InputReq {
  std::uint64_t session_id = 0;
  // Holds base64 text, not raw bytes. The JSON form treats it as an ordinary string, so malformed
  // base64 passes json::decode and is found when b64_decode is called on it.
  std::string data_b64{};
  // Left out of the JSON when none. AppliedEvent carries a plain op_id, so it has no way to stand
  // for an input that was sent without one.
  std::optional<std::uint64_t> op_id{};
  // Repeats what default_ack gives for an absent key. If the two differed, a record built in C++
  // and one read from JSON without "ack" would behave differently.
  bool ack = true;
  bool operator==(const InputReq&) const = default;
};

struct ResizeReq {
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  bool operator==(const ResizeReq&) const = default;
};

struct KillReq {
  std::uint64_t session_id = 0;
  bool operator==(const KillReq&) const = default;
};

// Names its target by endpoint label instead of session id. There is no op_id here, and
// EndpointInjected likewise carries the label and a flag but no operation number.
struct EndpointInputReq {
  std::string endpoint{};
  std::string data_b64{};
  bool operator==(const EndpointInputReq&) const = default;
};

// ---------------------------------------------------------------------------
// Session replies and events

struct OutputEvent {
  std::uint64_t session_id = 0;
  std::uint64_t seq = 0;
  // Must stay the last field, here and in the JSON form: encode_frame_with_b64 writes the base64
  // text into the payload's last field and refuses a payload that does not end in a string. For
  // that path the field is left as "".
  std::string data_b64{};
  bool operator==(const OutputEvent&) const = default;
};

struct Spawned {
  std::uint64_t session_id = 0;
  std::optional<std::uint32_t> pid{};  // written as null when unknown
  bool operator==(const Spawned&) const = default;
};

struct ExitEvent {
  std::uint64_t session_id = 0;
  // Signed, to take the result of exit_code_from_status. Without a code the key is still written,
  // as null, because its JSON form has no Write::SkipNone.
  std::optional<std::int32_t> code{};
  bool operator==(const ExitEvent&) const = default;
};

// The terminal layer reports an exit status as 32 unsigned bits; the "exit"
// event carries the same bits read as a signed number (4294967295 is -1).
std::int32_t exit_code_from_status(std::uint32_t status);

// How a subscription was answered. Written inside SubscribedReply under the
// key "role", with "by" for BusyControlled.
struct SubscribeOutcome {
  // The order is part of the protocol. Writing uses the enumerator as an index into
  // SUBSCRIBE_ROLES, and reading accepts a position as well as a text, so role 2 means
  // BusyControlled. A new enumerator needs its text at the same position in that array.
  enum class Kind { Controller, Viewer, BusyControlled, TookControl };
  Kind kind = Kind::Controller;
  std::string by{};  // BusyControlled only: who holds the session

  static SubscribeOutcome controller() { return {Kind::Controller, {}}; }
  static SubscribeOutcome viewer() { return {Kind::Viewer, {}}; }
  // The one factory that fills `by`; the others leave it empty, which matches what a reply read
  // from JSON holds for those kinds.
  static SubscribeOutcome busy_controlled(std::string by) { return {Kind::BusyControlled, std::move(by)}; }
  static SubscribeOutcome took_control() { return {Kind::TookControl, {}}; }
  // Compares `by` for every kind. A Viewer outcome with text in `by` would therefore differ from
  // its own copy after a trip through JSON, where that text is not written.
  bool operator==(const SubscribeOutcome&) const = default;
};

// The "role" texts, in the variants' order (also their positions).
inline constexpr std::array<std::string_view, 4> SUBSCRIBE_ROLES{"controller", "viewer", "busy_controlled",
                                                                "took_control"};

// What a refused viewer is told instead of a controller's tag.
inline constexpr std::string_view VIEWER_CAP_REACHED = "viewer cap reached";

// Object form only: {"session_id":..,"role":..[,"by":..]}.
struct SubscribedReply {
  std::uint64_t session_id = 0;
  // Not a nested object in JSON: its "role" and, where present, "by" stand beside "session_id".
  // Record<> describes one key per member, which is why this struct has a Codec instead.
  SubscribeOutcome outcome{};
  bool operator==(const SubscribedReply&) const = default;
};

// size_envelope fills this by position. rows and cols have the same type, so swapping their
// declarations would compile and silently exchange the two values.
struct SizeEvent {
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  bool operator==(const SizeEvent&) const = default;
};

struct DisplacedEvent {
  std::uint64_t session_id = 0;
  // A required key here, unlike the optional `by` of SubscribeReq, so there is no form of this
  // event that leaves the name out.
  std::string by{};
  bool operator==(const DisplacedEvent&) const = default;
};

struct ViewerEvictedEvent {
  std::uint64_t session_id = 0;
  bool operator==(const ViewerEvictedEvent&) const = default;
};

// applied_envelope fills this by position as well, and the first two members are both 64-bit
// numbers; keep their order in step with that builder.
struct AppliedEvent {
  std::uint64_t session_id = 0;
  std::uint64_t op_id = 0;
  bool applied_now = false;
  bool operator==(const AppliedEvent&) const = default;
};

// Travels as an element of SessionsReply. It has no kind of its own, so to_envelope does not
// compile for it.
struct SessionInfo {
  std::uint64_t session_id = 0;
  std::string endpoint{};
  // Reads as 0 when the key is absent, which a receiver cannot tell from a 0 that was sent.
  std::uint64_t resume_seq = 0;
  std::optional<std::string> controller_by{};  // written as null when none
  bool operator==(const SessionInfo&) const = default;
};

struct SessionsReply {
  // An absent key reads as an empty list, so the payload {} is a valid reply without sessions.
  std::vector<SessionInfo> sessions{};
  bool operator==(const SessionsReply&) const = default;
};

struct ErrorEvent {
  std::string message{};
  bool operator==(const ErrorEvent&) const = default;
};

// endpoint_injected_envelope copies the label into the record, so the view passed to it need not
// outlive the call.
struct EndpointInjected {
  std::string endpoint{};
  bool delivered = false;
  bool operator==(const EndpointInjected&) const = default;
};

struct BrainRestarted {
  bool honored = false;
  bool operator==(const BrainRestarted&) const = default;
};

// ---------------------------------------------------------------------------
// Network status, dial and pairing. A peer address travels as an opaque JSON
// value here; the peer network owns its form.

struct NetStatusReply {
  bool enabled = false;
  // Dropped from the JSON when none, whereas addr beside it is written as null. A reader should
  // expect a missing key for the one and a null for the other.
  std::optional<std::string> node_id_hex{};
  Value addr{};  // null without a host or when the address has no JSON form
  // Defaults to 0 on reading, so an absent count looks the same as having no connections.
  std::uint64_t conn_count = 0;
  bool operator==(const NetStatusReply&) const = default;
};

struct NetDialReq {
  Value addr{};  // any value, null included; the handler checks it
  // NetDialed has the same optional field, so a dial made without an op_id can be answered without
  // one.
  std::optional<std::uint64_t> op_id{};
  bool operator==(const NetDialReq&) const = default;
};

struct NetDialed {
  std::uint64_t conn_id = 0;
  std::string remote_id_hex{};
  std::optional<std::uint64_t> op_id{};
  bool applied_now = false;
  // A null value and an absent key both read as null here, because the JSON form uses the default
  // of Value.
  Value remote_addr{};
  bool operator==(const NetDialed&) const = default;
};

struct PairJoinReq {
  std::string subnet{};
  std::string code{};
  // An optional that holds a JSON null does not survive the trip: it reads back as none. Code that
  // needs to tell "null address" from "no address" cannot use this field for it.
  std::optional<Value> responder_addr{};  // null reads as none
  bool operator==(const PairJoinReq&) const = default;
};

struct PairJoinReply {
  bool ok = false;
  std::optional<std::string> class_{};  // the key "class"; `class` is a C++ keyword
  // None drops the key instead of writing 0, so a wait of zero seconds stays distinct from having
  // no wait to report.
  std::optional<std::uint64_t> retry_after_secs{};
  std::string detail{};
  bool operator==(const PairJoinReply&) const = default;
};

// ---------------------------------------------------------------------------
// Net streams and presence

struct NetStreamOpenReq {
  std::uint64_t conn_id = 0;
  // NetStreamOpened repeats this field as an optional, so both the request and its reply have a
  // form without an operation number.
  std::optional<std::uint64_t> op_id{};
  bool operator==(const NetStreamOpenReq&) const = default;
};

struct NetStreamOpened {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id{};
  bool applied_now = false;
  bool operator==(const NetStreamOpened&) const = default;
};

struct NetStreamSendReq {
  std::uint64_t stream_id = 0;
  // The key has no default, so a message without bytes still carries it as "". b64_decode turns
  // that into zero bytes, not an error.
  std::string data_b64{};
  std::optional<std::uint64_t> op_id{};
  // Reads as false when the key is absent, so a sender that omits it does not ask for the stream
  // to finish.
  bool finish = false;
  bool operator==(const NetStreamSendReq&) const = default;
};

struct NetSent {
  std::uint64_t stream_id = 0;
  // Plain, unlike the optional op_id of NetStreamSendReq: this reply cannot be built without some
  // number, and 0 would look like a real one.
  std::uint64_t op_id = 0;
  bool applied_now = false;
  bool operator==(const NetSent&) const = default;
};

// An element of NetStreamsReply, without a kind of its own; it is sent inside that reply's list.
struct NetStreamInfo {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::string remote_id_hex{};
  std::uint64_t next_seq = 0;
  bool finished = false;
  // Like `finished`, false when the key is absent, so a reader cannot tell "not stated" from a
  // stated false.
  bool initiated_locally = false;
  bool operator==(const NetStreamInfo&) const = default;
};

struct NetStreamsReply {
  std::vector<NetStreamInfo> streams{};
  bool operator==(const NetStreamsReply&) const = default;
};

struct NetStreamSubscribeReq {
  std::uint64_t stream_id = 0;
  // A required key. To ask from the beginning of the numbering, a client sends 0 explicitly
  // instead of omitting it.
  std::uint64_t from_seq = 0;
  bool operator==(const NetStreamSubscribeReq&) const = default;
};

struct NetStreamData {
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  // Kept last for the same reason as OutputEvent.data_b64, so that stream data can also be framed
  // by encode_frame_with_b64.
  std::string data_b64{};
  bool operator==(const NetStreamData&) const = default;
};

// Both members are 64-bit numbers and net_stream_eof_envelope fills them by position, so
// exchanging their declarations would swap the values without a compile error.
struct NetStreamEof {
  std::uint64_t stream_id = 0;
  std::uint64_t next_seq = 0;
  bool operator==(const NetStreamEof&) const = default;
};

// Carries no connection or stream id, so the request cannot be narrowed to one peer.
struct NetPresenceSubscribeReq {
  std::uint64_t from_seq = 0;
  bool operator==(const NetPresenceSubscribeReq&) const = default;
};

// Decoding does not restrict NetPresenceEvent.kind to these two texts, so code that branches on
// them needs a path for other values.
inline constexpr std::string_view PRESENCE_CONNECTED = "connected";
inline constexpr std::string_view PRESENCE_DISCONNECTED = "disconnected";

struct NetPresenceEvent {
  std::uint64_t seq = 0;
  std::string kind{};  // PRESENCE_CONNECTED or PRESENCE_DISCONNECTED; any text reads
  std::uint64_t conn_id = 0;
  std::string remote_id_hex{};

  // An explicit name for an ordinary copy; the strings are duplicated, and changes to the result
  // leave this event as it was.
  NetPresenceEvent clone() const { return *this; }
  bool operator==(const NetPresenceEvent&) const = default;
};

// ---------------------------------------------------------------------------
// Envelopes

// The kind each record travels under.
template <class T>
struct MessageKind;

// The record's name, as the decoder messages and the stop messages give it.
template <class T>
constexpr std::string_view record_name();

// Wraps an encoded record into an envelope of `kind`. Encoding has no failure
// of its own (bad UTF-8 is replaced when the frame is written); should it
// fail all the same, the calling thread stops with "<Record> serializes: ..".
template <class T>
Envelope envelope_of(std::string_view kind, const T& record);

// The same, with the record's own kind: to_envelope(Spawned{..}).
template <class T>
Envelope to_envelope(const T& record) {
  // MessageKind is declared without a general definition, so a type that has no kind bound to it
  // fails here at compile time instead of travelling under a wrong one.
  return envelope_of(MessageKind<T>::kind, record);
}

// The builders from here on spare callers the record type: they fill the record from their
// arguments and go through to_envelope, so kind and payload cannot disagree.
Envelope size_envelope(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols);
// Takes the raw bytes and encodes them itself; passing text that is already base64 would encode it
// twice. The same applies to net_stream_data_envelope.
Envelope output_envelope(std::uint64_t session_id, std::uint64_t seq, std::span<const std::byte> data);
Envelope applied_envelope(std::uint64_t session_id, std::uint64_t op_id, bool applied_now);
Envelope viewer_evicted_envelope(std::uint64_t session_id);
// Copies `by` into the record, so the view is needed for the length of the call and no longer.
Envelope displaced_envelope(std::uint64_t session_id, std::string_view by);
// remote_addr is taken by value and moved into the record, so a caller done with its address can
// move it in and save a copy. The hex id is copied.
Envelope net_dialed_envelope(std::uint64_t conn_id, std::string_view remote_id_hex, std::optional<std::uint64_t> op_id,
                             bool applied_now, Value remote_addr);
// Takes the outcome by value and moves it on. Build it with the SubscribeOutcome factories so that
// `by` is filled for BusyControlled and empty otherwise.
Envelope subscribed_envelope(std::uint64_t session_id, SubscribeOutcome outcome);
Envelope net_stream_eof_envelope(std::uint64_t stream_id, std::uint64_t next_seq);
Envelope net_stream_data_envelope(std::uint64_t stream_id, std::uint64_t seq, std::span<const std::byte> data);
Envelope endpoint_injected_envelope(std::string_view endpoint, bool delivered);
// Takes the finished record instead of its parts; the event is read through the reference and
// remains usable by the caller afterwards.
Envelope net_presence_event_envelope(const NetPresenceEvent& event);

}  // namespace orv::daemon

// ---------------------------------------------------------------------------
// JSON forms, in declared key order.

namespace orv::proto::json {

template <>
struct Record<daemon::SpawnReq> {
  using T = daemon::SpawnReq;
  static constexpr std::string_view name = "SpawnReq";
  // Shows the three ways a key can be handled. For program "sh", 24 rows, 80 columns and the rest
  // left at its defaults, args is written as [] and endpoint as "", while cwd, env and
  // translation_binary are left out: the optionals because they are none, the map because it is
  // empty.
  static constexpr auto fields = std::tuple{
      field("program", &T::program),
      field_default("args", &T::args),
      field("rows", &T::rows),
      field("cols", &T::cols),
      field_default("endpoint", &T::endpoint),
      field("cwd", &T::cwd, Write::SkipNone),
      field_default("env", &T::env, Write::SkipEmpty),
      field("translation_binary", &T::translation_binary, Write::SkipNone),
  };
};

template <>
struct Record<daemon::SubscribeReq> {
  using T = daemon::SubscribeReq;
  static constexpr std::string_view name = "SubscribeReq";
  // field_or holds the address of net::default_intent, so the fallback is the result of that
  // function and not the struct's initialiser.
  static constexpr auto fields = std::tuple{
      field("session_id", &T::session_id),
      field("from_seq", &T::from_seq),
      field_or("intent", &T::intent, &net::default_intent),
      field("by", &T::by, Write::SkipNone),
  };
};

template <>
struct Record<daemon::UnsubscribeReq> {
  using T = daemon::UnsubscribeReq;
  static constexpr std::string_view name = "UnsubscribeReq";
  static constexpr auto fields = std::tuple{field("session_id", &T::session_id)};
};

template <>
struct Record<daemon::InputReq> {
  using T = daemon::InputReq;
  static constexpr std::string_view name = "InputReq";
  // With ack as the last key the payload ends in a bool, so encode_frame_with_b64 cannot be used
  // for this record, although it carries base64 text.
  static constexpr auto fields = std::tuple{
      field("session_id", &T::session_id),
      field("data_b64", &T::data_b64),
      field("op_id", &T::op_id, Write::SkipNone),
      field_or("ack", &T::ack, &daemon::default_ack),
  };
};

template <>
struct Record<daemon::ResizeReq> {
  using T = daemon::ResizeReq;
  static constexpr std::string_view name = "ResizeReq";
  static constexpr auto fields = std::tuple{
      field("session_id", &T::session_id),
      field("rows", &T::rows),
      field("cols", &T::cols),
  };
};

template <>
struct Record<daemon::KillReq> {
  using T = daemon::KillReq;
  static constexpr std::string_view name = "KillReq";
  static constexpr auto fields = std::tuple{field("session_id", &T::session_id)};
};

template <>
struct Record<daemon::EndpointInputReq> {
  using T = daemon::EndpointInputReq;
  static constexpr std::string_view name = "EndpointInputReq";
  // Both keys lack a default. An empty input is therefore sent as "data_b64":"" and not by
  // dropping the key.
  static constexpr auto fields = std::tuple{
      field("endpoint", &T::endpoint),
      field("data_b64", &T::data_b64),
  };
};

template <>
struct Record<daemon::OutputEvent> {
  using T = daemon::OutputEvent;
  static constexpr std::string_view name = "OutputEvent";
  // The order here is the order in the written JSON. Adding a key after data_b64 would break
  // framing through encode_frame_with_b64, which needs that string to come last.
  static constexpr auto fields = std::tuple{
      field("session_id", &T::session_id),
      field("seq", &T::seq),
      field("data_b64", &T::data_b64),
  };
};

template <>
struct Record<daemon::Spawned> {
  using T = daemon::Spawned;
  static constexpr std::string_view name = "Spawned";
  // No Write::SkipNone for pid, so the key stays present with null. Adding the flag would change
  // what clients see for an unknown pid.
  static constexpr auto fields = std::tuple{
      field("session_id", &T::session_id),
      field("pid", &T::pid),
  };
};

template <>
struct Record<daemon::ExitEvent> {
  using T = daemon::ExitEvent;
  static constexpr std::string_view name = "ExitEvent";
  static constexpr auto fields = std::tuple{
      field("session_id", &T::session_id),
      field("code", &T::code),
  };
};

// The outcome's keys sit in the reply's own object, so this record is read
// and written by hand (msg.cpp).
template <>
struct Codec<daemon::SubscribedReply> {
  // record_name falls back to this constant, because no Record<> exists for the type.
  static constexpr std::string_view name = "SubscribedReply";
  // Completes the error for a payload that is not an object; the text "struct SubscribedReply"
  // says what was wanted.
  static std::string expecting() { return "struct " + std::string(name); }
  // Ignores unknown keys, and looks at "by" only when the role is busy_controlled.
  // {"session_id":7,"role":"viewer","by":3} thus reads as a viewer with an empty `by`, though 3 is
  // not a string. For busy_controlled an absent, repeated or non-string "by" is an error.
  static Decoded<daemon::SubscribedReply> read(const Value& v);
  // Writes session_id, then role, then "by" for BusyControlled alone:
  // {"session_id":7,"role":"viewer"} against {"session_id":7,"role":"busy_controlled","by":"a"}.
  // Text left in `by` under another kind is dropped.
  static Value write(const daemon::SubscribedReply& r);
};

template <>
struct Record<daemon::SizeEvent> {
  using T = daemon::SizeEvent;
  static constexpr std::string_view name = "SizeEvent";
  static constexpr auto fields = std::tuple{
      field("session_id", &T::session_id),
      field("rows", &T::rows),
      field("cols", &T::cols),
  };
};

template <>
struct Record<daemon::DisplacedEvent> {
  using T = daemon::DisplacedEvent;
  static constexpr std::string_view name = "DisplacedEvent";
  static constexpr auto fields = std::tuple{
      field("session_id", &T::session_id),
      field("by", &T::by),
  };
};

template <>
struct Record<daemon::ViewerEvictedEvent> {
  using T = daemon::ViewerEvictedEvent;
  static constexpr std::string_view name = "ViewerEvictedEvent";
  static constexpr auto fields = std::tuple{field("session_id", &T::session_id)};
};

template <>
struct Record<daemon::AppliedEvent> {
  using T = daemon::AppliedEvent;
  static constexpr std::string_view name = "AppliedEvent";
  // applied_now has a default while the two ids do not, so a payload without it is still accepted
  // and reads as false.
  static constexpr auto fields = std::tuple{
      field("session_id", &T::session_id),
      field("op_id", &T::op_id),
      field_default("applied_now", &T::applied_now),
  };
};

template <>
struct Record<daemon::SessionInfo> {
  using T = daemon::SessionInfo;
  static constexpr std::string_view name = "SessionInfo";
  // controller_by has no skip flag, so a session nobody controls still shows the key, as null;
  // endpoint and resume_seq may be absent on reading.
  static constexpr auto fields = std::tuple{
      field("session_id", &T::session_id),
      field_default("endpoint", &T::endpoint),
      field_default("resume_seq", &T::resume_seq),
      field("controller_by", &T::controller_by),
  };
};

template <>
struct Record<daemon::SessionsReply> {
  using T = daemon::SessionsReply;
  static constexpr std::string_view name = "SessionsReply";
  static constexpr auto fields = std::tuple{field_default("sessions", &T::sessions)};
};

template <>
struct Record<daemon::ErrorEvent> {
  using T = daemon::ErrorEvent;
  static constexpr std::string_view name = "ErrorEvent";
  static constexpr auto fields = std::tuple{field("message", &T::message)};
};

template <>
struct Record<daemon::EndpointInjected> {
  using T = daemon::EndpointInjected;
  static constexpr std::string_view name = "EndpointInjected";
  static constexpr auto fields = std::tuple{
      field("endpoint", &T::endpoint),
      field("delivered", &T::delivered),
  };
};

template <>
struct Record<daemon::BrainRestarted> {
  using T = daemon::BrainRestarted;
  static constexpr std::string_view name = "BrainRestarted";
  static constexpr auto fields = std::tuple{field("honored", &T::honored)};
};

template <>
struct Record<daemon::NetStatusReply> {
  using T = daemon::NetStatusReply;
  static constexpr std::string_view name = "NetStatusReply";
  // Three of the four keys can be absent from a written or received reply in some way: node_id_hex
  // is skipped when none, and addr and conn_count fall back to their defaults on reading.
  static constexpr auto fields = std::tuple{
      field("enabled", &T::enabled),
      field("node_id_hex", &T::node_id_hex, Write::SkipNone),
      field_default("addr", &T::addr),
      field_default("conn_count", &T::conn_count),
  };
};

template <>
struct Record<daemon::NetDialReq> {
  using T = daemon::NetDialReq;
  static constexpr std::string_view name = "NetDialReq";
  // addr is declared without a default here, unlike the addresses in NetStatusReply and NetDialed:
  // a dial is expected to state its target.
  static constexpr auto fields = std::tuple{
      field("addr", &T::addr),
      field("op_id", &T::op_id, Write::SkipNone),
  };
};

template <>
struct Record<daemon::NetDialed> {
  using T = daemon::NetDialed;
  static constexpr std::string_view name = "NetDialed";
  // The last two keys have defaults on reading, so a payload that ends after remote_id_hex or
  // op_id reads as not applied now, with a null address.
  static constexpr auto fields = std::tuple{
      field("conn_id", &T::conn_id),
      field("remote_id_hex", &T::remote_id_hex),
      field("op_id", &T::op_id, Write::SkipNone),
      field_default("applied_now", &T::applied_now),
      field_default("remote_addr", &T::remote_addr),
  };
};

template <>
struct Record<daemon::PairJoinReq> {
  using T = daemon::PairJoinReq;
  static constexpr std::string_view name = "PairJoinReq";
  static constexpr auto fields = std::tuple{
      field("subnet", &T::subnet),
      field("code", &T::code),
      field("responder_addr", &T::responder_addr, Write::SkipNone),
  };
};

template <>
struct Record<daemon::PairJoinReply> {
  using T = daemon::PairJoinReply;
  static constexpr std::string_view name = "PairJoinReply";
  // The key text is independent of the member's name: class_ is written as "class". Renaming the
  // member is harmless, renaming the key is a protocol change.
  static constexpr auto fields = std::tuple{
      field("ok", &T::ok),
      field("class", &T::class_, Write::SkipNone),
      field("retry_after_secs", &T::retry_after_secs, Write::SkipNone),
      field_default("detail", &T::detail),
  };
};

template <>
struct Record<daemon::NetStreamOpenReq> {
  using T = daemon::NetStreamOpenReq;
  static constexpr std::string_view name = "NetStreamOpenReq";
  static constexpr auto fields = std::tuple{
      field("conn_id", &T::conn_id),
      field("op_id", &T::op_id, Write::SkipNone),
  };
};

template <>
struct Record<daemon::NetStreamOpened> {
  using T = daemon::NetStreamOpened;
  static constexpr std::string_view name = "NetStreamOpened";
  static constexpr auto fields = std::tuple{
      field("stream_id", &T::stream_id),
      field("conn_id", &T::conn_id),
      field("op_id", &T::op_id, Write::SkipNone),
      field_default("applied_now", &T::applied_now),
  };
};

template <>
struct Record<daemon::NetStreamSendReq> {
  using T = daemon::NetStreamSendReq;
  static constexpr std::string_view name = "NetStreamSendReq";
  // `finish` comes after the base64 text, so this payload does not end in a string and has to be
  // framed by encode_frame with data_b64 already filled.
  static constexpr auto fields = std::tuple{
      field("stream_id", &T::stream_id),
      field("data_b64", &T::data_b64),
      field("op_id", &T::op_id, Write::SkipNone),
      field_default("finish", &T::finish),
  };
};

template <>
struct Record<daemon::NetSent> {
  using T = daemon::NetSent;
  static constexpr std::string_view name = "NetSent";
  static constexpr auto fields = std::tuple{
      field("stream_id", &T::stream_id),
      field("op_id", &T::op_id),
      field_default("applied_now", &T::applied_now),
  };
};

template <>
struct Record<daemon::NetStreamInfo> {
  using T = daemon::NetStreamInfo;
  static constexpr std::string_view name = "NetStreamInfo";
  // The first four keys identify the stream and its position and have no default; the two flags
  // may be absent and then read as false.
  static constexpr auto fields = std::tuple{
      field("stream_id", &T::stream_id),
      field("conn_id", &T::conn_id),
      field("remote_id_hex", &T::remote_id_hex),
      field("next_seq", &T::next_seq),
      field_default("finished", &T::finished),
      field_default("initiated_locally", &T::initiated_locally),
  };
};

template <>
struct Record<daemon::NetStreamsReply> {
  using T = daemon::NetStreamsReply;
  static constexpr std::string_view name = "NetStreamsReply";
  // As with SessionsReply, {} is accepted and gives an empty list, while an empty list is itself
  // written as [].
  static constexpr auto fields = std::tuple{field_default("streams", &T::streams)};
};

template <>
struct Record<daemon::NetStreamSubscribeReq> {
  using T = daemon::NetStreamSubscribeReq;
  static constexpr std::string_view name = "NetStreamSubscribeReq";
  static constexpr auto fields = std::tuple{
      field("stream_id", &T::stream_id),
      field("from_seq", &T::from_seq),
  };
};

template <>
struct Record<daemon::NetStreamData> {
  using T = daemon::NetStreamData;
  static constexpr std::string_view name = "NetStreamData";
  // data_b64 is last on purpose, as in OutputEvent; put a new key before it.
  static constexpr auto fields = std::tuple{
      field("stream_id", &T::stream_id),
      field("seq", &T::seq),
      field("data_b64", &T::data_b64),
  };
};

template <>
struct Record<daemon::NetStreamEof> {
  using T = daemon::NetStreamEof;
  static constexpr std::string_view name = "NetStreamEof";
  static constexpr auto fields = std::tuple{
      field("stream_id", &T::stream_id),
      field("next_seq", &T::next_seq),
  };
};

template <>
struct Record<daemon::NetPresenceSubscribeReq> {
  using T = daemon::NetPresenceSubscribeReq;
  static constexpr std::string_view name = "NetPresenceSubscribeReq";
  static constexpr auto fields = std::tuple{field("from_seq", &T::from_seq)};
};

template <>
struct Record<daemon::NetPresenceEvent> {
  using T = daemon::NetPresenceEvent;
  static constexpr std::string_view name = "NetPresenceEvent";
  // This "kind" is a key inside the payload and says what happened to the peer. The envelope
  // around it has its own kind, "net-presence-event".
  static constexpr auto fields = std::tuple{
      field("seq", &T::seq),
      field("kind", &T::kind),
      field("conn_id", &T::conn_id),
      field("remote_id_hex", &T::remote_id_hex),
  };
};

}  // namespace orv::proto::json

// ---------------------------------------------------------------------------
// Kinds per record, and the envelope path.

namespace orv::daemon {

// Binds a record type to a constant from `kinds`. The second argument is an identifier, not a
// string, so a misspelt kind does not compile. The specialisation has to appear in this namespace
// and before to_envelope is used with the type.
#define ORV_MESSAGE_KIND(Type, kind_text)                   \
  template <>                                               \
  struct MessageKind<Type> {                                \
    static constexpr std::string_view kind = kinds::kind_text; \
  }

// To add a message with a record, give it a kind constant, an entry in REQUEST_KINDS or
// EVENT_KINDS, a struct, a JSON form and a line here. The compiler notices a missing line when
// to_envelope is used, but not a missing entry in those arrays.
ORV_MESSAGE_KIND(SpawnReq, spawn);
ORV_MESSAGE_KIND(SubscribeReq, subscribe);
ORV_MESSAGE_KIND(UnsubscribeReq, unsubscribe);
ORV_MESSAGE_KIND(InputReq, input);
ORV_MESSAGE_KIND(ResizeReq, resize);
ORV_MESSAGE_KIND(KillReq, kill);
ORV_MESSAGE_KIND(EndpointInputReq, endpoint_input);
ORV_MESSAGE_KIND(NetDialReq, net_dial);
ORV_MESSAGE_KIND(PairJoinReq, pair_join);
ORV_MESSAGE_KIND(NetStreamOpenReq, net_stream_open);
ORV_MESSAGE_KIND(NetStreamSendReq, net_stream_send);
ORV_MESSAGE_KIND(NetStreamSubscribeReq, net_stream_subscribe);
ORV_MESSAGE_KIND(NetPresenceSubscribeReq, net_presence_subscribe);
// From here on the records travel from broker to client, and each kind in EVENT_KINDS has its
// record.
ORV_MESSAGE_KIND(Spawned, spawned);
ORV_MESSAGE_KIND(SubscribedReply, subscribed);
ORV_MESSAGE_KIND(OutputEvent, output);
ORV_MESSAGE_KIND(ExitEvent, exit);
ORV_MESSAGE_KIND(SizeEvent, size);
ORV_MESSAGE_KIND(DisplacedEvent, displaced);
ORV_MESSAGE_KIND(ViewerEvictedEvent, viewer_evicted);
ORV_MESSAGE_KIND(AppliedEvent, applied);
ORV_MESSAGE_KIND(ErrorEvent, error);
ORV_MESSAGE_KIND(NetStatusReply, net_status_reply);
ORV_MESSAGE_KIND(NetDialed, net_dialed);
// The names do not match word for word: the record is called a reply, the kind on the wire is
// "pair-joined".
ORV_MESSAGE_KIND(PairJoinReply, pair_joined);
ORV_MESSAGE_KIND(NetStreamOpened, net_stream_opened);
ORV_MESSAGE_KIND(NetSent, net_sent);
ORV_MESSAGE_KIND(NetStreamsReply, net_streams_reply);
ORV_MESSAGE_KIND(SessionsReply, sessions_reply);
ORV_MESSAGE_KIND(EndpointInjected, endpoint_injected);
ORV_MESSAGE_KIND(NetStreamData, net_stream_data);
ORV_MESSAGE_KIND(NetStreamEof, net_stream_eof);
ORV_MESSAGE_KIND(NetPresenceEvent, net_presence_event);
ORV_MESSAGE_KIND(BrainRestarted, brain_restarted);

#undef ORV_MESSAGE_KIND

// Chosen at compile time, so the branch not taken is never instantiated. That lets
// SubscribedReply, which has a Codec specialisation but no Record, use the same function as the
// other records.
template <class T>
constexpr std::string_view record_name() {
  if constexpr (json::RecordType<T>) {
    return json::Record<T>::name;
  } else {
    return json::Codec<T>::name;
  }
}

// Stops the calling thread: "<record> serializes: <what>".
[[noreturn]] void stop_unencodable(std::string_view record, const std::exception& error);

// Takes the kind apart from the record, so a caller can send a record under a kind other than the
// one bound to its type; to_envelope is the way to get the bound one. The kind text is copied into
// the envelope.
template <class T>
Envelope envelope_of(std::string_view kind, const T& record) {
  // Catches std::exception and what derives from it; another type of exception would pass through
  // to the caller.
  try {
    return Envelope::make(kind, json::encode(record));
  } catch (const std::exception& e) {
    // Does not return, which is why nothing has to be returned after the handler. If
    // stop_unencodable lost its [[noreturn]] behaviour, control would run off the end of a
    // function that owes an Envelope.
    stop_unencodable(record_name<T>(), e);
  }
}

}  // namespace orv::daemon
