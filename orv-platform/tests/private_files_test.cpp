// What the system writes is its user's alone whatever the umask, and no file
// another user (or anyone) puts in its way makes it wait.

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orv-platform/file_lock.hpp"
#include "orv-platform/file_ops.hpp"
#include "orv-platform/tempdir.hpp"
#include "orv-platform/testing/other_user.hpp"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::as_other_user;
using testing::mode_of;
using testing::ScopedUmask;

// Runs `call`; should it still wait after a generous bound, `unblock` lets it
// go (so the test ends) and the call counts as having waited.
template <class T>
std::optional<T> without_waiting(const std::function<T()>& call, const std::function<void()>& unblock) {
  // Launched on a thread of its own, since a deferred call would not start until get() and could
  // never be timed.
  auto result = std::async(std::launch::async, call);
  if (result.wait_for(10s) == std::future_status::ready) return result.get();
  // Must come before get(), which would otherwise wait forever for a call stuck in open().
  unblock();
  (void)result.get();
  return std::nullopt;
}

// Opens the other end of the FIFO at `path`, letting go of whoever waits in
// an open() of it.
void open_other_end(const fs::path& path) {
  // The read end goes first: a non-blocking open for writing fails on a FIFO without a reader.
  // With both ends opened, a waiting reader as well as a waiting writer is let go.
  int r = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  if (w >= 0) ::close(w);
  if (r >= 0) ::close(r);
}

// A folder every user may pass through, so that only the modes of what the
// system makes inside it keep another user out.
TempDir open_base() {
  auto dir = TempDir::create("orv-private");
  if (!dir) std::abort();
  // mkdtemp made the folder 0700, which alone would keep others out and hide a wrong mode further
  // in.
  fs::permissions(dir->path(), fs::perms(0755));
  return std::move(*dir);
}

TEST(PrivateFiles, WhatTheSystemWritesIsOwnerOnlyWhateverTheUmask) {
  // A umask of 000 takes nothing away, so a file asked for as 0666 would stay 0666; 022 would turn
  // it into 0644. Neither may show up in the modes below.
  for (mode_t mask : {mode_t{000}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    auto base = open_base();
    const fs::path dir = base.path() / "made" / "deeper";
    {
      // Covers the creating calls only; the old umask is back at the end of this block.
      ScopedUmask umask(mask);
      ASSERT_TRUE(create_dirs_with_mode(dir, kPrivateDirMode));
      ASSERT_TRUE(create_dir_with_mode(dir / "one", kPrivateDirMode));
      ASSERT_TRUE(write_file(dir / "written", as_bytes("secret")));
      ASSERT_TRUE(leave_empty_file(dir / "marker"));
      ASSERT_TRUE(LockedFile::open(dir / "replacing"));
      ASSERT_TRUE(make_private_file(dir / "database", /*create=*/true));
      ASSERT_TRUE(lock_file_exclusive(dir / "lock"));
    }
    // "made" is checked too: the parents created on the way need the private mode as much as the
    // last folder.
    for (const char* folder : {"made", "made/deeper", "made/deeper/one"}) {
      EXPECT_EQ(mode_of((base.path() / folder).c_str()), 0700) << folder;
    }
    for (const char* file : {"written", "marker", "replacing", "database", "lock"}) {
      EXPECT_EQ(mode_of((dir / file).c_str()), 0600) << file;
    }
    // Another user can neither read a file nor take the lock: the files
    // themselves keep them out, as the folders do.
    const std::string lock = (dir / "lock").string();
    const std::string written = (dir / "written").string();
    // Opens the folders again, so that the modes of the files are all that stands in the other
    // user's way.
    fs::permissions(dir, fs::perms(0755));
    fs::permissions(base.path() / "made", fs::perms(0755));
    auto outcome = as_other_user([&] {
      // flock asks for no write access, so being able to open the file for reading would be enough
      // to take the exclusive lock.
      int fd = ::open(lock.c_str(), O_RDONLY);
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) return 1;
      if (::open(written.c_str(), O_RDONLY) >= 0) return 2;
      return 0;
    });
    // There is no outcome when the tests do not run as root; the mode checks above still count
    // then.
    if (outcome) {
      EXPECT_EQ(*outcome, 0) << "1: took the lock, 2: read the file";
    }
  }
}

