#pragma once
// Peer-to-peer QUIC endpoints identified by ed25519 keys.
//
// An Endpoint is one UDP socket with one identity. It dials peers by their
// PeerAddr, offering exactly one ALPN, and accepts peers that ask for one of
// the ALPNs it serves. Every connection is TLS 1.3 authenticated by the two
// endpoints' ed25519 keys (quic_tls.hpp): a dial succeeds only with the
// endpoint that holds the dialed key, and an accepted connection knows the
// dialer's key.
//
// Handles (Endpoint, Connection) are cheap to copy; every copy refers to the
// same object and they may be used from several threads at once. The
// asynchronous operations follow the asio model: a completion token (a
// callback, asio::use_awaitable, asio::use_future, ...) receives one value,
// an std::expected. They honour asio per-operation cancellation, so a caller
// can bound any of them with a timer; a cancelled operation completes with
// ConnErrorKind::Cancelled and leaves the connection usable. As everywhere
// in asio, the cancellation is emitted where the handler runs (its strand,
// or the one thread of its io_context).
//
// Lifetimes: a connection stays open while a Connection handle or one of its
// streams is held; when the last one goes, it is closed with code 0. An
// endpoint keeps serving its open connections after its last Endpoint handle
// went, and stops when they have ended.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "orv-net/net/discovery.hpp"
#include "orv-net/net/peer_addr.hpp"
#include "orv-net/net/recv_budget.hpp"
#include "orv-proto/identity.hpp"

namespace orv::net {

// The protocols that run on peer connections.
inline constexpr std::string_view kAlpnNet = "orv-core/net/0";
inline constexpr std::string_view kAlpnPair = "orv-core/pair/0";
inline constexpr std::string_view kAlpnPairMeet = "orv-core/pair-meet/0";

// The failures of binding and dialing.
struct EndpointError {
  enum class Kind { Bind, Connect };
  Kind kind = Kind::Connect;
  std::string detail;  // the facility's own text

  static EndpointError bind(std::string detail) { return {Kind::Bind, std::move(detail)}; }
  static EndpointError connect(std::string detail) { return {Kind::Connect, std::move(detail)}; }
  // "endpoint bind failed: {}" / "connect failed: {}"
  std::string display() const;
};

enum class ConnErrorKind {
  ClosedByPeer,    // the peer closed the connection with an application code
  ClosedLocally,   // this side closed it
  TransportError,  // the connection broke (protocol error, refused handshake, reset)
  Refused,         // the peer refused the connection: it serves none, or it is at a limit
  TimedOut,        // idle timeout, or the handshake took too long
  StreamReset,     // the peer abandoned its sending side of the stream
  StreamStopped,   // the peer no longer reads the stream
  Finished,        // the sending side was already finished
  Cancelled,       // the operation was cancelled
  EndpointClosed,  // the endpoint stopped
  ReadPending,     // another read is pending on the stream
  UnexpectedEnd,   // the stream ended before the bytes asked for
};

// Why a connection or stream operation failed, and why a connection ended.
struct ConnError {
  ConnErrorKind kind = ConnErrorKind::TransportError;
  std::string message;
  std::optional<std::uint64_t> code;  // the application or stream error code, where there is one
  std::string reason;                 // the close reason the peer gave

  const std::string& display() const { return message; }

