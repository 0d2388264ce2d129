/*
 * Closes the held descriptor, unless negative, before keeping the new one.
 */
#include "orv-platform/fd.hpp"

#include <unistd.h>

namespace orv::platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace orv::platform
