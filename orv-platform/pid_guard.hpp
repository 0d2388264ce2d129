#pragma once
// Checks for process ids read from files that anyone may have written (a
// recorded shell's or waker's pid): such a number may end a process only
// when it can stand for one of ours.

#include <cstdint>

namespace orv::platform {

// The largest process id the system hands out ("/proc/sys/kernel/pid_max";
// the kernel's own ceiling when that cannot be read).
std::int64_t max_process_id();

// True for a live process that we may signal and that is neither init (1),
// nor this process, nor a member of this process's group; false for 0,
// negative ids and ids beyond max_process_id().
bool is_signalable_process(std::int64_t pid);

}  // namespace orv::platform
