/*
 * Turns the timeout into a fixed deadline on the steady clock and polls for what is left of it, so
 * that signals and early wakes do not lengthen the wait.
 */
#include "orv-platform/readable.hpp"

#include <cerrno>
#include <climits>

#include <poll.h>

namespace orv::platform {

IoResult<bool> wait_readable(int fd, std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::max(timeout, std::chrono::milliseconds(0));
  for (;;) {
    // Rounded up: with 0.4 ms left poll gets 1, not 0, which would spin until the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n > 0) return true;
    if (n == 0) {
      if (clock::now() >= deadline) return false;
      continue;  // poll's own rounding woke us early
    }
    if (errno == EINTR) continue;
    return std::unexpected(IoError::from_errno(errno, "poll"));
  }
}

}  // namespace orv::platform
