#include "orv-daemon/broker/translation.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orv-daemon/testing/broker_client.hpp"
#include "orv-daemon/testing/brokerd_process.hpp"
#include "orv-platform/process.hpp"
#include "orv-store/tests/test_support.hpp"

namespace orv::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using store::testing::ScopedEnv;
using store::testing::TempDir;

std::string hex(const std::optional<std::vector<std::byte>>& bytes) {
  if (!bytes) return "none";
  std::string out;
  for (std::byte b : *bytes) out += fmt::format("{:02X} ", static_cast<unsigned>(b));
  if (!out.empty()) out.pop_back();
  return out;
}

std::span<const std::byte> bytes_of(std::string_view s) { return platform::as_bytes(s); }

// ---------------------------------------------------------------------------
// Key names

TEST(KeyNames, Table) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
  };
  const Case cases[] = {
      {"enter", "0D"}, {"  Enter \t", "0D"}, {"RETURN", "0D"}, {"cr", "0D"},
      {"newline", "0A"}, {"lf", "0A"}, {"tab", "09"}, {"esc", "1B"}, {"Escape", "1B"},
      {"backspace", "7F"}, {"bs", "7F"}, {"space", "20"}, {"up", "1B 5B 41"},
      {"down", "1B 5B 42"}, {"right", "1B 5B 43"}, {"left", "1B 5B 44"}, {"home", "1B 5B 48"},
      {"end", "1B 5B 46"}, {"PageUp", "1B 5B 35 7E"}, {"pgup", "1B 5B 35 7E"},
      {"pagedown", "1B 5B 36 7E"}, {"pgdn", "1B 5B 36 7E"}, {"delete", "1B 5B 33 7E"},
      {"del", "1B 5B 33 7E"}, {"insert", "1B 5B 32 7E"}, {"ins", "1B 5B 32 7E"},
      // control combinations, both prefixes, any case
      {"C-c", "03"}, {"ctrl+C", "03"}, {"CTRL+a", "01"}, {"c-z", "1A"}, {"ctrl+space", "00"},
      {"ctrl+@", "00"}, {"ctrl+[", "1B"}, {"ctrl+\\", "1C"}, {"c-]", "1D"}, {"ctrl+^", "1E"},
      {"ctrl+_", "1F"}, {"ctrl+?", "7F"},
      {"ctrl+", "none"}, {"c-", "none"}, {"ctrl+1", "none"}, {"ctrl+ab", "none"}, {"ctrl+é", "none"},
      // one character, from the trimmed name as it was written
      {"x", "78"}, {"X", "58"}, {" A ", "41"}, {"é", "C3 A9"}, {"c", "63"}, {"\u3000-\u3000", "2D"},
      // nothing
      {"xy", "none"}, {"", "none"}, {"   ", "none"}, {"f13", "none"}, {"enter!", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(key_name_bytes(c.name)), c.bytes) << '"' << c.name << '"';
}

TEST(KeyNames, CtrlComboTakesUpperCaseLettersToo) {
  EXPECT_EQ(ctrl_combo_byte("C"), std::byte{0x03});
  EXPECT_EQ(ctrl_combo_byte("Z"), std::byte{0x1A});
  EXPECT_EQ(ctrl_combo_byte("SPACE"), std::nullopt);
}

// ---------------------------------------------------------------------------
// Wire

TEST(Wire, MessagesToTheProgram) {
  EXPECT_EQ(encode_to_binary({ToBinary::Init{"peer/shells/7", "host-a"}}),
            R"({"type":"init","endpoint_id":"peer/shells/7","node":"host-a"})");
  EXPECT_EQ(encode_to_binary({ToBinary::Init{"", std::nullopt}}),
            R"({"type":"init","endpoint_id":"","node":null})");
  EXPECT_EQ(encode_to_binary({ToBinary::Event{"ls -l \"x\""}}),
            R"({"type":"event","envelope":"ls -l \"x\""})");
  EXPECT_EQ(encode_to_binary({ToBinary::Input{}}), R"({"type":"input"})");
  // Invalid UTF-8 in a command reaches the program as U+FFFD.
  EXPECT_EQ(encode_to_binary({ToBinary::Event{"a\xff" "b"}}), "{\"type\":\"event\",\"envelope\":\"a\uFFFDb\"}");
}

std::string describe(const proto::json::Decoded<KeyCmd>& r) {
  if (!r) return "error: " + r.error().display();
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, KeyCmd::Key>) return "key " + c.key;
        if constexpr (std::is_same_v<C, KeyCmd::Text>) return "text " + c.text;
        if constexpr (std::is_same_v<C, KeyCmd::Delay>) return fmt::format("delay {}", c.delay_ms);
        if constexpr (std::is_same_v<C, KeyCmd::Commit>) return fmt::format("commit {}", c.commit);
      },
      r->command);
}

TEST(Wire, CommandsFromTheProgramFirstFitWins) {
  const std::string no_variant = "error: " + std::string(KEYCMD_NO_VARIANT);
  struct Case {
    std::string_view line;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"key":"Enter"})", "key Enter"},
      {R"({"text":"ls -l"})", "text ls -l"},
      {R"({"delay_ms":250})", "delay 250"},
      {R"({"delay_ms":18446744073709551615})", "delay 18446744073709551615"},
      {R"({"commit":true})", "commit true"},
      {R"({"commit":false})", "commit false"},
      {R"({"text":"a","key":"b"})", "key b"},
      {R"({"delay_ms":5,"text":"t"})", "text t"},
      {R"({"key":5,"text":"t"})", "text t"},
      {R"({"key":"a","key":"b","text":"t"})", "text t"},
      {R"({"key":"a","extra":[1,2]})", "key a"},
      {R"(["by position"])", "key by position"},
      {R"({"Key":"a"})", no_variant},
      {R"({"key":5})", no_variant},
      {R"({"delay_ms":-1})", no_variant},
      {R"({"delay_ms":1.5})", no_variant},
      {R"({"delay_ms":18446744073709551616})", no_variant},
      {R"({"commit":"yes"})", no_variant},
      {R"({"key":"a","key":"b"})", no_variant},
      {R"({})", no_variant},
      {R"("enter")", no_variant},
      {R"(null)", no_variant},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(decode_key_cmd(c.line)), c.expected) << c.line;
  auto not_json = decode_key_cmd("not json");
  ASSERT_FALSE(not_json);
  EXPECT_NE(not_json.error().display(), KEYCMD_NO_VARIANT);
  // Text after a NUL byte is text after the value, not the end of the line.
  auto after_nul = decode_key_cmd(std::string_view("{\"key\":\"a\"}\0{\"key\":\"b\"}", 23));
  ASSERT_FALSE(after_nul);
  EXPECT_NE(after_nul.error().display(), KEYCMD_NO_VARIANT);
}

// ---------------------------------------------------------------------------
// The reader of the program's output

std::vector<std::string> drain(InjectInbox& inbox) {
  std::vector<std::string> out;
  for (;;) {
    auto next = inbox.next_command(std::chrono::steady_clock::now() + 10s);
    if (std::holds_alternative<InjectInbox::CommandsEnd>(next)) {
      EXPECT_EQ(std::get<InjectInbox::CommandsEnd>(next), InjectInbox::CommandsEnd::Disconnected);
      return out;
    }
    out.push_back(describe(std::get<KeyCmd>(std::move(next))));
  }
}

