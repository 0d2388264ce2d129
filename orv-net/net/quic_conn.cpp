// One QUIC connection on top of ngtcp2: packets in and out, timers,
// closing, and the callbacks through which ngtcp2 reports streams.
// Everything here runs with the engine's mutex held.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include "orv-net/net/crypto.hpp"
#include "orv-net/net/quic_engine.hpp"
#include "orv-platform/random.hpp"

namespace orv::net::detail {

namespace {

constexpr std::uint64_t kNanosPerMilli = 1'000'000;
// How many paths a connection remembers having left.
constexpr std::size_t kMaxLeftPaths = 8;
// Loss rounds with bytes that went in a big datagram still unacknowledged,
// and no acknowledgement moving on their stream, after which a connection
// gives up big datagrams.
constexpr std::size_t kBigLossRounds = 5;

ConnState& self(void* user_data) { return *static_cast<ConnState*>(user_data); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnState*>(static_cast<PeerCheck*>(ref->user_data))->conn;
}

std::uint64_t nanos(std::chrono::milliseconds ms) { return static_cast<std::uint64_t>(ms.count()) * kNanosPerMilli; }

ngtcp2_addr as_addr(const platform::SocketAddr& a) {
  return ngtcp2_addr{const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(a.get())), a.len};
}

platform::SocketAddr from_addr(const ngtcp2_addr& a) {
  return platform::SocketAddr::from(reinterpret_cast<const sockaddr*>(a.addr), a.addrlen);
}

// 127.0.0.0/8, ::1 and 127.x mapped into IPv6: a path that never leaves
// this machine.
bool is_loopback(const platform::SocketAddr& a) {
  if (a.family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.storage);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (a.family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// ngtcp2 calls back with C frames on the stack: nothing may be thrown
// through them.
template <class F>
int guarded(F&& f) {
  try {
    return f();
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* ud, void*) {
  return guarded([&] {
    self(ud).on_stream_data(id, {data, len}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    return 0;
  });
}

int cb_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
  return guarded([&] {
    self(ud).on_stream_acked(id, offset + len);
    return 0;
  });
}

int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
  return guarded([&] {
    if (ngtcp2_is_bidi_stream(id)) self(ud).on_stream_open(id);
    return 0;
  });
}

int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud, void*) {
  return guarded([&] {
    std::optional<std::uint64_t> c;
    if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0) c = code;
    self(ud).on_stream_close(id, c);
    return 0;
  });
}

int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
  return guarded([&] {
    self(ud).on_stream_reset(id, code);
    return 0;
  });
}

int cb_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* ud, void*) {
  return guarded([&] {
    self(ud).on_stream_stop_sending(id, code);
    return 0;
  });
}

int cb_stream_credit(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  return guarded([&] {
    self(ud).on_stream_credit(id);
    return 0;
  });
}

int cb_handshake_completed(ngtcp2_conn*, void* ud) {
  return guarded([&] {
    self(ud).on_handshake_completed();
    return 0;
  });
}

int cb_handshake_confirmed(ngtcp2_conn*, void* ud) {
  return guarded([&] {
    self(ud).on_handshake_confirmed();
    return 0;
  });
}

// The QUIC library uses these bytes for nothing secret, and its callback can
// neither fail nor throw: should the system's source fail, a generator of
// this thread's own stands in rather than aborting the process.
void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  std::span<std::byte> out(reinterpret_cast<std::byte*>(dest), len);
  if (platform::fill_random(out)) return;
  thread_local std::mt19937_64 fallback(static_cast<std::uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count()) ^ reinterpret_cast<std::uintptr_t>(&out));
  for (auto& b : out) b = static_cast<std::byte>(fallback());
}

int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud) {
  return guarded([&] { return self(ud).on_new_cid(cid, token, len) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE; });
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  return guarded([&] {
    self(ud).on_remove_cid(cid);
    return 0;
  });
}

ngtcp2_callbacks callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.stream_stop_sending = cb_stop_sending;
  cb.extend_max_stream_data = cb_stream_credit;
  cb.handshake_completed = cb_handshake_completed;
  cb.handshake_confirmed = cb_handshake_confirmed;
  return cb;
}

