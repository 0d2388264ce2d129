#pragma once
// Waiting, with a time limit, until a descriptor has something to read.

#include <chrono>

#include "orv-platform/io.hpp"

namespace orv::platform {

// True as soon as a read on `fd` would not block (data, end of stream or an
// error pending), false when `timeout` passed first. A negative timeout
// counts as zero.
IoResult<bool> wait_readable(int fd, std::chrono::milliseconds timeout);

}  // namespace orv::platform
