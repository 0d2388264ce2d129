// The endpoint's side of the machinery: the socket, routing datagrams to
// connections by connection id, accepting and dialing, batching sends.

#include "orv-net/net/quic_engine.hpp"

#include <algorithm>
#include <chrono>

#include <fcntl.h>
#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include "orv-net/net/crypto.hpp"

namespace orv::net::detail {

namespace {

// Incoming connections that are still in their handshake or wait to be
// accepted, at most, and at most from one IP address (an IPv6 /64, see
// platform::share_key): one address (a flood of opening packets from it,
// or of handshakes the application is slow to take) cannot fill the lot
// and keep everyone else out.
constexpr std::size_t kMaxPendingConns = 256;
constexpr std::size_t kMaxPendingPerAddress = 16;
// What the dialer of one let go for those limits is told: its address held
// its share, or the endpoint held its limit and the address held the most.
constexpr std::string_view kTooManyFromAddress = "too many handshakes pending from this address";
constexpr std::string_view kTooManyInAll = "too many handshakes pending in all";
// Datagram runs taken from the socket per wake-up before others get a turn.
constexpr int kRunsPerWakeup = 64;
// Stateless resets and refusals sent per second, at most: they answer
// packets nobody authenticated.
constexpr std::uint64_t kStatelessPerSecond = 100;
constexpr Tstamp kSecond = 1'000'000'000;
// How soon a send the socket refused is tried again.
constexpr std::chrono::milliseconds kBlockedRetry{1};

bool stateless_budget(std::uint64_t& sent, Tstamp& window_start) {
  Tstamp now = now_ts();
  if (now - window_start > kSecond) {
    window_start = now;
    sent = 0;
  }
  return sent++ < kStatelessPerSecond;
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Knows every engine of one io_context, so that the engines let go of
// their waiting handlers (and the reference cycles those may close) when
// the io_context shuts down.
class EngineRegistry final : public asio::execution_context::service {
 public:
  using key_type = EngineRegistry;
  static inline asio::execution_context::id id;

  explicit EngineRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(std::weak_ptr<Engine> e) {
    std::lock_guard lock(mu_);  // guards engines_
    std::erase_if(engines_, [](const auto& w) { return w.expired(); });
    engines_.push_back(std::move(e));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Engine>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(engines_);
    }
    for (auto& w : all) {
      if (auto e = w.lock()) e->abandon();
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<Engine>> engines_;
};

}  // namespace

EndpointRef::~EndpointRef() {
  if (engine) engine->drop_endpoint_ref();
}

ConnRef::~ConnRef() {
  if (engine && conn) engine->drop_conn_ref(*conn);
}

Engine::Engine(asio::any_io_executor executor, platform::UdpSocket sock, std::unique_ptr<TlsIdentity> tls,
               EndpointConfig cfg)
    : ex(std::move(executor)), sock_(std::move(sock)), tls_(std::move(tls)), cfg_(std::move(cfg)) {
  watcher_.emplace(ex, ::fcntl(sock_.fd(), F_DUPFD_CLOEXEC, 0));
  blocked_timer_.emplace(ex);
  random_bytes(std::as_writable_bytes(std::span(reset_secret_)));
  rx_buf_.resize(64 * 1024);
  tx_buf_.resize(std::max(platform::UdpSocket::kMaxRunDatagrams * kMaxUdpPayload, kLoopbackUdpPayload));
}

Engine::~Engine() {
  if (published_ && discovery_) discovery_->withdraw(*published_);
}

std::expected<std::shared_ptr<Engine>, std::string> Engine::create(asio::any_io_executor ex,
                                                                   std::span<const std::byte, 32> secret,
                                                                   const platform::SocketAddr& addr,
                                                                   EndpointConfig config) {
  auto tls = TlsIdentity::create(secret);
  if (!tls) return std::unexpected(tls.error());
  auto sock = platform::UdpSocket::bind(addr);
  if (!sock) return std::unexpected(sock.error().message);
  std::shared_ptr<Discovery> discovery;
  if (config.discovery) {
    discovery = *config.discovery;
  } else {
    auto d = default_discovery();
    if (!d) return std::unexpected(fmt::format("discovery: {}", d.error().message));
    discovery = *d;
  }
  std::shared_ptr<Engine> e(new Engine(ex, std::move(*sock), std::move(*tls), std::move(config)));
  e->discovery_ = std::move(discovery);
  asio::use_service<EngineRegistry>(asio::query(ex, asio::execution::context)).add(e);
  e->start();
  return e;
}

void Engine::start() {
  std::lock_guard lock(mu);
  endpoint_refs_ = 1;
  if (cfg_.recv_budget) {
    // Woken from wherever bytes went back, maybe under other locks: the
    // streams owed window get it on the endpoint's executor.
    room_watch_ = cfg_.recv_budget->on_room([w = weak_from_this()] {
      auto e = w.lock();
      if (!e) return;
      asio::post(e->ex, [w] {
        auto eng = w.lock();
        if (!eng) return;
        std::lock_guard held(eng->mu);
        for (const auto& c : eng->conns_) c->retry_owed();
      });
    });
  }
  wait_readable();
  if (discovery_) {
    PeerAddr me = local_addr();
    // Publishing is best effort: without it the endpoint still works for
    // peers that know its address.
    if (discovery_->publish(me)) published_ = std::move(me);
  }
}

PeerAddr Engine::local_addr() const {
  PeerAddr a{tls_->id(), {}};
  for (const auto& s : platform::reachable_addrs(sock_)) a.add(s);
  return a;
}

void Engine::locked(const std::function<void()>& fn) {
  std::lock_guard lock(mu);
  fn();
}

void Engine::reset_token(std::uint8_t* token, const ngtcp2_cid& cid) const {
  ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(), &cid);
}

// ---------------------------------------------------------------------------
// Routing

void Engine::route(const ngtcp2_cid& cid, ConnState& c) {
  std::string key = cid_key(cid.data, cid.datalen);
  routes_[key] = c.shared_from_this();
  c.cids.push_back(std::move(key));
}

void Engine::unroute(const std::string& key) { routes_.erase(key); }

std::shared_ptr<ConnRef> Engine::conn_ref(ConnState& c) {
  if (auto ref = c.handle_ref.lock()) return ref;
  auto ref = std::make_shared<ConnRef>();
  ref->engine = shared_from_this();
  ref->conn = c.shared_from_this();
  c.handle_ref = ref;
  return ref;
}

// ---------------------------------------------------------------------------
// Receiving

void Engine::wait_readable() {
  if (stopped_ || !watcher_) return;
  watcher_->async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this()](const std::error_code& ec) {
    if (ec) return;
    self->on_readable();
  });
}

