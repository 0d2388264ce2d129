// How a program is started: without copying the caller, whatever its size,
// and without disturbing its signal handling.

#include <csignal>
#include <cstring>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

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

}  // namespace
}  // namespace orv::term
