/*
 * Turns calls on the public handles into calls on the engine and its connection and stream states.
 * Calls on a connection or stream that touch changing state hold the engine's one mutex. An
 * asynchronous start wraps the completion in a pending operation, hands it to the connection and
 * then arms its cancellation, all under a single hold of that mutex; connect and accept are passed
 * to the engine whole. Hooks left for cancellation hold weak references and check whether the
 * operation is already done. Dropping a stream half ends that half.
 */
#include "orv-net/net/endpoint.hpp"

#include <fmt/format.h>

#include "orv-net/net/quic_engine.hpp"
#include "orv-platform/thread.hpp"

namespace orv::net {

using detail::Engine;
using detail::make_pending;

// Any kind other than Bind reads as a failed connect.
std::string EndpointError::display() const {
  return kind == Kind::Bind ? fmt::format("endpoint bind failed: {}", detail) : fmt::format("connect failed: {}", detail);
}

ConnError ConnError::closed_by_peer(std::uint64_t code, std::string reason) {
  // The message is built before the reason is moved into the result; the other way round it would
  // be formatted from an emptied string.
  std::string msg = reason.empty() ? fmt::format("connection closed by peer with code {}", code)
                                   : fmt::format("connection closed by peer with code {}: {}", code, reason);
  return ConnError{ConnErrorKind::ClosedByPeer, std::move(msg), code, std::move(reason)};
}

ConnError ConnError::closed_locally(std::uint64_t code, std::string reason) {
  std::string msg = reason.empty() ? fmt::format("connection closed locally with code {}", code)
                                   : fmt::format("connection closed locally with code {}: {}", code, reason);
  return ConnError{ConnErrorKind::ClosedLocally, std::move(msg), code, std::move(reason)};
}

// The detail becomes the whole message, without a prefix, and no code is set, so callers can tell
// it from a close that carried one.
ConnError ConnError::transport(std::string detail) {
  return ConnError{ConnErrorKind::TransportError, std::move(detail), std::nullopt, {}};
}

ConnError ConnError::refused(std::string detail) {
  return ConnError{ConnErrorKind::Refused, std::move(detail), std::nullopt, {}};
}

ConnError ConnError::timed_out(std::string what) {
  return ConnError{ConnErrorKind::TimedOut, std::move(what), std::nullopt, {}};
}

// The code is kept as a number beside the text, so a caller can act on it without parsing the
// message.
ConnError ConnError::stream_reset(std::uint64_t code) {
  return ConnError{ConnErrorKind::StreamReset, fmt::format("stream reset by peer with code {}", code), code, {}};
}

ConnError ConnError::stream_stopped(std::uint64_t code) {
  return ConnError{ConnErrorKind::StreamStopped, fmt::format("stream stopped by peer with code {}", code), code, {}};
}

ConnError ConnError::finished() {
  return ConnError{ConnErrorKind::Finished, "stream already finished", std::nullopt, {}};
}

ConnError ConnError::cancelled() {
  return ConnError{ConnErrorKind::Cancelled, "operation cancelled", std::nullopt, {}};
}

ConnError ConnError::endpoint_closed() {
  return ConnError{ConnErrorKind::EndpointClosed, "endpoint closed", std::nullopt, {}};
}

ConnError ConnError::read_pending() {
  return ConnError{ConnErrorKind::ReadPending, "another read is pending on this stream", std::nullopt, {}};
}

// A read of 8 bytes that gets 3 reports "stream ended after 3 of 8 bytes".
ConnError ConnError::unexpected_end(std::size_t got, std::size_t wanted) {
  return ConnError{ConnErrorKind::UnexpectedEnd, fmt::format("stream ended after {} of {} bytes", got, wanted),
                   std::nullopt, {}};
}

// ---------------------------------------------------------------------------
// Endpoint

std::expected<Endpoint, EndpointError> Endpoint::bind(asio::any_io_executor ex, std::span<const std::byte, 32> secret,
                                                      const platform::SocketAddr& addr, EndpointConfig config) {
  // The secret is only viewed here, while the executor and the configuration are moved into the
  // engine, which binds the socket. Its failure text is wrapped as a Bind error.
  auto engine = Engine::create(std::move(ex), secret, addr, std::move(config));
  if (!engine) return std::unexpected(EndpointError::bind(engine.error()));
  // Copies of the handle share this one object, which in turn holds the engine. Operations capture
  // it as well, so one that is being started keeps it alive.
  auto ref = std::make_shared<detail::EndpointRef>();
  ref->engine = std::move(*engine);
  return Endpoint(std::move(ref));
}

// Returned by reference from the engine's TLS state, so the caller must not keep it longer than
// the endpoint.
const PeerId& Endpoint::id() const { return ref_->engine->tls().id(); }
platform::SocketAddr Endpoint::socket_addr() const { return ref_->engine->local_socket(); }
PeerAddr Endpoint::local_addr() const { return ref_->engine->local_addr(); }
asio::any_io_executor Endpoint::get_executor() const { return ref_->engine->ex; }
std::shared_ptr<RecvBudget> Endpoint::recv_budget() const { return ref_->engine->config().recv_budget; }
void Endpoint::close(std::uint64_t code, std::string_view reason) const { ref_->engine->close_all(code, reason); }

// ---------------------------------------------------------------------------
// Connection

const PeerId& Connection::remote_id() const { return *ref_->conn->remote_id; }
// Handed out by reference and without the mutex, unlike the address, paths and close reason below,
// which are copied while it is held.
const std::string& Connection::alpn() const { return ref_->conn->alpn; }

platform::SocketAddr Connection::remote_address() const {
  // The path in use can change while the connection runs, so the address is copied out under the
  // mutex.
  std::lock_guard lock(ref_->engine->mu);
  return ref_->conn->remote;
}

std::vector<PathInfo> Connection::paths() const {
  std::lock_guard lock(ref_->engine->mu);
  return ref_->conn->paths();
}

std::optional<ConnError> Connection::close_reason() const {
  std::lock_guard lock(ref_->engine->mu);
  return ref_->conn->error;
}

void Connection::close(std::uint64_t code, std::string_view reason) const {
  std::lock_guard lock(ref_->engine->mu);
  // The first argument is the error this side reports from now on; the code and reason after it
  // are what the peer is told.
  ref_->conn->close_app(ConnError::closed_locally(code, std::string(reason)), code, reason);
}

void Connection::raise_limits() const {
  std::lock_guard lock(ref_->engine->mu);
  ref_->conn->raise_limits();
}

// ---------------------------------------------------------------------------
// Streams

SendStream::SendStream(std::shared_ptr<detail::ConnRef> c, std::shared_ptr<detail::StreamState> s)
    : conn_(std::move(c)), state_(std::move(s)) {}

SendStream::~SendStream() {
  // A moved-from half has null pointers and nothing to end.
  if (!conn_ || !state_) return;
  // The guard is released at the end of this body, before the members are destroyed, so the
  // references are dropped without the mutex held.
  std::lock_guard lock(conn_->engine->mu);
  auto& s = *state_;
  // Finishes only a side that is still open on a live connection. After finish(), a reset or a
  // stop by the peer, the outcome is already settled and must not be replaced by a clean end.
  if (!s.fin_requested && !s.tx_reset && !s.tx_stopped && !s.closed && !conn_->conn->error) {
    (void)conn_->conn->finish_stream(s);
  }
}

std::int64_t SendStream::id() const { return state_->id; }

// The mutex serialises this with writes from other threads, so the end falls either before or
// after a whole write's bytes.
std::expected<void, ConnError> SendStream::finish() {
  std::lock_guard lock(conn_->engine->mu);
  return conn_->conn->finish_stream(*state_);
}

void SendStream::reset(std::uint64_t code) {
  std::lock_guard lock(conn_->engine->mu);
  conn_->conn->reset_stream(*state_, code);
}

void SendStream::reset_after_queued(std::uint64_t code) {
  std::lock_guard lock(conn_->engine->mu);
  // Only the request is made here; the reset itself waits for the acknowledgements, whereas
  // reset() acts at once.
  conn_->conn->reset_when_acked(*state_, code);
}

std::uint64_t SendStream::queued() const {
  std::lock_guard lock(conn_->engine->mu);
  // An offset from the start of the stream, not a backlog: it does not shrink as bytes are sent,
  // but taking back a cancelled write lowers it.
  return state_->tx_end;
}

RecvStream::RecvStream(std::shared_ptr<detail::ConnRef> c, std::shared_ptr<detail::StreamState> s)
    : conn_(std::move(c)), state_(std::move(s)) {}

RecvStream::~RecvStream() {
  if (!conn_ || !state_) return;
  std::lock_guard lock(conn_->engine->mu);
  // Code 0 stands for a reader that merely went away; stop() lets the caller choose another. A
  // side already reset has no sender left to stop.
  if (!state_->rx_reset) conn_->conn->stop_stream(*state_, 0);
}

std::int64_t RecvStream::id() const { return state_->id; }

void RecvStream::stop(std::uint64_t code) {
  std::lock_guard lock(conn_->engine->mu);
  conn_->conn->stop_stream(*state_, code);
}

// ---------------------------------------------------------------------------
// The asynchronous operations' starts

namespace detail {

asio::any_io_executor endpoint_executor(const EndpointRef& ep) { return ep.engine->ex; }
asio::any_io_executor conn_executor(const ConnRef& c) { return c.engine->ex; }

void start_connect(const std::shared_ptr<EndpointRef>& ep, PeerAddr addr, std::string alpn,
                   Completion<ConnectResult> done) {
  // No mutex is taken and no cancellation armed here: the engine receives the bare completion and
  // deals with both.
  ep->engine->connect(std::move(addr), std::move(alpn), std::move(done));
}

void start_accept(const std::shared_ptr<EndpointRef>& ep, Completion<AcceptResult> done) {
  ep->engine->accept(std::move(done));
}

namespace {

// A waiting operation that its caller may cancel: it then completes with
// Cancelled and leaves no trace (the owner skips completed operations).
template <class R>
void cancellable(Engine& e, const Pending<R>& op) {
  // An operation that completed at once needs no hook.
  if (op->done()) return;
  // The hook can stay in the caller's slot long after the operation ended, so it holds a weak
  // reference and does not keep the operation alive.
  e.arm_cancel(op, [w = std::weak_ptr(op)] {
    if (auto o = w.lock()) o->complete(dropped_result<R>());
  });
}

}  // namespace

void start_open_bi(const std::shared_ptr<ConnRef>& c, Completion<StreamResult> done) {
  auto op = make_pending(std::move(done));
  std::lock_guard lock(c->engine->mu);
  // The operation is queued before its hook is armed, and both happen under one hold of the mutex,
  // so nothing else that takes the mutex can run between them.
  c->conn->open_bi(op);
  cancellable(*c->engine, op);
}

void start_accept_bi(const std::shared_ptr<ConnRef>& c, Completion<StreamResult> done) {
  auto op = make_pending(std::move(done));
  std::lock_guard lock(c->engine->mu);
  c->conn->accept_bi(op);
  cancellable(*c->engine, op);
}

void start_closed(const std::shared_ptr<ConnRef>& c, Completion<ConnError> done) {
  auto op = make_pending(std::move(done));
  std::lock_guard lock(c->engine->mu);
  // The result is a plain ConnError, not an expected, so a caller tells a cancelled wait from a
  // real end by the kind Cancelled.
  c->conn->wait_closed(op);
  cancellable(*c->engine, op);
}

void start_write(const std::shared_ptr<ConnRef>& c, const std::shared_ptr<StreamState>& s, std::vector<std::byte> data,
                 Completion<WriteResult> done, OnCancel on_cancel) {
  auto op = make_pending(std::move(done));
  std::lock_guard lock(c->engine->mu);
  // Read before the write moves the end of the stream, and under the same hold of the mutex, so
  // the range covers this write alone. With 100 bytes queued and 50 new ones it is 100 to 150.
  const std::uint64_t from = s->tx_end;
  const std::uint64_t to = from + data.size();
  c->conn->write_stream(*s, std::move(data), op);
  // A write that is already done has nothing to take back, and for it the call below does nothing.
  // With Send, cancelling ends only the wait and the bytes stay queued.
  if (on_cancel == OnCancel::Send || op->done()) {
    cancellable(*c->engine, op);
    return;
  }
  // Taking the bytes back and failing the write happen under one hold of
  // the mutex: what the transport took by then is exactly what leaves.
  c->engine->arm_cancel(op, [ws = std::weak_ptr(s), wo = std::weak_ptr(op), from, to] {
    auto st = ws.lock();
    auto o = wo.lock();
    // Completion may have come before the cancel; withdrawing then would remove bytes already
    // reported as written.
    if (!o || o->done()) return;
    // The stream may be gone while the operation is still waiting; the write is then failed
    // without touching any queue.
    if (st) st->conn.withdraw_tx(*st, from, to);
    o->complete(dropped_result<WriteResult>());
  });
}

void start_flush(const std::shared_ptr<ConnRef>& c, const std::shared_ptr<StreamState>& s,
                 Completion<WriteResult> done) {
  auto op = make_pending(std::move(done));
  std::lock_guard lock(c->engine->mu);
  // Cancelling a flush gives up only the wait; the queued bytes are still sent.
  c->conn->flush_stream(*s, op);
  cancellable(*c->engine, op);
}

void start_read(const std::shared_ptr<ConnRef>& c, const std::shared_ptr<StreamState>& s, std::size_t n, bool exact,
                Completion<ReadResult> done) {
  auto op = make_pending(std::move(done));
  std::lock_guard lock(c->engine->mu);
  // `n` is the upper bound when `exact` is false and the full amount wanted when it is true. Bytes
  // that are already there can complete the read on the spot.
  c->conn->read_stream(*s, n, exact, op);
  if (op->done()) return;
  c->engine->arm_cancel(op, [ws = std::weak_ptr(s), wo = std::weak_ptr(op)] {
    auto st = ws.lock();
    auto o = wo.lock();
    if (!o || o->done()) return;
    // While this read is the stream's registered reader, it is cancelled through the connection,
    // which must also forget it. If the stream is gone or another read holds that place, only this
    // operation is completed and the other is left alone.
    if (st && st->reader == o) {
      st->conn.cancel_read(*st);
    } else {
      o->complete(dropped_result<ReadResult>());
    }
  });
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Helpers of the peer network

proto::PublicKey endpoint_public_key(const Endpoint& ep) {
  // The id's raw bytes are parsed as a key on each call, so the failure branch is for a broken
  // invariant, not for bad input.
  auto key = proto::parse_public_key(ep.id().bytes);
  if (!key) platform::stop_thread(fmt::format("endpoint id {}: {}", ep.id().to_hex(), key.error().display()));
  return *key;
}

std::string endpoint_id_hex(const Endpoint& ep) { return proto::public_key_hex(endpoint_public_key(ep)); }

PeerAddr endpoint_local_addr(const Endpoint& ep) { return ep.local_addr(); }

PeerAddr addr_from_paths(const PeerId& id, const std::vector<PathInfo>& paths) {
  PeerAddr out{id, {}};
  for (const auto& p : paths) {
    // With three paths of which one is abandoned, two addresses are offered; with all abandoned,
    // the result has the id alone.
    if (!p.abandoned) out.add(p.remote);
  }
  return out;
}

// paths() returns a copy made under the mutex, so the filtering works on a fixed list while the
// connection moves on.
PeerAddr endpoint_addr_snapshot(const Connection& conn) { return addr_from_paths(conn.remote_id(), conn.paths()); }

}  // namespace orv::net