void Engine::on_readable() {
  std::lock_guard lock(mu);
  if (stopped_) return;
  in_batch_ = true;
  bool drained = false;
  for (int i = 0; i < kRunsPerWakeup; ++i) {
    auto run = sock_.recv(std::as_writable_bytes(std::span(rx_buf_)));
    if (!run) {
      drained = true;  // nothing left (or the socket reports an error, which a wait will surface again)
      break;
    }
    std::span<const std::uint8_t> data(rx_buf_.data(), run->bytes);
    for (std::size_t off = 0; off < data.size(); off += run->segment) {
      dispatch(run->from, data.subspan(off, std::min(run->segment, data.size() - off)));
    }
  }
  in_batch_ = false;
  flush();
  if (drained) {
    wait_readable();
  } else {
    // Readiness is reported on edges: a socket not read empty would not be
    // reported again, so come back for the rest after the queue's turn.
    asio::post(ex, [self = shared_from_this()] { self->on_readable(); });
  }
}

void Engine::dispatch(const platform::SocketAddr& from, std::span<const std::uint8_t> pkt) {
  ngtcp2_version_cid vc{};
  if (ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kCidLen) != 0) return;  // not for us
  auto it = routes_.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != routes_.end()) {
    if (auto c = it->second.lock()) {
      c->on_datagram(from, pkt);
      mark_dirty(*c);
    }
    return;
  }
  if ((pkt[0] & 0x80) != 0) {
    accept_initial(from, pkt);
  } else {
    send_stateless_reset(vc, pkt.size(), from);
  }
}

bool Engine::accepting() const { return !closed_ && !stopped_ && endpoint_refs_ > 0 && !cfg_.alpns.empty(); }

void Engine::accept_initial(const platform::SocketAddr& from, std::span<const std::uint8_t> pkt) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return;
  if (!accepting()) {
    refuse_initial(hd, from);
    return;
  }
  std::string ip = platform::share_key(from);
  make_room(ip);
  auto c = std::make_shared<ConnState>(*this, true);
  conns_.insert(c);
  if (auto st = c->start_server(hd, from); !st) {
    c->set_error(ConnError::transport(st.error()));
    c->release();
    return;
  }
  ++arrivals_per_ip_[ip];
  arrivals_.push_back(Arrival{c, std::move(ip)});
  c->on_datagram(from, pkt);
  mark_dirty(*c);
}

