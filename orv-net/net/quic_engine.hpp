#pragma once
// The machinery behind Endpoint and Connection (not for use outside net/).
//
// One Engine per endpoint owns the UDP socket, the TLS identity and every
// connection of the endpoint. One mutex per engine (Engine::mu) guards all
// of it: the ngtcp2 connections, the stream buffers, the waiting operations.
// Socket readiness, timers and posted flushes run on the endpoint's executor
// and take that mutex; so do the public calls. Waiting operations never run
// their handler under the mutex: completing one posts the handler to its own
// executor. Nothing that takes the mutex (a handle's destructor) may run
// while it is held, so handles are only ever made for an operation that is
// about to complete, and handlers dropped without completing are destroyed
// after the mutex is released.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "orv-net/net/endpoint.hpp"
#include "orv-net/net/quic_tls.hpp"
#include "orv-platform/udp.hpp"

namespace orv::net::detail {

using Tstamp = ngtcp2_tstamp;
Tstamp now_ts();

// Length of the connection ids this side issues; incoming short-header
// packets are routed by it.
inline constexpr std::size_t kCidLen = 16;
// The largest UDP payload sent. Handing ngtcp2 buffers of this size (not
// the current path maximum) keeps its path-MTU probing working.
inline constexpr std::size_t kMaxUdpPayload = 1452;
// The datagram size tried on a loopback path, where the interface carries
// 64 KiB: one datagram then costs what 45 small ones would in packet
// building, encryption calls and wake-ups. It stays below the largest run
// the socket sends at once.
inline constexpr std::size_t kLoopbackUdpPayload = 65000;
static_assert(kLoopbackUdpPayload <= platform::UdpSocket::kMaxRunBytes);
// Send quanta written per turn with datagrams of that size.
inline constexpr std::size_t kLoopbackQuanta = 3;
// Writes of at least kTxCopyMin bytes are queued in blocks of kTxBlock
// bytes that the engine reuses (see ConnState::queue_tx); it keeps up to
// kTxBlocksKept of them spare.
inline constexpr std::size_t kTxBlock = 64 * 1024;
inline constexpr std::size_t kTxCopyMin = 16 * 1024;
inline constexpr std::size_t kTxBlocksKept = 32;
// A write completes once its stream has no more than this unsent.
inline constexpr std::size_t kSendBacklog = 512 * 1024;

// ---------------------------------------------------------------------------
// Waiting operations

template <class R>
R dropped_result();
template <>
inline ConnectResult dropped_result<ConnectResult>() {
  return std::unexpected(EndpointError::connect(ConnError::cancelled().message));
}
template <>
inline AcceptResult dropped_result<AcceptResult>() { return std::unexpected(ConnError::cancelled()); }
template <>
inline StreamResult dropped_result<StreamResult>() { return std::unexpected(ConnError::cancelled()); }
template <>
inline WriteResult dropped_result<WriteResult>() { return std::unexpected(ConnError::cancelled()); }
template <>
inline ReadResult dropped_result<ReadResult>() { return std::unexpected(ConnError::cancelled()); }
template <>
inline ConnError dropped_result<ConnError>() { return ConnError::cancelled(); }

// One operation waiting in the engine. Guarded by Engine::mu.
template <class R>
class PendingOp {
 public:
  explicit PendingOp(Completion<R> c) : c_(std::move(c)) {}
  PendingOp(const PendingOp&) = delete;
  PendingOp& operator=(const PendingOp&) = delete;
  // An operation forgotten by its owner still answers, so that no caller
  // waits forever.
  ~PendingOp() {
    if (!done_ && c_.post) c_.post(dropped_result<R>());
  }

  bool done() const { return done_; }
  void complete(R r) {
    if (done_) return;
    done_ = true;
    auto post = std::move(c_.post);
    if (post) post(std::move(r));
  }
  // For a runtime that shuts down: the handler, to be destroyed unrun
  // outside the engine's mutex.
  std::move_only_function<void(R)> take() {
    done_ = true;
    return std::move(c_.post);
  }
  asio::cancellation_slot& slot() { return c_.slot; }

