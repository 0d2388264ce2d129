/*
 * Starts real programs (cat, sleep, true, sh) and checks how their pipes, exit statuses and kills
 * behave. Children meant to be killed sleep 1000 seconds, so an end seen sooner comes from the
 * kill. In the tree tests the shell prints the ids of its background children; read_lines()
 * collects them before the kill, which also shows that they had started. The test is not the
 * parent of those processes and cannot wait for them, so it looks them up in /proc.
 */
#include "orv-platform/process.hpp"

#include <chrono>
#include <climits>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

namespace orv::platform {
namespace {

using namespace std::chrono_literals;

// Gone, or a zombie nobody has collected yet: either way it runs no more.
bool process_ended(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  // The program name stands in parentheses and may itself hold spaces or ')', so the search runs
  // from the end. In "7 (a) b) Z 1" the last ')' is followed by a space and then the state letter,
  // two places on.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Looks once at the start and then every 20 ms, for processes whose end may come a little after
// the kill returns.
bool eventually_ended(long pid) {
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    if (process_ended(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Reads until `lines` line feeds have arrived (the pipe may stay open after).
std::string read_lines(ByteReader& r, int lines) {
  std::string text;
  char c;
  while (lines > 0) {
    auto n = r.read(std::as_writable_bytes(std::span(&c, 1)));
    // A read error or the end of the output stops the loop early, so the text can hold fewer lines
    // than asked for.
    if (!n || *n == 0) break;
    text.push_back(c);
    if (c == '\n') --lines;
  }
  return text;
}

TEST(PipedChild, EchoesThroughItsPipes) {
  auto child = spawn_piped("cat", {});
  ASSERT_TRUE(child) << child.error().display();
  ASSERT_TRUE(child->input->write_all(as_bytes("hello\n")));
  // cat ends at end of input, so this end must close first. Asking for two lines when one is due
  // then makes read_lines() run on to the end of the output, which shows that nothing follows.
  child->input.reset();
  std::string out = read_lines(*child->output, 2);
  EXPECT_EQ(out, "hello\n");
  auto status = child->process.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0u);
}

TEST(PipedChild, TryWaitKillAndWait) {
  const std::string args[] = {"1000"};
  auto child = spawn_piped("sleep", args);
  ASSERT_TRUE(child);
  // Two layers: the result says that the look itself worked, the empty optional inside it that the
  // child still runs.
  auto early = child->process.try_wait();
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);

  std::optional<IoResult<ExitStatus>> waited;
  std::thread waiter([&] { waited = child->process.wait(); });
  // The kill may come before or during the wait on the other thread; both orders must end it with
  // the same status.
  ASSERT_TRUE(child->process.killer().kill());
  waiter.join();
  ASSERT_TRUE(waited && *waited);
  EXPECT_EQ((*waited)->code, 128u + 9u);

  // Once reaped, every later look gives the same status and kills do nothing.
  auto late = child->process.try_wait();
  ASSERT_TRUE(late && *late);
  EXPECT_EQ((*late)->code, 137u);
  EXPECT_EQ(child->process.wait()->code, 137u);
  EXPECT_TRUE(child->process.kill());
  EXPECT_TRUE(child->process.killer().kill_tree());
}

TEST(PipedChild, MissingProgramFailsAtSpawn) {
  auto child = spawn_piped("orv-no-such-program-93b1", {});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind, IoErrorKind::NotFound);
}

TEST(PipedChild, WriteToAnEndedChildFailsInsteadOfKillingUs) {
  auto child = spawn_piped("true", {});
  ASSERT_TRUE(child);
  // Waiting first makes sure the child's end of the pipe is closed, so the write cannot slip into
  // the pipe's buffer and succeed.
  EXPECT_EQ(child->process.wait()->code, 0u);
  auto r = child->input->write_all(as_bytes("anyone there?\n"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::BrokenPipe);
}

TEST(KillProcessTree, RefusesIdsThatReachUs) {
  // For kill(2), 0 and negative ids name process groups or everything it may signal. The two large
  // ids do not fit 32 bits: cut down, 2^40 would turn into 0, our own group.
  const std::int64_t refused[] = {0, 1, -1, -42, std::int64_t{INT_MAX} + 1, std::int64_t{1} << 40, ::getpid(),
                                  ::getpgrp()};
  for (std::int64_t pid : refused) {
    auto r = kill_process_tree(pid);
    ASSERT_FALSE(r) << pid;
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput) << pid;
  }
}

TEST(KillProcessTree, EndsTheProcessAndItsDescendants) {
  // The child shares our group and session here, so only the walk over
  // parents can find its children, and our group must survive it.
  const std::string args[] = {"-c", "sleep 1000 & echo $!; (sleep 1000 & echo $!; wait) & wait"};
  auto child = spawn_piped("sh", args);
  ASSERT_TRUE(child);
  std::string pids = read_lines(*child->output, 2);
  long first = 0, second = 0;
  // The shell prints its own child's id before it starts the subshell, so `first` is a child and
  // `second` a grandchild of the process killed.
  ASSERT_EQ(std::sscanf(pids.c_str(), "%ld %ld", &first, &second), 2) << pids;

  ASSERT_TRUE(kill_process_tree(child->process.pid()));
  EXPECT_EQ(child->process.wait()->code, 137u);
  EXPECT_TRUE(eventually_ended(first));
  EXPECT_TRUE(eventually_ended(second));
  EXPECT_TRUE(pid_alive(::getpid()));
}

TEST(KillProcessTree, ReturnsOnceTheTreeHasEnded) {
  // Many children, so that some are still on their way out when the
  // signals have only been sent.
  const std::string args[] = {"-c", "for i in $(seq 40); do sleep 1000 & echo $!; done; wait"};
  auto child = spawn_piped("sh", args);
  ASSERT_TRUE(child);
  std::string pids = read_lines(*child->output, 40);
  ASSERT_TRUE(kill_process_tree(child->process.pid()));
  // No polling here: the end must already show when the call returns. A child not yet waited for
  // may still be listed as a zombie, which counts.
  EXPECT_TRUE(process_ended(child->process.pid()));
  std::istringstream in(pids);
  for (long pid = 0; in >> pid;) EXPECT_TRUE(process_ended(pid)) << pid;
  (void)child->process.wait();
}

TEST(KillProcessTree, NothingToKill) {
  auto child = spawn_piped("true", {});
  ASSERT_TRUE(child);
  const std::uint32_t pid = child->process.pid();
  ASSERT_TRUE(child->process.wait());
  EXPECT_FALSE(pid_alive(pid));
  auto r = kill_process_tree(pid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
}

TEST(PidAlive, Probe) {
  EXPECT_TRUE(pid_alive(::getpid()));
  EXPECT_TRUE(pid_alive(1));  // not ours to signal, but there
  for (std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{INT_MAX} + 1}) EXPECT_FALSE(pid_alive(pid));
}

}  // namespace
}  // namespace orv::platform