void Engine::make_room(const std::string& ip) {
  // One that is closing waits for nothing any more.
  for (std::size_t i = 0; i < arrivals_.size();) {
    auto phase = arrivals_[i].conn->phase;
    if (phase == ConnState::Phase::Handshake || phase == ConnState::Phase::Open) {
      ++i;
    } else {
      forget_arrival(*arrivals_[i].conn);
    }
  }
  // Past its address's share the newcomer takes the place of one of its
  // own address; past the limit, of one of the address holding the most.
  // So a flood pays for itself, and whoever dials from elsewhere, a member
  // say, always gets its chance at a handshake.
  std::string_view payer = ip;
  auto own = arrivals_per_ip_.find(ip);
  if (own == arrivals_per_ip_.end() || own->second < kMaxPendingPerAddress) {
    if (arrivals_.size() < kMaxPendingConns) return;
    auto most = std::ranges::max_element(arrivals_per_ip_, {}, [](const auto& e) { return e.second; });
    std::size_t top = most->second;
    // The oldest of the addresses that hold the most.
    payer = std::ranges::find_if(arrivals_, [&](const Arrival& a) { return arrivals_per_ip_[a.ip] == top; })->ip;
  }
  // Its oldest one still in its handshake (a flood's opening packets never
  // finish theirs, and the oldest has had longest), else its oldest one
  // that waits to be accepted.
  auto of_payer = [&](const Arrival& a) { return a.ip == payer; };
  auto it = std::ranges::find_if(
      arrivals_, [&](const Arrival& a) { return of_payer(a) && a.conn->phase == ConnState::Phase::Handshake; });
  if (it == arrivals_.end()) it = std::ranges::find_if(arrivals_, of_payer);
  if (it == arrivals_.end()) return;
  auto c = it->conn;
  const bool at_share = arrivals_per_ip_[it->ip] >= kMaxPendingPerAddress;
  forget_arrival(*c);
  c->refuse(at_share ? kTooManyFromAddress : kTooManyInAll);
}

void Engine::forget_arrival(const ConnState& c) {
  auto it = std::ranges::find_if(arrivals_, [&](const Arrival& a) { return a.conn.get() == &c; });
  if (it == arrivals_.end()) return;
  if (auto n = arrivals_per_ip_.find(it->ip); n != arrivals_per_ip_.end() && --n->second == 0) {
    arrivals_per_ip_.erase(n);
  }
  arrivals_.erase(it);
}

void Engine::refuse_initial(const ngtcp2_pkt_hd& hd, const platform::SocketAddr& from) {
  if (!stateless_budget(resets_sent_, reset_window_start_)) return;
  std::array<std::uint8_t, kMaxUdpPayload> buf{};
  ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), hd.version, &hd.scid, &hd.dcid,
                                                        NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (n > 0) send_run(from, std::span(buf.data(), static_cast<std::size_t>(n)), static_cast<std::size_t>(n));
}

void Engine::send_stateless_reset(const ngtcp2_version_cid& vc, std::size_t pkt_len,
                                  const platform::SocketAddr& from) {
  // Only for ids of our own length, and always shorter than what came in,
  // so that two endpoints cannot keep resetting each other.
  constexpr std::size_t kOverhead = 1 + NGTCP2_STATELESS_RESET_TOKENLEN;
  if (vc.dcidlen != kCidLen || pkt_len <= kOverhead + NGTCP2_MIN_STATELESS_RESET_RANDLEN + 1) return;
  if (!stateless_budget(resets_sent_, reset_window_start_)) return;
  ngtcp2_cid cid{};
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
  reset_token(token.data(), cid);
  std::array<std::uint8_t, 64> rand{};
  std::size_t randlen = std::min<std::size_t>(rand.size(), pkt_len - kOverhead - 1);
  random_bytes(std::as_writable_bytes(std::span(rand.data(), randlen)));
  std::array<std::uint8_t, 128> buf{};
  ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(buf.data(), buf.size(), token.data(), rand.data(), randlen);
  if (n > 0) send_run(from, std::span(buf.data(), static_cast<std::size_t>(n)), static_cast<std::size_t>(n));
}

// ---------------------------------------------------------------------------
// Sending

