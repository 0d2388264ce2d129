#pragma once
// Tests of what another local user can do to this user's files: a body run
// in a forked child that has become uid/gid 65534 ("nobody"), and the umask
// set for one scope.

#include <functional>
#include <optional>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orv::platform::testing {

inline constexpr uid_t kOtherUser = 65534;

// Whether this process may become another user (it runs as root).
inline bool can_be_other_user() { return ::geteuid() == 0; }

// Runs `body` as the other user in a forked child and gives the child's
// exit code (`body`'s result); none when this process cannot change user.
// The child calls only what `body` calls: keep it to plain system calls.
inline std::optional<int> as_other_user(const std::function<int()>& body) {
  if (!can_be_other_user()) return std::nullopt;
  constexpr int kCouldNotSwitch = 125;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) {
      ::_exit(kCouldNotSwitch);
    }
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == kCouldNotSwitch) return std::nullopt;
  return WEXITSTATUS(status);
}

// The process's umask for one scope. Set it before the test starts any
// thread that creates files: the umask belongs to the whole process.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// The permission bits of whatever is at `path` (a link itself, not its
// target); -1 when there is nothing.
inline int mode_of(const char* path) {
  struct stat st {};
  if (::lstat(path, &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace orv::platform::testing
