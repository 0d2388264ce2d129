/*
 * Finds the hosted session that carries a label and hands it the decoded bytes, then answers with
 * whether they were taken. The table lock covers only the search and the copying of two shared
 * pointers; the wait for the bytes to be written comes after its release. A request that cannot be
 * decoded returns an error and sends no event, while an unknown label is an ordinary answer of
 * false.
 */
#include "orv-daemon/broker/endpoint_input.hpp"

#include <chrono>

#include "orv-daemon/broker/broker.hpp"
#include "orv-daemon/broker/input.hpp"
#include "orv-daemon/protocol/msg.hpp"
#include "orv-daemon/broker/translation.hpp"
#include "orv-daemon/broker/wedge.hpp"

namespace orv::daemon {

HandlerResult<> handle_endpoint_input(SessionBroker& broker, const ConnWriterRef& conn, const Value& payload) {
  auto req = decode_payload<EndpointInputReq>(kinds::endpoint_input, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  auto bytes = b64_decode(req->data_b64);
  if (!bytes) return std::unexpected(fmt::format("bad endpoint-input base64: {}", bytes.error()));
  const bool trace = wedge_trace_enabled();
  if (trace) diag("WEDGE_TRACE inject ENTER endpoint={} drain_appends={}", req->endpoint, drain_appends());

  std::shared_ptr<InputWriter> writer;
  std::shared_ptr<InjectState> inject;
  {
    auto before = std::chrono::steady_clock::now();
    auto table = broker.sessions->lock();
    const HostedSession* found = nullptr;
    // An empty label is a session's lack of one: it addresses nobody.
    if (!req->endpoint.empty()) {
      // The table is keyed by session id, so finding a label takes a walk. When two sessions share
      // a label, the first one met gets the bytes, in an order the table does not promise.
      for (const auto& [id, session] : *table) {
        if (session.endpoint == req->endpoint) {
          found = &session;
          break;
        }
      }
    }
    if (trace) {
      diag("WEDGE_TRACE inject LOCK endpoint={} sessions_lock_wait_us={} sessions_n={} endpoint_present={}",
           req->endpoint, micros_between(before, std::chrono::steady_clock::now()), table->size(),
           found != nullptr);
    }
    if (found != nullptr) {
      // Once the lock is gone the exit watcher may remove the entry and leave `found` dangling;
      // these copies keep the writer and any injection state alive for the wait below.
      writer = found->input;
      inject = found->inject;
    }
  }
  if (!writer) {
    if (trace) {
      diag("WEDGE_TRACE inject ACK delivered=false endpoint={} (None-branch: endpoint NOT resolved → "
           "registration/visibility race or reaped)",
           req->endpoint);
    }
    send_event(*conn, endpoint_injected_envelope(req->endpoint, false));
    return {};
  }
  // Answered once the bytes were written to the terminal or given up: for
  // a job, once the program's answer (or the job raw) was. This connection
  // waits meanwhile, nobody else.
  const bool typed = route_endpoint_input(inject.get(), req->endpoint, *bytes,
                                          [writer](std::span<const std::byte> b, JobReply reply) {
                                            (void)type_raw(*writer, b, reply.delivery());
                                          })
                         .get();
  send_event(*conn, endpoint_injected_envelope(req->endpoint, typed));
  return {};
}

}  // namespace orv::daemon