void fill_settings(ngtcp2_settings& s, const EndpointConfig& cfg, bool loopback) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.max_tx_udp_payload_size = kMaxUdpPayload;
  if (loopback) {
    // The connection picks its datagram size itself (see write()): ngtcp2
    // sizes packets by the buffer it is given, and its path-MTU probes,
    // which stop at 1492 bytes, would add nothing.
    s.max_tx_udp_payload_size = kLoopbackUdpPayload;
    s.no_tx_udp_payload_size_shaping = 1;
    s.no_pmtud = 1;
  }
  s.handshake_timeout = nanos(cfg.handshake_timeout);
  s.max_window = cfg.max_conn_window;
  // Stream windows are the connection's own to grow (see refill_rx()):
  // what they hold counts against the endpoint's budget.
  s.max_stream_window = 0;
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
}

// Whether an incoming connection starts with the smaller limits.
bool starts_held(const EndpointConfig& cfg, bool server) { return server && cfg.incoming_conn_window > 0; }

void fill_params(ngtcp2_transport_params& p, const EndpointConfig& cfg, bool server) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = cfg.first_window();
  p.initial_max_stream_data_bidi_remote = cfg.first_window();
  p.initial_max_stream_data_uni = 0;
  const bool held = starts_held(cfg, server);
  p.initial_max_data = held ? cfg.incoming_conn_window : cfg.conn_window;
  p.initial_max_streams_bidi = held ? std::max<std::uint64_t>(1, cfg.incoming_bidi_streams) : cfg.max_bidi_streams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = nanos(cfg.idle_timeout);
  p.active_connection_id_limit = 4;
}

void random_cid(ngtcp2_cid& cid, std::size_t len) {
  cid.datalen = len;
  random_bytes(std::span(reinterpret_cast<std::byte*>(cid.data), len));
}

}  // namespace

Tstamp now_ts() {
  return static_cast<Tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

ConnState::ConnState(Engine& e, bool srv) : engine(e), server(srv), held(starts_held(e.config(), srv)) {
  const auto& cfg = e.config();
  streams_unbacked = held ? std::max<std::uint64_t>(1, cfg.incoming_bidi_streams) : cfg.max_bidi_streams;
  remote_unused = streams_unbacked;
  grants_from = cfg.recv_budget;
  grant_size = cfg.first_window();
  timer_.emplace(e.ex);
  conn_ref.get_conn = get_conn;
  conn_ref.user_data = static_cast<PeerCheck*>(this);
}

ConnState::~ConnState() { drop_transport(); }

namespace {

// What ngtcp2 needs to make either end of a connection.
struct Setup {
  ngtcp2_path path;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  ngtcp2_callbacks cb;
};

Setup setup(const Engine& engine, const platform::SocketAddr& remote, bool server) {
  Setup s{ngtcp2_path{as_addr(engine.local_socket()), as_addr(remote), nullptr}, {}, {}, callbacks(server)};
  fill_settings(s.settings, engine.config(), is_loopback(remote));
  fill_params(s.params, engine.config(), server);
  return s;
}

}  // namespace

std::expected<void, std::string> ConnState::attach_tls(int rv, std::expected<gnutls_session_t, std::string> session) {
  if (rv != 0) {
    conn = nullptr;
    return std::unexpected(fmt::format("quic: {}", ngtcp2_strerror(rv)));
  }
  if (!session) return std::unexpected(session.error());
  tls = *session;
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  ngtcp2_conn_set_keep_alive_timeout(conn, nanos(engine.config().keep_alive));
  return {};
}

std::expected<void, std::string> ConnState::start_client(const PeerId& expected, std::string want_alpn,
                                                         const platform::SocketAddr& to) {
  expected_id = expected;
  alpn = std::move(want_alpn);
  remote = to;
  ngtcp2_cid dcid{}, scid{};
  random_cid(dcid, 18);
  random_cid(scid, kCidLen);
  Setup su = setup(engine, remote, false);
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &su.path, NGTCP2_PROTO_VER_V1, &su.cb, &su.settings,
                                  &su.params, nullptr, this);
  if (su.settings.no_tx_udp_payload_size_shaping != 0) big_ = BigDatagrams::Waiting;
  auto ok = attach_tls(rv, rv == 0 ? engine.tls().client_session(alpn, &conn_ref) : std::unexpected(std::string()));
  if (ok) engine.route(scid, *this);
  return ok;
}

