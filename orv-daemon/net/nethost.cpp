#include "orv-daemon/net/nethost.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <malloc.h>
#include <utility>

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "orv-net/net/peer_addr.hpp"
#include "orv-store/perch.hpp"

namespace orv::daemon {

using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

// How long a stopping host lets its tasks wind down before it stops its
// runtime under them.
constexpr std::chrono::milliseconds kStopGrace{2'000};

// How long work cancelled at its bound may take to give its own answer.
constexpr std::chrono::milliseconds kCancelGrace{5'000};

// How long a refused peer has to read the refusal and drop the connection.
constexpr std::chrono::milliseconds kRefusalGrace{1'000};

// Freed memory is given back once connections stopped ending for this
// long, and while they go on ending, at least this often.
constexpr std::chrono::milliseconds kFreedMemoryQuiet{2'000};
constexpr std::chrono::milliseconds kFreedMemoryAtMost{10'000};

// The codes an incoming connection is closed with when too many wait for
// their proof, and when its proof did not end within the proof wait.
constexpr std::uint64_t kTooManyUnprovenCode = 1;
constexpr std::uint64_t kProofWaitPassedCode = 2;
// The reason of the close of a connection whose proof failed, once its
// dialer had its grace.
constexpr std::string_view kProofFailedReason = "seed-proof failed";

proto::json::Value addr_json(const net::PeerAddr& addr) { return net::peer_addr_to_json(addr); }

// Enters a connection that passed the seed proof (or needed none) into the
// table, logs it and starts its watcher and stream acceptor.
DialedConn register_connection(const std::shared_ptr<NetHostShared>& shared, const net::Connection& conn,
                               SubnetSet accepted);

asio::awaitable<void> connection_watch_task(net::Connection conn, std::shared_ptr<NetHostShared> shared,
                                            std::uint64_t conn_id, std::string remote_id_hex) {
  auto closed = conn.closed(use_awaitable);
  (void)co_await std::move(closed);
  shared->conns.lock()->erase(conn_id);
  append_presence(*shared->presence.lock(), PRESENCE_DISCONNECTED, conn_id, remote_id_hex);
  shared->freed->note();
}

DialedConn register_connection(const std::shared_ptr<NetHostShared>& shared, const net::Connection& conn,
                               SubnetSet accepted) {
  auto key = proto::parse_public_key(conn.remote_id().bytes);
  if (!key) {
    platform::stop_thread(fmt::format("remote endpoint id {}: {}", conn.remote_id().to_hex(), key.error().display()));
  }
  std::string remote = proto::public_key_hex(*key);
  std::uint64_t id = shared->next_conn_id.fetch_add(1, std::memory_order_relaxed);
  // Proven: the connection gets the windows and streams of a member.
  conn.raise_limits();
  shared->conns.lock()->emplace(id, ConnEntry{remote, conn, std::move(accepted)});
  append_presence(*shared->presence.lock(), PRESENCE_CONNECTED, id, remote);
  shared->tasks->spawn(connection_watch_task(conn, shared, id, remote), "net-connection-watcher");
  shared->tasks->spawn(accept_streams_task(conn, shared->streams, id, remote), "net-stream-acceptor");
  return DialedConn{id, std::move(remote)};
}

// What a dial takes with it: copies made before it starts, so that later
// changes of the hooks do not reach a running dial.
struct DialJob {
  net::Endpoint endpoint;
  std::shared_ptr<NetHostShared> shared;
  proto::PublicKey local_key;
  SeedSource seed_source;
  SharedMeshHooks hooks;
  proto::json::Value own_addr;
  net::PeerAddr addr;
};

// What a dial whose seed proof gave nothing is told. A connection still
// open means the exchange ended by the peer's word (no common subnet, its
// proofs judged here, or ours judged there): the proof failed. One that
// closed ended the exchange before any judgement, and its close says why.
std::string proof_failure(const net::Connection& conn) {
  auto why = conn.close_reason();
  if (!why) return std::string(SEED_PROOF_FAILED);
  // A peer at its limit of pending handshakes may let go of a connection
  // it has not taken yet: that is a refused connect.
  if (why->kind == net::ConnErrorKind::Refused) return net::EndpointError::connect(why->message).display();
  if (why->kind == net::ConnErrorKind::ClosedByPeer) {
    auto closed_with = [&](std::uint64_t code, std::string_view reason) {
      return why->code == code && why->reason == reason;
    };
    if (closed_with(kTooManyUnprovenCode, TOO_MANY_UNPROVEN)) return std::string(SEED_PROOF_PEER_BUSY);
    if (closed_with(kProofWaitPassedCode, PROOF_WAIT_PASSED)) return std::string(SEED_PROOF_TOO_SLOW);
    if (closed_with(0, kProofFailedReason)) return std::string(SEED_PROOF_FAILED);
  }
  return fmt::format("{}{}", SEED_PROOF_INTERRUPTED, why->message);
}

asio::awaitable<IoResult<DialedConn>> net_dial_task(DialJob job) {
  auto connect = net::connect_alpn(job.endpoint, job.addr, net::kAlpnNet, use_awaitable);
  auto conn = co_await std::move(connect);
  if (!conn) co_return std::unexpected(IoError::other(conn.error().display()));
  // Every peer takes a dialer only after its proof: without seeds there is
  // nothing to prove, and the exchange tells so rather than a connection
  // that the peer never registered passing as dialed.
  std::vector<SubnetSeed> seeds = job.seed_source ? job.seed_source() : std::vector<SubnetSeed>{};
  SeedProofInputs in{job.local_key, SeedProofRole::Dialer, std::move(seeds), job.hooks, job.own_addr, {}};
  auto proof = run_seed_proof(*conn, std::move(in));
  auto judged = co_await std::move(proof);
  if (!judged) co_return std::unexpected(IoError::other(proof_failure(*conn)));
  // A dial that outlived its bound was already reported as failed: its
  // connection is dropped unregistered.
  auto stopping = stop_requested();
  if (co_await std::move(stopping)) co_return std::unexpected(operation_cancelled());
  co_return register_connection(job.shared, *conn, std::move(*judged));
}

struct IncomingJob {
  net::Endpoint endpoint;
  std::shared_ptr<NetHostShared> shared;
  proto::PublicKey local_key;
  SeedSource seed_source;
};

// Settles once: between the proof wait's end and the taking of a proven
// connection, whichever comes first.
class ProofDeadline {
 public:
  bool claim() { return !settled_.exchange(true); }

 private:
  std::atomic<bool> settled_{false};
};

// One dialed-in connection: the seed proof as the accepting side, under the
// operation bound and the host's proof wait, then registration like a
// dialed connection. A proof not done in time ends with the connection, so
// that its dialer learns why from the close. A peer that proves nothing gets
// a short grace to read the last answer and drop the connection itself,
// then it is closed.
asio::awaitable<void> incoming_connection_task(IncomingJob job, net::Connection conn, std::uint64_t ticket) {
  struct Unproven {
    NetHostShared& shared;
    std::uint64_t ticket;
    ~Unproven() { shared.unproven.leave(ticket); }
  } counted{*job.shared, ticket};
  std::chrono::milliseconds bound(job.shared->op_bound_ms.load(std::memory_order_relaxed));
  bound = std::min(bound, job.shared->proof_wait);
  SharedMeshHooks hooks = *job.shared->hooks->lock();
  auto deadline = std::make_shared<ProofDeadline>();
  // Registered before the dialer hears that it was taken, unless its time
  // ran out or it was let go for the limit in the meantime; then the close
  // comes first, so the dialer hears why rather than a refused proof.
  auto admit = [shared = job.shared, conn, ticket, deadline](const SubnetSet& accepted) {
    if (!deadline->claim()) return false;
    if (!shared->unproven.leave(ticket)) {
      conn.close(kTooManyUnprovenCode, TOO_MANY_UNPROVEN);
      return false;
    }
    register_connection(shared, conn, accepted);
    return true;
  };
  SeedProofInputs in{job.local_key, SeedProofRole::Acceptor, job.seed_source(), std::move(hooks),
                     addr_json(net::endpoint_local_addr(job.endpoint)), std::move(admit),
                     [shared = job.shared, ticket] { shared->unproven.began(ticket); }};
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  timer.async_wait([conn, deadline](asio::error_code ec) {
    if (!ec && deadline->claim()) conn.close(kProofWaitPassedCode, PROOF_WAIT_PASSED);
  });
  auto proof = run_seed_proof(conn, std::move(in));
  auto judged = co_await std::move(proof);
  if (judged) co_return;
  // Unless it was closed already: its time ran out, or it was let go.
  if (deadline->claim()) {
    timer.expires_after(std::min(bound, kRefusalGrace));
    auto closed = conn.closed(use_awaitable);
    auto patience = timer.async_wait(use_awaitable);
    auto wait = std::move(closed) || std::move(patience);
    (void)co_await std::move(wait);
    conn.close(0, kProofFailedReason);
  }
  job.shared->freed->note();
}

asio::awaitable<void> accept_incoming_task(IncomingJob job) {
  for (;;) {
    auto accept = job.endpoint.accept(use_awaitable);
    auto conn = co_await std::move(accept);
    if (!conn) co_return;  // the endpoint stopped
    // Anyone may open a connection; only so many may wait for their proof.
    auto entered = job.shared->unproven.enter(*conn);
    bool newcomer_let_go = false;
    for (auto& old : entered.let_go) {
      newcomer_let_go = newcomer_let_go || old == *conn;
      old.close(kTooManyUnprovenCode, TOO_MANY_UNPROVEN);
    }
    if (!entered.let_go.empty()) job.shared->freed->note();
    if (newcomer_let_go) continue;
    job.shared->tasks->spawn(incoming_connection_task(job, std::move(*conn), entered.ticket),
                             "net-incoming-connection");
  }
}

// How an operation's result type says that it failed with a text.
template <class R>
struct FailedWith;

template <class T>
struct FailedWith<IoResult<T>> {
  static IoResult<T> text(std::string t) { return std::unexpected(IoError::other(std::move(t))); }
};

template <>
struct FailedWith<PairJoinResult> {
  static PairJoinResult text(std::string t) { return std::unexpected(PairingError::other(std::move(t))); }
};

// The calling thread's side of one operation run on the runtime: the first
// of the work's end, the bound's expiry and the host's stop settles it.
template <class R>
struct Waiter : NetHostWaiter {
  explicit Waiter(asio::strand<asio::io_context::executor_type> s) : strand(s), timer(s) {}

  bool settle(std::exception_ptr e, R r) {
    std::lock_guard lock(mu);
    if (settled) return false;
    settled = true;
    failure = e;
    result.emplace(std::move(r));
    done.notify_all();
    return true;
  }

  void abandon() override { settle(nullptr, FailedWith<R>::text(std::string(NET_HOST_STOPPED))); }

  R wait() {
    std::unique_lock lock(mu);
    done.wait(lock, [&] { return settled; });
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;  // used on the strand only
  asio::cancellation_signal signal;
  bool bound_passed = false;  // used on the strand only
  std::mutex mu;
  std::condition_variable done;
  bool settled = false;
  std::exception_ptr failure;
  std::optional<R> result;
};

}  // namespace

// ---------------------------------------------------------------------------
// Texts

std::string short_duration(std::chrono::nanoseconds d) {
  std::uint64_t total = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  struct Scale {
    std::uint64_t per_unit;
    std::string_view unit;
  };
  constexpr Scale kScales[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
  const Scale* scale = &kScales[3];
  for (const auto& s : kScales) {
    if (total >= s.per_unit) {
      scale = &s;
      break;
    }
  }
  std::string out = std::to_string(total / scale->per_unit);
  std::uint64_t fraction = total % scale->per_unit;
  if (fraction > 0) {
    out += '.';
    for (std::uint64_t digit = scale->per_unit / 10; fraction > 0 && digit > 0; digit /= 10) {
      out += static_cast<char>('0' + fraction / digit);
      fraction %= digit;
    }
  }
  out += scale->unit;
  return out;
}

std::chrono::milliseconds op_bound_from_env(std::chrono::milliseconds otherwise) {
  auto raw = store::read_env("ORV_NET_OP_BOUND_MS");
  if (raw.state != store::EnvText::State::Present) return otherwise;
  auto ms = store::parse_u64_decimal(raw.value);
  if (!ms || *ms == 0 || *ms > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())) return otherwise;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*ms));
}

std::uint64_t peer_stream_budget_from_env(std::uint64_t otherwise) {
  auto raw = store::read_env("ORV_NET_STREAM_BUDGET_MIB");
  if (raw.state != store::EnvText::State::Present) return otherwise;
  auto mib = store::parse_u64_decimal(raw.value);
  if (!mib || *mib == 0 || *mib > (std::numeric_limits<std::uint64_t>::max() >> 20)) return otherwise;
  return *mib << 20;
}

std::string op_bound_text(std::chrono::nanoseconds bound) {
  return fmt::format(
      "broker QUIC op exceeded the {} bound (peer unresponsive) — failing as an ordinary per-peer error",
      short_duration(bound));
}

// ---------------------------------------------------------------------------
// Runtime

class NetHost::Runtime {
 public:
  // Throws std::system_error when a thread cannot start, once the ones
  // that did have ended.
  explicit Runtime(int threads) : work_(asio::make_work_guard(ioc_)) {
    try {
      for (int i = 0; i < threads; ++i) {
        // A handler that stops takes its own work with it, not the worker.
        threads_.push_back(platform::spawn_thread("net-host-runtime", [this] {
          while (!platform::run_guarded("net-host-runtime", [this] { ioc_.run(); }).empty()) {
          }
        }));
      }
    } catch (...) {
      stop();
      throw;
    }
  }

  ~Runtime() { stop(); }

  asio::io_context& context() { return ioc_; }

  void stop() {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Whether a work cancelled at its bound ended by that cancel rather than
// by completing: any failure then, and the abort a cancelled coroutine
// throws at its next wait.
template <class R>
bool ended_by_cancel(const std::exception_ptr& e, const R& r) {
  if (!e) return !r;
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

template <class R>
R NetHost::run(asio::awaitable<R> work, std::optional<std::chrono::milliseconds> bound, OnBound on_bound) {
  auto waiter = std::make_shared<Waiter<R>>(asio::make_strand(runtime_->context()));
  {
    std::lock_guard lock(waiters_mu_);
    if (stopped_) return FailedWith<R>::text(std::string(NET_HOST_STOPPED));
    std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
    waiters_.push_back(waiter);
  }
  asio::post(waiter->strand, [waiter, work = std::move(work), bound, on_bound]() mutable {
    if (bound) {
      waiter->timer.expires_after(*bound);
      waiter->timer.async_wait([waiter, limit = *bound, on_bound](asio::error_code ec) {
        if (ec) return;
        if (on_bound == OnBound::Cancel) {
          waiter->bound_passed = true;
          waiter->signal.emit(asio::cancellation_type::terminal);
          waiter->timer.expires_after(kCancelGrace);
          waiter->timer.async_wait([waiter, limit](asio::error_code again) {
            if (!again) waiter->settle(nullptr, FailedWith<R>::text(op_bound_text(limit)));
          });
          return;
        }
        // The work is abandoned where it stands.
        if (waiter->settle(nullptr, FailedWith<R>::text(op_bound_text(limit)))) {
          waiter->signal.emit(asio::cancellation_type::terminal);
        }
      });
    }
    asio::co_spawn(waiter->strand, std::move(work),
                   asio::bind_cancellation_slot(waiter->signal.slot(), [waiter, bound](std::exception_ptr e, R r) {
                     waiter->timer.cancel();
                     if (waiter->bound_passed && ended_by_cancel(e, r)) {
                       waiter->settle(nullptr, FailedWith<R>::text(op_bound_text(*bound)));
                     } else {
                       waiter->settle(e, std::move(r));
                     }
                   }));
  });
  return waiter->wait();
}

// ---------------------------------------------------------------------------
// Connections awaiting their proof

UnprovenConns::Entered UnprovenConns::enter(const net::Connection& conn) {
  Entered out;
  std::string address = platform::share_key(conn.remote_address());
  std::lock_guard lock(mu_);
  out.ticket = next_ticket_++;
  entries_.push_back(Entry{out.ticket, address, conn});
  // Has said nothing though it had the time to; the newcomer has not.
  auto quiet = [&](const Entry& e) { return !e.began && e.ticket != out.ticket; };
  // Of one address, the oldest quiet one, else the oldest.
  auto payer_of = [&](std::string_view key) {
    auto silent = std::ranges::find_if(entries_, [&](const Entry& e) { return e.address == key && quiet(e); });
    return silent != entries_.end() ? silent : std::ranges::find(entries_, key, &Entry::address);
  };
  auto let_go = [&](std::deque<Entry>::iterator it) {
    out.let_go.push_back(std::move(it->conn));
    entries_.erase(it);
  };
  auto held_by = [&](std::string_view key) { return std::ranges::count(entries_, key, &Entry::address); };
  while (static_cast<std::size_t>(held_by(address)) > per_address_) let_go(payer_of(address));
  while (entries_.size() > limit_) {
    const bool some_quiet = std::ranges::any_of(entries_, quiet);
    auto counted = [&](const Entry& e) { return !some_quiet || quiet(e); };
    std::unordered_map<std::string_view, std::size_t> held;
    std::size_t most = 0;
    for (const auto& e : entries_) {
      if (counted(e)) most = std::max(most, ++held[e.address]);
    }
    // The oldest of the addresses that hold the most.
    auto payer = std::ranges::find_if(entries_, [&](const Entry& e) { return counted(e) && held[e.address] == most; });
    let_go(payer_of(payer->address));
  }
  return out;
}

void UnprovenConns::began(std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  auto it = std::ranges::find(entries_, ticket, &Entry::ticket);
  if (it != entries_.end()) it->began = true;
}

bool UnprovenConns::leave(std::uint64_t ticket) {
  std::optional<net::Connection> gone;  // released after the lock
  std::lock_guard lock(mu_);
  auto it = std::ranges::find(entries_, ticket, &Entry::ticket);
  if (it == entries_.end()) return false;
  gone.emplace(std::move(it->conn));
  entries_.erase(it);
  return true;
}

// ---------------------------------------------------------------------------
// Freed memory

void FreedMemory::note() {
  {
    std::lock_guard lock(mu_);
    last_ = std::chrono::steady_clock::now();
    if (scheduled_) return;
    scheduled_ = true;
    first_ = last_;
  }
  // The wait holds only a weak reference: a host that goes takes it along,
  // and a runtime that stops drops it.
  asio::co_spawn(executor_, give_back_when_due(weak_from_this()), asio::detached);
}

std::optional<std::chrono::steady_clock::time_point> FreedMemory::due_or_done() {
  std::lock_guard lock(mu_);
  auto due = std::min(last_ + kFreedMemoryQuiet, first_ + kFreedMemoryAtMost);
  if (std::chrono::steady_clock::now() < due) return due;
  scheduled_ = false;
  return std::nullopt;
}

asio::awaitable<void> FreedMemory::give_back_when_due(std::weak_ptr<FreedMemory> self) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    std::optional<std::chrono::steady_clock::time_point> due;
    if (auto alive = self.lock()) {
      due = alive->due_or_done();
    } else {
      co_return;
    }
    if (!due) break;
    timer.expires_at(*due);
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
  }
  ::malloc_trim(0);
}

// ---------------------------------------------------------------------------
// The host

NetHostShared::NetHostShared(asio::any_io_executor ex, const NetHostConfig& config,
                             std::shared_ptr<net::RecvBudget> peer_budget)
    : tasks(std::make_shared<HostTasks>(std::move(ex))),
      presence("net presence log lock poisoned", config.presence_capacity),
      streams(std::make_shared<StreamTable>(
          tasks, config.stream_log_capacity,
          std::make_shared<LogBudget>(config.stream_log_bytes, config.stream_logs_host_bytes, peer_budget), 1)),
      outboxes(config.outbox),
      unproven(config.unproven_limit, config.unproven_per_address),
      proof_wait(config.proof_wait),
      op_bound_ms(static_cast<std::uint64_t>(std::max<std::int64_t>(0, config.op_bound.count()))),
      hooks(std::make_shared<HooksSlot>("net mesh hooks lock poisoned", config.hooks)),
      freed(std::make_shared<FreedMemory>(tasks->executor())),
      peers(std::move(peer_budget)) {}

NetHost::NetHost(std::unique_ptr<Runtime> runtime, net::Endpoint endpoint, const NetHostConfig& config)
    : runtime_(std::move(runtime)),
      endpoint_(std::move(endpoint)),
      local_key_(net::endpoint_public_key(endpoint_)),
      seed_source_(config.seed_source),
      shared_(std::make_shared<NetHostShared>(runtime_->context().get_executor(), config,
                                              endpoint_.recv_budget())) {
  // Called under the locks of whoever came short: the kept chunks go on
  // the runtime.
  shared_->peers->set_reclaimer([weak = std::weak_ptr(shared_)] {
    auto shared = weak.lock();
    if (!shared) return;
    asio::post(shared->tasks->executor(), [weak] {
      auto held = weak.lock();
      if (!held) return;
      let_go_kept_chunks(*held->streams, *held->peers);
      held->peers->done_reclaiming();
    });
  });
}

IoResult<std::shared_ptr<NetHost>> NetHost::start(NetHostConfig config) {
  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>(std::max(1, config.runtime_threads));
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::other(fmt::format("{}: {}", NET_RUNTIME_THREAD_FAILED, e.what())));
  }
  proto::KeyBytes secret = config.secret ? *config.secret : proto::SigningIdentity::generate().secret_bytes();
  if (config.secret) sodium_memzero(config.secret->data(), config.secret->size());
  net::EndpointConfig endpoint_config = config.endpoint;
  endpoint_config.alpns.clear();
  endpoint_config.recv_budget = std::make_shared<net::RecvBudget>(config.peer_stream_budget);
  endpoint_config.first_stream_window = config.peer_stream_first_window;
  endpoint_config.incoming_conn_window = config.unproven_conn_window;
  endpoint_config.incoming_bidi_streams = config.unproven_streams;
  // A peer that dials in must prove a subnet: a host without seeds has
  // nothing to check it against and takes no one.
  const bool serve = config.accept_incoming && config.seed_source;
  if (serve) endpoint_config.alpns.emplace_back(net::kAlpnNet);
  auto endpoint = net::Endpoint::bind(runtime->context().get_executor(), secret, config.bind_addr,
                                      std::move(endpoint_config));
  sodium_memzero(secret.data(), secret.size());
  if (!endpoint) return std::unexpected(IoError::other(endpoint.error().display()));
  std::shared_ptr<NetHost> host(new NetHost(std::move(runtime), std::move(*endpoint), config));
  if (serve) {
    host->shared_->tasks->spawn(
        accept_incoming_task(IncomingJob{host->endpoint_, host->shared_, host->local_key_, host->seed_source_}),
        "net-incoming-acceptor");
  }
  return host;
}

NetHost::~NetHost() { shutdown(); }

void NetHost::shutdown() {
  std::vector<std::weak_ptr<NetHostWaiter>> waiting;
  {
    std::lock_guard lock(waiters_mu_);
    if (stopped_) return;
    stopped_ = true;
    waiting.swap(waiters_);
  }
  // Everything the tasks wait on ends: the peer connections with the
  // endpoint, the loopback streams with their pipes.
  endpoint_.close(0, "network host stopped");
  shut_down_pipes(*shared_->streams);
  shared_->tasks->wait_idle(kStopGrace);
  runtime_->stop();
  for (auto& w : waiting) {
    if (auto waiter = w.lock()) waiter->abandon();
  }
}

std::uint64_t NetHost::conn_count() const { return shared_->conns.lock()->size(); }

std::string NetHost::node_id_hex() const { return net::endpoint_id_hex(endpoint_); }

proto::json::Value NetHost::local_addr_json() const { return addr_json(net::endpoint_local_addr(endpoint_)); }

IoResult<DialedConn> NetHost::dial(const net::PeerAddr& addr) {
  SharedMeshHooks hooks = *shared_->hooks->lock();
  DialJob job{endpoint_, shared_, local_key_, seed_source_, std::move(hooks), local_addr_json(), addr};
  return run(net_dial_task(std::move(job)), quic_op_bound());
}

DialedConn NetHost::dial_loopback() {
  std::string own = proto::public_key_hex(local_key_);
  auto loopback = loopback_conn_.lock();
  if (*loopback) return DialedConn{**loopback, own};
  std::uint64_t id = shared_->next_conn_id.fetch_add(1, std::memory_order_relaxed);
  shared_->conns.lock()->emplace(id, ConnEntry{own, std::nullopt, {}});
  *loopback = id;
  return DialedConn{id, own};
}

std::optional<std::string> NetHost::conn_remote_id_hex(std::uint64_t conn_id) const {
  auto conns = shared_->conns.lock();
  auto it = conns->find(conn_id);
  if (it == conns->end()) return std::nullopt;
  return it->second.remote_id_hex;
}

proto::json::Value NetHost::conn_remote_addr_json(std::uint64_t conn_id) const {
  std::optional<net::Connection> conn;
  {
    auto conns = shared_->conns.lock();
    auto it = conns->find(conn_id);
    if (it == conns->end()) return nullptr;
    conn = it->second.connection;
  }
  if (!conn) return nullptr;
  auto addr = net::endpoint_addr_snapshot(*conn);
  if (addr.addrs.empty()) return nullptr;
  return addr_json(addr);
}

void NetHost::record_dial_op(std::uint64_t op_id, std::uint64_t conn_id) {
  dial_ops_.lock()->insert_or_assign(op_id, conn_id);
}

std::optional<std::uint64_t> NetHost::dial_op_result(std::uint64_t op_id) const {
  auto ops = dial_ops_.lock();
  auto it = ops->find(op_id);
  if (it == ops->end()) return std::nullopt;
  return it->second;
}

void NetHost::record_stream_open_op(std::uint64_t op_id, std::uint64_t stream_id) {
  stream_open_ops_.lock()->insert_or_assign(op_id, stream_id);
}

std::optional<std::uint64_t> NetHost::stream_open_op_result(std::uint64_t op_id) const {
  auto ops = stream_open_ops_.lock();
  auto it = ops->find(op_id);
  if (it == ops->end()) return std::nullopt;
  return it->second;
}

std::chrono::milliseconds NetHost::quic_op_bound() const {
  return std::chrono::milliseconds(shared_->op_bound_ms.load(std::memory_order_relaxed));
}

void NetHost::set_op_bound(std::chrono::milliseconds bound) {
  shared_->op_bound_ms.store(static_cast<std::uint64_t>(std::max<std::int64_t>(0, bound.count())),
                             std::memory_order_relaxed);
}

void NetHost::set_hooks(SharedMeshHooks hooks) { *shared_->hooks->lock() = std::move(hooks); }

IoResult<std::uint64_t> NetHost::open_stream(std::uint64_t conn_id) {
  std::optional<net::Connection> conn;
  std::string remote;
  {
    auto conns = shared_->conns.lock();
    auto it = conns->find(conn_id);
    if (it == conns->end()) return std::unexpected(no_such_conn(conn_id));
    conn = it->second.connection;
    remote = it->second.remote_id_hex;
  }
  if (!conn) return loopback_stream_open(shared_->streams, conn_id, remote);
  return run(net_stream_open_task(std::move(*conn), shared_->streams, conn_id, std::move(remote)), quic_op_bound());
}

IoResult<void> NetHost::send_stream(std::uint64_t stream_id, std::vector<std::byte> bytes, bool finish) {
  auto stream = find_stream(*shared_->streams, stream_id);
  if (!stream) return std::unexpected(stream.error());
  return run(net_stream_send_task(std::move(*stream), stream_id, std::move(bytes), finish), quic_op_bound(),
             OnBound::Cancel);
}

std::vector<NetStreamInfo> NetHost::list_streams() const { return daemon::list_streams(*shared_->streams); }

IoResult<void> NetHost::subscribe_stream(std::uint64_t stream_id, ConnWriterRef writer, std::uint64_t from_seq) {
  auto outbox = shared_->outboxes.for_writer(writer);
  if (!outbox) return std::unexpected(outbox.error());
  auto subscribed = daemon::subscribe_stream(*shared_->streams, stream_id, *outbox, from_seq);
  if (subscribed) (*outbox)->flush();
  return subscribed;
}

void NetHost::detach_control_conn(std::uint64_t stream_id, const ConnWriterRef& writer) {
  daemon::detach_control_conn(*shared_->streams, stream_id, writer.get());
}

IoResult<void> NetHost::subscribe_presence(ConnWriterRef writer, std::uint64_t from_seq) {
  auto outbox = shared_->outboxes.for_writer(writer);
  if (!outbox) return std::unexpected(outbox.error());
  replay_presence(*shared_->presence.lock(), *outbox, from_seq);
  (*outbox)->flush();
  return {};
}

void NetHost::flush_subscriber(const ConnWriterRef& writer) {
  if (auto outbox = shared_->outboxes.find(writer.get())) outbox->flush();
}

void NetHost::unsubscribe_presence(const ConnWriterRef& writer) {
  daemon::unsubscribe_presence(*shared_->presence.lock(), writer.get());
}

PairJoinResult NetHost::pair_join(std::string subnet, std::string code, std::optional<net::PeerAddr> responder) {
  // A join reads the subnet and roster documents at its start and writes them
  // whole at its end: two joins at once would each save over the other's
  // subnet. One at a time in this process.
  static std::mutex joins;
  std::lock_guard one_at_a_time(joins);
  return run(pair_join_task(std::move(responder), endpoint_, std::move(subnet), std::move(code)), std::nullopt);
}

std::optional<bool> NetHost::stream_has_subscriber(std::uint64_t stream_id) const {
  auto stream = find_stream(*shared_->streams, stream_id);
  if (!stream) return std::nullopt;
  return (*stream)->log->lock()->subscriber != nullptr;
}

bool NetHost::presence_has_subscriber() const { return shared_->presence.lock()->subscriber != nullptr; }

}  // namespace orv::daemon