bool Engine::send_run(const platform::SocketAddr& to, std::span<const std::uint8_t> data, std::size_t segment) {
  if (stopped_) return true;
  if (!blocked_tx_.empty()) {
    blocked_tx_.push_back(BlockedRun{to, {data.begin(), data.end()}, segment});
    return false;
  }
  auto sent = sock_.send(to, std::as_bytes(data), segment);
  if (sent && *sent == data.size()) return true;
  if (!sent && sent.error().kind != platform::IoErrorKind::WouldBlock) {
    // Lost like any datagram; QUIC's recovery resends what mattered.
    return true;
  }
  std::size_t done = sent ? *sent : 0;
  blocked_tx_.push_back(BlockedRun{to, {data.begin() + static_cast<std::ptrdiff_t>(done), data.end()}, segment});
  retry_blocked();
  return false;
}

void Engine::retry_blocked() {
  if (!blocked_timer_) return;
  blocked_timer_->expires_after(kBlockedRetry);
  blocked_timer_->async_wait([self = shared_from_this()](const std::error_code& ec) {
    if (ec) return;
    self->on_blocked_timer();
  });
}

void Engine::on_blocked_timer() {
  std::lock_guard lock(mu);
  while (!blocked_tx_.empty() && !stopped_) {
    auto& run = blocked_tx_.front();
    auto sent = sock_.send(run.to, std::as_bytes(std::span(run.data)), run.segment);
    if (sent && *sent == run.data.size()) {
      blocked_tx_.pop_front();
      continue;
    }
    if (!sent && sent.error().kind != platform::IoErrorKind::WouldBlock) {
      blocked_tx_.pop_front();
      continue;
    }
    std::size_t done = sent ? *sent : 0;
    run.data.erase(run.data.begin(), run.data.begin() + static_cast<std::ptrdiff_t>(done));
    retry_blocked();
    return;
  }
  flush();
}

std::vector<std::byte> Engine::take_tx_block() {
  if (tx_blocks_.empty()) {
    std::vector<std::byte> block;
    block.reserve(kTxBlock);
    return block;
  }
  auto block = std::move(tx_blocks_.back());
  tx_blocks_.pop_back();
  return block;
}

void Engine::recycle_tx_block(std::vector<std::byte> block) {
  if (block.capacity() != kTxBlock || tx_blocks_.size() >= kTxBlocksKept) return;
  block.clear();
  tx_blocks_.push_back(std::move(block));
}

void Engine::mark_dirty(ConnState& c) {
  if (!c.dirty) {
    c.dirty = true;
    dirty_.push_back(c.shared_from_this());
  }
  if (in_batch_ || flush_posted_ || send_blocked() || stopped_) return;
  flush_posted_ = true;
  asio::post(ex, [self = shared_from_this()] {
    std::lock_guard lock(self->mu);
    self->flush_posted_ = false;
    self->flush();
  });
}

void Engine::flush() {
  if (send_blocked()) return;
  auto list = std::move(dirty_);
  dirty_.clear();
  for (auto& c : list) {
    c->dirty = false;
    c->write();
  }
}

// ---------------------------------------------------------------------------
// Connections coming and going

void Engine::established(ConnState& c) {
  accept_queue_.push_back(c.shared_from_this());
  serve_accepts();
}

void Engine::serve_accepts() {
  while (!accept_waiters_.empty() && !accept_queue_.empty()) {
    auto c = std::move(accept_queue_.front());
    accept_queue_.pop_front();
    if (c->error) continue;
    auto op = std::move(accept_waiters_.front());
    accept_waiters_.pop_front();
    while (op->done() && !accept_waiters_.empty()) {
      op = std::move(accept_waiters_.front());
      accept_waiters_.pop_front();
    }
    if (op->done()) {
      accept_queue_.push_front(std::move(c));
      return;
    }
    forget_arrival(*c);
    op->complete(Connection(conn_ref(*c)));
  }
}

void Engine::fail_accepts() {
  for (auto& op : accept_waiters_) op->complete(std::unexpected(ConnError::endpoint_closed()));
  accept_waiters_.clear();
}

void Engine::gone(ConnState& c) {
  auto keep = c.shared_from_this();
  conns_.erase(keep);
  forget_arrival(c);
  std::erase(accept_queue_, keep);
  maybe_stop();
}

void Engine::maybe_stop() {
  if (stopped_ || !conns_.empty() || (endpoint_refs_ > 0 && !closed_)) return;
  stopped_ = true;
  fail_accepts();
  if (watcher_) watcher_->close();
  if (blocked_timer_) blocked_timer_->cancel();
  blocked_tx_.clear();
  sock_.close();
  if (published_ && discovery_) {
    discovery_->withdraw(*published_);
    published_.reset();
  }
}

