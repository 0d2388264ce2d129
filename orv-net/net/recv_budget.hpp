#pragma once
// What a daemon holds for its peers' streams, counted against one bound:
// the flow-control window each stream was given (what its sender may still
// send before it is read) and whatever the application keeps of those bytes
// after reading them (a log kept for replays, say). Windows are given from
// it; bytes already received only move between the two, so they are taken
// whatever is used.
//
// Every stream a peer may open can be sent its first window whatever the
// budget holds; the streams a peer is allowed are therefore granted from
// the same bound, each for its first window, so that those windows too
// hold at most the limit together. What the streams hold in all thus stays
// under twice the limit.
//
// Safe from any thread. The callbacks only schedule work: they may run
// under the locks of whoever gives bytes back or comes short.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace orv::net {

class RecvBudget {
 public:
  explicit RecvBudget(std::uint64_t limit) : limit_(limit) {}
  RecvBudget(const RecvBudget&) = delete;
  RecvBudget& operator=(const RecvBudget&) = delete;

  std::uint64_t limit() const { return limit_; }
  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  bool over() const { return used() > limit_; }

  // Takes as many of `want` bytes as fit under the limit; when that is not
  // all of them, remembers that someone waits and asks for room.
  std::uint64_t take_up_to(std::uint64_t want);
  // Takes `n` bytes whatever is used.
  void take(std::uint64_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  // Gives bytes back; once someone came short, the waiting windows are
  // woken.
  void give_back(std::uint64_t n);
  // Whether what is used is under the limit; when not, asks for room as a
  // window that came short does.
  bool has_room_or_ask();

  // Grants as many of `want` streams, each with a first window of
  // `first_window`, as fit in the limit; when that is not all of them,
  // remembers that someone waits and asks for room.
  std::uint64_t take_streams(std::uint64_t want, std::uint64_t first_window);
  void give_back_streams(std::uint64_t n, std::uint64_t first_window);
  std::uint64_t streams_held() const { return streams_.load(std::memory_order_relaxed); }

  // Called when a window came short, at most once until it ran: lets go of
  // kept bytes that can go. `done_reclaiming()` re-arms it.
  void set_reclaimer(std::function<void()> reclaim);
  void done_reclaiming() { reclaim_posted_.store(false, std::memory_order_release); }
  // Called after a shortage once bytes came back; the token keeps it
  // registered.
  std::shared_ptr<void> on_room(std::function<void()> wake);

 private:
  void ask_for_room();
  void wake_waiting();

  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::uint64_t> streams_{0};  // first windows of the streams granted, in bytes
  std::atomic<bool> short_{false};
  std::atomic<bool> reclaim_posted_{false};
  std::mutex mu_;  // guards the callbacks
  std::function<void()> reclaim_;
  std::vector<std::weak_ptr<std::function<void()>>> wakers_;
};

}  // namespace orv::net
