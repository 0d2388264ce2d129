#pragma once
// Whole-file storage of the store's documents: replacement by rename, so a
// reader finds the previous content or the new one and never a mixture; the
// one strict reader every document goes through; and the epoch file.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "orv-platform/file_ops.hpp"
#include "orv-platform/io.hpp"
#include "orv-proto/json.hpp"
#include "orv-store/perch.hpp"

namespace orv::store {

using platform::IoError;
using platform::IoResult;

// Writes `bytes` to "<target>.tmp" beside the target, forces it to stable
// storage and renames it over the target (retrying transient refusals). The
// target's folder must exist. The store's files are its user's alone: 0600
// unless the caller asks for the umask's mode. Writes of one target are serialised, from
// threads of this process and from other processes alike, since they share
// the temporary file; a symbolic link at "<target>.tmp" fails the write.
IoResult<void> atomic_write(const Path& target, std::span<const std::byte> bytes,
                            platform::FileAccess access = platform::FileAccess::OwnerOnly);
IoResult<void> atomic_write(const Path& target, std::string_view text,
                            platform::FileAccess access = platform::FileAccess::OwnerOnly);

// Run by atomic_write_checked() while no other writer of the target can
// replace it, in this process or another; a failure abandons the write.
using ReplaceCheck = std::function<IoResult<void>()>;

// As atomic_write(), with `before_replace` run once the new content is in
// the temporary file, just before the rename. With LockWait::DontWait a
// temporary file another writer holds fails the write at once, as
// WouldBlock, instead of waiting for it.
IoResult<void> atomic_write_checked(const Path& target, std::span<const std::byte> bytes,
                                    platform::FileAccess access, const ReplaceCheck& before_replace,
                                    platform::LockWait wait = platform::LockWait::Wait);

// The temporary file atomic_write() uses for `target`.
Path atomic_temp_path(const Path& target);

inline constexpr std::uint32_t kRenameAttempts = 10;

using RenameFn = std::function<IoResult<void>(const Path& from, const Path& to)>;

IoResult<void> rename_with_retry(const Path& from, const Path& to, std::uint32_t limit);
// The same loop around another rename operation.
IoResult<void> rename_with_retry(const Path& from, const Path& to, std::uint32_t limit, const RenameFn& rename);
// Access denied and a busy target are worth another attempt: another
// process may hold the target for a moment.
bool is_transient_rename_error(const IoError& e);
// Pause after the n-th failed rename (n from 1).
std::chrono::milliseconds rename_backoff(std::uint32_t n);

// ---------------------------------------------------------------------------
// Reading documents

struct DocumentError {
  enum class Kind {
    Missing,     // no file at the path
    Unreadable,  // a file that cannot be read, is not one JSON value, or is not the record
  };
  Kind kind = Kind::Unreadable;
  std::string message;
  const std::string& display() const { return message; }
};

template <class T>
using DocumentResult = std::expected<T, DocumentError>;

// The largest document read; anything bigger is unreadable.
inline constexpr std::uint64_t kMaxDocumentBytes = 16 * 1024 * 1024;

// The whole file, which must be a regular file (not a link, a FIFO or a
// device) of at most kMaxDocumentBytes, valid UTF-8 holding one JSON value
// with nothing but whitespace around it (no byte-order mark).
DocumentResult<proto::json::Value> read_json_document(const Path& path);

// A document decoded as a T under the record rules: repeated known keys
// refused, fields typed, the array form accepted.
template <class T>
DocumentResult<T> read_document(const Path& path) {
  auto doc = read_json_document(path);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto decoded = proto::json::decode<T>(*doc);
  if (!decoded) return std::unexpected(DocumentError{DocumentError::Kind::Unreadable, decoded.error().message});
  return std::move(*decoded);
}

// ---------------------------------------------------------------------------
// Keeping what does not load
//
// A document that cannot be read loads as empty; saving that empty value
// over it would wipe, say, every subnet seed for one bad byte. So before a
// save replaces a target that exists and does not load, the target is
// renamed to "<name>.unreadable-<unix seconds>" (with "-<n>" added when that
// name is taken).

inline constexpr std::string_view kUnreadableSuffix = ".unreadable-";

IoResult<Path> set_aside(const Path& target);

template <class T>
IoResult<void> set_aside_if_unreadable(const Path& target) {
  auto doc = read_document<T>(target);
  if (doc || doc.error().kind == DocumentError::Kind::Missing) return {};
  auto moved = set_aside(target);
  // Gone meanwhile (another save set it aside first): nothing left to keep.
  if (!moved && moved.error().kind != platform::IoErrorKind::NotFound) return std::unexpected(std::move(moved.error()));
  return {};
}

// Creates the folder of a document of the identity folder with its missing
// ancestors; folders created here are private to the current user (0700).
IoResult<void> create_document_folder(const Path& document);

// The refusal of a document text longer than kMaxDocumentBytes.
std::string document_too_large(std::size_t bytes);

// atomic_write_checked() for a document's whole text. A text the reader
// would refuse for its size is refused here, as InvalidData, before
// anything is touched: saved, it would read back as no document at all and
// be set aside by the next save.
IoResult<void> write_document(const Path& target, std::string_view text,
                              platform::FileAccess access = platform::FileAccess::OwnerOnly,
                              const ReplaceCheck& before_replace = {},
                              platform::LockWait wait = platform::LockWait::Wait);

// Saves a whole document as indented JSON: its folder is created as above,
// a target that does not load is set aside, then the target is replaced.
// The check runs as the one writer of the target: checked by two writers at
// once, a document the first had just saved could be set aside by the second.
template <class T>
IoResult<void> save_document(const T& value, const Path& path,
                             platform::FileAccess access = platform::FileAccess::OwnerOnly) {
  const std::string text = proto::json::to_pretty(proto::json::encode(value));
  if (text.size() > kMaxDocumentBytes) return std::unexpected(IoError::invalid_data(document_too_large(text.size())));
  if (auto made = create_document_folder(path); !made) return made;
  return write_document(path, text, access, [&path] { return set_aside_if_unreadable<T>(path); });
}

// ---------------------------------------------------------------------------
// The epoch file, read once at construction. Every failure reads as 0.

class EpochFile {
 public:
  static EpochFile load();
  static EpochFile from_path(const Path& path);

  const Path& path() const { return path_; }
  // The number is kept in value_ since value() is the accessor's name.
  std::uint64_t value() const { return value_; }

 private:
  Path path_;
  std::uint64_t value_ = 0;
};

}  // namespace orv::store
