/*
 * Tests the journal that lets the effect of a (scope, op) key succeed only once and remembers
 * finished keys in a text file. A durable key gets a PENDING line before its effect runs and a
 * DONE line after it succeeds, and only DONE lines count when the file is opened again; Pty keys
 * stay in memory. The tests prepare a file in a temporary folder, open it, run keys and compare
 * the outcome, the number of runs and the exact bytes left. An open journal holds its file, so a
 * test that reopens one must first let the earlier object go.
 */
#include "orv-daemon/broker/effect.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orv-store/tests/test_support.hpp"

namespace orv::daemon {
namespace {

namespace fs = std::filesystem;

// Reads and writes in binary mode, so that line ends, zero bytes and broken UTF-8 pass through
// unchanged.
class JournalDir {
 public:
  fs::path file() const { return dir_.path() / "effects.log"; }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is in the file before a journal is opened on it.
  void write(std::string_view text) const { std::ofstream(file(), std::ios::binary) << text; }
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  store::testing::TempDir dir_;
};

// Runs a key and reports whether its effect ran.
struct Probe {
  // Counts over all calls on this probe, so a test can tell an effect that really ran from an
  // outcome that only says so.
  int runs = 0;
  IoResult<EffectOutcome> run(EffectJournal& j, std::uint64_t scope, std::uint64_t op,
                              EffectKind kind = EffectKind::NetDial) {
    return j.run(scope, op, kind, [this]() -> IoResult<void> {
      ++runs;
      return {};
    });
  }
};

// These names appear in the PENDING lines, so changing one changes what is written to the file.
TEST(EffectJournal, KindNames) {
  EXPECT_EQ(name(EffectKind::Pty), "pty");
  EXPECT_EQ(name(EffectKind::Spool), "spool");
  EXPECT_EQ(name(EffectKind::Registry), "registry");
  EXPECT_EQ(name(EffectKind::NetDial), "net-dial");
  EXPECT_EQ(name(EffectKind::NetSend), "net-send");
}

TEST(EffectJournal, MissingFileIsCreatedEmptyAndKeysRunOnce) {
  JournalDir dir;
  // Neither "a" nor "b" exists yet, so the open has to create the folders as well as the file.
  fs::path nested = fs::path(dir.file()).parent_path() / "a" / "b" / "effects.log";
  auto j = EffectJournal::open(nested);
  ASSERT_TRUE(j) << j.error().message;
  EXPECT_TRUE(fs::exists(nested));
  Probe p;
  EXPECT_EQ(p.run(**j, 0, 7).value(), EffectOutcome::AppliedNow);
  EXPECT_EQ(p.run(**j, 0, 7).value(), EffectOutcome::AlreadyApplied);
  // The same op under another scope is a key of its own, so two of the three calls run their
  // effect.
  EXPECT_EQ(p.run(**j, 1, 7).value(), EffectOutcome::AppliedNow);
  EXPECT_EQ(p.runs, 2);
}

TEST(EffectJournal, DurableLinesAreExact) {
  JournalDir dir;
  auto j = EffectJournal::open(dir.file()).value();
  Probe p;
  ASSERT_TRUE(p.run(*j, 0, 7, EffectKind::NetDial));
  // The largest 64-bit number must come out unsigned and with all its 20 digits.
  ASSERT_TRUE(p.run(*j, 3, 18446744073709551615u, EffectKind::NetSend));
  ASSERT_TRUE(p.run(*j, 5, 1, EffectKind::Pty));  // memory only
  // The journal is still open here, so the lines must reach the file during run() and not only at
  // the close.
  EXPECT_EQ(dir.read(),
            "PENDING 0 7 net-dial\nDONE 0 7\n"
            "PENDING 3 18446744073709551615 net-send\nDONE 3 18446744073709551615\n");
}

TEST(EffectJournal, ReplayKeepsDoneKeysOnly) {
  struct Case {
    std::string_view journal;
    std::uint64_t scope, op;
    bool done;
  };
  // The tag's case counts, while extra blanks, a plus sign and words after the second number do no
  // harm. A later PENDING does not undo a DONE. A line with a missing or unreadable number is
  // skipped: 18446744073709551616 is one more than 64 bits hold, and asking for key (0, 0) shows
  // that it did not wrap to 0.
  const Case cases[] = {
      {"DONE 0 7\n", 0, 7, true},
      {"DONE 0 7\n", 0, 8, false},
      {"PENDING 0 7 net-dial\n", 0, 7, false},
      {"DONE 0 7\nPENDING 0 7 net-dial\n", 0, 7, true},
      {"DONE 0\n", 0, 0, false},
      {"DONE x 7\n", 0, 7, false},
      {"done 0 7\nPending 0 7 x\n\n\n", 0, 7, false},
      {"DONE 0 7 and more words\n", 0, 7, true},
      {"  \tDONE   +0  +7  \r\n", 0, 7, true},
      {"DONE 0 -7\n", 0, 7, false},
      {"DONE 0 18446744073709551616\n", 0, 0, false},
      {"DONE\u00a00\u30007\n", 0, 7, true},  // Unicode blanks separate words
      // A line cut off by a crash is not read, so a torn "DONE 0 17" never
      // counts as the key (0, 1).
      {"DONE 0 1", 0, 1, false},
      {"DONE 0 2\nDONE 0 1", 0, 2, true},
  };
  for (const Case& c : cases) {
    JournalDir dir;
    dir.write(c.journal);
    auto j = EffectJournal::open(dir.file());
    ASSERT_TRUE(j) << c.journal << ": " << j.error().message;
    Probe p;
    auto out = p.run(**j, c.scope, c.op);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.done ? EffectOutcome::AlreadyApplied : EffectOutcome::AppliedNow) << c.journal;
    // A key found as done must also leave its effect alone, which the outcome by itself would not
    // prove.
    EXPECT_EQ(p.runs, c.done ? 0 : 1) << c.journal;
  }
}

TEST(EffectJournal, TornLastLineIsCutAwayBeforeNewLines) {
  JournalDir dir;
  dir.write("DONE 0 2\nDONE 0 1");
  {
    auto j = EffectJournal::open(dir.file()).value();
    Probe p;
    ASSERT_TRUE(p.run(*j, 4, 4));
  }
  // Without the cut, the new line would run into the torn one and read "DONE 0 1PENDING 4 4
  // net-dial".
  EXPECT_EQ(dir.read(), "DONE 0 2\nPENDING 4 4 net-dial\nDONE 4 4\n");
  auto j = EffectJournal::open(dir.file()).value();
  Probe p;
  EXPECT_EQ(p.run(*j, 4, 4).value(), EffectOutcome::AlreadyApplied);
  // Key (0, 1) stood only in the torn line, so it counts as not done.
  EXPECT_EQ(p.run(*j, 0, 1).value(), EffectOutcome::AppliedNow);
}

// A refusal names the file and the line, so the byte can be found.
std::string not_utf8(const fs::path& file, int line) {
  return fmt::format("read {} line {}: stream did not contain valid UTF-8", file.string(), line);
}

// What a start says when it cuts a last line without its line end.
std::string cut_notice(const fs::path& file, std::size_t bytes, std::size_t from) {
  return fmt::format("effect journal {}: cut the last {} bytes (from byte {} on): a line without its line end is no "
                     "record\n",
                     file.string(), bytes, from);
}

TEST(EffectJournal, InvalidUtf8FailsTheOpen) {
  struct Case {
    std::string_view journal;
    int line;
  };
  // Each bad line has its line end, so it is a complete record and is refused, not cut. c0 80 is
  // an overlong form of zero, ed a0 80 encodes a surrogate, and a lone 80 continues nothing. The
  // last case shows that empty lines count, which makes the bad line the fourth.
  const Case cases[] = {
      {"DONE 0 7\n\xff\xfe\n", 2},
      {"DONE \xc0\x80 1\n", 1},
      {"\xed\xa0\x80\n", 1},
      {"DONE 0 7\n\nPENDING 0 8 net-send\nDONE 0 \x80\nDONE 0 9\n", 4},
  };
  for (const Case& c : cases) {
    JournalDir dir;
    dir.write(c.journal);
    auto j = EffectJournal::open(dir.file());
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().kind, platform::IoErrorKind::InvalidData);
    EXPECT_EQ(j.error().message, not_utf8(dir.file(), c.line));
  }
}

