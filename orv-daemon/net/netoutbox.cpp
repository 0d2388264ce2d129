#include "orv-daemon/net/netoutbox.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "orv-daemon/broker/subscribe.hpp"
#include "orv-platform/thread.hpp"

namespace orv::daemon {

namespace {

// The most bytes gathered into one write: big enough to amortise the call,
// small enough that room comes back in steps.
constexpr std::size_t kBatchBytes = 1u << 20;

}  // namespace

struct SubscriberOutbox::State {
  State(ConnWriterRef w, OutboxLimits l) : writer(std::move(w)), limits(l) {}

  std::mutex mu;
  std::condition_variable changed;
  ConnWriterRef writer;  // let go once stopped and not writing
  const OutboxLimits limits;
  std::deque<Frame> frames;
  std::size_t queued_bytes = 0;
  std::uint64_t pushed = 0;   // frames queued, ever
  std::uint64_t written = 0;  // frames taken out and written (or dropped), ever
  bool writing = false;
  bool stopped = false;
  bool dropped = false;
  std::vector<std::function<void()>> waiting_for_room;

  // Wakes whoever waits for room when there is room (or never will be).
  std::vector<std::function<void()>> take_waiters_if_room() {
    if (queued_bytes >= limits.room && !dropped && !stopped) return {};
    return std::exchange(waiting_for_room, {});
  }

  void drop_all() {
    written += frames.size();
    frames.clear();
    queued_bytes = 0;
  }

  void run() {
    std::vector<Frame> batch;
    std::vector<std::span<const std::byte>> pieces;
    for (;;) {
      ConnWriterRef to;
      std::size_t batch_bytes = 0;
      {
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return stopped || !frames.empty(); });
        if (stopped) {
          drop_all();
          writer.reset();
          changed.notify_all();
          return;
        }
        while (!frames.empty() && (batch.empty() || batch_bytes + frames.front()->size() <= kBatchBytes)) {
          batch_bytes += frames.front()->size();
          batch.push_back(std::move(frames.front()));
          frames.pop_front();
        }
        to = writer;
        writing = true;
      }
      // A failed write means the client is gone; its connection's own
      // thread notices and releases the subscription.
      (void)to->write_frames(batch, pieces);
      to.reset();
      std::vector<std::function<void()>> wake;
      {
        std::lock_guard lock(mu);
        writing = false;
        written += batch.size();
        queued_bytes -= std::min(queued_bytes, batch_bytes);
        if (stopped) writer.reset();
        wake = take_waiters_if_room();
      }
      batch.clear();
      changed.notify_all();
      for (auto& w : wake) w();
    }
  }
};

SubscriberOutbox::SubscriberOutbox(ConnWriterRef writer, OutboxLimits limits)
    : state_(std::make_shared<State>(std::move(writer), limits)), writer_id_(state_->writer.get()) {
  platform::spawn_thread("net-subscriber-writer", [state = state_] { state->run(); }).detach();
}

SubscriberOutbox::~SubscriberOutbox() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    if (!state_->writing) state_->writer.reset();
    wake = std::exchange(state_->waiting_for_room, {});
  }
  state_->changed.notify_all();
  for (auto& w : wake) w();
}

bool SubscriberOutbox::push(Frame frame) {
  std::vector<std::function<void()>> wake;
  ConnWriterRef shut;
  {
    std::lock_guard lock(state_->mu);
    if (state_->dropped || state_->stopped) return false;
    if (state_->queued_bytes + frame->size() > state_->limits.limit) {
      // Too far behind to catch up: a gap in its records would go unseen,
      // an ended connection does not.
      state_->dropped = true;
      state_->drop_all();
      shut = state_->writer;
      wake = std::exchange(state_->waiting_for_room, {});
    } else {
      state_->queued_bytes += frame->size();
      state_->frames.push_back(std::move(frame));
      ++state_->pushed;
    }
  }
  state_->changed.notify_all();
  if (shut) shut->shutdown();
  for (auto& w : wake) w();
  return !shut;
}

bool SubscriberOutbox::has_room_or_notify(std::function<void()> wake) {
  std::lock_guard lock(state_->mu);
  if (state_->queued_bytes < state_->limits.room || state_->dropped || state_->stopped) return true;
  state_->waiting_for_room.push_back(std::move(wake));
  return false;
}

void SubscriberOutbox::flush() {
  std::unique_lock lock(state_->mu);
  std::uint64_t target = state_->pushed;
  state_->changed.wait(lock, [&] {
    return state_->dropped || state_->stopped || state_->written >= target;
  });
}

platform::IoResult<OutboxRef> OutboxRegistry::for_writer(const ConnWriterRef& writer) {
  if (auto live = find(writer.get())) return live;
  OutboxRef made;
  try {
    made = std::make_shared<SubscriberOutbox>(writer, limits_);
  } catch (const std::system_error& e) {
    return std::unexpected(platform::IoError::other(fmt::format("{}: {}", SUBSCRIBER_THREAD_FAILED, e.what())));
  } catch (const std::bad_alloc& e) {
    return std::unexpected(platform::IoError::other(fmt::format("{}: {}", SUBSCRIBER_THREAD_FAILED, e.what())));
  }
  std::lock_guard lock(mu_);
  std::erase_if(outboxes_, [](const auto& e) { return e.second.expired(); });
  // A connection asks one request at a time, but should another outbox
  // have been started for it meanwhile, that one keeps the order.
  if (auto it = outboxes_.find(writer.get()); it != outboxes_.end()) {
    if (auto live = it->second.lock()) return live;
  }
  outboxes_.insert_or_assign(writer.get(), made);
  return made;
}

OutboxRef OutboxRegistry::find(const ConnWriter* writer) {
  std::lock_guard lock(mu_);
  auto it = outboxes_.find(writer);
  return it == outboxes_.end() ? nullptr : it->second.lock();
}

}  // namespace orv::daemon