std::expected<void, std::string> ConnState::start_server(const ngtcp2_pkt_hd& hd, const platform::SocketAddr& from) {
  remote = from;
  ngtcp2_cid scid{};
  random_cid(scid, kCidLen);
  Setup su = setup(engine, remote, true);
  su.params.original_dcid = hd.dcid;
  su.params.stateless_reset_token_present = 1;
  engine.reset_token(su.params.stateless_reset_token, scid);
  int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &su.path, hd.version, &su.cb, &su.settings, &su.params,
                                  nullptr, this);
  if (su.settings.no_tx_udp_payload_size_shaping != 0) big_ = BigDatagrams::Waiting;
  auto ok = attach_tls(rv, rv == 0 ? engine.tls().server_session(engine.config().alpns, &conn_ref)
                                   : std::unexpected(std::string()));
  if (!ok) return ok;
  // The client keeps using the id it chose until it hears ours.
  engine.route(hd.dcid, *this);
  engine.route(scid, *this);
  return {};
}

bool ConnState::on_peer_key(std::expected<PeerId, std::string> key) {
  if (!key) {
    auth_failure = key.error();
    return false;
  }
  if (!server && *key != expected_id) {
    auth_failure = fmt::format("peer key mismatch: dialed {}, reached {}", expected_id.to_hex(), key->to_hex());
    return false;
  }
  remote_id = *key;
  return true;
}

// ---------------------------------------------------------------------------
// Packets in

void ConnState::on_datagram(const platform::SocketAddr& from, std::span<const std::uint8_t> pkt) {
  switch (phase) {
    case Phase::Closing:
      // Answer a peer that keeps sending, backing off: the 1st, 2nd, 4th,
      // 8th... packet gets the close packet again.
      ++packets_while_closing;
      if ((packets_while_closing & (packets_while_closing - 1)) == 0) send_close_packet();
      return;
    case Phase::Draining:
    case Phase::Gone:
      return;
    default:
      break;
  }
  ngtcp2_path path{as_addr(engine.local_socket()), as_addr(from), nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, pkt.data(), pkt.size(), now_ts());
  if (rv != 0) {
    handle_read_error(rv);
    return;
  }
  note_path();
  if (!open_waiters.empty()) serve_opens();
}

void ConnState::handle_read_error(int rv) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      enter_draining();
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      set_error(ConnError::transport("connection dropped"));
      release();
      return;
    case NGTCP2_ERR_CRYPTO: {
      std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      set_error(ConnError::transport(auth_failure.empty()
                                         ? fmt::format("TLS handshake failed: alert {} ({})", alert, tls_alert_name(alert))
                                         : auth_failure));
      start_closing(ccerr);
      return;
    }
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      set_error(ConnError::transport(fmt::format("protocol error: {}", ngtcp2_strerror(rv))));
      start_closing(ccerr);
      return;
  }
}

ConnError ConnState::error_from_peer_close() const {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_conn_get_connection_close_error(conn, &cc);
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  switch (cc.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return ConnError::closed_by_peer(cc.error_code, std::move(reason));
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return ConnError::timed_out("connection timed out");
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      return ConnError::transport("the peer speaks no QUIC version of ours");
    default:
      break;
  }
  if (cc.error_code >= NGTCP2_CRYPTO_ERROR && cc.error_code < NGTCP2_CRYPTO_ERROR + 0x100) {
    auto alert = static_cast<unsigned>(cc.error_code - NGTCP2_CRYPTO_ERROR);
    return ConnError::transport(
        fmt::format("peer refused the handshake: TLS alert {} ({})", alert, tls_alert_name(alert)));
  }
  if (cc.error_code == NGTCP2_CONNECTION_REFUSED) {
    return ConnError::refused(reason.empty() ? "peer refused the connection" : "peer refused the connection: " + reason);
  }
  if (cc.error_code == NGTCP2_NO_ERROR) return ConnError::transport("peer closed the connection");
  return ConnError::transport(fmt::format("peer closed the connection with transport error {:#x}{}", cc.error_code,
                                          reason.empty() ? "" : ": " + reason));
}

void ConnState::note_path() {
  const ngtcp2_path* p = ngtcp2_conn_get_path(conn);
  platform::SocketAddr now = from_addr(p->remote);
  if (now == remote) return;
  left_paths.insert(left_paths.begin(), remote);
  if (left_paths.size() > kMaxLeftPaths) left_paths.pop_back();
  remote = now;
}

std::vector<PathInfo> ConnState::paths() const {
  std::vector<PathInfo> out{PathInfo{remote, phase == Phase::Gone}};
  for (const auto& p : left_paths) out.push_back(PathInfo{p, true});
  return out;
}

