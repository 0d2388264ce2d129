/*
 * Checks how the terminal output reader recognises cursor-position queries in a program's output,
 * answers them and passes the output on. Scripted tests feed prepared reads to a real reader
 * thread, whose replies, flushes and chunks land in one shared journal, so their relative order
 * can be compared exactly. The thread runs beside the test, so results are read after it has been
 * joined, or under a lock where the test must look earlier. The last two tests replace the script
 * with a shell on a real pseudo-terminal and check which bytes that program received.
 */
#include "orv-term/reader.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace orv::term {
namespace {

using namespace std::chrono_literals;

const std::string kQuery = "\x1b[6n";
const std::string kReply = "\x1b[1;1R";

// The span only views `s`, so the string must outlive every use of it.
std::span<const std::byte> bytes(const std::string& s) { return platform::as_bytes(s); }

// `matched` is carried from one chunk to the next, which is how a query split over reads is still
// found. "ls\x1b[" counts 0 and leaves a partial match; "6n" then completes it and counts 1.
TEST(CursorQueries, Count) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::uint64_t> counts;  // per chunk
  };
  // An escape byte in the middle of a partial match has to start a new match, not just cancel the
  // old one: "\x1b[6\x1b[6n" holds one query. The literal "\x1b" "6n" is in two parts because the
  // hex escape would otherwise take the 6 as another digit.
  const Case cases[] = {
      {{"a\x1b[6nb\x1b[6n"}, {2}},
      {{"ls\x1b[", "6n"}, {0, 1}},
      {{"\x1b", "[", "6", "n"}, {0, 0, 0, 1}},
      {{"\x1b\x1b[6n"}, {1}},
      {{"\x1b[\x1b[6n"}, {1}},
      {{"\x1b[6\x1b[6n"}, {1}},
      {{"\x1b[6x", "\x1b[5n", "\x1b" "6n", "\x1b[6N"}, {0, 0, 0, 0}},
      {{"\x1b[6", "x\x1b[6n"}, {0, 1}},
      {{"\x1b[6n\x1b[6n\x1b[6n"}, {3}},
      {{""}, {0}},
  };
  for (const Case& c : cases) {
    unsigned matched = 0;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(count_cursor_queries(matched, bytes(c.chunks[i])), c.counts[i]) << testing::PrintToString(c.chunks);
      // A query has four bytes, so a partial match is at most three; the fourth byte completes it
      // and the state starts over.
      EXPECT_LE(matched, 3u);
    }
  }
}

// Output cut into reads at random points: each query is counted once, in the
// read that holds its last byte, wherever the cuts fall.
TEST(CursorQueries, CountedInTheReadHoldingTheLastByte) {
  // The fixed seed makes each run draw the same sequence, so a failure can be repeated.
  std::mt19937 rng(7);
  // Mostly fragments of the query, so that joining them yields many near misses and queries
  // assembled from several pieces.
  const std::string pieces[] = {kQuery, "\x1b", "[", "6", "n", "N", "x", "\x1b[", "\x1b[6"};
  for (int round = 0; round < 200; ++round) {
    std::string all;
    for (int i = std::uniform_int_distribution<int>(0, 200)(rng); i > 0; --i) {
      all += pieces[std::uniform_int_distribution<std::size_t>(0, std::size(pieces) - 1)(rng)];
    }
    std::vector<std::size_t> query_ends;
    for (auto at = all.find(kQuery); at != std::string::npos; at = all.find(kQuery, at + 1)) {
      // Stores the index of the last byte itself, not one past it. A query at 5 has its end at 8,
      // so a read of 5..8 does not count it and a read of 8..9 does.
      query_ends.push_back(at + kQuery.size() - 1);
    }
    unsigned matched = 0;
    std::size_t from = 0;
    while (from < all.size()) {
      // At least one byte is taken each time, so the loop always advances.
      std::size_t to = std::min(all.size(), from + std::uniform_int_distribution<std::size_t>(1, 40)(rng));
      auto expected = std::count_if(query_ends.begin(), query_ends.end(),
                                    [&](std::size_t end) { return end >= from && end < to; });
      ASSERT_EQ(count_cursor_queries(matched, bytes(all.substr(from, to - from))), static_cast<std::uint64_t>(expected))
          << testing::PrintToString(all) << " read " << from << ".." << to;
      from = to;
    }
  }
}

