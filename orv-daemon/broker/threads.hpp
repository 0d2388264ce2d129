#pragma once
// Threads of the broker that nobody joins.
//
// A thread the system cannot start fails only the request that wanted it.
// Every thread is therefore started before the request changes anything it
// could not undo, and never with a broker lock held: a start that fails
// inside a lock would leave that lock poisoned for everyone. Where what the
// thread is to do can only be decided under a lock (which subscriber it
// writes for, which session it watches), a parked thread is started first
// and given its work there.

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "orv-platform/thread.hpp"

namespace orv::daemon {

// Starts `body` on a thread of its own under the thread guard and lets go of
// it. The body may own move-only things (queue ends); it is destroyed when
// the thread ends, or at once when the thread cannot start, which throws
// std::system_error.
template <class F>
void start_detached(std::string name, F&& body) {
  auto owned = std::make_shared<std::decay_t<F>>(std::forward<F>(body));
  platform::spawn_thread(std::move(name), [owned]() mutable {
    auto run = std::move(owned);
    (*run)();
  }).detach();
}

// start_detached(), giving a thread that cannot start as the system's words.
template <class F>
[[nodiscard]] std::expected<void, std::string> try_start_detached(std::string name, F&& body) {
  try {
    start_detached(std::move(name), std::forward<F>(body));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const std::bad_alloc& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

// A thread that waits for its work. Given work with hand(), which neither
// waits nor fails, it runs it and ends; let go of without, it just ends.
class ParkedThread {
 public:
  using Work = std::move_only_function<void()>;

  static std::expected<ParkedThread, std::string> start(std::string name) {
    try {
      return start_or_throw(std::move(name));
    } catch (const std::system_error& e) {
      return std::unexpected(std::string(e.what()));
    } catch (const std::bad_alloc& e) {
      return std::unexpected(std::string(e.what()));
    }
  }

  // The same for callers that pass a thread that cannot start on as
  // start_detached() does: std::system_error.
  static ParkedThread start_or_throw(std::string name) {
    auto slot = std::make_shared<Slot>();
    start_detached(std::move(name), [slot] {
      std::optional<Work> work;
      {
        std::unique_lock lock(slot->mutex);  // guards work, let_go
        slot->ready.wait(lock, [&] { return slot->work.has_value() || slot->let_go; });
        work = std::move(slot->work);
      }
      if (work) (*work)();
    });
    return ParkedThread(std::move(slot));
  }

  ParkedThread(ParkedThread&&) noexcept = default;
  ParkedThread& operator=(ParkedThread&&) = delete;
  ~ParkedThread() { give(std::nullopt); }

  // Only the first hand() counts.
  void hand(Work work) { give(std::move(work)); }

 private:
  struct Slot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Work> work;
    bool let_go = false;
  };

  explicit ParkedThread(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

  void give(std::optional<Work> work) {
    if (!slot_) return;
    {
      std::lock_guard lock(slot_->mutex);  // guards work, let_go
      slot_->work = std::move(work);
      slot_->let_go = true;
    }
    slot_->ready.notify_one();
    slot_.reset();
  }

  std::shared_ptr<Slot> slot_;
};

}  // namespace orv::daemon
