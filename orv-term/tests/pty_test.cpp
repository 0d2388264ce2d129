#include "orv-term/pty.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "orv-platform/process.hpp"

namespace orv::term {
namespace {

using namespace std::chrono_literals;
constexpr auto kPatience = 30s;

// Reads a terminal's output on a thread of its own until it ends. The thread
// keeps only shared state, so a test that fails early cannot leave it behind
// with dangling references.
class Drain {
 public:
  explicit Drain(std::unique_ptr<platform::ByteReader> reader) : state_(std::make_shared<State>()) {
    std::thread([state = state_, reader = std::move(reader)] {
      std::byte buf[4096];
      for (;;) {
        auto n = reader->read(buf);
        std::lock_guard lock(state->mutex);
        if (!n || *n == 0) {
          state->ended = true;
          state->changed.notify_all();
          return;
        }
        state->text.append(platform::as_chars(std::span(buf, *n)));
        state->changed.notify_all();
      }
    }).detach();
  }

  bool wait_for(std::string_view needle) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, kPatience,
                                    [&] { return state_->text.find(needle) != std::string::npos; });
  }
  bool wait_end() {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, kPatience, [&] { return state_->ended; });
  }
  std::string text() {
    std::lock_guard lock(state_->mutex);
    return state_->text;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::string text;
    bool ended = false;
  };
  std::shared_ptr<State> state_;
};

std::shared_ptr<Pty> start(const std::string& script, const std::optional<std::string>& cwd = std::nullopt,
                           const std::map<std::string, std::string>& env = {}) {
  const std::string args[] = {"-c", script};
  auto pty = build_pty_command("sh", args, pty_size(24, 80), cwd, env);
  if (!pty) ADD_FAILURE() << pty.error().display();
  return pty ? *pty : nullptr;
}

// Drains the output of `pty` once its program says "raw-on"; none when it
// never does.
std::unique_ptr<Drain> drain_from_raw(Pty& pty) {
  auto reader = pty.take_reader();
  if (!reader) return nullptr;
  auto drain = std::make_unique<Drain>(std::move(*reader));
  if (!drain->wait_for("raw-on")) return nullptr;
  return drain;
}

