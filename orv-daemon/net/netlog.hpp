#pragma once
// The logs of the network host: each net stream's numbered chunks and the
// host's presence events, each log with at most one subscriber, a control
// connection of the broker reached through its outbox.
//
// Every function here runs with the log's lock held and queues its records
// in the subscriber's outbox, which never waits. Appends and replays are
// thus ordered: a subscriber receives the replayed records, then the live
// ones, in sequence order and with nothing lost between them. A slow
// subscriber holds up only its own outbox; the stream readers feeding it
// wait for room before they read on (see stream_has_room).
//
// What the stream logs hold is bounded in bytes, per stream and for the
// host: chunks already sent to a subscriber are kept for replays within
// those bounds; chunks that no subscriber has seen yet are never dropped
// for bytes, the reader stops reading instead. Whatever the other streams
// hold, each may log STREAM_UNSEEN_RESERVE bytes (and the chunk that passes
// it), so that streams nobody reads keep no other stream's first bytes out
// of its log.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "orv-daemon/broker/conn.hpp"
#include "orv-daemon/net/netoutbox.hpp"
#include "orv-daemon/protocol/msg.hpp"
#include "orv-net/net/recv_budget.hpp"
#include "orv-platform/thread.hpp"

namespace orv::daemon {

// ---------------------------------------------------------------------------
// Net stream logs

struct StreamLogEntry {
  std::uint64_t seq = 0;
  std::vector<std::byte> bytes;
};

// The byte bounds of the host's stream logs, shared by all of them. What
// the logs hold also counts in `peers`, the host's bound for everything it
// holds for peers' streams, when there is one.
class LogBudget {
 public:
  LogBudget(std::size_t stream_bytes, std::size_t host_bytes, std::shared_ptr<net::RecvBudget> peers = nullptr);

  // Per stream: the most bytes kept for replays, and the most waiting for
  // a subscriber before the reader stops.
  std::size_t stream_bytes() const { return stream_bytes_; }
  std::size_t host_bytes() const { return host_bytes_; }

  // Bytes come into the logs from the streams' windows, which the peers'
  // bound counted already: they are taken whatever it holds.
  void add_held(std::size_t n) {
    held_.fetch_add(n, std::memory_order_relaxed);
    if (peers_) peers_->take(n);
  }
  void release_held(std::size_t n) {
    held_.fetch_sub(n, std::memory_order_relaxed);
    if (peers_) peers_->give_back(n);
  }
  bool over_held() const { return held_.load(std::memory_order_relaxed) > host_bytes_; }
  // Bytes in all the logs.
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  // Whether the logs keep chunks a subscriber has seen.
  bool holds_seen();

  void add_waiting(std::size_t n);
  // Wakes the readers that wait for the host's room once there is some.
  void release_waiting(std::size_t n);
  // True when the logs together hold fewer than `host_bytes` bytes that no
  // subscriber has seen and the peers' bound has room; otherwise `wake` is
  // called once that may have changed.
  bool has_room_or_notify(std::function<void()> wake);

 private:
  const std::size_t stream_bytes_;
  const std::size_t host_bytes_;
  const std::shared_ptr<net::RecvBudget> peers_;
  std::atomic<std::size_t> held_{0};
  std::mutex mu_;
  std::size_t waiting_ = 0;
  std::vector<std::function<void()>> wake_;
  // Readers waiting for the peers' bound to have room; its watch holds
  // them weakly, as it may outlive this.
  struct PeerWaiters {
    std::mutex mu;
    std::vector<std::function<void()>> wake;
    void wake_all();
  };
  std::shared_ptr<PeerWaiters> peer_waiters_ = std::make_shared<PeerWaiters>();
  std::shared_ptr<void> room_watch_;
};

struct StreamLog {
  StreamLog(std::uint64_t id, std::size_t cap, std::shared_ptr<LogBudget> b)
      : stream_id(id), capacity(cap), budget(std::move(b)) {}

