#pragma once
// Child processes, their exit, and ending process trees by id.
//
// A child is only ever waited for by its own pid (never waitpid(-1)) and
// SIGCHLD keeps its default action, so every part of the process can own
// children of its own. A child is reaped under the same lock its killers
// take, so a signal meant for it can never reach a later process that merely
// got the same pid.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orv-platform/fd.hpp"
#include "orv-platform/fd_stream.hpp"
#include "orv-platform/io.hpp"

namespace orv::platform {

// Ignores SIGPIPE for the whole process (done once, however often called): a
// write to a pipe or socket whose reader has gone fails with EPIPE instead of
// ending the process. Children get the default action back before they run.
void ignore_sigpipe();

struct ExitStatus {
  // The exit status for a program that exited, 128 + the signal number for
  // one that a signal ended (as shells report it).
  std::uint32_t code = 0;
  bool success() const { return code == 0; }
};

namespace detail {
struct ReapState;
}

// Ends one child while another thread may be waiting for it. Killing a child
// that has already been reaped does nothing and succeeds.
class ProcessKiller {
 public:
  // SIGKILL to the child alone.
  IoResult<void> kill();
  // kill_process_tree() on the child: it, the group and session it leads and
  // every descendant.
  IoResult<void> kill_tree();
  // SIGKILL to every process in the session the child leads, it included,
  // and waits for their end (2 seconds at most); sessions that descendants
  // made of their own are left alone. Nothing once the child has been
  // reaped, when its id may name somebody else's session, nor after
  // kill_tree() or an earlier call ended everything in it. The looks
  // through /proc that find them are shared with the other sessions ending
  // meanwhile.
  IoResult<void> kill_session();

 private:
  friend class Process;
  explicit ProcessKiller(std::shared_ptr<detail::ReapState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ReapState> state_;
};

// One started child of this process. wait() and try_wait() may be called from
// several threads; all of them see the one exit status.
class Process {
 public:
  // Takes over a child this process has just started and nobody has reaped.
  static Process adopt(int pid);
  // The same for a child started in a session of its own (as spawn_in_pty
  // starts them): ending a process tree then costs less while it lives.
  static Process adopt_session_leader(int pid);

  std::uint32_t pid() const;
  // Blocks until the child ends, without holding the killers' lock meanwhile.
  IoResult<ExitStatus> wait();
  // Blocks like wait() but leaves the ended child unreaped: its id, and the
  // ids of the group and session it leads, stay its own until wait() or
  // try_wait() reaps it, so its killers can still name them.
  IoResult<ExitStatus> wait_ended();
  // The exit status when the child has ended, else nothing; never blocks.
  IoResult<std::optional<ExitStatus>> try_wait();
  // SIGKILL to the child alone; nothing when it was already reaped.
  IoResult<void> kill();
  ProcessKiller killer() const { return ProcessKiller(state_); }

 private:
  explicit Process(std::shared_ptr<detail::ReapState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ReapState> state_;
};

struct PipedChild {
  Process process;
  std::unique_ptr<FdWriter> input;   // the child's standard input
  std::unique_ptr<FdReader> output;  // the child's standard output
};

// Starts `program` (looked up in PATH when it has no "/") with `args`, its
// standard input and output piped to us and its standard error, folder and
// environment inherited. A program that cannot be started is reported here.
IoResult<PipedChild> spawn_piped(const std::string& program, std::span<const std::string> args);

// Ends `pid` with SIGKILL together with every member of the process group and
// the session it leads and every descendant found under /proc. The root and
// its group are stopped first, /proc is looked through once, everything found
// is stopped, and then its groups and it are killed, so that a process forked
// meanwhile goes with its group. Refuses (InvalidInput) 0, 1, negative ids,
// ids above INT_MAX, this process and this process's group, and never
// signals pid 1, this process or this process's group whatever the tree
// holds. NotFound when nothing of the tree exists. Returns once every process
// signalled has ended (a zombie has), or after 2 seconds at most.
IoResult<void> kill_process_tree(std::int64_t pid);

// Whether a process with this id exists (a zombie counts); ids that cannot
// name one process (0, negative, above INT_MAX) are not alive.
bool pid_alive(std::int64_t pid);

namespace detail {
// For tests of the ends of sessions (ProcessKiller::kill_session), whose
// looks through /proc are shared by the ends waiting when each begins: how
// many looks there have been; holding them back, so that every end that
// comes meanwhile waits, all of them for the first look after the hold
// ends; and how many ends wait for a look.
std::uint64_t session_end_looks();
void hold_session_end_looks(bool held);
std::size_t session_ends_waiting();

// Returns `fd` unchanged when it is above standard error, else a close-on-exec
// duplicate above it, so a child's dup2 onto 0, 1 and 2 cannot clobber it.
IoResult<UniqueFd> above_stdio(UniqueFd fd);
}  // namespace detail

}  // namespace orv::platform