TEST(PrivateFiles, ALockFileIsNeverFollowedWaitedOnOrLeftOpenToOthers) {
  auto base = open_base();
  const fs::path victim = base.path() / "victim";
  ASSERT_TRUE(write_file(victim, as_bytes("x"), {.access = FileAccess::Default}));
  // Set explicitly, as the mode given at creation may depend on the umask of whoever runs the
  // tests.
  fs::permissions(victim, fs::perms(0644));

  const fs::path link = base.path() / "link.lock";
  fs::create_symlink(victim, link);
  EXPECT_FALSE(lock_file_exclusive(link));
  // Refusing the link is not enough: the target must not have been tightened to 0600 before the
  // refusal.
  EXPECT_EQ(mode_of(victim.c_str()), 0644) << "changed through the link";

  const fs::path fifo = base.path() / "fifo.lock";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Two layers: the outer optional is empty if the call waited, the inner result tells whether the
  // lock was refused.
  auto on_fifo = without_waiting<IoResult<FileLock>>([&] { return lock_file_exclusive(fifo); },
                                                     [&] { open_other_end(fifo); });
  ASSERT_TRUE(on_fifo) << "waited on a FIFO";
  EXPECT_FALSE(*on_fifo);

  // Left 0644 by an earlier version: closed to others from its next use.
  const fs::path loose = base.path() / "loose.lock";
  ASSERT_TRUE(write_file(loose, as_bytes(""), {.access = FileAccess::Default}));
  fs::permissions(loose, fs::perms(0644));
  ASSERT_TRUE(lock_file_exclusive(loose));
  EXPECT_EQ(mode_of(loose.c_str()), 0600);
}

// A child process holds both locks while the parent tries them. One pipe tells the parent that the
// locks are taken, the other tells the child to let go.
TEST(PrivateFiles, ALockHeldElsewhereFailsAtOnceWhenAskedNotToWait) {
  auto base = open_base();
  const fs::path lock = base.path() / "held.lock";
  const fs::path tmp = base.path() / "doc.tmp";
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe2(to_parent, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Opened and locked with plain system calls, so that the holder does not rely on the code
    // under test.
    int a = ::open(lock.c_str(), O_RDONLY | O_CREAT, 0600);
    int b = ::open(tmp.c_str(), O_RDONLY | O_CREAT, 0600);
    if (a < 0 || b < 0 || ::flock(a, LOCK_EX) != 0 || ::flock(b, LOCK_EX) != 0) ::_exit(1);
    char c = 'h';
    (void)!::write(to_parent[1], &c, 1);
    (void)!::read(to_child[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Returns once the child holds both locks; trying earlier could find them free.
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);

  auto busy = lock_file_exclusive(lock, LockWait::DontWait);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, IoErrorKind::WouldBlock);
  auto busy_tmp = LockedFile::open(tmp, FileAccess::OwnerOnly, LockWait::DontWait);
  ASSERT_FALSE(busy_tmp);
  EXPECT_EQ(busy_tmp.error().kind, IoErrorKind::WouldBlock);

  ASSERT_EQ(::write(to_child[1], "g", 1), 1);
  int status = 0;
  // The child's exit closes its descriptors and thereby drops the locks, so the tries below must
  // come after this wait.
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(lock_file_exclusive(lock, LockWait::DontWait));
  EXPECT_TRUE(LockedFile::open(tmp, FileAccess::OwnerOnly, LockWait::DontWait));
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
}

TEST(ReadFile, AnythingButARegularFileIsRefusedAtOnce) {
  auto base = open_base();
  const fs::path fifo = base.path() / "pid";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The three readers share one table because they must refuse in the same way, with the same
  // message.
  const std::function<IoResult<std::string>(const fs::path&)> readers[] = {
      [](const fs::path& p) { return read_file(p); },
      [](const fs::path& p) { return read_regular_file(p, 100); },
      [](const fs::path& p) { return read_own_file(p, 100); },
  };
  for (const auto& read : readers) {
    // Nobody has the FIFO open for writing, so a plain blocking open for reading would hang here.
    auto got = without_waiting<IoResult<std::string>>([&] { return read(fifo); }, [&] { open_other_end(fifo); });
    ASSERT_TRUE(got) << "waited on a FIFO";
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().message, kNotRegularFile);
    // A folder can be opened for reading without an error, so the refusal has to come from a look
    // at the file's type.
    auto folder = read(base.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message, kNotRegularFile);
  }
}

TEST(ReadFile, AnOwnFileIsOneOfThisUser) {
  if (!testing::can_be_other_user()) GTEST_SKIP() << "only root gives a file to another user";
  auto base = open_base();
  const fs::path file = base.path() / "waker.pid";
  ASSERT_TRUE(write_file(file, as_bytes("42")));
  // The same call succeeds while the file is still ours, so the later refusal is down to the owner
  // alone.
  EXPECT_EQ(read_own_file(file, 100), "42");
  ASSERT_EQ(::chown(file.c_str(), testing::kOtherUser, testing::kOtherUser), 0);
  // Root could read the file whatever its owner, so the error comes from comparing the owner and
  // not from the kernel.
  auto foreign = read_own_file(file, 100);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, IoErrorKind::PermissionDenied);
  // read_regular_file looks at the type but not at the owner, and still reads the same file.
  EXPECT_EQ(read_regular_file(file, 100), "42");
}

}  // namespace
}  // namespace orv::platform
