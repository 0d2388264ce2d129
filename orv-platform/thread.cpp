/*
 * Runs thread bodies under a guard that turns an escaping exception into a line on standard error.
 * spawn_thread() first asks the refusal set by a test, then hands name and body to the new thread,
 * where run_guarded() takes over.
 */
#include "orv-platform/thread.hpp"

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

namespace orv::platform {

void stop_thread(std::string message) { throw ThreadStop(std::move(message)); }

std::string run_guarded(const std::string& name, const std::function<void()>& body) {
  std::string message;
  try {
    body();
    return {};
  } catch (const ThreadStop& stop) {
    message = stop.message();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "unknown failure";
  }
  fmt::print(stderr, "thread '{}' stopped: {}\n", name, message);
  std::fflush(stderr);
  // An empty result means a normal return, so a stop without a message needs a text of its own.
  return message.empty() ? std::string("stopped") : message;
}

namespace {

// Tests set the refusal rarely and every thread start looks: the flag keeps
// the lock off the path of a broker that no test drives.
std::atomic<bool> refusal_set{false};
std::mutex refusal_mutex;  // guards refusal
std::function<bool(std::string_view)> refusal;

bool start_refused(std::string_view name) {
  if (!refusal_set.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(refusal_mutex);
  // Called with the lock held: a refusal that itself starts a thread or sets a new refusal would
  // lock the same mutex twice.
  return refusal && refusal(name);
}

}  // namespace

void set_thread_start_refusal(std::function<bool(std::string_view name)> refuse) {
  std::lock_guard lock(refusal_mutex);
  refusal = std::move(refuse);
  // Stored under the lock, so that flag and function change together for other setters.
  refusal_set.store(static_cast<bool>(refusal), std::memory_order_release);
}

std::thread spawn_thread(std::string name, std::function<void()> body) {
  if (start_refused(name)) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            fmt::format("thread '{}' refused for a test", name));
  }
  return std::thread([name = std::move(name), body = std::move(body)] { run_guarded(name, body); });
}

}  // namespace orv::platform
