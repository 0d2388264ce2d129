#pragma once
// Net streams of the network host: bidirectional byte streams on registered
// peer connections (QUIC) or, on the host's loopback entry, in-process
// pipes. Each stream has a reader task that logs what the peer sends and
// forwards it to the stream's subscriber, and a sending half that the
// broker's clients write to, one send at a time.
//
// Streams stay in the table for the host's life, also after their
// connection closed: they are still listed, and their logs replayed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "orv-daemon/broker/conn.hpp"
#include "orv-daemon/protocol/msg.hpp"
#include "orv-daemon/net/netlog.hpp"
#include "orv-daemon/net/netpipe.hpp"
#include "orv-net/net/endpoint.hpp"
#include "orv-platform/io.hpp"
#include "orv-platform/thread.hpp"

namespace orv::daemon {

using platform::IoError;
using platform::IoResult;

// How many bytes a stream reader takes at a time, and how many a loopback
// pipe buffers each way.
inline constexpr std::size_t NET_STREAM_READ_MAX = 65'536;
inline constexpr std::size_t LOOPBACK_PIPE_CAPACITY = 65'536;

using StreamSendHalf = std::variant<net::SendStream, PipeWriter>;
using StreamRecvHalf = std::variant<net::RecvStream, PipeReader>;

// An asynchronous lock: a waiting sender holds no thread, and its wait can
// be cancelled.
class AsyncLock {
 public:
  explicit AsyncLock(asio::any_io_executor ex) : slot_(std::move(ex), 1) {}
  // False when the wait was cancelled; the lock is then not held.
  asio::awaitable<bool> acquire();
  void release();

 private:
  // Holding the lock is having a value in the channel's one-value buffer.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> slot_;
};

// Set by whoever makes room for a stream's reader; one pending wake-up is
// enough. Closed when the host stops, so that a waiting reader ends.
using RoomSignal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

struct StreamEntry {
  StreamEntry(std::string remote, std::shared_ptr<LockedStreamLog> l, std::shared_ptr<RoomSignal> w, std::uint64_t conn,
              asio::any_io_executor ex, StreamSendHalf half, bool local)
      : remote_id_hex(std::move(remote)),
        log(std::move(l)),
        room(std::move(w)),
        conn_id(conn),
        send_lock(std::move(ex)),
        send(std::move(half)),
        initiated_locally(local) {}

  std::string remote_id_hex;
  std::shared_ptr<LockedStreamLog> log;  // shared with the stream's reader
  std::shared_ptr<RoomSignal> room;      // the reader's wake-up
  std::uint64_t conn_id;
  AsyncLock send_lock;  // held across the peer write
  StreamSendHalf send;  // used only with send_lock held
  // Why sends on the stream fail from now on; used only with send_lock held.
  std::optional<std::string> abandoned;
  bool initiated_locally;
};

using StreamRef = std::shared_ptr<StreamEntry>;

// The host's running tasks, each on a strand of its own, counted so that a
// stopping host can wait for them. A task that stops (a poisoned lock)
// reports on standard error like a stopped thread.
class HostTasks : public std::enable_shared_from_this<HostTasks> {
 public:
  explicit HostTasks(asio::any_io_executor ex) : executor_(std::move(ex)) {}
  const asio::any_io_executor& executor() const { return executor_; }
  void spawn(asio::awaitable<void> task, std::string name);
  // False when some task still runs after `patience`.
  bool wait_idle(std::chrono::milliseconds patience);

 private:
  asio::any_io_executor executor_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

struct StreamTable {
  StreamTable(std::shared_ptr<HostTasks> t, std::size_t capacity, std::shared_ptr<LogBudget> b, std::uint64_t first_id)
      : tasks(std::move(t)), next_stream_id(first_id), log_capacity(capacity), budget(std::move(b)) {}

  std::shared_ptr<HostTasks> tasks;  // the readers run there
  std::atomic<std::uint64_t> next_stream_id;
  const std::size_t log_capacity;
  const std::shared_ptr<LogBudget> budget;
  platform::Guarded<std::unordered_map<std::uint64_t, StreamRef>> entries{"net stream table lock poisoned"};
};

// The code of the reset that ends a peer stream after a send on it was
// given up (its bound passed): the peer gets every byte queued before that
// send, then the reset; none of the send's bytes that were still waiting.
inline constexpr std::uint64_t STREAM_SEND_ABANDONED_CODE = 2;
// "stream {} was reset: an earlier send on it failed before all its bytes
// were taken", for every send that follows on that stream.
std::string stream_abandoned_text(std::uint64_t stream_id);

// "no such conn {}" / "no such stream {}", of the kind not-found.
IoError no_such_conn(std::uint64_t conn_id);
IoError no_such_stream(std::uint64_t stream_id);

// Enters the stream under a new id and starts its reader.
std::uint64_t attach_stream(const std::shared_ptr<StreamTable>& table, std::uint64_t conn_id,
                            std::string_view remote_id_hex, StreamSendHalf send, StreamRecvHalf recv,
                            bool initiated_locally);

// Attaches every stream the peer opens on the connection, until it closes.
asio::awaitable<void> accept_streams_task(net::Connection conn, std::shared_ptr<StreamTable> table,
                                          std::uint64_t conn_id, std::string remote_id_hex);

// Opens a stream on the connection and attaches it as initiated here.
asio::awaitable<IoResult<std::uint64_t>> net_stream_open_task(net::Connection conn, std::shared_ptr<StreamTable> table,
                                                             std::uint64_t conn_id, std::string remote_id_hex);

// Two streams joined by in-process pipes: the far end (not initiated
// here) first, then the near end, whose id is returned.
std::uint64_t loopback_stream_open(const std::shared_ptr<StreamTable>& table, std::uint64_t conn_id,
                                   std::string_view remote_id_hex);

IoResult<StreamRef> find_stream(StreamTable& table, std::uint64_t stream_id);

// Writes the bytes, then finishes the sending direction when asked; one
// send at a time per stream. A send cancelled before the peer stream took
// all its bytes takes back those still waiting, resets the stream after
// what was queued before it and fails with operation_cancelled(); later
// sends on the stream fail with stream_abandoned_text().
asio::awaitable<IoResult<void>> net_stream_send_task(StreamRef stream, std::uint64_t stream_id,
                                                     std::vector<std::byte> bytes, bool finish);

std::vector<NetStreamInfo> list_streams(StreamTable& table);

// Makes `outbox` the stream's subscriber and queues the replay of its log
// from `from_seq` on, before returning.
IoResult<void> subscribe_stream(StreamTable& table, std::uint64_t stream_id, OutboxRef outbox,
                                std::uint64_t from_seq);

// Clears the stream's subscriber when it is this very writer.
void detach_control_conn(StreamTable& table, std::uint64_t stream_id, const ConnWriter* writer);

// Makes room in the host's bound for peers' streams once a stream's window
// came short of it: lets go of chunks the logs keep for replays that a
// subscriber has seen, those of finished streams first, oldest stream
// first, until `peers` is used to 15/16 at most. The streams stay listed,
// and a replay starts at the oldest chunk kept.
void let_go_kept_chunks(StreamTable& table, const net::RecvBudget& peers);

// Shuts down the sending half of every loopback stream and wakes every
// reader waiting for room, so that the readers end; for a host that stops.
void shut_down_pipes(StreamTable& table);

// True once the running coroutine was asked to stop; work that outlived its
// bound then gives up with operation_cancelled().
asio::awaitable<bool> stop_requested();

}  // namespace orv::daemon
