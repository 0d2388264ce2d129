#pragma once
// The broker's network host: a QUIC endpoint on an asynchronous runtime of
// its own, the peer connections it registered, the net streams on them and
// the presence log.
//
// The broker's control-connection threads call the host; an operation that
// waits on the network runs its asynchronous work on the host's runtime
// while the calling thread waits, and a dial, a QUIC stream open and a
// stream send give up after the per-operation time bound. The host's own
// work (a watcher and a stream acceptor per connection, a reader per
// stream, the acceptor of incoming connections) runs as tasks of the
// runtime.
//
// A dial runs the seed proof as the dialing side (with no seeds when the
// host has no seed source) and counts only once the peer has taken it; an
// incoming connection always runs it as the accepting side, so a host
// without a seed source takes no incoming connections. Either way the
// connection is registered under a new id and logged as "connected"; when
// it closes its entry goes and "disconnected" is logged.
//
// Failures are I/O errors whose text is the whole message.
//
// Records for the broker's clients go through each client's outbox
// (netoutbox.hpp): nothing on the runtime's threads or under the host's
// locks waits for a client.
//
// Lock order: the loopback lock before the connection table; the stream
// table before a stream log; a stream log or the presence log before an
// outbox or the log budget. The connection table is never held together
// with the presence log.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "orv-daemon/broker/conn.hpp"
#include "orv-daemon/protocol/msg.hpp"
#include "orv-daemon/net/netlog.hpp"
#include "orv-daemon/net/netoutbox.hpp"
#include "orv-daemon/net/netstream.hpp"
#include "orv-daemon/net/pairhost.hpp"
#include "orv-daemon/net/seedproofx.hpp"
#include "orv-net/net/endpoint.hpp"
#include "orv-platform/io.hpp"