void Engine::drop_endpoint_ref() {
  std::lock_guard lock(mu);
  --endpoint_refs_;
  if (endpoint_refs_ > 0) return;
  fail_accepts();
  // Connections nobody can accept any more.
  auto queued = std::move(accept_queue_);
  accept_queue_.clear();
  for (auto& c : queued) c->close_app(ConnError::endpoint_closed(), 0, "");
  maybe_stop();
}

void Engine::drop_conn_ref(ConnState& c) {
  std::lock_guard lock(mu);
  if (!c.handle_ref.expired()) return;  // a handle was made again meanwhile
  c.close_app(ConnError::closed_locally(0, ""), 0, "");
}

void Engine::close_all(std::uint64_t code, std::string_view reason) {
  std::lock_guard lock(mu);
  closed_ = true;
  fail_accepts();
  std::vector<std::shared_ptr<ConnState>> all(conns_.begin(), conns_.end());
  for (auto& c : all) c->close_app(ConnError::closed_locally(code, std::string(reason)), code, reason);
  if (published_ && discovery_) {
    discovery_->withdraw(*published_);
    published_.reset();
  }
  maybe_stop();
}

// ---------------------------------------------------------------------------
// The handles' requests

void Engine::accept(Completion<AcceptResult> done) {
  auto op = make_pending(std::move(done));
  std::lock_guard lock(mu);
  if (closed_ || stopped_) {
    op->complete(std::unexpected(ConnError::endpoint_closed()));
    return;
  }
  accept_waiters_.push_back(op);
  arm_cancel(op, [w = std::weak_ptr(op)] {
    if (auto o = w.lock()) o->complete(std::unexpected(ConnError::cancelled()));
  });
  serve_accepts();
}

namespace {

// Where to send the first packets of a dial: every IP address of the
// socket's family, in the order the address lists them.
std::expected<std::vector<platform::SocketAddr>, std::string> pick_targets(const PeerAddr& addr, int family,
                                                                           Discovery* discovery) {
  PeerAddr found = addr;
  if (addr.addrs.empty()) {
    if (discovery == nullptr) {
      return std::unexpected(fmt::format("no address for peer {} and no discovery to find it", addr.id.to_hex()));
    }
    auto r = discovery->resolve(addr.id);
    if (!r) return std::unexpected(fmt::format("cannot find peer {} by its id: {}", addr.id.to_hex(), r.error().message));
    found = std::move(*r);
  }
  auto ips = found.ip_addrs();
  if (ips.empty()) {
    if (found.addrs.empty()) return std::unexpected(fmt::format("no address known for peer {}", addr.id.to_hex()));
    return std::unexpected(fmt::format("peer {} is reachable only through {}, and this endpoint has no relay or "
                                       "custom transport",
                                       addr.id.to_hex(), describe(found.addrs.front())));
  }
  std::vector<platform::SocketAddr> targets;
  for (const auto& ip : ips) {
    if (ip.family() == family) targets.push_back(ip);
  }
  if (targets.empty()) {
    return std::unexpected(
        fmt::format("no address of peer {} is of the endpoint's address family", addr.id.to_hex()));
  }
  return targets;
}

// A dial of several addresses at once. A listed address may be dead (a
// loopback address listed to a peer on another machine, an interface gone
// since): waiting for its handshake to time out before trying the next
// would spend the caller's whole time bound on it.
class ConnectRace {
 public:
  ConnectRace(Pending<ConnectResult> outer, std::size_t n) : outer_(std::move(outer)), failures_(n), outstanding_(n) {}

  std::mutex mu;  // guards everything here; taken before the engine's mutex, never under it

  // The completion of attempt i (mu held by the caller while it is armed).
  Completion<ConnectResult> attempt(const std::shared_ptr<ConnectRace>& self, std::size_t i,
                                    const asio::any_io_executor& ex) {
    auto& signal = *signals_.emplace_back(std::make_unique<asio::cancellation_signal>());
    Completion<ConnectResult> c;
    c.slot = signal.slot();
    // Completions come with the engine's mutex held: settle outside it.
    c.post = [self, i, ex](ConnectResult r) {
      asio::post(ex, [self, i, r = std::move(r)]() mutable { self->settle(i, std::move(r)); });
    };
    return c;
  }

