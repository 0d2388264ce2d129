// The status mirror: a ".info.lock" that someone else holds delays the
// mirror of that one folder, never a request, and the latest values land
// once the lock is free.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <signal.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orv-daemon/broker/mirror.hpp"
#include "orv-daemon/testing/broker_client.hpp"
#include "orv-store/info.hpp"
#include "orv-store/perch.hpp"
#include "orv-store/tests/test_support.hpp"

namespace orv::daemon {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kStatus = R"({"id":"x","started":"0","pid":1,"session_id":"s","state":"idle"})";

// Another process holding the exclusive lock of a file (opened read-only,
// as anyone who may read the file can) until it is let go or killed.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& file) {
    int held[2], release[2];
    // Close-on-exec: a shell the broker starts must not keep either end.
    if (::pipe2(held, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // Only the two pipe ends stay: a descriptor of the lock file that this
      // process had open at the fork (a mirror under way) would hold the lock
      // against the child itself.
      const unsigned keep_low = static_cast<unsigned>(std::min(held[1], release[0]));
      const unsigned keep_high = static_cast<unsigned>(std::max(held[1], release[0]));
      ::close_range(3, keep_low - 1, 0);
      ::close_range(keep_low + 1, keep_high - 1, 0);
      ::close_range(keep_high + 1, ~0U, 0);
      int fd = ::open(file.c_str(), O_RDONLY | O_CREAT, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      char c = 'h';
      (void)!::write(held[1], &c, 1);
      (void)!::read(release[0], &c, 1);  // until let go, or the test is gone
      ::_exit(0);
    }
    ::close(held[1]);
    ::close(release[0]);
    release_ = release[1];
    char c = 0;
    const bool holding = ::read(held[0], &c, 1) == 1;
    ::close(held[0]);
    if (!holding) throw std::runtime_error("the holder could not take the lock");
  }
  ~LockHolder() { let_go(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  void let_go() {
    if (pid_ <= 0) return;
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    let_go();
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

fs::path status_folder(std::string_view endpoint) {
  auto folder = store::shell_dir(endpoint);
  fs::create_directories(folder);
  std::ofstream(folder / "info.json") << kStatus;
  return folder;
}

TEST(StatusMirror, AHeldLockStallsNoRequestAndTheLatestValuesLandOnceItIsFree) {
  store::testing::TempDir home;
  store::testing::ScopedEnv env("ORV_HOME", home.path().string());
  // Let go of by its holder, and by a holder that is killed.
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "holder killed" : "holder lets go");
    // Folders of their own: the end of the last round's sessions is still
    // being mirrored into its folders.
    const std::string held_endpoint = fmt::format("alice/shells/held-{}", killed);
    const std::string free_endpoint = fmt::format("alice/shells/free-{}", killed);
    const auto held = status_folder(held_endpoint);
    const auto unheld = status_folder(free_endpoint);
    LockHolder holder(held / store::kInfoLockName);
    InProcessBroker b;
    Client c(b.name);
    auto id = spawn(c, shell("exec sleep 600", held_endpoint));
    auto other = spawn(c, shell("exec sleep 600", free_endpoint));
    ASSERT_NE(id, 0u);
    ASSERT_EQ(subscribe(c, subscribe_req(id, AttachIntent::Control, "alice")), SubscribeOutcome::controller());
    Client v(b.name);
    ASSERT_EQ(subscribe(v, subscribe_req(id, AttachIntent::Viewer)), SubscribeOutcome::viewer());
    ASSERT_TRUE(find_session(v, id));
    // The controller leaves and another takes over, all while the lock is
    // held: only the latest value is to land.
    ASSERT_TRUE(c.send(UnsubscribeReq{.session_id = id}));
    ASSERT_TRUE(find_session(c, id));
    Client c2(b.name);
    ASSERT_EQ(subscribe(c2, subscribe_req(id, AttachIntent::Control, "bob")), SubscribeOutcome::controller());
    EXPECT_EQ(store::read_info(held)->driven_by, std::nullopt) << "written under a lock held elsewhere";

    // Another folder's mirror is not held up by it.
    ASSERT_EQ(subscribe(c, subscribe_req(other, AttachIntent::Control, "carol")), SubscribeOutcome::controller());
    EXPECT_EQ(store::read_info(unheld)->driven_by, "carol");

    killed ? holder.kill() : holder.let_go();
    EXPECT_TRUE(eventually([&] {
      auto info = store::read_info(held);
      return info && info->driven_by == "bob" && info->viewer_count == 1u;
    }));
    ASSERT_TRUE(c.send(KillReq{.session_id = id}));
    ASSERT_TRUE(c.send(KillReq{.session_id = other}));
  }
}

TEST(StatusMirror, RetriesComeAfterAPauseThatDoublesUpToASecond) {
  const struct {
    std::uint32_t attempt;
    std::chrono::milliseconds pause;
  } cases[] = {{1, 10ms}, {2, 20ms}, {7, 640ms}, {8, 1000ms}, {9, 1000ms}, {4000000000u, 1000ms}};
  for (const auto& c : cases) EXPECT_EQ(mirror_retry_pause(c.attempt), c.pause) << c.attempt;
}

}  // namespace
}  // namespace orv::daemon
