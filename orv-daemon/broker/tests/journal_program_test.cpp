// The effect journal under real orv-brokerd processes: writes cut short by
// a file size limit, two brokers on one journal, paths that are no regular
// file, and the modes of what the broker creates.

#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "orv-daemon/testing/broker_client.hpp"
#include "orv-daemon/testing/brokerd_process.hpp"
#include "orv-daemon/testing/net_support.hpp"
#include "orv-daemon/testing/unread_streams.hpp"
#include "orv-platform/file_ops.hpp"

namespace orv::daemon {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// orv-brokerd started by a shell that runs `prelude` first: a umask or an
// ignored signal carries over into the broker through exec.
std::vector<std::string> brokerd_after(std::string_view prelude, const std::string& pipe, const fs::path& journal,
                                       const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"/bin/sh", "-c", std::string(prelude) + "; exec \"$@\"", "sh", ORV_BROKERD_PATH,
                                pipe,      journal.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Sets the soft file size limit of `pid`; nothing written beyond `bytes`.
void limit_file_size(pid_t pid, rlim_t bytes) {
  rlimit now{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, nullptr, &now), 0);
  now.rlim_cur = bytes;
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &now, nullptr), 0);
}

// Every line of the journal is one whole record, as the broker writes them.
void expect_whole_records(const fs::path& journal) {
  const std::string text = read_text(journal);
  EXPECT_TRUE(text.empty() || text.ends_with('\n')) << text;
  static const std::regex record("PENDING 0 [0-9]+ net-send|DONE 0 [0-9]+");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_match(line, record)) << line;
}

// Starts a broker on `journal` again and repeats every op of `applied`:
// each is answered as applied before, never applied again. Gives what the
// broker said on standard error by then.
std::string expect_remembered_after_restart(const fs::path& journal, const fs::path& logs,
                                            const std::vector<std::string>& env,
                                            const std::set<std::uint64_t>& applied) {
  const std::string name = unique_pipe_name();
  BrokerProcess restarted(name, journal, logs, env, net_on_loopback_args());
  EXPECT_TRUE(restarted.wait_listening()) << restarted.stderr_text();
  Client c(name);
  const std::uint64_t near = open_loopback_stream(c);
  for (std::uint64_t op : applied) {
    auto sent = try_send_with_op(c, near, "x", op);
    EXPECT_TRUE(sent && !sent->applied_now) << "op " << op << " applied again after the restart";
  }
  return restarted.stderr_text();
}

