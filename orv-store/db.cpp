#include "orv-store/db.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "orv-platform/file_ops.hpp"

namespace orv::store {

namespace {

std::string_view column_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// The connection's own account of the failure `rc`: its extended code when
// that still describes `rc` (a later call may have replaced it), and its
// message.
DbError error_of(sqlite3* db, int rc) {
  if (db == nullptr) return DbError::sqlite(rc, sqlite3_errstr(rc));
  int code = sqlite3_extended_errcode(db);
  if ((code & 0xFF) != (rc & 0xFF)) code = rc;
  return DbError::sqlite(code, sqlite3_errmsg(db));
}

// How many forks lie between this process and the one of its line that
// first opened a database here; counted up in every forked child before it
// runs on (after_fork_in_child).
std::atomic<std::uint32_t> fork_generation{0};

// SQLite keeps what it knows of an open file's locks (how many of its
// connections hold which lock, which descriptors wait to be closed, the
// mapped log index) in one process-wide list keyed by device and inode
// number. A forked child inherits that list as it was in its parent, but none
// of the parent's locks: a connection the child opened would find the
// parent's entry, count on the parent's locks and take none of its own, and
// closing one of the parent's connections would drop locks the child holds.
// So each generation of forks sees every file under a device number of its
// own: the child's connections start entries of their own and never find its
// parent's, which stay as they were, unused and never closed. Device numbers
// fit in 32 bits (12 for the major, 20 for the minor number), so the
// generation goes above them; generation 0 sees the device as it is.
void tag_with_generation(struct stat* st) {
  st->st_dev ^= static_cast<dev_t>(fork_generation.load(std::memory_order_relaxed)) << 32;
}

// SQLite reads files' attributes for their kind, size, owner and identity,
// never for their times. Since Linux 6.13, a file whose times were read
// since its last change takes a fine-grained time at the next one, so that
// nearly every commit after a connection has opened the log changes the
// log's times, and the commit's sync then writes the log's inode as well as
// its data. These ask for the attributes SQLite uses and leave the times out
// where the system has statx.
constexpr unsigned kAttributesButTimes =
    STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID | STATX_INO | STATX_SIZE | STATX_BLOCKS;

bool has_statx() {
  static const bool has = [] {
    struct statx probe {};
    return ::statx(AT_FDCWD, "/", 0, STATX_TYPE, &probe) == 0;
  }();
  return has;
}

int stat_without_times(int dir, const char* path, int flags, struct stat* out) {
  struct statx x {};
  if (::statx(dir, path, flags, kAttributesButTimes, &x) != 0) return -1;
  *out = {};
  out->st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
  out->st_ino = x.stx_ino;
  out->st_mode = x.stx_mode;
  out->st_nlink = x.stx_nlink;
  out->st_uid = x.stx_uid;
  out->st_gid = x.stx_gid;
  out->st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
  out->st_size = static_cast<off_t>(x.stx_size);
  out->st_blksize = static_cast<blksize_t>(x.stx_blksize);
  out->st_blocks = static_cast<blkcnt_t>(x.stx_blocks);
  return 0;
}

int path_attributes(const char* path, struct stat* out) {
  int rc = has_statx() ? stat_without_times(AT_FDCWD, path, 0, out) : ::stat(path, out);
  if (rc == 0) tag_with_generation(out);
  return rc;
}
int link_attributes(const char* path, struct stat* out) {
  int rc = has_statx() ? stat_without_times(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, out) : ::lstat(path, out);
  if (rc == 0) tag_with_generation(out);
  return rc;
}
int file_attributes(int fd, struct stat* out) {
  int rc = has_statx() ? stat_without_times(fd, "", AT_EMPTY_PATH, out) : ::fstat(fd, out);
  if (rc == 0) tag_with_generation(out);
  return rc;
}

// Running as root, SQLite gives each log and index file it opens the
// database's owner, although the file nearly always has it already; a
// change of owner, even to the same one, changes the file's times.
int chown_unless_owner(int fd, uid_t uid, gid_t gid) {
  struct statx x {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_UID | STATX_GID, &x) == 0 && x.stx_uid == uid && x.stx_gid == gid) return 0;
  return ::fchown(fd, uid, gid);
}

// Before any connection opens: the calls are SQLite's, process-wide. Without
// them every forked child would share its parent's lock state.
bool install_attribute_reads(sqlite3_vfs& unix_vfs) {
  if (unix_vfs.iVersion < 3 || unix_vfs.xSetSystemCall == nullptr) return false;
  auto set = [&](const char* name, auto* call) {
    return unix_vfs.xSetSystemCall(&unix_vfs, name, reinterpret_cast<sqlite3_syscall_ptr>(call)) == SQLITE_OK;
  };
  const bool identities = set("stat", &path_attributes) && set("lstat", &link_attributes) &&
                          set("fstat", &file_attributes);
  if (has_statx()) (void)set("fchown", &chown_unless_owner);
  return identities;
}

void after_fork_in_child();

// The one process-wide VFS every connection here opens through: SQLite's
// own, except that a write-ahead log is opened without "create" once this
// process has synced the folder holding it.
//
// SQLite syncs a log's folder at the first sync of every connection that
// opens the log with "create", which it always asks for: with a connection
// per operation that is a second device flush on every commit. The log is
// never deleted here (it is kept between opens and emptied by cutting it to
// nothing), so once its folder has been synced after the log was found or
// created, its name is on disk for good. A log that has gone (removed by a
// program that does not keep it) is created again the usual way, and its
// folder synced at once.
class LogFolderSync {
 public:
  // Null when the VFS could not be set up; opening then fails.
  static const char* vfs_name() {
    // Never destroyed: connections on other threads, and the keeper's at
    // exit, may still open and close files while the process exits.
    static auto* instance = new LogFolderSync;
    return instance->registered_ ? kVfsName : nullptr;
  }

