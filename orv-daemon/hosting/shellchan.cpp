#include "orv-daemon/hosting/shellchan.hpp"

#include <limits>

#include <fmt/format.h>

#include "orv-daemon/hosting/brain.hpp"
#include "orv-daemon/hosting/shellhost.hpp"
#include "orv-store/perch.hpp"
#include "orv-store/spool.hpp"

namespace orv::daemon {

namespace {

// Delivery reads no output, so it asks for none of the ring: a replay from 0
// of a session that has printed more than its ring holds would start past 0
// and fail the client's gap check on every later chunk. Attaching past any
// sequence number leaves only live output, which the client drops unread.
constexpr std::uint64_t LIVE_OUTPUT_ONLY = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::optional<std::uint64_t> spool_op_id(std::int64_t row_id) {
  if (row_id < 1) return std::nullopt;
  return SPOOL_OP_ID_BASE + static_cast<std::uint64_t>(row_id);
}

std::expected<std::uint64_t, std::string> deliver_spooled_stdin(std::string_view pipe_name,
                                                                const std::filesystem::path& base,
                                                                std::string_view peer, std::string_view shell_id) {
  auto record = store::shell_record_dir(base, peer, shell_id);
  auto rows = store::spool_pending(record);
  if (!rows) return std::unexpected(fmt::format("peek spool: {}", rows.error().display()));
  if (rows->empty()) return 0;

  std::string label = shell_endpoint(peer, shell_id);
  auto client = BrainIpc::connect(pipe_name, unix_time_now());
  if (!client) return std::unexpected(fmt::format("broker connect: {}", client.error().message));
  auto sessions = client->sessions();
  if (!sessions) return std::unexpected(fmt::format("sessions: {}", sessions.error().message));
  const SessionInfo* session = nullptr;
  for (const auto& s : *sessions) {
    if (s.endpoint == label) {
      session = &s;
      break;
    }
  }
  if (session == nullptr) return std::unexpected(fmt::format("no broker session for {} (shell offline?)", label));
  // The "subscribed" reply is not awaited: the broker takes input from any
  // connection, and "exit" reaches us either way.
  if (auto ok = client->attach(session->session_id, LIVE_OUTPUT_ONLY); !ok) {
    return std::unexpected(fmt::format("attach: {}", ok.error().message));
  }

  std::uint64_t delivered = 0;
  for (const auto& row : *rows) {
    const std::optional<std::uint64_t> op_id = spool_op_id(row.id);
    if (!op_id) return std::unexpected(fmt::format("send row {}: a row id below 1 has no operation id", row.id));
    std::string line = row.body + '\n';
    if (auto ok = client->input_with_ack(*op_id, platform::as_bytes(line)); !ok) {
      return std::unexpected(fmt::format("send row {}: {}", row.id, ok.error().message));
    }
    // The marking's connection is opened while the broker answers; the row
    // is marked on it only once "applied" names it, and an open that failed
    // is reported at that point, as the marking's own failure.
    auto marking = store::open_spool(record);
    for (bool settled = false; !settled;) {
      auto ev = client->next_event();
      if (!ev) return std::unexpected(fmt::format("read: {}", ev.error().message));
      if (ev->is<BrainEvent::Exit>()) return std::unexpected(std::string(SHELL_EXITED_MID_DELIVERY));
      if (const auto* applied = ev->get<BrainEvent::Applied>()) {
        settled = applied->op_id == *op_id;
      } else if (const auto* err = ev->get<BrainEvent::Error>()) {
        return std::unexpected(fmt::format("broker error: {}", err->message));
      }
    }
    const std::int64_t ids[] = {row.id};
    auto marked = marking ? store::spool_mark_delivered_on(*marking, ids) : std::unexpected(marking.error());
    if (!marked) return std::unexpected(fmt::format("mark delivered: {}", marked.error().display()));
    ++delivered;
  }
  return delivered;
}

}  // namespace orv::daemon
