#include "orv-store/spool.hpp"

#include <chrono>

#include <fmt/format.h>

#include "orv-platform/file_ops.hpp"
#include "orv-platform/thread.hpp"

namespace orv::store {

namespace {

constexpr std::string_view kInsertSql =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view kExpireSql = "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr std::string_view kPendingSql =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view kPendingCountSql =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr std::string_view kMarkDeliveredSql = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr std::string_view kAddDeliveredSql = "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr std::string_view kAddDeferredSql = "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";

}  // namespace

std::int64_t spool_now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) {
    platform::stop_thread(fmt::format("{}: second time provided was later than self", kClockBeforeEpoch));
  }
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

namespace {

// SQLite creates a database file 0644 whatever the umask, and gives the
// log, index and journal files it makes beside it the database file's own
// mode. A database file made 0600 before SQLite opens it keeps all four
// this user's alone; one an earlier version left open to others is closed
// to them, with whatever files it has beside it.
DbResult<void> keep_database_private(const Path& database) {
  auto made = platform::make_private_file(database, /*create=*/true);
  if (!made) return std::unexpected(DbError::io(std::move(made.error())));
  if (!*made) return {};
  for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
    Path beside = database;
    beside += suffix;
    auto tightened = platform::make_private_file(beside, /*create=*/false);
    if (!tightened) return std::unexpected(DbError::io(std::move(tightened.error())));
  }
  return {};
}

}  // namespace

DbResult<Connection> open_spool(const Path& record_dir) {
  if (auto made = platform::create_dirs_with_mode(record_dir, platform::kPrivateDirMode); !made) {
    return std::unexpected(DbError::io(std::move(made.error())));
  }
  const Path database = record_dir / kSpoolFileName;
  if (auto kept_private = keep_database_private(database); !kept_private) return std::unexpected(kept_private.error());
  KeptIndex kept = keep_shared_index(database);
  auto conn = Connection::open(database);
  if (!conn) return conn;
  auto configured = kept == KeptIndex::KeptInLogMode ? configure_connection_in_log_mode(*conn)
                                                     : configure_connection(*conn);
  if (!configured) return std::unexpected(configured.error());
  // The tables are looked up in the schema, which the operation's own
  // statement would read anyway; statements run only for what is missing.
  if (!conn->has_column("messages", "delivered") || !conn->has_column("messages", "deferred") ||
      !conn->has_column("wan_seen")) {
    if (auto created = conn->execute(kCreateMessagesSql); !created) return std::unexpected(created.error());
    // Each fails on a table that has the column already; on an older table
    // it adds the column with 0 in every row.
    (void)conn->execute(kAddDeliveredSql);
    (void)conn->execute(kAddDeferredSql);
    if (auto created = conn->execute(kCreateWanSeenSql); !created) return std::unexpected(created.error());
  }
  // A database this operation has just made is kept from now on.
  if (kept == KeptIndex::None) (void)keep_shared_index(database);
  return conn;
}

DbResult<void> spool_enqueue(const Path& record_dir, std::string_view from_id, std::string_view body) {
  auto conn = open_spool(record_dir);
  if (!conn) return std::unexpected(conn.error());
  auto inserted = conn->execute(kInsertSql, {from_id, body, spool_now_secs(), std::int64_t{0}});
  if (!inserted) return std::unexpected(inserted.error());
  (void)platform::leave_empty_file(record_dir / kHasMessagesName);
  return {};
}

DbResult<void> spool_expire(Connection& conn) {
  auto deleted = conn.execute(kExpireSql, {spool_now_secs()});
  if (!deleted) return std::unexpected(deleted.error());
  return {};
}

DbResult<std::vector<SpooledMessage>> spool_pending(const Path& record_dir) {
  auto conn = open_spool(record_dir);
  if (!conn) return std::unexpected(conn.error());
  if (auto expired = spool_expire(*conn); !expired) return std::unexpected(expired.error());
  auto stmt = conn->prepare(kPendingSql);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<SpooledMessage> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto id = stmt->column_int64(0);
    if (!id) return std::unexpected(id.error());
    auto from_id = stmt->column_text(1);
    if (!from_id) return std::unexpected(from_id.error());
    auto body = stmt->column_text(2);
    if (!body) return std::unexpected(body.error());
    auto created_at = stmt->column_int64(3);
    if (!created_at) return std::unexpected(created_at.error());
    out.push_back(SpooledMessage{*id, std::move(*from_id), std::move(*body), *created_at});
  }
}

DbResult<std::int64_t> spool_pending_count(const Path& record_dir) {
  auto conn = open_spool(record_dir);
  if (!conn) return std::unexpected(conn.error());
  return conn->query_int64(kPendingCountSql, {spool_now_secs()});
}

DbResult<void> spool_mark_delivered(const Path& record_dir, std::span<const std::int64_t> ids) {
  if (ids.empty()) return {};
  auto conn = open_spool(record_dir);
  if (!conn) return std::unexpected(conn.error());
  return spool_mark_delivered_on(*conn, ids);
}

DbResult<void> spool_mark_delivered_on(Connection& conn, std::span<const std::int64_t> ids) {
  if (ids.empty()) return {};
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected(tx.error());
  auto stmt = conn.prepare(kMarkDeliveredSql);
  if (!stmt) return std::unexpected(stmt.error());
  for (std::int64_t id : ids) {
    if (auto bound = stmt->bind({id}); !bound) return bound;
    // An update yields no rows: one step runs it to its end.
    if (auto done = stmt->step(); !done) return std::unexpected(done.error());
    stmt->reset();
  }
  return tx->commit();
}

}  // namespace orv::store
