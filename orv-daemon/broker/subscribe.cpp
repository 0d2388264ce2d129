/*
 * Gives a subscribing client its place on a session, as controller or viewer, and streams the
 * session's output to it from a thread of its own. The handler starts a parked thread, finds the
 * session in the broker's table and, under that session's lock, settles the role, takes the replay
 * from the log and registers a new bounded queue. The thread then writes the replay and after it
 * whatever the queue delivers, until a write fails or the queue ends. A controller's writer also
 * shares a generation counter with the session, which tells it that it has been replaced, and the
 * resume point, which it moves as output goes out.
 */
#include "orv-daemon/broker/subscribe.hpp"

#include <chrono>
#include <vector>

#include "orv-daemon/broker/broker.hpp"
#include "orv-daemon/broker/threads.hpp"
#include "orv-daemon/broker/wedge.hpp"

namespace orv::daemon {

namespace {

using Clock = std::chrono::steady_clock;

// The most queued frames a subscriber's writer sends in one write.
constexpr std::size_t kWriteBatch = 64;

// Runs without the session's lock, so it touches the session only through the two shared atomics.
// During the replay the resume point may jump forward; in the live part it moves one step at a
// time.
void controller_writer(const ConnWriterRef& conn, const std::vector<OutputEntry>& replay,
                       platform::Receiver<ControllerItem> queue,
                       const std::shared_ptr<std::atomic<std::uint64_t>>& delivered,
                       const std::shared_ptr<std::atomic<std::uint64_t>>& generation, std::uint64_t mine) {
  for (const OutputEntry& e : replay) {
    // Tested under the connection's lock: once a newer controller is
    // attached, this one writes no further replay frame.
    auto written =
        conn->write_frame_if(*e.frame, [&] { return generation->load(std::memory_order_acquire) == mine; });
    // Ends both when the write failed and when it was skipped because the generation had moved on.
    // Either way this entry is not counted as delivered.
    if (!written || !*written) return;
    raise_delivered_seq(*delivered, e.seq);
  }
  // What has queued up meanwhile goes out in one write.
  std::vector<ControllerItem> batch;
  std::vector<Frame> frames;
  std::vector<std::span<const std::byte>> pieces;
  while (queue.recv_batch(batch, kWriteBatch) > 0) {
    for (const ControllerItem& item : batch) frames.push_back(item.frame);
    // The resume point moves only after the whole batch is written, so a failed write leaves it in
    // front of the batch.
    if (!conn->write_frames(frames, pieces)) return;
    for (const ControllerItem& item : batch) {
      // Items without a sequence number are written like the others but leave the resume point
      // alone.
      if (!item.seq) continue;
      // Live output moves the resume point only while it arrives without a
      // gap: a chunk lost to a full queue stops it there.
      std::uint64_t expected = *item.seq;
      // With the resume point at 5, item 5 moves it to 6. If item 6 was lost, item 7 finds 6 where
      // it expects 7, the exchange fails and the point stays at 6. The result is ignored because
      // staying put is the wanted outcome.
      delivered->compare_exchange_strong(expected, expected + 1, std::memory_order_acq_rel,
                                         std::memory_order_acquire);
    }
    batch.clear();
    // The loop above appends to this list, so without the clear the next write would repeat the
    // frames just sent.
    frames.clear();
  }
}

// Needs no generation check and keeps no resume point: a viewer's progress is not recorded, and a
// new viewer does not replace another.
void viewer_writer(const ConnWriterRef& conn, std::uint64_t session_id, const std::vector<Frame>& replay,
                   platform::Receiver<Frame> queue, const std::shared_ptr<std::atomic<bool>>& evicted) {
  for (const Frame& f : replay) {
    if (!conn->write_frame(f)) return;
  }
  std::vector<Frame> batch;
  std::vector<std::span<const std::byte>> pieces;
  while (queue.recv_batch(batch, kWriteBatch) > 0) {
    if (!conn->write_frames(batch, pieces)) return;
    batch.clear();
  }
  // Reached only after the queue has ended, so the notice follows the last queued frame. The flag
  // has to be set before the queue is closed, or this load can miss it.
  if (evicted->load(std::memory_order_acquire)) {
    (void)conn->write_frame(make_frame(viewer_evicted_envelope(session_id)));
  }
}

}  // namespace

void raise_delivered_seq(std::atomic<std::uint64_t>& delivered, std::uint64_t seq) {
  // The largest number has no successor: seq + 1 would wrap to 0 and the loop below would do
  // nothing.
  if (seq == UINT64_MAX) platform::stop_thread("resume point overflow");
  std::uint64_t current = delivered.load(std::memory_order_acquire);
  // A failed exchange reloads `current`, so the loop ends once another thread has raised the point
  // far enough. With the point at 10, seq 7 changes nothing and seq 12 makes it 13.
  while (current < seq + 1) {
    if (delivered.compare_exchange_weak(current, seq + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return;
    }
  }
}

void attach_controller(SessionState& state, const ConnWriterRef& conn, std::optional<std::string> by,
                       std::uint64_t from_seq, ParkedThread& writer) {
  // Tested before the present controller is let go. A counter that wrapped could match the number
  // of an old writer again.
  if (state.controller_generation->load(std::memory_order_acquire) == UINT64_MAX) {
    platform::stop_thread("controller generation overflow");
  }
  // Letting go of the present controller closes its queue: its writer
  // writes what is queued and ends, or ends at once while still replaying.
  state.controller.reset();
  // fetch_add returns the old value, hence the + 1. Going from 4 to 5 makes a writer that is still
  // replaying as 4 stop at its next frame.
  const std::uint64_t mine = state.controller_generation->fetch_add(1, std::memory_order_acq_rel) + 1;

  auto [tx, rx] = platform::bounded_channel<ControllerItem>(CONTROLLER_QUEUE);
  // The replay is taken here, while the caller holds the session's lock. The lambda holds no
  // reference to `state`, because it runs on after that lock is released.
  writer.hand([conn, replay = state.log.replay_from(from_seq), rx = std::move(rx), delivered = state.delivered_seq,
               generation = state.controller_generation, mine]() mutable {
    controller_writer(conn, replay, std::move(rx), delivered, generation, mine);
  });
  state.controller = ControllerSlot{std::move(tx), std::move(by), Clock::now(), conn};
  persist_driven_by(state);
}

void attach_viewer(SessionState& state, const ConnWriterRef& conn, std::uint64_t from_seq, ParkedThread& writer) {
  // emplace below would leave an existing entry in place, so an id must not come round again after
  // a wrap to 0.
  if (state.next_viewer_id == UINT64_MAX) platform::stop_thread("viewer id overflow");
  const std::uint64_t id = state.next_viewer_id++;

  std::vector<Frame> replay;
  auto kept = state.log.replay_from(from_seq);
  replay.reserve(kept.size() + 1);
  replay.push_back(make_frame(size_envelope(state.session_id, state.rows, state.cols)));
  for (auto& e : kept) replay.push_back(std::move(e.frame));

  auto [tx, rx] = platform::bounded_channel<Frame>(VIEWER_QUEUE);
  // Shared by the writer and the viewer's slot, so that code holding the slot can tell the writer
  // why its queue ended.
  auto evicted = std::make_shared<std::atomic<bool>>(false);
  writer.hand([conn, sid = state.session_id, replay = std::move(replay), rx = std::move(rx), evicted]() mutable {
    viewer_writer(conn, sid, replay, std::move(rx), evicted);
  });
  state.viewers.emplace(id, ViewerSlot{std::move(tx), conn, std::move(evicted)});
}

std::expected<ParkedThread, std::string> start_subscriber_writer() {
  return ParkedThread::start("subscriber-writer");
}

Frame displaced_notice(std::uint64_t session_id, AttachIntent intent, const std::optional<std::string>& by) {
  if (intent != AttachIntent::Take || !by) return nullptr;
  return make_frame(displaced_envelope(session_id, *by));
}

// With "a" in control, "a" asking again gets its place back, "b" with Take replaces it, "b"
// without Take is told who is in control, and a request without a name becomes a viewer. An
// explicit viewer request is settled before any of this.
SubscribeOutcome attach_subscriber(SessionState& state, const ConnWriterRef& conn, std::uint64_t from_seq,
                                   AttachIntent intent, const std::optional<std::string>& by, ParkedThread& writer,
                                   const Frame& displaced) {
  if (intent == AttachIntent::Viewer) {
    if (state.viewers.size() >= MAX_VIEWERS) return SubscribeOutcome::busy_controlled(std::string(VIEWER_CAP_REACHED));
    attach_viewer(state, conn, from_seq, writer);
    persist_viewer_count(state);
    return SubscribeOutcome::viewer();
  }
  // The names are compared as optionals, so a nameless request also replaces a nameless
  // controller.
  if (!state.controller || state.controller->by == by) {
    attach_controller(state, conn, by, from_seq, writer);
    return SubscribeOutcome::controller();
  }
  // The controller has a name here, since two nameless ones matched above.
  if (!by) {
    attach_viewer(state, conn, from_seq, writer);
    persist_viewer_count(state);
    return SubscribeOutcome::viewer();
  }
  // A named request replaces a nameless controller whatever its intent, and no displaced notice is
  // sent.
  if (!state.controller->by) {
    attach_controller(state, conn, by, from_seq, writer);
    return SubscribeOutcome::controller();
  }
  // `by` is set at this point, so the notice built for a take is not null. It must be sent before
  // attach_controller, which drops the old sender.
  if (intent == AttachIntent::Take) {
    // The old controller hears who took over after what is already queued
    // for it; when its queue is full or closed the notice is lost.
    (void)state.controller->sender.try_send(ControllerItem::event(displaced));
    attach_controller(state, conn, by, from_seq, writer);
    return SubscribeOutcome::took_control();
  }
  // The name can be read without a test, because a nameless controller was dealt with above.
  return SubscribeOutcome::busy_controlled(*state.controller->by);
}

HandlerResult<std::uint64_t> handle_subscribe(SessionBroker& broker, const ConnWriterRef& conn,
                                              const proto::json::Value& payload) {
  auto req = decode_payload<SubscribeReq>("subscribe", payload);
  if (!req) return std::unexpected(std::move(req.error()));
  if (req->by) {
    if (auto ok = check_repeated_text(kinds::subscribe, "by", *req->by); !ok) return std::unexpected(ok.error());
  }
  const bool trace = wedge_trace_enabled();

  // Started before any lock is taken; it learns under the session's lock
  // whose writer it is, or ends when the subscribe attaches nothing.
  auto writer = start_subscriber_writer();
  if (!writer) return std::unexpected(fmt::format("{}: {}", SUBSCRIBER_THREAD_FAILED, writer.error()));
  const Frame displaced = displaced_notice(req->session_id, req->intent, req->by);

  // The table's lock covers only the lookup and is released before the session's lock is
  // requested, so waiting for a busy session does not keep the table locked.
  StateRef state;
  {
    auto before = Clock::now();
    auto table = broker.sessions->lock();
    if (trace) {
      diag("WEDGE_TRACE subscribe sid={} sessions_lock_wait_us={}", req->session_id,
           micros_between(before, Clock::now()));
    }
    auto it = table->find(req->session_id);
    if (it == table->end()) return std::unexpected(no_such_session(req->session_id));
    state = it->second.state;
  }

  auto before = Clock::now();
  Clock::time_point held;
  SubscribeOutcome outcome;
  {
    auto locked = state->lock();
    held = Clock::now();
    outcome = attach_subscriber(*locked, conn, req->from_seq, req->intent, req->by, *writer, displaced);
  }
  if (trace) {
    diag("WEDGE_TRACE subscribe sid={} log_lock_wait_us={} resolve_us={} drain_appends_so_far={}", req->session_id,
         micros_between(before, held), micros_between(held, Clock::now()), drain_appends());
  }

  auto reply_start = Clock::now();
  // Sent after the session's lock is released. The writer may already be at work, so replay frames
  // can reach the client ahead of this reply.
  send_event(*conn, subscribed_envelope(req->session_id, outcome));
  if (trace) {
    diag("WEDGE_TRACE subscribe sid={} reply_send_us={}", req->session_id, micros_between(reply_start, Clock::now()));
  }
  return req->session_id;
}

}  // namespace orv::daemon
