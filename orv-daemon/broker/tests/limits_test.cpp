// A broker under real resource limits, hostile clients and an unlucky
// environment: it keeps serving the clients it has and the sessions it
// hosts.

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "orv-daemon/testing/broker_client.hpp"
#include "orv-daemon/broker/hosted.hpp"
#include "orv-daemon/broker/subscribe.hpp"
#include "orv-daemon/testing/brokerd_process.hpp"
#include "orv-daemon/testing/proc_view.hpp"
#include "orv-daemon/testing/thread_refusal.hpp"
#include "orv-platform/process.hpp"
#include "orv-platform/thread.hpp"

namespace orv::daemon {
namespace {

using namespace testing;

// Echoes each line it reads, with terminal echo off.
constexpr std::string_view kEchoLines = "stty -echo; echo READY; while read -r l; do echo \"got:$l\"; done";

// A "VmSize:" or "VmRSS:" figure of a process, in bytes.
std::uint64_t vm_bytes(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
  }
  return 0;
}

// Sets the soft limit of `resource` of another process and gives the old one
// back on destruction.
class SoftLimit {
 public:
  SoftLimit(pid_t pid, int resource, rlim_t soft) : pid_(pid), resource_(resource) {
    rlimit next{};
    ok_ = ::prlimit(pid_, static_cast<__rlimit_resource>(resource_), nullptr, &old_) == 0;
    next = old_;
    next.rlim_cur = soft;
    ok_ = ok_ && ::prlimit(pid_, static_cast<__rlimit_resource>(resource_), &next, nullptr) == 0;
  }
  ~SoftLimit() { lift(); }
  void lift() {
    if (ok_) ::prlimit(pid_, static_cast<__rlimit_resource>(resource_), &old_, nullptr);
    ok_ = false;
  }
  bool ok() const { return ok_; }

 private:
  pid_t pid_;
  int resource_;
  rlimit old_{};
  bool ok_ = false;
};

struct ServedBroker {
  TempDir dir;
  std::string name = unique_pipe_name();
  BrokerProcess process{name, dir.path() / "effects.log", dir.path()};
  std::unique_ptr<Client> keeper;
  std::uint64_t session = 0;

  // A broker with one client that hosts one session, whose paths have all
  // run once before any limit is set (a sanitizer's first look at a type
  // may need a descriptor of its own).
  void start() {
    ASSERT_TRUE(process.wait_listening()) << process.stderr_text();
    keeper = std::make_unique<Client>(name);
    session = spawn(*keeper, shell("echo ready; exec sleep 600"));
    ASSERT_NE(session, 0u);
    OutputFollower out(session);
    ASSERT_TRUE(out.until(*keeper, "ready"));
    ASSERT_TRUE(still_serving());
  }