 private:
  static constexpr const char* kVfsName = "orv-spool";

  LogFolderSync() {
    root_ = sqlite3_vfs_find(nullptr);
    if (root_ == nullptr) return;
    // A child that could not tell its files from its parent's must not open
    // any: no connection opens then.
    if (!install_attribute_reads(*root_)) return;
    if (::pthread_atfork(nullptr, nullptr, after_fork_in_child) != 0) return;
    vfs_ = *root_;
    vfs_.zName = kVfsName;
    vfs_.pAppData = this;
    vfs_.xOpen = open;
    vfs_.pNext = nullptr;
    registered_ = sqlite3_vfs_register(&vfs_, 0) == SQLITE_OK;
  }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto& self = *static_cast<LogFolderSync*>(vfs->pAppData);
    if (name == nullptr || (flags & SQLITE_OPEN_WAL) == 0) {
      return self.root_->xOpen(self.root_, name, file, flags, out_flags);
    }
    try {
      if (self.synced(name)) {
        int rc = self.root_->xOpen(self.root_, name, file, flags & ~SQLITE_OPEN_CREATE, out_flags);
        if (rc == SQLITE_OK) return rc;
      }
      int rc = self.root_->xOpen(self.root_, name, file, flags, out_flags);
      if (rc == SQLITE_OK) {
        platform::sync_directory(std::filesystem::path(name).parent_path());
        self.remember(name);
      }
      return rc;
    } catch (...) {
      return SQLITE_NOMEM;
    }
  }

  bool synced(const char* name) {
    std::lock_guard lock(mutex_);  // guards logs_
    return logs_.contains(name);
  }
  void remember(const char* name) {
    std::lock_guard lock(mutex_);  // guards logs_
    logs_.emplace(name);
  }

  sqlite3_vfs* root_ = nullptr;
  sqlite3_vfs vfs_{};
  bool registered_ = false;
  std::mutex mutex_;
  // Logs whose folder this process has synced since it last found them.
  std::unordered_set<std::string> logs_;
};

