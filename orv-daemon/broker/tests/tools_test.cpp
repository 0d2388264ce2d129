// The programs a user runs: orv-brokerd stopped by a signal, and the orv-ctl
// client against a broker, each as a real process.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include "orv-daemon/testing/broker_client.hpp"
#include "orv-daemon/testing/brokerd_process.hpp"
#include "orv-daemon/testing/net_support.hpp"
#include "orv-daemon/testing/proc_view.hpp"
#include "orv-daemon/testing/reference_doc.hpp"
#include "orv-platform/local_socket.hpp"
#include "orv-platform/process.hpp"

namespace orv::daemon {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', at)) {
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// ---------------------------------------------------------------------------
// orv-brokerd

struct StopSignal {
  int signal;
  const char* name;
};

class BrokerdStops : public ::testing::TestWithParam<StopSignal> {};

TEST_P(BrokerdStops, EndsItsProgramsRemovesSocketAndDiscoveryEntryAndExitsZero) {
  TempDir dir;
  const std::string name = unique_pipe_name();
  const fs::path socket = platform::local_socket_path(name).value();
  const fs::path discovery = dir.path() / "discovery";
  BrokerProcess broker(name, dir.path() / "effects.log", dir.path(), net_daemon_env(dir.path() / "home", discovery),
                       net_on_loopback_args());
  ASSERT_TRUE(broker.wait_listening()) << broker.stderr_text();
  // It says where the socket is, not only its name.
  EXPECT_EQ(broker.stdout_text(), "listening on " + socket.string() + "\n");

  // Programs that ignore the polite signals, more than one thread ends.
  std::vector<std::uint32_t> pids;
  fs::path entry;
  {
    Client c(name);
    ASSERT_TRUE(c.send(kinds::net_status));
    auto status = decode_or_fail<NetStatusReply>(*c.next_of(kinds::net_status_reply));
    ASSERT_TRUE(status.node_id_hex);
    entry = discovery / (*status.node_id_hex + ".json");
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(c.send(shell("trap '' HUP TERM INT; sleep 1000")));
      auto spawned = c.take_first(kinds::spawned, kinds::error);
      ASSERT_TRUE(spawned && spawned->kind == kinds::spawned);
      pids.push_back(decode_or_fail<Spawned>(*spawned).pid.value());
    }
  }
  ASSERT_TRUE(fs::exists(socket));
  ASSERT_TRUE(eventually([&] { return fs::exists(entry); }));
  for (auto pid : pids) ASSERT_TRUE(platform::pid_alive(pid));

  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(broker.pid(), GetParam().signal), 0);
  EXPECT_EQ(broker.wait_exit(), 0) << broker.stderr_text();
  // Well within the 2 s it is due in; the margin is for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10));
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_FALSE(fs::exists(entry));
  for (auto pid : pids) {
    EXPECT_TRUE(eventually([&] { return !platform::pid_alive(pid); })) << "a hosted program outlived its broker";
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, BrokerdStops,
                         ::testing::Values(StopSignal{SIGTERM, "SIGTERM"}, StopSignal{SIGINT, "SIGINT"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Clients already connected keep spawning while the broker stops. Every
// program it answered "spawned" for is ended by the stop, and a spawn the
// stop came before is refused in so many words.
TEST(Brokerd, NoProgramItAnsweredSpawnedOutlivesItsStop) {
  TempDir dir;
  const std::string name = unique_pipe_name();
  BrokerProcess broker(name, dir.path() / "effects.log", dir.path());
  ASSERT_TRUE(broker.wait_listening()) << broker.stderr_text();
  // Each program carries the marker in its command line (an ended one has
  // none) and ignores the hang-up the broker's end sends.
  const std::string marker = "orv-stop-race-" + dir.path().filename().string();
  const SpawnReq req{.program = "/bin/sh",
                     .args = {"-c", "trap '' HUP TERM INT; sleep 1000; :", marker},
                     .rows = 24,
                     .cols = 80};
  // Many at once, so that spawns are under way whenever the stop comes.
  constexpr int kSpawners = 8;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kSpawners; ++i) clients.push_back(std::make_unique<Client>(name));
  std::mutex mutex;  // guards pids, refusals
  std::vector<std::uint32_t> pids;
  std::vector<std::string> refusals;
  std::atomic<int> answered{0};
  std::vector<std::thread> spawners;
  for (auto& client : clients) {
    spawners.emplace_back([&, c = client.get()] {
      // Until the broker's end closes the connection.
      while (c->send(req)) {
        std::optional<Envelope> env;
        do {
          env = c->next();
        } while (env && env->kind != kinds::spawned && env->kind != kinds::error);
        if (!env) return;
        std::lock_guard lock(mutex);
        if (env->kind == kinds::spawned) {
          pids.push_back(decode_or_fail<Spawned>(*env).pid.value());
          ++answered;
        } else {
          refusals.push_back(env->payload.at("message").get<std::string>());
        }
      }
    });
  }
  struct JoinAtExit {
    std::vector<std::thread>& threads;
    ~JoinAtExit() {
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } join_at_exit{spawners};
  EndMarkedSessions end_at_exit{marker};
  ASSERT_TRUE(eventually([&] { return answered.load() >= 4 * kSpawners; })) << broker.stderr_text();

  ASSERT_EQ(::kill(broker.pid(), SIGTERM), 0);
  EXPECT_EQ(broker.wait_exit(), 0) << broker.stderr_text();
  for (auto& t : spawners) t.join();
  std::lock_guard lock(mutex);
  for (const auto& r : refusals) EXPECT_EQ(r, SPAWN_REFUSED_STOPPING);
  // A program killed by the stop may take a moment to end; one it missed
  // never does.
  EXPECT_TRUE(eventually([&] { return running_with_marker(marker).empty(); }, std::chrono::seconds(20)))
      << running_with_marker(marker).size() << " of " << pids.size()
      << " programs answered \"spawned\" outlived the broker";
}

// A client that stops reading holds up the broker's writes to it, not the
// stop: the program of a spawn whose answer waits on that client is ended
// like any other.
TEST(Brokerd, AClientThatStopsReadingDoesNotHoldUpTheStop) {
  TempDir dir;
  const std::string name = unique_pipe_name();
  BrokerProcess broker(name, dir.path() / "effects.log", dir.path());
  ASSERT_TRUE(broker.wait_listening()) << broker.stderr_text();
  const std::string marker = "orv-stuck-stop-" + dir.path().filename().string();
  EndMarkedSessions end_at_exit{marker};
  Client c(name);
  const std::uint64_t flood = spawn(c, shell("read go; exec yes"));
  ASSERT_NE(flood, 0u);
  ASSERT_TRUE(c.send(InputReq{.session_id = flood, .data_b64 = b64_encode("go\n")}));
  // The output piles up unread until the broker's writes to this
  // connection wait, and its answers with them: the pile stops growing.
  auto queued = [&] {
    int n = 0;
    return ::ioctl(c.stream().native_handle(), FIONREAD, &n) == 0 ? n : 0;
  };
  int seen = 0, same = 0;
  ASSERT_TRUE(eventually([&] {
    const int now = queued();
    same = now == seen && now > 0 ? same + 1 : 0;
    seen = now;
    return same >= 20;
  }));
  const fs::path pid_file = dir.path() / "started.pid";
  ASSERT_TRUE(c.send(SpawnReq{.program = "/bin/sh",
                              .args = {"-c", "trap '' HUP; echo $$ > " + pid_file.string() + "; sleep 1000; :", marker},
                              .rows = 24,
                              .cols = 80}));
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));

  ASSERT_EQ(::kill(broker.pid(), SIGTERM), 0);
  EXPECT_EQ(broker.wait_exit(), 0) << "the stop waited for the client";
  EXPECT_TRUE(eventually([&] { return running_with_marker(marker).empty(); }, std::chrono::seconds(20)))
      << "the program outlived the broker";
}

TEST(Brokerd, ItsUsageSaysWhereTheSocketsAre) {
  TempDir dir;
  ChildProcess proc({ORV_BROKERD_PATH}, dir.path() / "out", dir.path() / "err",
                    {"XDG_RUNTIME_DIR=" + dir.path().string()});
  EXPECT_EQ(proc.wait_exit(), 64);
  const std::string err = proc.stderr_text();
  EXPECT_TRUE(err.starts_with("usage: orv-brokerd PIPE_NAME JOURNAL_PATH")) << err;
  EXPECT_NE(err.find("$XDG_RUNTIME_DIR/orv, else in /tmp/orv-<uid> (here: " + (dir.path() / "orv").string() + ")"),
            std::string::npos)
      << err;
}

// ---------------------------------------------------------------------------
// orv-ctl

class OrvCtl : public ::testing::Test {
 protected:
  // Starts orv-ctl with `args` after the socket, standard input from `input`.
  std::unique_ptr<ChildProcess> start(std::vector<std::string> args, const std::string& input = "",
                                      std::string socket = "") {
    args.insert(args.begin(), socket.empty() ? broker_.name : socket);
    return start_bare(std::move(args), input);
  }

  // Starts orv-ctl with exactly `args`.
  std::unique_ptr<ChildProcess> start_bare(std::vector<std::string> args, const std::string& input = "") {
    std::string command = "exec \"$0\" \"$@\" <\"$ORV_CTL_INPUT\"";
    std::vector<std::string> argv{"/bin/sh", "-c", command, ORV_CTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path in = dir_.path() / "in";
    store::testing::spit(in, input);
    return std::make_unique<ChildProcess>(argv, dir_.path() / "out", dir_.path() / "err",
                                          std::vector<std::string>{"ORV_CTL_INPUT=" + in.string()});
  }

  // Waits for it to end; gives the exit status.
  int finish(ChildProcess& proc) {
    auto status = proc.wait_exit();
    out_ = proc.stdout_text();
    err_ = proc.stderr_text();
    return status.value_or(-1);
  }

  int run(std::vector<std::string> args, const std::string& input = "", std::string socket = "") {
    auto proc = start(std::move(args), input, std::move(socket));
    return finish(*proc);
  }

  TempDir dir_;
  InProcessBroker broker_;
  std::string out_, err_;
};

// The decoded text of every "output" line.
std::string decoded_output(const std::string& out) {
  std::string text;
  for (const auto& line : lines_of(out)) {
    auto v = parse_json(line);
    if (v["kind"] == "output") text += v["payload"]["data"].get<std::string>();
  }
  return text;
}

TEST_F(OrvCtl, PrintsEveryFrameAsAJsonLineUntilTheKindItWaitsFor) {
  // The program prints once it is told to and ends once told again, so the
  // output is in before "exit" is due.
  Client c(broker_.name);
  const std::uint64_t id = testing::spawn(c, shell("stty -echo; read go; printf 'one\\n'; read end; exit 3"));
  ASSERT_NE(id, 0u);
  auto proc = start({fmt::format(R"({{"kind":"subscribe","payload":{{"session_id":{},"from_seq":0}}}})", id),
                     "--decode", "--until", "exit"});
  ASSERT_TRUE(proc->wait_stdout(R"("kind":"subscribed")")) << proc->stdout_text() << proc->stderr_text();
  ASSERT_TRUE(c.send(InputReq{id, b64_encode("go\r"), std::nullopt, true}));
  ASSERT_TRUE(eventually([&] { return decoded_output(proc->stdout_text()).ends_with("one\r\n"); }))
      << proc->stdout_text();
  ASSERT_TRUE(c.send(InputReq{id, b64_encode("end\r"), std::nullopt, true}));
  ASSERT_EQ(finish(*proc), 0) << err_;
  auto lines = lines_of(out_);
  ASSERT_GE(lines.size(), 3u) << out_;
  const std::string subscribed =
      fmt::format(R"({{"kind":"subscribed","payload":{{"session_id":{},"role":"controller"}}}})", id);
  EXPECT_NE(std::find(lines.begin(), lines.end(), subscribed), lines.end()) << out_;
  EXPECT_EQ(lines.back(), fmt::format(R"({{"kind":"exit","payload":{{"session_id":{},"code":3}}}})", id));
}

TEST_F(OrvCtl, AnErrorReplyEndsItNonZeroWithItsText) {
  EXPECT_EQ(run({R"({"kind":"kill","payload":{"session_id":987654}})"}), 1);
  EXPECT_EQ(out_, R"({"kind":"error","payload":{"message":"no such session 987654"}})"
                  "\n");
  EXPECT_EQ(err_, "orv-ctl: no such session 987654\n");
}

TEST_F(OrvCtl, ReadsRequestsALineEachAndStopsAtTheirReplies) {
  ASSERT_EQ(run({}, "{\"kind\":\"sessions\"}\n\n{\"kind\":\"net-status\"}\n"), 0) << err_;
  auto lines = lines_of(out_);
  ASSERT_EQ(lines.size(), 2u) << out_;
  EXPECT_EQ(parse_json(lines[0])["kind"], "sessions-reply");
  EXPECT_EQ(lines[1], R"({"kind":"net-status-reply","payload":{"enabled":false,"addr":null,"conn_count":0}})");
}

TEST_F(OrvCtl, ReachesTheBrokerByItsSocketPath) {
  const std::string path = platform::local_socket_path(broker_.name).value().string();
  ASSERT_EQ(run({R"({"kind":"sessions"})"}, "", path), 0) << err_;
  EXPECT_EQ(out_, R"({"kind":"sessions-reply","payload":{"sessions":[]}})"
                  "\n");
}

TEST_F(OrvCtl, StopsAfterACountOrATimeOut) {
  const std::string spawn =
      R"({"kind":"spawn","payload":{"program":"/bin/sh","args":["-c","echo a; echo b; echo c"],"rows":24,"cols":80}})";
  ASSERT_EQ(run({spawn, "--count", "1"}), 0) << err_;
  EXPECT_EQ(lines_of(out_).size(), 1u) << out_;

  // "kill" answers nothing when it succeeds: a time-out is its end.
  Client c(broker_.name);
  const std::uint64_t id = testing::spawn(c, shell("sleep 1000"));
  ASSERT_NE(id, 0u);
  ASSERT_EQ(run({fmt::format(R"({{"kind":"kill","payload":{{"session_id":{}}}}})", id), "--timeout", "0.5"}), 0)
      << err_;
  EXPECT_EQ(out_, "");
  EXPECT_TRUE(c.next_of(kinds::exit));
}

// A time-out beside --until or --count is not the end it waited for: the
// status says so, and standard error says what did not come.
TEST_F(OrvCtl, ATimeOutBeforeTheAwaitedEndIsStatus124) {
  Client c(broker_.name);
  const std::uint64_t id = testing::spawn(c, shell("sleep 1000"));
  ASSERT_NE(id, 0u);
  const std::string subscribe =
      fmt::format(R"({{"kind":"subscribe","payload":{{"session_id":{},"from_seq":0,"intent":"viewer"}}}})", id);
  const std::string sessions = R"({"kind":"sessions"})";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string printed_kind;  // of one of the lines printed
  };
  const std::vector<Case> cases{
      {{subscribe, "--until", "exit", "--timeout", "0.5"}, 124,
       "orv-ctl: timed out: 0.5 s passed without exit\n", "size"},
      {{sessions, "--count", "2", "--timeout", "0.3"}, 124,
       "orv-ctl: timed out: 0.3 s passed without 2 frames (1 came)\n", "sessions-reply"},
      {{sessions, "--until", "exit,net-stream-eof", "--count", "3", "--timeout", "0.3"}, 124,
       "orv-ctl: timed out: 0.3 s passed without exit or net-stream-eof or 3 frames (1 came)\n", "sessions-reply"},
      // What it waits for comes in time: the end, whatever the bound.
      {{subscribe, "--until", "size", "--timeout", "60"}, 0, "", "size"},
      {{sessions, "--count", "1", "--timeout", "60"}, 0, "", "sessions-reply"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(run(k.args), k.status) << k.args[1] << " " << err_;
    EXPECT_EQ(err_, k.err);
    auto lines = lines_of(out_);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& l) { return parse_json(l)["kind"] == k.printed_kind; }))
        << out_;
  }
  ASSERT_TRUE(c.send(KillReq{id}));
}