  // The keeper is still served and the session still hosted.
  bool still_serving() { return process.running() && find_session(*keeper, session).has_value(); }
};

// Whether a fresh client gets an answer; false when the broker closes it.
bool answered(std::string_view name) {
  try {
    Client c(name);
    return c.send(kinds::sessions) && c.next().has_value();
  } catch (const std::exception&) {
    return false;
  }
}

TEST(BrokerLimits, AConnectionWhoseThreadCannotStartIsClosedAlone) {
  ServedBroker b;
  ASSERT_NO_FATAL_FAILURE(b.start());
  // Room for small mappings, none for another thread's stack. Stacks of
  // ended threads may be reused, so several connections are tried.
  const pid_t pid = b.process.pid();
  SoftLimit limit(pid, RLIMIT_AS, vm_bytes(pid, "VmSize:") + 2 * 1024 * 1024);
  ASSERT_TRUE(limit.ok());
  int refused = 0;
  for (int i = 0; i < 64 && refused < 3; ++i) {
    if (!answered(b.name)) ++refused;
    ASSERT_TRUE(b.process.running()) << b.process.stderr_text();
  }
  EXPECT_GT(refused, 0) << "the limit never kept a thread from starting";
  EXPECT_TRUE(b.still_serving()) << b.process.stderr_text();
  limit.lift();
  EXPECT_TRUE(answered(b.name));
  EXPECT_NE(b.process.stderr_text().find("its thread could not start"), std::string::npos);
}

// Every request that starts a thread, with that thread refused: the request
// is answered with an error (a connection is closed), the program a spawn
// started is ended, and everyone else, the requester included, is served on.
TEST(BrokerLimits, AThreadThatCannotStartFailsOnlyItsRequest) {
  enum class Ask { Connect, Spawn, View, TakeControl };
  struct Case {
    std::string_view what;
    std::string_view thread;
    Ask ask;
    std::string_view error;  // the start of the error the requester gets
  };
  const Case cases[] = {
      {"a connection", "control-connection", Ask::Connect, ""},
      {"a spawn's controller", "subscriber-writer", Ask::Spawn, SPAWN_THREAD_FAILED},
      {"a spawn's exit watcher", "exit-watcher", Ask::Spawn, SPAWN_THREAD_FAILED},
      {"a spawn's output reader", "pty output reader", Ask::Spawn, SPAWN_THREAD_FAILED},
      {"a spawn's input writer", "input-writer", Ask::Spawn, SPAWN_THREAD_FAILED},
      {"a viewer", "subscriber-writer", Ask::View, SUBSCRIBER_THREAD_FAILED},
      {"a controller taking over", "subscriber-writer", Ask::TakeControl, SUBSCRIBER_THREAD_FAILED},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    InProcessBroker b;
    Client keeper(b.name);
    const std::uint64_t kept = spawn(keeper, shell(std::string(kEchoLines)));
    ASSERT_NE(kept, 0u);
    OutputFollower kept_out(kept);
    ASSERT_TRUE(kept_out.until(keeper, "READY"));
    Client asker(b.name);
    ASSERT_EQ(list_sessions(asker).size(), 1u);
    const auto pid_file = b.dir.path() / "refused.pid";
    {
      RefuseThreadStart refuse{std::string(t.thread)};
      switch (t.ask) {
        case Ask::Connect:
          // Closed at once: even the hello may fail.
          EXPECT_FALSE(answered(b.name));
          break;
        case Ask::Spawn:
          ASSERT_TRUE(asker.send(shell(fmt::format("echo $$ > '{}'; exec sleep 600", pid_file.string()))));
          EXPECT_TRUE(asker.error_message().starts_with(t.error));
          break;
        case Ask::View:
          ASSERT_TRUE(asker.send(SubscribeReq{.session_id = kept, .from_seq = 0, .intent = AttachIntent::Viewer}));
          EXPECT_TRUE(asker.error_message().starts_with(t.error));
          break;
        case Ask::TakeControl:
          ASSERT_TRUE(asker.send(SubscribeReq{
              .session_id = kept, .from_seq = 0, .intent = AttachIntent::Take, .by = std::string("asker")}));
          EXPECT_TRUE(asker.error_message().starts_with(t.error));
          break;
      }
      EXPECT_TRUE(refuse.refused());
    }
    // The requester and everyone else are served on; the spawn that failed
    // left no session and no program behind.
    for (Client* c : {&asker, &keeper}) {
      auto listed = list_sessions(*c);
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(listed[0].session_id, kept);
      EXPECT_FALSE(listed[0].controller_by.has_value());
    }
    // Killed before it wrote its pid, or gone since.
    long refused_pid = 0;
    std::ifstream(pid_file) >> refused_pid;
    if (refused_pid > 0) {
      EXPECT_TRUE(eventually([&] { return !platform::pid_alive(refused_pid); })) << "the failed spawn's program runs on";
    }
    // The keeper still controls its session and hears its output.
    ASSERT_TRUE(keeper.send(InputReq{.session_id = kept, .data_b64 = b64_encode("one\n")}));
    EXPECT_TRUE(kept_out.until(keeper, "got:one"));
    // Spawn and subscribe work for the requester.
    const std::uint64_t fresh = spawn(asker, shell("echo FRESH; exec sleep 600"));
    ASSERT_NE(fresh, 0u);
    OutputFollower fresh_out(fresh);
    EXPECT_TRUE(fresh_out.until(asker, "FRESH"));
    Client viewer(b.name);
    ASSERT_TRUE(viewer.send(SubscribeReq{.session_id = fresh, .from_seq = 0, .intent = AttachIntent::Viewer}));
    ASSERT_TRUE(viewer.take_first(kinds::subscribed));
    OutputFollower viewed(fresh);
    EXPECT_TRUE(viewed.until(viewer, "FRESH"));
    ASSERT_TRUE(asker.send(KillReq{.session_id = fresh}));
    ASSERT_TRUE(keeper.send(KillReq{.session_id = kept}));
    EXPECT_TRUE(asker.next_of(kinds::exit));
    EXPECT_TRUE(keeper.next_of(kinds::exit));
  }
}

// The children of this process whose command name is `comm`, ended or not.
std::vector<pid_t> children_named(std::string_view comm) {
  std::vector<pid_t> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    std::getline(std::ifstream(e.path() / "stat"), stat);
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) != 1) continue;
    if (ppid == ::getpid() && stat.substr(open + 1, close - open - 1) == comm) found.push_back(std::stoi(name));
  }
  return found;
}