// ---------------------------------------------------------------------------
// Packets out

void ConnState::write() {
  if (conn == nullptr || phase == Phase::Closing || phase == Phase::Draining || phase == Phase::Gone) return;
  if (engine.send_blocked()) {
    engine.mark_dirty(*this);
    return;
  }
  settle_datagram_size();
  const Tstamp ts = now_ts();
  auto buf = engine.tx_buffer();
  std::size_t max_pkts = std::min({ngtcp2_conn_get_send_quantum(conn) / tx_size_,
                                   platform::UdpSocket::kMaxRunDatagrams, buf.size() / tx_size_});
  max_pkts = std::max<std::size_t>(max_pkts, 1);
  // A send quantum is one big datagram: on loopback, where pacing protects
  // no queue, a turn takes a few, which saves as many trips through the
  // executor.
  std::size_t quanta_left = tx_size_ > kMaxUdpPayload ? kLoopbackQuanta : 1;
  const std::size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);

  ngtcp2_path_storage ps, run_path;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_path_storage_zero(&run_path);
  ngtcp2_pkt_info pi{};
  std::size_t used = 0, pkts = 0, seg = 0;
  std::size_t skip = 0;  // streams at the front of `ready` already tried for this packet
  std::array<ngtcp2_vec, 16> vecs{};
  bool blocked = false;

  auto send = [&](const ngtcp2_path& p, std::size_t off, std::size_t len, std::size_t segment) {
    if (!engine.send_run(from_addr(p.remote), buf.subspan(off, len), segment)) blocked = true;
  };

  for (;;) {
    const bool conn_credit = ngtcp2_conn_get_max_data_left(conn) > 0;
    std::shared_ptr<StreamState> s;
    std::size_t pos = 0;
    while (skip < ready.size()) {
      auto& cand = ready[skip];
      if (!cand->wants_send() || cand->blocked) {
        cand->in_ready = false;
        ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(skip));
        continue;
      }
      if (cand->unsent() > 0 && !conn_credit) {
        ++skip;
        continue;
      }
      s = cand;
      pos = skip;
      break;
    }

    std::int64_t sid = -1;
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    bool offered_all = true;
    if (s) {
      sid = s->id;
      std::uint64_t at = s->tx_sent;
      for (std::size_t i = s->tx_next; i < s->tx.size() && nvec < vecs.size(); ++i) {
        const TxChunk& ch = s->tx[i];
        std::size_t start = at > ch.offset ? static_cast<std::size_t>(at - ch.offset) : 0;
        if (start >= ch.data.size()) continue;
        vecs[nvec++] = ngtcp2_vec{reinterpret_cast<std::uint8_t*>(const_cast<std::byte*>(ch.data.data())) + start,
                                  ch.data.size() - start};
        at = ch.offset + ch.data.size();
      }
      offered_all = at == s->tx_end;
      if (offered_all && s->fin_requested) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }

    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data() + used, tx_size_, &ndatalen,
                                                    flags, sid, vecs.data(), nvec, ts);
    if (s && ndatalen >= 0) {
      s->tx_sent += static_cast<std::uint64_t>(ndatalen);
      if (ndatalen > 0 && nwrite > static_cast<ngtcp2_ssize>(kMaxUdpPayload)) note_big(s->id, s->tx_sent);
      while (s->tx_next < s->tx.size() &&
             s->tx[s->tx_next].offset + s->tx[s->tx_next].data.size() <= s->tx_sent) {
        ++s->tx_next;
      }
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && s->tx_sent == s->tx_end) s->fin_sent = true;
      settle_writer(*s);
    }
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        // Room left in the packet: offer the next stream.
        if (!s->wants_send()) {
          s->in_ready = false;
          ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(pos));
        } else {
          skip = pos + 1;
        }
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
          nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) s->blocked = true;
        if (nwrite != NGTCP2_ERR_STREAM_DATA_BLOCKED) s->closed = true;
        s->in_ready = false;
        ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(pos));
        continue;
      }
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(nwrite), nullptr, 0);
      set_error(ConnError::transport(fmt::format("protocol error: {}", ngtcp2_strerror(static_cast<int>(nwrite)))));
      start_closing(ccerr);
      return;
    }
    skip = 0;
    if (s && ndatalen > 0 && s->wants_send() && pos + 1 < ready.size()) {
      // Take turns: the stream that just filled a packet goes to the back.
      auto keep = ready[pos];
      ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(pos));
      ready.push_back(std::move(keep));
    }
    if (nwrite == 0) {
      if (used > 0) send(run_path.path, 0, used, seg);
      break;
    }
    auto n = static_cast<std::size_t>(nwrite);
    if (pkts == 0) {
      ngtcp2_path_copy(&run_path.path, &ps.path);
      seg = n;
      used += n;
      pkts = 1;
    } else if (!ngtcp2_path_eq(&run_path.path, &ps.path) || n > seg || (seg > path_max && n != seg)) {
      // This packet cannot join the run: send the run, then the packet.
      send(run_path.path, 0, used, seg);
      if (!blocked) send(ps.path, used, n, n);
      used = 0;
      pkts = 0;
      if (blocked) break;
      continue;
    } else {
      used += n;
      ++pkts;
    }
    if (pkts == max_pkts || n < seg) {
      send(run_path.path, 0, used, seg);
      bool quantum_spent = pkts == max_pkts && --quanta_left == 0;
      used = 0;
      pkts = 0;
      // A turn's quanta are spent; ngtcp2's pacing timer asks for more.
      if (blocked || quantum_spent) break;
    }
  }
  // Pacing starts once the handshake is done. Before it, ngtcp2 paces with
  // the initial RTT guess (333 ms), which holds the dialer's second flight
  // back by tens of milliseconds even on a link with microsecond RTTs.
  if (ngtcp2_conn_get_handshake_completed(conn) != 0) ngtcp2_conn_update_pkt_tx_time(conn, ts);
  if (blocked) engine.mark_dirty(*this);
  update_timer();
}

