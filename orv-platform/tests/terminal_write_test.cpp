// Watched writes into a pseudo-terminal.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "orv-platform/fd_stream.hpp"
#include "orv-platform/pty.hpp"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;

class Watch final : public WriteWatch {
 public:
  void blocked() override { tell([&] { waits_ = true; }); }
  void moved() override {
    tell([&] {
      waits_ = false;
      ++moved_;
    });
  }
  // Waits until the write waits for the program, after at least `moved`
  // moves; false when that does not come.
  bool wait_waiting(int moved) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return waits_ && moved_ >= moved; });
  }
  int moved_count() {
    std::lock_guard lock(mutex_);
    return moved_;
  }

 private:
  template <class F>
  void tell(F change) {
    std::lock_guard lock(mutex_);
    change();
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool waits_ = false;
  int moved_ = 0;
};

int unread(int slave) {
  int n = -1;
  return ::ioctl(slave, FIONREAD, &n) == 0 ? n : -1;
}

// Whether the program's unread input comes to `n` bytes (waiting for it).
bool unread_comes_to(int slave, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (unread(slave) != static_cast<int>(n) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  return unread(slave) == static_cast<int>(n);
}

// Reads exactly `n` bytes from the program's side; gives them.
std::string take(int slave, std::size_t n) {
  std::string got;
  char buf[4096];
  while (got.size() < n) {
    ssize_t r = ::read(slave, buf, std::min(sizeof buf, n - got.size()));
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

// A program that reads a few bytes at a time: the terminal holds only what
// it keeps for the program's reads (so every read shows), the watch hears of
// each read at once, and a hang-up ends the write while it waits. Past the
// bytes the program was given to read, the terminal holds nothing more.
TEST(TerminalWrite, AWatchedWriteHearsOfEveryFewBytesTheProgramTakes) {
  auto pair = open_pty(WindowSize{24, 80, 0, 0});
  ASSERT_TRUE(pair) << pair.error();
  const int slave = pair->slave.get();
  termios mode{};
  ASSERT_EQ(::tcgetattr(slave, &mode), 0);
  ::cfmakeraw(&mode);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &mode), 0);
  auto writer = pair->master.take_writer();
  ASSERT_TRUE(writer);

  Watch watch;
  IoResult<void> written;
  const std::string data(256 * 1024, 'x');
  std::thread write([&] { written = (*writer)->write_all_watched(as_bytes(data), watch); });
  // A test that fails early still ends the write: with the program's side
  // closed, even a write waiting inside the terminal fails.
  struct Ending {
    PtyPair& pair;
    std::thread& write;
    ~Ending() {
      if (!write.joinable()) return;
      pair.master.hang_up();
      pair.slave.reset();
      write.join();
    }
  } ending{*pair, write};
  ASSERT_TRUE(watch.wait_waiting(0));
  // The last bytes written may still be on their way in.
  EXPECT_TRUE(unread_comes_to(slave, TERMINAL_INPUT_KEPT));

  constexpr int kReads = 20;
  for (int i = 1; i <= kReads; ++i) {
    ASSERT_EQ(take(slave, 8), std::string(8, 'x'));
    ASSERT_TRUE(watch.wait_waiting(i)) << "read " << i << " went unheard";
  }
  EXPECT_GE(watch.moved_count(), kReads);
  // What the program took is made up for: the terminal keeps as much for
  // it as before.
  EXPECT_TRUE(unread_comes_to(slave, TERMINAL_INPUT_KEPT));

  pair->master.hang_up();
  write.join();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "the terminal was hung up");
  // What is left: exactly what the terminal keeps for reads, no more. A
  // read that finds nothing waits for whatever is still on its way in.
  ASSERT_EQ(::fcntl(slave, F_SETFL, ::fcntl(slave, F_GETFL) | O_NONBLOCK), 0);
  std::size_t left = 0;
  char buf[4096];
  for (ssize_t r; (r = ::read(slave, buf, sizeof buf)) > 0;) left += static_cast<std::size_t>(r);
  EXPECT_EQ(left, TERMINAL_INPUT_KEPT);
}

}  // namespace
}  // namespace orv::platform