// A spawn whose translation program's threads cannot all start runs without
// injection, and leaves no translation program behind.
TEST(BrokerLimits, ATranslationThreadThatCannotStartLeavesNoProgram) {
  TempDir scripts;
  const auto translator = scripts.path() / "translator";
  std::ofstream(translator) << "#!/bin/sh\nsleep 600\n";
  std::filesystem::permissions(translator, std::filesystem::perms::owner_all);
  for (std::string_view thread : {"inject-worker", "translation-reader", "translation-writer"}) {
    SCOPED_TRACE(thread);
    InProcessBroker b;
    Client c(b.name);
    auto req = shell("echo READY; exec sleep 600", "peer/shells/1");
    req.translation_binary = translator.string();
    std::uint64_t id = 0;
    {
      RefuseThreadStart refuse{std::string(thread)};
      id = spawn(c, req);
      EXPECT_TRUE(refuse.refused());
    }
    ASSERT_NE(id, 0u);
    // Started and not collected, or started and still running: either way
    // a child of this process by that name.
    EXPECT_EQ(children_named("translator"), std::vector<pid_t>{});
    OutputFollower out(id);
    EXPECT_TRUE(out.until(c, "READY"));
    ASSERT_TRUE(c.send(KillReq{.session_id = id}));
    EXPECT_TRUE(c.next_of(kinds::exit));
    for (pid_t left : children_named("translator")) {
      ::kill(left, SIGKILL);
      ::waitpid(left, nullptr, 0);
    }
  }
}

TEST(BrokerLimits, RunningOutOfDescriptorsWaitsInsteadOfEnding) {
  ServedBroker b;
  ASSERT_NO_FATAL_FAILURE(b.start());
  const pid_t pid = b.process.pid();
  SoftLimit limit(pid, RLIMIT_NOFILE, open_descriptors(pid) + 2);
  ASSERT_TRUE(limit.ok());
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 8; ++i) waiting.push_back(std::make_unique<Client>(b.name));
  ASSERT_TRUE(eventually([&] {
    return !b.process.running() || b.process.stderr_text().find("Too many open files") != std::string::npos;
  }));
  EXPECT_TRUE(b.still_serving()) << b.process.stderr_text();
  // Said once, however often it was retried.
  std::string err = b.process.stderr_text();
  EXPECT_EQ(err.find("accept failed"), err.rfind("accept failed")) << err;

  // Once descriptors are free again, the clients that waited are served.
  limit.lift();
  for (auto& c : waiting) {
    ASSERT_TRUE(c->send(kinds::sessions));
    auto reply = c->next();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->kind, kinds::sessions_reply);
  }
}

TEST(BrokerLimits, AnnouncedFrameLengthsTakeNoMemoryBeforeTheBytesCome) {
  ServedBroker b;
  ASSERT_NO_FATAL_FAILURE(b.start());
  const pid_t pid = b.process.pid();
  const std::uint64_t before = vm_bytes(pid, "VmRSS:");
  // Each client announces the largest frame there may be and sends one byte
  // of it.
  const std::string header{'\x01', '\x00', '\x00', '\x00', '{'};
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<Client>(b.name));
    ASSERT_TRUE(clients.back()->send_raw(header));
  }
  // A round trip after the last accept: every connection's thread runs.
  ASSERT_TRUE(answered(b.name));
  // Growing by the announced lengths would take 1.6 GB; give the threads
  // time to read their headers while watching.
  constexpr std::uint64_t kBound = 300ull * 1024 * 1024;
  std::uint64_t peak = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until && peak < before + kBound) {
    peak = std::max(peak, vm_bytes(pid, "VmRSS:"));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(peak, before + kBound) << "from " << before << " to " << peak;
  EXPECT_TRUE(b.still_serving());
}


