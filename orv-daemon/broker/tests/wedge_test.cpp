// Diagnostic lines held back by a thread: they come out whole, in order, and
// together, when the thread asks, when they would fill a pipe's atomic write,
// and when the thread ends.

#include "orv-daemon/broker/wedge.hpp"

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace orv::daemon {
namespace {

// Standard error goes into a pipe for the life of the object.
class CapturedStderr {
 public:
  CapturedStderr() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end_ = fds[0];
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
  }
  ~CapturedStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(read_end_);
  }

  // What the pipe holds now, each read() of it as one piece.
  std::vector<std::string> pieces() {
    std::vector<std::string> out;
    pollfd p{read_end_, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
      char buf[PIPE_BUF];
      ssize_t n = ::read(read_end_, buf, sizeof buf);
      if (n <= 0) break;
      out.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int read_end_ = -1;
  int saved_ = -1;
};

std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& p : pieces) all += p;
  return all;
}

TEST(HeldLines, GoOutWhenAskedAndWhenTheThreadEnds) {
  CapturedStderr err;
  std::vector<std::string> before_write, after_write, after_end;
  std::thread([&] {
    hold_stderr_lines();
    wedge_trace("one {}", 1);
    wedge_trace("two {}", 2);
    diag("plain {}", 3);
    before_write = err.pieces();
    write_held_lines();
    after_write = err.pieces();
    wedge_trace("last {}", 4);
  }).join();
  after_end = err.pieces();

  EXPECT_TRUE(before_write.empty()) << joined(before_write);
  EXPECT_EQ(joined(after_write), "WEDGE_TRACE: one 1\nWEDGE_TRACE: two 2\nplain 3\n");
  EXPECT_EQ(joined(after_end), "WEDGE_TRACE: last 4\n");
}

TEST(HeldLines, OtherThreadsWriteAtOnce) {
  CapturedStderr err;
  std::thread([] { hold_stderr_lines(); }).join();
  wedge_trace("now {}", 1);
  EXPECT_EQ(joined(err.pieces()), "WEDGE_TRACE: now 1\n");
}

TEST(HeldLines, ManyLinesGoOutAsWholeLinesBeforeTheThreadAsks) {
  CapturedStderr err;
  std::string expected;
  std::string before_write;
  std::thread([&] {
    hold_stderr_lines();
    for (int i = 0; i < 200; ++i) {
      const std::string text = fmt::format("line {:03} {}", i, std::string(60, 'x'));
      wedge_trace(text);
      expected += fmt::format("WEDGE_TRACE: {}\n", text);
    }
    before_write = joined(err.pieces());
    write_held_lines();
  }).join();

  // What did not fit into one atomic write went out on its own, in whole
  // lines; the rest waited for the thread to ask.
  EXPECT_FALSE(before_write.empty());
  EXPECT_LT(before_write.size(), expected.size());
  EXPECT_GE(before_write.size(), expected.size() - PIPE_BUF);
  EXPECT_TRUE(before_write.ends_with('\n'));
  EXPECT_TRUE(expected.starts_with(before_write));
  EXPECT_EQ(before_write + joined(err.pieces()), expected);
}

}  // namespace
}  // namespace orv::daemon