  static ConnError closed_by_peer(std::uint64_t code, std::string reason);
  static ConnError closed_locally(std::uint64_t code, std::string reason);
  static ConnError transport(std::string detail);
  static ConnError refused(std::string detail);
  static ConnError timed_out(std::string what);
  static ConnError stream_reset(std::uint64_t code);
  static ConnError stream_stopped(std::uint64_t code);
  static ConnError finished();
  static ConnError cancelled();
  static ConnError endpoint_closed();
  static ConnError read_pending();
  static ConnError unexpected_end(std::size_t got, std::size_t wanted);
};

struct EndpointConfig {
  // The protocols served to dialers; a dialer asking for another is refused
  // during the handshake. With none, every incoming connection is refused.
  std::vector<std::string> alpns;
  // A connection with no traffic for this long is dropped; each side sends
  // a keep-alive after `keep_alive` of silence (zero: never).
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds keep_alive{10'000};
  std::chrono::milliseconds handshake_timeout{10'000};
  // Flow-control windows: the starting credit per stream and per connection,
  // and how far each grows while the application keeps reading. A stream's
  // window bounds what waits unread in it; the connection's is given back
  // as bytes reach a stream the application has, so it bounds only what is
  // on its way and what waits in streams not yet accepted.
  std::uint64_t stream_window = 1 << 20;
  // The window the transport parameters give every stream, which a stream
  // that is read always keeps; the rest of `stream_window` comes from the
  // budget. Zero: `stream_window`.
  std::uint64_t first_stream_window = 0;
  std::uint64_t first_window() const {
    return first_stream_window == 0 ? stream_window : std::min(first_stream_window, stream_window);
  }
  std::uint64_t conn_window = 16 << 20;
  std::uint64_t max_stream_window = 16 << 20;
  std::uint64_t max_conn_window = 64 << 20;
  // Bidirectional streams the peer may have open at once.
  std::uint64_t max_bidi_streams = 256;
  // Incoming connections start with this connection window and this many
  // streams, and their streams' windows do not grow, until the application
  // raises them to the values above
  // (Connection::raise_limits()): for an application that takes a peer only
  // once it proved something, so that until then a dialer makes the
  // endpoint hold little. Zero: the values above from the start.
  std::uint64_t incoming_conn_window = 0;
  std::uint64_t incoming_bidi_streams = 0;
  // The bound of what the streams' windows hold together, beyond the
  // first window of each; the streams a peer may open on a connection the
  // endpoint took (once raise_limits() gave it its full count) are granted
  // from it too, each for its first window (see RecvBudget). None: each
  // stream's own window only.
  std::shared_ptr<RecvBudget> recv_budget;
  // Where the endpoint publishes its address and looks up peers dialed by
  // id alone. Unset: default_discovery(); a null pointer: none.
  std::optional<std::shared_ptr<Discovery>> discovery;
};

// One network path of a connection: the remote transport address, and
// whether the connection has left the path (it then carries no traffic).
struct PathInfo {
  TransportAddr remote;
  bool abandoned = false;
};

class Connection;
class SendStream;
class RecvStream;
struct BiStream;

namespace detail {
class Engine;
class ConnState;
class StreamState;
struct EndpointRef;
struct ConnRef;

// A type-erased completion: posts the handler with its result on the
// handler's executor, and carries the handler's cancellation slot.
template <class R>
struct Completion {
  std::move_only_function<void(R)> post;
  asio::cancellation_slot slot;
};

template <class R, class Handler>
Completion<R> make_completion(Handler handler, const asio::any_io_executor& io) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto work = asio::make_work_guard(asio::get_associated_executor(handler, io));
  Completion<R> c;
  c.slot = slot;
  // The cancellation hook stays in the slot after completion: it only holds
  // weak references and finds the operation done, and leaving it there
  // means the slot is never touched from two threads at once.
  c.post = [h = std::move(handler), work = std::move(work)](R result) mutable {
    auto ex = work.get_executor();
    asio::post(ex, [h = std::move(h), result = std::move(result)]() mutable { std::move(h)(std::move(result)); });
    work.reset();
  };
  return c;
}

// Starts an asynchronous operation: `start` receives the completion.
template <class R, class Token, class Start>
auto async_op(Token&& token, asio::any_io_executor io, Start start) {
  return asio::async_initiate<Token, void(R)>(
      [](auto handler, asio::any_io_executor io, Start start) {
        std::move(start)(make_completion<R>(std::move(handler), io));
      },
      token, std::move(io), std::move(start));
}

using ConnectResult = std::expected<Connection, EndpointError>;
using AcceptResult = std::expected<Connection, ConnError>;
using StreamResult = std::expected<BiStream, ConnError>;
using WriteResult = std::expected<void, ConnError>;
using ReadResult = std::expected<std::vector<std::byte>, ConnError>;

asio::any_io_executor endpoint_executor(const EndpointRef& ep);
asio::any_io_executor conn_executor(const ConnRef& c);
void start_connect(const std::shared_ptr<EndpointRef>& ep, PeerAddr addr, std::string alpn,
                   Completion<ConnectResult> done);
void start_accept(const std::shared_ptr<EndpointRef>& ep, Completion<AcceptResult> done);
void start_open_bi(const std::shared_ptr<ConnRef>& c, Completion<StreamResult> done);
void start_accept_bi(const std::shared_ptr<ConnRef>& c, Completion<StreamResult> done);
void start_closed(const std::shared_ptr<ConnRef>& c, Completion<ConnError> done);
// What a cancelled write does with its bytes the transport has not taken:
// sends them all the same, or takes them back.
enum class OnCancel { Send, Withdraw };
void start_write(const std::shared_ptr<ConnRef>& c, const std::shared_ptr<StreamState>& s,
                 std::vector<std::byte> data, Completion<WriteResult> done, OnCancel on_cancel = OnCancel::Send);
void start_flush(const std::shared_ptr<ConnRef>& c, const std::shared_ptr<StreamState>& s,
                 Completion<WriteResult> done);
void start_read(const std::shared_ptr<ConnRef>& c, const std::shared_ptr<StreamState>& s, std::size_t n,
                bool exact, Completion<ReadResult> done);
}  // namespace detail

class Endpoint {
 public:
  // Binds a UDP socket at `addr` (port 0 picks one) for the identity whose
  // 32-byte ed25519 secret is `secret`. I/O and timers run on `ex`.
  static std::expected<Endpoint, EndpointError> bind(asio::any_io_executor ex, std::span<const std::byte, 32> secret,
                                                     const platform::SocketAddr& addr, EndpointConfig config = {});