// What the reader did, in order: "reply" for each reply written, "flush",
// and the text of each chunk handed to the sink.
struct Journal {
  // Guards `events`, which the reader thread appends to through both the writer and the sink.
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
};

// Hands out the scripted reads; a long step comes out over several reads, as
// the buffer allows. After the script: end of stream, or the last step again
// and again when `endless`.
class ScriptedReader final : public platform::ByteReader {
 public:
  using Step = std::variant<std::string, platform::IoError>;
  ScriptedReader(std::vector<Step> steps, bool endless = false, bool tells_ready = false)
      : steps_(steps.begin(), steps.end()), endless_(endless), tells_ready_(tells_ready) {}

  // With `tells_ready`, the next read is known not to wait while the script
  // has steps left, as with a terminal that has more output queued.
  bool read_ready() override { return tells_ready_ && !steps_.empty(); }

  platform::IoResult<std::size_t> read(std::span<std::byte> buf) override {
    // Zero bytes stand for end of stream; a script that has run out keeps giving this answer.
    if (steps_.empty()) return 0;
    Step step = steps_.front();
    // In an endless script the last step stays in the queue, so the next read finds it again.
    if (!endless_ || steps_.size() > 1) steps_.pop_front();
    if (auto* e = std::get_if<platform::IoError>(&step)) return std::unexpected(*e);
    const std::string& text = std::get<std::string>(step);
    std::size_t n = std::min(buf.size(), text.size());
    std::memcpy(buf.data(), text.data(), n);
    // What did not fit goes back to the front, ahead of later steps, so the byte order is kept.
    if (n < text.size()) steps_.push_front(text.substr(n));
    return n;
  }

 private:
  std::deque<Step> steps_;
  bool endless_;
  bool tells_ready_;
};

class JournalWriter final : public platform::ByteWriter {
 public:
  JournalWriter(std::shared_ptr<Journal> j, bool fail) : journal_(std::move(j)), fail_(fail) {}
  platform::IoResult<void> write_all(std::span<const std::byte> data) override {
    // The call is recorded before the failure is returned, so a failed reply still shows up in the
    // journal.
    journal_->add(std::string(platform::as_chars(data)) == kReply ? "reply" : "other write");
    if (fail_) return std::unexpected(platform::IoError::other("terminal gone"));
    return {};
  }
  platform::IoResult<void> flush() override {
    journal_->add("flush");
    return {};
  }

 private:
  std::shared_ptr<Journal> journal_;
  bool fail_;
};

// Sets up the writer and then the reader around one journal. Starting the reader comes last
// because it needs the writer, and chunks may arrive before the constructor returns. Tests join
// `handle.thread` before they look at the results.
struct ReaderRun {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<ConsoleWriter> writer;
  ReaderHandle handle;

  explicit ReaderRun(std::vector<ScriptedReader::Step> steps, bool failing_writer = false,
               std::function<void(const std::string&)> also = nullptr) {
    writer = std::make_shared<ConsoleWriter>("test writer poisoned",
                                             std::make_unique<JournalWriter>(journal, failing_writer));
    start(std::make_unique<ScriptedReader>(std::move(steps)), std::move(also));
  }
  ReaderRun(std::unique_ptr<platform::ByteReader> reader, std::function<void(const std::string&)> also) {
    writer = std::make_shared<ConsoleWriter>("test writer poisoned", std::make_unique<JournalWriter>(journal, false));
    start(std::move(reader), std::move(also));
  }

  void start(std::unique_ptr<platform::ByteReader> reader, std::function<void(const std::string&)> also) {
    // The sink holds its own share of the journal. It records the chunk before calling `also`, so
    // an `also` that stops the thread does not lose the entry.
    handle = spawn_output_reader(std::move(reader), writer,
                                 [journal = journal, also = std::move(also)](std::span<const std::byte> chunk) {
                                   std::string text(platform::as_chars(chunk));
                                   journal->add("chunk " + text);
                                   if (also) also(text);
                                 });
  }
};

// All replies for one read share a single flush, and a read without a query causes none. The byte
// count is 7 + 16 + 5 = 28, with each query counting as four bytes of output.
TEST(OutputReader, RepliesBeforeTheChunkIsHandedOn) {
  ReaderRun run({"one\x1b[6n", "two\x1b[6nthree\x1b[6n", "plain"});
  run.handle.thread.join();
  EXPECT_EQ(run.journal->snapshot(), (std::vector<std::string>{
                                         "reply", "flush", "chunk one\x1b[6n",
                                         "reply", "reply", "flush", "chunk two\x1b[6nthree\x1b[6n",
                                         "chunk plain"}));
  EXPECT_EQ(run.handle.cursor_replies->load(), 3u);
  EXPECT_EQ(run.handle.bytes_read->load(), 28u);
}