 private:
  Completion<R> c_;
  bool done_ = false;
};

template <class R>
using Pending = std::shared_ptr<PendingOp<R>>;

template <class R>
Pending<R> make_pending(Completion<R> c) {
  return std::make_shared<PendingOp<R>>(std::move(c));
}

// ---------------------------------------------------------------------------
// Handle tokens: one per Endpoint family and one per connection handed out.
// Their destructors tell the engine that the last user handle is gone.

struct EndpointRef {
  std::shared_ptr<Engine> engine;
  ~EndpointRef();
};

struct ConnRef {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<ConnState> conn;
  ~ConnRef();
};

// ---------------------------------------------------------------------------

// Bytes queued on a stream, kept until the peer acknowledged all of them:
// ngtcp2 retransmits straight from this memory.
struct TxChunk {
  std::vector<std::byte> data;
  std::uint64_t offset = 0;  // stream offset of data[0]
};

class StreamState {
 public:
  // Starts with the `first` window the peer was told of, held in `budget`
  // (when there is one), and is kept `window` ahead of its reader.
  StreamState(ConnState& conn, std::int64_t id, std::uint64_t first, std::uint64_t window,
              std::shared_ptr<RecvBudget> budget);
  ~StreamState();
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  ConnState& conn;
  const std::int64_t id;

  // Receiving flow control: the peer may send up to rx_limit; the
  // application took rx_read bytes; the stream is kept rx_window ahead of
  // that while the budget allows, and holds rx_charged bytes of it.
  const std::shared_ptr<RecvBudget> budget;
  std::uint64_t rx_limit;
  std::uint64_t rx_read = 0;
  std::uint64_t rx_window;
  std::uint64_t rx_charged = 0;
  bool rx_filled = false;  // the sender reached rx_limit since the window last grew
  bool rx_owed = false;    // the budget came short of its window: retried when it has room
  bool rx_unheard = false;  // opened here, and the peer has sent nothing on it yet

  // Receiving side.
  // The application has the stream (it opened or accepted it): from then on
  // its bytes are given back to the connection's window as they arrive,
  // and only the stream's own window bounds what waits unread in rx.
  bool taken = false;
  std::deque<std::vector<std::byte>> rx;  // in stream order
  std::size_t rx_head = 0;                // bytes of rx.front() already read
  std::size_t rx_buffered = 0;
  bool rx_fin = false;  // every byte up to the end has arrived
  std::optional<std::uint64_t> rx_reset;
  bool rx_stopped = false;  // this side stopped reading
  Pending<ReadResult> reader;
  std::size_t read_want = 0;
  bool read_exact = false;
  std::vector<std::byte> read_partial;  // what a read_exact collected so far

  // Sending side.
  std::deque<TxChunk> tx;
  std::uint64_t tx_acked = 0;  // everything below is acknowledged
  std::uint64_t tx_sent = 0;   // everything below went to ngtcp2
  std::uint64_t tx_end = 0;    // everything below is queued
  bool fin_requested = false;
  bool fin_sent = false;
  std::optional<std::uint64_t> tx_stopped;  // the peer's STOP_SENDING code
  bool tx_reset = false;                    // this side reset it
  std::optional<std::uint64_t> reset_due;   // to reset with this code once all queued is acknowledged
  std::deque<Pending<WriteResult>> writers;  // waiting for the backlog to shrink
  // Waiting for the peer to acknowledge everything below their offset.
  std::deque<std::pair<std::uint64_t, Pending<WriteResult>>> flushers;
  std::size_t tx_next = 0;                   // index in tx of the first chunk with unsent bytes
  bool blocked = false;  // out of stream credit
  bool in_ready = false;

  bool closed = false;  // ngtcp2 forgot the stream