  const PeerId& id() const;
  // The bound socket address.
  platform::SocketAddr socket_addr() const;
  // The id with every transport address this endpoint knows for itself.
  PeerAddr local_addr() const;
  asio::any_io_executor get_executor() const;
  // The bound of what its streams hold (EndpointConfig::recv_budget).
  std::shared_ptr<RecvBudget> recv_budget() const;

  // Dials `addr` offering `alpn` alone. An address without transport
  // addresses is looked up by id in the discovery. Every IP address of the
  // socket's family is tried at once, and the first whose handshake proves
  // the dialed key gives the connection; when all fail, the first address's
  // failure is reported. Completes with std::expected<Connection,
  // EndpointError>.
  template <class Token>
  auto connect(PeerAddr addr, std::string alpn, Token&& token) const {
    return detail::async_op<detail::ConnectResult>(
        std::forward<Token>(token), get_executor(),
        [ep = ref_, addr = std::move(addr), alpn = std::move(alpn)](auto done) mutable {
          detail::start_connect(ep, std::move(addr), std::move(alpn), std::move(done));
        });
  }

  // The next incoming connection whose handshake completed. Completes with
  // std::expected<Connection, ConnError>.
  template <class Token>
  auto accept(Token&& token) const {
    return detail::async_op<detail::AcceptResult>(std::forward<Token>(token), get_executor(), [ep = ref_](auto done) {
      detail::start_accept(ep, std::move(done));
    });
  }

  // Closes every connection with `code` and `reason`, refuses new ones and
  // withdraws the published address. Pending accepts fail.
  void close(std::uint64_t code, std::string_view reason) const;

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointRef> ref) : ref_(std::move(ref)) {}
  std::shared_ptr<detail::EndpointRef> ref_;
};

class Connection {
 public:
  const PeerId& remote_id() const;
  const std::string& alpn() const;
  // The remote address of the path in use.
  platform::SocketAddr remote_address() const;
  // The current path first, then paths the connection has left.
  std::vector<PathInfo> paths() const;
  // Why the connection ended; none while it is open.
  std::optional<ConnError> close_reason() const;