// The first chunk is handed on at once although it ends inside a query; nothing is held back to
// wait for the rest.
TEST(OutputReader, SplitQueryIsAnsweredOnceAfterTheSecondRead) {
  ReaderRun run({"prompt\x1b[", "6nrest"});
  run.handle.thread.join();
  EXPECT_EQ(run.journal->snapshot(),
            (std::vector<std::string>{"chunk prompt\x1b[", "reply", "flush", "chunk 6nrest"}));
  EXPECT_EQ(run.handle.cursor_replies->load(), 1u);
}

// The interrupted read leaves no trace and "b" still arrives. The other error ends the thread, so
// "never" is not read.
TEST(OutputReader, InterruptedReadsAreRetriedOtherErrorsEnd) {
  platform::IoError interrupted{platform::IoErrorKind::Interrupted, "interrupted", 0};
  ReaderRun run({"a", interrupted, "b", platform::IoError::other("gone"), "never"});
  run.handle.thread.join();
  EXPECT_EQ(run.journal->snapshot(), (std::vector<std::string>{"chunk a", "chunk b"}));
}

TEST(OutputReader, ReadsAtMostABufferAtATime) {
  const std::string big(output_read_size + 100, 'x');
  std::vector<std::size_t> sizes;
  ReaderRun run({big}, false, [&](const std::string& chunk) { sizes.push_back(chunk.size()); });
  run.handle.thread.join();
  EXPECT_EQ(sizes, (std::vector<std::size_t>{output_read_size, 100}));
  EXPECT_EQ(run.handle.bytes_read->load(), big.size());
}

// The flush is still attempted after the failed write, and the reply is counted although it was
// not delivered.
TEST(OutputReader, FailedRepliesStillHandTheChunkOn) {
  ReaderRun run({"q\x1b[6n"}, /*failing_writer=*/true);
  run.handle.thread.join();
  EXPECT_EQ(run.journal->snapshot(), (std::vector<std::string>{"reply", "flush", "chunk q\x1b[6n"}));
  EXPECT_EQ(run.handle.cursor_replies->load(), 1u);
}

// The sink hears that the reader went idle once it has handed on what was
// ready: before a read that may wait, after a long run of chunks, at the end.
TEST(OutputReader, GoesIdleWhenNothingMoreIsReady) {
  // A run longer than output_idle_every, all of it ready at once.
  const std::size_t run_length = output_idle_every + 4;
  const std::vector<ScriptedReader::Step> run(run_length, std::string("x"));
  struct Case {
    std::unique_ptr<ScriptedReader> reader;
    std::vector<std::size_t> idle_after;  // the number of chunks handed on at each idle call
  };
  // With "a" and "b" and no readiness known, each following read may wait, so idle comes after 1
  // and after 2; the end adds no third call because nothing new was handed on. In the error case
  // the failing step counts as ready, so the idle call comes only at the end. An empty script
  // gives no idle call at all.
  Case cases[] = {
      {std::make_unique<ScriptedReader>(std::vector<ScriptedReader::Step>{"a", "b"}), {1, 2}},
      {std::make_unique<ScriptedReader>(run, false, /*tells_ready=*/true), {output_idle_every, run_length}},
      {std::make_unique<ScriptedReader>(std::vector<ScriptedReader::Step>{"a", platform::IoError::other("gone")},
                                        false, /*tells_ready=*/true),
       {1}},
      {std::make_unique<ScriptedReader>(std::vector<ScriptedReader::Step>{}), {}},
  };
  // Not const, because the reader is moved out of the case.
  for (Case& c : cases) {
    auto writer = std::make_shared<ConsoleWriter>(
        "test writer poisoned", std::make_unique<JournalWriter>(std::make_shared<Journal>(), false));
    std::size_t chunks = 0;
    std::vector<std::size_t> idle_after;
    ReaderHandle handle = spawn_output_reader(
        std::move(c.reader), writer, [&](std::span<const std::byte>) { ++chunks; },
        [&] { idle_after.push_back(chunks); });
    handle.thread.join();
    EXPECT_EQ(idle_after, c.idle_after);
  }
}