// After each commit: past SQLite's own threshold the log is copied back at
// once, as SQLite would.
int after_commit(void*, sqlite3* db, const char* schema, int log_frames) {
  if (log_frames >= kLogFramesCheckpointed) (void)sqlite3_wal_checkpoint(db, schema);
  return SQLITE_OK;
}

}  // namespace

bool DbError::is_busy_or_locked() const {
  int primary = code_ & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// ---------------------------------------------------------------------------
// Statement

Statement::Statement(Statement&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), stmt_(std::exchange(o.stmt_, nullptr)), generation_(o.generation_) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    finalize();
    db_ = std::exchange(o.db_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
    generation_ = o.generation_;
  }
  return *this;
}

Statement::~Statement() { finalize(); }

// Finalizing can end the statement's read of the database, which lets go of
// locks: not in a child of the process that prepared it.
void Statement::finalize() {
  if (generation_ == fork_generation.load(std::memory_order_relaxed)) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
}

DbError Statement::last_error(int rc) const { return error_of(db_, rc); }

DbResult<void> Statement::bind(std::initializer_list<Param> params) {
  int index = 1;
  for (const Param& p : params) {
    int rc;
    if (const auto* n = std::get_if<std::int64_t>(&p)) {
      rc = sqlite3_bind_int64(stmt_, index, *n);
    } else {
      auto text = std::get<std::string_view>(p);
      rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    ++index;
  }
  return {};
}

DbResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error(rc));
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

DbError Statement::type_mismatch(int index) const {
  return DbError::sqlite(SQLITE_MISMATCH,
                         fmt::format("Invalid column type {} at index: {}, name: {}",
                                     column_type_name(sqlite3_column_type(stmt_, index)), index,
                                     sqlite3_column_name(stmt_, index)));
}

DbResult<std::int64_t> Statement::column_int64(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return std::unexpected(type_mismatch(index));
  return sqlite3_column_int64(stmt_, index);
}

DbResult<std::string> Statement::column_text(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return std::unexpected(type_mismatch(index));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

// ---------------------------------------------------------------------------
// Connection

DbResult<Connection> Connection::open(const Path& path) {
  const char* vfs = LogFolderSync::vfs_name();
  if (vfs == nullptr) return std::unexpected(DbError::sqlite(SQLITE_CANTOPEN, std::string(kNoFileLayer)));
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, vfs);
  if (rc != SQLITE_OK) {
    DbError error = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(sqlite3* db) : db_(db), generation_(fork_generation.load(std::memory_order_relaxed)) {}

Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      generation_(o.generation_),
      empty_log_at_last_close_(o.empty_log_at_last_close_) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    generation_ = o.generation_;
    empty_log_at_last_close_ = o.empty_log_at_last_close_;
  }
  return *this;
}

Connection::~Connection() { close(); }

bool Connection::inherited() const { return generation_ != fork_generation.load(std::memory_order_relaxed); }

// A forked child leaves what its parent opened as it is: closing it would
// unlock and close the parent's descriptors, which drops every lock the
// child holds on the same files (locks belong to a process and a file, not
// to a descriptor), and could copy the log back on the strength of lock
// counts that were the parent's.
void Connection::close() {
  if (db_ == nullptr || inherited()) {
    db_ = nullptr;
    return;
  }
  // SQLite's close copies the log back only when it can take the database
  // for itself at once, without waiting, which costs the close a lock
  // request and its release when it cannot (another connection, such as
  // the one keep_shared_index keeps, has the database open). Asking the
  // keeper instead would race with its letting go: both connections would
  // close, neither of them last. The log is emptied then, not left at its
  // length: an old log's frames must not outlive the copy back, or they
  // would be applied to whatever database file is found under this name
  // next.
  if (empty_log_at_last_close_) (void)execute("PRAGMA journal_size_limit = 0");
  sqlite3_close_v2(std::exchange(db_, nullptr));
}