  // Opens a bidirectional stream, waiting for the peer's stream credit. The
  // peer learns of the stream when its first bytes or its end arrive.
  template <class Token>
  auto open_bi(Token&& token) const {
    return detail::async_op<detail::StreamResult>(std::forward<Token>(token), detail::conn_executor(*ref_),
                                                  [c = ref_](auto done) { detail::start_open_bi(c, std::move(done)); });
  }

  // The next bidirectional stream the peer opened.
  template <class Token>
  auto accept_bi(Token&& token) const {
    return detail::async_op<detail::StreamResult>(std::forward<Token>(token), detail::conn_executor(*ref_),
                                                  [c = ref_](auto done) { detail::start_accept_bi(c, std::move(done)); });
  }

  // Completes with the ConnError that ended the connection.
  template <class Token>
  auto closed(Token&& token) const {
    return detail::async_op<ConnError>(std::forward<Token>(token), detail::conn_executor(*ref_),
                                       [c = ref_](auto done) { detail::start_closed(c, std::move(done)); });
  }

  // Closes at once with an application `code` and `reason`, which the peer
  // receives. Pending operations fail; later calls do nothing.
  void close(std::uint64_t code, std::string_view reason) const;

  // Gives an incoming connection that started with the smaller limits
  // (EndpointConfig::incoming_conn_window) the full ones; otherwise does
  // nothing.
  void raise_limits() const;

  friend bool operator==(const Connection& a, const Connection& b) { return a.ref_ == b.ref_; }

 private:
  friend class detail::Engine;
  friend class detail::ConnState;
  explicit Connection(std::shared_ptr<detail::ConnRef> ref) : ref_(std::move(ref)) {}
  std::shared_ptr<detail::ConnRef> ref_;
};

// The sending half of a stream. Dropping it without finish() finishes it.
class SendStream {
 public:
  SendStream(SendStream&&) noexcept = default;
  // The stream held before goes to `o`, and ends when `o` does.
  SendStream& operator=(SendStream&& o) noexcept {
    std::swap(conn_, o.conn_);
    std::swap(state_, o.state_);
    return *this;
  }
  ~SendStream();

  std::int64_t id() const;

  // Queues all of `data` on the stream; completes with std::expected<void,
  // ConnError> once the stream's unsent backlog is small again. Bytes
  // handed over are sent even when the operation is cancelled.
  template <class Token>
  auto write_all(std::vector<std::byte> data, Token&& token) {
    return detail::async_op<detail::WriteResult>(
        std::forward<Token>(token), detail::conn_executor(*conn_),
        [c = conn_, s = state_, data = std::move(data)](auto done) mutable {
          detail::start_write(c, s, std::move(data), std::move(done));
        });
  }
  template <class Token>
  auto write_all(std::span<const std::byte> data, Token&& token) {
    return write_all(std::vector<std::byte>(data.begin(), data.end()), std::forward<Token>(token));
  }

  // write_all for a stream with one writer at a time, except when it is
  // cancelled: the bytes of this write that the transport has not taken yet
  // are then taken back and never reach the peer (queued() tells where the
  // stream ends now). Bytes of earlier writes stay queued. A cancel that
  // comes after the write completed takes nothing back.
  template <class Token>
  auto write_or_withdraw(std::vector<std::byte> data, Token&& token) {
    return detail::async_op<detail::WriteResult>(
        std::forward<Token>(token), detail::conn_executor(*conn_),
        [c = conn_, s = state_, data = std::move(data)](auto done) mutable {
          detail::start_write(c, s, std::move(data), std::move(done), detail::OnCancel::Withdraw);
        });
  }
  // The stream offset after the last byte queued.
  std::uint64_t queued() const;

