#pragma once
// A session's mirror in the "info.json" of the shell folder named by its
// endpoint label. A session without a label, or with a label that is not a
// safe relative name, mirrors nothing; so does every session while no data
// home can be found. Every failure is ignored: the mirror
// is for people and tools watching, the session goes on without it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::daemon {

void mirror_driven_by(std::string_view endpoint, const std::optional<std::string>& by);
void mirror_viewer_count(std::string_view endpoint, std::uint32_t viewers);
void mirror_input_backpressure(std::string_view endpoint, bool flag);

}  // namespace orv::daemon
