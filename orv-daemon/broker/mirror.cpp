#include "orv-daemon/broker/mirror.hpp"

#include <atomic>

#include "orv-daemon/broker/wedge.hpp"
#include "orv-platform/thread.hpp"

#include "orv-store/info.hpp"
#include "orv-store/perch.hpp"

namespace orv::daemon {

namespace {

// The shell folder of the label, or none when nothing is to be mirrored: an
// empty label, one that could lead out of the data home, or no data home at
// all. Finding none stops the calling thread, and the caller here is a
// connection holding a session's lock: the mirror is skipped instead, and
// that is said once.
std::optional<store::Path> mirror_folder(std::string_view endpoint) {
  if (endpoint.empty() || !store::is_safe_relative_name(endpoint)) return std::nullopt;
  try {
    return store::shell_dir(endpoint);
  } catch (const platform::ThreadStop& stop) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) diag("status mirror skipped: {}", stop.message());
    return std::nullopt;
  }
}

}  // namespace

void mirror_driven_by(std::string_view endpoint, const std::optional<std::string>& by) {
  if (auto folder = mirror_folder(endpoint)) (void)store::set_driven_by(*folder, by);
}

void mirror_viewer_count(std::string_view endpoint, std::uint32_t viewers) {
  if (auto folder = mirror_folder(endpoint)) (void)store::set_viewer_count(*folder, viewers);
}

void mirror_input_backpressure(std::string_view endpoint, bool flag) {
  if (auto folder = mirror_folder(endpoint)) (void)store::set_input_backpressure(*folder, flag);
}

}  // namespace orv::daemon
