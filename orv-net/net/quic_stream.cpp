// Streams of a connection: what ngtcp2 reports about them, and what the
// stream handles ask of them. Everything here runs with the engine's mutex
// held.

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "orv-net/net/quic_engine.hpp"

namespace orv::net::detail {

namespace {

// Received bytes are kept in chunks of at least this size, so a stream of
// small packets does not cost one allocation per packet.
constexpr std::size_t kRxChunk = 16 * 1024;

// Streams a peer may open beyond those it has open (within the most it may
// have): ahead of its use, and no more, so that one connection does not
// take from the budget the streams others could use.
constexpr std::uint64_t kStreamsAhead = 32;

}  // namespace

StreamState::StreamState(ConnState& c, std::int64_t i, std::uint64_t first, std::uint64_t window,
                         std::shared_ptr<RecvBudget> b)
    : conn(c), id(i), budget(std::move(b)), rx_limit(first), rx_window(std::max(first, window)) {
  rx_charged = rx_limit;
  if (budget) budget->take(rx_charged);
}

StreamState::~StreamState() {
  if (budget) budget->give_back(rx_charged);
}

// A stream starts with the window the transport parameters gave it, held
// in the budget whatever it holds. One the peer opened is widened at once
// as far as the budget allows. One this end opened is widened only a
// little until the peer sends on it, just enough for the transport to tell
// the peer (it does once a window grew by half its first size): the peer
// then knows of the stream before anything is sent on it, which keeps its
// grant of streams (top_up_streams) in step with the streams opened.
std::shared_ptr<StreamState> ConnState::new_stream(std::int64_t id) {
  const auto& cfg = engine.config();
  const std::uint64_t first = cfg.first_window();
  auto s = std::make_shared<StreamState>(*this, id, first, cfg.stream_window, cfg.recv_budget);
  streams.emplace(id, s);
  if (conn == nullptr || !ngtcp2_conn_is_local_stream(conn, id) || first >= cfg.stream_window) {
    refill_rx(*s);
    return s;
  }
  const std::uint64_t more = std::min(first / 2 + 1, cfg.stream_window - first);
  s->rx_window = first + more;
  s->rx_unheard = true;
  if (s->budget) s->budget->take(more);
  widen(*s, more);
  return s;
}

std::shared_ptr<StreamState> ConnState::stream(std::int64_t id) {
  auto it = streams.find(id);
  return it == streams.end() ? nullptr : it->second;
}

void ConnState::make_ready(StreamState& s) {
  if (s.in_ready || !s.wants_send() || s.blocked) return;
  auto it = streams.find(s.id);
  if (it == streams.end()) return;
  s.in_ready = true;
  ready.push_back(it->second);
}

void ConnState::deliver_stream(const Pending<StreamResult>& op, const std::shared_ptr<StreamState>& s) {
  // The handles made below must reach the caller: dropped here, under the
  // engine's mutex, their destructors would take it again.
  if (op->done()) return;
  if (!s->taken) {
    s->taken = true;
    give_conn_credit(s->rx_buffered);
  }
  auto ref = engine.conn_ref(*this);
  op->complete(BiStream{SendStream(ref, s), RecvStream(ref, s)});
}

// ---------------------------------------------------------------------------
// ngtcp2's reports

void ConnState::on_stream_open(std::int64_t id) {
  if (remote_unused > 0) --remote_unused;
  ++remote_open;
  incoming.push_back(new_stream(id));
  top_up_streams();
  serve_accepts();
}

void ConnState::on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) {
  auto s = stream(id);
  if (!s) return;
  if (!data.empty()) {
    const auto* bytes = reinterpret_cast<const std::byte*>(data.data());
    if (s->rx.empty() || s->rx.back().capacity() - s->rx.back().size() < data.size()) {
      s->rx.emplace_back().reserve(std::max(kRxChunk, data.size()));
    }
    s->rx.back().insert(s->rx.back().end(), bytes, bytes + data.size());
    s->rx_buffered += data.size();
    if (s->rx_read + s->rx_buffered >= s->rx_limit) s->rx_filled = true;
    if (s->taken) give_conn_credit(data.size());
    if (s->rx_unheard) {
      s->rx_unheard = false;
      s->rx_window = std::max(s->rx_window, engine.config().stream_window);
      refill_rx(*s);
    }
  }
  if (fin) {
    s->rx_fin = true;
    settle_rx(*s);
  }
  feed_reader(*s);
}

