#include "orv-daemon/broker/hosted.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "orv-daemon/broker/broker.hpp"
#include "orv-daemon/protocol/msg.hpp"
#include "orv-daemon/broker/subscribe.hpp"
#include "orv-daemon/broker/threads.hpp"
#include "orv-daemon/broker/translation.hpp"
#include "orv-daemon/broker/wedge.hpp"
#include "orv-store/roster.hpp"

namespace orv::daemon {

namespace {

// How long the exit watcher waits for the "exit" notices before it removes
// the session anyway. Each notice is written on its own thread, so a
// subscriber that stopped reading delays nobody else's notice, and the
// session's removal only by this much.
constexpr std::chrono::seconds kExitNoticeGrace{2};

// Writes one frame to each connection at once, each on a thread of its own,
// and waits until all are written or the grace time has passed.
void notify_all(const std::vector<ConnWriterRef>& subscribers, const Frame& frame) {
  struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t left;
  };
  auto pending = std::make_shared<Pending>();
  pending->left = subscribers.size();
  for (const ConnWriterRef& sub : subscribers) {
    start_detached("exit-notice", [sub, frame, pending] {
      (void)sub->write_frame(frame);
      std::lock_guard lock(pending->mutex);
      if (--pending->left == 0) pending->done.notify_all();
    });
  }
  std::unique_lock lock(pending->mutex);
  pending->done.wait_for(lock, kExitNoticeGrace, [&] { return pending->left == 0; });
}

void exit_watcher(std::shared_ptr<term::Pty> pty, StateRef state, std::shared_ptr<SessionTable> table,
                  std::uint64_t session_id) {
  auto status = pty->wait();
  // The session leaves the table before anyone hears of its exit: a client
  // that got "exit" must not find it listed, nor have input taken for it.
  // The removed entry is let go outside the table lock, after the notices.
  std::unordered_map<std::uint64_t, HostedSession>::node_type removed;
  {
    auto locked = table->lock();
    removed = locked->extract(session_id);
  }
  if (!status) return;
  Frame frame = make_frame(to_envelope(ExitEvent{session_id, exit_code_from_status(status->code)}));
  std::vector<ConnWriterRef> subscribers;
  {
    auto locked = state->lock();
    subscribers = collect_subscribers(*locked);
  }
  // Straight onto each connection, not through the queues: "exit" may
  // overtake output still queued for a subscriber.
  notify_all(subscribers, frame);
}

}  // namespace

std::vector<ConnWriterRef> collect_subscribers(const SessionState& state) {
  std::vector<ConnWriterRef> out;
  out.reserve(state.viewers.size() + 1);
  if (state.controller) out.push_back(state.controller->writer);
  for (const auto& [id, viewer] : state.viewers) out.push_back(viewer.writer);
  return out;
}

void resize_and_broadcast(SessionState& state, std::uint16_t rows, std::uint16_t cols) {
  state.rows = rows;
  state.cols = cols;
  if (state.viewers.empty()) return;
  evict_viewers(state, offer_to_viewers(state, make_frame(size_envelope(state.session_id, rows, cols))));
}

void detach_connection(SessionState& state, const ConnWriter* conn) {
  if (is_controller(state, conn)) remove_controller(state);
  const std::size_t before = state.viewers.size();
  std::erase_if(state.viewers, [&](const auto& entry) { return entry.second.writer.get() == conn; });
  if (state.viewers.size() != before) persist_viewer_count(state);
}

