#pragma once
// Spool delivery: hands every frame queued in a shell record's spool to the
// running shell through the broker, one line each, in row order. A row is
// marked delivered only after the broker has answered "applied" for it, and
// an operation id made from its id travels with the input, so a delivery cut
// off between the two sends the row again and the broker does not write it
// twice.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orv::daemon {

inline constexpr std::string_view SHELL_EXITED_MID_DELIVERY = "shell binary exited mid-delivery";

// The operation ids of spool delivery: 2^63 and above, a range the control
// protocol keeps for it, so that no other client's input to the shell can
// carry a row's id and have that row taken for applied.
inline constexpr std::uint64_t SPOOL_OP_ID_BASE = std::uint64_t{1} << 63;

// The operation id a spool row is delivered under: SPOOL_OP_ID_BASE + its
// id. None for an id below 1, which no spool gives a row.
std::optional<std::uint64_t> spool_op_id(std::int64_t row_id);

// Returns how many rows this call marked delivered (0 without contacting the
// broker when nothing is pending), or the first failure's text; the rows
// before a failure stay delivered, that row and the rest stay pending.
std::expected<std::uint64_t, std::string> deliver_spooled_stdin(std::string_view pipe_name,
                                                                const std::filesystem::path& base,
                                                                std::string_view peer, std::string_view shell_id);

}  // namespace orv::daemon
