#pragma once
// Spool delivery: hands every frame queued in a shell record's spool to the
// running shell through the broker, one line each, in row order. A row is
// marked delivered only after the broker has answered "applied" for it, and
// its id travels as the input's operation id, so a delivery cut off between
// the two sends the row again and the broker does not write it twice.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orv::daemon {

inline constexpr std::string_view SHELL_EXITED_MID_DELIVERY = "shell binary exited mid-delivery";

// Returns how many rows this call marked delivered (0 without contacting the
// broker when nothing is pending), or the first failure's text; the rows
// before a failure stay delivered, that row and the rest stay pending.
std::expected<std::uint64_t, std::string> deliver_spooled_stdin(std::string_view pipe_name,
                                                                const std::filesystem::path& base,
                                                                std::string_view peer, std::string_view shell_id);

}  // namespace orv::daemon