TEST(EffectJournal, ACutLastLineIsMendedOnlyWhenItCouldStartALine) {
  struct Case {
    std::string_view tail;
    bool mended;
  };
  // A tail is cut when more bytes could still have made it valid: e2 82 needs one more
  // continuation byte, and zero bytes are valid as they are. e2 82 41 is past mending, because 41
  // cannot continue the code point.
  const Case cases[] = {
      {"DONE 0 1", true},
      {"DONE 0 \xe2\x82", true},  // a code point cut in two
      {"\xf0\x9f", true},
      {std::string_view("\0\0\0\0\0", 5), true},  // blocks a crash left unwritten
      {"\xff\xfe", false},
      {"DONE \xc0", false},  // no way to finish it
      {"\xed\xa0", false},  // a surrogate whatever follows
      {"\xe2\x82\x41", false},
  };
  for (const Case& c : cases) {
    JournalDir dir;
    const std::string text = "DONE 0 2\n" + std::string(c.tail);
    dir.write(text);
    ::testing::internal::CaptureStderr();
    auto j = EffectJournal::open(dir.file());
    // Fetched before the first ASSERT, which could otherwise leave the test with stderr still
    // captured.
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(j.has_value(), c.mended) << c.tail;
    if (c.mended) {
      EXPECT_EQ(dir.read(), "DONE 0 2\n") << c.tail;
      // "DONE 0 2" and its line end take 9 bytes, so the cut starts at byte 9.
      EXPECT_EQ(said, cut_notice(dir.file(), c.tail.size(), 9)) << c.tail;
    } else {
      EXPECT_EQ(j.error().message, not_utf8(dir.file(), 2)) << c.tail;
      // A refused open must leave the file byte for byte as it was.
      EXPECT_EQ(dir.read(), text) << c.tail;
      EXPECT_EQ(said, "") << c.tail;
    }
  }
}

