/*
 * Answers the network requests of control connections by calling the broker's network host. A
 * handler with a payload decodes it, looks up the host, makes the call, and then either sends an
 * event on the connection or returns a refusal text to its caller. Dials, stream opens and stream
 * sends may carry an operation id; these run through the broker's effects journal, so that a
 * repeated request can be answered from what the first one left behind. For dials and opens that
 * is an id the host recorded, which is looked up after the journal has run.
 */
#include "orv-daemon/net/netreq.hpp"

#include <chrono>

#include "orv-daemon/broker/broker.hpp"
#include "orv-daemon/protocol/msg.hpp"
#include "orv-daemon/net/nethost.hpp"
#include "orv-daemon/broker/wedge.hpp"

namespace orv::daemon {

namespace {

// Network operations share the journal's scope 0; sessions start at 1.
constexpr std::uint64_t kNetScope = 0;

// The refusal when the journal reports success but the host knows no connection under the
// operation id. `kStreamOpenOpGone` is the same for streams.
constexpr std::string_view kDialOpGone =
    "net-dial op already applied but its connection is no longer held (broker restarted); retry with a fresh op_id";
constexpr std::string_view kStreamOpenOpGone =
    "stream-open op already applied but its stream is no longer held (broker restarted); retry with a fresh op_id";
// The refusal when the operation id still leads to a connection id, but the host no longer finds
// that connection's remote id.
constexpr std::string_view kDialedConnGone = "dialed connection missing from the conn table";

// The broker's host, or the refusal with `text`.
HandlerResult<NetHost*> host_or(SessionBroker& broker, std::string_view text) {
  if (!broker.net_host) return std::unexpected(std::string(text));
  return broker.net_host.get();
}

// `what` names the offending field, so the client can tell which address was refused.
HandlerResult<net::PeerAddr> read_addr(const Value& v, std::string_view what) {
  auto addr = net::peer_addr_from_json(v);
  if (!addr) return std::unexpected(fmt::format("bad {}: {}", what, addr.error().message));
  return std::move(*addr);
}

// Gives the error's text alone, for calls made without the journal. The overload below puts the
// request's kind in front, for failures that come out of a journal run.
std::unexpected<std::string> failed(const IoError& e) { return std::unexpected(e.display()); }

std::unexpected<std::string> failed(std::string_view kind, const IoError& e) {
  return std::unexpected(fmt::format("{} failed: {}", kind, e.display()));
}

}  // namespace

// Having no host is an answer here, not a refusal: the reply then keeps its initial values, with
// networking off, no node id, a null address and no connections.
void handle_net_status(SessionBroker& broker, ConnWriter& conn) {
  NetStatusReply reply{false, std::nullopt, Value(nullptr), 0};
  if (NetHost* host = broker.net_host.get()) {
    reply.enabled = true;
    reply.node_id_hex = host->node_id_hex();
    reply.addr = host->local_addr_json();
    reply.conn_count = host->conn_count();
  }
  send_event(conn, to_envelope(reply));
}

// Without an operation id, every request dials anew. With one, the dial runs inside the journal,
// and the reply is put together from what the host holds, so a first request and a repeat share
// the code after the run.
HandlerResult<> handle_net_dial(SessionBroker& broker, const ConnWriterRef& conn, const Value& payload) {
  auto req = decode_payload<NetDialReq>(kinds::net_dial, payload);
  if (!req) return std::unexpected(req.error());
  auto host = host_or(broker, NET_DISABLED_NO_HOST);
  if (!host) return std::unexpected(host.error());
  auto addr = read_addr(req->addr, "net-dial addr");
  if (!addr) return std::unexpected(addr.error());

  if (!req->op_id) {
    auto dialed = (*host)->dial(*addr);
    if (!dialed) return failed(dialed.error());
    // The "connected" event of a client subscribed to presence comes first.
    (*host)->flush_subscriber(conn);
    send_event(*conn, net_dialed_envelope(dialed->conn_id, dialed->remote_id_hex, std::nullopt, true,
                                          (*host)->conn_remote_addr_json(dialed->conn_id)));
    return {};
  }
  std::uint64_t op_id = *req->op_id;
  // The connection id is recorded inside the effect, since the lookup after the run is the only
  // way it gets out. A dial that fails returns before recording anything.
  auto outcome = broker.effects->run(kNetScope, op_id, EffectKind::NetDial, [&]() -> IoResult<void> {
    auto dialed = (*host)->dial(*addr);
    if (!dialed) return std::unexpected(dialed.error());
    (*host)->record_dial_op(op_id, dialed->conn_id);
    return {};
  });
  if (!outcome) return failed(kinds::net_dial, outcome.error());
  auto conn_id = (*host)->dial_op_result(op_id);
  if (!conn_id) return std::unexpected(std::string(kDialOpGone));
  // The remote id is asked of the host because a repeated request has no dial result of its own to
  // take it from.
  auto remote = (*host)->conn_remote_id_hex(*conn_id);
  if (!remote) return std::unexpected(std::string(kDialedConnGone));
  (*host)->flush_subscriber(conn);
  // As in the path without an operation id, records already queued for this client are written
  // before the answer. The flag tells the client whether this request did the dialing or an
  // earlier one had.
  send_event(*conn, net_dialed_envelope(*conn_id, *remote, op_id, *outcome == EffectOutcome::AppliedNow,
                                        (*host)->conn_remote_addr_json(*conn_id)));
  return {};
}

// Unlike `handle_net_dial`, this has no failure to report after the host was found, takes no
// operation id, and answers with a null remote address.
HandlerResult<> handle_net_dial_loopback(SessionBroker& broker, const ConnWriterRef& conn) {
  auto host = host_or(broker, NET_DISABLED_NO_HOST);
  if (!host) return std::unexpected(host.error());
  auto dialed = (*host)->dial_loopback();
  send_event(*conn, net_dialed_envelope(dialed.conn_id, dialed.remote_id_hex, std::nullopt, true, Value(nullptr)));
  return {};
}

// Only a malformed payload, a missing host or an unreadable responder address is returned as a
// refusal. Once pairing is tried, success and failure both go out as a `PairJoinReply`.
HandlerResult<> handle_pair_join(SessionBroker& broker, const ConnWriterRef& conn, const Value& payload) {
  auto req = decode_payload<PairJoinReq>(kinds::pair_join, payload);
  if (!req) return std::unexpected(req.error());
  auto host = host_or(broker, NET_DISABLED_NO_HOST);
  if (!host) return std::unexpected(host.error());
  std::optional<net::PeerAddr> responder;
  // An explicit JSON null counts as no address, the same as leaving the field out.
  if (req->responder_addr && !req->responder_addr->is_null()) {
    auto addr = read_addr(*req->responder_addr, "pair-join responder_addr");
    if (!addr) return std::unexpected(addr.error());
    responder = std::move(*addr);
  }
  // Every outcome of the pairing is a reply; none is an "error" event.
  auto joined = (*host)->pair_join(std::move(req->subnet), std::move(req->code), std::move(responder));
  PairJoinReply reply;
  if (joined) {
    reply.ok = true;
    reply.detail = std::move(*joined);
  } else {
    // A failure leaves `ok` unset here and adds the error's class and retry delay; `detail` then
    // carries the error text instead of the result.
    reply.class_ = std::string(pairing_error_class(joined.error()));
    reply.retry_after_secs = joined.error().retry_after_secs();
    reply.detail = joined.error().display();
  }
  send_event(*conn, to_envelope(reply));
  return {};
}

HandlerResult<> handle_net_stream_open(SessionBroker& broker, const ConnWriterRef& conn, const Value& payload) {
  auto req = decode_payload<NetStreamOpenReq>(kinds::net_stream_open, payload);
  if (!req) return std::unexpected(req.error());
  auto host = host_or(broker, NET_DISABLED);
  if (!host) return std::unexpected(host.error());

  // Without an operation id each request opens another stream, so a client that repeats one after
  // a lost answer ends up with two.
  if (!req->op_id) {
    auto opened = (*host)->open_stream(req->conn_id);
    if (!opened) return failed(opened.error());
    send_event(*conn, to_envelope(NetStreamOpened{*opened, req->conn_id, std::nullopt, true}));
    return {};
  }
  std::uint64_t op_id = *req->op_id;
  // Follows the pattern of `handle_net_dial`: the new stream's id is recorded inside the effect
  // and read back below. Opens run under the same scope and effect kind as sends.
  auto outcome = broker.effects->run(kNetScope, op_id, EffectKind::NetSend, [&]() -> IoResult<void> {
    auto opened = (*host)->open_stream(req->conn_id);
    if (!opened) return std::unexpected(opened.error());
    (*host)->record_stream_open_op(op_id, *opened);
    return {};
  });
  if (!outcome) return failed(kinds::net_stream_open, outcome.error());
  auto stream_id = (*host)->stream_open_op_result(op_id);
  if (!stream_id) return std::unexpected(std::string(kStreamOpenOpGone));
  send_event(*conn,
             to_envelope(NetStreamOpened{*stream_id, req->conn_id, op_id, *outcome == EffectOutcome::AppliedNow}));
  return {};
}

HandlerResult<> handle_net_stream_send(SessionBroker& broker, const ConnWriterRef& conn, const Value& payload) {
  auto req = decode_payload<NetStreamSendReq>(kinds::net_stream_send, payload);
  if (!req) return std::unexpected(req.error());
  // The data is decoded before the host is looked for, so bad base64 is refused as such even by a
  // broker without networking.
  auto bytes = b64_decode(req->data_b64);
  if (!bytes) return std::unexpected(fmt::format("bad net-stream-send base64: {}", bytes.error()));
  auto host = host_or(broker, NET_DISABLED);
  if (!host) return std::unexpected(host.error());

  // Success is silent on this path: the client hears only of failures, and has to give an
  // operation id to get a `NetSent` answer.
  if (!req->op_id) {
    auto sent = (*host)->send_stream(req->stream_id, std::move(*bytes), req->finish);
    if (!sent) return failed(sent.error());
    return {};
  }
  std::uint64_t op_id = *req->op_id;
  auto outcome = broker.effects->run(kNetScope, op_id, EffectKind::NetSend, [&]() -> IoResult<void> {
    // Moves the bytes out of the request, so this function can do its work only once. For a
    // repeated operation the answer needs nothing but the ids, and no lookup follows.
    return (*host)->send_stream(req->stream_id, std::move(*bytes), req->finish);
  });
  if (!outcome) return failed(kinds::net_stream_send, outcome.error());
  send_event(*conn, to_envelope(NetSent{req->stream_id, op_id, *outcome == EffectOutcome::AppliedNow}));
  return {};
}

HandlerResult<> handle_net_streams(SessionBroker& broker, const ConnWriterRef& conn) {
  auto host = host_or(broker, NET_DISABLED);
  if (!host) return std::unexpected(host.error());
  send_event(*conn, to_envelope(NetStreamsReply{(*host)->list_streams()}));
  return {};
}

// Sends no answer itself; on success the caller gets the stream id back. The clock and counter
// readings around the call serve only the trace line.
HandlerResult<std::uint64_t> handle_net_stream_subscribe(SessionBroker& broker, const ConnWriterRef& conn,
                                                         const Value& payload) {
  auto req = decode_payload<NetStreamSubscribeReq>(kinds::net_stream_subscribe, payload);
  if (!req) return std::unexpected(req.error());
  auto host = host_or(broker, NET_DISABLED);
  if (!host) return std::unexpected(host.error());
  const bool trace = wedge_trace_enabled();
  auto started = std::chrono::steady_clock::now();
  // The counter is read only while tracing; the trace line sets this value beside a second reading
  // taken after the call.
  std::uint64_t enter_appends = trace ? drain_appends() : 0;
  auto subscribed = (*host)->subscribe_stream(req->stream_id, conn, req->from_seq);
  if (trace) {
    diag("WEDGE_TRACE net_stream_subscribe stream={} enter_appends={} exit_appends={} subscribe_stream_us={} ok={}",
         req->stream_id, enter_appends, drain_appends(), micros_between(started, std::chrono::steady_clock::now()),
         subscribed.has_value());
  }
  if (!subscribed) return failed(subscribed.error());
  return req->stream_id;
}

HandlerResult<> handle_net_presence_subscribe(SessionBroker& broker, const ConnWriterRef& conn, const Value& payload) {
  auto req = decode_payload<NetPresenceSubscribeReq>(kinds::net_presence_subscribe, payload);
  if (!req) return std::unexpected(req.error());
  auto host = host_or(broker, NET_DISABLED);
  if (!host) return std::unexpected(host.error());
  // No answer is sent from here on success; the connection is handed to the host together with the
  // sequence number to start from.
  if (auto subscribed = (*host)->subscribe_presence(conn, req->from_seq); !subscribed) {
    return failed(subscribed.error());
  }
  return {};
}

// `streams` and `presence` say what the connection had subscribed to. Without a host there is
// nothing to forget, so closing such a connection is no error.
void release_net_subscriptions(SessionBroker& broker, const ConnWriterRef& conn,
                               const std::vector<std::uint64_t>& streams, bool presence) {
  NetHost* host = broker.net_host.get();
  if (!host) return;
  for (std::uint64_t id : streams) host->detach_control_conn(id, conn);
  if (presence) host->unsubscribe_presence(conn);
}

}  // namespace orv::daemon
