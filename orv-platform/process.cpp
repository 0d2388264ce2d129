#include "orv-platform/process.hpp"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orv::platform {

namespace detail {

struct ReapState {
  explicit ReapState(pid_t p) : pid(p) {}
  ~ReapState() {
    // Nobody can wait any more: collect a child that has already ended so it
    // does not linger as a zombie. One still running is left alone.
    if (!reaped) ::waitpid(pid, nullptr, WNOHANG);
  }

  const pid_t pid;
  // Held while reaping and while signalling: once `reaped` is set the pid may
  // belong to somebody else, so no signal may be sent after that.
  std::mutex mutex;
  bool reaped = false;
  ExitStatus status;
};

IoResult<UniqueFd> above_stdio(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return std::unexpected(IoError::from_errno(errno, "fcntl"));
  return UniqueFd(moved);
}

}  // namespace detail

namespace {

ExitStatus status_from_wait(int raw) {
  if (WIFEXITED(raw)) return ExitStatus{static_cast<std::uint32_t>(WEXITSTATUS(raw))};
  if (WIFSIGNALED(raw)) return ExitStatus{128u + static_cast<std::uint32_t>(WTERMSIG(raw))};
  return ExitStatus{static_cast<std::uint32_t>(raw)};
}

// With the state's lock held. Returns nothing when `flags` holds WNOHANG and
// the child is still running.
IoResult<std::optional<ExitStatus>> reap_locked(detail::ReapState& s, int flags) {
  if (s.reaped) return s.status;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(s.pid, &raw, flags);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(IoError::from_errno(errno, fmt::format("waitpid {}", s.pid)));
  if (r == 0) return std::nullopt;
  s.reaped = true;
  s.status = status_from_wait(raw);
  return s.status;
}

IoResult<void> signal_unreaped(detail::ReapState& s) {
  std::lock_guard lock(s.mutex);
  if (s.reaped) return {};
  if (::kill(s.pid, SIGKILL) != 0 && errno != ESRCH) {
    return std::unexpected(IoError::from_errno(errno, fmt::format("kill {}", s.pid)));
  }
  return {};
}

}  // namespace

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

IoResult<void> ProcessKiller::kill() { return signal_unreaped(*state_); }

IoResult<void> ProcessKiller::kill_tree() {
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return {};
  auto r = kill_process_tree(state_->pid);
  // The child is ours and unreaped, so it exists at least as a zombie; a tree
  // found empty only means it has already ended.
  if (!r && r.error().kind == IoErrorKind::NotFound) return {};
  return r;
}

Process Process::adopt(int pid) { return Process(std::make_shared<detail::ReapState>(pid)); }

std::uint32_t Process::pid() const { return static_cast<std::uint32_t>(state_->pid); }

IoResult<ExitStatus> Process::wait() {
  // Wait for the end without reaping, so the killers' lock is free while the
  // child runs; then reap under the lock.
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    int err = errno;
    std::lock_guard lock(state_->mutex);
    if (err == ECHILD && state_->reaped) return state_->status;
    return std::unexpected(IoError::from_errno(err, fmt::format("waitid {}", state_->pid)));
  }
  std::lock_guard lock(state_->mutex);
  auto r = reap_locked(*state_, 0);
  if (!r) return std::unexpected(r.error());
  return **r;
}

IoResult<std::optional<ExitStatus>> Process::try_wait() {
  std::lock_guard lock(state_->mutex);
  return reap_locked(*state_, WNOHANG);
}

IoResult<void> Process::kill() { return signal_unreaped(*state_); }

// ---------------------------------------------------------------------------
// Piped children

namespace {

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

IoResult<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno, "pipe"));
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  auto r = detail::above_stdio(std::move(p.read_end));
  if (!r) return std::unexpected(r.error());
  auto w = detail::above_stdio(std::move(p.write_end));
  if (!w) return std::unexpected(w.error());
  return Pipe{std::move(*r), std::move(*w)};
}

// posix_spawn's objects need their destroy calls on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

IoResult<PipedChild> spawn_piped(const std::string& program, std::span<const std::string> args) {
  ignore_sigpipe();
  auto in = make_pipe();
  if (!in) return std::unexpected(in.error());
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, in->read_end.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, out->write_end.get(), STDOUT_FILENO);
  // Our ignored SIGPIPE and any blocked signals must not reach the program.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (err != 0) return std::unexpected(IoError::from_errno(err, fmt::format("spawn {}", program)));

  Process process = Process::adopt(pid);
  in->read_end.reset();
  out->write_end.reset();
  return PipedChild{std::move(process), std::make_unique<FdWriter>(std::move(in->write_end)),
                    std::make_unique<FdReader>(std::move(out->read_end))};
}