TEST(OutputReader, PoisonedWriterSkipsRepliesButCountsThem) {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  auto writer = std::make_shared<ConsoleWriter>("test writer poisoned", std::make_unique<JournalWriter>(journal, false));
  // The exception leaves while the lock is held, which poisons the writer; `run_guarded` keeps it
  // from ending the test.
  platform::run_guarded("failing holder", [&] {
    auto held = writer->lock();
    throw std::runtime_error("holder failed");
  });
  ASSERT_TRUE(writer->poisoned());
  std::vector<std::string> chunks;
  ReaderHandle handle = spawn_output_reader(
      std::make_unique<ScriptedReader>(std::vector<ScriptedReader::Step>{"\x1b[6n"}), writer,
      [&](std::span<const std::byte> c) { chunks.emplace_back(platform::as_chars(c)); });
  handle.thread.join();
  EXPECT_EQ(chunks, std::vector<std::string>{"\x1b[6n"});
  EXPECT_TRUE(journal->snapshot().empty());
  EXPECT_EQ(handle.cursor_replies->load(), 1u);
}

TEST(OutputReader, StopIsSeenBeforeTheNextRead) {
  std::shared_ptr<std::atomic<bool>> stop;
  std::mutex m;
  std::condition_variable cv;
  int chunks = 0;
  ReaderRun run(std::make_unique<ScriptedReader>(std::vector<ScriptedReader::Step>{"again"}, /*endless=*/true),
          [&](const std::string&) {
            std::unique_lock lock(m);
            // The first chunk can arrive before the constructor has returned and `run.handle` is
            // set. The sink therefore waits here until the test has published the stop flag.
            cv.wait(lock, [&] { return stop != nullptr; });
            // The script never ends by itself, so the thread can be joined only if the flag is
            // honoured. Setting it during the second chunk must prevent a third.
            if (++chunks == 2) stop->store(true);
          });
  {
    std::lock_guard lock(m);
    stop = run.handle.stop;
  }
  cv.notify_all();
  run.handle.thread.join();
  EXPECT_EQ(chunks, 2);
}

TEST(OutputReader, SinkCanStopTheReader) {
  int calls = 0;
  ReaderRun run(std::make_unique<ScriptedReader>(std::vector<ScriptedReader::Step>{"again"}, /*endless=*/true),
          [&](const std::string&) {
            ++calls;
            platform::stop_thread("session gone");
          });
  run.handle.thread.join();
  EXPECT_EQ(calls, 1);
  // Bytes are added only after the sink returns, so the chunk during which it stopped the thread
  // is not counted.
  EXPECT_EQ(run.handle.bytes_read->load(), 0u);
}

