#pragma once
// Refuses one start of a named thread of this process, as the system would
// under a thread limit.

#include <atomic>
#include <string>
#include <string_view>

#include "orv-platform/thread.hpp"

namespace orv::daemon::testing {

// Refuses the next start of the thread named `name`, once, while it lives.
class RefuseThreadStart {
 public:
  explicit RefuseThreadStart(std::string name) : name_(std::move(name)) {
    platform::set_thread_start_refusal(
        [this](std::string_view n) { return n == name_ && !refused_.exchange(true); });
  }
  ~RefuseThreadStart() { platform::set_thread_start_refusal({}); }
  RefuseThreadStart(const RefuseThreadStart&) = delete;
  RefuseThreadStart& operator=(const RefuseThreadStart&) = delete;
  bool refused() const { return refused_; }

 private:
  std::string name_;
  std::atomic<bool> refused_{false};
};

}  // namespace orv::daemon::testing
