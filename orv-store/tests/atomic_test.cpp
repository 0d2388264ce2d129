/*
 * Tests the replacement of a file through a temporary file and a rename, the retry policy of that
 * rename, and the strict reading and size-limited writing of JSON documents. Tests that touch
 * files each work in their own TempDir, while the retry tests use a fake rename and bare error
 * values, so they need no real refusal from the system.
 */
#include "orv-store/atomic.hpp"

#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace orv::store {
namespace {

using platform::IoErrorKind;
using testing::slurp;
using testing::spit;
using testing::TempDir;

TEST(AtomicWrite, ReplacesTheTargetThroughItsTemporaryFile) {
  TempDir dir;
  const Path target = dir.path() / "roster.json";
  EXPECT_EQ(atomic_temp_path(target), dir.path() / "roster.json.tmp");
  spit(target, "old");
  // A temporary file left by an earlier failed write is truncated and reused.
  spit(dir.path() / "roster.json.tmp", std::string(100, 'x'));
  // Were the leftover not truncated, the target would hold "new" followed by 97 x's.
  ASSERT_TRUE(atomic_write(target, std::string_view("new")));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "roster.json.tmp"));

  // An empty payload is a valid write: the target stays, with zero bytes, and is not removed.
  ASSERT_TRUE(atomic_write(target, std::string_view("")));
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(slurp(target), "");
}

TEST(AtomicWrite, AMissingFolderFailsBeforeAnyRename) {
  TempDir dir;
  // The temporary file belongs beside the target, so a missing parent fails the write, and the
  // parent is not created on the way.
  auto r = atomic_write(dir.path() / "absent" / "x.json", std::string_view("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent"));
}

TEST(AtomicWrite, ATargetThatNamesNoFileUsesEpochTmpAndCleansUp) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "d");
  const Path target = dir.path() / "d" / "..";
  EXPECT_EQ(atomic_temp_path(target), target / "epoch.tmp");
  // The target resolves to a folder, which a file cannot replace, so the write has to fail and
  // leave no temporary file behind.
  auto r = atomic_write(target, std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(std::filesystem::exists(target / "epoch.tmp"));
}

TEST(AtomicWrite, WritersOfOneTargetInOneProcessNeverMix) {
  TempDir dir;
  const Path target = dir.path() / "doc.json";
  constexpr int kThreads = 8;
  constexpr int kWrites = 40;
  std::vector<std::string> payloads;
  // Each payload is one letter repeated 65536 times, 'a' for thread 0 up to 'h' for thread 7, so a
  // text mixed from two writers equals none of them.
  for (int t = 0; t < kThreads; ++t) payloads.push_back(std::string(64 * 1024, static_cast<char>('a' + t)));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The temporary name depends on the target alone, so all 320 writes go through the same
      // doc.json.tmp and would collect each other's bytes or lose the file before its rename if
      // they overlapped.
      for (int i = 0; i < kWrites; ++i)
        if (!atomic_write(target, std::string_view(payloads[t]))) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string final_text = slurp(target);
  // Which thread writes last is left open; the test only asks that the survivor is one complete
  // payload.
  EXPECT_NE(std::find(payloads.begin(), payloads.end(), final_text), payloads.end());
}

IoError os_error(int err) { return IoError::from_errno(err); }

TEST(RenameWithRetry, RetriesOnlyTransientRefusals) {
  struct Case {
    int failures_before_success;  // -1: never succeeds
    int err;
    int expected_calls;
    bool ok;
  };
  const Case cases[] = {
      {-1, EACCES, 10, false},  // every attempt refused: ten renames, then the error
      {-1, EBUSY, 10, false},
      {1, EACCES, 2, true},     // refused once, then through
      {3, EPERM, 4, true},
      {-1, ENOENT, 1, false},   // a missing source is not retried
      {-1, EIO, 1, false},      // errno 5 is no access error here
  };
  for (const auto& c : cases) {
    int calls = 0;
    auto fake = [&](const Path&, const Path&) -> IoResult<void> {
      ++calls;
      // With failures_before_success at 3, calls 1 to 3 return the error and call 4 succeeds,
      // which gives the expected 4 calls. With -1 the first condition is false and each call
      // fails.
      if (c.failures_before_success >= 0 && calls > c.failures_before_success) return {};
      return std::unexpected(os_error(c.err));
    };
    auto r = rename_with_retry("a", "b", kRenameAttempts, fake);
    EXPECT_EQ(r.has_value(), c.ok) << c.err;
    EXPECT_EQ(calls, c.expected_calls) << c.err;
    if (!r) {
      EXPECT_EQ(r.error().os_code, c.err);
    }
  }
}

