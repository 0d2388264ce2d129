#include "orv-daemon/broker/broker.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "orv-daemon/broker/endpoint_input.hpp"
#include "orv-daemon/broker/input.hpp"
#include "orv-daemon/protocol/msg.hpp"
#include "orv-daemon/net/nethost.hpp"
#include "orv-daemon/net/netreq.hpp"
#include "orv-daemon/broker/subscribe.hpp"
#include "orv-daemon/broker/threads.hpp"
#include "orv-daemon/broker/wedge.hpp"

namespace orv::daemon {

namespace {

constexpr std::string_view kTablePoisoned = "session table lock poisoned";

// How long the accept loop waits before it tries again after running short
// of descriptors or memory.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);

// Threads that end programs beside the stopping one.
constexpr std::size_t kStopHelpers = 7;

bool accept_may_recover(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EAGAIN;
}

// What one connection keeps while it is served.
struct Connection {
  std::shared_ptr<SessionBroker> broker;
  ConnWriterRef conn;
  // Sessions spawned or subscribed here; repeats allowed.
  std::vector<std::uint64_t> attached;
  std::vector<std::uint64_t> net_streams;
  bool presence_subscribed = false;
};

void answer_sessions(SessionBroker& broker, ConnWriter& conn) {
  struct Taken {
    std::uint64_t id;
    std::string endpoint;
    StateRef state;
  };
  std::vector<Taken> taken;
  {
    auto table = broker.sessions->lock();
    taken.reserve(table->size());
    for (const auto& [id, session] : *table) taken.push_back({id, session.endpoint, session.state});
  }
  // One session state at a time, with the table let go.
  SessionsReply reply;
  reply.sessions.reserve(taken.size());
  for (auto& t : taken) {
    auto state = t.state->lock();
    reply.sessions.push_back(SessionInfo{t.id, std::move(t.endpoint), resume_point(*state), controller_by(*state)});
  }
  send_event(conn, to_envelope(reply));
}

using Route = HandlerResult<> (*)(Connection&, const Value&);

// Records the id a successful handler gave.
HandlerResult<> record_id(HandlerResult<std::uint64_t> id, std::vector<std::uint64_t>& records) {
  if (!id) return std::unexpected(std::move(id.error()));
  records.push_back(*id);
  return {};
}

// The request kinds in the order they are matched.
constexpr std::array<std::pair<std::string_view, Route>, 18> kRoutes{{
    {kinds::spawn,
     [](Connection& c, const Value& p) { return record_id(handle_spawn(*c.broker, c.conn, p), c.attached); }},
    {kinds::subscribe,
     [](Connection& c, const Value& p) { return record_id(handle_subscribe(*c.broker, c.conn, p), c.attached); }},
    {kinds::unsubscribe, [](Connection& c, const Value& p) { return handle_unsubscribe(*c.broker, c.conn, p); }},
    {kinds::input, [](Connection& c, const Value& p) { return handle_input(*c.broker, c.conn, p); }},
    {kinds::resize, [](Connection& c, const Value& p) { return handle_resize(*c.broker, c.conn, p); }},
    {kinds::kill, [](Connection& c, const Value& p) { return handle_kill(*c.broker, p); }},
    {kinds::net_status,
     [](Connection& c, const Value&) -> HandlerResult<> {
       handle_net_status(*c.broker, *c.conn);
       return {};
     }},
    {kinds::net_dial, [](Connection& c, const Value& p) { return handle_net_dial(*c.broker, c.conn, p); }},
    {kinds::net_dial_loopback, [](Connection& c, const Value&) { return handle_net_dial_loopback(*c.broker, c.conn); }},
    {kinds::pair_join, [](Connection& c, const Value& p) { return handle_pair_join(*c.broker, c.conn, p); }},
    {kinds::net_stream_open, [](Connection& c, const Value& p) { return handle_net_stream_open(*c.broker, c.conn, p); }},
    {kinds::net_stream_send, [](Connection& c, const Value& p) { return handle_net_stream_send(*c.broker, c.conn, p); }},
    {kinds::net_streams, [](Connection& c, const Value&) { return handle_net_streams(*c.broker, c.conn); }},
    {kinds::sessions,
     [](Connection& c, const Value&) -> HandlerResult<> {
       answer_sessions(*c.broker, *c.conn);
       return {};
     }},
    {kinds::endpoint_input, [](Connection& c, const Value& p) { return handle_endpoint_input(*c.broker, c.conn, p); }},
    {kinds::net_stream_subscribe,
     [](Connection& c, const Value& p) {
       return record_id(handle_net_stream_subscribe(*c.broker, c.conn, p), c.net_streams);
     }},
    {kinds::net_presence_subscribe,
     [](Connection& c, const Value& p) -> HandlerResult<> {
       auto ok = handle_net_presence_subscribe(*c.broker, c.conn, p);
       if (!ok) return ok;
       c.presence_subscribed = true;
       return {};
     }},
    {kinds::brain_restart,
     [](Connection& c, const Value&) -> HandlerResult<> {
       handle_brain_restart(*c.broker, *c.conn);
       return {};
     }},
}};

void dispatch(Connection& c, const Envelope& env) {
  for (const auto& [kind, route] : kRoutes) {
    if (env.kind != kind) continue;
    if (auto r = route(c, env.payload); !r) send_error_event(*c.conn, r.error());
    return;
  }
  send_error_event(*c.conn, fmt::format("unknown command kind {}", env.kind));
}

// Releases what the closing connection holds in sessions, and its network
// subscriptions.
void clean_up(Connection& c) {
  {
    auto table = c.broker->sessions->lock();
    for (std::uint64_t id : c.attached) {
      auto it = table->find(id);
      if (it == table->end()) continue;
      auto state = it->second.state->lock();
      detach_connection(*state, c.conn.get());
    }
  }
  release_net_subscriptions(*c.broker, c.conn, c.net_streams, c.presence_subscribed);
}

bool trace_conn_read(std::string_view kind) {
  return kind == kinds::subscribe || kind == kinds::net_stream_subscribe || kind == kinds::endpoint_input;
}

// Ends every program, a few at a time: each end scans for the program's
// tree and waits for it, and a broker stopping with many sessions has to be
// done in a moment. A helper that cannot start leaves its share to the
// caller's thread.
void end_programs(const std::vector<std::shared_ptr<term::Pty>>& programs) {
  std::atomic<std::size_t> next{0};
  auto end_some = [&] {
    for (std::size_t i = next++; i < programs.size(); i = next++) programs[i]->kill();
  };
  std::vector<std::thread> helpers;
  const std::size_t wanted = std::min<std::size_t>(kStopHelpers, programs.size() / 2);
  for (std::size_t i = 0; i < wanted; ++i) {
    try {
      helpers.push_back(platform::spawn_thread("stop-programs", end_some));
    } catch (const std::exception& e) {
      diag("broker: ending programs with fewer threads: {}", e.what());
      break;
    }
  }
  end_some();
  for (auto& t : helpers) t.join();
}

}  // namespace

SessionBroker::SessionBroker(ControlListener listener, std::shared_ptr<EffectJournal> journal,
                             std::shared_ptr<NetHost> host)
    : sessions(std::make_shared<SessionTable>(std::string(kTablePoisoned))),
      effects(std::move(journal)),
      net_host(std::move(host)),
      listener_(std::move(listener)) {}

IoResult<std::shared_ptr<SessionBroker>> SessionBroker::bind(std::string_view endpoint,
                                                             const std::filesystem::path& journal) {
  return bind_with_net(endpoint, journal, nullptr);
}

IoResult<std::shared_ptr<SessionBroker>> SessionBroker::bind_with_net(std::string_view endpoint,
                                                                      const std::filesystem::path& journal,
                                                                      std::shared_ptr<NetHost> net_host) {
  auto listener = listen_control(endpoint);
  if (!listener) return std::unexpected(listener.error());
  auto effects = EffectJournal::open(journal);
  if (!effects) return std::unexpected(effects.error());
  return std::shared_ptr<SessionBroker>(
      new SessionBroker(std::move(*listener), std::move(*effects), std::move(net_host)));
}

IoResult<std::shared_ptr<SessionBroker>> SessionBroker::bind_with_net(std::string_view endpoint,
                                                                      std::shared_ptr<EffectJournal> journal,
                                                                      std::shared_ptr<NetHost> net_host) {
  auto listener = listen_control(endpoint);
  if (!listener) return std::unexpected(listener.error());
  return std::shared_ptr<SessionBroker>(
      new SessionBroker(std::move(*listener), std::move(journal), std::move(net_host)));
}

IoError SessionBroker::serve(std::shared_ptr<SessionBroker> broker) {
  bool short_of_resources = false;
  for (;;) {
    // Interrupted and aborted accepts are retried by the listener itself.
    auto stream = broker->listener_.accept();
    if (!stream) {
      // Running out of descriptors or kernel memory passes once a
      // connection closes; the clients already served must not lose the
      // broker over it. Pending clients wait in the backlog meanwhile.
      if (!accept_may_recover(stream.error().os_code)) return stream.error();
      if (!short_of_resources) diag("broker: accept failed, retrying: {}", stream.error().message);
      short_of_resources = true;
      std::this_thread::sleep_for(kAcceptRetryDelay);
      continue;
    }
    short_of_resources = false;
    try {
      start_detached("control-connection", [broker, stream = std::move(*stream)]() mutable {
        (void)handle_control_connection(broker, std::move(stream));
      });
    } catch (const std::exception& e) {
      // The connection's thread could not start (no memory for its stack,
      // too many threads): the connection, owned by the body that never
      // ran, is closed already; everyone else is still served.
      diag("broker: connection closed, its thread could not start: {}", e.what());
    }
  }
}

void SessionBroker::stop() {
  stop_listening();
  {
    // From here on spawns are refused; those under way put their session
    // in the table (or end their program) before the programs are taken
    // below, so no program answered "spawned" is missed.
    std::unique_lock lock(spawns_mutex_);
    stopping_ = true;
    spawns_done_.wait(lock, [&] { return spawns_under_way_ == 0; });
  }
  std::vector<std::shared_ptr<term::Pty>> programs;
  {
    // The table only long enough to take the terminals: ending a program
    // waits for its whole tree, and its exit watcher needs the table.
    auto table = sessions->lock();
    programs.reserve(table->size());
    for (const auto& [id, session] : *table) programs.push_back(session.pty);
  }
  end_programs(programs);
  if (net_host) net_host->shutdown();
}

std::optional<SessionBroker::SpawnUnderWay> SessionBroker::begin_spawn() {
  std::lock_guard lock(spawns_mutex_);
  if (stopping_) return std::nullopt;
  ++spawns_under_way_;
  return SpawnUnderWay(*this);
}

SessionBroker::SpawnUnderWay::~SpawnUnderWay() {
  if (broker_ == nullptr) return;
  {
    std::lock_guard lock(broker_->spawns_mutex_);
    --broker_->spawns_under_way_;
  }
  broker_->spawns_done_.notify_all();
}

bool SessionBroker::install_restart_flag(std::shared_ptr<std::atomic<bool>> flag) {
  std::lock_guard lock(restart_mutex_);
  if (restart_flag_) return false;
  restart_flag_ = std::move(flag);
  return true;
}

std::shared_ptr<std::atomic<bool>> SessionBroker::restart_flag() const {
  std::lock_guard lock(restart_mutex_);
  return restart_flag_;
}

IoResult<void> handle_control_connection(const std::shared_ptr<SessionBroker>& broker, ControlStream stream) {
  auto [reader, writer] = stream.split();
  auto conn = std::make_shared<ConnWriter>(writer);
  // However the connection ends, its socket is shut down, so that writers
  // of its subscriptions blocked on it are released.
  struct ShutdownAtEnd {
    ConnWriter& conn;
    ~ShutdownAtEnd() { conn.shutdown(); }
  } shutdown_at_end{*conn};

  const bool trace = wedge_trace_enabled();
  if (trace) diag("WEDGE_TRACE conn_open drain_appends={}", drain_appends());
  if (auto hello = recv_hello(reader, Role::Brain); !hello) return std::unexpected(hello.error());
  if (trace) diag("WEDGE_TRACE conn_hello drain_appends={}", drain_appends());

  Connection c{broker, conn, {}, {}, false};
  for (;;) {
    auto env = read_envelope_frame(reader);
    if (!env) break;
    if (trace && trace_conn_read(env->kind)) {
      diag("WEDGE_TRACE conn_read kind={} drain_appends_at_read={}", env->kind, drain_appends());
    }
    dispatch(c, *env);
  }
  clean_up(c);
  return {};
}

}  // namespace orv::daemon