TEST(Reader, LinesBlanksAndBadLines) {
  const std::string output =
      "{\"key\":\"a\"}\r\n"
      "\n"
      "   \t \r\n"
      "not json\n"
      "  {\"key\":5}  \n"
      "\u00a0{\"text\":\"b\"}\u2003\n"
      "{\"commit\":true}";  // the last line needs no line end
  auto inbox = std::make_shared<InjectInbox>();
  platform::SpanReader in(bytes_of(output));
  ::testing::internal::CaptureStderr();
  translation_stdout_reader(in, CommandSender(inbox));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(drain(*inbox), (std::vector<std::string>{"key a", "text b", "commit true"}));
  EXPECT_THAT(err, HasSubstr("TRANSLATION_BIN_BAD_LINE: "));
  EXPECT_THAT(err, HasSubstr(": not json\n"));
  EXPECT_THAT(err, HasSubstr(fmt::format("TRANSLATION_BIN_BAD_LINE: {}: {{\"key\":5}}\n", KEYCMD_NO_VARIANT)));
  // Two bad lines, nothing for the blank ones.
  std::size_t lines = 0;
  for (std::size_t at = err.find(TRANSLATION_BIN_BAD_LINE); at != std::string::npos;
       at = err.find(TRANSLATION_BIN_BAD_LINE, at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u);
}

TEST(Reader, StopsAtALineThatIsNotUtf8OrTooLong) {
  const std::string not_utf8 = "{\"key\":\"a\"}\n{\"text\":\"\xc3\x28\"}\n{\"key\":\"b\"}\n";
  std::string too_long = "{\"key\":\"a\"}\n{\"text\":\"" + std::string(TRANSLATION_LINE_LIMIT, 'x');
  too_long += "\"}\n{\"key\":\"b\"}\n";
  for (const std::string& output : {not_utf8, too_long}) {
    auto inbox = std::make_shared<InjectInbox>();
    platform::SpanReader in(bytes_of(output));
    translation_stdout_reader(in, CommandSender(inbox));
    EXPECT_EQ(drain(*inbox), std::vector<std::string>{"key a"});
  }
}

TEST(Reader, StopsWhenTheWorkerIsGone) {
  auto inbox = std::make_shared<InjectInbox>();
  inbox->worker_gone();
  platform::SpanReader in(bytes_of("{\"key\":\"a\"}\n{\"key\":\"b\"}\n"));
  translation_stdout_reader(in, CommandSender(inbox));
  EXPECT_EQ(drain(*inbox), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Queues, floor and deadline

TEST(Inbox, CommandsBetweenJobsAreNeverActedOn) {
  InjectInbox inbox;
  ASSERT_TRUE(inbox.push_command({KeyCmd::Commit{true}}));
  ASSERT_TRUE(inbox.submit_job(Job{std::byte{'x'}}, [](auto) {
    ADD_FAILURE();
    return false;
  }));
  ASSERT_TRUE(inbox.next_job());
  auto next = inbox.next_command(std::chrono::steady_clock::now() + 20ms);
  EXPECT_EQ(std::get<InjectInbox::CommandsEnd>(next), InjectInbox::CommandsEnd::Timeout);
}

TEST(Inbox, RefusedJobsGoRawInOrder) {
  InjectInbox inbox;
  std::string raw;
  auto sink = [&](std::span<const std::byte> b) {
    raw += platform::as_chars(b);
    return true;
  };
  ASSERT_TRUE(inbox.submit_job(Job{std::byte{'1'}}, sink));
  ASSERT_TRUE(inbox.submit_job(Job{std::byte{'2'}}, sink));
  inbox.refuse_jobs(sink);
  EXPECT_FALSE(inbox.submit_job(Job{std::byte{'3'}}, sink));
  EXPECT_EQ(raw, "123");
  EXPECT_FALSE(inbox.next_job());
}

TEST(Inbox, QueuedJobsOutliveTheSession) {
  InjectInbox inbox;
  ASSERT_TRUE(inbox.submit_job(Job{std::byte{'1'}}, [](auto) { return true; }));
  inbox.close_jobs();
  EXPECT_TRUE(inbox.next_job());
  EXPECT_FALSE(inbox.next_job());
}

TEST(Floor, HoldsInputOnlyWhileOpenAndClosesWhenFoundEmpty) {
  InjectFloor floor;
  EXPECT_FALSE(floor.buffer_if_open(bytes_of("early")));
  floor.open();
  EXPECT_TRUE(floor.buffer_if_open(bytes_of("ab")));
  EXPECT_TRUE(floor.buffer_if_open(bytes_of("c")));
  auto taken = floor.take_or_close();
  ASSERT_TRUE(taken);
  EXPECT_EQ(platform::as_chars(*taken), "abc");
  EXPECT_TRUE(floor.is_open());
  EXPECT_TRUE(floor.buffer_if_open(bytes_of("d")));
  EXPECT_TRUE(floor.take_or_close());
  EXPECT_FALSE(floor.take_or_close());
  EXPECT_FALSE(floor.is_open());
  floor.open();
  EXPECT_FALSE(floor.take_or_close());  // opening starts empty
}

// Held-back input is bounded like the queue it stands in for: an empty floor
// takes a chunk of any size, and beyond the bound input is refused.
TEST(Floor, HoldsABoundedAmountOfInput) {
  const std::string half(INJECT_FLOOR_LIMIT / 2, 'h');
  const std::string huge(INJECT_FLOOR_LIMIT + 1, 'H');
  InjectFloor floor;
  floor.open();
  EXPECT_TRUE(floor.buffer_if_open(bytes_of(half)));
  EXPECT_TRUE(floor.buffer_if_open(bytes_of(half)));  // exactly at the bound
  EXPECT_FALSE(floor.buffer_if_open(bytes_of("x")));
  EXPECT_TRUE(floor.buffer_if_open({}));
  EXPECT_EQ(floor.held().size(), INJECT_FLOOR_LIMIT);
  ASSERT_TRUE(floor.take_or_close());
  EXPECT_TRUE(floor.buffer_if_open(bytes_of(huge)));
  EXPECT_FALSE(floor.buffer_if_open(bytes_of("x")));
  EXPECT_EQ(floor.held().size(), huge.size());
}

// Lines for a program whose writer has not yet taken the first of them: the
// first line waiting is the one being written, so a large one behind it
// fits; what waits behind that is the backlog, and a program that reads
// none of it is not keeping up.
TEST(ProgramInputBacklog, OnlyWhatWaitsBehindTheLineBeingWrittenCounts) {
  auto inbox = std::make_shared<InjectInbox>();
  ProgramInput input(inbox);
  const std::string notice = encode_to_binary({ToBinary::Input{}}) + "\n";
  const std::string large(TRANSLATION_INPUT_BACKLOG + 6000, 'e');
  EXPECT_TRUE(input.queue(notice));
  EXPECT_TRUE(input.queue(large));
  EXPECT_FALSE(inbox->has_stdin_failed());
  auto refused = input.queue(notice);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, TRANSLATION_NOT_READING);
  EXPECT_TRUE(inbox->has_stdin_failed());
}

// An event of any size waits behind an operator's line the writer has not
// yet taken, and a third line still fits: the program may well read all of
// it. Only what piles up behind one event counts, so a program that reads
// none of it is still stopped, and so is one sent a second event meanwhile.
TEST(ProgramInputBacklog, OneEventOfAnySizeAlwaysFits) {
  const std::string notice = encode_to_binary({ToBinary::Input{}}) + "\n";
  const std::string event = encode_to_binary({ToBinary::Event{std::string(4 * TRANSLATION_INPUT_BACKLOG, 'e')}}) + "\n";
  const std::size_t notices_that_fit = TRANSLATION_INPUT_BACKLOG / notice.size();
  struct Case {
    std::string_view what;
    bool second_event;  // another event waits behind the first
  };
  for (const Case& c : {Case{"notices behind one event", false}, Case{"a second event behind it", true}}) {
    SCOPED_TRACE(c.what);
    auto inbox = std::make_shared<InjectInbox>();
    ProgramInput input(inbox);
    EXPECT_TRUE(input.queue(notice));
    EXPECT_TRUE(input.queue(event, ProgramInput::Kind::Event));
    if (c.second_event) {
      EXPECT_TRUE(input.queue(notice + "x", ProgramInput::Kind::Event));
    }
    std::size_t fitted = 0;
    while (input.queue(notice)) ++fitted;
    EXPECT_TRUE(inbox->has_stdin_failed());
    EXPECT_EQ(fitted, c.second_event ? (TRANSLATION_INPUT_BACKLOG - notice.size() - 1) / notice.size() : notices_that_fit);
  }
}

// Notices of operator input are the broker's own lines: however many come
// while the program reads none of them, it is not faulted. Beyond the
// backlog they merge into the notice that waits last; one behind another
// line still goes in, so that the program hears of input after that line.
// The other lines are judged without the notices.
TEST(ProgramInputBacklog, NoticesBeyondTheBacklogMergeAndNeverFail) {
  auto inbox = std::make_shared<InjectInbox>();
  ProgramInput input(inbox);
  const std::string notice = encode_to_binary({ToBinary::Input{}}) + "\n";
  const std::string event = encode_to_binary({ToBinary::Event{"x"}}) + "\n";
  const std::string other(TRANSLATION_INPUT_BACKLOG / 2, 'o');
  // The first is the line being written; behind it, as many as the backlog
  // holds exactly.
  const std::size_t kept = 1 + TRANSLATION_INPUT_BACKLOG / notice.size();
  for (std::size_t i = 0; i < 3 * kept; ++i) ASSERT_TRUE(input.queue(notice, ProgramInput::Kind::Notice)) << i;
  EXPECT_TRUE(input.queue(event, ProgramInput::Kind::Event));
  EXPECT_TRUE(input.queue(notice, ProgramInput::Kind::Notice));
  EXPECT_TRUE(input.queue(notice, ProgramInput::Kind::Notice));
  EXPECT_TRUE(input.queue(other));
  EXPECT_FALSE(inbox->has_stdin_failed());

  input.close();
  platform::VecWriter pipe;
  input.write_lines(pipe);
  std::string expected;
  for (std::size_t i = 0; i < kept; ++i) expected += notice;
  expected += event + notice + other;
  EXPECT_TRUE(platform::as_chars(pipe.bytes()) == expected)
      << platform::as_chars(pipe.bytes()).size() << " bytes written, " << expected.size() << " expected";
}

// What the program writes is held for the worker up to a bound: at the bound
// the reader waits, and the program's pipe holds the rest back, until the
// worker takes a command; once the worker is gone the reader stops. A
// command that finds none held fits, whatever its size.
TEST(Inbox, CommandsTheWorkerHasNotTakenAreBounded) {
  auto inbox = std::make_shared<InjectInbox>();
  ASSERT_TRUE(inbox->submit_job(Job{std::byte{'x'}}, [](auto) { return true; }));
  ASSERT_TRUE(inbox->next_job());
  const KeyCmd quarter{KeyCmd::Text{std::string(TRANSLATION_COMMANDS_HELD / 4 - sizeof(KeyCmd), 'q')}};
  ASSERT_EQ(command_held_size(quarter) * 4, TRANSLATION_COMMANDS_HELD);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(inbox->push_command(quarter));  // exactly at the bound

  struct Reader {
    std::mutex mutex;
    std::condition_variable changed;
    int pushed = 0;
    std::optional<bool> last;
  };
  auto reader = std::make_shared<Reader>();
  std::thread pushing([inbox, reader, quarter] {
    for (int i = 0; i < 2; ++i) {
      bool ok = inbox->push_command(quarter);
      std::lock_guard lock(reader->mutex);
      ++reader->pushed;
      reader->last = ok;
      reader->changed.notify_all();
    }
  });
  auto pushed = [&](int n) {
    std::unique_lock lock(reader->mutex);
    return reader->changed.wait_for(lock, 30s, [&] { return reader->pushed >= n; });
  };
  // Not before the worker takes one (a reader that did not wait would have
  // pushed by now, as a rule).
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(reader->mutex);
    EXPECT_EQ(reader->pushed, 0);
  }
  EXPECT_TRUE(std::holds_alternative<KeyCmd>(inbox->next_command(std::chrono::steady_clock::now() + 30s)));
  ASSERT_TRUE(pushed(1));
  inbox->worker_gone();
  ASSERT_TRUE(pushed(2));
  pushing.join();
  EXPECT_EQ(reader->last, false);

  auto fresh = std::make_shared<InjectInbox>();
  EXPECT_TRUE(fresh->push_command(KeyCmd{KeyCmd::Text{std::string(2 * TRANSLATION_COMMANDS_HELD, 't')}}));
}

TEST(Deadline, PlainDecimalOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"250", 250}, {"+250", 250}, {"0", 0}, {"+0", 0}, {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt}, {"-1", std::nullopt}, {" 250", std::nullopt},
      {"250 ", std::nullopt}, {"2.5", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt}, {"++1", std::nullopt}, {"+-1", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_plain_decimal(c.text), c.value) << '"' << c.text << '"';
}

TEST(Deadline, FromTheEnvironment) {
  {
    ScopedEnv env("ORV_INJECT_COMMIT_DEADLINE_MS", std::nullopt);
    EXPECT_EQ(inject_commit_deadline(), DEFAULT_COMMIT_DEADLINE);
  }
  {
    ScopedEnv env("ORV_INJECT_COMMIT_DEADLINE_MS", "+250");
    EXPECT_EQ(inject_commit_deadline(), CommitDeadline(250));
  }
  {
    ScopedEnv env("ORV_INJECT_COMMIT_DEADLINE_MS", "2.5");
    EXPECT_EQ(inject_commit_deadline(), DEFAULT_COMMIT_DEADLINE);
  }
}