// A client whose replies pile up unread until its connection's writes block:
// anything else written to it waits as well.
void stop_reading_while_asking(Client& c) {
  std::string frames;
  const std::string body = R"({"protocol_version":1,"kind":"sessions","payload":null})";
  for (int i = 0; i < 6000; ++i) {
    const auto len = static_cast<std::uint32_t>(body.size());
    frames += {char(len >> 24), char(len >> 16), char(len >> 8), char(len)};
    frames += body;
  }
  std::string_view rest = frames;
  while (!rest.empty()) {
    ssize_t n = ::send(c.stream().native_handle(), rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Whether a thread of this process sleeps in the kernel function `where`
// (a write waiting for room in a socket, say).
bool some_thread_of_ours_waits_in(std::string_view where) {
  for (auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "wchan");
    std::string name;
    if (std::getline(in, name) && name == where) return true;
  }
  return false;
}

TEST(BrokerExit, ASessionIsGoneOnceItsExitIsHeard) {
  InProcessBroker b;
  Client controller(b.name);
  const std::uint64_t id = spawn(controller, shell("read line; exit 3"));
  ASSERT_NE(id, 0u);
  // A viewer that stops reading holds up its own "exit" notice.
  Client viewer(b.name);
  ASSERT_TRUE(viewer.send(SubscribeReq{.session_id = id, .from_seq = 0, .intent = AttachIntent::Viewer}));
  ASSERT_TRUE(viewer.next_of(kinds::subscribed));
  stop_reading_while_asking(viewer);
  ASSERT_TRUE(eventually([] { return some_thread_of_ours_waits_in("sock_alloc_send_pskb"); }))
      << "the viewer's connection never blocked";

  ASSERT_TRUE(controller.send(InputReq{.session_id = id, .data_b64 = b64_encode("go\n")}));
  ASSERT_TRUE(controller.next_of(kinds::exit));
  EXPECT_FALSE(find_session(controller, id).has_value());
  // Input for it is refused, not taken for a program that is gone.
  ASSERT_TRUE(controller.send(
      InputReq{.session_id = id, .data_b64 = b64_encode("late\n"), .op_id = 7}));
  auto answer = controller.next_event();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->kind, kinds::error);
}

TEST(BrokerMirror, NoDataHomeSkipsTheMirrorAndTheSpawnIsAnswered) {
  TempDir dir;
  std::string name = unique_pipe_name();
  BrokerProcess broker(name, dir.path() / "effects.log", dir.path(),
                       {"ORV_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME", "HOME"});
  ASSERT_TRUE(broker.wait_listening()) << broker.stderr_text();
  Client c(name);
  for (std::string label : {"alice/shells/one", "alice/shells/two"}) {
    EXPECT_NE(spawn(c, shell("exec sleep 600", label)), 0u) << label;
  }
  EXPECT_EQ(list_sessions(c).size(), 2u);
  std::string err = broker.stderr_text();
  EXPECT_NE(err.find("status mirror skipped"), std::string::npos) << err;
  EXPECT_EQ(err.find("status mirror skipped"), err.rfind("status mirror skipped")) << err;
}

TEST(BrokerDiagnostics, AStandardErrorNobodyDrainsStallsNoSession) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  platform::UniqueFd err_read(fds[0]);
  platform::UniqueFd err_write(fds[1]);
  ::fcntl(err_write.get(), F_SETPIPE_SZ, 8192);  // full after a hundred lines or so
  TempDir dir;
  std::string name = unique_pipe_name();
  BrokerProcess broker(name, dir.path() / "effects.log", dir.path(), {}, {}, err_write.get());
  err_write.reset();
  ASSERT_TRUE(broker.wait_listening());

  // Every chunk of output has its diagnostic line, far more than the pipe
  // holds.
  Client c(name);
  c.set_timeout(30s);
  const std::uint64_t id = spawn(c, shell("head -c 1000000 /dev/zero | tr '\\0' x; echo; echo end-of-flood; "
                                          "while read line; do echo \"got $line\"; done"));
  ASSERT_NE(id, 0u);
  OutputFollower out(id);
  ASSERT_TRUE(out.until(c, "end-of-flood")) << "output stopped";
  EXPECT_TRUE(find_session(c, id).has_value());
  ASSERT_TRUE(c.send(InputReq{.session_id = id, .data_b64 = b64_encode("one\n"), .op_id = 1}));
  // The shell's answer may come before "applied": it stays to be read.
  auto applied = c.take_first(kinds::applied, kinds::error);
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->kind, kinds::applied);
  ASSERT_TRUE(out.until(c, "got one"));

  // Once standard error is read again, the loss is said once, and lines
  // come again.
  std::string text;
  auto drain = [&] {
    char buf[65536];
    pollfd p{err_read.get(), POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
      ssize_t n = ::read(err_read.get(), buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  };
  drain();
  ASSERT_TRUE(c.send(InputReq{.session_id = id, .data_b64 = b64_encode("two\n")}));
  ASSERT_TRUE(out.until(c, "got two"));
  // Lines the broker wrote between the drain and the input may have filled
  // the pipe again: more input now and then gives more lines to look for.
  int polls = 0;
  ASSERT_TRUE(eventually([&] {
    drain();
    if (text.find("line(s) dropped while standard error was full") != std::string::npos &&
        text.find("input_writer: write_input 4 bytes") != std::string::npos) {
      return true;
    }
    if (++polls % 50 == 0) (void)c.send(InputReq{.session_id = id, .data_b64 = b64_encode("two\n")});
    return false;
  }, 30s)) << text;
  const auto note = text.find("line(s) dropped while standard error was full");
  EXPECT_EQ(note, text.rfind("line(s) dropped while standard error was full"));
}

}  // namespace
}  // namespace orv::daemon
