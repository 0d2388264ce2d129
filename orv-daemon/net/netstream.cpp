/*
 * Runs the streams of network connections and of in-process loopback connections in one table.
 * Attaching a stream gives it an id, a log and a table entry, and starts a reader task that
 * appends incoming chunks to the log until the stream ends. Subscribers are served from the log,
 * while sends go straight to the stream's sending half, one at a time under its send lock. The
 * table and each log have separate locks; where both are held, the table's is taken first.
 */
#include "orv-daemon/net/netstream.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>

#include "orv-daemon/broker/wedge.hpp"

namespace orv::daemon {

using asio::use_awaitable;
using platform::IoErrorKind;

namespace {

// Keeps only the text, not the kind, so a caller that cares about the kind must look at it before
// converting, as `write_bytes` does for cancellation.
IoError from_conn_error(const net::ConnError& e) { return IoError::other(e.display()); }

// A chunk's frame is built with its stream's log locked: one too large for
// a frame would stop the reader and poison the log. 128 bytes hold the
// envelope around the base64 text, numbers of 20 digits included.
static_assert((NET_STREAM_READ_MAX + 2) / 3 * 4 + 128 <= MAX_FRAME_LEN);

// The next chunk, or nothing at the end of the stream or on a read error,
// which ends the stream the same way.
asio::awaitable<std::optional<std::vector<std::byte>>> read_next(StreamRecvHalf& recv) {
  if (auto* quic = std::get_if<net::RecvStream>(&recv)) {
    auto read = quic->read_chunk(NET_STREAM_READ_MAX, use_awaitable);
    auto r = co_await std::move(read);
    // An empty chunk counts as the end too, so the log is never handed one.
    if (r && !r->empty()) co_return std::move(*r);
  } else {
    auto read = std::get<PipeReader>(recv).read_some(NET_STREAM_READ_MAX, use_awaitable);
    auto r = co_await std::move(read);
    if (r && !r->empty()) co_return std::move(*r);
  }
  co_return std::nullopt;
}

// Returns once the log has room for another chunk. Until then nothing is
// read, and the stream's own flow control (or the pipe) holds its sender
// back; the connection's other streams go on.
asio::awaitable<void> wait_for_room(LockedStreamLog& log, RoomSignal& wake) {
  for (;;) {
    // The log is locked for the check alone and is free again before the wait. A wake that arrives
    // in between is kept in the signal's single slot, and an outdated one only leads to another
    // check.
    if (stream_has_room(*log.lock())) co_return;
    auto signalled = wake.async_receive(asio::experimental::as_tuple(use_awaitable));
    auto [ec, woken] = co_await std::move(signalled);
    if (ec) co_return;  // the host stops: the read that follows ends the reader
  }
}

// Owns the receiving half, which is dropped when the task ends; for a pipe, this makes the other
// end's writes fail. Room is awaited before each read, so at most one chunk is in hand without a
// place in the log.
asio::awaitable<void> stream_reader_task(StreamRecvHalf recv, std::shared_ptr<LockedStreamLog> log,
                                         std::shared_ptr<RoomSignal> wake) {
  for (;;) {
    auto room = wait_for_room(*log, *wake);
    co_await std::move(room);
    auto read = read_next(recv);
    auto chunk = co_await std::move(read);
    if (!chunk) break;
    append_stream_chunk(*log, std::move(*chunk));
  }
  mark_stream_eof(*log->lock());
}

asio::awaitable<IoResult<void>> write_bytes(StreamEntry& stream, std::uint64_t stream_id,
                                            std::vector<std::byte> bytes) {
  if (auto* quic = std::get_if<net::SendStream>(&stream.send)) {
    auto write = quic->write_or_withdraw(std::move(bytes), use_awaitable);
    auto r = co_await std::move(write);
    if (r) co_return IoResult<void>{};
    // Any other failure is passed on without marking the stream abandoned. Only a cancelled send
    // goes on to the reset below.
    if (r.error().kind != net::ConnErrorKind::Cancelled) co_return std::unexpected(from_conn_error(r.error()));
    // The send is given up: what of it the stream had not taken was taken
    // back. The peer cannot tell where the sends before it end, so rather
    // than have a retry follow a part of this one, the stream ends after
    // what is queued, with a reset.
    quic->reset_after_queued(STREAM_SEND_ABANDONED_CODE);
    // Later sends find this text and are refused with it. The field is written and read only with
    // the stream's send lock held.
    stream.abandoned = stream_abandoned_text(stream_id);
    co_return std::unexpected(operation_cancelled());
  }
  auto write = std::get<PipeWriter>(stream.send).write_all(std::move(bytes), use_awaitable);
  co_return co_await std::move(write);
}

IoResult<void> finish_sending(StreamSendHalf& send) {
  if (auto* quic = std::get_if<net::SendStream>(&send)) {
    if (auto r = quic->finish(); !r) return std::unexpected(from_conn_error(r.error()));
    return {};
  }
  // Shutting a pipe down has no failure to report, unlike finishing a network stream.
  std::get<PipeWriter>(send).shutdown();
  return {};
}

}  // namespace

// The lock is a channel: taking it means placing a value in `slot_`, which waits while the slot is
// full. False means that the wait ended without the lock, and then `release` must not be called.
asio::awaitable<bool> AsyncLock::acquire() {
  auto send = slot_.async_send(asio::error_code{}, true, asio::experimental::as_tuple(use_awaitable));
  auto [ec] = co_await std::move(send);
  co_return !ec;
}

// Takes the holder's value back out without waiting. Only the holder may call it, since otherwise
// it would free a lock held by someone else.
void AsyncLock::release() { slot_.try_receive([](asio::error_code, bool) {}); }

std::string stream_abandoned_text(std::uint64_t stream_id) {
  return fmt::format("stream {} was reset: an earlier send on it failed before all its bytes were taken", stream_id);
}

IoError no_such_conn(std::uint64_t conn_id) {
  return IoError{IoErrorKind::NotFound, fmt::format("no such conn {}", conn_id), 0};
}

IoError no_such_stream(std::uint64_t stream_id) {
  return IoError{IoErrorKind::NotFound, fmt::format("no such stream {}", stream_id), 0};
}

void HostTasks::spawn(asio::awaitable<void> task, std::string name) {
  {
    std::lock_guard lock(mu_);
    // Counted before the task is started, so `wait_idle` cannot see zero while a task is on its
    // way.
    ++running_;
  }
  // Each task gets a strand of its own, so tasks run independently of each other. The completion
  // handler holds a shared reference, which keeps the counter and its lock alive until the last
  // task has ended.
  asio::co_spawn(asio::make_strand(executor_), std::move(task),
                 [self = shared_from_this(), name = std::move(name)](std::exception_ptr failure) {
                   // The exception is rethrown inside `run_guarded` under the task's name. The
                   // count goes down after that, so an idle result means the failures were dealt
                   // with too.
                   if (failure) platform::run_guarded(name, [&] { std::rethrow_exception(failure); });
                   std::lock_guard lock(self->mu_);
                   if (--self->running_ == 0) self->idle_.notify_all();
                 });
}

// Blocks the calling thread. False means that tasks were still running when the patience ran out;
// they are not stopped by this.
bool HostTasks::wait_idle(std::chrono::milliseconds patience) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, patience, [&] { return running_ == 0; });
}