void ConnState::settle_datagram_size() {
  if (big_ == BigDatagrams::Waiting && ngtcp2_conn_get_handshake_completed(conn) != 0) {
    big_ = BigDatagrams::Trying;
    tx_size_ = kLoopbackUdpPayload;
  }
  if (big_ != BigDatagrams::Trying && big_ != BigDatagrams::Yes) return;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn, &st);
  if (big_ == BigDatagrams::Trying && st.pto_count > 0) {
    // Nothing came back in time. Whatever the cause, small datagrams are
    // what every path carries.
    refuse_big();
    return;
  }
  // A loss round: a probe timeout, or a new congestion recovery (ngtcp2
  // declared lost a packet sent after the last one began). Each is at
  // least a round trip apart.
  std::size_t rounds = st.pto_count > seen_pto_count_ ? st.pto_count - seen_pto_count_ : 0;
  seen_pto_count_ = st.pto_count;
  if (st.congestion_recovery_start_ts != seen_recovery_start_) {
    seen_recovery_start_ = st.congestion_recovery_start_ts;
    ++rounds;
  }
  auto sending = [](const std::shared_ptr<StreamState>& s) {
    return s && !s->closed && !s->tx_reset && !s->tx_stopped;
  };
  auto s = big_mark_stream_ < 0 ? nullptr : stream(big_mark_stream_);
  if (sending(s) && s->tx_acked < big_mark_end_) {
    if (s->tx_acked != big_mark_seen_) {
      big_mark_seen_ = s->tx_acked;
      big_loss_rounds_ = 0;
      return;
    }
    // Its bytes are resent after every loss, and ngtcp2 packs the resent
    // bytes into datagrams as big as the buffer it is given. A path that
    // stopped carrying big datagrams (while the small ones, the peer's
    // acknowledgements among them, still pass) loses them again and again:
    // nothing moves and nothing times out. Random loss or a full socket
    // buffer loses the same bytes that often only by a rare chance; small
    // datagrams would then merely cost speed.
    big_loss_rounds_ += rounds;
    if (big_loss_rounds_ >= kBigLossRounds) refuse_big();
    return;
  }
  // The marked bytes arrived (big datagrams get through), or their stream
  // ended; watch the newest ones sent, if any are still out.
  if (sending(s)) big_ = BigDatagrams::Yes;
  big_mark_stream_ = -1;
  big_loss_rounds_ = 0;
  note_big(big_last_stream_, big_last_end_);
}

void ConnState::note_big(std::int64_t id, std::uint64_t end) {
  auto s = id < 0 ? nullptr : stream(id);
  if (!s) return;
  big_last_stream_ = id;
  big_last_end_ = end;
  if (big_mark_stream_ >= 0 || s->tx_acked >= end) return;
  big_mark_stream_ = id;
  big_mark_end_ = end;
  big_mark_seen_ = s->tx_acked;
}