TEST(Deadline, SaturatesInsteadOfOverflowing) {
  auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(saturating_deadline(now, CommitDeadline(250)), now + 250ms);
  EXPECT_EQ(saturating_deadline(now, CommitDeadline(UINT64_MAX)), std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(saturating_deadline(now, CommitDeadline(UINT64_MAX / 1000)), std::chrono::steady_clock::time_point::max());
}

// ---------------------------------------------------------------------------
// Scripted translation programs

// A /bin/sh script in `dir`, executable.
std::string script(const TempDir& dir, std::string_view name, std::string_view body) {
  auto file = dir.path() / name;
  std::ofstream(file) << "#!/bin/sh\n" << body;
  ::chmod(file.c_str(), 0755);
  return file.string();
}

// A translation program's body that runs `answer` for each event, with the
// event's line in $line.
std::string on_each_event(std::string_view answer) {
  return fmt::format("read init\nwhile read line; do\n  case \"$line\" in\n    *'\"type\":\"event\"'*){}\n"
                     "      ;;\n  esac\ndone\n",
                     answer);
}

// The session's input queue, as the shell would receive it.
class Shell {
 public:
  // The sink keeps what it types into alive: a worker may outlive the test.
  InputSink sink() {
    return [typed = typed_](std::span<const std::byte> b) {
      std::lock_guard lock(typed->mutex);
      typed->text += platform::as_chars(b);
      typed->changed.notify_all();
    };
  }
  // The same for jobs typed raw.
  RawSink raw() {
    return [sink = sink()](std::span<const std::byte> b) {
      sink(b);
      return true;
    };
  }
  // The same for the inject worker: there is always room. Each answer's
  // keys are kept with their pauses too.
  SessionInput input() {
    SessionInput in;
    in.type = [sink = sink(), answers = answers_](const Keys& keys, LockedFloor&, std::chrono::steady_clock::time_point,
                                                  std::chrono::steady_clock::duration) -> std::expected<void, KeysRefused> {
      {
        std::lock_guard lock(answers->mutex);
        answers->keys.push_back(keys);
      }
      sink(keys.bytes);
      return {};
    };
    in.taken = sink();
    in.raw = raw();
    return in;
  }
  // The answers typed so far, as the worker handed them over.
  std::vector<Keys> answers() {
    std::lock_guard lock(answers_->mutex);
    return answers_->keys;
  }
  // Waits until what was typed satisfies `pred`.
  template <class Pred>
  bool wait_for(Pred pred) {
    std::unique_lock lock(typed_->mutex);
    return typed_->changed.wait_for(lock, 30s, [&] { return pred(typed_->text); });
  }
  bool wait_for_text(std::string_view text) {
    return wait_for([&](const std::string& t) { return t.find(text) != std::string::npos; });
  }
  std::string typed() {
    std::lock_guard lock(typed_->mutex);
    return typed_->text;
  }

 private:
  struct Typed {
    std::mutex mutex;
    std::condition_variable changed;
    std::string text;
  };
  struct Answers {
    std::mutex mutex;
    std::vector<Keys> keys;
  };
  std::shared_ptr<Typed> typed_ = std::make_shared<Typed>();
  std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();
};

// Operator input as the session routes it.
void operator_types(InjectState& inject, Shell& shell, std::string_view text) {
  if (!inject.buffer_if_open(bytes_of(text))) shell.sink()(bytes_of(text));
  inject.notify_operator_input();
}

template <class Pred>
bool eventually(Pred pred) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// Whether a program that noted its pid in "<script>.pid" has ended and been
// reaped.
bool program_gone(const std::string& program) {
  std::int64_t pid = 0;
  std::ifstream(program + ".pid") >> pid;
  return pid > 0 && eventually([&] { return !platform::pid_alive(pid); });
}

// Ends the program that noted its pid in `pid_file` when the test ends,
// whatever happens to the test: it holds the test's standard error, and
// whoever waits for that to end would wait for as long as the program runs.
struct EndsTheProgram {
  std::string pid_file;
  ~EndsTheProgram() {
    std::int64_t pid = 0;
    std::ifstream(pid_file) >> pid;
    if (pid > 0 && platform::pid_alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
};

// The floor is closed once the job in hand has been committed or given up.
bool floor_closed(InjectState& inject) { return !inject.buffer_if_open({}); }

// Answers each command in two halves ("ls -l", then Enter) and commits; the
// second half waits until it hears that the operator typed something. It
// marks ("$0.busy") that it holds a job.
constexpr std::string_view PATIENT_PROGRAM = R"(read init
while read line; do
  case "$line" in
    *'"type":"event"'*)
      : >"$0.busy"
      printf '%s\n' '{"text":"ls"}' '{"key":"space"}' '{"text":"-l"}'
      read notice
      printf '%s\n' '{"key":" Enter "}' '{"key":"no-such-key"}' '{"commit":true}'
      ;;
  esac
done
)";

// A session's injection over `program`, typing into `shell`, with standard
// error captured from the start until stop().
class Injected {
 public:
  Injected(Shell& shell, const std::string& program, std::optional<std::string> node)
      : Injected(shell.input(), program, std::move(node)) {}
  Injected(SessionInput input, const std::string& program, std::optional<std::string> node) {
    ::testing::internal::CaptureStderr();
    state = start_translation("peer/shells/1", std::move(input), program, std::move(node));
  }
  ~Injected() { stop(); }

  // Lets go of the injection; gives what was written to standard error.
  std::string stop() {
    state.reset();
    if (!capturing_) return {};
    capturing_ = false;
    return ::testing::internal::GetCapturedStderr();
  }

  std::shared_ptr<InjectState> state;

 private:
  bool capturing_ = true;
};

void inject(InjectState* state, Shell& shell, std::string_view command) {
  (void)route_endpoint_input(state, "peer/shells/1", bytes_of(command), shell.raw());
}

TEST(Injection, KeysLandBeforeOperatorInputThatArrivedDuringTheJob) {
  ScopedEnv env("ORV_INJECT_COMMIT_DEADLINE_MS", "18446744073709551615");
  TempDir dir;
  auto program = script(dir, "patient", PATIENT_PROGRAM);
  Shell shell;
  Injected run(shell, program, "host-a");
  auto& state = run.state;
  ASSERT_TRUE(state);

  // The keys are typed as one once the program commits, which it does only
  // after it heard of operator input.
  const std::string busy = program + ".busy";
  inject(state.get(), shell, "list it");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(busy); }));
  EXPECT_TRUE(state->buffer_if_open(bytes_of("typed")));
  state->notify_operator_input();
  ASSERT_TRUE(shell.wait_for_text("ls -l\rtyped"));
  ASSERT_TRUE(eventually([&] { return floor_closed(*state); }));

  // The next job runs the same way; input between jobs passes straight on.
  std::filesystem::remove(busy);
  operator_types(*state, shell, "|between|");
  inject(state.get(), shell, "again");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(busy); }));
  EXPECT_EQ(shell.typed(), "ls -l\rtyped|between|");
  operator_types(*state, shell, "more");
  ASSERT_TRUE(shell.wait_for_text("|between|ls -l\rmore"));
  ASSERT_TRUE(eventually([&] { return floor_closed(*state); }));
  EXPECT_FALSE(state->faulted());
  std::string err = run.stop();

  EXPECT_EQ(shell.typed(), "ls -l\rtyped|between|ls -l\rmore");
  EXPECT_THAT(err, HasSubstr("ENDPOINT_INJECT:peer/shells/1 (7 bytes \u2192 translation binary)\n"));
  EXPECT_THAT(err, HasSubstr("WEDGE_TRACE: inject_worker: FLOOR OPEN (operator input now buffers; deadline armed)\n"));
  EXPECT_THAT(err, HasSubstr("WEDGE_TRACE: inject_worker: COMMIT received \u2192 flush+release\n"));
  EXPECT_THAT(err, HasSubstr("WEDGE_TRACE: flush_inject_floor: enqueued 5 buffered controller bytes to "
                             "InputWriter (0 = nothing was buffered/flushed)\n"));
  EXPECT_THAT(err, Not(HasSubstr("TRANSLATION_FAULT")));
}

TEST(Injection, SilentProgramFaultsAtTheDeadlineAndInputFallsBackToRaw) {
  ScopedEnv env("ORV_INJECT_COMMIT_DEADLINE_MS", "+1000");
  TempDir dir;
  auto program = script(dir, "silent", "while read line; do :; done\n");
  Shell shell;
  Injected run(shell, program, std::nullopt);
  auto& state = run.state;
  ASSERT_TRUE(state);

  inject(state.get(), shell, "first");
  inject(state.get(), shell, "second");  // waits behind the first
  ASSERT_TRUE(eventually([&] { return state->buffer_if_open(bytes_of("held")); }));
  // The held input is flushed, then the queued job goes raw, not lost.
  ASSERT_TRUE(shell.wait_for_text("heldsecond"));
  ASSERT_TRUE(eventually([&] { return state->faulted(); }));

  inject(state.get(), shell, "third");
  operator_types(*state, shell, "op");
  EXPECT_EQ(shell.typed(), "heldsecondthirdop");
  std::string err = run.stop();

  EXPECT_THAT(err, HasSubstr("WEDGE_TRACE: inject_worker: cmd_rx ended (Timeout) \u2192 no commit \u2192 flush+fault\n"));
  EXPECT_THAT(err, HasSubstr("flush_inject_floor: enqueued 4 buffered controller bytes"));
  EXPECT_THAT(err, HasSubstr("TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE \u2014 terminating "
                             "binary, reverting to raw inject\n"));
  EXPECT_THAT(err, HasSubstr("ENDPOINT_INJECT:peer/shells/1 (6 bytes \u2192 translation binary)\n"));
  EXPECT_THAT(err, HasSubstr("ENDPOINT_INJECT:peer/shells/1 (5 bytes, idle-direct \u2014 activity not yet gated)\n"));
}

// Whether the process `pid` runs: it exists and is no zombie.
bool runs(std::int64_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string fields;
  if (!std::getline(stat, fields)) return false;
  const auto comm_end = fields.rfind(')');
  return comm_end != std::string::npos && fields.substr(comm_end + 2, 1) != "Z";
}

