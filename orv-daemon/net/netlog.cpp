#include "orv-daemon/net/netlog.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include "orv-daemon/broker/wedge.hpp"

namespace orv::daemon {

namespace {

constexpr std::string_view kStreamLogPoisoned = "net stream log lock poisoned";

// The sequence number to use now; the counter moves on by one.
std::uint64_t take_seq(std::uint64_t& next, std::string_view what) {
  if (next == std::numeric_limits<std::uint64_t>::max()) platform::stop_thread(fmt::format("{} sequence overflow", what));
  return next++;
}

// A dropped subscriber counts as a failed write; neither is reported
// further.
bool write_to(SubscriberOutbox& outbox, const Envelope& env) { return outbox.push(make_frame(env)); }

// A chunk's record; its base64 text goes straight into the frame rather
// than through the JSON writer, character by character.
Frame chunk_frame(std::uint64_t stream_id, std::uint64_t seq, std::span<const std::byte> bytes) {
  auto frame = encode_frame_with_b64(net_stream_data_envelope(stream_id, seq, {}), bytes);
  if (!frame) platform::stop_thread(frame.error().message);
  return std::make_shared<const std::vector<std::byte>>(std::move(*frame));
}

void drop_oldest(StreamLog& log) {
  const auto& front = log.entries.front();
  std::size_t n = front.bytes.size();
  log.bytes -= n;
  log.budget->release_held(n);
  if (front.seq >= log.unseen_from) {
    log.unseen -= n;
    log.budget->release_waiting(n);
  }
  log.entries.pop_front();
}

// To the capacity in entries; then, of the chunks a subscriber has seen,
// the oldest while the stream or the host holds more than its bound.
void trim_stream_log(StreamLog& log) {
  while (log.entries.size() > log.capacity) drop_oldest(log);
  while (!log.entries.empty() && log.entries.front().seq < log.unseen_from &&
         (log.bytes > log.budget->stream_bytes() || log.budget->over_held())) {
    drop_oldest(log);
  }
}

// Everything logged so far counts as seen by the subscriber.
void all_seen(StreamLog& log) {
  log.budget->release_waiting(log.unseen);
  log.unseen = 0;
  log.unseen_from = log.next_seq;
}

template <class Entries>
void trim(Entries& entries, std::size_t capacity) {
  while (entries.size() > capacity) entries.pop_front();
}

void raise_to(std::atomic<std::uint64_t>& max, std::uint64_t value) {
  std::uint64_t seen = max.load(std::memory_order_relaxed);
  while (value > seen && !max.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

}  // namespace

NetStreamCounters& net_stream_counters() {
  static NetStreamCounters counters;
  return counters;
}

LogBudget::LogBudget(std::size_t stream_bytes, std::size_t host_bytes, std::shared_ptr<net::RecvBudget> peers)
    : stream_bytes_(stream_bytes), host_bytes_(host_bytes), peers_(std::move(peers)) {
  // The wakes only signal the readers, whatever locks the giver holds.
  if (peers_) {
    room_watch_ = peers_->on_room([weak = std::weak_ptr(peer_waiters_)] {
      if (auto waiters = weak.lock()) waiters->wake_all();
    });
  }
}

void LogBudget::PeerWaiters::wake_all() {
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(mu);
    woken.swap(wake);
  }
  for (auto& w : woken) w();
}

void LogBudget::add_waiting(std::size_t n) {
  std::lock_guard lock(mu_);
  waiting_ += n;
}

void LogBudget::release_waiting(std::size_t n) {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    waiting_ -= std::min(waiting_, n);
    if (waiting_ < host_bytes_) wake.swap(wake_);
  }
  for (auto& w : wake) w();
}

bool LogBudget::holds_seen() {
  std::lock_guard lock(mu_);
  return held() > waiting_;
}

bool LogBudget::has_room_or_notify(std::function<void()> wake) {
  {
    std::lock_guard lock(mu_);
    if (waiting_ >= host_bytes_) {
      wake_.push_back(std::move(wake));
      return false;
    }
  }
  if (!peers_ || peers_->used() < peers_->limit()) return true;
  // Registered before the bound is asked for room, so that room it finds
  // after this look still wakes the reader. Room found at once leaves a
  // spurious wake behind, until the next shortage's.
  {
    std::lock_guard lock(peer_waiters_->mu);
    peer_waiters_->wake.push_back(std::move(wake));
  }
  return peers_->has_room_or_ask();
}

std::shared_ptr<LockedStreamLog> new_stream_log(std::uint64_t stream_id, std::size_t capacity,
                                                std::shared_ptr<LogBudget> budget) {
  return std::make_shared<LockedStreamLog>(std::string(kStreamLogPoisoned), stream_id, capacity, std::move(budget));
}

bool stream_has_room(StreamLog& log) {
  if (log.subscriber) return log.subscriber->has_room_or_notify(log.wake);
  // A subscription wakes a reader stopped by its own stream's bound.
  if (log.unseen >= log.budget->stream_bytes()) return false;
  if (log.unseen < STREAM_UNSEEN_RESERVE) return true;
  return log.budget->has_room_or_notify(log.wake);
}

void append_stream_chunk(LockedStreamLog& log, std::vector<std::byte> bytes) {
  if (!wedge_trace_enabled()) {
    stream_live_send(*log.lock(), std::move(bytes));
    return;
  }
  auto& counters = net_stream_counters();
  auto asked = std::chrono::steady_clock::now();
  auto held = log.lock();
  std::uint64_t wait_us = micros_between(asked, std::chrono::steady_clock::now());
  counters.stream_appends.fetch_add(1, std::memory_order_relaxed);
  counters.stream_append_wait_total_us.fetch_add(wait_us, std::memory_order_relaxed);
  raise_to(counters.stream_append_wait_max_us, wait_us);
  stream_live_send(*held, std::move(bytes));
}

void stream_live_send(StreamLog& log, std::vector<std::byte> chunk) {
  std::uint64_t seq = take_seq(log.next_seq, "net stream");
  const std::size_t size = chunk.size();
  // Made before the chunk goes into the log, which may drop it at once.
  Frame frame = log.subscriber ? chunk_frame(log.stream_id, seq, chunk) : nullptr;
  log.entries.push_back(StreamLogEntry{seq, std::move(chunk)});
  log.bytes += size;
  log.budget->add_held(size);
  if (log.subscriber) {
    log.unseen_from = log.next_seq;
  } else {
    log.unseen += size;
    log.budget->add_waiting(size);
  }
  trim_stream_log(log);
  const bool trace = wedge_trace_enabled();
  if (!log.subscriber) {
    if (trace) diag("WEDGE_TRACE c3-DROP: stream={} append seq={} but NO subscriber yet", log.stream_id, seq);
    return;
  }
  bool ok = log.subscriber->push(std::move(frame));
  if (!trace) return;
  std::uint64_t count = net_stream_counters().live_send_count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (count == 1 || count % 256 == 0 || !ok) {
    diag("WEDGE_TRACE c3: stream={} live-send seq={} count={} write_ok={}", log.stream_id, seq, count, ok);
  }
}

void replay_stream_log(StreamLog& log, OutboxRef outbox, std::uint64_t from_seq) {
  log.subscriber = std::move(outbox);
  for (const auto& entry : log.entries) {
    if (entry.seq < from_seq) continue;
    log.subscriber->push(chunk_frame(log.stream_id, entry.seq, entry.bytes));
  }
  if (log.finished) write_to(*log.subscriber, net_stream_eof_envelope(log.stream_id, log.next_seq));
  all_seen(log);
  if (log.wake) log.wake();
}

void mark_stream_eof(StreamLog& log) {
  log.finished = true;
  if (log.subscriber) write_to(*log.subscriber, net_stream_eof_envelope(log.stream_id, log.next_seq));
}

void let_go_seen_chunks(StreamLog& log, const std::function<bool()>& more) {
  while (!log.entries.empty() && log.entries.front().seq < log.unseen_from && more()) drop_oldest(log);
}

void detach_stream_subscriber(StreamLog& log, const ConnWriter* writer) {
  if (log.subscriber && log.subscriber->writer() == writer) log.subscriber.reset();
}

void append_presence(PresenceLog& log, std::string_view kind, std::uint64_t conn_id, std::string_view remote_id_hex) {
  NetPresenceEvent event{take_seq(log.next_seq, "presence"), std::string(kind), conn_id, std::string(remote_id_hex)};
  log.entries.push_back(event);
  trim(log.entries, log.capacity);
  if (log.subscriber) write_to(*log.subscriber, net_presence_event_envelope(event));
}

void replay_presence(PresenceLog& log, OutboxRef outbox, std::uint64_t from_seq) {
  log.subscriber = std::move(outbox);
  for (const auto& event : log.entries) {
    if (event.seq >= from_seq) write_to(*log.subscriber, net_presence_event_envelope(event));
  }
}

void unsubscribe_presence(PresenceLog& log, const ConnWriter* writer) {
  if (log.subscriber && log.subscriber->writer() == writer) log.subscriber.reset();
}

}  // namespace orv::daemon