// Gone, or a zombie that nobody has collected yet: either way it runs no more.
bool process_ended(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool eventually_ended(long pid) {
  for (auto deadline = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < deadline;) {
    if (process_ended(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(Pty, OutputAndExitCode) {
  auto pty = start("echo hi; exit 3");
  ASSERT_TRUE(pty);
  auto reader = pty->take_reader();
  ASSERT_TRUE(reader);
  Drain drain(std::move(*reader));
  auto status = pty->wait();
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(status->code, 3u);
  ASSERT_TRUE(drain.wait_end());
  EXPECT_EQ(drain.text(), "hi\r\n");
}

TEST(Pty, ResizeIsSeenByTheProgram) {
  auto pty = start("stty size; read line; echo \"got $line\"; stty size");
  ASSERT_TRUE(pty);
  Drain drain(std::move(*pty->take_reader()));
  ASSERT_TRUE(drain.wait_for("24 80\r\n")) << drain.text();
  ASSERT_TRUE(pty->resize(pty_size(50, 132)));
  ASSERT_TRUE(pty->write_input(platform::as_bytes("go\n")));
  ASSERT_TRUE(drain.wait_for("50 132\r\n")) << drain.text();
  // The terminal echoes input with the kernel's default modes.
  EXPECT_NE(drain.text().find("go\r\ngot go\r\n"), std::string::npos) << drain.text();
  EXPECT_EQ(pty->wait()->code, 0u);
}

TEST(Pty, KillEndsTheWholeTree) {
  // One child ignores the hang-up and stays in the program's group; the other
  // also leaves for a session of its own.
  auto pty = start(
      "trap '' HUP; sleep 1000 & echo \"stay=$!\"; setsid sleep 1000 & echo \"left=$!\"; echo ready; wait");
  ASSERT_TRUE(pty);
  Drain drain(std::move(*pty->take_reader()));
  ASSERT_TRUE(drain.wait_for("ready")) << drain.text();
  std::smatch m;
  std::string text = drain.text();
  ASSERT_TRUE(std::regex_search(text, m, std::regex("stay=(\\d+)\\r\\nleft=(\\d+)"))) << text;
  const long stay = std::stol(m[1]);
  const long left = std::stol(m[2]);
  ASSERT_FALSE(process_ended(stay));
  ASSERT_FALSE(process_ended(left));

  std::optional<std::expected<ExitStatus, PtyError>> waited;
  std::thread watcher([&] { waited = pty->wait(); });
  pty->kill();
  watcher.join();
  ASSERT_TRUE(waited && *waited);
  EXPECT_EQ((*waited)->code, 128u + 9u);
  EXPECT_TRUE(eventually_ended(stay));
  EXPECT_TRUE(eventually_ended(left));
  EXPECT_TRUE(drain.wait_end());
  // Killing what has already ended is fine.
  pty->kill();
}

// Sessions whose programs have ended, each leaving a child that ignores the
// hang-up, end together: one look through /proc serves every end waiting
// when it begins, and a second finds nobody new, however many sessions
// there are; each child goes with its session all the same.
TEST(Pty, SessionsEndingTogetherShareTheirLooksThroughProc) {
  constexpr int kSessions = 8;
  std::vector<std::shared_ptr<Pty>> ptys;
  std::vector<Drain> drains;
  std::vector<long> children;
  for (int i = 0; i < kSessions; ++i) {
    auto pty = start("trap '' HUP; sleep 600 & echo \"left=$!\"; exit 0");
    ASSERT_TRUE(pty);
    drains.emplace_back(std::move(*pty->take_reader()));
    auto status = pty->wait_ended();
    ASSERT_TRUE(status && status->code == 0u);
    ASSERT_TRUE(drains.back().wait_for("\n")) << drains.back().text();
    std::smatch m;
    const std::string text = drains.back().text();
    ASSERT_TRUE(std::regex_search(text, m, std::regex("left=(\\d+)\\r\\n"))) << text;
    children.push_back(std::stol(m[1]));
    ASSERT_FALSE(process_ended(children.back()));
    ptys.push_back(std::move(pty));
  }

  // Every end waits until all of them do; the hold ends whatever happens.
  struct Ending {
    std::vector<std::thread> threads;
    Ending() { platform::detail::hold_session_end_looks(true); }
    ~Ending() {
      platform::detail::hold_session_end_looks(false);
      for (auto& t : threads) t.join();
    }
  };
  const std::uint64_t looks_before = platform::detail::session_end_looks();
  {
    Ending ending;
    for (auto& pty : ptys) ending.threads.emplace_back([pty] { pty->end_session(); });
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (platform::detail::session_ends_waiting() < kSessions && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(platform::detail::session_ends_waiting(), std::size_t{kSessions});
  }
  EXPECT_LE(platform::detail::session_end_looks() - looks_before, 2u);
  for (long child : children) EXPECT_TRUE(eventually_ended(child)) << child << " outlived its session";
  for (auto& drain : drains) EXPECT_TRUE(drain.wait_end());
}

// Ends that come one after another, while looks for earlier ones are under
// way, are each served: none is left waiting once those before it are done
// and their looker has gone.
TEST(Pty, SessionsEndingOneAfterAnotherAreEachServed) {
  constexpr int kSessions = 12;
  std::vector<std::shared_ptr<Pty>> ptys;
  std::vector<Drain> drains;
  for (int i = 0; i < kSessions; ++i) {
    auto pty = start("trap '' HUP; sleep 600 & echo started; exit 0");
    ASSERT_TRUE(pty);
    drains.emplace_back(std::move(*pty->take_reader()));
    ASSERT_TRUE(drains.back().wait_for("started"));
    ASSERT_TRUE(pty->wait_ended());
    ptys.push_back(std::move(pty));
  }
  struct Ended {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
  };
  auto ended = std::make_shared<Ended>();
  for (auto& pty : ptys) {
    std::thread([pty, ended] {
      pty->end_session();
      std::lock_guard lock(ended->mutex);
      ++ended->count;
      ended->changed.notify_all();
    }).detach();
  }
  {
    std::unique_lock lock(ended->mutex);
    ASSERT_TRUE(ended->changed.wait_for(lock, kPatience, [&] { return ended->count == kSessions; }))
        << ended->count << " of " << kSessions << " ends returned";
  }
  // The children held the terminals open: the output ends once they are gone.
  for (auto& drain : drains) EXPECT_TRUE(drain.wait_end());
}

// Makes the next process the system starts get `pid`, unless another
// process is started first. Only root may.
bool next_pid_is(long pid) {
  std::ofstream out("/proc/sys/kernel/ns_last_pid");
  out << pid - 1;
  out.flush();
  return out.good();
}

enum class TreeKill { Ended, Missed, NoSuchPid };

// Starts a program whose child leaves for a session of its own with the pid
// `wanted`, then kills the program's tree: the child must end with it.
// Everything here runs on the calling thread, so a forked child may call it.
TreeKill kill_tree_whose_leaver_got(long wanted) {
  auto pty = start("while read x; do setsid sleep 1000 & echo \"left=$!\"; done");
  if (!pty) return TreeKill::NoSuchPid;
  auto reader = pty->take_reader();
  std::string text;
  long left = 0;
  for (int attempt = 0; attempt < 100 && left != wanted; ++attempt) {
    if (left != 0) ::kill(static_cast<pid_t>(left), SIGKILL);
    if (!next_pid_is(wanted)) return TreeKill::NoSuchPid;
    if (!pty->write_input(platform::as_bytes("\n"))) return TreeKill::NoSuchPid;
    std::smatch m;
    const std::regex said("left=(\\d+)\r\n$");
    while (!std::regex_search(text, m, said)) {
      std::byte buf[256];
      auto n = (*reader)->read(buf);
      if (!n || *n == 0) return TreeKill::NoSuchPid;
      text.append(platform::as_chars(std::span(buf, *n)));
    }
    left = std::stol(m[1]);
    text.clear();
  }
  if (left != wanted) {
    pty->kill();
    return TreeKill::NoSuchPid;
  }
  // It has a session of its own once setsid has run; before that the
  // program's group would take it along anyway.
  while (::getsid(static_cast<pid_t>(left)) != left) std::this_thread::sleep_for(1ms);
  pty->kill();
  (void)pty->wait();
  if (eventually_ended(left)) return TreeKill::Ended;
  ::kill(static_cast<pid_t>(left), SIGKILL);
  return TreeKill::Missed;
}

// A hosted program's pid is known to lead a session of this process's own
// only while that program is there to be waited for: once it is collected,
// and in a child this process forked, the pid may name anything.
TEST(Pty, KillFindsALeaverWithThePidOfAProgramHostedBefore) {
  for (const bool in_forked_child : {false, true}) {
    SCOPED_TRACE(in_forked_child ? "in a forked child" : "in the process that collected it");
    auto earlier = start("exec sleep 1000");
    ASSERT_TRUE(earlier);
    const long wanted = *earlier->pid();
    if (!in_forked_child) {
      earlier->kill();
      ASSERT_TRUE(earlier->wait());
      const TreeKill r = kill_tree_whose_leaver_got(wanted);
      if (r == TreeKill::NoSuchPid) GTEST_SKIP() << "could not start a process with pid " << wanted;
      EXPECT_EQ(r, TreeKill::Ended);
      continue;
    }
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Once the parent has collected the earlier program.
      char c;
      ::close(go[1]);
      if (::read(go[0], &c, 1) != 1) ::_exit(3);
      switch (kill_tree_whose_leaver_got(wanted)) {
        case TreeKill::Ended: ::_exit(0);
        case TreeKill::Missed: ::_exit(1);
        case TreeKill::NoSuchPid: ::_exit(2);
      }
    }
    ::close(go[0]);
    earlier->kill();
    ASSERT_TRUE(earlier->wait());
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    int raw = 0;
    ASSERT_EQ(::waitpid(child, &raw, 0), child);
    ASSERT_TRUE(WIFEXITED(raw)) << raw;
    if (WEXITSTATUS(raw) == 2) GTEST_SKIP() << "could not start a process with pid " << wanted;
    EXPECT_EQ(WEXITSTATUS(raw), 0) << "the forked child's kill missed the leaver";
  }
}

TEST(Pty, ExitBySignal) {
  auto pty = start("kill -TERM $$");
  ASSERT_TRUE(pty);
  EXPECT_EQ(pty->wait()->code, 128u + 15u);
}

TEST(Pty, FolderAndEnvironment) {
  const std::string folder = std::filesystem::canonical(std::filesystem::temp_directory_path()).string();
  auto pty = start("pwd; echo \"[$ORV_PTY_A][$ORV_PTY_B]\"", folder, {{"ORV_PTY_A", "x y"}, {"ORV_PTY_B", ""}});
  ASSERT_TRUE(pty);
  Drain drain(std::move(*pty->take_reader()));
  EXPECT_EQ(pty->wait()->code, 0u);
  ASSERT_TRUE(drain.wait_end());
  EXPECT_EQ(drain.text(), folder + "\r\n[x y][]\r\n");
}

TEST(Pty, ProgramLeadsItsOwnSessionOnTheTerminalAlone) {
  auto pty = start(
      // The listing's own descriptor is closed again by the time of the test.
      "for f in /proc/$$/fd/*; do [ -e \"$f\" ] && printf '%s ' \"${f##*/}\"; done; echo; "
      "read -r pid comm state ppid pgrp sid rest < /proc/$$/stat; [ \"$sid\" = \"$$\" ] && echo leader; "
      "[ -t 0 ] && [ -t 1 ] && [ -t 2 ] && echo tty");
  ASSERT_TRUE(pty);
  Drain drain(std::move(*pty->take_reader()));
  EXPECT_EQ(pty->wait()->code, 0u);
  ASSERT_TRUE(drain.wait_end());
  EXPECT_EQ(drain.text(), "0 1 2 \r\nleader\r\ntty\r\n");
}

TEST(Pty, ProgramThatCannotStart) {
  struct Case {
    std::string program;
    std::optional<std::string> cwd;
    std::string detail_start;
  };
  const Case cases[] = {
      {"orv-no-such-program-4d1c", std::nullopt, "No such file or directory"},
      {"/nonexistent-orv/prog", std::nullopt, "No such file or directory"},
      {"sh", "/nonexistent-orv-folder", "chdir /nonexistent-orv-folder: "},
  };
  for (const Case& c : cases) {
    auto pty = build_pty_command(c.program, {}, pty_size(24, 80), c.cwd, {});
    ASSERT_FALSE(pty) << c.program;
    EXPECT_EQ(pty.error().kind, PtyError::Spawn);
    const std::string display = pty.error().display();
    EXPECT_TRUE(display.starts_with("failed to spawn a child under the pty: " + c.detail_start)) << display;
    // Nothing is added after the system's words.
    if (!c.cwd) EXPECT_EQ(display, "failed to spawn a child under the pty: " + c.detail_start);
  }
}

TEST(Pty, ReaderIsHandedOutOnce) {
  auto pty = start("exit 0");
  ASSERT_TRUE(pty);
  ASSERT_TRUE(pty->take_reader());
  auto again = pty->take_reader();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, PtyError::ReaderTaken);
  EXPECT_EQ(again.error().display(), "the surface reader was already taken");
  ASSERT_TRUE(pty->pid());
  EXPECT_GT(*pty->pid(), 0u);
  EXPECT_EQ(pty->pid(), pty->pid());
  EXPECT_EQ(pty->wait()->code, 0u);
  // The writer handle is the one the Pty writes through.
  EXPECT_EQ(pty->writer_handle(), pty->writer_handle());
}

// The output reader reads without waiting, and the descriptor's mode is
// shared with the input side: input larger than the terminal holds at once
// is still written whole, waiting while the program catches up.
TEST(Pty, InputLargerThanTheTerminalHoldsIsWrittenWhole) {
  constexpr std::size_t kBytes = 256 * 1024;
  auto pty = start(fmt::format("stty raw -echo; echo raw-on; head -c {} > /dev/null; echo read-all", kBytes));
  ASSERT_TRUE(pty);
  auto reader = pty->take_reader();
  ASSERT_TRUE(reader);
  Drain drain(std::move(*reader));
  const std::string input(kBytes, 'x');
  // Typed only once raw mode is on: a line that long would not fit the
  // terminal's line editing.
  ASSERT_TRUE(drain.wait_for("raw-on")) << drain.text();
  ASSERT_TRUE(pty->write_input(platform::as_bytes(input)));
  EXPECT_TRUE(drain.wait_for("read-all")) << drain.text();
  EXPECT_EQ(pty->wait()->code, 0u);
}

// A program that writes without end and never reads holds its terminal
// open, as a process out of the broker's reach would. The hang-up ends the
// output all the same, after at most READ_AFTER_HANG_UP bytes more, and
// fails a write that waits for room.
TEST(Pty, AHangUpEndsTheTerminalWhoeverHoldsItOpen) {
  auto pty = start("stty raw -echo; echo raw-on; exec yes");
  ASSERT_TRUE(pty);
  auto drain = drain_from_raw(*pty);
  ASSERT_TRUE(drain);
  std::expected<void, PtyError> written;
  std::thread writer([&] { written = pty->write_input(platform::as_bytes(std::string(8 << 20, 'x'))); });

  pty->hang_up();
  const std::size_t at_hang_up = drain->text().size();
  writer.join();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "surface i/o failed: the terminal was hung up");
  ASSERT_TRUE(drain->wait_end());
  // Past the bound by a read at most, and a read may have been under way.
  EXPECT_LE(drain->text().size() - at_hang_up, platform::READ_AFTER_HANG_UP + 3 * 4096);
  pty->kill();
  EXPECT_EQ(pty->wait()->code, 128u + SIGKILL);
}

// A write the program takes none of tells its watch that it waits, and
// tells it again once the program reads; the pauses inside the write keep
// every byte in its place.
TEST(Pty, AWatchedWriteHearsWhenTheProgramStopsTakingInputAndWhenItTakesAgain) {
  constexpr std::size_t kBytes = 256 * 1024;
  const auto go = std::filesystem::temp_directory_path() / fmt::format("orv-pty-watch-go-{}", ::getpid());
  const auto out = std::filesystem::temp_directory_path() / fmt::format("orv-pty-watch-out-{}", ::getpid());
  std::filesystem::remove(go);
  auto pty = start(fmt::format("stty raw -echo; echo raw-on; while [ ! -e '{}' ]; do sleep 0.05; done; "
                               "head -c {} >'{}'; echo read-all",
                               go.string(), kBytes, out.string()));
  ASSERT_TRUE(pty);
  auto drain = drain_from_raw(*pty);
  ASSERT_TRUE(drain);

  // The terminal may still take in a little after a first refusal; what
  // the watch heard last says whether the write waits now.
  struct Watch final : platform::WriteWatch {
    std::atomic<int> blocked_count{0}, moved_count{0};
    std::atomic<bool> waits{false};
    void blocked() override {
      ++blocked_count;
      waits = true;
    }
    void moved() override {
      ++moved_count;
      waits = false;
    }
  };
  auto watch = std::make_shared<Watch>();
  std::string input(kBytes, 'x');
  for (std::size_t i = 0; i < kBytes; i += 997) input[i] = static_cast<char>('a' + i % 26);
  const InputPause pauses[] = {{10, 5ms}, {kBytes / 2, 5ms}, {kBytes, 1ms}};
  std::thread writer([pty, watch, &input, &pauses] {
    EXPECT_TRUE(pty->write_input(platform::as_bytes(input), pauses, watch.get()));
  });
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!watch->waits && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(watch->waits);

  std::ofstream(go).put('\n');
  writer.join();
  EXPECT_GT(watch->blocked_count, 0);
  EXPECT_GT(watch->moved_count, 0);
  EXPECT_FALSE(watch->waits);
  EXPECT_TRUE(drain->wait_for("read-all")) << drain->text();
  std::ifstream in(out, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == input);
  EXPECT_EQ(pty->wait()->code, 0u);
  std::filesystem::remove(go);
  std::filesystem::remove(out);
}

// A watched write into a program that has stopped reading looks at the
// program's side of the terminal while it waits; that never keeps the
// output from ending with the program, and a hang-up still ends the write.
TEST(Pty, TheOutputEndsWithTheProgramWhileAWatchedWriteWaits) {
  auto pty = start("stty raw -echo; echo raw-on; sleep 0.3; echo bye");
  ASSERT_TRUE(pty);
  auto drain = drain_from_raw(*pty);
  ASSERT_TRUE(drain);
  struct Waits final : platform::WriteWatch {
    std::atomic<bool> waits{false};
    void blocked() override { waits = true; }
    void moved() override { waits = false; }
  } watch;
  std::expected<void, PtyError> written;
  std::thread writer([&] { written = pty->write_input(platform::as_bytes(std::string(1 << 20, 'x')), {}, &watch); });
  EXPECT_TRUE(drain->wait_end()) << drain->text();
  EXPECT_NE(drain->text().find("bye"), std::string::npos);
  EXPECT_EQ(pty->wait()->code, 0u);
  EXPECT_TRUE(watch.waits);
  pty->hang_up();
  writer.join();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "surface i/o failed: the terminal was hung up");
}

TEST(Pty, ErrorTexts) {
  const std::pair<PtyError, std::string_view> cases[] = {
      {PtyError::open("no ptys"), "failed to open a pty: no ptys"},
      {PtyError::spawn("exec x: gone"), "failed to spawn a child under the pty: exec x: gone"},
      {PtyError::io(platform::IoError::other("broken")), "surface i/o failed: broken"},
      {PtyError{PtyError::WriterTaken, {}}, "the surface writer was already taken"},
      {PtyError{PtyError::ReaderTaken, {}}, "the surface reader was already taken"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

}  // namespace
}  // namespace orv::term
