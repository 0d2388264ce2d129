#pragma once
// A thin owner of SQLite's C API: connections, prepared statements with
// positional parameters ("?1".."?4"), immediate transactions, and the
// settings every spool connection gets (busy timeout, write-ahead log kept
// between connections, every commit synced).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "orv-platform/io.hpp"
#include "orv-store/perch.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace orv::store {

inline constexpr std::int64_t kDefaultBusyTimeoutMs = 5000;
inline constexpr int kJournalModeAttempts = 200;
// Write-ahead-log frames (pages) after which a commit copies the log back
// into the database.
inline constexpr int kLogFramesCheckpointed = 1000;
// How many databases' shared log index a process keeps open between
// operations (keep_shared_index), and for how long one goes unused before
// it is let go.
inline constexpr std::size_t kKeptSharedIndexes = 32;
inline constexpr std::chrono::seconds kKeptSharedIndexIdle{30};
// A full set lets its least recently used one go for a new database only
// when that one has gone unused this long.
inline constexpr std::chrono::seconds kKeptSharedIndexTurnover{1};
// Why nothing opens when SQLite's file layer could not be set up (it could
// not keep a forked child's files apart from its parent's).
inline constexpr std::string_view kNoFileLayer = "SQLite's file layer could not be set up";

// SQLite's result code and message, or the file-system error that kept the
// database from being opened. The display text is the message alone.
class DbError {
 public:
  static DbError sqlite(int code, std::string message) { return DbError(code, std::move(message), std::nullopt); }
  static DbError io(platform::IoError error) {
    std::string message = error.message;
    return DbError(0, std::move(message), std::move(error));
  }

  // The extended result code; 0 for a file-system error.
  int code() const { return code_; }
  const std::optional<platform::IoError>& io_error() const { return io_; }
  const std::string& display() const { return message_; }
  // SQLITE_BUSY or SQLITE_LOCKED, extended codes included.
  bool is_busy_or_locked() const;

 private:
  DbError(int code, std::string message, std::optional<platform::IoError> io)
      : code_(code), message_(std::move(message)), io_(std::move(io)) {}
  int code_;
  std::string message_;
  std::optional<platform::IoError> io_;
};

template <class T>
using DbResult = std::expected<T, DbError>;

// A positional parameter: integers bind as 64-bit, texts as UTF-8.
using Param = std::variant<std::int64_t, std::string_view>;

class Statement {
 public:
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds ?1, ?2, ... in order.
  DbResult<void> bind(std::initializer_list<Param> params);
  // True while a row is ready to be read.
  DbResult<bool> step();
  // Clears the last run so that the statement can be bound and run again.
  void reset();

  DbResult<std::int64_t> column_int64(int index) const;
  DbResult<std::string> column_text(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::uint32_t generation)
      : db_(db), stmt_(stmt), generation_(generation) {}
  DbError last_error(int rc) const;
  // A column whose stored type is not the one asked for.
  DbError type_mismatch(int index) const;
  void finalize();
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::uint32_t generation_ = 0;  // of the connection
};

class Connection {
 public:
  // Opens, creating it when missing, for reading and writing.
  static DbResult<Connection> open(const Path& path);

  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closing with a transaction still open rolls it back. A connection a
  // forked child inherited from its parent is never closed in the child (nor
  // its statements finalized or transactions rolled back): SQLite's rule for
  // a child is to leave its parent's connections alone.
  ~Connection();

