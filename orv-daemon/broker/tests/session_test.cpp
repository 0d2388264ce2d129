// Hosted sessions through the real socket and real programs: spawn, output
// fan-out to a controller and viewers, subscriptions, input, resize, kill and
// the end of a program.

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "orv-daemon/testing/broker_client.hpp"
#include "orv-daemon/testing/brokerd_process.hpp"
#include "orv-daemon/testing/proc_view.hpp"
#include "orv-daemon/broker/subscribe.hpp"
#include "orv-platform/process.hpp"
#include "orv-store/info.hpp"
#include "orv-store/perch.hpp"
#include "orv-store/tests/test_support.hpp"

namespace orv::daemon {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Prints a lot at once, then a marker, then waits to be killed.
constexpr std::string_view kFlood =
    "read go; yes 0123456789abcdefghijklmnopqrstuvwxyz | head -c 6000000; echo; echo FLOOD-DONE; exec sleep 600";

// Echoes each line it reads, with terminal echo off, so the output proves the
// program read its input.
constexpr std::string_view kEcho = "stty -echo; echo READY; while read -r l; do echo \"got:$l\"; done";

// A session that only sleeps, controlled by `by` on `c`.
std::uint64_t sleeper_controlled_by(Client& c, const std::string& by) {
  auto id = spawn(c, shell("exec sleep 600"));
  EXPECT_EQ(subscribe(c, subscribe_req(id, AttachIntent::Control, by)), SubscribeOutcome::controller());
  return id;
}

InputReq input(std::uint64_t id, std::string_view text, std::optional<std::uint64_t> op = std::nullopt,
               bool ack = true) {
  return InputReq{.session_id = id, .data_b64 = b64_encode(text), .op_id = op, .ack = ack};
}

TEST(Session, SpawnReadsOutputAndExitCode) {
  InProcessBroker b;
  Client c(b.name);
  auto id = spawn(c, shell("echo hi; exit 3"));
  ASSERT_EQ(id, 1u);
  // "exit" goes straight onto the connection and may overtake output still
  // queued for the controller: wait for both.
  OutputFollower out{id};
  std::optional<ExitEvent> exit;
  while (!exit || out.text.size() < 4) {
    auto env = c.next();
    ASSERT_TRUE(env);
    if (env->kind == kinds::exit) {
      exit = decode_or_fail<ExitEvent>(*env);
    } else {
      out.take(*env);
    }
  }
  EXPECT_EQ(*exit, (ExitEvent{id, 3}));
  EXPECT_EQ(out.text.substr(0, 4), "hi\r\n");
  EXPECT_FALSE(out.gap);
}

TEST(Session, ASpawnThatFailsUsesUpNoSessionId) {
  InProcessBroker b;
  Client c(b.name);
  ASSERT_TRUE(c.send(SpawnReq{.program = "/nonexistent/orv-no-such-program", .rows = 24, .cols = 80}));
  std::string msg = c.error_message();
  EXPECT_EQ(msg.rfind("spawn failed: failed to spawn a child under the pty: ", 0), 0u) << msg;
  EXPECT_EQ(spawn(c, shell("exit 0")), 1u);
}

TEST(Session, ProgramsThatEndAtOnceLeaveTheTable) {
  InProcessBroker b;
  Client c(b.name);
  for (int i = 0; i < 20; ++i) ASSERT_NE(spawn(c, shell("exit 0")), 0u);
  Client observer(b.name);
  EXPECT_TRUE(eventually([&] { return list_sessions(observer).empty(); })) << "ended sessions stay listed";
}

TEST(Session, RequestsForMissingSessionsAreRefused) {
  InProcessBroker b;
  Client c(b.name);
  ASSERT_TRUE(c.send(KillReq{.session_id = 5}));
  EXPECT_EQ(c.error_message(), "no such session 5");
  ASSERT_TRUE(c.send(ResizeReq{.session_id = 6, .rows = 1, .cols = 1}));
  EXPECT_EQ(c.error_message(), "no such session 6");
  ASSERT_TRUE(c.send(input(7, "x")));
  EXPECT_EQ(c.error_message(), "no such session 7");
  ASSERT_TRUE(c.send(subscribe_req(8, AttachIntent::Viewer)));
  EXPECT_EQ(c.error_message(), "no such session 8");
  // Unsubscribing from nothing is not an error.
  ASSERT_TRUE(c.send(UnsubscribeReq{.session_id = 9}));
  ASSERT_TRUE(c.send(kinds::sessions));
  EXPECT_EQ(c.next()->kind, kinds::sessions_reply);
}

TEST(Session, InputWithAnOperationIdIsAppliedOnce) {
  InProcessBroker b;
  Client c(b.name);
  auto id = spawn(c, shell(std::string(kEcho)));
  OutputFollower out{id};
  ASSERT_TRUE(out.until(c, "READY"));

  auto applied = [&](const InputReq& req) {
    EXPECT_TRUE(c.send(req));
    for (;;) {
      auto env = c.next();
      if (!env) return AppliedEvent{};
      if (env->kind == kinds::applied) return decode_or_fail<AppliedEvent>(*env);
      out.take(*env);
    }
  };
  auto first = applied(input(id, "one\n", 7));
  EXPECT_EQ(first, (AppliedEvent{id, 7, true}));
  auto again = applied(input(id, "one\n", 7));
  EXPECT_EQ(again, (AppliedEvent{id, 7, false}));
  // No reply without ack, nor without an operation id.
  ASSERT_TRUE(c.send(input(id, "two\n", 8, false)));
  ASSERT_TRUE(c.send(input(id, "three\n", std::nullopt, true)));
  ASSERT_TRUE(out.until(c, "got:three"));
  EXPECT_EQ(out.text.find("got:one"), out.text.rfind("got:one"));
  EXPECT_NE(out.text.find("got:two"), std::string::npos);
  for (auto& kind : out.other_kinds) EXPECT_NE(kind, kinds::applied);

  // The same operation id on another session is another key.
  auto other = spawn(c, shell(std::string(kEcho)));
  OutputFollower out2{other};
  ASSERT_TRUE(out2.until(c, "READY"));
  EXPECT_TRUE(c.send(input(other, "four\n", 7)));
  auto env = c.next_of(kinds::applied);
  ASSERT_TRUE(env);
  EXPECT_EQ(decode_or_fail<AppliedEvent>(*env), (AppliedEvent{other, 7, true}));
}

TEST(Session, AViewerThatNeverReadsIsEvictedWhileTheControllerGetsEverything) {
  InProcessBroker b;
  Client ctrl(b.name);
  // The flood comes in rounds, each let go by the controller once it has
  // read the last: a controller that falls a whole queue behind loses
  // chunks by design, and a busy machine must not make it do so here. The
  // viewer still gets megabytes it never reads.
  constexpr int kRounds = 24;
  auto id = spawn(ctrl, shell(fmt::format("read go; i=0; while [ $i -lt {} ]; do "
                                          "yes 0123456789abcdefghijklmnopqrstuvwxyz | head -c 262144; "
                                          "echo; echo ROUND-$i-DONE; read next; i=$((i+1)); done; "
                                          "echo FLOOD-DONE; exec sleep 600",
                                          kRounds)));
  Client viewer(b.name);
  ASSERT_TRUE(viewer.send(subscribe_req(id, AttachIntent::Viewer)));
  // Subscribed before any output: wait for the attach, then let the program go.
  ASSERT_TRUE(viewer_attached(*b.broker, id));
  ASSERT_TRUE(ctrl.send(input(id, "go\n")));

  OutputFollower out{id};
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(out.until(ctrl, fmt::format("ROUND-{}-DONE\r\n", round))) << "round " << round;
    ASSERT_TRUE(ctrl.send(input(id, "n\n")));
  }
  // The whole last line: the terminal may pass on its line end in a chunk
  // of its own, and the program writes nothing after it.
  ASSERT_TRUE(out.until(ctrl, "FLOOD-DONE\r\n"));
  EXPECT_FALSE(out.gap);
  EXPECT_EQ(out.next_seq.value_or(0), b.broker->sessions->lock()->at(id).state->lock()->log.next_seq());