TEST(EffectJournal, AnAllZeroFileIsCutAwayWithANotice) {
  JournalDir dir;
  // Without a single line end, all 4096 bytes are one torn line, so the cut starts at byte 0 and
  // leaves an empty journal.
  dir.write(std::string(4096, '\0'));
  ::testing::internal::CaptureStderr();
  auto j = EffectJournal::open(dir.file());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), cut_notice(dir.file(), 4096, 0));
  ASSERT_TRUE(j) << j.error().message;
  EXPECT_EQ(dir.read(), "");
}

TEST(EffectJournal, UnreadableJournalFailsTheOpen) {
  JournalDir dir;
  fs::create_directories(dir.file());  // a folder where the file should be
  EXPECT_FALSE(EffectJournal::open(dir.file()));
}

TEST(EffectJournal, ASecondOpenIsRefusedAndCutsNothing) {
  JournalDir dir;
  dir.write("DONE 0 2\n");
  // Kept in an optional so that the journal can be let go in the middle of the test.
  std::optional<std::shared_ptr<EffectJournal>> first = EffectJournal::open(dir.file()).value();
  // Adds a torn line while the first journal holds the file. A second open that mended the file
  // before it checked the hold would cut this line.
  std::ofstream(dir.file(), std::ios::binary | std::ios::app) << "DONE 0 1";
  auto second = EffectJournal::open(dir.file());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, fmt::format("effect journal {} is held by another broker", dir.file().string()));
  EXPECT_EQ(dir.read(), "DONE 0 2\nDONE 0 1");
  // Drops the only reference, which frees the file. The next open then succeeds and makes the cut
  // that the refused one did not.
  first.reset();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(EffectJournal::open(dir.file()));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(dir.read(), "DONE 0 2\n");
}

