#include "orv-platform/pty.hpp"

#include "orv-platform/fd_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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
// Programs start through posix_spawn: the C library's child shares our memory
// until it execs (no copy of a broker with a large heap and many threads, so
// no stall in proportion to its size), leaves our signal handling alone, and
// reports a failure before the exec as the call's result. Everything the
// child needs is prepared here beforehand.

struct Prepared {
  std::vector<std::string> argv_text;
  std::vector<std::string> env_text;
  std::vector<std::string> candidates;  // in the order a PATH search tries them
  std::vector<char*> argv;
  std::vector<char*> envp;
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

  for (std::string& s : p.argv_text) p.argv.push_back(s.data());
  p.argv.push_back(nullptr);
  for (std::string& s : p.env_text) p.envp.push_back(s.data());
  p.envp.push_back(nullptr);
  return p;
}

// The path the program is started from, or why there is none. The search
// follows the program's own PATH (posix_spawnp would follow ours), so it
// runs here, as execvp would: the first candidate that is an executable
// file wins, a candidate found but not executable makes the failure
// "Permission denied". A relative candidate is found from the program's
// folder, where the child will look for it.
std::expected<std::string, int> resolve_program(const Prepared& p, const std::optional<std::string>& cwd) {
  // One candidate: the exec itself says best why it fails.
  if (p.candidates.size() == 1) return p.candidates.front();
  int err = ENOENT;
  bool denied = false;
  for (const std::string& candidate : p.candidates) {
    const std::string seen_from_here = cwd && !candidate.starts_with('/') ? *cwd + "/" + candidate : candidate;
    struct stat st {};
    if (::stat(seen_from_here.c_str(), &st) != 0) {
      err = errno;
      if (err == EACCES) denied = true;
      continue;
    }
    if (!S_ISREG(st.st_mode) || ::faccessat(AT_FDCWD, seen_from_here.c_str(), X_OK, AT_EACCESS) != 0) {
      denied = true;
      continue;
    }
    return candidate;
  }
  return std::unexpected(denied ? EACCES : err);
}

// Why `folder` cannot be entered, as chdir would say it; 0 when it can.
int folder_error(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (::faccessat(AT_FDCWD, folder.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

// posix_spawn gives one error number for every step of the child; a folder
// that cannot be entered is told apart by looking at it again.
std::string failure_text(int err, const PtyCommand& command) {
  if (command.cwd) {
    if (int folder = folder_error(*command.cwd); folder != 0) {
      return os_text(folder, fmt::format("chdir {}", *command.cwd));
    }
  }
  // A program that cannot be started is reported in the system's own words
  // alone, as callers show them after their own context.
  return std::generic_category().message(err);
}

// Every signal, the C library's own two below SIGRTMIN included: its
// posix_spawn leaves those ignored in the program unless they are in the
// set to reset, and sigaddset refuses them, so their bits are set by hand.
sigset_t every_signal() {
  sigset_t all;
  sigfillset(&all);
  constexpr int kBits = 8 * sizeof all.__val[0];
  for (int sig = __SIGRTMIN; sig < SIGRTMIN; ++sig) all.__val[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
  return all;
}

// The attributes and file actions of one spawn, released however it ends.
class SpawnSetup {
 public:
  SpawnSetup() {
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 or the error of the first step that failed.
  int describe(const char* terminal, const std::optional<std::string>& cwd) {
    if (!attr_ok_ || !actions_ok_) return ENOMEM;
    sigset_t none;
    sigemptyset(&none);
    const sigset_t all = every_signal();
    // A session of its own; every signal at its default (ignored ones too)
    // and none blocked, whatever the calling thread had.
    if (int e = ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF))
      return e;
    if (int e = ::posix_spawnattr_setsigmask(&attr_, &none)) return e;
    if (int e = ::posix_spawnattr_setsigdefault(&attr_, &all)) return e;
    // The file actions run after the new session is made, so opening the
    // terminal (without O_NOCTTY) makes it the session's controlling one.
    if (int e = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, terminal, O_RDWR, 0)) return e;
    if (int e = ::posix_spawn_file_actions_adddup2(&actions_, STDIN_FILENO, STDOUT_FILENO)) return e;
    if (int e = ::posix_spawn_file_actions_adddup2(&actions_, STDIN_FILENO, STDERR_FILENO)) return e;
    if (cwd) {
      if (int e = ::posix_spawn_file_actions_addchdir_np(&actions_, cwd->c_str())) return e;
    }
    // Nothing else of ours may leak into the program, close-on-exec or not.
    return ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

}  // namespace

IoResult<std::unique_ptr<ByteReader>> PtyMaster::clone_reader() const {
  auto fd = duplicate(fd_.get());
  if (!fd) return std::unexpected(fd.error());
  // Non-blocking, so that the output reader learns that nothing is waiting
  // from the read itself instead of asking before every read. The mode is
  // shared by every copy of the descriptor; the writer waits on it as well.
  int flags = ::fcntl(fd->get(), F_GETFL);
  const bool nonblocking = flags >= 0 && ::fcntl(fd->get(), F_SETFL, flags | O_NONBLOCK) == 0;
  return std::make_unique<FdReader>(std::move(*fd), /*eio_ends_stream=*/true, nonblocking, hang_up_);
}

IoResult<std::unique_ptr<ByteWriter>> PtyMaster::take_writer() const {
  auto fd = duplicate(fd_.get());
  if (!fd) return std::unexpected(fd.error());
  // Non-blocking for good (the mode is shared with the reader's copy): a
  // write waits for room in a poll, where a hang-up reaches it, and a reply
  // written without waiting never switches the mode under another writer.
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(IoError::from_errno(errno, "fcntl"));
  }
  return std::make_unique<FdWriter>(std::move(*fd), hang_up_, FdWriter::Kind::TerminalMaster);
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
  auto hang_up = HangUp::create();
  if (!hang_up) return std::unexpected(hang_up.error().message);
  return PtyPair{PtyMaster(std::move(master), std::move(*hang_up)), std::move(*moved)};
}

std::expected<Process, std::string> spawn_in_pty(const PtyCommand& command, const UniqueFd& slave) {
  auto prepared = prepare(command);
  if (!prepared) return std::unexpected(prepared.error());

  char terminal[128];
  if (int err = ::ttyname_r(slave.get(), terminal, sizeof terminal); err != 0) {
    return std::unexpected(os_text(err, "terminal name"));
  }
  SpawnSetup setup;
  if (int err = setup.describe(terminal, command.cwd); err != 0) return std::unexpected(os_text(err, "spawn"));

  auto path = resolve_program(*prepared, command.cwd);
  if (!path) return std::unexpected(failure_text(path.error(), command));
  pid_t pid = -1;
  const int err =
      ::posix_spawn(&pid, path->c_str(), setup.actions(), setup.attr(), prepared->argv.data(), prepared->envp.data());
  if (err != 0) return std::unexpected(failure_text(err, command));
  return Process::adopt_session_leader(pid);
}

}  // namespace orv::platform
