#pragma once
// In-process queues between threads: any number of senders, one receiver.
//
// A bounded queue refuses an item at once when it is full, so a sender never
// waits on a slow receiver; it also refuses when the receiver has gone. The
// receiver sees the queue closed once every sender has gone and it has taken
// what was left. Dropping the receiver discards what is still queued.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace orv::platform {

enum class SendError { Full, Closed };
enum class RecvError { Timeout, Closed };

namespace detail {

template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool receiver_waiting = false;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  // A copy owes no wake-up: the items it would wake the receiver for were
  // queued by the original.
  Sender(const Sender& o) : core_(o.core_) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)), wake_owed_(std::exchange(o.wake_owed_, false)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    std::swap(wake_owed_, o.wake_owed_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues the item without waiting.
  std::expected<void, SendError> try_send(T item) { return push(std::move(item), true); }

  // Queues the item like try_send(), but leaves waking the receiver to the
  // next wake_receiver() (or to letting go of this sender), so that a run of
  // items costs one wake-up instead of one each. The debt is kept in this
  // sender: one thread at a time may use it this way.
  std::expected<void, SendError> try_send_deferred(T item) {
    std::lock_guard lock(core_->mutex);
    if (!core_->receiver_alive) return std::unexpected(SendError::Closed);
    if (core_->capacity != 0 && core_->items.size() >= core_->capacity) return std::unexpected(SendError::Full);
    core_->items.push_back(std::move(item));
    // Seen under the lock: a receiver found waiting sleeps until notified.
    wake_owed_ = wake_owed_ || core_->receiver_waiting;
    return {};
  }

  // Queues the item even when the queue is full: for an item that was
  // answered as taken before it reached the queue. The caller bounds how
  // much can come this way. Refused only when the receiver has gone.
  std::expected<void, SendError> force_send(T item) { return push(std::move(item), false); }

  // Queues the item even when the queue is full, then lets go of this
  // sender: the last word of what a queue carries (the end of a stream after
  // all of it) is never refused for room. Refused only when the receiver has
  // gone.
  std::expected<void, SendError> send_last(T item) {
    std::expected<void, SendError> result;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->receiver_alive) {
        core_->items.push_back(std::move(item));
        wake_owed_ = true;
      } else {
        result = std::unexpected(SendError::Closed);
      }
    }
    release();
    return result;
  }

  // Wakes the receiver when an item queued since the last wake found it
  // waiting.
  void wake_receiver() {
    if (!core_ || !wake_owed_) return;
    wake_owed_ = false;
    core_->ready.notify_one();
  }

  // Lets go of this sender now; the queue closes with the last one.
  void release() {
    if (!core_) return;
    std::unique_lock lock(core_->mutex);
    bool last = --core_->senders == 0;
    lock.unlock();
    if (last) {
      core_->ready.notify_all();
    } else {
      wake_receiver();
    }
    core_.reset();
    wake_owed_ = false;
  }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  // Queues the item and wakes a waiting receiver; `bounded`: refused when
  // the queue is at its capacity.
  std::expected<void, SendError> push(T item, bool bounded) {
    std::unique_lock lock(core_->mutex);
    if (!core_->receiver_alive) return std::unexpected(SendError::Closed);
    if (bounded && core_->capacity != 0 && core_->items.size() >= core_->capacity) {
      return std::unexpected(SendError::Full);
    }
    core_->items.push_back(std::move(item));
    bool wake = core_->receiver_waiting;
    lock.unlock();
    if (wake) core_->ready.notify_one();
    return {};
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
  bool wake_owed_ = false;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Waits for the next item; nothing once the queue is closed and empty.
  std::optional<T> recv() {
    std::unique_lock lock(core_->mutex);
    core_->receiver_waiting = true;
    core_->ready.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
    core_->receiver_waiting = false;
    return take(lock);
  }

  // Waits for the next item, then takes it and whatever else is queued, up
  // to `max` items in all, appending them to `out`. Gives how many were
  // taken: 0 once the queue is closed and empty.
  std::size_t recv_batch(std::vector<T>& out, std::size_t max) {
    std::unique_lock lock(core_->mutex);
    core_->receiver_waiting = true;
    core_->ready.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
    core_->receiver_waiting = false;
    std::size_t taken = 0;
    while (taken < max && !core_->items.empty()) {
      out.push_back(std::move(core_->items.front()));
      core_->items.pop_front();
      ++taken;
    }
    return taken;
  }

  // Waits at most `timeout` for the next item.
  template <class Rep, class Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(core_->mutex);
    core_->receiver_waiting = true;
    bool ready = core_->ready.wait_for(lock, timeout, [&] { return !core_->items.empty() || core_->senders == 0; });
    core_->receiver_waiting = false;
    if (!ready) return std::unexpected(RecvError::Timeout);
    auto item = take(lock);
    if (!item) return std::unexpected(RecvError::Closed);
    return std::move(*item);
  }

  // The next item if one is waiting.
  std::expected<T, RecvError> try_recv() {
    std::unique_lock lock(core_->mutex);
    if (core_->items.empty()) {
      return std::unexpected(core_->senders == 0 ? RecvError::Closed : RecvError::Timeout);
    }
    return *take(lock);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (core_->items.empty()) return std::nullopt;
    T item = std::move(core_->items.front());
    core_->items.pop_front();
    return item;
  }

  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      dropped.swap(core_->items);
    }
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

// A queue that refuses items beyond `capacity` (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  return make_channel<T>(capacity == 0 ? 1 : capacity);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return make_channel<T>(0);
}

}  // namespace orv::platform