// Lets a task notice a cancellation that arrived when no operation was there to report it, such as
// just after an open or a lock wait had succeeded.
asio::awaitable<bool> stop_requested() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The order matters: the wake hook is in place before anyone else can reach the log, and the entry
// is in the table before the reader starts.
std::uint64_t attach_stream(const std::shared_ptr<StreamTable>& table, std::uint64_t conn_id,
                            std::string_view remote_id_hex, StreamSendHalf send, StreamRecvHalf recv,
                            bool initiated_locally) {
  // Relaxed order is enough, as the counter only has to give distinct ids.
  std::uint64_t id = table->next_stream_id.fetch_add(1, std::memory_order_relaxed);
  auto log = new_stream_log(id, table->log_capacity, table->budget);
  auto wake = std::make_shared<RoomSignal>(table->tasks->executor(), 1);
  // The weak reference keeps the log from holding the signal alive. When the slot already has a
  // wake in it, a further one is dropped, which loses nothing because the reader checks the log
  // again.
  log->lock()->wake = [signal = std::weak_ptr<RoomSignal>(wake)] {
    if (auto s = signal.lock()) s->try_send(asio::error_code{}, true);
  };
  auto entry = std::make_shared<StreamEntry>(std::string(remote_id_hex), log, wake, conn_id, table->tasks->executor(),
                                             std::move(send), initiated_locally);
  table->entries.lock()->emplace(id, std::move(entry));
  table->tasks->spawn(stream_reader_task(std::move(recv), std::move(log), std::move(wake)), "net-stream-reader");
  return id;
}

