// How a program is started: without copying the caller, whatever its size,
// without disturbing its signal handling, with the signals and the program
// search of its own.

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include "orv-platform/pty.hpp"
#include "orv-platform/tempdir.hpp"
#include "orv-term/pty.hpp"

namespace orv::term {
namespace {

long minor_faults_of_this_thread() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

TEST(PtySpawn, TheCallersMemoryIsNotCopied) {
  // A copy of the process would make every page of this region copy-on-write
  // in the caller, and writing it afterwards would fault page by page.
  constexpr std::size_t kSize = 256 * 1024 * 1024;
  void* region = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  std::memset(region, 1, kSize);
  const std::string args[] = {"-c", "exit 0"};
  for (std::string_view program : {"sh", "orv-no-such-program-4d1c"}) {
    auto pty = build_pty_command(program, args, pty_size(24, 80), std::nullopt, {});
    ASSERT_EQ(pty.has_value(), program == "sh");
    if (pty) EXPECT_EQ((*pty)->wait()->code, 0u);
    const long before = minor_faults_of_this_thread();
    std::memset(region, 2, kSize);
    const long faults = minor_faults_of_this_thread() - before;
    EXPECT_LT(faults, 16) << program;
  }
  EXPECT_EQ(static_cast<volatile unsigned char*>(region)[kSize - 1], 2);
  ::munmap(region, kSize);
}

std::atomic<int> g_usr2_seen{0};

TEST(PtySpawn, TheCallersSignalHandlingIsLeftAsItWas) {
  struct sigaction mine {};
  mine.sa_handler = [](int) { g_usr2_seen.fetch_add(1); };
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR2, &mine, &old), 0);
  sigset_t mask_before;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_before);

  const std::string args[] = {"-c", "exit 0"};
  auto pty = build_pty_command("sh", args, pty_size(24, 80), std::nullopt, {});
  ASSERT_TRUE(pty);
  EXPECT_EQ((*pty)->wait()->code, 0u);

  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGUSR2, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, mine.sa_handler);
  sigset_t mask_after;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
  for (int sig = 1; sig < SIGRTMIN; ++sig) EXPECT_EQ(sigismember(&mask_before, sig), sigismember(&mask_after, sig));
  ::raise(SIGUSR2);
  EXPECT_EQ(g_usr2_seen.load(), 1);
  ::sigaction(SIGUSR2, &old, nullptr);
}

// Starts `command` on a fresh terminal and gives its exit code, or the
// failure's text.
std::expected<std::uint32_t, std::string> run_on_terminal(const platform::PtyCommand& command) {
  auto pair = platform::open_pty({24, 80, 0, 0});
  if (!pair) return std::unexpected(pair.error());
  auto child = platform::spawn_in_pty(command, pair->slave);
  if (!child) return std::unexpected(child.error());
  pair->slave.reset();
  auto status = child->wait();
  if (!status) return std::unexpected(status.error().display());
  return status->code;
}

TEST(PtySpawn, TheProgramStartsWithEverySignalAtItsDefaultAndNoneBlocked) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &old), 0);
  sigset_t blocked;
  sigset_t mask_before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &mask_before);

  // awk reads what it was started with: no signal ignored, none blocked.
  const platform::PtyCommand command{
      "awk", {"/^Sig(Ign|Blk):/ && $2 !~ /[^0]/ { n++ } END { exit n == 2 ? 0 : 1 }", "/proc/self/status"}, {}, {}};
  EXPECT_EQ(run_on_terminal(command), 0u);

  ::pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
  ::sigaction(SIGINT, &old, nullptr);
}

// The program is looked up in the PATH it is given, as execvp would: what is
// not an executable file is passed over, an empty entry is the program's own
// folder.
TEST(PtySpawn, TheProgramIsFoundInItsOwnPath) {
  auto root = platform::TempDir::create("orv-spawn-");
  ASSERT_TRUE(root);
  const std::filesystem::path base = root->path();
  const std::string runs = base / "runs";
  const std::string not_executable = base / "not-executable";
  const std::string folder = base / "folder";
  for (const std::string& dir : {runs, not_executable, folder}) std::filesystem::create_directory(dir);
  std::filesystem::create_directory(folder + "/orv-spawn-probe");
  std::ofstream(runs + "/orv-spawn-probe") << "#!/bin/sh\nexit 7\n";
  std::ofstream(not_executable + "/orv-spawn-probe") << "#!/bin/sh\nexit 5\n";
  std::filesystem::permissions(runs + "/orv-spawn-probe", std::filesystem::perms::owner_all);

  struct Case {
    std::string path;
    std::optional<std::string> cwd;
    std::expected<std::uint32_t, std::string> result;
  };
  const Case cases[] = {
      {not_executable + ":" + folder + ":" + runs, std::nullopt, 7u},
      {"/nonexistent-orv:", runs, 7u},
      {not_executable + ":/nonexistent-orv", std::nullopt, std::unexpected("Permission denied")},
      {folder, std::nullopt, std::unexpected("Permission denied")},
      {"/nonexistent-orv", std::nullopt, std::unexpected("No such file or directory")},
      {runs, "/nonexistent-orv-folder",
       std::unexpected("chdir /nonexistent-orv-folder: No such file or directory (os error 2)")},
  };
  for (const Case& c : cases) {
    const platform::PtyCommand command{"orv-spawn-probe", {}, c.cwd, {{"PATH", c.path}}};
    EXPECT_EQ(run_on_terminal(command), c.result) << c.path;
  }
}

}  // namespace
}  // namespace orv::term
