#pragma once
// Threads that stop alone, and locks that remember a failed holder.
//
// A fatal condition (a poisoned lock, a record that cannot be encoded, no data
// home) stops only the thread that meets it: stop_thread() throws ThreadStop,
// and the guard installed by spawn_thread() prints the message on standard
// error and ends that thread. Nothing else in the process is affected.

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace orv::platform {

class ThreadStop : public std::exception {
 public:
  explicit ThreadStop(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

[[noreturn]] void stop_thread(std::string message);

// Runs `body` and reports a ThreadStop (or any other escaping exception) on
// standard error instead of letting it end the process. Returns the message
// when the body stopped, empty when it returned normally.
std::string run_guarded(const std::string& name, const std::function<void()>& body);

// Starts a thread whose body runs under run_guarded(). A thread the system
// cannot start (too many threads, no memory for its stack) throws
// std::system_error, as std::thread does, and the body is let go unrun.
std::thread spawn_thread(std::string name, std::function<void()> body);

// For tests: while set, spawn_thread() asks `refuse` with the name of each
// thread it is about to start, and fails as for a thread the system cannot
// start (EAGAIN) wherever it says so. Empty: every start is tried. Threads
// started meanwhile by others are asked too, so a test refuses by name.
void set_thread_start_refusal(std::function<bool(std::string_view name)> refuse);

// A value behind a mutex. When an exception unwinds through a holder, the lock
// becomes poisoned and every later lock() stops the calling thread with the
// message given at construction ("effect journal lock poisoned").
template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&&) = delete;
    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_.poisoned_.store(true, std::memory_order_release);
      }
    }
    T& operator*() { return owner_.value_; }
    T* operator->() { return &owner_.value_; }
    std::unique_lock<std::mutex>& native() { return lock_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded& owner)
        : owner_(owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {
      if (owner_.poisoned_.load(std::memory_order_acquire)) stop_thread(owner_.poison_message_);
    }
    Guarded& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  template <class... Args>
  explicit Guarded(std::string poison_message, Args&&... args)
      : poison_message_(std::move(poison_message)), value_(std::forward<Args>(args)...) {}

  // Stops the calling thread when the lock is poisoned.
  Lock lock() { return Lock(*this); }

  // Runs `body` on the value only when the lock is free at once and not
  // poisoned; says whether it ran. A body that throws poisons the lock.
  template <class F>
  bool try_with(F&& body) {
    std::unique_lock held(mutex_, std::try_to_lock);
    if (!held || poisoned()) return false;
    try {
      std::forward<F>(body)(value_);
    } catch (...) {
      poisoned_.store(true, std::memory_order_release);
      throw;
    }
    return true;
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::string poison_message_;
  T value_;
};

}  // namespace orv::platform
