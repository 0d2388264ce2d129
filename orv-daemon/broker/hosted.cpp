#include "orv-daemon/broker/hosted.hpp"

#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "orv-daemon/broker/broker.hpp"
#include "orv-daemon/protocol/msg.hpp"
#include "orv-daemon/broker/subscribe.hpp"
#include "orv-daemon/broker/threads.hpp"
#include "orv-daemon/broker/translation.hpp"
#include "orv-daemon/broker/wedge.hpp"
#include "orv-store/roster.hpp"

namespace orv::daemon {

namespace {

// How long the exit watcher waits, once the program has ended, for the
// terminal's output to end before it reports the end anyway: descendants
// that keep the terminal open may write on, and must not hold back "exit".
constexpr std::chrono::seconds kOutputEndGrace{2};

void exit_watcher(std::shared_ptr<term::Pty> pty, StateRef state, std::shared_ptr<SessionTable> table,
                  std::uint64_t session_id) {
  // The program stays uncollected until its session is over, so that its
  // session keeps its id and can be named, both by a kill meanwhile and by
  // the end below.
  auto status = pty->wait_ended();
  std::shared_ptr<OutputEnd> output_end = state->lock()->output_end;
  (void)output_end->wait_for(kOutputEndGrace);
  // The session is over: what is still in the terminal's session goes with
  // it, as programs attached to a closed console do, and the terminal is
  // hung up, so that the output reader ends (with the session's ring) even
  // while a process of a session of its own holds the terminal open. What
  // the ended processes wrote is still handed on before "exit".
  pty->end_session();
  pty->hang_up();
  (void)output_end->wait_for(kOutputEndGrace);
  // The session leaves the table before anyone hears of its exit: a client
  // that got "exit" must not find it listed, nor have input taken for it.
  // The removed entry is let go outside the table lock, after the notices.
  std::unordered_map<std::uint64_t, HostedSession>::node_type removed;
  {
    auto locked = table->lock();
    removed = locked->extract(session_id);
  }
  // The subscribers of this moment are let go of: each queue ends with
  // "exit" (when the wait succeeded), behind every chunk already queued, and
  // its writer writes all of it and ends. Nobody waits here for a
  // subscriber that does not read.
  std::optional<ControllerSlot> controller;
  std::unordered_map<std::uint64_t, ViewerSlot> viewers;
  {
    auto locked = state->lock();
    controller = std::exchange(locked->controller, std::nullopt);
    viewers = std::exchange(locked->viewers, {});
  }
  if (!status) return;
  Frame frame = make_frame(to_envelope(ExitEvent{session_id, exit_code_from_status(status->code)}));
  if (controller) (void)controller->sender.send_last(ControllerItem::event(frame));
  for (auto& [id, viewer] : viewers) (void)viewer.sender.send_last(frame);
}

// The error of a spawn whose program did not start. The system's words
// alone ("No such file or directory") do not say what was missing, so the
// program is named as the client gave it.
std::string spawn_failed(std::string_view program, const term::PtyError& e) {
  if (e.kind != term::PtyError::Spawn) return fmt::format("spawn failed: {}", e.display());
  return fmt::format("spawn failed: {}", term::PtyError::spawn(fmt::format("{}: {}", program, e.detail)).display());
}

// The error a spawn gets when one of the session's threads cannot start.
std::string no_thread_for_spawn(std::string_view what) {
  return fmt::format("{}: {}", SPAWN_THREAD_FAILED, what);
}

}  // namespace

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
  if (auto ok = check_repeated_text(kinds::spawn, "endpoint", req->endpoint); !ok) return std::unexpected(ok.error());

  // Counted until the session is in the table (or its program ended), so
  // that a stop either finds the session there or refuses the spawn.
  auto under_way = broker.begin_spawn();
  if (!under_way) return std::unexpected(std::string(SPAWN_REFUSED_STOPPING));

  const auto size = term::pty_size(req->rows, req->cols);
  auto started = term::build_pty_command(req->program, req->args, size, req->cwd, req->env);
  if (!started) return std::unexpected(spawn_failed(req->program, started.error()));
  std::shared_ptr<term::Pty> pty = std::move(*started);
  // Until the session is in the table, a spawn that fails ends the program
  // it started.
  struct KillUnlessKept {
    std::shared_ptr<term::Pty>& pty;
    bool kept = false;
    ~KillUnlessKept() {
      if (!kept) pty->kill();
    }
  } kill_unless_kept{pty};

  const std::uint64_t id = broker.next_session_id.fetch_add(1, std::memory_order_relaxed);
  const std::optional<std::uint32_t> pid = pty->pid();
  // The session's threads start before anything is shared and with no lock
  // held; the controller's writer and the exit watcher learn their work
  // later, under the locks that decide it.
  auto writer = start_subscriber_writer();
  if (!writer) return std::unexpected(no_thread_for_spawn(writer.error()));
  auto watcher = ParkedThread::start("exit-watcher");
  if (!watcher) return std::unexpected(no_thread_for_spawn(watcher.error()));
  std::shared_ptr<InputWriter> input;
  try {
    input = InputWriter::create(pty, req->endpoint);
  } catch (const std::system_error& e) {
    return std::unexpected(no_thread_for_spawn(e.what()));
  }
  StateRef state = new_session_state(id, broker.ring_capacity, req->endpoint, req->rows, req->cols);
  {
    auto locked = state->lock();
    attach_controller(*locked, conn, std::nullopt, 0, *writer);
  }
  std::expected<term::ReaderHandle, term::PtyError> reader;
  try {
    reader = term::start_pty_reader(*pty, output_sink(state), output_idle(state));
  } catch (const std::system_error& e) {
    return std::unexpected(no_thread_for_spawn(e.what()));
  }
  if (!reader) return std::unexpected(fmt::format("drain failed: {}", reader.error().display()));

  // A translation program that cannot be started leaves the session
  // without injection; the spawn goes on.
  std::shared_ptr<InjectState> inject;
  if (req->translation_binary) {
    try {
      inject = start_translation(req->endpoint, injection_input(input), *req->translation_binary,
                                 store::local_machine_label());
    } catch (const std::system_error& e) {
      diag("spawn: session {} runs without injection, a thread of its translation could not start: {}", id,
           e.what());
    }
  }

  // The session enters the table before its exit watcher is given its work,
  // so that a program that ends at once is removed again instead of staying
  // listed.
  {
    auto table = broker.sessions->lock();
    table->insert_or_assign(id, HostedSession{req->endpoint, pty, input, std::move(*reader), state, inject});
  }
  kill_unless_kept.kept = true;
  // A stop may take the programs now; the reply below may wait on a client
  // that does not read, which must not hold the stop up.
  under_way.reset();
  watcher->hand([pty, state, table = broker.sessions, id] { exit_watcher(pty, state, table, id); });

  send_event(*conn, to_envelope(Spawned{id, pid}));
  return id;
}

HandlerResult<> handle_kill(SessionBroker& broker, const Value& payload) {
  auto req = decode_payload<KillReq>(kinds::kill, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  std::shared_ptr<term::Pty> pty;
  {
    auto table = broker.sessions->lock();
    auto it = table->find(req->session_id);
    if (it == table->end()) return std::unexpected(no_such_session(req->session_id));
    pty = it->second.pty;
  }
  // With the table let go: finding and ending the program's tree looks at
  // every process of the machine and waits for the tree's end.
  pty->kill();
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