// A program that types part of an answer and never commits: at its deadline
// the fault is told at once and the input held meanwhile moves on while the
// program, which ignores the end of its input, still runs; only then is it
// ended. Nothing of the unfinished answer is typed, so the held input
// starts no line it could be spliced into.
TEST(Injection, AnUnfinishedAnswerIsNotTypedAndTheFaultComesBeforeTheProgramIsEnded) {
  // Long enough for the test to hold input back on the floor meanwhile.
  ScopedEnv env("ORV_INJECT_COMMIT_DEADLINE_MS", "3000");
  TempDir dir;
  auto program = script(dir, "unfinished", R"(echo $$ >"$0.pid"
read init
read event
printf '%s\n' '{"text":"INJ1"}' '{"key":"space"}' '{"text":"TAIL1"}'
: >"$0.busy"
exec sleep 600
)");
  EndsTheProgram ends{program + ".pid"};
  Shell shell;
  // What held when the held input was moved on.
  struct AtFlush {
    std::mutex mutex;
    std::optional<bool> faulted, program_runs;
  };
  auto at_flush = std::make_shared<AtFlush>();
  auto state_seen = std::make_shared<std::atomic<InjectState*>>(nullptr);
  SessionInput input = shell.input();
  input.taken = [sink = shell.sink(), at_flush, state_seen, program](std::span<const std::byte> b) {
    std::int64_t pid = 0;
    std::ifstream(program + ".pid") >> pid;
    {
      std::lock_guard lock(at_flush->mutex);
      InjectState* state = state_seen->load();
      at_flush->faulted = state != nullptr && state->faulted();
      at_flush->program_runs = pid > 0 && runs(pid);
    }
    sink(b);
  };
  Injected run(std::move(input), program, std::nullopt);
  auto& state = run.state;
  ASSERT_TRUE(state);
  state_seen->store(state.get());

  inject(state.get(), shell, "x");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(program + ".busy"); }));
  ASSERT_TRUE(state->buffer_if_open(bytes_of("held")));
  ASSERT_TRUE(shell.wait_for_text("held"));
  EXPECT_TRUE(program_gone(program));
  std::string err = run.stop();

  EXPECT_EQ(shell.typed(), "held");
  std::lock_guard lock(at_flush->mutex);
  EXPECT_EQ(at_flush->faulted, true) << "the fault was told after the held input moved on";
  EXPECT_EQ(at_flush->program_runs, true) << "the program was ended before the held input moved on";
  const auto fault = err.find("TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE");
  const auto flushed = err.find("flush_inject_floor: enqueued 4 buffered controller bytes");
  ASSERT_NE(fault, std::string::npos) << err;
  ASSERT_NE(flushed, std::string::npos) << err;
  EXPECT_LT(fault, flushed);
}

// An answer is typed as one once committed: its keys in order, and the
// pauses it asked for at their places among them.
TEST(Injection, AnAnswerIsTypedWholeWithItsPauses) {
  ScopedEnv env("ORV_INJECT_COMMIT_DEADLINE_MS", "60000");
  TempDir dir;
  auto program = script(dir, "paced", on_each_event(R"(
      printf '%s\n' '{"text":"ab"}' '{"delay_ms":40}' '{"delay_ms":2}' '{"key":"Enter"}' '{"delay_ms":0}' \
        '{"text":"c"}' '{"delay_ms":7}' '{"commit":true}')"));
  Shell shell;
  Injected run(shell, program, std::nullopt);
  ASSERT_TRUE(run.state);
  inject(run.state.get(), shell, "x");
  ASSERT_TRUE(shell.wait_for_text("ab\rc"));
  run.stop();
  auto answers = shell.answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(platform::as_chars(answers[0].bytes), "ab\rc");
  const std::vector<term::InputPause> pauses{{2, 42ms}, {4, 7ms}};
  EXPECT_EQ(answers[0].pauses, pauses);
}

// An answer of as many keys as one input frame carries is typed; one key
// more and the job is not typed, and its sender hears so.
TEST(Injection, AnAnswerUpToTheKeysLimitIsTypedAndOneKeyMoreIsNot) {
  static_assert(INJECTION_KEYS_LIMIT == 4 * 4000000 + 777216);
  ScopedEnv env("ORV_INJECT_COMMIT_DEADLINE_MS", "120000");
  TempDir dir;
  auto program = script(dir, "verbose", on_each_event(R"(
      for n in 4000000 4000000 4000000 4000000 777216; do
        printf '{"text":"'; head -c $n /dev/zero | tr '\000' x; printf '"}\n'
      done
      case "$line" in *more*) printf '{"key":"y"}\n' ;; esac
      printf '{"commit":true}\n')"));
  Shell shell;
  Injected run(shell, program, std::nullopt);
  ASSERT_TRUE(run.state);
  auto typed = [&](std::string_view command) {
    return route_endpoint_input(run.state.get(), "peer/shells/1", bytes_of(command), shell.raw()).get();
  };
  EXPECT_TRUE(typed("exact"));
  EXPECT_FALSE(typed("more"));
  EXPECT_FALSE(run.state->faulted());
  std::string err = run.stop();
  auto answers = shell.answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].bytes.size(), INJECTION_KEYS_LIMIT);
  EXPECT_THAT(err, HasSubstr(fmt::format("ENDPOINT_INJECT_FAILED:peer/shells/1 (job not typed: the program's answer "
                                         "is longer than {} bytes)",
                                         INJECTION_KEYS_LIMIT)));
}

TEST(Injection, BadLinesAreReportedAndSkipped) {
  ScopedEnv env("ORV_INJECT_COMMIT_DEADLINE_MS", "60000");
  TempDir dir;
  auto program = script(dir, "sloppy", R"(read init
read event
printf '%s\n' 'not json' '{"key":5}' '' '   ' '{"text":"ok"}' '{"commit":false}'
while read line; do :; done
)");
  Shell shell;
  Injected run(shell, program, std::nullopt);
  auto& state = run.state;
  ASSERT_TRUE(state);
  inject(state.get(), shell, "x");
  ASSERT_TRUE(shell.wait_for_text("ok"));
  ASSERT_TRUE(eventually([&] { return floor_closed(*state); }));
  EXPECT_FALSE(state->faulted());
  std::string err = run.stop();
  EXPECT_EQ(shell.typed(), "ok");
  EXPECT_THAT(err, HasSubstr(": not json\n"));
  EXPECT_THAT(err, HasSubstr(fmt::format("{}{}: {{\"key\":5}}\n", TRANSLATION_BIN_BAD_LINE, KEYCMD_NO_VARIANT)));
}

TEST(Injection, ProgramsThatNeverCommitAreGivenUp) {
  struct Case {
    std::string_view name;
    const char* deadline_ms;
    std::string_view body;
    std::string_view trace;
  };
  const Case cases[] = {
      {"quits", "60000", "read init\nread event\nexit 3\n",
       "WEDGE_TRACE: inject_worker: cmd_rx ended (Disconnected) \u2192 no commit \u2192 flush+fault\n"},
      // The delay is cut short at the deadline; the commit behind it is too late.
      {"sleepy", "300",
       "read init\nread event\n"
       "printf '%s\\n' '{\"delay_ms\":18446744073709551615}' '{\"commit\":true}'\n"
       "while read line; do :; done\n",
       "WEDGE_TRACE: inject_worker: DEADLINE elapsed (no commit) \u2192 break \u2192 flush+fault\n"},
      // Floods before, between and during jobs and never commits; the
      // deadline is met either between two commands or while waiting.
      {"flood", "300", "while :; do echo '{\"text\":\"x\"}'; done\n", "\u2192 flush+fault\n"},
      // Hangs: ignores its closed input, so the shutdown has to kill it.
      {"hangs", "300", "exec sleep 600\n",
       "WEDGE_TRACE: inject_worker: cmd_rx ended (Timeout) \u2192 no commit \u2192 flush+fault\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    ScopedEnv env("ORV_INJECT_COMMIT_DEADLINE_MS", c.deadline_ms);
    // The program notes its pid, so that its end can be seen.
    auto program = script(dir, c.name, "echo $$ >\"$0.pid\"\n" + std::string(c.body));
    Shell shell;
    Injected run(shell, program, std::nullopt);
    auto& state = run.state;
    ASSERT_TRUE(state) << c.name;
    inject(state.get(), shell, "x");
    bool faulted = eventually([&] { return state->faulted(); });
    std::string err = run.stop();
    ASSERT_TRUE(faulted) << c.name;
    EXPECT_THAT(err, HasSubstr(c.trace)) << c.name;
    EXPECT_THAT(err, HasSubstr("TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE")) << c.name;
    EXPECT_EQ(shell.typed().find_first_not_of('x'), std::string::npos) << c.name;
    // Given up means shut down: the program is ended and reaped.
    EXPECT_TRUE(program_gone(program)) << c.name;
  }
}

TEST(Injection, AJobTheProgramCannotBeGivenIsTypedRaw) {
  ScopedEnv env("ORV_INJECT_COMMIT_DEADLINE_MS", "60000");
  TempDir dir;
  // Stops reading after "init" but keeps running.
  auto program = script(dir, "deaf", "read init\nexec 0<&-\necho $$ >\"$0.pid\"\nexec sleep 600\n");
  Shell shell;
  Injected run(shell, program, std::nullopt);
  auto& state = run.state;
  ASSERT_TRUE(state);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(program + ".pid"); }));
  inject(state.get(), shell, "echo hi\n");
  ASSERT_TRUE(shell.wait_for_text("echo hi\n"));
  ASSERT_TRUE(eventually([&] { return state->faulted(); }));
  std::string err = run.stop();
  EXPECT_EQ(shell.typed(), "echo hi\n");
  EXPECT_TRUE(program_gone(program));
  EXPECT_THAT(err, HasSubstr("TRANSLATION_FAULT: stdin write failed \u2014 terminating binary, reverting to raw "
                             "inject\n"));
}

// Whether a program that noted its pid in "<script>.pid" has ended (it may
// not have been reaped yet).
bool program_ended(const std::string& program) {
  return eventually([&] {
    std::int64_t pid = 0;
    std::ifstream(program + ".pid") >> pid;
    if (pid <= 0) return false;  // not yet written
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string fields;
    std::getline(stat, fields);
    const auto comm_end = fields.rfind(')');
    return !stat || comm_end == std::string::npos || fields.substr(comm_end + 2, 1) == "Z";
  });
}