// ---------------------------------------------------------------------------
// Process trees

namespace {

struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  char state = '?';
};

std::optional<ProcEntry> read_proc_stat(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  // The command name sits in parentheses and may itself hold ")".
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcEntry e;
  e.pid = pid;
  int ppid = 0, pgrp = 0, session = 0;
  if (std::sscanf(line.c_str() + close + 1, " %c %d %d %d", &e.state, &ppid, &pgrp, &session) != 4) {
    return std::nullopt;
  }
  e.ppid = ppid;
  e.pgrp = pgrp;
  e.session = session;
  return e;
}

std::vector<ProcEntry> scan_processes() {
  std::vector<ProcEntry> all;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (name.size() > 10) continue;
    long long id = std::stoll(name);
    if (id <= 0 || id > INT_MAX) continue;
    if (auto e = read_proc_stat(static_cast<pid_t>(id))) all.push_back(*e);
  }
  return all;
}

bool gone(const ProcEntry& e) { return e.state == 'Z' || e.state == 'X' || e.state == 'x'; }

// The root, the members of the group and session it leads, and the
// descendants of all of these, as the table shows them now. Never this
// process, pid 1 or the kernel's threads' parent (pid 2 has ppid 0).
std::set<pid_t> gather_tree(pid_t root, const std::vector<ProcEntry>& table) {
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  std::set<pid_t> tree;
  for (const ProcEntry& e : table) {
    if (e.pid == root) {
      tree.insert(e.pid);
    } else if ((e.pgrp == root || e.session == root) && e.pgrp != own_group) {
      tree.insert(e.pid);
    }
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const ProcEntry& e : table) {
      if (!tree.contains(e.pid) && tree.contains(e.ppid)) {
        tree.insert(e.pid);
        grew = true;
      }
    }
  }
  tree.erase(self);
  tree.erase(1);
  tree.erase(0);
  return tree;
}

// SIGKILL takes effect when the process next runs, so callers that go on to
// reuse what the tree held (its files, its terminal, its name) wait for that;
// a process in uninterruptible sleep is not waited for beyond the bound.
constexpr auto kTreeEndBound = std::chrono::seconds(2);

void wait_until_gone(const std::set<pid_t>& pids) {
  const auto until = std::chrono::steady_clock::now() + kTreeEndBound;
  auto ended = [](pid_t p) {
    auto e = read_proc_stat(p);
    return !e || gone(*e);
  };
  for (pid_t p : pids) {
    while (!ended(p) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

}  // namespace

IoResult<void> kill_process_tree(std::int64_t pid) {
  if (pid <= 1 || pid > INT_MAX || pid == ::getpid() || pid == ::getpgrp()) {
    return std::unexpected(IoError{IoErrorKind::InvalidInput, fmt::format("refusing to kill process {}", pid), 0});
  }
  const pid_t root = static_cast<pid_t>(pid);

  // Stop everything found, then look again: a stopped process forks no more,
  // and a child forked before its parent stopped is found through that
  // parent, which cannot be gone yet. Repeat until nothing new turns up.
  std::set<pid_t> stopped;
  bool root_refused = false;
  for (int round = 0; round < 64; ++round) {
    std::vector<ProcEntry> table = scan_processes();
    std::set<pid_t> tree = gather_tree(root, table);
    bool grew = false;
    for (const ProcEntry& e : table) {
      if (!tree.contains(e.pid) || stopped.contains(e.pid)) continue;
      grew = true;
      stopped.insert(e.pid);
      if (gone(e)) continue;
      if (::kill(e.pid, SIGSTOP) != 0 && errno == EPERM && e.pid == root) root_refused = true;
    }
    if (!grew) break;
  }
  for (pid_t p : stopped) ::kill(p, SIGKILL);
  wait_until_gone(stopped);

  if (root_refused) {
    return std::unexpected(IoError::from_errno(EPERM, fmt::format("kill {}", pid)));
  }
  if (stopped.empty()) {
    return std::unexpected(IoError{IoErrorKind::NotFound, fmt::format("no process {}", pid), 0});
  }
  return {};
}

bool pid_alive(std::int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace orv::platform