  // The viewer now reads: the size, its queued output without a gap, then
  // the eviction notice and nothing more.
  OutputFollower seen{id};
  std::vector<std::string> kinds_seen;
  while (auto env = viewer.next()) {
    if (env->kind == kinds::subscribed) continue;  // written by another thread: anywhere
    kinds_seen.push_back(env->kind);
    seen.take(*env);
    if (env->kind == kinds::viewer_evicted) break;
  }
  ASSERT_FALSE(kinds_seen.empty());
  EXPECT_EQ(kinds_seen.front(), kinds::size);
  ASSERT_EQ(kinds_seen.back(), kinds::viewer_evicted);
  viewer.set_timeout(500ms);
  while (auto env = viewer.next()) EXPECT_EQ(env->kind, kinds::subscribed) << "after the eviction notice";
  EXPECT_FALSE(seen.gap);
  EXPECT_LT(seen.next_seq.value_or(0), out.next_seq.value_or(0));
  EXPECT_GE(kinds_seen.size(), VIEWER_QUEUE);
  ASSERT_TRUE(ctrl.send(KillReq{.session_id = id}));
}

TEST(Session, AControllerThatStopsReadingIsDetachedAfterFiveSeconds) {
  InProcessBroker b;
  Client stalled(b.name);
  auto id = spawn(stalled, shell("read go; yes 0123456789abcdefghijklmnopqrstuvwxyz | head -c 40000000; "
                                 "i=0; while [ $i -lt 200 ]; do echo tick $i; i=$((i+1)); sleep 0.1; done; "
                                 "exec sleep 600"));
  ASSERT_EQ(subscribe(stalled, subscribe_req(id, AttachIntent::Control, "alice")), SubscribeOutcome::controller());
  ASSERT_TRUE(stalled.send(input(id, "go\n")));
  const auto start = Clock::now();

  // From now on `stalled` reads nothing.
  Client observer(b.name);
  std::uint64_t last_resume = 0;
  std::optional<Clock::duration> detached_after;
  while (Clock::now() - start < 40s) {
    auto info = find_session(observer, id);
    ASSERT_TRUE(info);
    EXPECT_GE(info->resume_seq, last_resume) << "resume_seq went backwards";
    last_resume = info->resume_seq;
    if (!info->controller_by) {
      detached_after = Clock::now() - start;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(detached_after) << "the stalled controller was never detached";
  EXPECT_GE(*detached_after, 5s);
  auto info = find_session(observer, id);
  ASSERT_TRUE(info);
  EXPECT_GE(info->resume_seq, last_resume);

  // Resuming from the reported point replays what was lost and moves it on.
  Client again(b.name);
  ASSERT_EQ(subscribe(again, subscribe_req(id, AttachIntent::Control, "alice", info->resume_seq)),
            SubscribeOutcome::controller());
  EXPECT_TRUE(eventually([&] {
    for (int i = 0; i < 200 && again.next(); ++i) {
    }
    return find_session(observer, id)->resume_seq > info->resume_seq;
  }));
  ASSERT_TRUE(observer.send(KillReq{.session_id = id}));
}

TEST(Session, AttachRules) {
  InProcessBroker b;
  Client alice(b.name);
  auto id = spawn(alice, shell("exec sleep 600"));
  // A "subscribe" naming only the session asks for control; the spawner gave
  // no `by` either, so it is granted.
  ASSERT_TRUE(alice.send(
      kinds::subscribe, proto::json::parse_document(fmt::format(R"({{"session_id":{},"from_seq":0}})", id)).value()));
  auto plain = alice.next_of(kinds::subscribed);
  ASSERT_TRUE(plain);
  EXPECT_EQ(proto::json::to_compact(plain->payload), fmt::format(R"({{"session_id":{},"role":"controller"}})", id));

  ASSERT_EQ(subscribe(alice, subscribe_req(id, AttachIntent::Control, "alice")), SubscribeOutcome::controller());
  // The same `by` replaces the slot without a notice.
  ASSERT_EQ(subscribe(alice, subscribe_req(id, AttachIntent::Control, "alice")), SubscribeOutcome::controller());

  Client bob(b.name);
  EXPECT_EQ(subscribe(bob, subscribe_req(id, AttachIntent::Control, "bob")),
            SubscribeOutcome::busy_controlled("alice"));
  // Asking for control without a name next to a named controller makes a viewer.
  EXPECT_EQ(subscribe(bob, subscribe_req(id, AttachIntent::Control)), SubscribeOutcome::viewer());
  EXPECT_EQ(subscribe(bob, subscribe_req(id, AttachIntent::Take, "bob")), SubscribeOutcome::took_control());

  auto displaced = alice.next_of(kinds::displaced);
  ASSERT_TRUE(displaced);
  EXPECT_EQ(decode_or_fail<DisplacedEvent>(*displaced), (DisplacedEvent{id, "bob"}));
  auto info = find_session(alice, id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->controller_by, "bob");

  // Bob controls; his going away leaves the session without a controller.
  bob.close();
  EXPECT_TRUE(eventually([&] { return !find_session(alice, id)->controller_by; }));
  ASSERT_TRUE(alice.send(KillReq{.session_id = id}));
}

TEST(Session, TheThirtyThirdViewerIsRefused) {
  InProcessBroker b;
  Client c(b.name);
  auto id = sleeper_controlled_by(c, "alice");
  Client viewers(b.name);
  for (std::size_t i = 0; i < MAX_VIEWERS; ++i) {
    ASSERT_EQ(subscribe(viewers, subscribe_req(id, AttachIntent::Viewer)), SubscribeOutcome::viewer()) << i;
  }
  EXPECT_EQ(subscribe(viewers, subscribe_req(id, AttachIntent::Viewer)),
            SubscribeOutcome::busy_controlled(std::string(VIEWER_CAP_REACHED)));
  // The cap is for viewers who ask to be viewers.
  EXPECT_EQ(subscribe(viewers, subscribe_req(id, AttachIntent::Control)), SubscribeOutcome::viewer());
  ASSERT_TRUE(c.send(KillReq{.session_id = id}));
}

TEST(Session, ViewersReplayTheRingAfterTheSize) {
  InProcessBroker b;
  Client c(b.name);
  auto id = spawn(c, shell("printf 'a\\n'; sleep 0.2; printf 'b\\n'; sleep 0.2; printf 'c\\n'; exec sleep 600"));
  OutputFollower out{id};
  // The whole last line: its line end may come in a chunk of its own.
  ASSERT_TRUE(out.until(c, "c\r\n"));
  const std::uint64_t next = *out.next_seq;

  Client v(b.name);
  ASSERT_EQ(subscribe(v, subscribe_req(id, AttachIntent::Viewer, std::nullopt, 0)), SubscribeOutcome::viewer());
  // The replay may come before or after the reply; read it from the start,
  // until both are in, then make sure nothing follows.
  auto read_subscription = [](Client& viewer, std::size_t frames) {
    std::vector<Envelope> replay;
    bool replied = false;
    while (replay.size() < frames || !replied) {
      auto env = viewer.next();
      if (!env) break;
      if (env->kind == kinds::subscribed) {
        replied = true;
      } else {
        replay.push_back(*env);
      }
    }
    EXPECT_TRUE(replied);
    viewer.set_timeout(500ms);
    while (auto env = viewer.next()) replay.push_back(*env);
    return replay;
  };
  Client v2(b.name);
  ASSERT_TRUE(v2.send(subscribe_req(id, AttachIntent::Viewer, std::nullopt, 0)));
  auto replay = read_subscription(v2, next + 1);
  ASSERT_EQ(replay.size(), next + 1);
  EXPECT_EQ(decode_or_fail<SizeEvent>(replay[0]), (SizeEvent{id, 24, 80}));
  for (std::uint64_t i = 0; i < next; ++i) EXPECT_EQ(decode_or_fail<OutputEvent>(replay[i + 1]).seq, i);

  // From beyond the newest chunk: only the size.
  Client v3(b.name);
  ASSERT_TRUE(v3.send(subscribe_req(id, AttachIntent::Viewer, std::nullopt, next + 10)));
  auto only_size = read_subscription(v3, 1);
  ASSERT_EQ(only_size.size(), 1u);
  EXPECT_EQ(only_size[0].kind, kinds::size);
  ASSERT_TRUE(c.send(KillReq{.session_id = id}));
}

TEST(Session, ResizeIsTheControllersAndReachesTheViewers) {
  InProcessBroker b;
  Client c(b.name);
  auto id = spawn(c, shell(std::string(kEcho) + "; exec sleep 600"));
  OutputFollower out{id};
  ASSERT_TRUE(out.until(c, "READY"));
  Client v(b.name);
  ASSERT_TRUE(v.send(subscribe_req(id, AttachIntent::Viewer, std::nullopt, 1000)));
  // The viewer's writer starts before the reply is sent: "size" and
  // "subscribed" may come in either order.
  auto attached = v.take_first(kinds::size);
  ASSERT_TRUE(attached);
  EXPECT_EQ(decode_or_fail<SizeEvent>(*attached), (SizeEvent{id, 24, 80}));
  ASSERT_TRUE(v.take_first(kinds::subscribed));

  ASSERT_TRUE(v.send(ResizeReq{.session_id = id, .rows = 30, .cols = 100}));
  EXPECT_EQ(v.error_message(), RESIZE_CONTROLLER_ONLY);

  ASSERT_TRUE(c.send(ResizeReq{.session_id = id, .rows = 40, .cols = 120}));
  auto size = v.next_of(kinds::size);
  ASSERT_TRUE(size);
  EXPECT_EQ(decode_or_fail<SizeEvent>(*size), (SizeEvent{id, 40, 120}));
  // The program sees the new size.
  ASSERT_TRUE(c.send(input(id, "x\n")));
  ASSERT_TRUE(out.until(c, "got:x"));
  ASSERT_TRUE(c.send(KillReq{.session_id = id}));
}

TEST(Session, TheProgramSeesTheSizeItWasResizedTo) {
  InProcessBroker b;
  Client c(b.name);
  auto id = spawn(c, shell("read go; stty size; exec sleep 600"));
  ASSERT_TRUE(c.send(ResizeReq{.session_id = id, .rows = 33, .cols = 111}));
  ASSERT_TRUE(c.send(input(id, "go\n")));
  OutputFollower out{id};
  ASSERT_TRUE(out.until(c, "33 111"));
  ASSERT_TRUE(c.send(KillReq{.session_id = id}));
}

TEST(Session, KillEndsAProgramWhoseChildrenIgnoreTheHangUp) {
  InProcessBroker b;
  Client c(b.name);
  TempDir dir;
  auto pid_file = dir.path() / "child.pid";
  auto id = spawn(c, shell(fmt::format("trap '' HUP; (trap '' HUP; echo $$ > /dev/null; exec sleep 600) & "
                                       "echo $! > {}; echo STARTED; wait",
                                       pid_file.string())));
  OutputFollower out{id};
  ASSERT_TRUE(out.until(c, "STARTED"));
  std::int64_t child = 0;
  std::ifstream(pid_file) >> child;
  ASSERT_GT(child, 1);
  ASSERT_TRUE(platform::pid_alive(child));

  ASSERT_TRUE(c.send(KillReq{.session_id = id}));
  auto exit = c.next_of(kinds::exit);
  ASSERT_TRUE(exit);
  EXPECT_EQ(decode_or_fail<ExitEvent>(*exit).code, 128 + 9);
  EXPECT_TRUE(eventually([&] { return !platform::pid_alive(child); })) << "the child outlived the kill";
  EXPECT_TRUE(eventually([&] { return !find_session(c, id); }));
  ASSERT_TRUE(c.send(KillReq{.session_id = id}));
  EXPECT_EQ(c.error_message(), fmt::format("no such session {}", id));
}

// The program has ended, but a child that ignores the hang-up keeps its
// terminal open, so "exit" waits for the terminal's output. A kill then
// ends that child, as it would have while the program ran.
TEST(Session, AKillAfterTheProgramEndedEndsWhatStillHoldsItsTerminal) {
  InProcessBroker b;
  Client c(b.name);
  TempDir dir;
  const auto pid_file = dir.path() / "child.pid";
  // The child ignores the hang-up from birth: the end of the program sends
  // it one.
  ASSERT_TRUE(c.send(shell(fmt::format("trap '' HUP; sleep 100 & echo $! > {}; exit 7", pid_file.string()))));
  auto spawned = c.take_first(kinds::spawned, kinds::error);
  ASSERT_TRUE(spawned && spawned->kind == kinds::spawned);
  const Spawned started = decode_or_fail<Spawned>(*spawned);
  const std::uint64_t id = started.session_id;
  ASSERT_TRUE(eventually([&] { return !process_runs(started.pid.value()); })) << "the program never ended";
  std::int64_t child = 0;
  std::ifstream(pid_file) >> child;
  ASSERT_GT(child, 1);
  ASSERT_TRUE(process_runs(child));

  ASSERT_TRUE(c.send(KillReq{.session_id = id}));
  ASSERT_TRUE(c.send(kinds::sessions));
  // One connection's requests are handled in turn: once "sessions" is
  // answered, the kill has done its work. On a machine slow enough to let
  // the wait for the output run out first, the session is gone and the kill
  // is refused; the child must be gone all the same.
  std::optional<ExitEvent> exit;
  std::optional<std::string> refused;
  for (;;) {
    auto env = c.next_event();
    ASSERT_TRUE(env) << "no answer to \"sessions\"";
    if (env->kind == kinds::exit) exit = decode_or_fail<ExitEvent>(*env);
    if (env->kind == kinds::error) refused = env->payload.at("message").get<std::string>();
    if (env->kind == kinds::sessions_reply) break;
  }
  EXPECT_FALSE(process_runs(child)) << "the child outlived the kill";
  if (refused) {
    EXPECT_EQ(*refused, fmt::format("no such session {}", id));
  }
  if (!exit) {
    auto env = c.next_of(kinds::exit);
    ASSERT_TRUE(env);
    exit = decode_or_fail<ExitEvent>(*env);
  }
  // "exit" tells how the program ended; it had ended before the kill.
  EXPECT_EQ(*exit, (ExitEvent{id, 7}));
  EXPECT_FALSE(find_session(c, id));
}

// A program that ends leaves a child behind. The child is ended with the
// session when it is still in the session of the session's terminal; one
// that made a session of its own is not the broker's and runs on. Either
// way the broker lets go of everything it held for the session: its
// threads and descriptors are back to what they were before the spawn.
struct LeftBehind {
  const char* what;
  SpawnReq req;       // "{0}" in its script: the file the child's pid goes to
  std::string typed;  // once spawned, "{0}" again the file
  bool runs_on;
};

TEST(Session, AnEndedSessionLeavesNothingOfTheBrokersBehind) {
  const std::vector<LeftBehind> cases = {
      // Its own process group: the hang-up at the shell's end is not for it.
      {"a background job of an interactive shell",
       SpawnReq{.program = "bash", .args = {"--norc", "--noprofile", "-i"}, .rows = 24, .cols = 80},
       "while :; do sleep 1; done & echo $! > {0}\nexit\n", false},
      {"a child that ignores the hang-up and let go of the terminal",
       shell("trap '' HUP; sleep 600 </dev/null >/dev/null 2>&1 & echo $! > {0}; exit 0"), "", false},
      // The program ends once the child is in a session of its own.
      {"a child in a session of its own, holding the terminal",
       shell("setsid sh -c 'echo $$ > {0}; exec sleep 600' & until [ -s {0} ]; do sleep 0.01; done; exit 0"), "",
       true},
  };
  TempDir dir;
  const std::string name = unique_pipe_name();
  BrokerProcess broker(name, dir.path() / "effects.log", dir.path());
  ASSERT_TRUE(broker.wait_listening()) << broker.stderr_text();
  Client c(name);
  // Counted once the broker serves the connection: its thread and socket
  // are part of what it holds throughout.
  ASSERT_TRUE(c.send(kinds::sessions));
  ASSERT_TRUE(c.next_of(kinds::sessions_reply));
  const pid_t bpid = broker.pid();
  auto held = [&] { return std::pair(thread_count(bpid), open_descriptors(bpid)); };
  const auto before = held();
  // Every path of a session runs once first, for whatever is set up once
  // for good; the counts come back to where they were all the same.
  ASSERT_NE(spawn(c, shell("exit 0")), 0u);
  ASSERT_TRUE(c.next_of(kinds::exit));
  ASSERT_TRUE(eventually([&] { return held() == before; }))
      << "threads, descriptors: " << held().first << ", " << held().second << " after a plain session, "
      << before.first << ", " << before.second << " before";

  std::vector<std::int64_t> to_end;  // whatever runs on, ended when the test ends
  struct EndAtExit {
    std::vector<std::int64_t>& pids;
    ~EndAtExit() {
      for (auto p : pids) ::kill(static_cast<pid_t>(p), SIGKILL);
    }
  } end_at_exit{to_end};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const LeftBehind& k = cases[i];
    SCOPED_TRACE(k.what);
    const auto pid_file = dir.path() / fmt::format("child{}.pid", i);
    SpawnReq req = k.req;
    for (auto& a : req.args) a = fmt::format(fmt::runtime(a), pid_file.string());
    ASSERT_TRUE(c.send(req));
    auto spawned = c.take_first(kinds::spawned, kinds::error);
    ASSERT_TRUE(spawned && spawned->kind == kinds::spawned);
    const Spawned started = decode_or_fail<Spawned>(*spawned);
    if (!k.typed.empty()) {
      ASSERT_TRUE(c.send(input(started.session_id, fmt::format(fmt::runtime(k.typed), pid_file.string()))));
    }
    auto exit = c.next_of(kinds::exit);
    ASSERT_TRUE(exit);
    std::int64_t child = 0;
    std::ifstream(pid_file) >> child;
    ASSERT_GT(child, 1);
    to_end.push_back(child);
    // The program's session id is its pid; nothing runs in that session
    // once "exit" has been sent.
    const auto left = running_in_session(started.pid.value());
    to_end.insert(to_end.end(), left.begin(), left.end());
    EXPECT_TRUE(left.empty()) << left.size() << " process(es) left in the session, " << left.front();
    EXPECT_EQ(process_runs(child), k.runs_on);
    EXPECT_TRUE(eventually([&] { return held() == before; }))
        << "threads, descriptors: " << held().first << ", " << held().second << " after the session, "
        << before.first << ", " << before.second << " before";
  }
}

TEST(Session, AStuckSubscriberDoesNotKeepOthersFromHearingTheExit) {
  InProcessBroker b;
  // `stuck` watches a flood and never reads: its connection fills up and the
  // flood's writer blocks on it for good, holding the connection.
  Client flooder(b.name);
  auto flood = spawn(flooder, shell(std::string(kFlood)));
  Client stuck(b.name);
  ASSERT_TRUE(stuck.send(subscribe_req(flood, AttachIntent::Viewer)));
  Client owner(b.name);
  auto quiet = spawn(owner, shell("read x; exit 7"));
  ASSERT_TRUE(stuck.send(subscribe_req(quiet, AttachIntent::Viewer)));
  ASSERT_TRUE(viewer_attached(*b.broker, quiet));
  ASSERT_TRUE(flooder.send(input(flood, "go\n")));
  // `stuck`'s viewer of the flood is evicted once its queue is full, which
  // it only gets while its writer is blocked on the full connection; that
  // writer still has the whole queue to write there. (Not waiting for the
  // flood's last words at `flooder`: a controller that falls that far
  // behind loses chunks, by design.)
  ASSERT_TRUE(eventually(
      [&] { return b.broker->sessions->lock()->at(flood).state->lock()->viewers.empty(); }, 60s));

  // The quiet program ends; `stuck` is still its viewer, but the controller
  // hears "exit" and the session leaves the table all the same.
  ASSERT_TRUE(owner.send(input(quiet, "\n")));
  auto exit = owner.next_of(kinds::exit);
  ASSERT_TRUE(exit);
  EXPECT_EQ(decode_or_fail<ExitEvent>(*exit), (ExitEvent{quiet, 7}));
  EXPECT_TRUE(eventually([&] { return !find_session(owner, quiet); }))
      << "a stuck subscriber kept the session in the table";
  ASSERT_TRUE(owner.send(KillReq{.session_id = flood}));
}

// A client stops reading at "exit", as clients do: by then it has every
// byte the program wrote, however much was still on its way to it. This one
// reads nothing until the program has ended, so that most of the output is
// still queued for it then.
TEST(Session, ExitComesAfterAllTheOutput) {
  InProcessBroker b;
  std::string data(4 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  const auto file = b.dir.path() / "data";
  std::ofstream(file, std::ios::binary) << data;

  Client c(b.name);
  c.set_timeout(60s);
  // Raw: the bytes reach us as the program wrote them.
  const std::uint64_t id = spawn(c, shell(fmt::format("stty raw -echo; cat '{}'", file.string())));
  ASSERT_NE(id, 0u);
  Client other(b.name);
  ASSERT_TRUE(eventually([&] { return !find_session(other, id); }, 60s)) << "the program never ended";
  OutputFollower out{id};
  std::optional<Envelope> exit;
  while (auto env = c.next()) {
    if (env->kind == kinds::exit) {
      exit = std::move(env);
      break;
    }
    out.take(*env);
  }
  ASSERT_TRUE(exit) << "no exit after " << out.text.size() << " bytes";
  EXPECT_EQ(decode_or_fail<ExitEvent>(*exit).code, 0);
  EXPECT_FALSE(out.gap);
  EXPECT_EQ(out.text.size(), data.size()) << (data.size() - std::min(data.size(), out.text.size()))
                                          << " bytes came after \"exit\"";
  EXPECT_TRUE(out.text == data);
}

TEST(Session, UnsubscribeAndDisconnectReleaseTheController) {
  InProcessBroker b;
  Client c(b.name);
  auto id = sleeper_controlled_by(c, "alice");
  EXPECT_EQ(find_session(c, id)->controller_by, "alice");
  ASSERT_TRUE(c.send(UnsubscribeReq{.session_id = id}));
  EXPECT_EQ(find_session(c, id)->controller_by, std::nullopt);
  ASSERT_TRUE(c.send(KillReq{.session_id = id}));
}

TEST(Session, InfoJsonMirrorsControllerAndViewers) {
  TempDir home;
  store::testing::ScopedEnv env("ORV_HOME", home.path().string());
  const std::string endpoint = "alice/shells/mock-shell-0";
  auto folder = store::shell_dir(endpoint);
  std::filesystem::create_directories(folder);
  const std::string doc = R"({"id":"x","started":"0","pid":1,"session_id":"s","state":"idle"})";
  std::ofstream(folder / "info.json") << doc;

  InProcessBroker b;
  Client c(b.name);
  auto id = spawn(c, shell("exec sleep 600", endpoint));
  ASSERT_EQ(subscribe(c, subscribe_req(id, AttachIntent::Control, "alice")), SubscribeOutcome::controller());
  Client v(b.name);
  ASSERT_EQ(subscribe(v, subscribe_req(id, AttachIntent::Viewer)), SubscribeOutcome::viewer());
  auto info = store::read_info(folder);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->driven_by, "alice");
  EXPECT_EQ(info->viewer_count, 1u);
  ASSERT_TRUE(c.send(UnsubscribeReq{.session_id = id}));
  ASSERT_TRUE(c.send(kinds::sessions));
  ASSERT_TRUE(c.next_of(kinds::sessions_reply));
  EXPECT_EQ(store::read_info(folder)->driven_by, std::nullopt);
  ASSERT_TRUE(c.send(KillReq{.session_id = id}));

  // A label that could lead out of the data home mirrors nothing.
  auto outside = home.path() / "outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "info.json") << doc;
  auto id2 = spawn(c, shell("exec sleep 600", "../../outside"));
  ASSERT_EQ(subscribe(c, subscribe_req(id2, AttachIntent::Control, "mallory")), SubscribeOutcome::controller());
  EXPECT_EQ(store::read_info(outside)->driven_by, std::nullopt);
  ASSERT_TRUE(c.send(KillReq{.session_id = id2}));
}

TEST(Session, AnInputTheQueueRefusesIsNotApplied) {
  TempDir home;
  store::testing::ScopedEnv home_env("ORV_HOME", home.path().string());
  store::testing::ScopedEnv depth("ORV_INPUT_QUEUE_DEPTH", "2");
  const std::string endpoint = "bob/shells/stuck";
  auto folder = store::shell_dir(endpoint);
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "info.json") << R"({"id":"x","started":"0","pid":1,"session_id":"s","state":"idle"})";

  InProcessBroker b;
  Client c(b.name);
  // A program that never reads: the terminal's input fills, the input writer
  // blocks, and the queue of 2 fills behind it. Its terminal leaves line
  // mode first: there the blocks would make one line too long to take.
  auto id = spawn(c, shell("stty raw -echo; echo READY; exec sleep 600", endpoint));
  OutputFollower out{id};
  ASSERT_TRUE(out.until(c, "READY"));
  const std::string block(4000, 'x');
  std::optional<std::uint64_t> refused_op;
  for (std::uint64_t op = 1; op < 200 && !refused_op; ++op) {
    ASSERT_TRUE(c.send(input(id, block, op)));
    auto env = c.next_event();
    ASSERT_TRUE(env);
    if (env->kind == kinds::error) {
      EXPECT_EQ(env->payload.at("message"), "input enqueue failed: input queue is full");
      refused_op = op;
    } else {
      ASSERT_EQ(env->kind, kinds::applied);
    }
  }
  ASSERT_TRUE(refused_op);
  EXPECT_EQ(store::read_info(folder)->input_backpressure, true);
  // Still not applied: the repeat runs the effect again rather than being
  // answered as done. The writer may have taken a chunk meanwhile, so the
  // repeat is either refused again or applied now, never "already applied".
  ASSERT_TRUE(c.send(input(id, block, *refused_op)));
  auto env = c.next_event();
  ASSERT_TRUE(env);
  if (env->kind == kinds::error) {
    EXPECT_EQ(env->payload.at("message"), "input enqueue failed: input queue is full");
  } else {
    ASSERT_EQ(env->kind, kinds::applied);
    EXPECT_EQ(decode_or_fail<AppliedEvent>(*env).applied_now, true);
  }
  ASSERT_TRUE(c.send(KillReq{.session_id = id}));
}