  std::uint64_t unsent() const { return tx_end - tx_sent; }
  bool fin_due() const { return fin_requested && !fin_sent && unsent() == 0; }
  bool wants_send() const { return !tx_reset && !tx_stopped && !closed && (unsent() > 0 || fin_due()); }
};

class ConnState final : public PeerCheck, public std::enable_shared_from_this<ConnState> {
 public:
  enum class Phase { Handshake, Open, Closing, Draining, Gone };

  ConnState(Engine& engine, bool server);
  ~ConnState() override;

  // Set-up (engine lock held).
  std::expected<void, std::string> start_client(const PeerId& expected, std::string alpn,
                                                const platform::SocketAddr& remote);
  std::expected<void, std::string> start_server(const ngtcp2_pkt_hd& hd, const platform::SocketAddr& remote);

  // Traffic and time (engine lock held).
  void on_datagram(const platform::SocketAddr& from, std::span<const std::uint8_t> pkt);
  void write();
  void on_timer();
  void update_timer();

  // Ends the connection: `why` goes to every waiter. With an application
  // code the peer is told that code and `reason`.
  void close_app(ConnError why, std::uint64_t code, std::string_view reason);
  // Ends an incoming connection the endpoint will not take, telling the
  // dialer so and why.
  void refuse(std::string_view reason);
  // Gives the connection the full windows and stream count (see
  // EndpointConfig::incoming_conn_window).
  void raise_limits();
  // Gives the streams that came short of the budget what it has now, and
  // the peer the streams the budget owed it.
  void retry_owed();
  void fail(ConnError why);  // a broken connection: tell the peer if possible
  // Records why the connection ends (the first reason wins) and fails every
  // waiting operation with it.
  void set_error(ConnError why);
  // Forgets the ngtcp2 state and leaves the engine (end of closing period).
  void release();
  // The runtime is going away: forget everything without a word; the
  // waiting handlers were taken already.
  void abandon();

  // Operations of the handles (engine lock held).
  void open_bi(Pending<StreamResult> op);
  void accept_bi(Pending<StreamResult> op);
  void wait_closed(Pending<ConnError> op);
  void write_stream(StreamState& s, std::vector<std::byte> data, Pending<WriteResult> op);
  void flush_stream(StreamState& s, Pending<WriteResult> op);
  std::expected<void, ConnError> finish_stream(StreamState& s);
  void reset_stream(StreamState& s, std::uint64_t code);
  void reset_when_acked(StreamState& s, std::uint64_t code);
  // Makes the reset that waited for the acknowledgements once they are all
  // in (never from within ngtcp2's callbacks).
  void settle_reset_due(StreamState& s);
  // Takes back the queued bytes [from, to) that ngtcp2 has not taken, when
  // they are the last queued.
  void withdraw_tx(StreamState& s, std::uint64_t from, std::uint64_t to);
  void read_stream(StreamState& s, std::size_t n, bool exact, Pending<ReadResult> op);
  void stop_stream(StreamState& s, std::uint64_t code);
  void cancel_read(StreamState& s);
  std::vector<PathInfo> paths() const;

  bool on_peer_key(std::expected<PeerId, std::string> key) override;

  // ngtcp2 callbacks.
  void on_stream_open(std::int64_t id);
  void on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin);
  void on_stream_acked(std::int64_t id, std::uint64_t end);
  void on_stream_close(std::int64_t id, std::optional<std::uint64_t> code);
  void on_stream_reset(std::int64_t id, std::uint64_t code);
  void on_stream_stop_sending(std::int64_t id, std::uint64_t code);
  void on_stream_credit(std::int64_t id);
  void on_handshake_completed();
  void on_handshake_confirmed();
  bool on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
  void on_remove_cid(const ngtcp2_cid* cid);