asio::awaitable<void> accept_streams_task(net::Connection conn, std::shared_ptr<StreamTable> table,
                                          std::uint64_t conn_id, std::string remote_id_hex) {
  for (;;) {
    auto accept = conn.accept_bi(use_awaitable);
    auto stream = co_await std::move(accept);
    // The first failed accept ends the task. Streams attached before that keep running with
    // readers of their own.
    if (!stream) co_return;
    attach_stream(table, conn_id, remote_id_hex, std::move(stream->send), std::move(stream->recv), false);
  }
}

asio::awaitable<IoResult<std::uint64_t>> net_stream_open_task(net::Connection conn, std::shared_ptr<StreamTable> table,
                                                             std::uint64_t conn_id, std::string remote_id_hex) {
  auto open = conn.open_bi(use_awaitable);
  auto stream = co_await std::move(open);
  if (!stream) co_return std::unexpected(from_conn_error(stream.error()));
  // An open that outlived its bound was already reported as failed: the
  // stream is dropped rather than attached behind the caller's back.
  auto stopping = stop_requested();
  if (co_await std::move(stopping)) co_return std::unexpected(operation_cancelled());
  co_return attach_stream(table, conn_id, remote_id_hex, std::move(stream->send), std::move(stream->recv), true);
}

// Both ends go into the same table under one connection id. The far end is attached first: if the
// next id is 7 and nothing else attaches meanwhile, it becomes 7 and the near end 8, which is
// returned. Bytes sent on 8 then appear in the log of 7, and the other way round.
std::uint64_t loopback_stream_open(const std::shared_ptr<StreamTable>& table, std::uint64_t conn_id,
                                   std::string_view remote_id_hex) {
  auto [near, far] = duplex_pipe(table->tasks->executor(), LOOPBACK_PIPE_CAPACITY);
  attach_stream(table, conn_id, remote_id_hex, std::move(far.writer), std::move(far.reader), false);
  return attach_stream(table, conn_id, remote_id_hex, std::move(near.writer), std::move(near.reader), true);
}

IoResult<StreamRef> find_stream(StreamTable& table, std::uint64_t stream_id) {
  auto entries = table.entries.lock();
  auto it = entries->find(stream_id);
  if (it == entries->end()) return std::unexpected(no_such_stream(stream_id));
  // The shared reference keeps the entry usable after the table's lock is released.
  return it->second;
}

asio::awaitable<IoResult<void>> net_stream_send_task(StreamRef stream, std::uint64_t stream_id,
                                                     std::vector<std::byte> bytes, bool finish) {
  auto acquire = stream->send_lock.acquire();
  if (!co_await std::move(acquire)) co_return std::unexpected(operation_cancelled());
  // Declared only once the lock is held, so each return from here on gives it back, and the failed
  // wait above does not.
  struct Release {
    AsyncLock& lock;
    ~Release() { lock.release(); }
  } release{stream->send_lock};
  // A send that waited out its bound behind another one writes nothing.
  auto stopping = stop_requested();
  if (co_await std::move(stopping)) co_return std::unexpected(operation_cancelled());
  if (stream->abandoned) co_return std::unexpected(IoError::other(*stream->abandoned));
  // With no bytes and `finish` set, the call only ends the stream. A failed write returns before
  // the finish, so the peer is not shown a regular end after a partial send.
  if (!bytes.empty()) {
    auto write = write_bytes(*stream, stream_id, std::move(bytes));
    auto written = co_await std::move(write);
    if (!written) co_return written;
  }
  if (finish) co_return finish_sending(stream->send);
  co_return IoResult<void>{};
}

std::vector<NetStreamInfo> list_streams(StreamTable& table) {
  std::vector<NetStreamInfo> out;
  auto entries = table.entries.lock();
  out.reserve(entries->size());
  for (const auto& [id, entry] : *entries) {
    // Takes a log's lock while holding the table's. Code that holds a log must therefore not ask
    // for the table, or the two could wait for each other forever.
    auto log = entry->log->lock();
    out.push_back(
        NetStreamInfo{id, entry->conn_id, entry->remote_id_hex, log->next_seq, log->finished, entry->initiated_locally});
  }
  return out;
}

