#include "orv-platform/fd_stream.hpp"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace orv::platform {

IoResult<std::size_t> FdReader::read(std::span<std::byte> buf) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EIO && eio_ends_stream_) return 0;
    if (errno == EINTR) continue;
    return std::unexpected(IoError::from_errno(errno));
  }
}

bool FdReader::read_ready() {
  pollfd p{fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

IoResult<void> FdWriter::write_all(std::span<const std::byte> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace orv::platform