  void cancel_all() {
    std::lock_guard lock(mu);
    for (auto& s : signals_) s->emit(asio::cancellation_type::terminal);
  }

 private:
  void settle(std::size_t i, ConnectResult r) {
    std::lock_guard lock(mu);
    --outstanding_;
    // A connection that won too late closes as it goes out of scope here.
    if (outer_->done()) return;
    if (r) {
      outer_->complete(std::move(r));
      for (auto& s : signals_) s->emit(asio::cancellation_type::terminal);
      return;
    }
    failures_[i] = std::move(r.error());
    if (outstanding_ > 0) return;
    // All failed: the first address's reason, as a dial of it alone gives.
    outer_->complete(std::unexpected(std::move(*failures_.front())));
  }

  Pending<ConnectResult> outer_;
  std::vector<std::optional<EndpointError>> failures_;
  std::size_t outstanding_;
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals_;
};

}  // namespace

void Engine::connect(PeerAddr addr, std::string alpn, Completion<ConnectResult> done) {
  auto op = make_pending(std::move(done));
  auto fail = [&](std::string why) { op->complete(std::unexpected(EndpointError::connect(std::move(why)))); };
  if (alpn.empty() || alpn.size() > 255) {
    std::lock_guard lock(mu);
    fail("an ALPN is 1 to 255 bytes");
    return;
  }
  // The discovery reads files: not under the mutex.
  auto targets = pick_targets(addr, sock_.local_addr().family(), discovery_.get());
  if (!targets) {
    std::lock_guard lock(mu);
    fail(targets.error());
    return;
  }
  if (targets->size() == 1) {
    connect_one(addr.id, std::move(alpn), targets->front(), std::move(op));
    return;
  }
  auto race = std::make_shared<ConnectRace>(op, targets->size());
  std::lock_guard armed(race->mu);
  if (op->slot().is_connected()) {
    op->slot().assign([w = std::weak_ptr(race)](asio::cancellation_type) {
      if (auto r = w.lock()) r->cancel_all();
    });
  }
  for (std::size_t i = 0; i < targets->size(); ++i) {
    connect_one(addr.id, alpn, (*targets)[i], make_pending(race->attempt(race, i, ex)));
  }
}

void Engine::connect_one(const PeerId& id, std::string alpn, const platform::SocketAddr& target,
                         Pending<ConnectResult> op) {
  auto fail = [&](std::string why) { op->complete(std::unexpected(EndpointError::connect(std::move(why)))); };
  std::lock_guard lock(mu);
  if (closed_ || stopped_) {
    fail(ConnError::endpoint_closed().message);
    return;
  }
  auto c = std::make_shared<ConnState>(*this, false);
  conns_.insert(c);
  if (auto st = c->start_client(id, std::move(alpn), target); !st) {
    c->set_error(ConnError::transport(st.error()));
    c->release();
    fail(st.error());
    return;
  }
  c->connect_op = op;
  arm_cancel(op, [w = std::weak_ptr(c), o = std::weak_ptr(op)] {
    auto conn = w.lock();
    auto pending = o.lock();
    if (!pending || pending->done()) return;
    pending->complete(std::unexpected(EndpointError::connect(ConnError::cancelled().message)));
    // A dial given up half way: leave nothing behind.
    if (conn) conn->fail(ConnError::cancelled());
  });
  c->write();
}

// ---------------------------------------------------------------------------

void Engine::abandon() {
  std::vector<std::move_only_function<void()>> graveyard;
  auto bury = [&](auto& op) {
    if (op && !op->done()) graveyard.emplace_back([h = op->take()] {});
  };
  {
    std::lock_guard lock(mu);
    for (auto& op : accept_waiters_) bury(op);
    accept_waiters_.clear();
    for (const auto& c : conns_) {
      bury(c->connect_op);
      for (auto& op : c->accept_waiters) bury(op);
      for (auto& op : c->open_waiters) bury(op);
      for (auto& op : c->closed_waiters) bury(op);
      for (auto& [id, s] : c->streams) {
        bury(s->reader);
        for (auto& op : s->writers) bury(op);
      }
      c->abandon();
    }
    conns_.clear();
    routes_.clear();
    arrivals_.clear();
    arrivals_per_ip_.clear();
    accept_queue_.clear();
    dirty_.clear();
    blocked_tx_.clear();
    stopped_ = true;
    watcher_.reset();
    blocked_timer_.reset();
  }
  graveyard.clear();
}

}  // namespace orv::net::detail