// The table is held only long enough to find the log, so a long replay on one stream does not hold
// up requests for others. The shared pointer keeps the log alive in between.
IoResult<void> subscribe_stream(StreamTable& table, std::uint64_t stream_id, OutboxRef outbox,
                                std::uint64_t from_seq) {
  using Clock = std::chrono::steady_clock;
  const bool trace = wedge_trace_enabled();
  auto asked = Clock::now();
  std::shared_ptr<LockedStreamLog> log;
  std::uint64_t table_wait_us = 0;
  {
    auto entries = table.entries.lock();
    table_wait_us = micros_between(asked, Clock::now());
    auto it = entries->find(stream_id);
    if (it == entries->end()) return std::unexpected(no_such_stream(stream_id));
    log = it->second->log;
  }
  auto& counters = net_stream_counters();
  if (trace) {
    diag("WEDGE_TRACE subscribe_stream stream={} streams_lock_wait_us={} drain_appends={} stream_appends={}",
         stream_id, table_wait_us, drain_appends(), counters.stream_appends.load(std::memory_order_relaxed));
  }
  auto log_asked = Clock::now();
  std::uint64_t log_wait_us = 0;
  std::uint64_t attach_us = 0;
  {
    auto held = log->lock();
    auto attach_start = Clock::now();
    log_wait_us = micros_between(log_asked, attach_start);
    // Done under a single hold of the log's lock, so no chunk can slip in partway through the
    // replay.
    replay_stream_log(*held, std::move(outbox), from_seq);
    attach_us = micros_between(attach_start, Clock::now());
  }
  if (trace) {
    diag("WEDGE_TRACE subscribe_stream stream={} streamlog_log_lock_wait_us={} attach_us={} "
         "stream_append_wait_total_us={} stream_append_wait_max_us={}",
         stream_id, log_wait_us, attach_us, counters.stream_append_wait_total_us.load(std::memory_order_relaxed),
         counters.stream_append_wait_max_us.load(std::memory_order_relaxed));
  }
  return {};
}

void detach_control_conn(StreamTable& table, std::uint64_t stream_id, const ConnWriter* writer) {
  std::shared_ptr<LockedStreamLog> log;
  {
    auto entries = table.entries.lock();
    auto it = entries->find(stream_id);
    // A stream that is already gone has no subscriber left to remove, so this is not an error.
    if (it == entries->end()) return;
    log = it->second->log;
  }
  detach_stream_subscriber(*log->lock(), writer);
}

// Frees chunks until the use of the peers' budget is down to fifteen sixteenths of its limit. With
// a limit of 64 the target is 60: at 61 it starts work, at 60 it stops or does nothing.
void let_go_kept_chunks(StreamTable& table, const net::RecvBudget& peers) {
  const std::uint64_t target = peers.limit() - peers.limit() / 16;
  auto more = [&] { return peers.used() > target; };
  if (!more() || !table.budget->holds_seen()) return;
  // The logs are copied out so that the table is not locked while chunks are let go.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<LockedStreamLog>>> logs;
  {
    auto entries = table.entries.lock();
    logs.reserve(entries->size());
    for (const auto& [id, entry] : *entries) logs.emplace_back(id, entry->log);
  }
  std::ranges::sort(logs, {}, &std::pair<std::uint64_t, std::shared_ptr<LockedStreamLog>>::first);
  // Finished streams give up their chunks first, then running ones, each group from the lowest id,
  // which is the oldest stream. The budget is checked again before each log, and `more` is passed
  // on so that the work can stop within one.
  for (const bool finished : {true, false}) {
    for (auto& [id, log] : logs) {
      if (!more()) return;
      auto held = log->lock();
      if (held->finished == finished) let_go_seen_chunks(*held, more);
    }
  }
}

void shut_down_pipes(StreamTable& table) {
  auto entries = table.entries.lock();
  for (auto& [id, entry] : *entries) {
    // Closing the pipe writers lets the readers at the other ends meet the end of their streams.
    // Closing the room signal ends any wait in `wait_for_room`, so a reader held back by a full
    // log gets to that read. The entries stay in the table.
    if (auto* pipe = std::get_if<PipeWriter>(&entry->send)) pipe->shutdown();
    entry->room->close();
  }
}

}  // namespace orv::daemon
