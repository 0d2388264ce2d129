/*
 * Answers the daemon's network requests for a broker that has no network host. Status is the one
 * request that gets a regular reply; the others end in an error text, one constant for dialing and
 * pairing and another for streams and presence. Handlers that take a payload decode it first, so a
 * malformed request is told what is wrong with it instead of being told that the network is off.
 */
#include "orv-daemon/netreq.hpp"

#include "orv-daemon/broker.hpp"
#include "orv-daemon/msg.hpp"

namespace orv::daemon {

// The network host's own operations join these handlers together with the
// host; until then every request that needs the host is answered as by a
// broker bound without one, so no subscription is ever made and the clean-up
// has nothing to release.

namespace {

// Copies the text into an owned string for the error. It fits only handlers without a result
// value.
HandlerResult<> no_host(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

// Reports the disabled state as an ordinary event on the caller's connection, so a client can ask
// for it without handling an error.
void handle_net_status(SessionBroker&, ConnWriter& conn) {
  send_event(conn, to_envelope(NetStatusReply{false, std::nullopt, Value(nullptr), 0}));
}

HandlerResult<> handle_net_dial(SessionBroker&, const ConnWriterRef&, const Value& payload) {
  if (auto req = decode_payload<NetDialReq>(kinds::net_dial, payload); !req) return std::unexpected(req.error());
  return no_host(NET_DISABLED_NO_HOST);
}

HandlerResult<> handle_net_dial_loopback(SessionBroker&, const ConnWriterRef&) { return no_host(NET_DISABLED_NO_HOST); }

HandlerResult<> handle_pair_join(SessionBroker&, const ConnWriterRef&, const Value& payload) {
  if (auto req = decode_payload<PairJoinReq>(kinds::pair_join, payload); !req) return std::unexpected(req.error());
  return no_host(NET_DISABLED_NO_HOST);
}

HandlerResult<> handle_net_stream_open(SessionBroker&, const ConnWriterRef&, const Value& payload) {
  auto req = decode_payload<NetStreamOpenReq>(kinds::net_stream_open, payload);
  if (!req) return std::unexpected(req.error());
  return no_host(NET_DISABLED);
}

HandlerResult<> handle_net_stream_send(SessionBroker&, const ConnWriterRef&, const Value& payload) {
  auto req = decode_payload<NetStreamSendReq>(kinds::net_stream_send, payload);
  if (!req) return std::unexpected(req.error());
  // The decoded bytes are dropped; decoding serves only to report bad base64 ahead of the disabled
  // answer.
  if (auto bytes = b64_decode(req->data_b64); !bytes) {
    return std::unexpected(fmt::format("bad net-stream-send base64: {}", bytes.error()));
  }
  return no_host(NET_DISABLED);
}

HandlerResult<> handle_net_streams(SessionBroker&, const ConnWriterRef&) { return no_host(NET_DISABLED); }

HandlerResult<std::uint64_t> handle_net_stream_subscribe(SessionBroker&, const ConnWriterRef&, const Value& payload) {
  auto req = decode_payload<NetStreamSubscribeReq>(kinds::net_stream_subscribe, payload);
  if (!req) return std::unexpected(req.error());
  // Built by hand because this handler's result carries a subscription number, which no_host
  // cannot stand in for.
  return std::unexpected(std::string(NET_DISABLED));
}

HandlerResult<> handle_net_presence_subscribe(SessionBroker&, const ConnWriterRef&, const Value& payload) {
  auto req = decode_payload<NetPresenceSubscribeReq>(kinds::net_presence_subscribe, payload);
  if (!req) return std::unexpected(req.error());
  return no_host(NET_DISABLED);
}

void release_net_subscriptions(SessionBroker&, const ConnWriterRef&, const std::vector<std::uint64_t>&, bool) {}

}  // namespace orv::daemon