void ConnState::on_stream_acked(std::int64_t id, std::uint64_t end) {
  auto s = stream(id);
  if (!s) return;
  s->tx_acked = std::max(s->tx_acked, end);
  while (!s->tx.empty() && s->tx.front().offset + s->tx.front().data.size() <= s->tx_acked &&
         s->tx.front().offset + s->tx.front().data.size() <= s->tx_sent) {
    engine.recycle_tx_block(std::move(s->tx.front().data));
    s->tx.pop_front();
    if (s->tx_next > 0) --s->tx_next;
  }
  settle_flushers(*s);
  if (s->reset_due && s->tx_acked >= s->tx_end) {
    // ngtcp2 is in the middle of its acknowledgement work here: the reset
    // is made once it returned.
    asio::post(engine.ex, [e = engine.weak_from_this(), ws = std::weak_ptr(s)] {
      auto eng = e.lock();
      if (!eng) return;
      eng->locked([&] {
        if (auto st = ws.lock()) st->conn.settle_reset_due(*st);
      });
    });
  }
}

void ConnState::on_stream_close(std::int64_t id, std::optional<std::uint64_t> code) {
  auto s = stream(id);
  if (!s) return;
  s->closed = true;
  free_tx(*s);
  settle_flushers(*s, code ? ConnError::stream_stopped(*code) : ConnError::finished());
  for (auto& op : s->writers) {
    op->complete(code ? WriteResult(std::unexpected(ConnError::stream_stopped(*code))) : WriteResult{});
  }
  s->writers.clear();
  if (!s->rx_fin && !s->rx_reset && !s->rx_stopped) s->rx_reset = code.value_or(0);
  settle_rx(*s);
  feed_reader(*s);
  streams.erase(id);
  if (conn == nullptr || ngtcp2_conn_is_local_stream(conn, id)) return;
  // Its grant goes back; the peer may open another stream in its place.
  if (remote_open > 0) --remote_open;
  if (streams_unbacked > 0) {
    --streams_unbacked;
  } else if (streams_backed > 0) {
    --streams_backed;
    if (grants_from) grants_from->give_back_streams(1, grant_size);
  }
  if (held) {
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    ++remote_unused;
    ++streams_unbacked;
    return;
  }
  top_up_streams();
}

void ConnState::on_stream_reset(std::int64_t id, std::uint64_t code) {
  auto s = stream(id);
  if (!s) return;
  s->rx_reset = code;
  settle_rx(*s);
  feed_reader(*s);
}

void ConnState::on_stream_stop_sending(std::int64_t id, std::uint64_t code) {
  auto s = stream(id);
  if (!s) return;
  s->tx_stopped = code;
  for (auto& op : s->writers) op->complete(std::unexpected(ConnError::stream_stopped(code)));
  s->writers.clear();
  settle_flushers(*s, ConnError::stream_stopped(code));
}

void ConnState::on_stream_credit(std::int64_t id) {
  auto s = stream(id);
  if (!s) return;
  s->blocked = false;
  make_ready(*s);
}

void ConnState::free_tx(StreamState& s) {
  s.tx.clear();
  s.tx_next = 0;
  s.tx_sent = s.tx_end;
}

void ConnState::settle_flushers(StreamState& s, std::optional<ConnError> why) {
  while (!s.flushers.empty() && (s.flushers.front().first <= s.tx_acked || why)) {
    auto op = std::move(s.flushers.front().second);
    const bool reached = s.flushers.front().first <= s.tx_acked;
    s.flushers.pop_front();
    op->complete(reached ? WriteResult{} : WriteResult(std::unexpected(*why)));
  }
}

