/*
 * Replaces files whole by way of a locked temporary file, and reads documents back under a size
 * limit. The write functions all end in atomic_write_checked, which takes the in-process mutex for
 * the target, locks and fills the temporary file, runs the caller's check, renames, then syncs the
 * folder. That order is what keeps a reader from seeing half a file and one writer from disturbing
 * another. The mutexes live in a single table shared by the process. Reading sorts failures into
 * missing and unreadable, and saving relies on that difference to decide whether an old file is
 * moved aside first.
 */
#include "orv-store/atomic.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace orv::store {

namespace {

// Stands in for a target whose last component names no file.
constexpr std::string_view kFallbackStem = "epoch";

// One mutex per target path while some thread of this process writes it, so
// that two writers never interleave in the shared temporary file. Entries go
// away with their last user.
class TargetLocks {
  struct Entry {
    std::mutex mutex;
    // Counts the threads waiting for the mutex as well as the one holding it, so an entry is never
    // erased under a waiter.
    int users = 0;
  };

 public:
  class Hold {
   public:
    // With LockWait::DontWait, held() says whether the mutex was free.
    Hold(TargetLocks& owner, std::string key, platform::LockWait wait) : owner_(owner), key_(std::move(key)) {
      // The user count has to rise before the lock is attempted; otherwise the entry could be
      // erased while this thread blocks on it.
      entry_ = owner_.acquire(key_);
      if (wait == platform::LockWait::Wait) {
        entry_->mutex.lock();
        held_ = true;
      } else {
        held_ = entry_->mutex.try_lock();
      }
    }
    ~Hold() {
      // Unlock first: release() may destroy the entry and its mutex. A Hold that failed to get the
      // mutex still gives back its count.
      if (held_) entry_->mutex.unlock();
      owner_.release(key_);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    bool held() const { return held_; }

   private:
    TargetLocks& owner_;
    std::string key_;
    Entry* entry_ = nullptr;
    bool held_ = false;
  };

 private:
  // The table mutex covers just the lookup and the count, not the wait for the entry, so writers
  // of other targets are not held up. The returned pointer stays good because std::map does not
  // move its elements.
  Entry* acquire(const std::string& key) {
    std::lock_guard table_lock(table_mutex_);  // protects table_ and the user counts
    Entry& e = table_[key];
    ++e.users;
    return &e;
  }
  void release(const std::string& key) {
    std::lock_guard table_lock(table_mutex_);
    auto it = table_.find(key);
    if (--it->second.users == 0) table_.erase(it);
  }

  std::mutex table_mutex_;
  std::map<std::string, Entry> table_;
};

TargetLocks& target_locks() {
  static TargetLocks locks;
  return locks;
}

// Makes different spellings of one path share a mutex: "a/../b" and "b" give the same key. The
// work is on the text alone, so symbolic links are not resolved. If no absolute path can be had,
// the path is used as given.
std::string target_key(const Path& target) {
  std::error_code ec;
  Path absolute = std::filesystem::absolute(target, ec);
  return (ec ? target : absolute).lexically_normal().string();
}

IoResult<void> plain_rename(const Path& from, const Path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec) return std::unexpected(platform::io_error_from(ec));
  return {};
}

}  // namespace

Path atomic_temp_path(const Path& target) {
  // The last component as a file name: a trailing separator or "." does not
  // count, and ".." names no file.
  Path named = target;
  // "/data/x.json/" is cut to "/data/x.json" and gives "/data/x.json.tmp". The last condition
  // stops the loop at "/", which is its own parent; that yields "/epoch.tmp".
  while (!named.empty() && (named.filename().empty() || named.filename() == ".") && named.has_parent_path() &&
         named.parent_path() != named) {
    named = named.parent_path();
  }
  Path name = named.filename();
  if (name.empty() || name == "." || name == "..") return target / fmt::format("{}.tmp", kFallbackStem);
  std::string stem = is_valid_utf8(name.native()) ? name.native() : std::string(kFallbackStem);
  return named.parent_path() / fmt::format("{}.tmp", stem);
}

IoResult<void> atomic_write(const Path& target, std::span<const std::byte> bytes, platform::FileAccess access) {
  // The empty check is skipped in atomic_write_checked.
  return atomic_write_checked(target, bytes, access, {});
}

IoResult<void> atomic_write_checked(const Path& target, std::span<const std::byte> bytes,
                                    platform::FileAccess access, const ReplaceCheck& before_replace,
                                    platform::LockWait wait) {
  Path tmp = atomic_temp_path(target);
  // Declared before `file`, so on every return the file object is destroyed before the mutex is
  // given up.
  TargetLocks::Hold hold(target_locks(), target_key(target), wait);
  if (!hold.held()) return std::unexpected(IoError::from_errno(EWOULDBLOCK));
  // The temporary file's lock makes this the one writer of the target in any
  // process (two daemons may share a data home) until the rename; it goes
  // with the file when the file becomes the target.
  auto file = platform::LockedFile::open(tmp, access, wait);
  if (!file) return std::unexpected(std::move(file.error()));
  // Durable before the rename: otherwise a power cut can leave the renamed
  // target empty, losing the previous content along with the new one.
  auto written = file->write_all(bytes, /*durable=*/true);
  if (!written) return written;
  // Runs while both locks are held and before the target is touched, so a refusal leaves the old
  // content in place.
  if (before_replace) {
    if (auto checked = before_replace(); !checked) return checked;
  }
  auto renamed = rename_with_retry(tmp, target, kRenameAttempts);
  if (!renamed) {
    // The removal's own error is dropped so that the caller sees why the rename failed.
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return renamed;
  }
  // The rename is a change to the folder, so the folder is synced as well. The target is already
  // replaced by now, and the write reports success whatever comes of this.
  platform::sync_directory(tmp.parent_path());
  return {};
}