// A program that has ended, or stopped answering for good, before a job
// came: that job is typed raw like every job after it.
TEST(Injection, JobsForAProgramThatHasEndedAreTypedRaw) {
  struct Case {
    std::string_view name;
    std::string_view body;
  };
  const Case cases[] = {
      {"exited", "read init\necho $$ >\"$0.pid\"\nexit 0\n"},
      {"closed its output", "read init\nexec >&-\necho $$ >\"$0.pid\"\nexec sleep 600\n"},
  };
  ScopedEnv env("ORV_INJECT_COMMIT_DEADLINE_MS", "60000");
  TempDir dir;
  for (const auto& c : cases) {
    auto program = script(dir, c.name, c.body);
    Shell shell;
    Injected run(shell, program, std::nullopt);
    auto& state = run.state;
    ASSERT_TRUE(state) << c.name;
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(program + ".pid"); })) << c.name;
    if (c.name == "exited") {
      ASSERT_TRUE(program_ended(program)) << c.name;
    }
    inject(state.get(), shell, "one|");
    inject(state.get(), shell, "two|");
    EXPECT_TRUE(shell.wait_for_text("one|two|")) << c.name << ": " << shell.typed();
    ASSERT_TRUE(eventually([&] { return state->faulted(); })) << c.name;
    inject(state.get(), shell, "three|");
    run.stop();
    EXPECT_EQ(shell.typed(), "one|two|three|") << c.name;
    EXPECT_TRUE(program_gone(program)) << c.name;
  }
}

TEST(Injection, ProgramThatCannotStartLeavesInputRaw) {
  Shell shell;
  Injected run(shell, "/nonexistent/orv-translator", std::nullopt);
  auto& state = run.state;
  EXPECT_FALSE(state);
  inject(state.get(), shell, "raw");
  std::string err = run.stop();
  EXPECT_EQ(shell.typed(), "raw");
  EXPECT_THAT(err, HasSubstr("TRANSLATION_SPAWN_FAILED:/nonexistent/orv-translator: No such file or directory "
                             "(os error 2) \u2014 degrading to raw inject\n"));
  EXPECT_THAT(err, HasSubstr("ENDPOINT_INJECT:peer/shells/1 (3 bytes, idle-direct"));
}

TEST(Injection, ProgramHearsInitAndOperatorNotices) {
  TempDir dir;
  auto seen = dir.path() / "seen";
  auto program = script(dir, "recorder", fmt::format("exec cat >'{}'\n", seen.string()));
  Shell shell;
  auto state = start_translation("peer/shells/7", shell.input(), program, std::nullopt);
  ASSERT_TRUE(state);
  operator_types(*state, shell, "a");
  state.reset();  // the worker closes the program's input and it ends
  const std::string expected = "{\"type\":\"init\",\"endpoint_id\":\"peer/shells/7\",\"node\":null}\n"
                               "{\"type\":\"input\"}\n";
  auto contents = [&] {
    std::ifstream in(seen);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_TRUE(eventually([&] { return contents() == expected; })) << contents();
  EXPECT_EQ(shell.typed(), "a");
}

TEST(Shutdown, ReapsAnExitedProgramAndKillsOneThatIgnoresItsInput) {
  TempDir dir;
  int n = 0;
  for (std::string_view body : {"exit 0\n", "exec sleep 600\n"}) {
    auto inbox = std::make_shared<InjectInbox>();
    auto binary = spawn_translation_binary(script(dir, fmt::format("p{}", n++), body), CommandSender(inbox));
    ASSERT_TRUE(binary) << binary.error().display();
    shutdown_translation_binary(**binary);
    // The program is gone: its output has ended.
    auto next = inbox->next_command(std::chrono::steady_clock::now() + 30s);
    EXPECT_EQ(std::get<InjectInbox::CommandsEnd>(next), InjectInbox::CommandsEnd::Disconnected) << body;
    // Later messages are dropped without an error; shutdown runs once.
    EXPECT_TRUE(send_translation_command(**binary, {ToBinary::Input{}}));
    shutdown_translation_binary(**binary);
  }
}

// ---------------------------------------------------------------------------
// Through the broker

// A shell that prints each line it reads as "got[line]", so what shows that
// way was read (the terminal's echo shows input without the brackets).
SpawnReq line_printer(std::optional<std::string> translator) {
  auto req = daemon::testing::shell("while IFS= read -r l; do printf 'got[%s]\\n' \"$l\"; done", "peer/shells/1");
  req.translation_binary = std::move(translator);
  return req;
}

// Sends endpoint input as a brain would, without waiting for the answer:
// that comes once the bytes were typed or given up.
bool send_endpoint_input(daemon::testing::Client& brain, std::string_view text) {
  return brain.send(EndpointInputReq{"peer/shells/1", b64_encode(text)});
}

// The answer to the endpoint input sent before: whether it was typed; none
// when no answer came.
std::optional<bool> endpoint_injected(daemon::testing::Client& brain) {
  auto reply = brain.next_of(kinds::endpoint_injected);
  if (!reply) return std::nullopt;
  auto injected = daemon::testing::decode_or_fail<EndpointInjected>(*reply);
  EXPECT_EQ(injected.endpoint, "peer/shells/1");
  return injected.delivered;
}

// Sends endpoint input as a brain would and gives whether it was typed.
bool endpoint_input(daemon::testing::Client& brain, std::string_view text) {
  return send_endpoint_input(brain, text) && endpoint_injected(brain) == true;
}

TEST(BrokerInjection, OperatorInputWaitsBehindTheInjectedKeys) {
  ScopedEnv env("ORV_INJECT_COMMIT_DEADLINE_MS", "60000");
  TempDir dir;
  auto translator = script(dir, "patient", PATIENT_PROGRAM);
  daemon::testing::InProcessBroker b;
  daemon::testing::Client controller(b.name), brain(b.name);
  auto id = daemon::testing::spawn(controller, line_printer(translator));
  ASSERT_NE(id, 0u);
  daemon::testing::OutputFollower out(id);

  ASSERT_TRUE(send_endpoint_input(brain, "ls"));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(translator + ".busy"); }));
  // The floor holds this input, yet it counts as applied at once.
  ASSERT_TRUE(controller.send(InputReq{id, b64_encode("op\n"), 7, true}));
  EXPECT_EQ(endpoint_injected(brain), true);
  ASSERT_TRUE(out.until(controller, "got[op]"));
  auto inj = out.text.find("got[ls -l]");
  ASSERT_NE(inj, std::string::npos) << out.text;
  EXPECT_LT(inj, out.text.find("got[op]"));
  // "applied" travels apart from the output and may come later.
  auto applied = [&] { return std::ranges::count(out.other_kinds, std::string(kinds::applied)) == 1; };
  while (!applied()) {
    auto env = controller.next();
    ASSERT_TRUE(env) << "no \"applied\"";
    out.take(*env);
  }
}

TEST(BrokerInjection, AProgramThatCannotStartLeavesTheSessionRaw) {
  daemon::testing::InProcessBroker b;
  daemon::testing::Client controller(b.name), brain(b.name);
  auto id = daemon::testing::spawn(controller, line_printer("/nonexistent/orv-translator"));
  ASSERT_NE(id, 0u);
  daemon::testing::OutputFollower out(id);
  ASSERT_TRUE(endpoint_input(brain, "raw\n"));
  EXPECT_TRUE(out.until(controller, "got[raw]"));
}

TEST(BrokerInjection, AfterAFaultQueuedAndLaterInputGoesRaw) {
  ScopedEnv env("ORV_INJECT_COMMIT_DEADLINE_MS", "500");
  TempDir dir;
  // Answers nothing; marks ("$0.busy") that it holds a job.
  auto translator = script(dir, "silent", on_each_event(" : >\"$0.busy\""));
  daemon::testing::InProcessBroker b;
  daemon::testing::Client controller(b.name), brain(b.name);
  auto id = daemon::testing::spawn(controller, line_printer(translator));
  ASSERT_NE(id, 0u);
  daemon::testing::OutputFollower out(id);

  // The second job comes on a connection of its own, since the first one's
  // answer waits for the job; and only once the first is in hand.
  daemon::testing::Client second_brain(b.name);
  ASSERT_TRUE(send_endpoint_input(brain, "one\n"));  // never answered
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(translator + ".busy"); }));
  ASSERT_TRUE(send_endpoint_input(second_brain, "two\n"));  // waits behind it
  ASSERT_TRUE(out.until(controller, "got[two]"));
  EXPECT_EQ(endpoint_injected(brain), false) << "the job the program never answered is not typed";
  EXPECT_EQ(endpoint_injected(second_brain), true);
  ASSERT_TRUE(endpoint_input(brain, "three\n"));
  ASSERT_TRUE(out.until(controller, "got[three]"));
  EXPECT_EQ(out.text.find("got[one]"), std::string::npos);
}

// Spawns `script` labelled "peer/shells/1" with `translator` as its
// translation program; gives the session id (0 when the spawn failed).
std::uint64_t spawn_translated(daemon::testing::Client& c, std::string script, const std::string& translator) {
  auto req = daemon::testing::shell(std::move(script), "peer/shells/1");
  req.translation_binary = translator;
  return daemon::testing::spawn(c, req);
}

std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sends `block` as operator input to a session whose shell does not read
// until its queue stays full: the terminal may still take in what was
// written to it for a moment after the first refusal. Gives how many blocks
// were applied; nothing when the queue never filled.
std::optional<std::size_t> fill_until_full(daemon::testing::Client& controller, std::uint64_t id,
                                           const std::string& block, std::uint64_t& op) {
  std::size_t applied_blocks = 0;
  for (int refusals_in_a_row = 0; refusals_in_a_row < 5; ++op) {
    if (op >= 400 || !controller.send(InputReq{id, b64_encode(block), op, true})) return std::nullopt;
    auto env = controller.next_event();
    if (!env) return std::nullopt;
    if (env->kind == kinds::applied) {
      ++applied_blocks;
      refusals_in_a_row = 0;
    } else {
      ++refusals_in_a_row;
      std::this_thread::sleep_for(100ms);
    }
  }
  return applied_blocks;
}

// Reads nothing until `go` exists, then keeps everything it reads in `out`.
std::string late_reader(const std::filesystem::path& go, const std::filesystem::path& out) {
  return fmt::format("stty raw -echo; echo READY; while [ ! -e '{}' ]; do sleep 0.05; done; exec cat >'{}'",
                     go.string(), out.string());
}