HandlerResult<std::uint64_t> handle_spawn(SessionBroker& broker, const ConnWriterRef& conn, const Value& payload) {
  auto req = decode_payload<SpawnReq>(kinds::spawn, payload);
  if (!req) return std::unexpected(std::move(req.error()));

  const auto size = term::pty_size(req->rows, req->cols);
  auto started = term::build_pty_command(req->program, req->args, size, req->cwd, req->env);
  if (!started) return std::unexpected(fmt::format("spawn failed: {}", started.error().display()));
  std::shared_ptr<term::Pty> pty = std::move(*started);

  const std::uint64_t id = broker.next_session_id.fetch_add(1, std::memory_order_relaxed);
  const std::optional<std::uint32_t> pid = pty->pid();
  auto input = InputWriter::create(pty, req->endpoint);
  StateRef state = new_session_state(id, broker.ring_capacity, req->endpoint, req->rows, req->cols);
  {
    auto locked = state->lock();
    attach_controller(*locked, conn, std::nullopt, 0);
  }
  auto reader = term::start_pty_reader(*pty, output_sink(state), output_idle(state));
  if (!reader) return std::unexpected(fmt::format("drain failed: {}", reader.error().display()));

  // A translation program that cannot be started leaves the session
  // without injection; the spawn goes on.
  std::shared_ptr<InjectState> inject;
  if (req->translation_binary) {
    // Keys and held-back operator input wait for room rather than vanish:
    // the operator was told they were applied. Keys wait no longer than
    // their injection may take.
    inject = start_translation(
        req->endpoint,
        [input](std::span<const std::byte> b, std::chrono::steady_clock::time_point until) {
          auto queued = input->queue_waiting(b, until);
          return queued || queued.error() != InputWriter::Refusal::Full;
        },
        *req->translation_binary, store::local_machine_label(),
        [input](std::span<const std::byte> b) { (void)queue_input(*input, b); });
  }

  // The session enters the table before its exit watcher starts, so that a
  // program that ends at once is removed again instead of staying listed.
  {
    auto table = broker.sessions->lock();
    table->insert_or_assign(id, HostedSession{req->endpoint, pty, input, std::move(*reader), state, inject});
  }
  start_detached("exit-watcher", [pty, state, table = broker.sessions, id] { exit_watcher(pty, state, table, id); });

  send_event(*conn, to_envelope(Spawned{id, pid}));
  return id;
}

HandlerResult<> handle_kill(SessionBroker& broker, const Value& payload) {
  auto req = decode_payload<KillReq>(kinds::kill, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  auto table = broker.sessions->lock();
  auto it = table->find(req->session_id);
  if (it == table->end()) return std::unexpected(no_such_session(req->session_id));
  it->second.pty->kill();
  return {};
}

HandlerResult<> handle_resize(SessionBroker& broker, const ConnWriterRef& conn, const Value& payload) {
  auto req = decode_payload<ResizeReq>(kinds::resize, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  std::shared_ptr<term::Pty> pty;
  StateRef state;
  {
    auto table = broker.sessions->lock();
    auto it = table->find(req->session_id);
    if (it == table->end()) return std::unexpected(no_such_session(req->session_id));
    pty = it->second.pty;
    state = it->second.state;
  }
  bool controls = false;
  {
    auto locked = state->lock();
    controls = is_controller(*locked, conn.get());
  }
  if (!controls) return std::unexpected(std::string(RESIZE_CONTROLLER_ONLY));
  if (auto ok = pty->resize(term::pty_size(req->rows, req->cols)); !ok) {
    return std::unexpected(fmt::format("resize failed: {}", ok.error().display()));
  }
  auto locked = state->lock();
  resize_and_broadcast(*locked, req->rows, req->cols);
  return {};
}

HandlerResult<> handle_unsubscribe(SessionBroker& broker, const ConnWriterRef& conn, const Value& payload) {
  auto req = decode_payload<UnsubscribeReq>(kinds::unsubscribe, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  StateRef state;
  {
    auto table = broker.sessions->lock();
    auto it = table->find(req->session_id);
    if (it == table->end()) {
      diag("DBG unsubscribe: no session {}", req->session_id);
      return {};
    }
    state = it->second.state;
  }
  auto locked = state->lock();
  detach_connection(*locked, conn.get());
  return {};
}

void handle_brain_restart(SessionBroker& broker, ConnWriter& conn) {
  bool honored = false;
  if (auto flag = broker.restart_flag()) {
    flag->store(true, std::memory_order_seq_cst);
    honored = true;
  }
  send_event(conn, to_envelope(BrainRestarted{honored}));
}

}  // namespace orv::daemon
