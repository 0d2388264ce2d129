/*
 * Checks is_signalable_process against ids it must refuse and against real forked children, which
 * each test kills and reaps before it ends.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orv-platform/pid_guard.hpp"

namespace orv::platform {
namespace {

TEST(PidGuard, RefusesIdsThatCannotBeAProcessOfOurs) {
  std::int64_t max = max_process_id();
  EXPECT_GT(max, 1);
  // To kill(), -5 and 0 mean process groups and 1 is init; the next two lie above the highest id,
  // and the last is this process.
  for (std::int64_t pid : {std::int64_t{-5}, std::int64_t{0}, std::int64_t{1}, max + 1,
                           std::int64_t{1} << 40, std::int64_t{::getpid()}}) {
    EXPECT_FALSE(is_signalable_process(pid)) << pid;
  }
}

TEST(PidGuard, AcceptsALiveChildInItsOwnGroupOnly) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setpgid(0, 0);
    ::pause();
    ::_exit(0);
  }
  ::setpgid(child, child);  // either side may win the race; both ask the same
  EXPECT_TRUE(is_signalable_process(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child has been reaped, so its id no longer names a process.
  EXPECT_FALSE(is_signalable_process(child));
}

TEST(PidGuard, RefusesAMemberOfOurOwnGroup) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  // Without a setpgid the child stays in the group it inherited from us.
  EXPECT_FALSE(is_signalable_process(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace orv::platform