TEST_F(OrvCtl, HelpPrintsTheUsageAndEndsWell) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {broker_.name, "--help"}}) {
    auto proc = start_bare(args);
    EXPECT_EQ(finish(*proc), 0) << args[0] << " " << err_;
    EXPECT_TRUE(out_.starts_with("usage: orv-ctl SOCKET [REQUEST]")) << out_;
    EXPECT_NE(out_.find("124 when --timeout passed"), std::string::npos) << out_;
    EXPECT_EQ(err_, "");
  }
}

struct BadCall {
  std::vector<std::string> args;
  std::string input;
  std::string err_starts;
};

TEST_F(OrvCtl, RefusesBadArgumentsAndRequestsNamingWhatIsWrong) {
  // A request too large for a frame is sent by nobody: it is refused as
  // the bad request it is, and the broker never sees it.
  const std::string huge_input = R"({"kind":"input","payload":{"session_id":1,"data_b64":")" +
                                 std::string(MAX_FRAME_LEN, 'A') + "\"}}";
  // The frame's body is the request with the protocol version put in.
  const std::string huge_frame = fmt::format("orv-ctl: request not sent: frame too large: {} bytes\n",
                                             huge_input.size() + std::string_view(R"("protocol_version":1,)").size());
  const std::string request = R"({"kind":"sessions"})";
  const std::vector<BadCall> cases{
      {{"--count", "0"}, "", "orv-ctl: --count: \"0\" is not a number of frames (1 or more)\n"},
      {{"--count", "x"}, "", "orv-ctl: --count: \"x\" is not a number of frames (1 or more)\n"},
      {{"--timeout", "soon"}, "", "orv-ctl: --timeout: \"soon\" is not a number of seconds above 0\n"},
      {{"--timeout", "abc"}, "", "orv-ctl: --timeout: \"abc\" is not a number of seconds above 0\n"},
      {{"--timeout", "0"}, "", "orv-ctl: --timeout: \"0\" is not a number of seconds above 0\n"},
      {{request, "--until"}, "", "orv-ctl: --until needs a value\n"},
      {{"--until", ","}, "", "orv-ctl: --until: \",\" names no KIND\n"},
      {{"--bogus"}, "", "orv-ctl: unknown option \"--bogus\"\n"},
      // A request the shell split in two, as a wrapped base64 line is.
      {{R"({"kind":"input","payload":{"data_b64":"aGVsbG8K)", R"(d29ybGQK"}})"}, "",
       "orv-ctl: one REQUEST at most, and \"d29ybGQK\"}}\" is another argument (quote the request as one argument)\n"},
      {{request, std::string(100, 'y')}, "",
       "orv-ctl: one REQUEST at most, and \"" + std::string(60, 'y') + "...\" (100 bytes) is another argument"},
      {{"[1,2]"}, "", "orv-ctl: bad request: a request is a JSON object"},
      {{R"({"payload":{}})"}, "", "orv-ctl: bad request: a request needs \"kind\""},
      {{R"({"kind":"sessions","paylod":{}})"}, "", "orv-ctl: bad request: unknown request key \"paylod\""},
      {{R"({"kind":5})"}, "", "orv-ctl: bad request: \"kind\": 5 is not a text\n"},
      {{R"({"kind":["sessions"],"payload":{}})"}, "", "orv-ctl: bad request: \"kind\": [\"sessions\"] is not a text\n"},
      {{}, "{\"kind\":\"sessions\"}\nnot json\n", "orv-ctl: bad request: line 2: "},
      {{}, huge_input + "\n", huge_frame},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args, c.input), 64) << c.err_starts;
    EXPECT_TRUE(err_.starts_with(c.err_starts)) << err_;
    EXPECT_EQ(out_, "");
    // An argument that is wrong is followed by the usage.
    if (!c.err_starts.starts_with("orv-ctl: bad request") && !c.err_starts.starts_with("orv-ctl: request not sent")) {
      EXPECT_NE(err_.find("\nusage: orv-ctl SOCKET"), std::string::npos) << err_;
    }
  }
  // Without a socket, that is what it says.
  auto proc = start_bare({"--decode"});
  EXPECT_EQ(finish(*proc), 64);
  EXPECT_TRUE(err_.starts_with("orv-ctl: no SOCKET given\nusage: orv-ctl SOCKET")) << err_;
}

}  // namespace
}  // namespace orv::daemon

