#include "orv-platform/pty.hpp"

#include "orv-platform/fd_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace orv::platform {

namespace {

// glibc's own search path when PATH is not set.
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

IoResult<UniqueFd> duplicate(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (copy < 0) return std::unexpected(IoError::from_errno(errno, "dup"));
  return UniqueFd(copy);
}

winsize to_winsize(WindowSize size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ws.ws_xpixel = size.pixel_width;
  ws.ws_ypixel = size.pixel_height;
  return ws;
}

std::string os_text(int err, std::string_view context) { return IoError::from_errno(err, context).message; }

// ---------------------------------------------------------------------------
// The child shares our memory until it execs (clone with CLONE_VM and
// CLONE_VFORK, as posix_spawn does): copying the page tables of a broker with
// a large heap and many threads cost time in proportion to its size, with
// the whole process stalled in between. So everything the child needs is
// prepared before, the child only makes system calls on its own stack, and
// this thread waits, with every signal blocked, until the exec or the
// failure report.

enum class Stage : int { Session, ControllingTerminal, Stdio, Folder, Exec };

struct ChildFailure {
  Stage stage;
  int err;
};

struct Prepared {
  std::vector<std::string> argv_text;
  std::vector<std::string> env_text;
  std::vector<std::string> candidates;
  std::vector<const char*> candidate_paths;  // ends in a null pointer
  std::vector<char*> argv;
  std::vector<char*> envp;
  int max_fd = 1024;
};

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::expected<Prepared, std::string> prepare(const PtyCommand& command) {
  Prepared p;
  if (has_nul(command.program)) return std::unexpected(std::string("program name holds a NUL byte"));
  p.argv_text.push_back(command.program);
  for (const std::string& a : command.args) {
    if (has_nul(a)) return std::unexpected(std::string("argument holds a NUL byte"));
    p.argv_text.push_back(a);
  }
  if (command.cwd && has_nul(*command.cwd)) return std::unexpected(std::string("folder holds a NUL byte"));

  for (char** e = environ; e != nullptr && *e != nullptr; ++e) p.env_text.emplace_back(*e);
  for (const auto& [key, value] : command.env) {
    if (key.empty() || key.find('=') != std::string::npos || has_nul(key) || has_nul(value)) {
      return std::unexpected(fmt::format("invalid environment variable {:?}", key));
    }
    const std::string prefix = key + "=";
    std::erase_if(p.env_text, [&](const std::string& s) { return s.starts_with(prefix); });
    p.env_text.push_back(prefix + value);
  }

  if (command.program.find('/') != std::string::npos) {
    p.candidates.push_back(command.program);
  } else {
    std::string_view search = kDefaultSearchPath;
    for (const std::string& e : p.env_text) {
      if (e.starts_with("PATH=")) search = std::string_view(e).substr(5);
    }
    for (;;) {
      auto colon = search.find(':');
      std::string_view dir = search.substr(0, colon);
      // An empty entry means the current folder, as for execvp.
      p.candidates.push_back(dir.empty() ? command.program : fmt::format("{}/{}", dir, command.program));
      if (colon == std::string_view::npos) break;
      search.remove_prefix(colon + 1);
    }
  }

  for (std::string& s : p.candidates) p.candidate_paths.push_back(s.c_str());
  p.candidate_paths.push_back(nullptr);
  for (std::string& s : p.argv_text) p.argv.push_back(s.data());
  p.argv.push_back(nullptr);
  for (std::string& s : p.env_text) p.envp.push_back(s.data());
  p.envp.push_back(nullptr);

  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    p.max_fd = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, INT_MAX));
  }
  return p;
}

// The child's code (gnu::no_sanitize_address) runs on a stack the address
// sanitizer does not know, and must leave no marks in the memory it shares
// with us.
[[noreturn, gnu::no_sanitize_address]] void fail_in_child(int report_fd, Stage stage, int err) {
  ChildFailure f{stage, err};
  ssize_t ignored = ::write(report_fd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

[[noreturn, gnu::no_sanitize_address]] void run_child(const Prepared& p, const std::optional<std::string>& cwd,
                                                      int slave, int report_fd) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::setsid() < 0) fail_in_child(report_fd, Stage::Session, errno);
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) fail_in_child(report_fd, Stage::ControllingTerminal, errno);
  for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
    if (::dup2(slave, target) < 0) fail_in_child(report_fd, Stage::Stdio, errno);
  }
  // Nothing else of ours may leak into the program. Marking everything
  // close-on-exec keeps the report pipe working until the exec itself.
  if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = STDERR_FILENO + 1; fd < p.max_fd; ++fd) {
      if (fd != report_fd) ::close(fd);
    }
  }
  if (cwd && ::chdir(cwd->c_str()) != 0) fail_in_child(report_fd, Stage::Folder, errno);

  int err = ENOENT;
  bool denied = false;
  for (const char* candidate : p.candidate_paths) {
    if (candidate == nullptr) break;
    ::execve(candidate, p.argv.data(), p.envp.data());
    err = errno;
    if (err == EACCES) denied = true;
  }
  fail_in_child(report_fd, Stage::Exec, denied ? EACCES : err);
}