  DbResult<Statement> prepare(std::string_view sql);
  // Runs one statement to its end; returns how many rows it changed.
  DbResult<std::int64_t> execute(std::string_view sql, std::initializer_list<Param> params = {});
  // Runs the first row's first column as an integer.
  DbResult<std::int64_t> query_int64(std::string_view sql, std::initializer_list<Param> params = {});
  // Runs every statement of a text, in order.
  DbResult<void> execute_batch(std::string_view sql);
  DbResult<void> set_busy_timeout(std::chrono::milliseconds timeout);
  // The write-ahead log and its index file are never deleted, which the
  // next open would create again at the cost of several syncs. Closing
  // leaves the log as it is while another connection, in this process or
  // another, has the database open; the last one to close copies the log
  // back into the database and empties it, so that a database nobody uses
  // is its file alone. A committed row is in the synced log either way.
  DbResult<void> keep_log_between_opens();
  // Whether the schema has the table, and the column when one is named. It
  // reads the schema when this connection has not yet; false also when that
  // fails.
  bool has_column(const char* table, const char* column = nullptr);

 private:
  friend class SharedIndexKeeper;
  friend class Transaction;
  explicit Connection(sqlite3* db);
  DbResult<Statement> prepare_bound(std::string_view sql, std::initializer_list<Param> params);
  DbError last_error(int rc) const;
  // Opened in a process this one was forked from.
  bool inherited() const;
  void close();
  sqlite3* db_ = nullptr;
  std::uint32_t generation_ = 0;  // of forks, when it was opened
  bool empty_log_at_last_close_ = false;
};

// What keep_shared_index found.
enum class KeptIndex {
  None,
  Kept,
  // Kept, and the database is in write-ahead-log mode, which it cannot leave
  // while the kept connection stays open: leaving needs the database alone.
  KeptInLogMode,
};

// Keeps SQLite's shared index of the write-ahead log at `database` open in
// this process between operations, for up to kKeptSharedIndexes databases
// while they are in use. Asked before an operation opens its own
// connection, so that the operation's connection is neither the process's
// first nor its last. A forked child keeps its own: its parent's are left to
// the parent, untouched. The index is derived from the log alone and SQLite keeps it
// coherent between every connection of every process; what it saves is its
// rebuilding. The first connection of a process to open a database
// truncates that file, rebuilds it from the log and maps it, and the last to
// close unmaps it again: several hundred microseconds of page-table work per
// operation when every operation has its own connection, more than the
// commit's own sync. The kept connection holds no rows and runs no statement
// once kept; it holds only the locks of an idle connection, which keep
// nobody from reading or writing. A database that does not exist is not kept
// (an operation that makes one asks again once it has), and a failure to
// keep one is ignored: the operations work the same, only slower. `now` is
// the time of the use; how long each kept index has gone unused is counted
// from it. Letting go of a kept index (unused too long, its place taken, its
// database replaced, or the process exiting normally) closes its connection,
// which copies the log back into the database and empties it when nobody
// else has the database open; from a normal exit on nothing is kept.
KeptIndex keep_shared_index(const Path& database,
                            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Lets go of every index this process keeps now, as a normal exit does, but
// keeps again from the next operation on.
void let_go_of_kept_indexes();

// "BEGIN IMMEDIATE" at construction, "COMMIT" by commit(); a transaction not
// committed is rolled back when it goes away.
class Transaction {
 public:
  static DbResult<Transaction> begin_immediate(Connection& conn);
  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  DbResult<void> commit();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

// ORV_REGISTRY_BUSY_TIMEOUT_MS when it is a decimal number above 0, else 5
// seconds. Read afresh on every call.
std::chrono::milliseconds busy_timeout_from_env();

// Sets the busy timeout, keeps the log between connections, then sets the
// write-ahead-log journal mode, retrying the mode while another connection
// holds the database busy or locked. The sync level stays SQLite's FULL:
// every commit syncs the log before it returns, so a row once queued or
// marked survives a killed process and a power cut alike (NORMAL would lose
// the last commits to a power cut).
DbResult<void> configure_connection(Connection& conn);
// The same for a database known to be in write-ahead-log mode for as long
// as the connection is open (KeptIndex::KeptInLogMode): no mode to set.
DbResult<void> configure_connection_in_log_mode(Connection& conn);

}  // namespace orv::store
