#pragma once
// A shell record's outbox: the SQLite database "spool.db" in the record
// folder, holding the text frames that wait to be typed into the shell.
//
// Every operation opens its own connection, does its work and closes it;
// SQLite's own locking orders concurrent users.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orv-store/db.hpp"
#include "orv-store/perch.hpp"

namespace orv::store {

inline constexpr std::string_view kSpoolFileName = "spool.db";
inline constexpr std::string_view kHasMessagesName = ".has-messages";
inline constexpr std::string_view kClockBeforeEpoch = "system clock before UNIX epoch";

inline constexpr std::string_view kCreateMessagesSql =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";
inline constexpr std::string_view kCreateWanSeenSql =
    "CREATE TABLE IF NOT EXISTS wan_seen (\n"
    "            op_id TEXT PRIMARY KEY,\n"
    "            at_ms INTEGER NOT NULL\n"
    "        )";

struct SpooledMessage {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  bool operator==(const SpooledMessage&) const = default;
};

// Creates the record folder when missing, opens "spool.db" and brings its
// tables up to date (an older "messages" table gains `delivered` and
// `deferred`, 0 in every row).
DbResult<Connection> open_spool(const Path& record_dir);

// Queues one undelivered row, then leaves an empty ".has-messages" marker.
DbResult<void> spool_enqueue(const Path& record_dir, std::string_view from_id, std::string_view body);
// Deletes expired rows, then lists the undelivered ones by ascending id.
DbResult<std::vector<SpooledMessage>> spool_pending(const Path& record_dir);
// Undelivered rows that have not expired; deletes nothing.
DbResult<std::int64_t> spool_pending_count(const Path& record_dir);
// Marks every id in one immediate transaction: all of them or none. An empty
// list opens nothing.
DbResult<void> spool_mark_delivered(const Path& record_dir, std::span<const std::int64_t> ids);
// The same on a connection from open_spool that the caller opened for this
// one marking (and closes after it), so that opening can overlap a wait.
DbResult<void> spool_mark_delivered_on(Connection& conn, std::span<const std::int64_t> ids);
DbResult<void> spool_expire(Connection& conn);

// Whole seconds since 1970; a clock set earlier stops the calling thread.
std::int64_t spool_now_secs();

}  // namespace orv::store