void ConnState::settle_writer(StreamState& s) {
  if (s.unsent() > kSendBacklog) return;
  for (auto& op : s.writers) op->complete(WriteResult{});
  s.writers.clear();
}

// ---------------------------------------------------------------------------
// Opening and accepting

void ConnState::open_bi(Pending<StreamResult> op) {
  if (error) {
    op->complete(std::unexpected(*error));
    return;
  }
  open_waiters.push_back(std::move(op));
  serve_opens();
}

void ConnState::serve_opens() {
  while (!open_waiters.empty() && conn != nullptr && !error) {
    auto op = open_waiters.front();
    if (op->done()) {
      open_waiters.pop_front();
      continue;
    }
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;  // wait for the peer's credit
    open_waiters.pop_front();
    if (rv != 0) {
      op->complete(std::unexpected(ConnError::transport(fmt::format("open stream: {}", ngtcp2_strerror(rv)))));
      continue;
    }
    deliver_stream(op, new_stream(id));
  }
}

void ConnState::accept_bi(Pending<StreamResult> op) {
  accept_waiters.push_back(std::move(op));
  serve_accepts();
  if (error) fail_waiters();
}

void ConnState::serve_accepts() {
  while (!accept_waiters.empty() && !incoming.empty()) {
    auto op = std::move(accept_waiters.front());
    accept_waiters.pop_front();
    if (op->done()) continue;
    auto s = std::move(incoming.front());
    incoming.pop_front();
    deliver_stream(op, s);
  }
}

void ConnState::wait_closed(Pending<ConnError> op) {
  if (error) {
    op->complete(*error);
    return;
  }
  closed_waiters.push_back(std::move(op));
}

// ---------------------------------------------------------------------------
// Sending

void ConnState::write_stream(StreamState& s, std::vector<std::byte> data, Pending<WriteResult> op) {
  if (s.tx_stopped) {
    op->complete(std::unexpected(ConnError::stream_stopped(*s.tx_stopped)));
    return;
  }
  if (s.fin_requested || s.tx_reset || s.reset_due) {
    op->complete(std::unexpected(ConnError::finished()));
    return;
  }
  if (error) {
    op->complete(std::unexpected(*error));
    return;
  }
  if (s.closed) {
    op->complete(std::unexpected(ConnError::finished()));
    return;
  }
  if (!data.empty()) {
    std::uint64_t size = data.size();
    queue_tx(s, std::move(data));
    s.tx_end += size;
    make_ready(s);
    engine.mark_dirty(*this);
  }
  s.writers.push_back(std::move(op));
  settle_writer(s);
}