void ConnState::refuse_big() {
  // ngtcp2 sizes every packet, resent bytes included, by the buffer given
  // to it: what was lost goes again in small datagrams.
  big_ = BigDatagrams::Refused;
  tx_size_ = kMaxUdpPayload;
  big_mark_stream_ = big_last_stream_ = -1;
}

// ---------------------------------------------------------------------------
// Time

void ConnState::update_timer() {
  if (phase == Phase::Gone || !timer_) return;
  Tstamp at = (phase == Phase::Closing || phase == Phase::Draining) ? linger_until : ngtcp2_conn_get_expiry(conn);
  if (at == UINT64_MAX) return;
  // A pending wake-up that comes earlier re-checks when it fires.
  if (timer_at_ && *timer_at_ <= at) return;
  arm_timer(at);
}

void ConnState::arm_timer(Tstamp at) {
  timer_at_ = at;
  std::uint64_t gen = ++timer_gen_;
  // The handler holds the connection and its engine: the timer may fire
  // after every handle is gone.
  auto fire = [e = engine.shared_from_this(), c = shared_from_this(), gen](const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    std::lock_guard lock(e->mu);
    if (gen != c->timer_gen_) return;
    c->timer_at_.reset();
    c->on_timer();
  };
  if (at <= now_ts()) {
    // Due already (pacing on a fast link asks for this all the time): skip
    // the system timer.
    timer_->cancel();
    asio::post(engine.ex, [fire = std::move(fire)]() mutable { fire(std::error_code()); });
    return;
  }
  timer_->expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
  timer_->async_wait(std::move(fire));
}

void ConnState::on_timer() {
  const Tstamp now = now_ts();
  if (phase == Phase::Gone) return;
  if (phase == Phase::Closing || phase == Phase::Draining) {
    // Nothing but the close packet is needed while lingering: the QUIC and
    // TLS state (tens of kilobytes) go now rather than at the end, so that
    // a burst of short connections reuses warm memory instead of faulting
    // in fresh pages for each. Done here, not when closing starts, because
    // closing may start inside one of ngtcp2's callbacks.
    drop_transport();
    if (now >= linger_until) {
      release();
    } else {
      update_timer();
    }
    return;
  }
  if (now >= ngtcp2_conn_get_expiry(conn)) {
    int rv = ngtcp2_conn_handle_expiry(conn, now);
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      // Silence means the peer is gone: leave without a word.
      set_error(ConnError::timed_out("connection timed out"));
      release();
      return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      set_error(ConnError::timed_out("handshake timed out"));
      release();
      return;
    }
    if (rv != 0) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      set_error(ConnError::transport(fmt::format("protocol error: {}", ngtcp2_strerror(rv))));
      start_closing(ccerr);
      return;
    }
  }
  write();
}

// ---------------------------------------------------------------------------
// Ending

void ConnState::set_error(ConnError why) {
  if (!error) error = std::move(why);
  // Nothing more arrives: the streams hold their unread bytes only.
  for (auto& [id, st] : streams) settle_rx(*st);
  fail_waiters();
}

void ConnState::fail_waiters() {
  const ConnError& why = *error;
  if (connect_op) {
    connect_op->complete(std::unexpected(EndpointError::connect(why.message)));
    connect_op.reset();
  }
  for (auto& op : accept_waiters) op->complete(std::unexpected(why));
  accept_waiters.clear();
  for (auto& op : open_waiters) op->complete(std::unexpected(why));
  open_waiters.clear();
  for (auto& op : closed_waiters) op->complete(why);
  closed_waiters.clear();
  incoming.clear();
  for (auto& [id, s] : streams) {
    for (auto& op : s->writers) op->complete(std::unexpected(why));
    s->writers.clear();
    settle_flushers(*s, why);
    feed_reader(*s);
  }
}

void ConnState::close_app(ConnError why, std::uint64_t code, std::string_view reason) {
  if (phase == Phase::Closing || phase == Phase::Draining || phase == Phase::Gone) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  set_error(std::move(why));
  start_closing(ccerr);
}