struct ChildStart {
  const Prepared* prepared;
  const std::optional<std::string>* cwd;
  int slave;
  int report_fd;
};

[[gnu::no_sanitize_address]] int child_main(void* arg) {
  const auto* start = static_cast<const ChildStart*>(arg);
  run_child(*start->prepared, *start->cwd, start->slave, start->report_fd);
}

// The child's stack; run_child needs little of it, the rest is margin.
constexpr std::size_t kChildStack = 256 * 1024;

// Starts the child and returns once it has exec'd or ended.
IoResult<pid_t> start_child(const ChildStart& start) {
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return std::unexpected(IoError::from_errno(errno, "child stack"));
  // A handler of ours run in the child, before it resets them, would run on
  // our memory: every signal waits until the child is gone from it.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                      const_cast<ChildStart*>(&start));
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::munmap(stack, kChildStack);
  if (pid < 0) return std::unexpected(IoError::from_errno(err, "clone"));
  return pid;
}

std::string failure_text(const ChildFailure& f, const PtyCommand& command) {
  switch (f.stage) {
    case Stage::Session: return os_text(f.err, "setsid");
    case Stage::ControllingTerminal: return os_text(f.err, "set controlling terminal");
    case Stage::Stdio: return os_text(f.err, "attach terminal");
    case Stage::Folder: return os_text(f.err, fmt::format("chdir {}", command.cwd.value_or("")));
    // A program that cannot be started is reported in the system's own
    // words alone, as callers show them after their own context.
    case Stage::Exec: return std::generic_category().message(f.err);
  }
  return os_text(f.err, "spawn");
}

}  // namespace

IoResult<std::unique_ptr<ByteReader>> PtyMaster::clone_reader() const {
  auto fd = duplicate(fd_.get());
  if (!fd) return std::unexpected(fd.error());
  // Non-blocking, so that the output reader learns that nothing is waiting
  // from the read itself instead of asking before every read. The mode is
  // shared by every copy of the descriptor; the writer waits on it as well.
  int flags = ::fcntl(fd->get(), F_GETFL);
  const bool nonblocking = flags >= 0 && ::fcntl(fd->get(), F_SETFL, flags | O_NONBLOCK) == 0;
  return std::make_unique<FdReader>(std::move(*fd), /*eio_ends_stream=*/true, nonblocking);
}

IoResult<std::unique_ptr<ByteWriter>> PtyMaster::take_writer() const {
  auto fd = duplicate(fd_.get());
  if (!fd) return std::unexpected(fd.error());
  return std::make_unique<FdWriter>(std::move(*fd));
}

IoResult<bool> PtyMaster::line_mode() const {
  termios t{};
  if (::tcgetattr(fd_.get(), &t) != 0) return std::unexpected(IoError::from_errno(errno, "tcgetattr"));
  return (t.c_lflag & ICANON) != 0;
}

IoResult<void> PtyMaster::resize(WindowSize size) {
  winsize ws = to_winsize(size);
  if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) {
    return std::unexpected(IoError::from_errno(errno, "resize terminal"));
  }
  return {};
}

std::expected<PtyPair, std::string> open_pty(WindowSize size) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return std::unexpected(os_text(errno, "posix_openpt"));
  if (::grantpt(master.get()) != 0) return std::unexpected(os_text(errno, "grantpt"));
  if (::unlockpt(master.get()) != 0) return std::unexpected(os_text(errno, "unlockpt"));
  char name[128];
  if (int err = ::ptsname_r(master.get(), name, sizeof name); err != 0) {
    return std::unexpected(os_text(err, "ptsname"));
  }
  UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return std::unexpected(os_text(errno, fmt::format("open {}", name)));
  auto moved = detail::above_stdio(std::move(slave));
  if (!moved) return std::unexpected(moved.error().message);
  winsize ws = to_winsize(size);
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return std::unexpected(os_text(errno, "set terminal size"));
  return PtyPair{PtyMaster(std::move(master)), std::move(*moved)};
}

std::expected<Process, std::string> spawn_in_pty(const PtyCommand& command, const UniqueFd& slave) {
  auto prepared = prepare(command);
  if (!prepared) return std::unexpected(prepared.error());

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_text(errno, "pipe"));
  UniqueFd report_read(fds[0]);
  auto report_write = detail::above_stdio(UniqueFd(fds[1]));
  if (!report_write) return std::unexpected(report_write.error().message);
  UniqueFd child_slave;
  if (slave.get() <= STDERR_FILENO) {
    auto moved = duplicate(slave.get());
    if (!moved) return std::unexpected(moved.error().message);
    child_slave = std::move(*moved);
  }
  const int slave_fd = child_slave ? child_slave.get() : slave.get();

  auto started = start_child(ChildStart{&*prepared, &command.cwd, slave_fd, report_write->get()});
  if (!started) return std::unexpected(started.error().message);
  const pid_t pid = *started;

  report_write->reset();
  ChildFailure failure{};
  std::size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = ::read(report_read.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return Process::adopt(pid);

  // The child never ran the program; collect it before reporting why.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (got < sizeof failure) return std::unexpected(std::string("the child ended before it could start the program"));
  return std::unexpected(failure_text(failure, command));
}

}  // namespace orv::platform
