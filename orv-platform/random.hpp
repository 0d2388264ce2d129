#pragma once
// The operating system's random source. A failure comes back as an error for
// the caller to handle: the crypto library's own generator aborts the whole
// process when the source fails.

#include <cstddef>
#include <span>

#include "orv-platform/io.hpp"

namespace orv::platform {

// Fills `out` from the kernel's random source (getrandom), waiting for it
// only while the system is still gathering its first entropy at boot.
IoResult<void> fill_random(std::span<std::byte> out);

}  // namespace orv::platform
