#pragma once
// The network requests of the broker. A broker bound without a network host
// refuses them with the "net disabled" texts and reports its network status
// as disabled; a request that is malformed is refused for that first.

#include <cstdint>
#include <string_view>
#include <vector>

#include "orv-daemon/broker/conn.hpp"
#include "orv-daemon/broker/request.hpp"

namespace orv::daemon {

class SessionBroker;

inline constexpr std::string_view NET_DISABLED_NO_HOST = "net disabled: this broker was bound without a network host";
inline constexpr std::string_view NET_DISABLED = "net disabled";

void handle_net_status(SessionBroker& broker, ConnWriter& conn);
HandlerResult<> handle_net_dial(SessionBroker& broker, const ConnWriterRef& conn, const proto::json::Value& payload);
HandlerResult<> handle_net_dial_loopback(SessionBroker& broker, const ConnWriterRef& conn);
HandlerResult<> handle_pair_join(SessionBroker& broker, const ConnWriterRef& conn, const proto::json::Value& payload);
HandlerResult<> handle_net_stream_open(SessionBroker& broker, const ConnWriterRef& conn,
                                       const proto::json::Value& payload);
HandlerResult<> handle_net_stream_send(SessionBroker& broker, const ConnWriterRef& conn,
                                       const proto::json::Value& payload);
HandlerResult<> handle_net_streams(SessionBroker& broker, const ConnWriterRef& conn);
// Gives the stream id, which the connection records.
HandlerResult<std::uint64_t> handle_net_stream_subscribe(SessionBroker& broker, const ConnWriterRef& conn,
                                                         const proto::json::Value& payload);
HandlerResult<> handle_net_presence_subscribe(SessionBroker& broker, const ConnWriterRef& conn,
                                              const proto::json::Value& payload);

// The clean-up of a closing connection: lets the network host forget the
// connection's stream and presence subscriptions.
void release_net_subscriptions(SessionBroker& broker, const ConnWriterRef& conn,
                               const std::vector<std::uint64_t>& streams, bool presence);

}  // namespace orv::daemon