// ---------------------------------------------------------------------------
// The README's examples, run as they stand by the script that extracts them,
// with the programs of this build.

namespace orv::daemon {
namespace {

TEST(Readme, ItsExamplesRunAsTheyStand) {
  TempDir dir;
  const fs::path script = fs::path(ORV_SOURCE_DIR) / "scripts" / "readme-examples.sh";
  ChildProcess run({"/bin/bash", script.string(), fs::path(ORV_CTL_PATH).parent_path().string()}, dir.path() / "out",
                   dir.path() / "err");
  // Two daemons with a pairing each take a while on a loaded machine.
  ASSERT_TRUE(eventually([&] { return !run.running(); }, std::chrono::minutes(5))) << run.stdout_text();
  const std::string out = run.stdout_text();
  EXPECT_EQ(run.wait_exit(), 0) << out << run.stderr_text();
  const std::vector<std::string> expected{
      "== example-1\n",
      R"("data":"hello\r\n")",
      R"({"kind":"exit","payload":{"session_id":1,"code":3}})",
      R"({"kind":"applied","payload":{"session_id":2,"op_id":1,"applied_now":true}})",
      R"({"kind":"subscribed","payload":{"session_id":2,"role":"controller"}})",
      R"({"kind":"exit","payload":{"session_id":2,"code":0}})",
      "== example-2\n",
      R"({"kind":"pair-joined","payload":{"ok":true,"detail":"joined subnet 'lab'"}})",
      R"({"kind":"net-stream-data","payload":{"stream_id":1,"seq":0,"data":"hello from A\n"}})",
      R"({"kind":"net-stream-data","payload":{"stream_id":1,"seq":1,"data":"bye from A\n"}})",
      R"({"kind":"net-stream-eof","payload":{"stream_id":1,"next_seq":2}})",
  };
  for (const auto& text : expected) EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
  // The shell's answer, in whatever chunks the terminal cut it.
  std::string shell;
  for (const auto& line : lines_of(out)) {
    if (line.starts_with(R"({"kind":"output","payload":{"session_id":2,)")) {
      shell += parse_json(line)["payload"]["data"].get<std::string>();
    }
  }
  EXPECT_NE(shell.find("line 3 of a loop\r\n42\r\n"), std::string::npos) << shell;
}

// Every program the README runs from build/release is built by the first
// command or by the one it gives for the benchmarks and orv_store_tests.
TEST(Readme, NamesOnlyProgramsItsCommandsBuild) {
  const std::string readme = source_text("README.md");
  const std::string run_sh = source_text("scripts/run.sh");
  const std::string cmake = source_text("CMakeLists.txt");
  const std::string benchmarks = cmake.substr(cmake.find("foreach(bench "));
  ASSERT_NE(readme.find("cmake --build build/release --target benchmarks orv_store_tests\n"), std::string::npos);
  const fs::path build = fs::path(ORV_CTL_PATH).parent_path().parent_path();
  std::size_t named = 0;
  for (auto at = readme.find("build/release/"); at != std::string::npos; at = readme.find("build/release/", at + 1)) {
    const std::size_t start = at + 14;
    const std::string path = readme.substr(start, readme.find_first_of("` :\n", start) - start);
    if (path.empty() || path.ends_with('/') || fs::is_directory(build / path)) continue;  // a folder
    ++named;
    const std::string program = fs::path(path).filename().string();
    EXPECT_TRUE(fs::exists(build / path)) << path;
    const bool built = run_sh.find(" " + program) != std::string::npos ||
                       benchmarks.substr(0, benchmarks.find(')')).find(program) != std::string::npos ||
                       program == "orv_store_tests";
    EXPECT_TRUE(built) << program << " is built by no command the README gives";
  }
  EXPECT_GE(named, 8u);
}

// A request's bytes are one line of base64 wherever the documents build
// one: plain base64 wraps its output after 57 bytes of input, and the
// shell then splits the request.
TEST(Readme, BuildsRequestsWithUnwrappedBase64) {
  for (const char* doc : {"README.md", "docs/protocol.md"}) {
    const std::string text = source_text(doc);
    // A pipe into base64, not a table's "| base64 text".
    std::size_t uses = 0;
    for (auto at = text.find("| base64"); at != std::string::npos; at = text.find("| base64", at + 1)) {
      if (text.substr(at, 13) == "| base64 text") continue;
      ++uses;
      EXPECT_EQ(text.substr(at, 12), "| base64 -w0") << doc << ": " << text.substr(at, 40);
    }
    EXPECT_GE(uses, 1u) << doc;
  }
}

}  // namespace
}  // namespace orv::daemon