TEST(RenameWithRetry, TransientErrorsAndBackoff) {
  EXPECT_TRUE(is_transient_rename_error(os_error(EACCES)));
  EXPECT_TRUE(is_transient_rename_error(os_error(EPERM)));
  EXPECT_TRUE(is_transient_rename_error(os_error(EBUSY)));
  EXPECT_FALSE(is_transient_rename_error(os_error(EIO)));
  EXPECT_FALSE(is_transient_rename_error(os_error(EXDEV)));
  // No errno is given here, so the error kind has to decide.
  EXPECT_TRUE(is_transient_rename_error(IoError{IoErrorKind::PermissionDenied, "denied", 0}));
  EXPECT_FALSE(is_transient_rename_error(IoError{IoErrorKind::Other, "other", 0}));
  std::vector<long> pauses;
  // Ten attempts have nine gaps between them, so n stops at 9: no pause follows the last attempt.
  for (std::uint32_t n = 1; n < kRenameAttempts; ++n) pauses.push_back(rename_backoff(n).count());
  EXPECT_EQ(pauses, (std::vector<long>{2, 4, 6, 8, 10, 12, 14, 16, 18}));
  // The pause is twice the attempt number with a ceiling of 50, first reached at 25. Doubling the
  // next argument gives 8000000000, which no longer fits 32 bits, and the ceiling must still hold.
  EXPECT_EQ(rename_backoff(25).count(), 50);
  EXPECT_EQ(rename_backoff(4000000000u).count(), 50);
}

TEST(ReadDocument, StrictTextAndMissingFile) {
  TempDir dir;
  const Path path = dir.path() / "doc.json";
  auto missing = read_json_document(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, DocumentError::Kind::Missing);
  // In order: a byte order mark, a second value after the first, a UTF-8 lead byte without its
  // continuation, no text, an unclosed object, and a NUL followed by more text. The explicit
  // length 5 keeps that NUL in the string; without it the literal would end there and become the
  // valid document {}.
  const std::string bad[] = {"\xEF\xBB\xBF{}", "{} {}", "{\"a\":\"\xC3\"}", "", "{", std::string("{}\0{}", 5)};
  for (const auto& text : bad) {
    spit(path, text);
    auto r = read_json_document(path);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, DocumentError::Kind::Unreadable) << text;
  }
  // Whitespace around the single value is allowed.
  spit(path, " {\"a\":1}\n");
  EXPECT_TRUE(read_json_document(path));
  // A folder where the document should be is unreadable, not missing.
  auto folder = read_json_document(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, DocumentError::Kind::Unreadable);
}

// What is written is what the reader reads: up to kMaxDocumentBytes, and a
// longer text is refused before the target is touched.
TEST(WriteDocument, ATextTheReaderWouldRefuseIsNotWritten) {
  TempDir dir;
  const Path path = dir.path() / "doc.json";
  // Builds a JSON string of exactly len bytes including its two quotes, so len must be at least 2.
  auto quoted = [](std::size_t len) { return "\"" + std::string(len - 2, 'x') + "\""; };
  ASSERT_TRUE(write_document(path, quoted(kMaxDocumentBytes)));
  auto read = read_json_document(path);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->get_ref<const std::string&>().size(), kMaxDocumentBytes - 2);

  const std::string before = slurp(path);
  auto refused = write_document(path, quoted(kMaxDocumentBytes + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(refused.error().message, document_too_large(kMaxDocumentBytes + 1));
  EXPECT_EQ(refused.error().message,
            "document of 16777217 bytes not saved: a document is read back up to 16777216 bytes");
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing two texts of 16 MiB each.
  EXPECT_TRUE(slurp(path) == before);
  EXPECT_FALSE(std::filesystem::exists(atomic_temp_path(path)));
}

}  // namespace
}  // namespace orv::store
