/*
 * Checks how a shell is launched through a broker and how recorded pids are later used to end
 * processes. The tests share state through the files of a record registered under a temporary
 * folder: a launch parks a fresh link.token there, renders the spawn template with it, asks the
 * broker to spawn and writes shell.pid, and the stop and kill calls read the pid files back. Where
 * a broker must answer, a thread in the test plays it over a real socket. The processes to be
 * ended or spared are real children, so a wrong decision shows as a death or a survival.
 */
#include "orv-daemon/hosting/shellhost.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orv-daemon/hosting/brain.hpp"
#include "orv-platform/file_ops.hpp"
#include "orv-platform/pid_guard.hpp"
#include "orv-platform/process.hpp"
#include "orv-platform/tempdir.hpp"
#include "orv-platform/testing/other_user.hpp"
#include "orv-store/perch.hpp"
#include "orv-store/shellinfo.hpp"
#include "orv-store/spool.hpp"

namespace orv::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The pid keeps test processes running side by side apart, and the counter keeps calls within one
// process apart. A name nobody listens on also serves as a broker that is not there.
std::string unique_name() {
  static std::atomic<int> n{0};
  return fmt::format("orv-shellhost-test-{}-{}.sock", ::getpid(), n++);
}

// ASSERT_TRUE returns only from this helper, so after a failed write the test is marked failed but
// goes on.
void put(const fs::path& p, std::string_view text) { ASSERT_TRUE(platform::write_file(p, platform::as_bytes(text))); }

// An unreadable file yields a marker text instead of throwing, so a comparison with the expected
// content fails and prints the reason.
std::string get(const fs::path& p) { return platform::read_file(p).value_or("<unreadable>"); }

runtime::Shell shell_with(std::string spawn) {
  runtime::Shell s;
  s.spawn = std::move(spawn);
  return s;
}

// A registered record of peer "alice" in a temporary base folder.
struct Record {
  // Members are initialised in the order declared: the id is registered inside base, and dir is
  // built from both. Reordering them would read members that do not exist yet.
  platform::TempDir base = platform::TempDir::create("orv-shellhost-").value();
  std::string id = store::register_shell(base.path(), "alice", "mock-shell", std::nullopt).value();
  fs::path dir = store::shell_record_dir(base.path(), "alice", id);
};