// A session under `translator` whose shell reads nothing until `go` (then
// keeps what it reads in `out`), with its input queue filled by blocks of
// 4000 "x".
struct StuckSession {
  std::uint64_t id = 0;
  std::size_t filled_blocks = 0;  // applied
};
std::optional<StuckSession> spawn_stuck(daemon::testing::Client& controller, const std::string& translator,
                                        const std::filesystem::path& go, const std::filesystem::path& out,
                                        std::uint64_t& op) {
  auto id = spawn_translated(controller, late_reader(go, out), translator);
  if (id == 0) return std::nullopt;
  daemon::testing::OutputFollower ready(id);
  if (!ready.until(controller, "READY")) return std::nullopt;
  auto filled = fill_until_full(controller, id, std::string(4000, 'x'), op);
  if (!filled) return std::nullopt;
  return StuckSession{id, *filled};
}

// A broker hosting a session whose shell reads nothing until `go` appears
// and whose input queue is full (see spawn_stuck), beside `translator`, a
// program that notes its pid in "<translator>.pid" and is ended with the
// test.
struct StuckBroker {
  StuckBroker(const TempDir& dir, std::string program)
      : translator(std::move(program)), go(dir.path() / "go"), out_file(dir.path() / "out") {
    stuck = spawn_stuck(controller, translator, go, out_file, op);
  }
  std::string translator;
  EndsTheProgram ends{translator + ".pid"};
  std::filesystem::path go;
  std::filesystem::path out_file;
  daemon::testing::InProcessBroker b;
  daemon::testing::Client controller{b.name};
  daemon::testing::Client brain{b.name};
  std::uint64_t op = 1;
  std::optional<StuckSession> stuck;
};

// Input that the floor held back while the session's queue was full is
// still written once the program reads again, and so are the keys that the
// injection typed meanwhile: all of it was answered "applied".
TEST(BrokerInjection, HeldBackInputOutlastsAFullQueue) {
  TempDir dir;
  ScopedEnv home("ORV_HOME", dir.path().string());
  ScopedEnv depth("ORV_INPUT_QUEUE_DEPTH", "2");
  ScopedEnv deadline("ORV_INJECT_COMMIT_DEADLINE_MS", "120000");
  // Answers a job once it has heard of three operator inputs after it.
  auto translator = script(dir, "counting", R"(read init
busy=; n=0
while read line; do
  case "$line" in
    *'"type":"event"'*) busy=1; n=0; : >"$0.busy" ;;
    *'"type":"input"'*)
      if [ -n "$busy" ]; then
        n=$((n+1))
        if [ $n -ge 3 ]; then printf '%s\n' '{"text":"<INJ>"}' '{"commit":true}'; busy=; fi
      fi ;;
  esac
done
)");
  const auto go = dir.path() / "go";
  const auto out_file = dir.path() / "out";
  // Reads nothing until told to, then keeps everything it reads.
  daemon::testing::InProcessBroker b;
  daemon::testing::Client controller(b.name), brain(b.name);
  auto id = spawn_translated(controller, late_reader(go, out_file), translator);
  ASSERT_NE(id, 0u);
  // Until the terminal is raw, a line mode would cut the blocks below.
  daemon::testing::OutputFollower ready(id);
  ASSERT_TRUE(ready.until(controller, "READY"));

  const std::string block(4000, 'x');
  std::uint64_t op = 1;
  auto filled = fill_until_full(controller, id, block, op);
  ASSERT_TRUE(filled);
  const std::size_t applied_blocks = *filled;

  ASSERT_TRUE(send_endpoint_input(brain, "job"));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(translator + ".busy"); }));
  std::string expected_tail = "<INJ>";
  for (std::string_view held : {"<one>", "<two>", "<three>"}) {
    ASSERT_TRUE(controller.send(InputReq{id, b64_encode(held), op++, true}));
    auto env = controller.next_event();
    ASSERT_TRUE(env);
    if (env->kind == kinds::applied) expected_tail += held;
  }
  // The first two came while the floor was certainly held.
  ASSERT_THAT(expected_tail, HasSubstr("<one><two>"));

  std::ofstream(go).put('\n');
  const std::size_t blocks_bytes = applied_blocks * block.size();
  EXPECT_TRUE(eventually([&] { return file_text(out_file).size() >= blocks_bytes + expected_tail.size(); }));
  const std::string got = file_text(out_file);
  EXPECT_EQ(got.find_first_not_of('x'), blocks_bytes) << "bytes of the applied blocks";
  EXPECT_EQ(got.substr(std::min(got.size(), blocks_bytes)), expected_tail);
  EXPECT_EQ(endpoint_injected(brain), true);
  ASSERT_TRUE(controller.send(KillReq{.session_id = id}));
}

// A shell that does not read, a small queue and an injection in hand:
// operator input held back meanwhile is bounded, and beyond the bound it is
// refused as a full queue refuses it, never "applied"; what was applied all
// arrives once the shell reads.
TEST(BrokerInjection, HeldBackInputIsBoundedAndBeyondItRefused) {
  TempDir dir;
  ScopedEnv home("ORV_HOME", dir.path().string());
  ScopedEnv depth("ORV_INPUT_QUEUE_DEPTH", "4");
  ScopedEnv deadline("ORV_INJECT_COMMIT_DEADLINE_MS", "120000");
  // Answers a job once told to.
  auto translator = script(dir, "held", R"(echo $$ >"$0.pid"
read init
while read line; do
  case "$line" in
    *'"type":"event"'*)
      : >"$0.busy"
      while [ ! -e "$0.release" ]; do sleep 0.05; done
      printf '%s\n' '{"text":"<INJ>"}' '{"commit":true}' ;;
  esac
done
)");
  StuckBroker s(dir, translator);
  ASSERT_TRUE(s.stuck);
  const std::uint64_t id = s.stuck->id;

  ASSERT_TRUE(send_endpoint_input(s.brain, "job"));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(translator + ".busy"); }));
  const std::string held(4000, 'y');
  std::size_t held_blocks = 0;
  std::optional<std::string> refusal;
  for (std::size_t i = 0; i <= INJECT_FLOOR_LIMIT / held.size() + 2 && !refusal; ++i) {
    ASSERT_TRUE(s.controller.send(InputReq{id, b64_encode(held), s.op++, true}));
    auto env = s.controller.next_event();
    ASSERT_TRUE(env);
    if (env->kind == kinds::applied) {
      ++held_blocks;
    } else {
      ASSERT_EQ(env->kind, kinds::error);
      refusal = env->payload.at("message").get<std::string>();
    }
  }
  ASSERT_TRUE(refusal) << held_blocks << " blocks held back, all applied";
  EXPECT_EQ(*refusal, "input enqueue failed: input queue is full");
  EXPECT_EQ(held_blocks, INJECT_FLOOR_LIMIT / held.size());

  std::ofstream(translator + ".release").put('\n');
  std::ofstream(s.go).put('\n');
  const std::string expected =
      std::string(s.stuck->filled_blocks * 4000, 'x') + "<INJ>" + std::string(held_blocks * held.size(), 'y');
  EXPECT_TRUE(eventually([&] { return file_text(s.out_file).size() >= expected.size(); }));
  EXPECT_TRUE(file_text(s.out_file) == expected) << "got " << file_text(s.out_file).size() << " bytes";
  EXPECT_EQ(endpoint_injected(s.brain), true);
  ASSERT_TRUE(s.controller.send(KillReq{.session_id = id}));
}

// The commit deadline bounds an injection whose keys find no room in the
// queue of a shell that does not read: it is given up then (the program is
// ended), its keys are never typed and its answer says so, and endpoint
// input goes raw afterwards.
TEST(BrokerInjection, AnInjectionWhoseKeysFindNoRoomEndsAtItsDeadline) {
  TempDir dir;
  ScopedEnv home("ORV_HOME", dir.path().string());
  ScopedEnv depth("ORV_INPUT_QUEUE_DEPTH", "4");
  ScopedEnv deadline("ORV_INJECT_COMMIT_DEADLINE_MS", "500");
  auto translator = script(dir, "prompt", R"(echo $$ >"$0.pid"
read init
while read line; do
  case "$line" in
    *'"type":"event"'*) printf '%s\n' '{"text":"<INJ>"}' '{"commit":true}' ;;
  esac
done
)");
  StuckBroker s(dir, translator);
  ASSERT_TRUE(s.stuck);
  const std::uint64_t id = s.stuck->id;

  ASSERT_TRUE(send_endpoint_input(s.brain, "job"));
  EXPECT_EQ(endpoint_injected(s.brain), false);
  EXPECT_TRUE(program_gone(translator)) << "the injection outlived its deadline";
  std::ofstream(s.go).put('\n');
  const std::string blocks(s.stuck->filled_blocks * 4000, 'x');
  ASSERT_TRUE(eventually([&] { return file_text(s.out_file).size() >= blocks.size(); }));
  ASSERT_TRUE(endpoint_input(s.brain, "RAW"));
  EXPECT_TRUE(eventually([&] { return file_text(s.out_file).size() >= blocks.size() + 3; }));
  EXPECT_TRUE(file_text(s.out_file) == blocks + "RAW") << "got " << file_text(s.out_file).substr(blocks.size());
  ASSERT_TRUE(s.controller.send(KillReq{.session_id = id}));
}

// Answers each command with several keys, "<INJ:" and the command, " TAIL>"
// and Enter, commits, and marks ("$0.busy") that it has answered one.
constexpr std::string_view WRAPPING_PROGRAM = R"(echo $$ >"$0.pid"
read init
while IFS= read -r line; do
  case "$line" in
    *'"type":"event"'*)
      cmd=${line#*'"envelope":"'}
      cmd=${cmd%'"'*}
      printf '{"text":"<INJ:%s"}\n{"text":" TAIL>"}\n{"key":"Enter"}\n{"commit":true}\n' "$cmd"
      : >"$0.busy" ;;
  esac
done
)";

