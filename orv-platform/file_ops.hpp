#pragma once
// Whole-file reads and writes with the guarantees the store's documents need:
// the system's error code kept in every failure, a file forced to stable
// storage before anyone relies on it, and files private to the current user
// that are never readable by others, not even for a moment.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "orv-platform/fd.hpp"
#include "orv-platform/io.hpp"

namespace orv::platform {

// The I/O error of a failed std::filesystem call.
IoError io_error_from(const std::error_code& ec);

inline constexpr std::string_view kNotRegularFile = "not a regular file";

// The whole content of the regular file at `path`. Opened without waiting,
// so a FIFO or a device put there is refused as kNotRegularFile at once,
// and so is a folder.
IoResult<std::string> read_file(const std::filesystem::path& path);

// "file larger than 16777216 bytes"
std::string file_too_large(std::uint64_t limit);

// The whole content of the regular file at `path`, of at most `limit` bytes.
// A symbolic link, a folder, a FIFO or a device is refused without waiting
// on it or reading from it (a link as the system's "too many levels of
// symbolic links", the rest as kNotRegularFile).
IoResult<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t limit);

// As read_regular_file(), for a file whose content only this user may have
// written (a process id to be ended, say): a file of another user is refused
// as PermissionDenied, unread.
IoResult<std::string> read_own_file(const std::filesystem::path& path, std::uint64_t limit);

enum class FileAccess {
  Default,    // mode 0666 less the umask
  OwnerOnly,  // exactly 0600, set before the first byte is written
};

struct WriteOptions {
  // Everything the system keeps is its user's alone, whatever the umask.
  FileAccess access = FileAccess::OwnerOnly;
  // Force the bytes to stable storage before the file is closed.
  bool durable = false;
};

// Creates the file empty (0600), or empties it. A file already empty is
// opened and closed unchanged, its times included: a change to nothing but
// the times still costs a write of the inode, which on some file systems
// waits for the next sync of any file whose inode shares its block. A link at
// the path is not followed.
IoResult<void> leave_empty_file(const std::filesystem::path& path);

// The regular file at `path`, opened for writing without truncating it and
// without waiting (a FIFO is refused, not waited on), created 0600 when
// missing and `create` says so. A link at the path is not followed. A file
// of this user's that is not exactly 0600 (made by an earlier version under
// a loose umask, say) is made 0600 before it is used; another user's file
// is used as it is.
IoResult<UniqueFd> open_private_file(const std::filesystem::path& path, bool create);

// For a file someone else opens next (a database, say), without opening it
// here: the regular file at `path` is created 0600 when missing, or made
// 0600 when it is this user's and not 0600 yet; a link or anything else is
// refused as kNotRegularFile. Says whether it was created or changed. With
// `create` false a missing file is left missing (and false is returned).
IoResult<bool> make_private_file(const std::filesystem::path& path, bool create);

// Creates `path`, or truncates it when it exists, and writes every byte. A
// symbolic link at `path` is refused, never written through, and a FIFO
// without a reader fails at once rather than waiting for one.
IoResult<void> write_file(const std::filesystem::path& path, std::span<const std::byte> bytes,
                          WriteOptions options = {});

enum class LockWait {
  Wait,      // until the lock is granted, without a time limit
  DontWait,  // a lock held elsewhere fails at once, as WouldBlock
};

// A file that is about to replace another by rename, held under its exclusive
// lock (flock, so every other handle is excluded, in this process and in any
// other) while its content is written and until it is renamed. The file is
// opened without following a link and is known to be the regular file at its
// path when the lock was granted: a writer that waited for the lock while the
// previous holder renamed the file away opens the path afresh.
class LockedFile {
 public:
  static IoResult<LockedFile> open(const std::filesystem::path& path, FileAccess access = FileAccess::OwnerOnly,
                                   LockWait wait = LockWait::Wait);

  // Replaces the whole content with `bytes`.
  IoResult<void> write_all(std::span<const std::byte> bytes, bool durable);

 private:
  LockedFile(UniqueFd fd, FileAccess access) : fd_(std::move(fd)), access_(access) {}
  UniqueFd fd_;
  FileAccess access_;
};

// Forces a folder's entries (a rename into it, say) to stable storage. Best
// effort: some file systems cannot sync a folder, and nothing is lost by it
// beyond the guarantee itself.
void sync_directory(const std::filesystem::path& dir) noexcept;

// The mode of every folder the system makes: its user's alone.
inline constexpr unsigned kPrivateDirMode = 0700;

// Creates `dir` and its missing ancestors. Folders created here get exactly
// `mode`, whatever the umask; folders that exist are left as they are.
IoResult<void> create_dirs_with_mode(const std::filesystem::path& dir, unsigned mode);

// Creates the one folder `dir` (its parent must exist) with exactly `mode`,
// never wider for a moment; AlreadyExists when anything is at the path.
IoResult<void> create_dir_with_mode(const std::filesystem::path& dir, unsigned mode);

IoResult<void> set_mode(const std::filesystem::path& path, unsigned mode);

}  // namespace orv::platform
