/*
 * Counts bytes and stream grants against one limit with compare-and-swap loops, and links those
 * who come short with those who give back. A taker that comes short sets short_ and posts the
 * reclaimer; the next give-back clears short_ and runs the wakers still registered. The mutex
 * covers the callbacks' storage and is released before a callback runs, so a callback may call
 * back into the budget.
 */
#include "orv-net/net/recv_budget.hpp"

#include <algorithm>

namespace orv::net {

std::uint64_t RecvBudget::take_up_to(std::uint64_t want) {
  if (want == 0) return 0;
  std::uint64_t seen = used_.load(std::memory_order_relaxed);
  for (;;) {
    // take() ignores the limit, so used_ can be above it; without this test the unsigned
    // subtraction would wrap to a huge room.
    const std::uint64_t room = seen >= limit_ ? 0 : limit_ - seen;
    const std::uint64_t got = std::min(want, room);
    if (got == 0) break;
    // A failed exchange reloads seen, so the room is worked out afresh.
    if (used_.compare_exchange_weak(seen, seen + got, std::memory_order_relaxed)) {
      if (got < want) ask_for_room();
      return got;
    }
  }
  ask_for_room();
  return 0;
}

void RecvBudget::give_back(std::uint64_t n) {
  if (n == 0) return;
  used_.fetch_sub(n, std::memory_order_relaxed);
  wake_waiting();
}

bool RecvBudget::has_room_or_ask() {
  if (used() < limit_) return true;
  ask_for_room();
  // Bytes may have come back between the look and the ask.
  return used() < limit_;
}

std::uint64_t RecvBudget::take_streams(std::uint64_t want, std::uint64_t first_window) {
  if (want == 0) return 0;
  const std::uint64_t each = std::max<std::uint64_t>(1, first_window);
  std::uint64_t seen = streams_.load(std::memory_order_relaxed);
  for (;;) {
    // Whole windows only: 100 KiB of room at 64 KiB each grants one stream.
    const std::uint64_t room = seen >= limit_ ? 0 : (limit_ - seen) / each;
    const std::uint64_t got = std::min(want, room);
    if (got == 0) break;
    if (streams_.compare_exchange_weak(seen, seen + got * each, std::memory_order_relaxed)) {
      if (got < want) ask_for_room();
      return got;
    }
  }
  ask_for_room();
  return 0;
}

void RecvBudget::give_back_streams(std::uint64_t n, std::uint64_t first_window) {
  if (n == 0) return;
  // The same floor of 1 as in take_streams, or the count would drift.
  streams_.fetch_sub(n * std::max<std::uint64_t>(1, first_window), std::memory_order_relaxed);
  wake_waiting();
}

void RecvBudget::wake_waiting() {
  if (!short_.exchange(false, std::memory_order_acq_rel)) return;
  std::vector<std::shared_ptr<std::function<void()>>> wake;
  {
    std::lock_guard lock(mu_);
    std::erase_if(wakers_, [](const auto& w) { return w.expired(); });
    for (auto& w : wakers_) {
      if (auto f = w.lock()) wake.push_back(std::move(f));
    }
  }
  // The shared pointers keep these alive even if a token is dropped meanwhile.
  for (auto& f : wake) (*f)();
}

void RecvBudget::ask_for_room() {
  short_.store(true, std::memory_order_release);
  if (reclaim_posted_.exchange(true, std::memory_order_acq_rel)) return;
  std::function<void()> reclaim;
  {
    std::lock_guard lock(mu_);
    reclaim = reclaim_;
  }
  if (reclaim) {
    reclaim();
  } else {
    // Nothing ran, so a reclaimer set later can still be posted.
    reclaim_posted_.store(false, std::memory_order_release);
  }
}

void RecvBudget::set_reclaimer(std::function<void()> reclaim) {
  std::lock_guard lock(mu_);
  reclaim_ = std::move(reclaim);
}

std::shared_ptr<void> RecvBudget::on_room(std::function<void()> wake) {
  auto f = std::make_shared<std::function<void()>>(std::move(wake));
  std::lock_guard lock(mu_);
  wakers_.push_back(f);
  return f;
}

}  // namespace orv::net
