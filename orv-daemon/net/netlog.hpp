#pragma once
// The logs of the network host: each net stream's numbered chunks and the
// host's presence events, each log with at most one subscriber, a control
// connection of the broker.
//
// Every function here runs with the log's lock held and writes its records
// to the subscriber under that lock, one frame at a time. Appends and
// replays are thus ordered: a subscriber receives the replayed records, then
// the live ones, in sequence order and with nothing lost between them. A
// slow subscriber slows whoever appends. A record that cannot be written
// (the client gone, its writer poisoned) is lost for that subscriber alone;
// the subscriber stays until it is replaced or detached.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "orv-daemon/broker/conn.hpp"
#include "orv-daemon/protocol/msg.hpp"
#include "orv-platform/thread.hpp"

namespace orv::daemon {

// ---------------------------------------------------------------------------
// Net stream logs

struct StreamLogEntry {
  std::uint64_t seq = 0;
  std::vector<std::byte> bytes;
};

struct StreamLog {
  StreamLog(std::uint64_t id, std::size_t cap) : stream_id(id), capacity(cap) {}

  std::deque<StreamLogEntry> entries;  // oldest first
  std::uint64_t stream_id;
  std::uint64_t next_seq = 0;
  std::size_t capacity;  // the most entries kept
  ConnWriterRef subscriber;
  bool finished = false;  // the reader met the end of the stream, or a read error
};

using LockedStreamLog = platform::Guarded<StreamLog>;
std::shared_ptr<LockedStreamLog> new_stream_log(std::uint64_t stream_id, std::size_t capacity);

// Takes the log's lock (timing the wait for the diagnostic counters) and
// sends the chunk live.
void append_stream_chunk(LockedStreamLog& log, std::span<const std::byte> bytes);

// Logs the chunk under the next sequence number, trims the log to its
// capacity and sends the chunk to the subscriber, if any.
void stream_live_send(StreamLog& log, std::span<const std::byte> bytes);

// Makes `writer` the subscriber, replacing any earlier one without telling
// it, then sends the kept chunks from `from_seq` on and, when the stream has
// finished, its end.
void replay_stream_log(StreamLog& log, ConnWriterRef writer, std::uint64_t from_seq);

// Marks the stream finished and sends its end to the subscriber.
void mark_stream_eof(StreamLog& log);

// Clears the subscriber when it is this very writer.
void detach_stream_subscriber(StreamLog& log, const ConnWriter* writer);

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
  ConnWriterRef subscriber;
};

using LockedPresenceLog = platform::Guarded<PresenceLog>;

// Logs the event under the next sequence number, trims the log and sends
// the event to the subscriber, if any (also with a capacity of 0).
void append_presence(PresenceLog& log, std::string_view kind, std::uint64_t conn_id, std::string_view remote_id_hex);

// Makes `writer` the subscriber, replacing any earlier one without telling
// it, then sends the kept events from `from_seq` on.
void replay_presence(PresenceLog& log, ConnWriterRef writer, std::uint64_t from_seq);

// Clears the subscriber when it is this very writer.
void unsubscribe_presence(PresenceLog& log, const ConnWriter* writer);

}  // namespace orv::daemon
