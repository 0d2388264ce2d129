#include "orv-platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orv::platform {

namespace detail {

namespace {

// The session leaders this process started and has not reaped. Their
// session is their own pid for as long as they exist and their parent is
// this process, so a look at every process (see gather_session_tree) need
// not ask the system about each of them: with a thousand programs hosted,
// those questions were most of the cost of ending one. A pid leaves the
// list before its child is reaped (and only we reap it: SIGCHLD keeps its
// default action), so a listed pid never names a later process that got
// the same number.
class OwnLeaders {
 public:
  void add(pid_t pid) {
    std::lock_guard lock(mutex_);
    if (owner_ != ::getpid()) {
      owner_ = ::getpid();
      pids_.clear();
    }
    pids_.insert(pid);
  }
  void remove(pid_t pid) {
    std::lock_guard lock(mutex_);
    pids_.erase(pid);
  }
  // Sorted. Empty in a forked child: the leaders are its parent's children.
  std::vector<pid_t> snapshot() {
    std::vector<pid_t> out;
    {
      std::lock_guard lock(mutex_);
      if (owner_ != ::getpid()) return out;
      out.assign(pids_.begin(), pids_.end());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::mutex mutex_;  // guards both fields
  pid_t owner_ = 0;
  std::unordered_set<pid_t> pids_;
};

OwnLeaders& own_leaders() {
  static auto* leaders = new OwnLeaders;  // outlives every thread's last reap
  return *leaders;
}

}  // namespace

struct ReapState {
  ReapState(pid_t p, bool leads_session) : pid(p), own_leader(leads_session) {
    if (own_leader) own_leaders().add(pid);
  }
  ~ReapState() {
    if (own_leader && !reaped) own_leaders().remove(pid);
    // Nobody can wait any more: collect a child that has already ended so it
    // does not linger as a zombie. One still running is left alone.
    if (!reaped) ::waitpid(pid, nullptr, WNOHANG);
  }

  const pid_t pid;
  const bool own_leader;
  // Held while reaping and while signalling: once `reaped` is set the pid may
  // belong to somebody else, so no signal may be sent after that.
  std::mutex mutex;
  bool reaped = false;
  // Everything in the child's session and below it has been ended; nothing
  // can join the session since.
  bool tree_ended = false;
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

// The same status, as waitid() tells it without reaping.
ExitStatus status_from_info(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus{static_cast<std::uint32_t>(info.si_status)};
  return ExitStatus{128u + static_cast<std::uint32_t>(info.si_status)};
}

// Blocks until the child has ended, leaving it unreaped; gives the siginfo.
IoResult<siginfo_t> wait_without_reaping(detail::ReapState& s) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT) == 0) return info;
    if (errno == EINTR) continue;
    return std::unexpected(IoError::from_errno(errno, fmt::format("waitid {}", s.pid)));
  }
}

void kill_session_members(pid_t sid);

// With the state's lock held. Returns nothing when `flags` holds WNOHANG and
// the child is still running.
IoResult<std::optional<ExitStatus>> reap_locked(detail::ReapState& s, int flags) {
  if (s.reaped) return s.status;
  if (s.own_leader) {
    // Off the list of leaders before the pid is free for reuse.
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT | (flags & WNOHANG));
    } while (r < 0 && errno == EINTR);
    if (r == 0 && info.si_pid == 0) return std::nullopt;
    detail::own_leaders().remove(s.pid);
  }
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
  if (!r && r.error().kind == IoErrorKind::NotFound) r = {};
  if (r) state_->tree_ended = true;
  return r;
}

IoResult<void> ProcessKiller::kill_session() {
  std::lock_guard lock(state_->mutex);
  if (state_->reaped || state_->tree_ended) return {};
  // The child, ended or not, is unreaped: its pid names it alone, and no
  // other session can have that id, so whatever has it as its session is
  // in the child's. See kill_session_members().
  kill_session_members(state_->pid);
  state_->tree_ended = true;
  return {};
}

Process Process::adopt(int pid) { return Process(std::make_shared<detail::ReapState>(pid, false)); }

Process Process::adopt_session_leader(int pid) {
  return Process(std::make_shared<detail::ReapState>(pid, true));
}