// A terminal in line mode keeps at most 4095 bytes of a line; input that it
// would cut is refused rather than applied, while a program that reads in
// raw mode takes lines of any length.
TEST(Session, LinesTooLongForALineModeTerminalAreRefused) {
  struct Case {
    std::string_view name;
    std::string_view mode;
    std::size_t line;
    bool applied;
  };
  const Case cases[] = {
      {"line mode, longest line kept", "-echo", 4095, true},
      {"line mode, one byte more", "-echo", 4096, false},
      {"line mode, a signed frame of 5000 bytes", "-echo", 5000, false},
      {"raw mode", "raw -echo", 5000, true},
  };
  InProcessBroker b;
  Client c(b.name);
  std::uint64_t op = 1;
  for (const Case& t : cases) {
    // Reads one line (raw mode: one line feed) and says how long it was.
    auto id = spawn(c, shell(fmt::format("stty {}; echo READY; IFS= read -r l; echo \"len:${{#l}}.\"; "
                                         "exec sleep 600",
                                         t.mode)));
    OutputFollower out{id};
    ASSERT_TRUE(out.until(c, "READY")) << t.name;
    const std::string line = std::string(t.line, 'x') + "\n";
    ASSERT_TRUE(c.send(input(id, line, op++))) << t.name;
    auto env = c.take_first(kinds::applied, kinds::error);
    ASSERT_TRUE(env) << t.name;
    if (t.applied) {
      EXPECT_EQ(env->kind, kinds::applied) << t.name;
      EXPECT_TRUE(out.until(c, fmt::format("len:{}.", t.line))) << t.name;
    } else {
      ASSERT_EQ(env->kind, kinds::error) << t.name;
      EXPECT_EQ(env->payload.at("message"),
                fmt::format("input refused: a line of {} bytes is longer than the 4095 bytes the terminal keeps in "
                            "line mode; the program must read its input in raw mode to take it",
                            t.line))
          << t.name;
    }
    ASSERT_TRUE(c.send(KillReq{.session_id = id}));
    ASSERT_TRUE(c.next_of(kinds::exit)) << t.name;
  }
}

