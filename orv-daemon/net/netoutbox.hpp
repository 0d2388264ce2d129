#pragma once
// The records the network host sends to one control connection (stream
// data, stream ends, presence events), queued in memory and written by a
// thread of the connection's own. Whoever produces a record (a stream
// reader on the host's runtime, a dial, a connection watcher) only queues
// it: a client that stops reading holds up its own queue and nothing else.
//
// The queue has two marks. Below `room` a stream reader may read the next
// chunk for this subscriber; above it the reader waits to be woken, and the
// peer's sending is held back by the transport's flow control. `limit` is
// the hard bound for records that are queued without asking (presence
// events, replays, the chunk each reader had already read): a subscriber
// that falls that far behind is dropped, its connection shut down, rather
// than silently losing records in the middle of a stream.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "orv-daemon/broker/conn.hpp"
#include "orv-platform/io.hpp"

namespace orv::daemon {

struct OutboxLimits {
  std::size_t room = 4u << 20;
  std::size_t limit = 64u << 20;
};

class SubscriberOutbox {
 public:
  // Starts the outbox's writing thread.
  SubscriberOutbox(ConnWriterRef writer, OutboxLimits limits);
  // Stops the writing thread; records not yet written are dropped.
  ~SubscriberOutbox();
  SubscriberOutbox(const SubscriberOutbox&) = delete;
  SubscriberOutbox& operator=(const SubscriberOutbox&) = delete;

  // The connection it writes to, for comparing only.
  const ConnWriter* writer() const { return writer_id_; }

  // Queues the frame without waiting. False when the subscriber was dropped.
  bool push(Frame frame);

  // True when fewer than `room` bytes are queued. Otherwise false, and
  // `wake` is called (from the writing thread, with no lock held) once
  // the queue drained below the mark or the subscriber was dropped.
  bool has_room_or_notify(std::function<void()> wake);

  // Waits until every record queued before the call was written (or the
  // subscriber was dropped): for answers that must follow those records.
  void flush();

 private:
  struct State;
  std::shared_ptr<State> state_;
  const ConnWriter* writer_id_;
};

using OutboxRef = std::shared_ptr<SubscriberOutbox>;

}  // namespace orv::daemon

namespace orv::daemon {

// The outboxes of the control connections that subscribed to something of
// the host: one per connection, whatever it subscribed to, so that its
// records keep their order. An outbox lives while a log holds it.
class OutboxRegistry {
 public:
  explicit OutboxRegistry(OutboxLimits limits) : limits_(limits) {}
  // The connection's outbox, started when it has none. Its thread starts
  // with no lock held; one that cannot start is the error, and nothing is
  // subscribed.
  platform::IoResult<OutboxRef> for_writer(const ConnWriterRef& writer);
  // Its outbox, or null.
  OutboxRef find(const ConnWriter* writer);

 private:
  std::mutex mu_;
  const OutboxLimits limits_;
  std::unordered_map<const ConnWriter*, std::weak_ptr<SubscriberOutbox>> outboxes_;
};

}  // namespace orv::daemon