  std::deque<StreamLogEntry> entries;  // oldest first
  std::uint64_t stream_id;
  std::uint64_t next_seq = 0;
  std::size_t capacity;  // the most entries kept
  OutboxRef subscriber;
  bool finished = false;  // the reader met the end of the stream, or a read error
  std::shared_ptr<LogBudget> budget;
  std::size_t bytes = 0;        // in the entries
  std::size_t unseen = 0;       // in the entries no subscriber was sent
  std::uint64_t unseen_from = 0;  // the first of those
  std::function<void()> wake;     // tells the reader to check for room again
};

// Unseen bytes a stream may log even when the host's bound is reached.
inline constexpr std::size_t STREAM_UNSEEN_RESERVE = 65'536;

using LockedStreamLog = platform::Guarded<StreamLog>;
std::shared_ptr<LockedStreamLog> new_stream_log(std::uint64_t stream_id, std::size_t capacity,
                                                std::shared_ptr<LogBudget> budget);

// Whether the reader may read the next chunk: with a subscriber, when its
// outbox has room; without, while the stream holds less than its bound of
// unseen bytes and either less than STREAM_UNSEEN_RESERVE or the host less
// than its own. When not, `log.wake` is called once that may have changed.
bool stream_has_room(StreamLog& log);

// Takes the log's lock (timing the wait for the diagnostic counters) and
// sends the chunk live.
void append_stream_chunk(LockedStreamLog& log, std::vector<std::byte> bytes);

// Logs the chunk under the next sequence number, trims the log to its
// capacity and sends the chunk to the subscriber, if any.
void stream_live_send(StreamLog& log, std::vector<std::byte> bytes);

// Makes `outbox` the subscriber, replacing any earlier one without telling
// it, then sends the kept chunks from `from_seq` on and, when the stream has
// finished, its end.
void replay_stream_log(StreamLog& log, OutboxRef outbox, std::uint64_t from_seq);

// Marks the stream finished and sends its end to the subscriber.
void mark_stream_eof(StreamLog& log);

// Clears the subscriber when it is this very writer.
void detach_stream_subscriber(StreamLog& log, const ConnWriter* writer);

// Lets go of the oldest chunks a subscriber has seen while `more()` says
// so; chunks nobody has seen stay.
void let_go_seen_chunks(StreamLog& log, const std::function<bool()>& more);

// Process-wide counters of the stream logs, changed only while
// wedge_trace_enabled().
struct NetStreamCounters {
  std::atomic<std::uint64_t> stream_appends{0};
  std::atomic<std::uint64_t> stream_append_wait_total_us{0};
  std::atomic<std::uint64_t> stream_append_wait_max_us{0};
  std::atomic<std::uint64_t> live_send_count{0};
};

NetStreamCounters& net_stream_counters();

// ---------------------------------------------------------------------------
// Presence log

struct PresenceLog {
  explicit PresenceLog(std::size_t cap, std::uint64_t first_seq = 0) : next_seq(first_seq), capacity(cap) {}

  std::deque<NetPresenceEvent> entries;  // oldest first
  std::uint64_t next_seq;
  std::size_t capacity;
  OutboxRef subscriber;
};

using LockedPresenceLog = platform::Guarded<PresenceLog>;

// Logs the event under the next sequence number, trims the log and sends
// the event to the subscriber, if any (also with a capacity of 0).
void append_presence(PresenceLog& log, std::string_view kind, std::uint64_t conn_id, std::string_view remote_id_hex);

// Makes `outbox` the subscriber, replacing any earlier one without telling
// it, then sends the kept events from `from_seq` on.
void replay_presence(PresenceLog& log, OutboxRef outbox, std::uint64_t from_seq);

// Clears the subscriber when it is this very writer.
void unsubscribe_presence(PresenceLog& log, const ConnWriter* writer);

}  // namespace orv::daemon