DbError Connection::last_error(int rc) const { return error_of(db_, rc); }

DbResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return Statement(db_, stmt, generation_);
}

DbResult<Statement> Connection::prepare_bound(std::string_view sql, std::initializer_list<Param> params) {
  auto stmt = prepare(sql);
  if (!stmt) return stmt;
  if (auto bound = stmt->bind(params); !bound) return std::unexpected(std::move(bound.error()));
  return stmt;
}

DbResult<std::int64_t> Connection::execute(std::string_view sql, std::initializer_list<Param> params) {
  auto stmt = prepare_bound(sql, params);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
  }
  return sqlite3_changes64(db_);
}

DbResult<std::int64_t> Connection::query_int64(std::string_view sql, std::initializer_list<Param> params) {
  auto stmt = prepare_bound(sql, params);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(DbError::sqlite(SQLITE_DONE, "Query returned no rows"));
  return stmt->column_int64(0);
}

DbResult<void> Connection::execute_batch(std::string_view sql) {
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

DbResult<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  // SQLite takes a signed 32-bit count; a longer wait is cut to the longest.
  auto ms = std::min<std::int64_t>(timeout.count(), std::numeric_limits<int>::max());
  int rc = sqlite3_busy_timeout(db_, static_cast<int>(std::max<std::int64_t>(ms, 0)));
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

DbResult<void> Connection::keep_log_between_opens() {
  int on = 1;
  int rc = sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &on);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  // With no size limit while open, the log, once copied back, is written
  // again from its start over the old frames, so that a commit seldom
  // changes the file's size (a size change costs the sync a second write).
  sqlite3_wal_hook(db_, after_commit, nullptr);
  empty_log_at_last_close_ = true;
  return {};
}

bool Connection::has_column(const char* table, const char* column) {
  return sqlite3_table_column_metadata(db_, "main", table, column, nullptr, nullptr, nullptr, nullptr, nullptr) ==
         SQLITE_OK;
}

// ---------------------------------------------------------------------------
// Transaction

DbResult<Transaction> Transaction::begin_immediate(Connection& conn) {
  auto begun = conn.execute("BEGIN IMMEDIATE");
  if (!begun) return std::unexpected(std::move(begun.error()));
  return Transaction(conn);
}

Transaction::~Transaction() {
  // A child's copy of its parent's transaction is left to the parent.
  if (conn_ != nullptr && !conn_->inherited()) (void)conn_->execute("ROLLBACK");
}

DbResult<void> Transaction::commit() {
  auto committed = conn_->execute("COMMIT");
  if (!committed) return std::unexpected(std::move(committed.error()));
  conn_ = nullptr;
  return {};
}

// ---------------------------------------------------------------------------
// Kept shared indexes

