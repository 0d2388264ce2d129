#pragma once
// The session broker: a control endpoint, the table of hosted sessions and
// the effect journal. The accept loop gives every client connection a thread
// of its own; the connection checks the client's hello, then reads requests
// one after another and dispatches each by its kind.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "orv-daemon/broker/conn.hpp"
#include "orv-daemon/broker/effect.hpp"
#include "orv-daemon/broker/hosted.hpp"
#include "orv-daemon/protocol/transport.hpp"

namespace orv::daemon {

// The network host, when the broker was bound with one.
class NetHost;

// Session id to session; the map is unordered.
using SessionTable = platform::Guarded<std::unordered_map<std::uint64_t, HostedSession>>;

class SessionBroker {
 public:
  // bind_with_net without a network host.
  static IoResult<std::shared_ptr<SessionBroker>> bind(std::string_view endpoint,
                                                       const std::filesystem::path& journal);

  // Listens on the endpoint, then opens the journal (the listener closes
  // again when that fails). Gives the first error.
  static IoResult<std::shared_ptr<SessionBroker>> bind_with_net(std::string_view endpoint,
                                                                const std::filesystem::path& journal,
                                                                std::shared_ptr<NetHost> net_host);
  // The same with the journal already open: a program opens it before it
  // starts anything another broker on that journal would disturb.
  static IoResult<std::shared_ptr<SessionBroker>> bind_with_net(std::string_view endpoint,
                                                                std::shared_ptr<EffectJournal> journal,
                                                                std::shared_ptr<NetHost> net_host);

  // The accept loop: one thread per accepted connection, let go at once.
  // A connection whose thread cannot start is closed. Running short of
  // descriptors or memory while accepting is said once and retried after a
  // short pause; any other accept failure ends the loop with that error, and
  // running connections go on.
  static IoError serve(std::shared_ptr<SessionBroker> broker);

  // Ends the broker's accepting: serve() returns and the control socket file
  // is removed. Connections already accepted go on.
  void stop_listening() { listener_.stop(); }

  // Ends the broker for good: stops accepting as above, refuses every spawn
  // from then on, waits for the spawns under way, ends every hosted program
  // with all it started, and stops the network host (its endpoint closes
  // and its discovery entry goes). Returns once the programs have ended.
  // Connections already accepted see their sessions end.
  void stop();

  // A spawn under way, from before its program starts until its session is
  // in the table or the program has been ended again.
  class SpawnUnderWay {
   public:
    explicit SpawnUnderWay(SessionBroker& broker) : broker_(&broker) {}
    SpawnUnderWay(SpawnUnderWay&& other) noexcept : broker_(std::exchange(other.broker_, nullptr)) {}
    SpawnUnderWay& operator=(SpawnUnderWay&&) = delete;
    ~SpawnUnderWay();

   private:
    SessionBroker* broker_;
  };
  // Nothing once the stop has begun.
  std::optional<SpawnUnderWay> begin_spawn();

  // Fills the restart signal that "brain-restart" raises. It can be filled
  // once; gives false when it already was.
  bool install_restart_flag(std::shared_ptr<std::atomic<bool>> flag);
  std::shared_ptr<std::atomic<bool>> restart_flag() const;

  // Shared with every session's exit watcher, which removes its session.
  const std::shared_ptr<SessionTable> sessions;
  const std::shared_ptr<EffectJournal> effects;
  // The id the next spawn takes; ids are never reused.
  std::atomic<std::uint64_t> next_session_id{1};
  const std::size_t ring_capacity = RING_CAPACITY;
  const std::shared_ptr<NetHost> net_host;

 private:
  SessionBroker(ControlListener listener, std::shared_ptr<EffectJournal> effects, std::shared_ptr<NetHost> net_host);

  ControlListener listener_;
  mutable std::mutex restart_mutex_;  // guards restart_flag_ only
  std::shared_ptr<std::atomic<bool>> restart_flag_;
  // A leaf lock: guards stopping_ and spawns_under_way_.
  std::mutex spawns_mutex_;
  std::condition_variable spawns_done_;
  bool stopping_ = false;
  std::size_t spawns_under_way_ = 0;
};

// Serves one accepted connection until a frame cannot be read, then releases
// what it held in sessions and shuts the socket down. Gives the hello's
// error when the hello was refused.
IoResult<void> handle_control_connection(const std::shared_ptr<SessionBroker>& broker, ControlStream stream);

}  // namespace orv::daemon