// A real program asks for the cursor and reads the answer from its terminal.
TEST(OutputReader, ProgramReceivesTheReply) {
  // Without -icanon the program would wait for a newline that the reply does not contain, and
  // without -echo the reply would show up in the output. `head -c 6` takes exactly the six bytes
  // of the reply.
  const std::string args[] = {"-c", "stty -echo -icanon; printf '\\033[6n'; head -c 6 | od -An -tx1"};
  auto pty = build_pty_command("sh", args, pty_size(24, 80), std::nullopt, {});
  ASSERT_TRUE(pty) << pty.error().display();

  auto text = std::make_shared<std::string>();
  auto mutex = std::make_shared<std::mutex>();
  auto handle = start_pty_reader(**pty, [text, mutex](std::span<const std::byte> c) {
    std::lock_guard lock(*mutex);
    text->append(platform::as_chars(c));
  });
  ASSERT_TRUE(handle);
  // A terminal gives out its reader once; the second request must fail and leave the first reader
  // working.
  auto again = start_pty_reader(**pty, [](std::span<const std::byte>) {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, PtyError::ReaderTaken);

  EXPECT_EQ((*pty)->wait()->code, 0u);
  handle->thread.join();
  std::lock_guard lock(*mutex);
  // The query as the program printed it, then the reply as od shows it in hex. The terminal turns
  // the closing newline into "\r\n".
  EXPECT_EQ(*text, "\x1b[6n 1b 5b 31 3b 31 52\r\n");
  EXPECT_EQ(handle->cursor_replies->load(), 1u);
}

// A program in raw mode asks for the cursor far more often than its input
// holds answers: some answer is then taken only in part. Whoever writes
// next finishes it first, so the program reads every answer whole and once,
// and input written meanwhile whole, between two answers: whether it reads
// nothing until the input was written, or reads all along.
TEST(OutputReader, AnAnswerTakenInPartIsFinishedBeforeInputAndNeitherIsCut) {
  struct Case {
    std::size_t queries;
    std::string input;  // written once every query was read, when not empty
    bool reads_along;
  };
  const Case cases[] = {{20000, "HELLOWORLD", false}, {100000, "", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queries);
    const auto dir = std::filesystem::temp_directory_path() / ("orv-owed-reply-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The exact number of bytes expected, 20000 * 6 + 10 = 120010 in the first case. If any were
    // lost, head would keep waiting and "read-all" would not appear.
    const std::string read_all = fmt::format("head -c {} >in", c.queries * kReply.size() + c.input.size());
    // `yes` prints one query per line, so `head -n` sets their number. The reader in the
    // background needs the terminal saved as descriptor 3, because a shell without job control
    // gives background commands /dev/null as input. In the other case the script reads nothing
    // until the file `go` exists.
    const std::string script =
        fmt::format("stty raw -echo; cd '{}'; {} yes \"$(printf '\\033[6n')\" | head -n {}; echo asked; {}",
                    dir.string(), c.reads_along ? "exec 3<&0; " + read_all + " <&3 &" : "", c.queries,
                    c.reads_along ? "wait; echo read-all"
                                  : "while [ ! -e go ]; do sleep 0.05; done; " + read_all + "; echo read-all");
    const std::string args[] = {"-c", script};
    auto started = build_pty_command("sh", args, pty_size(24, 80), std::nullopt, {});
    ASSERT_TRUE(started) << started.error().display();
    std::shared_ptr<Pty> pty = *started;
    struct Seen {
      std::mutex mutex;
      std::condition_variable changed;
      std::string tail;  // the last few hundred bytes
    };
    auto seen = std::make_shared<Seen>();
    auto reader = start_pty_reader(*pty, [seen](std::span<const std::byte> chunk) {
      std::lock_guard lock(seen->mutex);
      seen->tail.append(platform::as_chars(chunk));
      // Keeps memory small under a flood of queries. The markers survive the trimming because the
      // script prints very little after them.
      if (seen->tail.size() > 512) seen->tail.erase(0, seen->tail.size() - 256);
      seen->changed.notify_all();
    });
    ASSERT_TRUE(reader);
    auto wait_for = [&](std::string_view needle) {
      std::unique_lock lock(seen->mutex);
      return seen->changed.wait_for(lock, 120s, [&] { return seen->tail.find(needle) != std::string::npos; });
    };
    ASSERT_TRUE(wait_for("asked"));
    // Replies are made before a chunk is handed on, so once "asked" has been seen every query
    // before it has been counted.
    EXPECT_EQ(reader->cursor_replies->load(), c.queries);

    std::expected<void, PtyError> written;
    // The write may have to wait until the program reads, and the program reads only after `go` is
    // created below. On this thread the two could wait for each other.
    std::thread writer([&] {
      if (!c.input.empty()) written = pty->write_input(platform::as_bytes(c.input));
    });
    std::ofstream(dir / "go").put('\n');
    EXPECT_TRUE(wait_for("read-all"));
    writer.join();
    EXPECT_TRUE(written);

    std::ifstream in(dir / "in", std::ios::binary);
    const std::string got(std::istreambuf_iterator<char>(in), {});
    // An empty input is found at 0, so the checks below hold and the erase removes nothing.
    const auto at = got.find(c.input);
    ASSERT_NE(at, std::string::npos) << "the input was cut";
    // Answers are six bytes long, so input between two of them starts at a multiple of six: 4092
    // is a boundary, 4095 would be three bytes into an answer.
    EXPECT_EQ(at % kReply.size(), 0u) << "the input landed inside an answer";
    std::string answers = got;
    answers.erase(at, c.input.size());
    std::string expected;
    for (std::size_t i = 0; i < c.queries; ++i) expected += kReply;
    // Compared as a plain bool so that a failure prints the size and not some 600000 bytes of
    // answers.
    EXPECT_TRUE(answers == expected) << "answers cut or lost: " << answers.size() << " bytes";
    pty->kill();
    (void)pty->wait();
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace orv::term