void ConnState::refuse(std::string_view reason) {
  if (phase == Phase::Closing || phase == Phase::Draining || phase == Phase::Gone) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_transport_error(
      &ccerr, NGTCP2_CONNECTION_REFUSED, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  set_error(ConnError::transport(fmt::format("refused: {}", reason)));
  start_closing(ccerr);
}

void ConnState::fail(ConnError why) {
  if (phase == Phase::Closing || phase == Phase::Draining || phase == Phase::Gone) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  set_error(std::move(why));
  start_closing(ccerr);
}

void ConnState::start_closing(const ngtcp2_connection_close_error& ccerr) {
  if (phase == Phase::Closing || phase == Phase::Draining || phase == Phase::Gone) return;
  if (conn == nullptr) {
    release();
    return;
  }
  phase = Phase::Closing;
  close_packet.resize(kMaxUdpPayload);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, close_packet.data(), close_packet.size(),
                                                      &ccerr, now_ts());
  if (n > 0) {
    close_packet.resize(static_cast<std::size_t>(n));
    close_to = from_addr(ps.path.remote);
    send_close_packet();
  } else {
    close_packet.clear();
  }
  linger_until = linger_deadline();
  timer_at_.reset();
  arm_timer(now_ts());  // sheds the transport, then waits out the linger
}

Tstamp ConnState::linger_deadline() const {
  // Three probe timeouts are long enough for the peer to hear the close, but
  // on loopback they are a few milliseconds: a peer whose packets were held
  // up for a moment by a busy scheduler would then meet a forgotten
  // connection and wait out its idle timeout. Keep at least a second.
  Tstamp three_ptos = 3 * ngtcp2_conn_get_pto(conn);
  return now_ts() + std::max<Tstamp>(three_ptos, NGTCP2_SECONDS);
}

void ConnState::send_close_packet() {
  if (!close_packet.empty()) engine.send_run(close_to, close_packet, close_packet.size());
}

void ConnState::enter_draining() {
  if (phase == Phase::Closing || phase == Phase::Draining || phase == Phase::Gone) return;
  phase = Phase::Draining;
  set_error(error_from_peer_close());
  linger_until = linger_deadline();
  timer_at_.reset();
  arm_timer(now_ts());  // sheds the transport, then waits out the linger
}

void ConnState::release() {
  if (phase == Phase::Gone) return;
  auto keep = shared_from_this();
  phase = Phase::Gone;
  if (!error) set_error(ConnError::transport("connection dropped"));
  for (const auto& key : cids) engine.unroute(key);
  cids.clear();
  drop_transport();
  ++timer_gen_;
  if (timer_) timer_->cancel();
  engine.gone(*this);
}

void ConnState::abandon() {
  phase = Phase::Gone;
  if (!error) error = ConnError::endpoint_closed();
  connect_op.reset();
  accept_waiters.clear();
  open_waiters.clear();
  closed_waiters.clear();
  incoming.clear();
  for (auto& [id, s] : streams) {
    s->reader.reset();
    s->writers.clear();
    s->flushers.clear();
  }
  drop_transport();
  timer_.reset();
}

void ConnState::drop_transport() {
  if (grants_from) grants_from->give_back_streams(streams_backed, grant_size);
  streams_backed = 0;
  streams_owed = false;
  for (auto& [id, s] : streams) {
    s->closed = true;
    free_tx(*s);
  }
  ready.clear();
  if (conn != nullptr) {
    ngtcp2_conn_del(conn);
    conn = nullptr;
  }
  if (tls != nullptr) {
    gnutls_deinit(tls);
    tls = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Handshake

void ConnState::on_handshake_completed() {
  if (!server) return;
  if (auto a = negotiated_alpn(tls)) alpn = *a;
  if (!remote_id) return;  // cannot happen: the certificate is required
  phase = Phase::Open;
  engine.established(*this);
}

void ConnState::on_handshake_confirmed() {
  if (server) return;
  auto a = negotiated_alpn(tls);
  if (!a || *a != alpn || !remote_id) {
    fail(ConnError::transport(fmt::format("the peer did not agree on {}", alpn)));
    return;
  }
  phase = Phase::Open;
  if (connect_op && !connect_op->done()) {
    connect_op->complete(Connection(engine.conn_ref(*this)));
  }
  connect_op.reset();
}

bool ConnState::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  random_cid(*cid, len);
  engine.reset_token(token, *cid);
  engine.route(*cid, *this);
  return true;
}

void ConnState::on_remove_cid(const ngtcp2_cid* cid) {
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  engine.unroute(key);
  std::erase(cids, key);
}

}  // namespace orv::net::detail