TEST(EffectJournal, RestartKeepsDurableKeysAndForgetsPtyKeys) {
  JournalDir dir;
  {
    // The inner block ends this journal before the file is opened again; while it lives, a second
    // open is refused.
    auto j = EffectJournal::open(dir.file()).value();
    Probe p;
    ASSERT_TRUE(p.run(*j, 0, 1, EffectKind::NetDial));
    ASSERT_TRUE(p.run(*j, 9, 1, EffectKind::Pty));
  }
  auto j = EffectJournal::open(dir.file()).value();
  Probe p;
  EXPECT_EQ(p.run(*j, 0, 1, EffectKind::NetDial).value(), EffectOutcome::AlreadyApplied);
  // The Pty key never reached the file, so the new journal does not know it and runs the effect
  // again.
  EXPECT_EQ(p.run(*j, 9, 1, EffectKind::Pty).value(), EffectOutcome::AppliedNow);
}

TEST(EffectJournal, FailedEffectLeavesPendingAndRunsAgain) {
  JournalDir dir;
  {
    auto j = EffectJournal::open(dir.file()).value();
    auto failed = j->run(0, 5, EffectKind::NetSend, []() -> IoResult<void> {
      return std::unexpected(IoError::other("peer gone"));
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "peer gone");
    // The PENDING line was written before the effect ran and stays without a DONE, which leaves
    // the key open for another try.
    EXPECT_EQ(dir.read(), "PENDING 0 5 net-send\n");
  }

  // Cut off after PENDING: a restart runs it again too.
  auto again = EffectJournal::open(dir.file()).value();
  Probe p;
  EXPECT_EQ(p.run(*again, 0, 5, EffectKind::NetSend).value(), EffectOutcome::AppliedNow);
  EXPECT_EQ(p.runs, 1);
  // Each try adds its own PENDING line; the one from the failed try is not removed.
  EXPECT_EQ(dir.read(), "PENDING 0 5 net-send\nPENDING 0 5 net-send\nDONE 0 5\n");
}

TEST(EffectJournal, ConcurrentRunsOfOneKeyApplyOnce) {
  JournalDir dir;
  auto j = EffectJournal::open(dir.file()).value();
  std::atomic<int> runs{0};
  std::atomic<int> applied_now{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto out = j->run(0, 42, EffectKind::NetDial, [&]() -> IoResult<void> {
        runs.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // keep the effect under way
        return {};
      });
      // Callers that did not run the effect must get a success too. A failed ASSERT here ends only
      // this thread's lambda.
      ASSERT_TRUE(out);
      if (*out == EffectOutcome::AppliedNow) applied_now.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  // One run is not enough: only one caller may be told that it applied the effect.
  EXPECT_EQ(applied_now.load(), 1);
}

TEST(EffectJournal, WaitingRunTakesOverAfterAFailure) {
  JournalDir dir;
  auto j = EffectJournal::open(dir.file()).value();
  std::atomic<bool> first_started{false};
  std::thread first([&] {
    auto out = j->run(0, 1, EffectKind::Pty, [&]() -> IoResult<void> {
      // Set from inside the effect, so the key is under way before the main thread asks for it.
      first_started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return std::unexpected(IoError::other("no"));
    });
    EXPECT_FALSE(out);
  });
  while (!first_started) std::this_thread::yield();
  Probe p;
  // Asked for while the first effect is normally still asleep, so this call has to wait. The
  // failure leaves the key undone, so it then runs its own effect rather than reporting the key as
  // applied.
  EXPECT_EQ(p.run(*j, 0, 1, EffectKind::Pty).value(), EffectOutcome::AppliedNow);
  EXPECT_EQ(p.runs, 1);
  first.join();
}

}  // namespace
}  // namespace orv::daemon