std::uint32_t Process::pid() const { return static_cast<std::uint32_t>(state_->pid); }

IoResult<ExitStatus> Process::wait() {
  // Wait for the end without reaping, so the killers' lock is free while the
  // child runs; then reap under the lock.
  if (auto ended = wait_without_reaping(*state_); !ended) {
    std::lock_guard lock(state_->mutex);
    if (ended.error().os_code == ECHILD && state_->reaped) return state_->status;
    return std::unexpected(ended.error());
  }
  std::lock_guard lock(state_->mutex);
  auto r = reap_locked(*state_, 0);
  if (!r) return std::unexpected(r.error());
  return **r;
}

IoResult<ExitStatus> Process::wait_ended() {
  auto ended = wait_without_reaping(*state_);
  if (ended) return status_from_info(*ended);
  std::lock_guard lock(state_->mutex);
  if (ended.error().os_code == ECHILD && state_->reaped) return state_->status;
  return std::unexpected(ended.error());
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

// Reads "/proc/PID/stat" below the open "/proc" folder (or by full path when
// `proc_fd` is -1). A machine runs thousands of processes and a kill reads
// all of them, so this stays with plain system calls.
std::optional<ProcEntry> read_proc_stat(int proc_fd, pid_t pid) {
  char path[32];
  if (proc_fd >= 0) {
    std::snprintf(path, sizeof path, "%d/stat", static_cast<int>(pid));
  } else {
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  }
  int fd = ::openat(proc_fd >= 0 ? proc_fd : AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[512];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // The command name sits in parentheses and may itself hold ")"; the
  // fields after it are short enough to be in the first read.
  const char* close = std::strrchr(buf, ')');
  if (close == nullptr) return std::nullopt;
  ProcEntry e;
  e.pid = pid;
  int ppid = 0, pgrp = 0, session = 0;
  if (std::sscanf(close + 1, " %c %d %d %d", &e.state, &ppid, &pgrp, &session) != 4) return std::nullopt;
  e.ppid = ppid;
  e.pgrp = pgrp;
  e.session = session;
  return e;
}

// The ids of every process, from one pass over /proc.
std::vector<pid_t> list_processes() {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (const dirent* d = ::readdir(dir)) {
    const char* name = d->d_name;
    if (*name < '1' || *name > '9' || std::strlen(name) > 10) continue;
    char* end = nullptr;
    const long long id = std::strtoll(name, &end, 10);
    if (*end != '\0' || id <= 0 || id > INT_MAX) continue;
    pids.push_back(static_cast<pid_t>(id));
  }
  ::closedir(dir);
  return pids;
}

std::vector<ProcEntry> read_processes(const std::vector<pid_t>& pids) {
  std::vector<ProcEntry> all;
  all.reserve(pids.size());
  const int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return all;
  for (pid_t pid : pids) {
    if (auto e = read_proc_stat(proc_fd, pid)) all.push_back(*e);
  }
  ::close(proc_fd);
  return all;
}

// Whether `pid` is a child of this process (ended or not); never reaps it.
bool child_of_ours(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// The tree of a root that leads its own session, as a hosted program does:
// its session (which holds the group it leads) and the sessions that
// descendants started of their own. The session of each process costs one
// small system call; only the leaders of other sessions are read in full
// for their parent, and not even those that are children of this process
// (the other programs it hosts), which no descendant of the root can be.
// The leaders this process started are known without asking at all; that
// list is taken after the look at /proc, so every pid on it still named
// the same child when /proc was read.
std::vector<pid_t> gather_session_tree(pid_t root, const std::vector<pid_t>& pids) {
  const pid_t self = ::getpid();
  const std::vector<pid_t> own_leaders = detail::own_leaders().snapshot();
  std::unordered_map<pid_t, std::vector<pid_t>> members;  // by session
  std::vector<pid_t> leaders;
  for (pid_t pid : pids) {
    if (pid != root && std::binary_search(own_leaders.begin(), own_leaders.end(), pid)) continue;
    const pid_t sid = ::getsid(pid);
    if (sid <= 0) continue;
    members[sid].push_back(pid);
    if (sid == pid && pid != root && pid != self && !child_of_ours(pid)) leaders.push_back(pid);
  }
  std::unordered_set<pid_t> in_tree;
  std::vector<pid_t> tree;
  auto add_session = [&](pid_t sid) {
    for (pid_t p : members[sid]) {
      if (in_tree.insert(p).second) tree.push_back(p);
    }
  };
  add_session(root);
  std::vector<std::pair<pid_t, pid_t>> leader_parents;  // leader, its parent
  if (!leaders.empty()) {
    for (const ProcEntry& e : read_processes(leaders)) leader_parents.emplace_back(e.pid, e.ppid);
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [leader, parent] : leader_parents) {
      if (in_tree.contains(parent) && !in_tree.contains(leader)) {
        add_session(leader);
        grew = true;
      }
    }
  }
  std::erase_if(tree, [&](pid_t p) { return p == self || p <= 1; });
  return tree;
}

bool gone(const ProcEntry& e) { return e.state == 'Z' || e.state == 'X' || e.state == 'x'; }

// A handle on one process, which names it and nobody else for as long as it
// is open; none when the process is gone.
UniqueFd process_handle(pid_t pid) {
  // Through syscall(): glibc 2.36's header declares pidfd_open without C
  // linkage.
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool handle_shows_end(const UniqueFd& handle) {
  pollfd pfd{handle.get(), POLLIN, 0};
  return ::poll(&pfd, 1, 0) != 0;
}

// Waits until every handle shows its process's end, or `until`.
void wait_for_ends(std::vector<UniqueFd> handles, std::chrono::steady_clock::time_point until) {
  std::vector<pollfd> waiting;
  for (const UniqueFd& h : handles) waiting.push_back({h.get(), POLLIN, 0});
  while (!waiting.empty()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const int r = ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return;
    std::erase_if(waiting, [](const pollfd& p) { return p.revents != 0; });
  }
}

// The root, the members of the group and session it leads, and the
// descendants of all of these, as the table shows them. Never this process,
// pid 1 or the kernel's threads' parent (pid 2 has ppid 0).
std::vector<ProcEntry> gather_tree(pid_t root, const std::vector<ProcEntry>& table) {
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  std::unordered_set<pid_t> in_tree;
  std::unordered_map<pid_t, std::vector<const ProcEntry*>> children;
  std::vector<const ProcEntry*> pending;
  for (const ProcEntry& e : table) {
    children[e.ppid].push_back(&e);
    if (e.pid == root || ((e.pgrp == root || e.session == root) && e.pgrp != own_group)) {
      in_tree.insert(e.pid);
      pending.push_back(&e);
    }
  }
  std::vector<ProcEntry> tree;
  while (!pending.empty()) {
    const ProcEntry* e = pending.back();
    pending.pop_back();
    tree.push_back(*e);
    auto kids = children.find(e->pid);
    if (kids == children.end()) continue;
    for (const ProcEntry* kid : kids->second) {
      if (in_tree.insert(kid->pid).second) pending.push_back(kid);
    }
  }
  std::erase_if(tree, [&](const ProcEntry& e) { return e.pid == self || e.pid <= 1; });
  return tree;
}

// SIGKILL takes effect when the process next runs, so callers that go on to
// reuse what the tree held (its files, its terminal, its name) wait for that;
// a process in uninterruptible sleep is not waited for beyond the bound.
constexpr auto kTreeEndBound = std::chrono::seconds(2);

bool ended(pid_t pid) {
  auto e = read_proc_stat(-1, pid);
  return !e || gone(*e);
}

// Looks at each process by its own entry: no scan of all of /proc. A
// process handle tells of the end without polling; where the system has
// none to give, the entry is read every 200 microseconds.
void wait_until_gone(const std::vector<pid_t>& pids) {
  const auto until = std::chrono::steady_clock::now() + kTreeEndBound;
  std::vector<UniqueFd> handles;
  for (pid_t p : pids) {
    if (UniqueFd handle = process_handle(p)) {
      handles.push_back(std::move(handle));
      continue;
    }
    if (errno == ESRCH) continue;  // reaped already
    while (!ended(p) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  wait_for_ends(std::move(handles), until);
}

// The ends of sessions waiting for a look through /proc, and the looks
// themselves, shared: every end waiting when a look begins is served by it,
// so that a thousand sessions ending together cost a few passes over /proc
// instead of a thousand each. There is no thread of its own: the first end
// to find nobody looking does the looks, for everyone waiting, until its
// own end is done, and then leaves the looking to one of the others.
//
// What one end needs of the looks is what ending its session alone needs:
// looks that begin after it came, until one finds nobody new in its session
// or its bound has passed. See kill_session_members() for why the ids found
// cannot mislead.
class SessionEnds {
 public:
  // Signals every member of session `sid` that the looks find, and gives
  // the handles of those signalled, to wait for until `until`.
  std::vector<UniqueFd> end(pid_t sid, std::chrono::steady_clock::time_point until) {
    Pending mine(sid, until);
    std::unique_lock lock(mutex_);
    waiting_.push_back(&mine);
    // Woken alone: when its end is done, or when it is to look next.
    mine.changed.wait(lock, [&] { return mine.done || (!looking_ && !held_ && waiting_.front() == &mine); });
    if (!mine.done) look_until_done(lock, mine);
    std::vector<UniqueFd> handles;
    for (auto& [pid, handle] : mine.signalled) handles.push_back(std::move(handle));
    return handles;
  }

  std::uint64_t looks() {
    std::lock_guard lock(mutex_);
    return looks_;
  }
  void hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    wake_next_looker();
  }
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }

 private:
  struct Pending {
    Pending(pid_t s, std::chrono::steady_clock::time_point u) : sid(s), until(u) {}
    const pid_t sid;
    const std::chrono::steady_clock::time_point until;
    std::unordered_map<pid_t, UniqueFd> signalled;
    bool found_new = false;  // in the look under way
    bool done = false;       // guarded by mutex_
    std::condition_variable changed;
  };

  // With the lock held: the first end waiting looks next, unless someone
  // looks already or the looks are held back.
  void wake_next_looker() {
    if (!looking_ && !held_ && !waiting_.empty()) waiting_.front()->changed.notify_one();
  }

  // With `lock` held on entry and on return. Each look takes in every end
  // waiting as it begins; an end that comes meanwhile waits for the next.
  void look_until_done(std::unique_lock<std::mutex>& lock, Pending& mine) {
    looking_ = true;
    std::vector<Pending*> served;
    while (!mine.done) {
      served.insert(served.end(), waiting_.begin(), waiting_.end());
      waiting_.clear();
      ++looks_;
      lock.unlock();
      look_once(served);
      const auto now = std::chrono::steady_clock::now();
      lock.lock();
      std::erase_if(served, [&](Pending* p) {
        p->done = !p->found_new || now >= p->until;
        if (p->done && p != &mine) p->changed.notify_one();
        return p->done;
      });
    }
    // The ends still being served wait again, first, and the first of them
    // looks next.
    waiting_.insert(waiting_.begin(), served.begin(), served.end());
    looking_ = false;
    wake_next_looker();
  }

  // One pass over /proc for every end in `served`, which no other thread
  // touches meanwhile (but for `done`, under the lock).
  static void look_once(const std::vector<Pending*>& served) {
    const pid_t self = ::getpid();
    std::unordered_map<pid_t, Pending*> by_session;
    for (Pending* p : served) {
      p->found_new = false;
      by_session.emplace(p->sid, p);
    }
    const std::vector<pid_t> pids = list_processes();
    // Taken after the listing: a pid on it named the same child of ours
    // when /proc was read, a leader of a session of its own, which is no
    // ending session's member unless it is that session's leader.
    const std::vector<pid_t> own_leaders = detail::own_leaders().snapshot();
    for (pid_t pid : pids) {
      if (pid == self || pid <= 1) continue;
      if (!by_session.contains(pid) && std::binary_search(own_leaders.begin(), own_leaders.end(), pid)) continue;
      const pid_t sid = ::getsid(pid);
      auto ending = by_session.find(sid);
      if (sid <= 0 || ending == by_session.end()) continue;
      Pending& p = *ending->second;
      auto seen = p.signalled.find(pid);
      if (seen != p.signalled.end()) {
        // Still ending, or ended and not yet reaped: the same process.
        if (!handle_shows_end(seen->second)) continue;
        auto e = read_proc_stat(-1, pid);
        if (!e || gone(*e)) continue;
      }
      UniqueFd handle = process_handle(pid);
      if (!handle || ::getsid(pid) != sid) continue;
      // One we may not signal is not waited for either.
      if (::syscall(SYS_pidfd_send_signal, handle.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH) continue;
      p.signalled.insert_or_assign(pid, std::move(handle));
      p.found_new = true;
    }
  }

  std::mutex mutex_;  // guards the fields below and every Pending's `done`
  std::vector<Pending*> waiting_;  // ends no look has taken in yet, or waiting for the next looker
  bool looking_ = false;
  bool held_ = false;
  std::uint64_t looks_ = 0;
};

SessionEnds& session_ends() {
  static auto* ends = new SessionEnds;  // outlives every thread's last end
  return *ends;
}

// Ends every process whose session is `sid`, where `sid` is the pid of an
// unreaped child of ours that leads its session.
//
// Why the ids cannot mislead: Linux gives a pid out again only once no
// process has it as its pid, group id or session id, and the child, a
// zombie at worst, still has `sid` as all three; so only members of the
// child's own session have `sid` as their session, and a process that made
// a session of its own is not among them. A member's own pid can still go
// to somebody else between the look at /proc and the signal (the member
// ends and is reaped meanwhile): each is signalled through a handle taken
// before its session is asked again, so the signal reaches the process seen
// in the session or nobody. Members forked meanwhile are found by the next
// look; the looks go on until one finds nobody new, or the bound has
// passed. The looks are shared with the other sessions ending meanwhile.
void kill_session_members(pid_t sid) {
  const auto until = std::chrono::steady_clock::now() + kTreeEndBound;
  wait_for_ends(session_ends().end(sid, until), until);
}

}  // namespace

IoResult<void> kill_process_tree(std::int64_t pid) {
  if (pid <= 1 || pid > INT_MAX || pid == ::getpid() || pid == ::getpgrp()) {
    return std::unexpected(IoError{IoErrorKind::InvalidInput, fmt::format("refusing to kill process {}", pid), 0});
  }
  const pid_t root = static_cast<pid_t>(pid);
  const pid_t own_group = ::getpgrp();

  // The root and the group it leads stop first, and a group stops as one: a
  // member forking meanwhile either finishes first, and its child is
  // stopped too, or does not fork at all. Then one look at every process
  // finds the rest, which stop as well. A process outside the stopped groups
  // that forks between that look and its stop leaves a child in its own
  // group, which the group's kill below ends with it.
  const bool root_refused = ::kill(root, SIGSTOP) != 0 && errno == EPERM;
  (void)::kill(-root, SIGSTOP);
  const std::vector<pid_t> pids = list_processes();
  std::vector<pid_t> tree;
  if (::getsid(root) == root) {
    tree = gather_session_tree(root, pids);
  } else {
    for (const ProcEntry& e : gather_tree(root, read_processes(pids))) tree.push_back(e.pid);
  }
  std::set<pid_t> groups;
  for (pid_t p : tree) {
    const pid_t group = ::getpgid(p);
    if (group > 1 && group != own_group) groups.insert(group);
    if (group != root) (void)::kill(p, SIGSTOP);
  }
  for (pid_t g : groups) (void)::kill(-g, SIGSTOP);
  for (pid_t g : groups) (void)::kill(-g, SIGKILL);
  for (pid_t p : tree) (void)::kill(p, SIGKILL);
  wait_until_gone(tree);

  if (root_refused) {
    return std::unexpected(IoError::from_errno(EPERM, fmt::format("kill {}", pid)));
  }
  if (tree.empty()) {
    return std::unexpected(IoError{IoErrorKind::NotFound, fmt::format("no process {}", pid), 0});
  }
  return {};
}

namespace detail {

std::uint64_t session_end_looks() { return session_ends().looks(); }
void hold_session_end_looks(bool held) { session_ends().hold(held); }
std::size_t session_ends_waiting() { return session_ends().waiting(); }

}  // namespace detail

bool pid_alive(std::int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace orv::platform