class SharedIndexKeeper {
 public:
  // This process's keeper. Never destroyed: operations on other threads may
  // still run while the process exits.
  static SharedIndexKeeper& instance() {
    SharedIndexKeeper* keeper = current_.load(std::memory_order_acquire);
    if (keeper != nullptr) return *keeper;
    auto* made = new SharedIndexKeeper;
    if (!current_.compare_exchange_strong(keeper, made, std::memory_order_acq_rel)) {
      delete made;  // another thread's came first
      return *keeper;
    }
    // Once in a line of processes: a forked child inherits the registration.
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit(let_go_at_exit); });
    return *made;
  }

  // In a forked child, alone: the parent's keeper, its connections and their
  // files are left exactly as they are (never used, never closed, the child
  // holding none of their locks), and the child's first operation starts a
  // keeper of its own. Its mutex may have been held by another of the
  // parent's threads at the fork, too.
  static void forked() {
    SharedIndexKeeper* parents = current_.exchange(nullptr, std::memory_order_acq_rel);
    if (parents == nullptr) return;
    parents->older_ = inherited_;
    inherited_ = parents;
  }

  // Each kept connection closed copies its log back into the database and
  // empties it when no other connection, here or in another process, has
  // the database open: a spool nobody uses is its database file alone. A
  // kept connection has no busy handler, so that one still in use elsewhere
  // is closed at once without copying anything; its last user copies the
  // log back.
  static void let_go_of_all(bool for_good) {
    SharedIndexKeeper* keeper = current_.load(std::memory_order_acquire);
    if (keeper == nullptr) return;
    std::vector<Connection> closing;  // closed once the lock is let go
    std::lock_guard lock(keeper->mutex_);  // guards kept_, exiting_
    keeper->exiting_ = keeper->exiting_ || for_good;
    for (auto& k : keeper->kept_) closing.push_back(std::move(k.conn));
    keeper->kept_.clear();
  }

  KeptIndex keep(const Path& database, std::chrono::steady_clock::time_point now) {
    struct stat st {};
    // An empty file is a database still to be made (the spool creates its
    // file before SQLite does, to choose its mode): nothing to keep yet.
    if (::stat(database.c_str(), &st) != 0 || st.st_size == 0) return KeptIndex::None;
    const std::string path = database.string();
    std::vector<Connection> closing;  // closed once the lock is let go
    {
      std::lock_guard lock(mutex_);  // guards kept_, exiting_
      if (exiting_) return KeptIndex::None;
      let_go_idle(now, closing);
      auto it = find(path);
      if (it != kept_.end()) {
        if (it->dev == st.st_dev && it->ino == st.st_ino) {
          it->used = now;
          return it->found;
        }
        // Another database now has this name: the kept one has been
        // deleted or replaced.
        closing.push_back(std::move(it->conn));
        kept_.erase(it);
      } else if (kept_.size() >= kKeptSharedIndexes && !oldest_idle(now)) {
        // Every kept one is in use: turning them over would cost each
        // operation a rebuilt index and a closing copy-back, more than
        // keeping saves.
        return KeptIndex::None;
      }
    }

    auto conn = open_keeper(database);
    if (!conn) return KeptIndex::None;
    const KeptIndex found = in_log_mode(*conn) ? KeptIndex::KeptInLogMode : KeptIndex::Kept;
    std::lock_guard lock(mutex_);  // guards kept_, exiting_
    if (exiting_) {
      closing.push_back(std::move(*conn));
      return KeptIndex::None;
    }
    if (find(path) != kept_.end()) {
      closing.push_back(std::move(*conn));  // another thread kept it first
      return found;
    }
    if (kept_.size() >= kKeptSharedIndexes) {
      auto oldest = std::min_element(kept_.begin(), kept_.end(),
                                     [](const Kept& a, const Kept& b) { return a.used < b.used; });
      closing.push_back(std::move(oldest->conn));
      kept_.erase(oldest);
    }
    kept_.push_back(Kept{path, st.st_dev, st.st_ino, now, found, std::move(*conn)});
    return found;
  }

 private:
  struct Kept {
    std::string path;
    dev_t dev;
    ino_t ino;
    std::chrono::steady_clock::time_point used;
    KeptIndex found;
    Connection conn;
  };

  SharedIndexKeeper() = default;

  // A process that exits normally lets go of every database it kept, and
  // keeps none from then on: operations still running on other threads go
  // on without.
  static void let_go_at_exit() { let_go_of_all(true); }

  std::vector<Kept>::iterator find(const std::string& path) {
    return std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.path == path; });
  }

  bool oldest_idle(std::chrono::steady_clock::time_point now) const {
    return std::any_of(kept_.begin(), kept_.end(),
                       [&](const Kept& k) { return now - k.used >= kKeptSharedIndexTurnover; });
  }

  void let_go_idle(std::chrono::steady_clock::time_point now, std::vector<Connection>& closing) {
    auto idle = [&](const Kept& k) { return now - k.used >= kKeptSharedIndexIdle; };
    for (auto& k : kept_)
      if (idle(k)) closing.push_back(std::move(k.conn));
    std::erase_if(kept_, idle);
  }

  static std::optional<Connection> open_keeper(const Path& database) {
    auto conn = Connection::open(database);
    if (!conn) return std::nullopt;
    // It waits for nobody: a database that is busy is simply not kept.
    int on = 1;
    if (sqlite3_file_control(conn->db_, "main", SQLITE_FCNTL_PERSIST_WAL, &on) != SQLITE_OK) return std::nullopt;
    if (!conn->execute("PRAGMA journal_size_limit = 0")) return std::nullopt;
    // Reading maps the index; it stays mapped while the connection is open.
    // When this is the last connection to close, it copies the log back and
    // empties it, so that the database file alone holds every row, and the
    // next process to open the database neither rebuilds the index from a
    // long log nor applies an old log to a database file put in its place.
    if (!conn->query_int64("PRAGMA schema_version")) return std::nullopt;
    return std::move(*conn);
  }

  // Asks without reading: the connection has read the database once, which
  // put it in the mode the file is in.
  static bool in_log_mode(Connection& conn) {
    auto stmt = conn.prepare("PRAGMA journal_mode");
    if (!stmt || !stmt->step().value_or(false)) return false;
    return stmt->column_text(0).value_or("") == "wal";
  }

  static inline std::atomic<SharedIndexKeeper*> current_{nullptr};
  // The keepers of the processes this one was forked from, newest first,
  // each linked to the one before.
  static inline SharedIndexKeeper* inherited_ = nullptr;

  std::mutex mutex_;
  std::vector<Kept> kept_;
  bool exiting_ = false;  // let_go_at_exit has run: nothing is kept any more
  SharedIndexKeeper* older_ = nullptr;
};