  // Completes with std::expected<void, ConnError> once the peer has
  // acknowledged every byte queued so far; it then has them even when the
  // connection is closed next. Fails when the stream or the connection ends
  // first.
  template <class Token>
  auto flushed(Token&& token) {
    return detail::async_op<detail::WriteResult>(std::forward<Token>(token), detail::conn_executor(*conn_),
                                                 [c = conn_, s = state_](auto done) {
                                                   detail::start_flush(c, s, std::move(done));
                                                 });
  }

  // Ends the sending side after the queued bytes. Fails when already done.
  std::expected<void, ConnError> finish();
  // Abandons the sending side: unsent bytes are dropped, the peer's reads
  // fail with `code`.
  void reset(std::uint64_t code);
  // Abandons the sending side once the peer has acknowledged every byte
  // queued so far: those reach it, resent as needed, and its reads then fail
  // with `code`. Writes and finish() fail from now on.
  void reset_after_queued(std::uint64_t code);

 private:
  friend class detail::ConnState;
  SendStream(std::shared_ptr<detail::ConnRef> c, std::shared_ptr<detail::StreamState> s);
  std::shared_ptr<detail::ConnRef> conn_;
  std::shared_ptr<detail::StreamState> state_;
};

// The receiving half of a stream. Dropping it before the end tells the peer
// to stop sending.
class RecvStream {
 public:
  RecvStream(RecvStream&&) noexcept = default;
  // The stream held before goes to `o`, and ends when `o` does.
  RecvStream& operator=(RecvStream&& o) noexcept {
    std::swap(conn_, o.conn_);
    std::swap(state_, o.state_);
    return *this;
  }
  ~RecvStream();

  std::int64_t id() const;

  // Everything received in order and not yet read, up to `max` bytes,
  // waiting only when nothing is there. An empty vector: the stream ended.
  template <class Token>
  auto read_chunk(std::size_t max, Token&& token) {
    return detail::async_op<detail::ReadResult>(std::forward<Token>(token), detail::conn_executor(*conn_),
                                                [c = conn_, s = state_, max](auto done) {
                                                  detail::start_read(c, s, max, false, std::move(done));
                                                });
  }

  // Exactly `n` bytes; UnexpectedEnd when the stream ends first.
  template <class Token>
  auto read_exact(std::size_t n, Token&& token) {
    return detail::async_op<detail::ReadResult>(std::forward<Token>(token), detail::conn_executor(*conn_),
                                                [c = conn_, s = state_, n](auto done) {
                                                  detail::start_read(c, s, n, true, std::move(done));
                                                });
  }

  // Tells the peer to stop sending, with `code`; unread bytes are dropped.
  void stop(std::uint64_t code);

 private:
  friend class detail::ConnState;
  RecvStream(std::shared_ptr<detail::ConnRef> c, std::shared_ptr<detail::StreamState> s);
  std::shared_ptr<detail::ConnRef> conn_;
  std::shared_ptr<detail::StreamState> state_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

// ---------------------------------------------------------------------------
// Helpers of the peer network. Every outgoing peer connection is made by
// connect_alpn.

// Connects to `addr` with `alpn` alone. Completes with
// std::expected<Connection, EndpointError>; no time limit of its own.
template <class Token>
auto connect_alpn(const Endpoint& ep, const PeerAddr& addr, std::string_view alpn, Token&& token) {
  return ep.connect(addr, std::string(alpn), std::forward<Token>(token));
}

// The endpoint's own key. An endpoint id that is no ed25519 public key
// would break an invariant: the calling thread stops.
proto::PublicKey endpoint_public_key(const Endpoint& ep);
// 64 lowercase hex digits of that key.
std::string endpoint_id_hex(const Endpoint& ep);
// The endpoint's id with the transport addresses it knows at this moment.
PeerAddr endpoint_local_addr(const Endpoint& ep);
// The remote endpoint's id with the address of every path the connection
// has not left: a snapshot, possibly with no address.
PeerAddr endpoint_addr_snapshot(const Connection& conn);
// The same from a list of paths (abandoned ones are skipped).
PeerAddr addr_from_paths(const PeerId& id, const std::vector<PathInfo>& paths);

}  // namespace orv::net