// A line given to a terminal in line mode in several inputs is counted as
// one: the input that would take it past 4095 bytes is refused, however the
// line was cut up, and a line end or raw mode starts the count afresh.
TEST(Session, LineModeLinesAreCountedAcrossInputs) {
  struct Step {
    std::size_t bytes;
    bool ends_line;
    std::size_t refused_line;  // 0: applied
  };
  struct Case {
    std::string_view name;
    std::string_view mode;
    std::vector<Step> steps;
    std::vector<std::size_t> lines_read;
  };
  std::vector<Step> pieces(4, Step{1000, false, 0});
  pieces.insert(pieces.end(), 8, Step{1000, false, 5000});
  pieces.push_back({0, true, 0});
  const Case cases[] = {
      {"twelve pieces of 1000 bytes, then the line end", "-echo", pieces, {4000}},
      {"a line of 5000 bytes in two halves", "-echo", {{2500, false, 0}, {2500, true, 5000}, {0, true, 0}}, {2500}},
      {"a line end starts the count afresh",
       "-echo",
       {{3000, true, 0}, {3000, false, 0}, {1095, false, 0}, {1, true, 4096}, {0, true, 0}},
       {3000, 4095}},
      {"raw mode", "raw -echo", {{2500, false, 0}, {2500, true, 0}}, {5000}},
  };
  InProcessBroker b;
  Client c(b.name);
  std::uint64_t op = 1;
  for (const Case& t : cases) {
    // Says how long each line it reads is (raw mode: up to a line feed).
    auto id = spawn(c, shell(fmt::format("stty {}; echo READY; while IFS= read -r l; do echo \"len:${{#l}}.\"; done",
                                         t.mode)));
    OutputFollower out{id};
    ASSERT_TRUE(out.until(c, "READY")) << t.name;
    for (std::size_t i = 0; i < t.steps.size(); ++i) {
      const Step& step = t.steps[i];
      const std::string data = std::string(step.bytes, 'x') + (step.ends_line ? "\n" : "");
      ASSERT_TRUE(c.send(input(id, data, op++))) << t.name;
      auto env = c.take_first(kinds::applied, kinds::error);
      ASSERT_TRUE(env) << t.name << " step " << i;
      if (step.refused_line == 0) {
        EXPECT_EQ(env->kind, kinds::applied) << t.name << " step " << i;
      } else {
        ASSERT_EQ(env->kind, kinds::error) << t.name << " step " << i;
        EXPECT_EQ(env->payload.at("message"),
                  fmt::format("input refused: a line of {} bytes is longer than the 4095 bytes the terminal keeps "
                              "in line mode; the program must read its input in raw mode to take it",
                              step.refused_line))
            << t.name << " step " << i;
      }
    }
    std::string expected;
    for (std::size_t line : t.lines_read) expected += fmt::format("len:{}.", line);
    EXPECT_TRUE(out.until(c, fmt::format("len:{}.", t.lines_read.back()))) << t.name;
    std::string seen;
    for (std::size_t at = out.text.find("len:"); at != std::string::npos; at = out.text.find("len:", at + 1)) {
      seen += out.text.substr(at, out.text.find('.', at) + 1 - at);
    }
    EXPECT_EQ(seen, expected) << t.name;
    ASSERT_TRUE(c.send(KillReq{.session_id = id}));
    ASSERT_TRUE(c.next_of(kinds::exit)) << t.name;
  }
}