TEST(JournalProgram, ARecordCutShortLeavesNothingAndEveryAppliedOpOutlivesARestart) {
  TempDir dir;
  const fs::path journal = dir.path() / "effects.log";
  const auto env = net_daemon_env(dir.path() / "home", dir.path() / "discovery");
  // Every op answered applied, now or already.
  std::set<std::uint64_t> applied;
  {
    const std::string name = unique_pipe_name();
    // With SIGXFSZ ignored, a write that crosses the file size limit writes
    // up to it and then fails, as a write on a full disk does.
    ChildProcess broker(brokerd_after("trap '' XFSZ", name, journal, net_on_loopback_args()),
                        dir.path() / (name + ".out"), dir.path() / (name + ".err"), env);
    ASSERT_TRUE(broker.wait_stdout("listening on")) << broker.stderr_text();
    Client c(name);
    const std::uint64_t near = open_loopback_stream(c);
    auto send = [&](std::uint64_t op) {
      auto sent = try_send_with_op(c, near, "x", op);
      if (sent) applied.insert(op);
      return sent;
    };
    for (std::uint64_t op : {1, 2, 3}) ASSERT_TRUE(send(op));
    const auto size = [&] { return static_cast<rlim_t>(fs::file_size(journal)); };

    // Op 4's PENDING line is cut after 4 bytes: the op fails before its effect.
    limit_file_size(broker.pid(), size() + 4);
    auto cut_pending = send(4);
    ASSERT_FALSE(cut_pending);
    EXPECT_TRUE(cut_pending.error().starts_with("net-stream-send failed: write " + journal.string() + ": "))
        << cut_pending.error();
    // Op 5's effect takes place, its DONE line is cut after 3 bytes.
    limit_file_size(broker.pid(), size() + std::string_view("PENDING 0 5 net-send\n").size() + 3);
    ASSERT_FALSE(send(5));
    limit_file_size(broker.pid(), RLIM_INFINITY);

    // The repeat of op 5 does not apply it again, and is answered only once
    // its DONE line is written.
    auto again = send(5);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(again->applied_now);
    auto retried = send(4);
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_TRUE(retried->applied_now);
    ASSERT_TRUE(send(6));
    expect_whole_records(journal);
    broker.kill();
  }

  ASSERT_EQ(applied, (std::set<std::uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(expect_remembered_after_restart(journal, dir.path(), env, applied), "");  // nothing to cut
}

TEST(JournalProgram, ClientsAtOnceUnderAFlappingSizeLimitLoseNoAppliedOp) {
  TempDir dir;
  const fs::path journal = dir.path() / "effects.log";
  const auto env = net_daemon_env(dir.path() / "home", dir.path() / "discovery");
  std::mutex applied_lock;
  std::set<std::uint64_t> applied;  // guarded by applied_lock
  {
    const std::string name = unique_pipe_name();
    ChildProcess broker(brokerd_after("trap '' XFSZ", name, journal, net_on_loopback_args()),
                        dir.path() / (name + ".out"), dir.path() / (name + ".err"), env);
    ASSERT_TRUE(broker.wait_stdout("listening on")) << broker.stderr_text();
    std::atomic<int> running{3};
    std::vector<std::thread> clients;
    for (std::uint64_t k = 1; k <= 3; ++k) {
      clients.emplace_back([&, k] {
        Client c(name);
        const std::uint64_t near = open_loopback_stream(c);
        for (std::uint64_t op = k * 1000; op < k * 1000 + 60; ++op) {
          if (try_send_with_op(c, near, "x", op)) {
            std::lock_guard hold(applied_lock);
            applied.insert(op);
          }
        }
        --running;
      });
    }
    // The limit falls to a few bytes past the journal's end, so the next
    // record or two are cut short, and rises again, while the clients run.
    for (int round = 0; running > 0 && round < 5000; ++round) {
      rlimit limit{};
      ::prlimit(broker.pid(), RLIMIT_FSIZE, nullptr, &limit);
      limit.rlim_cur = (round % 2 == 0) ? static_cast<rlim_t>(fs::file_size(journal) + round % 30) : RLIM_INFINITY;
      ::prlimit(broker.pid(), RLIMIT_FSIZE, &limit, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& t : clients) t.join();
    expect_whole_records(journal);
    broker.kill();
  }
  EXPECT_FALSE(applied.empty());
  expect_remembered_after_restart(journal, dir.path(), env, applied);
}

TEST(JournalProgram, OneBrokerHoldsAJournalAtATime) {
  TempDir dir;
  const fs::path journal = dir.path() / "effects.log";
  std::ofstream(journal, std::ios::binary) << "DONE 0 2\n";
  const fs::path child_pid = dir.path() / "child.pid";
  // Both brokers have the same data home, so the same network identity.
  const fs::path discovery = dir.path() / "discovery";
  const auto env = net_daemon_env(dir.path() / "home", discovery);
  const std::string first_name = unique_pipe_name();
  BrokerProcess first(first_name, journal, dir.path(), env, net_on_loopback_args());
  ASSERT_TRUE(first.wait_listening()) << first.stderr_text();
  auto published = [&] {
    std::map<fs::path, std::string> entries;
    for (const auto& e : fs::directory_iterator(discovery)) entries[e.path()] = read_text(e.path());
    return entries;
  };
  const auto first_published = published();
  ASSERT_EQ(first_published.size(), 1u);
  // A program of the first broker that outlives it.
  Client c(first_name);
  ASSERT_NE(spawn(c, shell("trap '' HUP; echo $$ >" + child_pid.string() + "; exec sleep 60")), 0u);
  ASSERT_TRUE(eventually([&] { return !read_text(child_pid).empty(); }));
  const pid_t outliving = std::stoi(read_text(child_pid));
  struct Reaped {
    pid_t pid;
    ~Reaped() { ::kill(pid, SIGKILL); }
  } reaped{outliving};

  // As far as anyone can tell, the first broker is writing a record.
  std::ofstream(journal, std::ios::binary | std::ios::app) << "DONE 0 1";
  const std::string second_name = unique_pipe_name();
  {
    BrokerProcess second(second_name, journal, dir.path(), env, net_on_loopback_args());
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_EQ(second.stderr_text(),
              fmt::format("orv-brokerd: bind failed: effect journal {} is held by another broker\n", journal.string()));
  }
  EXPECT_EQ(read_text(journal), "DONE 0 2\nDONE 0 1");
  // The first broker's address is still the one published.
  EXPECT_EQ(published(), first_published);

  // A broker killed outright lets go of it, whatever its programs hold.
  first.kill();
  ASSERT_EQ(::kill(outliving, 0), 0);
  BrokerProcess third(second_name, journal, dir.path());
  ASSERT_TRUE(third.wait_listening()) << third.stderr_text();
  EXPECT_EQ(read_text(journal), "DONE 0 2\n");
  EXPECT_EQ(third.stderr_text(),
            fmt::format("effect journal {}: cut the last 8 bytes (from byte 9 on): a line without its line end is "
                        "no record\n",
                        journal.string()));
}

TEST(JournalProgram, APathThatIsNoRegularFileIsRefusedAtOnce) {
  TempDir dir;
  const fs::path target = dir.path() / "target.log";
  std::ofstream(target, std::ios::binary) << "DONE 0 1\nDONE 0";
  struct Case {
    std::string what;
    fs::path path;
    std::string reason;
  };
  const Case cases[] = {
      {"fifo", dir.path() / "fifo.log", std::string(platform::kNotRegularFile)},
      {"folder", dir.path() / "folder.log", std::string(platform::kNotRegularFile)},
      {"device", "/dev/null", std::string(platform::kNotRegularFile)},
      {"link", dir.path() / "link.log", "Too many levels of symbolic links (os error 40)"},
  };
  ASSERT_EQ(::mkfifo(cases[0].path.c_str(), 0600), 0);
  fs::create_directory(cases[1].path);
  fs::create_symlink(target, cases[3].path);
  for (const Case& k : cases) {
    BrokerProcess broker(unique_pipe_name(), k.path, dir.path());
    EXPECT_EQ(broker.wait_exit(), 1) << k.what;
    EXPECT_EQ(broker.stderr_text(),
              fmt::format("orv-brokerd: bind failed: open {}: {}\n", k.path.string(), k.reason))
        << k.what;
  }
  EXPECT_EQ(read_text(target), "DONE 0 1\nDONE 0");  // nothing cut through the link
}

TEST(JournalProgram, TheJournalAndTheFoldersMadeForItAreTheOwnersAloneWhateverTheUmask) {
  TempDir dir;
  // Others may pass through the test's folder, as through a home folder.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  for (std::string umask : {"000", "022"}) {
    const fs::path journal = dir.path() / umask / "a" / "b" / "effects.log";
    const std::string name = unique_pipe_name();
    ChildProcess broker(brokerd_after("umask " + umask, name, journal), dir.path() / (name + ".out"),
                        dir.path() / (name + ".err"));
    ASSERT_TRUE(broker.wait_stdout("listening on")) << broker.stderr_text();
    auto mode = [](const fs::path& p) {
      struct stat st {};
      EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
      return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(journal.parent_path().parent_path()), 0700u) << umask;
    EXPECT_EQ(mode(journal.parent_path()), 0700u) << umask;
    EXPECT_EQ(mode(journal), 0600u) << umask;
    if (::geteuid() != 0) continue;
    // Another user can neither add a byte to it nor read it.
    ChildProcess other({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                        "printf x >>\"$0\" || cat \"$0\"", journal.string()},
                       dir.path() / "other.out", dir.path() / "other.err");
    EXPECT_NE(other.wait_exit(), 0) << umask;
    EXPECT_EQ(read_text(dir.path() / "other.out"), "");
    EXPECT_EQ(read_text(journal), "") << umask;
  }
}

}  // namespace
}  // namespace orv::daemon