// Queued bytes wait for their acknowledgement, long after the writer moved
// on. Big writes are copied into blocks the engine reuses: the writer's
// buffer is then freed at once on the writer's own thread, where its next
// buffer finds the same memory warm, and the queue's memory is not mapped
// afresh for every write. On a fast stream that faulting in of pages cost
// far more than this copy. Small writes join the last block when they fit.
// Bytes are only ever appended within a block's capacity, so what ngtcp2
// points to for resending never moves.
void ConnState::queue_tx(StreamState& s, std::vector<std::byte> data) {
  std::span<const std::byte> rest(data);
  auto spare = [](const TxChunk& c) { return c.data.capacity() - c.data.size(); };
  if (rest.size() < kTxCopyMin && (s.tx.empty() || spare(s.tx.back()) < rest.size())) {
    s.tx.push_back(TxChunk{std::move(data), s.tx_end});
    return;
  }
  std::uint64_t at = s.tx_end;
  auto fill = [&](TxChunk& c) {
    std::size_t n = std::min(rest.size(), spare(c));
    c.data.insert(c.data.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
    rest = rest.subspan(n);
    at += n;
  };
  if (!s.tx.empty() && spare(s.tx.back()) > 0) {
    // A block sent to its end gets unsent bytes again.
    if (s.tx_next == s.tx.size()) --s.tx_next;
    fill(s.tx.back());
  }
  while (!rest.empty()) {
    s.tx.push_back(TxChunk{engine.take_tx_block(), at});
    fill(s.tx.back());
  }
}

void ConnState::flush_stream(StreamState& s, Pending<WriteResult> op) {
  s.flushers.emplace_back(s.tx_end, std::move(op));
  if (s.tx_stopped) {
    settle_flushers(s, ConnError::stream_stopped(*s.tx_stopped));
  } else if (s.tx_reset || s.closed) {
    settle_flushers(s, ConnError::finished());
  } else if (error) {
    settle_flushers(s, *error);
  } else {
    settle_flushers(s);
  }
}

std::expected<void, ConnError> ConnState::finish_stream(StreamState& s) {
  if (s.tx_stopped) return std::unexpected(ConnError::stream_stopped(*s.tx_stopped));
  if (s.fin_requested || s.tx_reset || s.reset_due || s.closed) return std::unexpected(ConnError::finished());
  if (error) return std::unexpected(*error);
  s.fin_requested = true;
  make_ready(s);
  engine.mark_dirty(*this);
  return {};
}

void ConnState::reset_stream(StreamState& s, std::uint64_t code) {
  if (s.tx_reset || s.closed || s.fin_sent || error) return;
  s.tx_reset = true;
  if (conn != nullptr) ngtcp2_conn_shutdown_stream_write(conn, s.id, code);
  for (auto& op : s.writers) op->complete(std::unexpected(ConnError::finished()));
  s.writers.clear();
  settle_flushers(s, ConnError::finished());
  engine.mark_dirty(*this);
}

void ConnState::reset_when_acked(StreamState& s, std::uint64_t code) {
  if (s.tx_reset || s.reset_due || s.tx_stopped || s.fin_requested || s.closed || error) return;
  s.reset_due = code;
  settle_reset_due(s);
}

void ConnState::settle_reset_due(StreamState& s) {
  if (!s.reset_due || s.tx_acked < s.tx_end) return;
  const std::uint64_t code = *s.reset_due;
  s.reset_due.reset();
  reset_stream(s, code);
}

// Bytes below tx_sent were handed to ngtcp2, which may resend them from
// their memory: those stay. Only the tail is ever cut, so the memory of the
// bytes kept does not move.
void ConnState::withdraw_tx(StreamState& s, std::uint64_t from, std::uint64_t to) {
  if (s.tx_end != to) return;  // later writes are queued behind it
  const std::uint64_t end = std::max(from, s.tx_sent);
  if (end >= s.tx_end) return;
  while (!s.tx.empty() && s.tx.back().offset >= end) {
    engine.recycle_tx_block(std::move(s.tx.back().data));
    s.tx.pop_back();
  }
  if (!s.tx.empty() && s.tx.back().offset + s.tx.back().data.size() > end) {
    s.tx.back().data.resize(static_cast<std::size_t>(end - s.tx.back().offset));
  }
  s.tx_end = end;
  s.tx_next = std::min(s.tx_next, s.tx.size());
  while (s.tx_next < s.tx.size() && s.tx[s.tx_next].offset + s.tx[s.tx_next].data.size() <= s.tx_sent) ++s.tx_next;
  for (auto& f : s.flushers) f.first = std::min(f.first, end);
  settle_flushers(s);
}

// ---------------------------------------------------------------------------
// Receiving

std::vector<std::byte> ConnState::take_rx(StreamState& s, std::size_t n) {
  n = std::min(n, s.rx_buffered);
  std::vector<std::byte> out;
  if (s.rx_head == 0 && !s.rx.empty() && s.rx.front().size() == n) {
    out = std::move(s.rx.front());
    s.rx.pop_front();
  } else {
    out.resize(n);
    std::size_t done = 0;
    while (done < n) {
      auto& front = s.rx.front();
      std::size_t take = std::min(n - done, front.size() - s.rx_head);
      std::memcpy(out.data() + done, front.data() + s.rx_head, take);
      done += take;
      s.rx_head += take;
      if (s.rx_head == front.size()) {
        s.rx.pop_front();
        s.rx_head = 0;
      }
    }
  }
  s.rx_buffered -= n;
  consumed(s, n);
  return out;
}

void ConnState::consumed(StreamState& s, std::size_t n) {
  if (n == 0) return;
  s.rx_read += n;
  const std::uint64_t freed = std::min<std::uint64_t>(n, s.rx_charged);
  s.rx_charged -= freed;
  if (s.budget) s.budget->give_back(freed);
  if (conn == nullptr) return;
  // A reader that emptied the stream while its sender waited for the
  // window is faster than the window lets the sender be: it grows.
  const std::uint64_t widest = std::max(engine.config().max_stream_window, engine.config().stream_window);
  if (!held && s.rx_filled && s.rx_buffered == 0 && s.rx_window < widest) {
    s.rx_window = std::min(widest, s.rx_window * 2);
    s.rx_filled = false;
  }
  // Only bytes the application took out open the stream's window again, so
  // a reader that stops reading stops the sender of that stream. The
  // connection's window had them back on arrival: bytes that wait in one
  // stream hold back no other.
  refill_rx(s);
}

void ConnState::refill_rx(StreamState& s) {
  if (conn == nullptr || error || s.rx_fin || s.rx_reset || s.rx_stopped || s.closed) return;
  const std::uint64_t first = engine.config().first_window();
  // Until the connection is taken its streams keep their first window.
  const std::uint64_t target = held ? std::min(first, s.rx_window) : s.rx_window;
  const std::uint64_t ahead = s.rx_limit - s.rx_read;
  // Widened by half the window at a time, so that a reader taking small
  // chunks does not make every packet carry a new window for its sender.
  if (ahead >= target || target - ahead < target / 2) {
    s.rx_owed = false;
    return;
  }
  const std::uint64_t want = target - ahead;
  // The window a stream starts with is never refused: a stream that is
  // read always moves. (Less would not even be announced: the transport
  // tells the peer of a window only once it grew by half the first one.)
  const std::uint64_t floor = std::min(want, ahead < first ? first - ahead : 0);
  std::uint64_t got = want;
  if (s.budget) {
    s.budget->take(floor);
    got = floor + s.budget->take_up_to(want - floor);
  }
  s.rx_owed = got < want;
  widen(s, got);
}

void ConnState::widen(StreamState& s, std::uint64_t n) {
  if (n == 0) return;
  s.rx_limit += n;
  s.rx_charged += n;
  ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
  engine.mark_dirty(*this);
}

void ConnState::settle_rx(StreamState& s) {
  const bool receiving = !s.rx_fin && !s.rx_reset && !s.rx_stopped && !s.closed && !error;
  const std::uint64_t due = receiving ? s.rx_limit - s.rx_read : s.rx_buffered;
  if (due >= s.rx_charged) return;
  if (s.budget) s.budget->give_back(s.rx_charged - due);
  s.rx_charged = due;
  if (!receiving) s.rx_owed = false;
}

void ConnState::retry_owed() {
  if (streams_owed) top_up_streams();
  for (auto& [id, s] : streams) {
    if (s->rx_owed) refill_rx(*s);
  }
}

void ConnState::top_up_streams() {
  streams_owed = false;
  if (conn == nullptr || error || held) return;
  const auto& cfg = engine.config();
  const std::uint64_t most = cfg.max_bidi_streams;
  const std::uint64_t has = remote_open + remote_unused;
  const std::uint64_t ahead = std::min(kStreamsAhead, most);
  if (remote_unused >= ahead || has >= most) return;
  const std::uint64_t want = std::min(ahead - remote_unused, most - has);
  std::uint64_t got = want;
  if (grants_from) {
    got = grants_from->take_streams(want, grant_size);
    streams_backed += got;
  } else {
    streams_unbacked += got;
  }
  streams_owed = got < want;
  if (got == 0) return;
  remote_unused += got;
  ngtcp2_conn_extend_max_streams_bidi(conn, got);
  engine.mark_dirty(*this);
}

void ConnState::raise_limits() {
  if (!held) return;
  held = false;
  if (conn == nullptr || error) return;
  const auto& cfg = engine.config();
  if (cfg.conn_window > cfg.incoming_conn_window) {
    ngtcp2_conn_extend_max_offset(conn, cfg.conn_window - cfg.incoming_conn_window);
  }
  top_up_streams();
  // Its streams may now grow beyond their first window.
  for (auto& [id, s] : streams) refill_rx(*s);
  engine.mark_dirty(*this);
}

// Only a stream the application has gets its bytes given back to the
// connection, as they reach the stream's buffer. Streams nobody accepted
// yet (a peer's, while its connection still has to prove itself, say)
// stay held to the connection's window, all of them together.
void ConnState::give_conn_credit(std::size_t n) {
  if (n == 0 || conn == nullptr) return;
  ngtcp2_conn_extend_max_offset(conn, n);
  engine.mark_dirty(*this);
}

void ConnState::read_stream(StreamState& s, std::size_t n, bool exact, Pending<ReadResult> op) {
  if (s.reader && !s.reader->done()) {
    op->complete(std::unexpected(ConnError::read_pending()));
    return;
  }
  s.reader = std::move(op);
  s.read_want = n;
  s.read_exact = exact;
  s.read_partial.clear();
  feed_reader(s);
}

void ConnState::feed_reader(StreamState& s) {
  if (!s.reader) return;
  if (s.reader->done()) {
    s.reader.reset();
    return;
  }
  auto finish = [&](ReadResult r) {
    auto op = std::move(s.reader);
    s.reader.reset();
    s.read_partial.clear();
    op->complete(std::move(r));
  };
  if (s.read_exact) {
    if (s.rx_buffered > 0 && s.read_partial.size() < s.read_want) {
      auto more = take_rx(s, s.read_want - s.read_partial.size());
      if (s.read_partial.empty()) {
        s.read_partial = std::move(more);
      } else {
        s.read_partial.insert(s.read_partial.end(), more.begin(), more.end());
      }
    }
    if (s.read_partial.size() == s.read_want) {
      finish(std::move(s.read_partial));
      return;
    }
  } else if (s.rx_buffered > 0 || s.read_want == 0) {
    finish(take_rx(s, s.read_want));
    return;
  }
  // Nothing more is buffered: say why, or wait.
  if (s.rx_fin) {
    if (s.read_exact) {
      finish(std::unexpected(ConnError::unexpected_end(s.read_partial.size(), s.read_want)));
    } else {
      finish(std::vector<std::byte>{});
    }
  } else if (s.rx_reset) {
    finish(std::unexpected(ConnError::stream_reset(*s.rx_reset)));
  } else if (s.rx_stopped) {
    finish(std::unexpected(ConnError::finished()));
  } else if (error) {
    finish(std::unexpected(*error));
  }
}

void ConnState::cancel_read(StreamState& s) {
  if (!s.read_partial.empty()) {
    // Bytes a cancelled read_exact collected go back, so a later read
    // still sees the stream whole.
    if (s.rx_head > 0 && !s.rx.empty()) {
      auto& front = s.rx.front();
      front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(s.rx_head));
      s.rx_head = 0;
    }
    s.rx_buffered += s.read_partial.size();
    s.rx.push_front(std::move(s.read_partial));
    s.read_partial.clear();
  }
  if (s.reader) {
    auto op = std::move(s.reader);
    s.reader.reset();
    op->complete(std::unexpected(ConnError::cancelled()));
  }
}

void ConnState::stop_stream(StreamState& s, std::uint64_t code) {
  if (s.rx_stopped || s.closed || (s.rx_fin && s.rx_buffered == 0)) return;
  s.rx_stopped = true;
  if (conn != nullptr) {
    // ngtcp2 gives the connection back the credit of bytes it still held;
    // those buffered here went back on arrival.
    ngtcp2_conn_shutdown_stream_read(conn, s.id, code);
    engine.mark_dirty(*this);
  }
  s.rx.clear();
  s.rx_head = 0;
  s.rx_buffered = 0;
  settle_rx(s);
  feed_reader(s);
}

}  // namespace orv::net::detail