TEST(BrokerProgram, AlwaysWrittenTraceLines) {
  TempDir dir;
  std::string name = unique_pipe_name();
  BrokerProcess broker(name, dir.path() / "effects.log", dir.path());
  ASSERT_TRUE(broker.wait_listening());
  {
    Client c(name);
    auto id = spawn(c, shell("stty -echo; read x; printf abc; exec sleep 600"));
    ASSERT_EQ(id, 1u);
    ASSERT_TRUE(c.send(input(id, "go\n", 1)));
    OutputFollower out{id};
    ASSERT_TRUE(out.until(c, "abc"));
    ASSERT_TRUE(c.send(UnsubscribeReq{.session_id = 42}));
    ASSERT_TRUE(c.send(KillReq{.session_id = id}));
    ASSERT_TRUE(c.next_of(kinds::exit));
  }
  broker.kill();
  std::string err = broker.stderr_text();
  EXPECT_NE(err.find("WEDGE_TRACE: dispatch_input: 3 bytes → buffered_in_floor=false (false = passes straight to "
                     "write_input)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("WEDGE_TRACE: input_writer: write_input 3 bytes to PTY\n"), std::string::npos) << err;
  EXPECT_NE(err.find("WEDGE_TRACE: OutputLog::append: session=1 seq=0 len="), std::string::npos) << err;
  EXPECT_NE(err.find("(PTY output reaching the ring)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("DBG unsubscribe: no session 42\n"), std::string::npos) << err;
  // The optional lines stay off without the switch.
  EXPECT_EQ(err.find("WEDGE_TRACE conn_"), std::string::npos) << err;
}

// A flood's lines are written a run at a time; each chunk still has its
// line, whole and in order, and the lengths add up to the output.
TEST(BrokerProgram, EveryChunkHasItsTraceLineInOrder) {
  TempDir dir;
  std::string name = unique_pipe_name();
  BrokerProcess broker(name, dir.path() / "effects.log", dir.path());
  ASSERT_TRUE(broker.wait_listening());
  Client c(name);
  c.set_timeout(30s);
  auto id = spawn(c, shell("stty -echo; read x; head -c 300000 /dev/zero | tr '\\0' x; echo end-of-flood; "
                           "exec sleep 600"));
  ASSERT_EQ(id, 1u);
  ASSERT_TRUE(c.send(input(id, "go\n", 1)));
  OutputFollower out{id};
  ASSERT_TRUE(out.until(c, "end-of-flood\r\n"));
  ASSERT_FALSE(out.gap);
  const std::uint64_t last_seq = *out.next_seq - 1;

  const std::string last_line = fmt::format("WEDGE_TRACE: OutputLog::append: session=1 seq={} len=", last_seq);
  std::string err;
  const auto deadline = Clock::now() + 30s;
  while ((err = broker.stderr_text()).find(last_line) == std::string::npos && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(c.send(KillReq{.session_id = id}));
  ASSERT_TRUE(c.next_of(kinds::exit));

  std::uint64_t next = 0;
  std::size_t bytes = 0;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("WEDGE_TRACE: OutputLog::append: ")) continue;
    unsigned long long session = 0, seq = 0, len = 0;
    int end = 0;
    ASSERT_EQ(std::sscanf(line.c_str(),
                          "WEDGE_TRACE: OutputLog::append: session=%llu seq=%llu len=%llu (PTY output reaching "
                          "the ring)%n",
                          &session, &seq, &len, &end),
              3)
        << line;
    EXPECT_EQ(static_cast<std::size_t>(end), line.size()) << line;
    EXPECT_EQ(session, 1u);
    ASSERT_EQ(seq, next) << line;
    ++next;
    bytes += len;
  }
  EXPECT_EQ(next, last_seq + 1);
  EXPECT_EQ(bytes, out.text.size());
}

}  // namespace
}  // namespace orv::daemon
