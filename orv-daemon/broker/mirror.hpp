#pragma once
// A session's mirror in the "info.json" of the shell folder named by its
// endpoint label. A session without a label, or with a label that is not a
// safe relative name, mirrors nothing; so does every session while no data
// home can be found. Every failure is ignored: the mirror
// is for people and tools watching, the session goes on without it.
//
// The callers hold a session's lock, so a change never waits for the
// folder's ".info.lock": it is written at once when the lock is free, and
// otherwise left to the status mirror's own thread, which tries again
// (after 10 ms, doubling up to 1 s between attempts) until the lock is free
// and then writes the latest value of each field. Whoever holds the lock
// delays only the mirror of that folder; the requests of every client go on.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::daemon {

void mirror_driven_by(std::string_view endpoint, const std::optional<std::string>& by);
void mirror_viewer_count(std::string_view endpoint, std::uint32_t viewers);
void mirror_input_backpressure(std::string_view endpoint, bool flag);

// The pause before the n-th renewed attempt (n from 1) at a folder whose
// lock was held.
inline constexpr std::chrono::milliseconds kMirrorFirstRetry{10};
inline constexpr std::chrono::milliseconds kMirrorLongestRetry{1000};
std::chrono::milliseconds mirror_retry_pause(std::uint32_t n);

}  // namespace orv::daemon