namespace {

// Runs in every forked child before it goes on, with no other thread yet.
void after_fork_in_child() {
  fork_generation.fetch_add(1, std::memory_order_relaxed);
  SharedIndexKeeper::forked();
}

}  // namespace

KeptIndex keep_shared_index(const Path& database, std::chrono::steady_clock::time_point now) {
  try {
    return SharedIndexKeeper::instance().keep(database, now);
  } catch (const std::bad_alloc&) {
    return KeptIndex::None;  // keeping is only a saving
  }
}

void let_go_of_kept_indexes() { SharedIndexKeeper::let_go_of_all(false); }

// ---------------------------------------------------------------------------
// Settings

std::chrono::milliseconds busy_timeout_from_env() {
  auto env = read_env("ORV_REGISTRY_BUSY_TIMEOUT_MS");
  if (env.state == EnvText::State::Present) {
    auto ms = parse_u64_decimal(env.value);
    if (ms && *ms > 0) {
      auto capped = std::min<std::uint64_t>(*ms, static_cast<std::uint64_t>(std::chrono::milliseconds::max().count()));
      return std::chrono::milliseconds(static_cast<std::int64_t>(capped));
    }
  }
  return std::chrono::milliseconds(kDefaultBusyTimeoutMs);
}

DbResult<void> configure_connection_in_log_mode(Connection& conn) {
  if (auto set = conn.set_busy_timeout(busy_timeout_from_env()); !set) return set;
  return conn.keep_log_between_opens();
}

DbResult<void> configure_connection(Connection& conn) {
  if (auto set = configure_connection_in_log_mode(conn); !set) return set;
  // Switching to the write-ahead log needs a moment alone with the database,
  // which the busy handler does not always wait for: retry a while, then go
  // on in whatever mode the database has.
  for (int attempt = 0; attempt < kJournalModeAttempts; ++attempt) {
    auto stmt = conn.prepare("PRAGMA journal_mode = WAL");
    DbResult<bool> switched = stmt ? stmt->step() : std::unexpected(std::move(stmt.error()));
    if (switched) return {};
    if (!switched.error().is_busy_or_locked()) return std::unexpected(std::move(switched.error()));
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt % 10 + 5));
  }
  return {};
}

}  // namespace orv::store
