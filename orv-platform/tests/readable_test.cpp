/*
 * Checks wait_readable() on one end of a socket pair: while empty it must use up the timeout and
 * give false, and a byte from another thread must end a long wait with true.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "orv-platform/fd.hpp"
#include "orv-platform/readable.hpp"

namespace orv::platform {
namespace {

TEST(WaitReadable, TimesOutThenSeesData) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  auto start = std::chrono::steady_clock::now();
  auto none = wait_readable(a.get(), std::chrono::milliseconds(50));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  // A negative timeout must still come back with false; poll() itself would take it as waiting
  // without end.
  EXPECT_FALSE(wait_readable(a.get(), std::chrono::milliseconds(-5)).value());

  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(::write(b.get(), "x", 1), 1);
  });
  EXPECT_TRUE(wait_readable(a.get(), std::chrono::seconds(30)).value());
  writer.join();
}

}  // namespace
}  // namespace orv::platform