// A process in a session of its own, as hosted shells and wakers are.
struct Bystander {
  platform::PipedChild child;
  Bystander() : child(platform::spawn_piped("setsid", std::vector<std::string>{"sleep", "300"}).value()) {
    auto pid = static_cast<pid_t>(child.process.pid());
    // The child starts in the test's own process group and leaves it only once setsid has run.
    // Waiting up to about 3 seconds for its group id to equal its pid keeps a test from seeing it
    // as a member of our group.
    for (int i = 0; i < 3000 && ::getpgid(pid) != pid; ++i) std::this_thread::sleep_for(1ms);
  }
  // The wait reaps the child so no zombie stays behind. Results are dropped because a test may
  // have ended the process already.
  ~Bystander() { (void)child.process.kill(); (void)child.process.wait(); }
  std::uint32_t pid() const { return child.process.pid(); }
  bool running() { return !child.process.try_wait().value(); }
  // Waits for the end a kill brought; false when it is still running after a while.
  bool ended() {
    // Gives up after 3000 polls of 5 ms, about 15 seconds.
    for (int i = 0; i < 3000; ++i) {
      if (!running()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

// Fixed expected values pin the wire format: a key derived from the token text, a lowercase hex
// MAC, one space, then the event unchanged. An empty event still keeps the space.
TEST(LinkToken, SignedFrameIsHmacSha256KeyedWithTheTokensDigest) {
  LinkTokenKey key = link_token_key("00112233445566778899aabbccddeeff");
  std::string key_hex;
  for (unsigned char b : key) key_hex += fmt::format("{:02x}", b);
  EXPECT_EQ(key_hex, "5947d7c33d783f94b3b4c1a96ebc8991ed28f1b069b71e03376cba8caa98a720");

  std::string event = shell_command_event("bob", "note", proto::json::Value{{"text", "BOB_OK"}});
  EXPECT_EQ(event, R"(<EVENT type="shell_command" from="bob" op="note">{&quot;text&quot;:&quot;BOB_OK&quot;}</EVENT>)");
  std::string mac = "2a393d7d9f668608e455493fd1cee2b11a356b790779d06503864622732e4d2d";
  EXPECT_EQ(sign_with_link_token(key, event), mac);
  EXPECT_EQ(signed_frame(key, event), mac + " " + event);
  EXPECT_EQ(signed_frame(key, event), signed_frame(key, event));
  EXPECT_EQ(signed_frame(key, ""), "efb576d15a148a0a2c93981488870de8332b442dec2ec0f4b226a79eb996fc7f ");

  std::string changed = event;
  // The closing tag takes 8 bytes and the brace before it one, so this overwrites the semicolon of
  // the last escaped quote: one changed byte in the body must change the MAC.
  changed[changed.size() - 10] = 'X';
  EXPECT_NE(sign_with_link_token(key, changed), mac);
  EXPECT_NE(sign_with_link_token(link_token_key("00112233445566778899aabbccddeefe"), event), mac);
}

TEST(LinkToken, FreshLowercaseHexEveryTime) {
  std::string a = new_link_token();
  std::string b = new_link_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(LinkToken, ReadTrimmedAndNoneWhenBlankOrMissing) {
  Record r;
  EXPECT_EQ(read_link_token(r.dir), std::nullopt);
  put(r.dir / "link.token", " \t\n");
  EXPECT_EQ(read_link_token(r.dir), std::nullopt);
  put(r.dir / "link.token", "  abc\n");
  EXPECT_EQ(read_link_token(r.dir), "abc");
}

TEST(ShellEndpoint, PeerShellsId) { EXPECT_EQ(shell_endpoint("bob", "mock-shell-3"), "bob/shells/mock-shell-3"); }

TEST(ResolveSpawnCommand, SubstitutesIdAdapterAndAFreshPrivateToken) {
  Record r;
  put(r.dir / "link.token", "old");
  ::chmod((r.dir / "link.token").c_str(), 0644);
  put(r.dir / "waker.gaveup", "");
  // The quotes in the template keep "mock-shell x" a single argument although the value is filled
  // in beside a space, and {id} is replaced in the middle of a word.
  auto argv = resolve_spawn_command(r.base.path(), "alice", r.id, "mock-shell",
                                    shell_with("run --id={id} \"{adapter_name} x\" {link_token}"));
  ASSERT_TRUE(argv) << argv.error();
  std::string token = get(r.dir / "link.token");
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(*argv, (std::vector<std::string>{"run", "--id=" + r.id, "mock-shell x", token}));
  struct stat st {};
  ASSERT_EQ(::stat((r.dir / "link.token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // a secret, even over an older readable file
  EXPECT_FALSE(fs::exists(r.dir / "waker.gaveup"));
}

TEST(ResolveSpawnCommand, TemplateFailuresComeAfterTheTokenIsParked) {
  Record r;
  for (std::string_view blank : {"", "  \t "}) {
    // Removing the token each round proves that the one found afterwards was parked by this
    // round's launch, before the blank command was refused.
    fs::remove(r.dir / "link.token");
    // No broker is behind this name: an empty command never gets that far.
    auto pid = launch_brokered_shell(unique_name(), r.base.path(), "alice", r.id, "mock-shell",
                                     shell_with(std::string(blank)));
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error(), "empty spawn command");
    EXPECT_TRUE(read_link_token(r.dir));
  }
  // An unknown key is an error that names both the key and the whole template; it is not passed on
  // as literal text.
  auto missing = resolve_spawn_command(r.base.path(), "alice", r.id, "mock-shell", shell_with("run {idd}"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no value for substitution key {idd} in command: run {idd}");
}

TEST(LaunchBrokeredShell, FailuresNameTheirStep) {
  platform::TempDir base = platform::TempDir::create().value();
  // Without a record folder the launch fails while writing the token, before it tries the broker,
  // so the error is that of the file and not of the connection.
  auto no_record = launch_brokered_shell(unique_name(), base.path(), "alice", "mock-shell-0", "mock-shell",
                                         shell_with("sh"));
  ASSERT_FALSE(no_record);
  EXPECT_EQ(no_record.error(), "park token: No such file or directory (os error 2)");

  Record r;
  put(r.dir / "link.token", "old");
  auto no_broker = launch_brokered_shell(unique_name(), r.base.path(), "alice", r.id, "mock-shell", shell_with("sh"));
  ASSERT_FALSE(no_broker);
  EXPECT_TRUE(no_broker.error().starts_with("broker connect: ")) << no_broker.error();
  EXPECT_NE(get(r.dir / "link.token"), "old");
}

// A broker stand-in that answers one spawn the way it is told to.
TEST(LaunchBrokeredShell, SpawnsTheRenderedCommandAndRecordsThePid) {
  struct Case {
    std::optional<std::uint32_t> pid;
    std::string recorded;
  };
  // When the broker reports no pid, the launch still succeeds, returns 0 and records "0", a value
  // the pid readers refuse.
  for (const Case& c : {Case{4242, "4242"}, Case{std::nullopt, "0"}}) {
    Record r;
    std::string name = unique_name();
    // Listening starts before the thread and the launch do, so the launch cannot connect too
    // early.
    auto listener = listen_control(name).value();
    std::optional<Envelope> request;
    std::thread broker([&] {
      auto conn = listener.accept().value();
      ASSERT_TRUE(recv_hello(conn, Role::Brain));
      request = read_envelope_frame(conn).value();
      // Output arriving ahead of the reply must be passed over: the launch has to keep reading
      // until it gets Spawned.
      ASSERT_TRUE(write_envelope_frame(conn, output_envelope(9, 0, platform::as_bytes("early"))));
      ASSERT_TRUE(write_envelope_frame(conn, to_envelope(Spawned{9, c.pid})));
      (void)read_envelope_frame(conn);  // until the launch lets go of its connection
    });
    auto pid = launch_brokered_shell(name, r.base.path(), "alice", r.id, "mock-shell",
                                     shell_with("grep --line-buffered {link_token}"));
    // The join must come before request is read, since the broker thread writes it.
    broker.join();
    ASSERT_TRUE(pid) << pid.error();
    EXPECT_EQ(*pid, c.pid.value_or(0));
    EXPECT_EQ(get(r.dir / "shell.pid"), c.recorded);
    EXPECT_EQ(platform::testing::mode_of((r.dir / "shell.pid").c_str()), 0600);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->kind, "spawn");
    std::string token = get(r.dir / "link.token");
    // Comparing the compact text also pins the field order and the 24 by 512 size, and shows that
    // the rendered token is the very one parked in link.token.
    EXPECT_EQ(proto::json::to_compact(request->payload),
              fmt::format(R"({{"program":"grep","args":["--line-buffered","{}"],"rows":24,"cols":512,)"
                          R"("endpoint":"alice/shells/{}"}})",
                          token, r.id));
    kill_recorded_shell(r.dir);  // 4242 is no process of ours; "0" names none
  }
}

TEST(Waker, LiveWakerIsEndedAndItsFileRemoved) {
  Record r;
  Bystander waker;
  // Blanks and a newline around the number are accepted, while trailing letters are not, as the
  // pid file test below shows.
  put(r.dir / "waker.pid", fmt::format("  {}\n", waker.pid()));
  stop_waker(r.dir);
  EXPECT_TRUE(waker.ended());
  EXPECT_FALSE(fs::exists(r.dir / "waker.pid"));
}

// A "waker.pid" chooses a process tree the next launch ends: nobody but
// the record's own user may put one there.
TEST(Waker, AnotherUserCannotChooseWhatTheNextLaunchEnds) {
  using platform::testing::as_other_user;
  using platform::testing::mode_of;
  // With mask 000 nothing is taken off the modes asked for at creation, so the 0700 and 0600
  // checked below cannot be owed to the caller's umask.
  for (mode_t mask : {mode_t{000}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    auto base = platform::TempDir::create("orv-shellhost-").value();
    // Others may enter the base folder, which leaves the record folder's own mode as what keeps
    // them out.
    fs::permissions(base.path(), fs::perms(0755));
    std::string id;
    {
      platform::testing::ScopedUmask umask(mask);
      id = store::register_shell(base.path(), "alice", "mock-shell", std::nullopt).value();
      ASSERT_TRUE(resolve_spawn_command(base.path(), "alice", id, "mock-shell", shell_with("sleep 1")));
    }
    const fs::path record = store::shell_record_dir(base.path(), "alice", id);
    EXPECT_EQ(mode_of(record.c_str()), 0700);
    EXPECT_EQ(mode_of((record / "link.token").c_str()), 0600);

    Bystander victim;
    const std::string waker_pid = (record / "waker.pid").string();
    const std::string victim_pid = fmt::format("{}", victim.pid());
    auto planted = as_other_user([&] {
      // O_EXCL makes this succeed only by creating the file; 0 means the other user was refused.
      int fd = ::open(waker_pid.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) return 0;
      (void)!::write(fd, victim_pid.data(), victim_pid.size());
      return 1;
    });
    if (planted) {
      EXPECT_EQ(*planted, 0) << "another user wrote waker.pid";
    }
    if (platform::testing::can_be_other_user()) {
      // One already there (in a folder an earlier version left open to
      // others) ends nothing either.
      put(record / "waker.pid", victim_pid);
      ASSERT_EQ(::chown(waker_pid.c_str(), platform::testing::kOtherUser, platform::testing::kOtherUser), 0);
    }
    // This second launch is the one that reads the planted waker.pid; the first ran before the
    // victim existed.
    ASSERT_TRUE(resolve_spawn_command(base.path(), "alice", id, "mock-shell", shell_with("sleep 1")));
    // A kill would have been sent by now; its end takes a moment to show.
    for (int i = 0; i < 50 && victim.running(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(victim.running()) << "the launch ended what another user's file named";
  }
}

// "shell.pid" and "waker.pid" may hold anything; only a live process of ours
// in a group of its own may be ended by what they say.
TEST(PidFiles, ValuesThatAreNoProcessOfOursEndNothing) {
  Record r;
  Bystander bystander;
  // Spawned without setsid, this child stays in the test's own group, so ending its group would
  // take the test down too.
  auto same_group = platform::spawn_piped("sleep", std::vector<std::string>{"300"}).value();
  struct Value {
    std::string text;
    bool file_kept;  // a live process of our own group is never forgotten
  };
  // The list covers text that is no number, numbers out of range and live processes that must be
  // spared. 4294967296 is 2^32, which would become 0 if cut to 32 bits, and the bystander's pid
  // followed by "x" must not be read as its leading digits.
  const Value values[] = {
      {"0", false}, {"1", false}, {"letters", false}, {"-5", false}, {"", false},
      // Our group's leader may have ended already (a test runner's child).
      {fmt::format("{}", ::getpid()), true}, {fmt::format("{}", ::getpgrp()), platform::pid_alive(::getpgrp())},
      {fmt::format("{}", platform::max_process_id() + 1), false}, {"4294967296", false}, {"99999999999", false},
      {fmt::format("{}", same_group.process.pid()), true}, {fmt::format("{}x", bystander.pid()), false},
  };
  for (const auto& [v, kept] : values) {
    put(r.dir / "waker.pid", v);
    put(r.dir / "shell.pid", v);
    EXPECT_EQ(read_recorded_pid(r.dir / "shell.pid"), std::nullopt) << v;
    stop_waker(r.dir);
    kill_recorded_shell(r.dir);
    // A file naming nothing that can be ours is dropped, but one naming a live process in our
    // group stays, although that process is not ended.
    EXPECT_EQ(fs::exists(r.dir / "waker.pid"), kept) << v;
  }
  EXPECT_TRUE(bystander.running());
  EXPECT_FALSE(same_group.process.try_wait().value());
  (void)same_group.process.kill();
  (void)same_group.process.wait();

  // The counterpart to the refusals above: the same bystander, named by a clean number, is
  // accepted and ended.
  put(r.dir / "shell.pid", fmt::format("{}", bystander.pid()));
  EXPECT_EQ(read_recorded_pid(r.dir / "shell.pid"), bystander.pid());
  kill_recorded_shell(r.dir);
  EXPECT_TRUE(bystander.ended());
  kill_process_tree(0);  // nothing at all
}

TEST(SpoolFrame, QueuesWithAnEmptySenderOrNamesTheStep) {
  Record r;
  ASSERT_TRUE(spool_frame(r.base.path(), "alice", r.id, "frame one"));
  auto rows = store::spool_pending(r.dir).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "");
  EXPECT_EQ(rows[0].body, "frame one");

  // A regular file in place of the base folder makes every path below it fail, so the spool cannot
  // be opened.
  put(r.base.path() / "file", "x");
  auto err = spool_frame(r.base.path() / "file", "alice", r.id, "frame");
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().starts_with("spool: ")) << err.error();
}

}  // namespace
}  // namespace orv::daemon