// A shell that reads, however slowly, gets each injection whole, with the
// input held meanwhile behind it, though its keys wait for room far longer
// than the commit deadline: the deadline judges the program, and the
// program is kept. A shell that stops reading ends the injection a deadline
// after it last took input, with nothing of it typed, as one that never
// read does.
TEST(BrokerInjection, AShellThatReadsSlowlyGetsEachInjectionWholeAndOneThatStopsEndsIt) {
  struct Case {
    std::string_view what;
    std::string_view reading;  // how the shell reads once told to
    bool typed;
  };
  // At most 4 KiB (what a read of the terminal gives) every twentieth of a
  // second, against blocks of 96 KiB ahead in the queue, of which the
  // terminal takes in less than 20 KiB: the first room comes a second or
  // more after the injection began, though the shell takes input all the
  // while.
  // A shell that takes 8 bytes at a time keeps the terminal from making
  // room for more for many seconds, yet every byte it takes counts: its
  // injection waits for it, here through four deadlines and more, until it
  // reads fast.
  const Case cases[] = {
      {"reads slowly", "while :; do dd bs=4096 count=1 2>/dev/null; sleep 0.05; done", true},
      {"takes a few bytes at a time",
       "i=0; while [ $i -lt 40 ]; do dd bs=8 count=1 2>/dev/null; sleep 0.05; i=$((i+1)); done; exec cat", true},
      {"stops reading",
       "i=0; while [ $i -lt 3 ]; do dd bs=4096 count=1 2>/dev/null; sleep 0.05; i=$((i+1)); done; "
       "while [ ! -e fast ]; do sleep 0.05; done; exec cat",
       false},
  };
  // Set once for all cases: an earlier case's broker runs on, and another
  // thread's getenv() must never meet a setenv() that moves the environment.
  TempDir home_dir;
  ScopedEnv home("ORV_HOME", home_dir.path().string());
  ScopedEnv depth("ORV_INPUT_QUEUE_DEPTH", "2");
  ScopedEnv deadline("ORV_INJECT_COMMIT_DEADLINE_MS", "500");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto translator = script(dir, "wrapping", WRAPPING_PROGRAM);
    EndsTheProgram ends{translator + ".pid"};
    const auto out_file = dir.path() / "out";
    daemon::testing::InProcessBroker b;
    daemon::testing::Client controller(b.name), brain(b.name);
    // Keeps what it reads in "out"; reads nothing until "go" appears.
    auto id = spawn_translated(
        controller,
        fmt::format("stty raw -echo; echo READY; cd '{}'; exec >>out; while [ ! -e go ]; do sleep 0.05; done; {}",
                    dir.path().string(), c.reading),
        translator);
    ASSERT_NE(id, 0u);
    daemon::testing::OutputFollower ready(id);
    ASSERT_TRUE(ready.until(controller, "READY"));
    // Far more than the terminal holds: the writer is left inside the first
    // block, with the queue full behind it.
    const std::string block(96 * 1024, 'x');
    std::uint64_t op = 1;
    auto filled = fill_until_full(controller, id, block, op);
    ASSERT_TRUE(filled);

    ASSERT_TRUE(send_endpoint_input(brain, "one"));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(translator + ".busy"); }));
    std::string held;
    ASSERT_TRUE(controller.send(InputReq{id, b64_encode("<op>"), op++, true}));
    auto env = controller.next_event();
    ASSERT_TRUE(env);
    if (env->kind == kinds::applied) held = "<op>";
    std::ofstream(dir.path() / "go").put('\n');
    EXPECT_EQ(endpoint_injected(brain), c.typed);
    std::ofstream(dir.path() / "fast").put('\n');
    const std::string expected =
        std::string(*filled * block.size(), 'x') + (c.typed ? "<INJ:one TAIL>\r" : "") + held;
    EXPECT_TRUE(eventually([&] { return file_text(out_file).size() >= expected.size(); }));
    const std::string got = file_text(out_file);
    EXPECT_TRUE(got == expected) << "got " << got.size() << " bytes ending "
                                 << got.substr(got.size() - std::min<std::size_t>(got.size(), 40));

    // A slow shell left the program alone: the next command goes through
    // it. One that stopped reading left endpoint input raw.
    ASSERT_TRUE(endpoint_input(brain, "two"));
    const std::string next = c.typed ? "<INJ:two TAIL>\r" : "two";
    EXPECT_TRUE(eventually([&] { return file_text(out_file).size() >= expected.size() + next.size(); }));
    EXPECT_EQ(file_text(out_file).substr(std::min(expected.size(), file_text(out_file).size())), next);
    ASSERT_TRUE(controller.send(KillReq{.session_id = id}));
  }
}

// Injected keys count toward the line a terminal in line mode keeps, as
// operator input does: a job that would take the line past it is not typed
// and its answer says so; one that takes it exactly to the limit is typed.
// Through a translation program and raw alike.
TEST(BrokerInjection, AJobThatWouldPassTheLineModeLimitIsNotTypedAndSaysSo) {
  struct Case {
    std::string_view what;
    bool translated;
  };
  // Set once for both cases: the first case's broker runs on, and another
  // thread's getenv() must never meet a setenv() that moves the environment.
  TempDir dir;
  ScopedEnv home("ORV_HOME", dir.path().string());
  ScopedEnv deadline("ORV_INJECT_COMMIT_DEADLINE_MS", "60000");
  for (const Case& c : {Case{"through the translation program", true}, Case{"raw", false}}) {
    SCOPED_TRACE(c.what);
    daemon::testing::InProcessBroker b;
    daemon::testing::Client controller(b.name), brain(b.name);
    auto req = daemon::testing::shell("stty -echo; echo READY; while IFS= read -r l; do printf 'got[%d]\\n' ${#l}; done",
                                      "peer/shells/1");
    if (c.translated) req.translation_binary = script(dir, "echoing", daemon::testing::ECHOING_TRANSLATOR);
    auto id = daemon::testing::spawn(controller, req);
    ASSERT_NE(id, 0u);
    daemon::testing::OutputFollower out(id);
    ASSERT_TRUE(out.until(controller, "READY"));
    // 3000 bytes of a line the terminal holds, not yet ended.
    ASSERT_TRUE(controller.send(InputReq{id, b64_encode(std::string(3000, 'a')), 1, true}));
    auto applied = controller.take_first(kinds::applied, kinds::error);
    ASSERT_TRUE(applied);
    ASSERT_EQ(applied->kind, kinds::applied);
    const std::size_t room = term::CANONICAL_LINE_MAX - 3000;
    auto job = [&](std::size_t n) { return std::string(n, 'b') + (c.translated ? "" : "\n"); };
    ASSERT_TRUE(send_endpoint_input(brain, job(room + 1)));
    EXPECT_EQ(endpoint_injected(brain), false);
    ASSERT_TRUE(send_endpoint_input(brain, job(room)));
    EXPECT_EQ(endpoint_injected(brain), true);
    EXPECT_TRUE(out.until(controller, fmt::format("got[{}]", term::CANONICAL_LINE_MAX)));
    // The refused job left nothing behind: the next line is the next job's.
    ASSERT_TRUE(endpoint_input(brain, job(10)));
    EXPECT_TRUE(out.until(controller, "got[10]"));
    EXPECT_EQ(out.text.find("got[", out.text.find("got[") + 1), out.text.find("got[10]")) << out.text;
  }
}

// A translation program that stops reading its input holds up nobody: each
// input is still answered, a second connection's too, and once the program
// counts as not keeping up, endpoint input goes to the shell raw.
TEST(BrokerInjection, AProgramThatStopsReadingHoldsUpNobody) {
  TempDir dir;
  ScopedEnv home("ORV_HOME", dir.path().string());
  auto translator = script(dir, "deaf", "read init\necho $$ >\"$0.pid\"\nexec sleep 600\n");
  EndsTheProgram ends{translator + ".pid"};
  daemon::testing::InProcessBroker b;
  daemon::testing::Client controller(b.name), other(b.name), brain(b.name);
  auto id = spawn_translated(
      controller, "stty -echo; while IFS= read -r l; do case $l in RAW*) printf 'got[%s]\\n' \"$l\";; esac; done",
      translator);
  ASSERT_NE(id, 0u);
  // A broker that waits on the program stops reading this connection too;
  // sending must then fail rather than hang the test.
  timeval send_bound{20, 0};
  ::setsockopt(controller.stream().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &send_bound, sizeof send_bound);
  // Every input, even an empty one, tells the program a line: more of them
  // than its pipe and the backlog together hold.
  const std::size_t notices =
      3 * (TRANSLATION_INPUT_BACKLOG + (64u << 10)) / std::string_view("{\"type\":\"input\"}\n").size() / 2;
  for (std::size_t i = 0; i < notices; ++i) {
    ASSERT_TRUE(controller.send(InputReq{id, "", std::nullopt, false})) << i;
  }
  // Answered only once every input before it on the connection was handled.
  ASSERT_TRUE(controller.send(InputReq{id, "", 1, true}));
  auto last = controller.next_event();
  ASSERT_TRUE(last) << "the connection's inputs are held up";
  EXPECT_EQ(last->kind, kinds::applied);
  ASSERT_TRUE(other.send(InputReq{id, "", 1'000'000, true}));
  auto env = other.next_event();
  ASSERT_TRUE(env);
  EXPECT_EQ(env->kind, kinds::applied);

  daemon::testing::OutputFollower out(id);
  ASSERT_TRUE(endpoint_input(brain, "RAW1\n"));
  EXPECT_TRUE(out.until(controller, "got[RAW1]"));
  // The faulted program is ended once its grace has passed.
  EXPECT_TRUE(program_gone(translator));
}

// Injected commands arrive as several chunks, with a pause before Enter;
// operator input that races with the start of an injection lands wholly
// before or wholly after them, never inside.
TEST(BrokerInjection, OperatorInputNeverLandsInsideAnInjectedCommand) {
  TempDir dir;
  ScopedEnv home("ORV_HOME", dir.path().string());
  ScopedEnv deadline("ORV_INJECT_COMMIT_DEADLINE_MS", "120000");
  auto translator = script(dir, "chunky", R"(read init
while read line; do
  case "$line" in
    *'"type":"event"'*)
      printf '%s\n' '{"text":"<inj"}' '{"text":"ected>"}' '{"delay_ms":20}' '{"key":"Enter"}' '{"commit":true}' ;;
  esac
done
)");
  daemon::testing::InProcessBroker b;
  daemon::testing::Client controller(b.name), brain(b.name);
  auto id = spawn_translated(controller, "stty -echo; while IFS= read -r l; do printf 'got[%s]\\n' \"$l\"; done",
                             translator);
  ASSERT_NE(id, 0u);
  constexpr std::size_t rounds = 100;
  std::thread injector([&] {
    for (std::size_t i = 0; i < rounds; ++i) (void)endpoint_input(brain, "cmd");
  });
  for (std::size_t i = 0; i < rounds; ++i) {
    ASSERT_TRUE(controller.send(InputReq{id, b64_encode("<op>\n"), i + 1, false}));
  }
  injector.join();
  // Each line the shell read, as it printed it.
  daemon::testing::OutputFollower out(id);
  std::size_t good = 0;
  std::size_t scanned = 0;
  while (good < 2 * rounds) {
    auto env = controller.next();
    ASSERT_TRUE(env) << out.text;
    out.take(*env);
    for (auto open = out.text.find("got[", scanned); open != std::string::npos; open = out.text.find("got[", scanned)) {
      auto close = out.text.find(']', open);
      if (close == std::string::npos) break;
      std::string_view line = std::string_view(out.text).substr(open + 4, close - open - 4);
      ASSERT_TRUE(line == "<injected>" || line == "<op>") << "spliced: " << line;
      ++good;
      scanned = close + 1;
    }
  }
}


