#include "orv-platform/thread.hpp"

#include <cstdio>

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
  return message.empty() ? std::string("stopped") : message;
}

std::thread spawn_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] { run_guarded(name, body); });
}

}  // namespace orv::platform