  Engine& engine;
  const bool server;
  Phase phase = Phase::Handshake;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};

  PeerId expected_id;  // dialer: the key dialed
  std::optional<PeerId> remote_id;
  std::string auth_failure;  // why the peer's key was refused
  std::string alpn;
  std::optional<ConnError> error;  // why the connection ended

  platform::SocketAddr remote;
  std::vector<platform::SocketAddr> left_paths;

  std::vector<std::string> cids;  // keys in the engine's routing table

  Pending<ConnectResult> connect_op;
  std::weak_ptr<ConnRef> handle_ref;  // the token every handle of this connection shares

  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> ready;     // streams with something to send
  std::deque<std::shared_ptr<StreamState>> incoming;  // opened by the peer, not yet accepted
  std::deque<Pending<StreamResult>> accept_waiters;
  std::deque<Pending<StreamResult>> open_waiters;
  std::vector<Pending<ConnError>> closed_waiters;

  // Closing: the packet that answers the peer while this side waits out the
  // closing period.
  std::vector<std::uint8_t> close_packet;
  platform::SocketAddr close_to;
  std::uint64_t packets_while_closing = 0;
  Tstamp linger_until = 0;
  Tstamp linger_deadline() const;

  bool dirty = false;  // queued for a flush
  // Started with the smaller limits of an incoming connection and not
  // raised yet.
  bool held = false;
  // The streams the peer may open: those it has open and those it may
  // still open; of both, those the transport parameters allowed outside the
  // budget and those granted from it (given back as they close or when the
  // connection goes); and whether the budget came short of a grant.
  std::uint64_t remote_open = 0;
  std::uint64_t remote_unused = 0;
  std::uint64_t streams_unbacked = 0;
  std::uint64_t streams_backed = 0;
  bool streams_owed = false;
  // Where the backed grants go back to, even after the engine is gone.
  std::shared_ptr<RecvBudget> grants_from;
  std::uint64_t grant_size = 0;

 private:
  void drop_transport();
  // The end of both starts: `rv` of ngtcp2's constructor and the TLS
  // session made for it.
  std::expected<void, std::string> attach_tls(int rv, std::expected<gnutls_session_t, std::string> session);
  void enter_draining();
  void start_closing(const ngtcp2_connection_close_error& ccerr);
  void send_close_packet();
  void handle_read_error(int rv);
  ConnError error_from_peer_close() const;
  void fail_waiters();
  void serve_opens();
  void serve_accepts();
  void deliver_stream(const Pending<StreamResult>& op, const std::shared_ptr<StreamState>& s);
  void make_ready(StreamState& s);
  void feed_reader(StreamState& s);
  void consumed(StreamState& s, std::size_t n);
  std::shared_ptr<StreamState> new_stream(std::int64_t id);
  // Widens the stream's window back to rx_window, as far as the budget
  // allows (the first window always).
  void refill_rx(StreamState& s);
  // Gives the peer `n` more bytes of the stream's window, already taken
  // from the budget.
  void widen(StreamState& s, std::uint64_t n);
  // Keeps the peer able to open a few streams more than it has, up to the
  // most it may have open, as far as the budget allows (the rest is owed).
  void top_up_streams();
  // Gives back what a stream that receives no more holds beyond its unread
  // bytes.
  void settle_rx(StreamState& s);
  void give_conn_credit(std::size_t n);
  void free_tx(StreamState& s);
  void queue_tx(StreamState& s, std::vector<std::byte> data);
  // Completes the flushers the acknowledgements reached; with `why`, fails
  // the others (nothing more will be acknowledged).
  void settle_flushers(StreamState& s, std::optional<ConnError> why = std::nullopt);
  void settle_writer(StreamState& s);
  void note_path();
  void settle_datagram_size();
  // Notes stream bytes below `end` that went in a big datagram.
  void note_big(std::int64_t stream, std::uint64_t end);
  // Small datagrams from now on, for good.
  void refuse_big();
  std::shared_ptr<StreamState> stream(std::int64_t id);
  void arm_timer(Tstamp at);
  std::vector<std::byte> take_rx(StreamState& s, std::size_t n);

  std::optional<asio::steady_timer> timer_;  // reset when the runtime goes away
  std::uint64_t timer_gen_ = 0;
  std::optional<Tstamp> timer_at_;
  // Big datagrams on a loopback path: tried once the handshake is done,
  // kept once the peer acknowledged stream bytes one carried, given up for
  // good at the first probe timeout before that, or later when the
  // acknowledgements of the bytes they carry stop moving for several loss
  // rounds (see settle_datagram_size()).
  enum class BigDatagrams { No, Waiting, Trying, Yes, Refused };
  BigDatagrams big_ = BigDatagrams::No;
  std::size_t tx_size_ = kMaxUdpPayload;  // the size of the datagrams written
  // The stream whose bytes below big_mark_end_ went in a big datagram not
  // yet acknowledged, and its acknowledged offset when last looked at;
  // none when the stream is negative.
  std::int64_t big_mark_stream_ = -1;
  std::uint64_t big_mark_end_ = 0;
  std::uint64_t big_mark_seen_ = 0;
  // The newest stream bytes a big datagram carried: the next mark.
  std::int64_t big_last_stream_ = -1;
  std::uint64_t big_last_end_ = 0;
  // Loss rounds (probe timeouts and new congestion recoveries of ngtcp2)
  // since the mark's acknowledged offset last moved, and the state of
  // ngtcp2 they were counted from.
  std::size_t big_loss_rounds_ = 0;
  std::size_t seen_pto_count_ = 0;
  Tstamp seen_recovery_start_ = UINT64_MAX;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  static std::expected<std::shared_ptr<Engine>, std::string> create(asio::any_io_executor ex,
                                                                    std::span<const std::byte, 32> secret,
                                                                    const platform::SocketAddr& addr,
                                                                    EndpointConfig config);
  ~Engine();

  // Entry points of the handles; each takes the mutex.
  // Every IP address of `addr` of the socket's family is dialed at once;
  // the first handshake with the dialed key wins.
  void connect(PeerAddr addr, std::string alpn, Completion<ConnectResult> done);
  void accept(Completion<AcceptResult> done);
  void close_all(std::uint64_t code, std::string_view reason);
  void drop_endpoint_ref();
  void drop_conn_ref(ConnState& c);
  PeerAddr local_addr() const;
  // Runs `fn` under the mutex.
  void locked(const std::function<void()>& fn);
  // Makes `op` complete through `on_cancel` (run under the mutex) when its
  // caller cancels it.
  template <class R>
  void arm_cancel(const Pending<R>& op, std::function<void()> on_cancel);
  // The io_context is going away: drop every waiting handler and all state.
  void abandon();

  // For connections (mutex held).
  void route(const ngtcp2_cid& cid, ConnState& c);
  void unroute(const std::string& key);
  bool send_run(const platform::SocketAddr& to, std::span<const std::uint8_t> data, std::size_t segment);
  bool send_blocked() const { return !blocked_tx_.empty(); }
  void mark_dirty(ConnState& c);
  void established(ConnState& c);
  void gone(ConnState& c);
  // The handle token of a connection, made on first use.
  std::shared_ptr<ConnRef> conn_ref(ConnState& c);
  std::span<std::uint8_t> tx_buffer() { return tx_buf_; }
  // An empty block of kTxBlock bytes' capacity, and one given back.
  std::vector<std::byte> take_tx_block();
  void recycle_tx_block(std::vector<std::byte> block);
  const TlsIdentity& tls() const { return *tls_; }
  const EndpointConfig& config() const { return cfg_; }
  const platform::SocketAddr& local_socket() const { return sock_.local_addr(); }
  void reset_token(std::uint8_t* token, const ngtcp2_cid& cid) const;

  mutable std::mutex mu;  // guards everything of the engine, its connections and streams
  const asio::any_io_executor ex;

 private:
  Engine(asio::any_io_executor ex, platform::UdpSocket sock, std::unique_ptr<TlsIdentity> tls, EndpointConfig cfg);
  void start();
  // One dial of one address.
  void connect_one(const PeerId& id, std::string alpn, const platform::SocketAddr& target,
                   Pending<ConnectResult> op);
  void wait_readable();
  void on_readable();
  void retry_blocked();
  void on_blocked_timer();
  void dispatch(const platform::SocketAddr& from, std::span<const std::uint8_t> pkt);
  void accept_initial(const platform::SocketAddr& from, std::span<const std::uint8_t> pkt);
  // Room among the arrivals for one more from the address keyed `ip`.
  void make_room(const std::string& ip);
  void forget_arrival(const ConnState& c);
  void refuse_initial(const ngtcp2_pkt_hd& hd, const platform::SocketAddr& from);
  void send_stateless_reset(const ngtcp2_version_cid& vc, std::size_t pkt_len, const platform::SocketAddr& from);
  void flush();
  void serve_accepts();
  void fail_accepts();
  void maybe_stop();
  bool accepting() const;

  platform::UdpSocket sock_;
  // A duplicate of the socket, for readiness only; reset when the runtime
  // goes away.
  std::optional<asio::posix::stream_descriptor> watcher_;
  std::optional<asio::steady_timer> blocked_timer_;
  bool in_batch_ = false;  // reading a batch: flush at its end, not by posting
  std::unique_ptr<TlsIdentity> tls_;
  EndpointConfig cfg_;
  std::shared_ptr<Discovery> discovery_;
  std::optional<PeerAddr> published_;
  std::array<std::uint8_t, 32> reset_secret_{};

  std::unordered_map<std::string, std::weak_ptr<ConnState>> routes_;
  std::unordered_set<std::shared_ptr<ConnState>> conns_;
  // Incoming connections the application has not taken yet, oldest first:
  // in their handshake, or established and in accept_queue_; and how many
  // of them each IP address (platform::share_key) holds.
  struct Arrival {
    std::shared_ptr<ConnState> conn;
    std::string ip;
  };
  std::deque<Arrival> arrivals_;
  std::unordered_map<std::string, std::size_t> arrivals_per_ip_;
  std::deque<std::shared_ptr<ConnState>> accept_queue_;
  std::deque<Pending<AcceptResult>> accept_waiters_;
  std::vector<std::shared_ptr<ConnState>> dirty_;
  bool flush_posted_ = false;

  struct BlockedRun {
    platform::SocketAddr to;
    std::vector<std::uint8_t> data;
    std::size_t segment = 0;
  };
  std::deque<BlockedRun> blocked_tx_;  // runs the socket did not take yet

  std::vector<std::uint8_t> rx_buf_;
  std::vector<std::uint8_t> tx_buf_;
  std::vector<std::vector<std::byte>> tx_blocks_;  // spare blocks for queued stream bytes
  std::shared_ptr<void> room_watch_;  // wakes streams owed window when the budget has room
  std::uint64_t resets_sent_ = 0;
  Tstamp reset_window_start_ = 0;

  int endpoint_refs_ = 0;
  bool closed_ = false;   // close_all() ran: nothing new
  bool stopped_ = false;  // the socket no longer serves

  friend struct EndpointRef;
  friend class orv::net::Endpoint;
};

template <class R>
struct CancelHook {
  std::weak_ptr<Engine> engine;
  std::function<void()> on_cancel;
  void operator()(asio::cancellation_type) {
    if (auto e = engine.lock()) e->locked(on_cancel);
  }
};

template <class R>
void Engine::arm_cancel(const Pending<R>& op, std::function<void()> on_cancel) {
  if (!op->slot().is_connected()) return;
  op->slot().template emplace<CancelHook<R>>(CancelHook<R>{weak_from_this(), std::move(on_cancel)});
}

}  // namespace orv::net::detail