IoResult<void> atomic_write(const Path& target, std::string_view text, platform::FileAccess access) {
  return atomic_write(target, platform::as_bytes(text), access);
}

IoResult<void> rename_with_retry(const Path& from, const Path& to, std::uint32_t limit) {
  return rename_with_retry(from, to, limit, plain_rename);
}

// `n` counts failures. A limit of 10 allows ten attempts with nine pauses between them, 2 + 4 +
// ... + 18 = 90 ms in all. A limit of 0 still tries once. The last error is the one returned.
IoResult<void> rename_with_retry(const Path& from, const Path& to, std::uint32_t limit, const RenameFn& rename) {
  for (std::uint32_t n = 0;;) {
    auto r = rename(from, to);
    if (r) return r;
    ++n;
    if (n >= limit || !is_transient_rename_error(r.error())) return r;
    std::this_thread::sleep_for(rename_backoff(n));
  }
}

bool is_transient_rename_error(const IoError& e) {
  // A system error code, when there is one, decides alone; the kind is consulted only for errors
  // without a code.
  if (e.os_code != 0) return e.os_code == EACCES || e.os_code == EPERM || e.os_code == EBUSY;
  return e.kind == platform::IoErrorKind::PermissionDenied;
}

std::chrono::milliseconds rename_backoff(std::uint32_t n) {
  // 2 ms after the first failure, 50 ms from the 25th on. Widening before the doubling keeps a
  // large `n` from wrapping.
  return std::chrono::milliseconds(std::min<std::uint64_t>(2 * static_cast<std::uint64_t>(n), 50));
}

DocumentResult<proto::json::Value> read_json_document(const Path& path) {
  auto text = platform::read_regular_file(path, kMaxDocumentBytes);
  if (!text) {
    // The distinction matters to set_aside_if_unreadable, which leaves a Missing target alone and
    // renames an Unreadable one.
    auto kind = text.error().kind == platform::IoErrorKind::NotFound ? DocumentError::Kind::Missing
                                                                     : DocumentError::Kind::Unreadable;
    return std::unexpected(DocumentError{kind, text.error().message});
  }
  auto doc = proto::json::parse_document(*text);
  if (!doc) return std::unexpected(DocumentError{DocumentError::Kind::Unreadable, doc.error().message});
  return std::move(*doc);
}

std::string document_too_large(std::size_t bytes) {
  return fmt::format("document of {} bytes not saved: a document is read back up to {} bytes", bytes, kMaxDocumentBytes);
}

IoResult<void> write_document(const Path& target, std::string_view text, platform::FileAccess access,
                              const ReplaceCheck& before_replace, platform::LockWait wait) {
  // A text of exactly 16777216 bytes passes. save_document makes the same test earlier, before it
  // creates a folder; this one covers direct callers.
  if (text.size() > kMaxDocumentBytes) return std::unexpected(IoError::invalid_data(document_too_large(text.size())));
  return atomic_write_checked(target, platform::as_bytes(text), access, before_replace, wait);
}

IoResult<Path> set_aside(const Path& target) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // A clock set before 1970 counts as 0, which keeps a minus sign out of the name.
  const std::string stem = fmt::format("{}{}{}", target.filename().string(), kUnreadableSuffix, std::max<long long>(secs, 0));
  Path aside = target.parent_path() / stem;
  std::error_code ec;
  // Looks at the link itself, so a dangling symbolic link also counts as a taken name. After
  // "x.json.unreadable-100" come "-100-1" and "-100-2". A status that cannot be read ends the
  // search and leaves any failure to the rename.
  for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(aside, ec)); ++n) {
    aside = target.parent_path() / fmt::format("{}-{}", stem, n);
  }
  std::filesystem::rename(target, aside, ec);
  if (ec) return std::unexpected(platform::io_error_from(ec));
  return aside;
}

IoResult<void> create_document_folder(const Path& document) {
  // A bare file name has no folder part, so there is nothing to create.
  if (!document.has_parent_path()) return {};
  return platform::create_dirs_with_mode(document.parent_path(), platform::kPrivateDirMode);
}

EpochFile EpochFile::load() { return from_path(epoch_path()); }

EpochFile EpochFile::from_path(const Path& path) {
  EpochFile file;
  file.path_ = path;
  auto text = platform::read_file(path);
  // The value stays 0 unless reading, the UTF-8 test and parsing all succeed: "42" followed by a
  // newline gives 42, "abc" gives 0. The path is kept either way.
  if (text && is_valid_utf8(*text)) file.value_ = parse_u64_decimal(trim_unicode_whitespace(*text)).value_or(0);
  return file;
}

}  // namespace orv::store