// A spawn's empty endpoint is no label: endpoint input for "" addresses
// nobody, whatever sessions run unlabelled, with a translation program or
// without.
TEST(BrokerInjection, AnEmptyEndpointFindsNoSession) {
  TempDir dir;
  ScopedEnv home("ORV_HOME", dir.path().string());
  daemon::testing::InProcessBroker b;
  daemon::testing::Client controller(b.name), brain(b.name);
  const std::string reader = "stty -echo; echo READY; while IFS= read -r l; do printf 'got[%s]\\n' \"$l\"; done";
  auto plain = daemon::testing::shell(reader);
  auto translated = daemon::testing::shell(reader);
  translated.translation_binary = script(dir, "echoing", daemon::testing::ECHOING_TRANSLATOR);
  for (const SpawnReq& req : {plain, translated}) {
    SCOPED_TRACE(req.translation_binary ? "with a translation program" : "without one");
    auto id = daemon::testing::spawn(controller, req);
    ASSERT_NE(id, 0u);
    daemon::testing::OutputFollower out(id);
    ASSERT_TRUE(out.until(controller, "READY"));
    ASSERT_TRUE(brain.send(EndpointInputReq{"", b64_encode("unaddressed\n")}));
    auto reply = brain.next_of(kinds::endpoint_injected);
    ASSERT_TRUE(reply);
    auto injected = daemon::testing::decode_or_fail<EndpointInjected>(*reply);
    EXPECT_EQ(injected.endpoint, "");
    EXPECT_FALSE(injected.delivered);
    // The shell reads: what it got before this line came first.
    ASSERT_TRUE(controller.send(InputReq{id, b64_encode("op\n"), std::nullopt, false}));
    ASSERT_TRUE(out.until(controller, "got[op]"));
    EXPECT_EQ(out.text.find("got["), out.text.find("got[op]")) << out.text;
    ASSERT_TRUE(controller.send(KillReq{.session_id = id}));
  }
}

// Bytes that wait for a shell that does not read are not yet typed: a
// session killed meanwhile has them answered not delivered, whether they
// wait as a committed answer for room in a full queue or as raw bytes in
// the queue behind input the terminal cannot take.
TEST(BrokerInjection, BytesCutOffByTheSessionsEndAreNotDelivered) {
  struct Case {
    std::string_view what;
    bool translated;
  };
  TempDir home_dir;
  ScopedEnv home("ORV_HOME", home_dir.path().string());
  ScopedEnv depth("ORV_INPUT_QUEUE_DEPTH", "2");
  ScopedEnv deadline("ORV_INJECT_COMMIT_DEADLINE_MS", "120000");
  for (const Case& c : {Case{"a committed answer waiting for room", true}, Case{"raw bytes in the queue", false}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto translator = script(dir, "wrapping", WRAPPING_PROGRAM);
    EndsTheProgram ends{translator + ".pid"};
    daemon::testing::InProcessBroker b;
    daemon::testing::Client controller(b.name), brain(b.name), killer(b.name);
    auto req = daemon::testing::shell(late_reader(dir.path() / "go", dir.path() / "out"), "peer/shells/1");
    if (c.translated) req.translation_binary = translator;
    auto id = daemon::testing::spawn(controller, req);
    ASSERT_NE(id, 0u);
    daemon::testing::OutputFollower ready(id);
    ASSERT_TRUE(ready.until(controller, "READY"));
    // More than the terminal holds: the writer stays inside the block.
    const std::string block(96 * 1024, 'x');
    std::uint64_t op = 1;
    if (c.translated) {
      ASSERT_TRUE(fill_until_full(controller, id, block, op));
    } else {
      ASSERT_TRUE(controller.send(InputReq{id, b64_encode(block), op++, true}));
      auto applied = controller.take_first(kinds::applied, kinds::error);
      ASSERT_TRUE(applied);
      ASSERT_EQ(applied->kind, kinds::applied);
    }
    ASSERT_TRUE(send_endpoint_input(brain, "one"));
    if (c.translated) {
      ASSERT_TRUE(eventually([&] { return std::filesystem::exists(translator + ".busy"); }));
    }
    ASSERT_TRUE(killer.send(KillReq{.session_id = id}));
    EXPECT_EQ(endpoint_injected(brain), false);
  }
}

// A translation program busy with a job, well within its deadline, while
// an operator types many single keys: the broker tells it of each, and what
// it has not read yet is the broker's to bound, not a fault of the program.
// The job is typed through it, so is the next one, and every key follows.
TEST(BrokerInjection, AProgramBusyWhileAnOperatorTypesIsNotFaulted) {
  TempDir dir;
  ScopedEnv home("ORV_HOME", dir.path().string());
  ScopedEnv deadline("ORV_INJECT_COMMIT_DEADLINE_MS", "120000");
  // Takes its time over the first job: until told to go on.
  auto translator = script(dir, "busy", R"(echo $$ >"$0.pid"
read init
while IFS= read -r line; do
  case "$line" in
    *'"type":"event"'*)
      cmd=${line#*'"envelope":"'}
      cmd=${cmd%'"'*}
      : >"$0.busy"
      while [ ! -e "$0.release" ]; do sleep 0.05; done
      printf '{"text":"<INJ:%s>"}\n{"commit":true}\n' "$cmd" ;;
  esac
done
)");
  EndsTheProgram ends{translator + ".pid"};
  const auto out_file = dir.path() / "out";
  daemon::testing::InProcessBroker b;
  daemon::testing::Client controller(b.name), brain(b.name);
  auto id = spawn_translated(controller, fmt::format("stty raw -echo; echo READY; exec cat >'{}'", out_file.string()),
                             translator);
  ASSERT_NE(id, 0u);
  daemon::testing::OutputFollower ready(id);
  ASSERT_TRUE(ready.until(controller, "READY"));

  ASSERT_TRUE(send_endpoint_input(brain, "one"));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(translator + ".busy"); }));
  // Far more "input" lines than the program's pipe and the broker's backlog
  // of lines for it hold together.
  constexpr std::size_t keys = 10'000;
  static_assert(keys * std::string_view("{\"type\":\"input\"}\n").size() > TRANSLATION_INPUT_BACKLOG + (64u << 10));
  for (std::size_t i = 0; i < keys; ++i) {
    ASSERT_TRUE(controller.send(InputReq{id, b64_encode("k"), std::nullopt, false})) << i;
  }
  // Answered once every input before it on the connection was handled.
  ASSERT_TRUE(controller.send(InputReq{id, b64_encode("k"), 1, true}));
  auto applied = controller.take_first(kinds::applied, kinds::error);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->kind, kinds::applied);
  std::ofstream(translator + ".release").put('\n');
  EXPECT_EQ(endpoint_injected(brain), true);
  ASSERT_TRUE(endpoint_input(brain, "two"));
  const std::string expected = "<INJ:one>" + std::string(keys + 1, 'k') + "<INJ:two>";
  EXPECT_TRUE(eventually([&] { return file_text(out_file).size() >= expected.size(); }));
  EXPECT_TRUE(file_text(out_file) == expected) << "got " << file_text(out_file).size() << " bytes: "
                                               << file_text(out_file).substr(0, 40);
  ASSERT_TRUE(controller.send(KillReq{.session_id = id}));
}

// The peak resident memory of a process, in MiB ("VmHWM:" of
// /proc/PID/status); 0 when it cannot be read.
double peak_mib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// A program that goes on writing keys after its commit, while the committed
// answer waits for room in the queue of a shell that does not read: the
// broker takes a bounded amount of it and leaves the rest in the pipe, so
// the program is held back and the broker's memory stays flat.
TEST(BrokerInjection, WhatAProgramWritesWhileItsAnswerWaitsIsBounded) {
  TempDir dir;
  // Writes keys of 64 KiB each after its commit and counts those written.
  auto translator = script(dir, "chatty", R"(echo $$ >"$0.pid"
read init
while IFS= read -r line; do
  case "$line" in *'"type":"event"'*) break ;; esac
done
printf '%s\n' '{"text":"<INJ>"}' '{"commit":true}'
keys=$(head -c 65536 /dev/zero | tr '\000' x)
n=0
while [ $n -lt 4096 ]; do
  printf '{"text":"%s"}\n' "$keys"
  n=$((n+1))
  echo $n >"$0.sent"
done
exec sleep 600
)");
  EndsTheProgram ends{translator + ".pid"};
  const std::string name = daemon::testing::unique_pipe_name();
  daemon::testing::BrokerProcess broker(
      name, dir.path() / "effects.log", dir.path(),
      {"ORV_HOME=" + dir.path().string(), "ORV_INPUT_QUEUE_DEPTH=2", "ORV_INJECT_COMMIT_DEADLINE_MS=120000"});
  ASSERT_TRUE(broker.wait_listening()) << broker.stderr_text();
  daemon::testing::Client controller(name), brain(name);
  std::uint64_t op = 1;
  auto stuck = spawn_stuck(controller, translator, dir.path() / "go", dir.path() / "out", op);
  ASSERT_TRUE(stuck);
  const double before = peak_mib(broker.pid());
  ASSERT_GT(before, 0);

  ASSERT_TRUE(send_endpoint_input(brain, "job"));
  // The most keys seen written: the count is rewritten in place, and a
  // look in between finds none.
  std::size_t most_sent = 0;
  auto sent = [&] {
    std::size_t n = 0;
    std::ifstream(translator + ".sent") >> n;
    most_sent = std::max(most_sent, n);
    return most_sent;
  };
  // Held back, the program writes what the pipe and the broker's bound on
  // held commands take, a few dozen keys; 128 (8 MiB) would pass them.
  constexpr std::size_t held_back = 128;
  (void)daemon::testing::eventually([&] { return sent() >= held_back; }, 8s);
  EXPECT_LT(sent(), held_back) << "the broker took every key the program wrote";
  const double growth = peak_mib(broker.pid()) - before;
  EXPECT_LT(growth, 48.0) << "the broker grew from " << before << " MiB";
  ASSERT_TRUE(controller.send(KillReq{.session_id = stuck->id}));
  EXPECT_EQ(endpoint_injected(brain), false);
}

}  // namespace
}  // namespace orv::daemon
