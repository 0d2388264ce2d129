#pragma once
// Threads of the broker that nobody joins.

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "orv-platform/thread.hpp"

namespace orv::daemon {

// Starts `body` on a thread of its own under the thread guard and lets go of
// it. The body may own move-only things (queue ends); it is destroyed when
// the thread ends.
template <class F>
void start_detached(std::string name, F&& body) {
  auto owned = std::make_shared<std::decay_t<F>>(std::forward<F>(body));
  platform::spawn_thread(std::move(name), [owned]() mutable {
    auto run = std::move(owned);
    (*run)();
  }).detach();
}

}  // namespace orv::daemon