namespace orv::daemon {

// "broker QUIC op exceeded the {bound} bound (peer unresponsive) — failing
// as an ordinary per-peer error", the bound written like 1s, 1.5s, 250ms.
std::string op_bound_text(std::chrono::nanoseconds bound);
// A duration the short way: the largest unit of s, ms, µs and ns that is at
// most the value, with the fraction where there is one (1.5s, 250ms, 0ns).
std::string short_duration(std::chrono::nanoseconds d);

inline constexpr std::string_view SEED_PROOF_FAILED = "seed-proof failed: peer is not a subnet member";
inline constexpr std::string_view NET_HOST_STOPPED = "network host stopped";
// A host whose runtime's threads cannot all start does not start.
inline constexpr std::string_view NET_RUNTIME_THREAD_FAILED = "network host: no thread for its runtime";
inline constexpr std::string_view TOO_MANY_UNPROVEN = "too many connections awaiting their seed proof";
// A dial whose connection the peer let go for that limit.
inline constexpr std::string_view SEED_PROOF_PEER_BUSY =
    "seed-proof refused: peer has too many connections awaiting their seed proof; try again";
// Why an incoming connection whose proof did not end within the proof wait
// is closed, and what its dialer is told.
inline constexpr std::string_view PROOF_WAIT_PASSED = "seed proof not completed in time";
inline constexpr std::string_view SEED_PROOF_TOO_SLOW =
    "seed-proof refused: the seed proof took longer than the peer waits for one; try again";
// A dial whose connection ended in the middle of the proof for another
// reason, followed by that reason.
inline constexpr std::string_view SEED_PROOF_INTERRUPTED = "seed-proof interrupted: ";

// The per-operation bound of a host in a daemon: ORV_NET_OP_BOUND_MS (a
// positive count of milliseconds) when set, `otherwise` when not or not a
// count.
std::chrono::milliseconds op_bound_from_env(std::chrono::milliseconds otherwise);
// The bound of what a host in a daemon holds for peers' streams:
// ORV_NET_STREAM_BUDGET_MIB (a positive count of MiB) when set, `otherwise`
// when not or not a count.
std::uint64_t peer_stream_budget_from_env(std::uint64_t otherwise);

struct NetHostConfig {
  // The endpoint's ed25519 secret; none: a fresh identity.
  std::optional<proto::KeyBytes> secret;
  platform::SocketAddr bind_addr = *platform::SocketAddr::parse("0.0.0.0:0");
  // Its ALPNs are the host's to set.
  net::EndpointConfig endpoint;
  // Whether peers may dial this host (only with a seed source); each
  // incoming connection runs the seed proof as the accepting side.
  bool accept_incoming = true;
  SeedSource seed_source;  // empty: no seed proof
  SharedMeshHooks hooks;   // null: none
  std::chrono::milliseconds op_bound{15'000};
  // Incoming connections that may wait for their seed proof at once, and
  // from one IP address (UnprovenConns), and how long each may take (at
  // most the bound).
  std::size_t unproven_limit = 64;
  std::size_t unproven_per_address = 16;
  std::chrono::milliseconds proof_wait{10'000};
  std::size_t stream_log_capacity = 4096;
  // Bytes the stream logs keep, per stream and for the host (LogBudget).
  std::size_t stream_log_bytes = 4u << 20;
  std::size_t stream_logs_host_bytes = 64u << 20;
  // What the host holds for peers' streams, their QUIC windows and what
  // their logs keep together (net::RecvBudget); each stream has its first
  // window whatever the others hold, and a peer is granted streams from the
  // budget for those.
  std::uint64_t peer_stream_budget = 256u << 20;
  std::uint64_t peer_stream_first_window = 64u << 10;
  // An incoming connection's window and streams until its seed proof: what
  // the proof needs (its frames are at most 64 KiB, on one stream).
  std::uint64_t unproven_conn_window = 128u << 10;
  std::uint64_t unproven_streams = 1;
  OutboxLimits outbox;
  std::size_t presence_capacity = 1024;
  // Every operation hops between the calling thread, its strand and the
  // endpoint's handlers: with four threads the hand-offs between them cost
  // a stream more than half its rate (two daemons: 160 MB/s against 280 with
  // two); two keep a second thread for whatever one handler holds up.
  int runtime_threads = 2;
};

struct ConnEntry {
  std::string remote_id_hex;
  std::optional<net::Connection> connection;  // none only for the loopback entry
  SubnetSet accepted;  // the subnets the seed proof accepted
};

struct DialedConn {
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  bool operator==(const DialedConn&) const = default;
};

using HooksSlot = platform::Guarded<SharedMeshHooks>;

// A thread waiting for an operation of the host; a host that stops
// releases it.
struct NetHostWaiter {
  virtual ~NetHostWaiter() = default;
  virtual void abandon() = 0;
};

// What the host's tasks share with it.
// Connections that come and go (a flood of peers that never prove anything,
// above all) leave their memory with the allocator, which keeps it for
// reuse however long the host stays quiet afterwards. It is given back to
// the system once they have stopped coming for a moment, and while they go
// on, every few seconds.
class FreedMemory : public std::enable_shared_from_this<FreedMemory> {
 public:
  explicit FreedMemory(asio::any_io_executor ex) : executor_(std::move(ex)) {}
  // Something sizeable was let go.
  void note();

 private:
  static asio::awaitable<void> give_back_when_due(std::weak_ptr<FreedMemory> self);
  // When the memory noted so far is to be given back; none once that is
  // past, and the next note schedules anew.
  std::optional<std::chrono::steady_clock::time_point> due_or_done();

  asio::any_io_executor executor_;
  std::mutex mu_;  // guards everything below
  bool scheduled_ = false;
  std::chrono::steady_clock::time_point first_;
  std::chrono::steady_clock::time_point last_;
};

// Incoming connections waiting for their seed proof. At most `limit` wait
// at once and at most `per_address` from one IP address (an IPv6 /64, see
// platform::share_key). A newcomer past its address's share lets go of
// one of that address, past the limit of one of the address that holds the
// most: the oldest that has not begun its proof if there is one, else the
// oldest. While any connection has said nothing, the address that pays is
// the one holding the most of those. So a flood of silent connections
// pushes out its own, and a member that is proving (even with several
// dials at once) stays.
class UnprovenConns {
 public:
  UnprovenConns(std::size_t limit, std::size_t per_address) : limit_(limit), per_address_(per_address) {}

  struct Entered {
    std::uint64_t ticket = 0;
    std::vector<net::Connection> let_go;  // to close; may hold the newcomer itself
  };
  Entered enter(const net::Connection& conn);
  // True when the connection was still waiting, not let go; it waits no
  // longer either way.
  bool leave(std::uint64_t ticket);
  // The connection has begun its proof (its first bytes are in).
  void began(std::uint64_t ticket);

 private:
  struct Entry {
    std::uint64_t ticket;
    std::string address;
    net::Connection conn;
    bool began = false;
  };
  const std::size_t limit_;
  const std::size_t per_address_;
  std::mutex mu_;  // guards everything below; no other lock is taken under it
  std::deque<Entry> entries_;  // oldest first
  std::uint64_t next_ticket_ = 0;
};

struct NetHostShared {
  NetHostShared(asio::any_io_executor ex, const NetHostConfig& config, std::shared_ptr<net::RecvBudget> peers);

  std::shared_ptr<HostTasks> tasks;
  LockedPresenceLog presence;
  std::atomic<std::uint64_t> next_conn_id{1};
  platform::Guarded<std::map<std::uint64_t, ConnEntry>> conns{"net connection table lock poisoned"};
  std::shared_ptr<StreamTable> streams;
  OutboxRegistry outboxes;
  UnprovenConns unproven;
  const std::chrono::milliseconds proof_wait;
  std::atomic<std::uint64_t> op_bound_ms;
  std::shared_ptr<HooksSlot> hooks;
  std::shared_ptr<FreedMemory> freed;
  std::shared_ptr<net::RecvBudget> peers;  // what the host holds for peers' streams
};

class NetHost {
 public:
  // Starts the runtime and binds the endpoint.
  static IoResult<std::shared_ptr<NetHost>> start(NetHostConfig config);
  // Closes the endpoint and stops the runtime; operations that wait on the
  // network fail from then on with "network host stopped", and so do those
  // waiting now. The tables stay readable. Also done when the host goes.
  void shutdown();
  ~NetHost();
  NetHost(const NetHost&) = delete;
  NetHost& operator=(const NetHost&) = delete;

  // Entries in the connection table, the loopback entry included.
  std::uint64_t conn_count() const;
  std::string node_id_hex() const;
  // The endpoint's current address; null when it has no JSON form.
  proto::json::Value local_addr_json() const;
  const net::Endpoint& endpoint() const { return endpoint_; }

  // Connects with "orv-core/net/0", runs the seed proof, waits for the peer
  // to take the connection and registers it; all under the bound.
  IoResult<DialedConn> dial(const net::PeerAddr& addr);
  // The entry of the host itself: made by the first call, kept for the
  // host's life; no presence event, no connection.
  DialedConn dial_loopback();
  std::optional<std::string> conn_remote_id_hex(std::uint64_t conn_id) const;
  // Null for an unknown id, the loopback entry, or an address without a
  // transport address.
  proto::json::Value conn_remote_addr_json(std::uint64_t conn_id) const;

  // Which connection or stream an applied operation id produced; kept for
  // the host's life, in memory only.
  void record_dial_op(std::uint64_t op_id, std::uint64_t conn_id);
  std::optional<std::uint64_t> dial_op_result(std::uint64_t op_id) const;
  void record_stream_open_op(std::uint64_t op_id, std::uint64_t stream_id);
  std::optional<std::uint64_t> stream_open_op_result(std::uint64_t op_id) const;

  std::chrono::milliseconds quic_op_bound() const;
  // A running operation keeps the bound it started with.
  void set_op_bound(std::chrono::milliseconds bound);
  // Dials and incoming connections that start later use these hooks.
  void set_hooks(SharedMeshHooks hooks);

  // A new stream on the connection, attached as initiated here; under the
  // bound on a QUIC connection.
  IoResult<std::uint64_t> open_stream(std::uint64_t conn_id);
  // Writes the bytes and, when asked, then finishes the sending direction;
  // under the bound.
  IoResult<void> send_stream(std::uint64_t stream_id, std::vector<std::byte> bytes, bool finish);
  std::vector<NetStreamInfo> list_streams() const;
  // Replays the stream's log from `from_seq` to the writer, which receives
  // the live chunks from then on, replacing any earlier subscriber.
  IoResult<void> subscribe_stream(std::uint64_t stream_id, ConnWriterRef writer, std::uint64_t from_seq);
  // Forgets the writer as the stream's subscriber; another subscriber stays.
  void detach_control_conn(std::uint64_t stream_id, const ConnWriterRef& writer);
  // Replays the presence events from `from_seq` to the writer, which
  // receives the live ones from then on, replacing any earlier subscriber.
  // Both subscriptions fail when the connection's writing thread cannot
  // start.
  IoResult<void> subscribe_presence(ConnWriterRef writer, std::uint64_t from_seq);
  void unsubscribe_presence(const ConnWriterRef& writer);
  // Waits until the records queued so far for the writer's client were
  // written: an answer written after this call follows them.
  void flush_subscriber(const ConnWriterRef& writer);

  // Joins `subnet` with the typed `code` through the seed holder at
  // `responder`, or found by rendezvous; waits for the pairing's own bounds,
  // not the operation bound.
  PairJoinResult pair_join(std::string subnet, std::string code, std::optional<net::PeerAddr> responder);

  // Whether a control connection receives the stream's records (none for
  // an unknown stream), or the presence events.
  std::optional<bool> stream_has_subscriber(std::uint64_t stream_id) const;
  bool presence_has_subscriber() const;

 private:
  class Runtime;
  NetHost(std::unique_ptr<Runtime> runtime, net::Endpoint endpoint, const NetHostConfig& config);

  // Runs the work on the runtime and waits for it on the calling thread;
  // with a bound, gives up when it passes.
  // What the bound does to work that is still running: abandons it where
  // it stands and fails at once, or cancels it and takes its own answer,
  // for work that must not be answered failed while it completes (a send
  // whose bytes were all taken is not failed; one that was failed sends
  // nothing more). A cancelled work that does not end within a grace is
  // abandoned all the same.
  enum class OnBound { Abandon, Cancel };
  template <class R>
  R run(asio::awaitable<R> work, std::optional<std::chrono::milliseconds> bound, OnBound on_bound = OnBound::Abandon);

  std::unique_ptr<Runtime> runtime_;  // declared first: it goes last
  net::Endpoint endpoint_;
  proto::PublicKey local_key_;
  SeedSource seed_source_;
  std::shared_ptr<NetHostShared> shared_;
  mutable platform::Guarded<std::unordered_map<std::uint64_t, std::uint64_t>> dial_ops_{"net dial ops lock poisoned"};
  mutable platform::Guarded<std::unordered_map<std::uint64_t, std::uint64_t>> stream_open_ops_{
      "net stream-open ops lock poisoned"};
  platform::Guarded<std::optional<std::uint64_t>> loopback_conn_{"net loopback lock poisoned"};
  std::mutex waiters_mu_;  // guards stopped_ and waiters_
  bool stopped_ = false;
  std::vector<std::weak_ptr<NetHostWaiter>> waiters_;
};

}  // namespace orv::daemon
