/*
 * Calls getrandom until the whole span is filled, since one call may deliver fewer bytes than
 * asked for.
 */
#include "orv-platform/random.hpp"

#include <cerrno>

#include <sys/random.h>

namespace orv::platform {

IoResult<void> fill_random(std::span<std::byte> out) {
  while (!out.empty()) {
    ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      // A signal came before any byte was delivered, so asking again loses nothing.
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, "random source"));
    }
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace orv::platform
