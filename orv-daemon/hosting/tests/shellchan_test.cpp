#include "orv-daemon/hosting/shellchan.hpp"

#include <atomic>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "orv-daemon/hosting/brain.hpp"
#include "orv-daemon/broker/broker.hpp"
#include "orv-daemon/hosting/shellhost.hpp"
#include "orv-platform/file_ops.hpp"
#include "orv-platform/tempdir.hpp"
#include "orv-platform/thread.hpp"
#include "orv-store/perch.hpp"
#include "orv-store/shellinfo.hpp"
#include "orv-store/spool.hpp"

namespace orv::daemon {
namespace {

namespace fs = std::filesystem;

std::string unique_name() {
  static std::atomic<int> n{0};
  return fmt::format("orv-shellchan-test-{}-{}.sock", ::getpid(), n++);
}

struct Record {
  platform::TempDir base = platform::TempDir::create("orv-shellchan-").value();
  std::string id = store::register_shell(base.path(), "alice", "mock-shell", std::nullopt).value();
  fs::path dir = store::shell_record_dir(base.path(), "alice", id);
  std::string label = shell_endpoint("alice", id);

  void queue(std::string_view body) const { ASSERT_TRUE(spool_frame(base.path(), "alice", id, body)); }
  std::int64_t pending() const { return store::spool_pending_count(dir).value(); }
  std::expected<std::uint64_t, std::string> deliver(std::string_view pipe) const {
    return deliver_spooled_stdin(pipe, base.path(), "alice", id);
  }
};

// The broker's side of one connection. After the hello, each request goes to
// the script, which answers as it likes; returning false closes the
// connection.
class ScriptedBroker {
 public:
  using Script = std::function<bool(const Envelope&, ControlStream&)>;

  explicit ScriptedBroker(Script script) : listener_(listen_control(name_).value()) {
    thread_ = std::thread([this, script = std::move(script)] {
      auto conn = listener_.accept();
      if (!conn || !recv_hello(*conn, Role::Brain)) return;
      for (;;) {
        auto req = read_envelope_frame(*conn);
        if (!req || !script(*req, *conn)) return;
      }
    });
  }
  ~ScriptedBroker() { thread_.join(); }
  const std::string& name() const { return name_; }

 private:
  std::string name_ = unique_name();
  ControlListener listener_;
  std::thread thread_;
};

void send(ControlStream& conn, const Envelope& env) { ASSERT_TRUE(write_envelope_frame(conn, env)); }

constexpr std::uint64_t SESSION = 5;

// Answers "sessions" with the label on session 5 and takes the subscription
// quietly; inputs go to `on_input`.
ScriptedBroker::Script hosting(const Record& r, std::function<bool(const InputReq&, ControlStream&)> on_input) {
  return [&r, on_input = std::move(on_input)](const Envelope& req, ControlStream& conn) {
    if (req.kind == "sessions") {
      send(conn, to_envelope(SessionsReply{{{1, "bob/shells/mock-shell-0", 0, std::nullopt},
                                            {SESSION, r.label, 0, std::nullopt}}}));
      return true;
    }
    if (req.kind == "subscribe") {
      auto sub = proto::json::decode<SubscribeReq>(req.payload).value();
      EXPECT_EQ(sub.session_id, SESSION);
      EXPECT_EQ(sub.intent, net::AttachIntent::Control);
      EXPECT_EQ(sub.by, std::nullopt);
      // Delivery wants no replay of old output, only what comes live.
      EXPECT_EQ(sub.from_seq, std::numeric_limits<std::uint64_t>::max());
      send(conn, subscribed_envelope(SESSION, SubscribeOutcome::controller()));
      send(conn, output_envelope(SESSION, 9000, platform::as_bytes("live output")));
      return true;
    }
    EXPECT_EQ(req.kind, "input");
    return on_input(proto::json::decode<InputReq>(req.payload).value(), conn);
  };
}

std::string body_of(const InputReq& in) {
  auto bytes = b64_decode(in.data_b64).value();
  return std::string(platform::as_chars(bytes));
}

// Rows go out under operation ids of the range kept for spool delivery,
// made from their ids, so no other client's op_id meets one.
TEST(SpoolOpIds, AreTheRowIdAboveTheKeptBase) {
  const std::pair<std::int64_t, std::optional<std::uint64_t>> cases[] = {
      {1, (std::uint64_t{1} << 63) + 1},
      {2, (std::uint64_t{1} << 63) + 2},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max()},
      {0, std::nullopt},
      {-1, std::nullopt},
      {std::numeric_limits<std::int64_t>::min(), std::nullopt},
  };
  for (const auto& [row, op] : cases) EXPECT_EQ(spool_op_id(row), op) << row;
}

TEST(DeliverSpooledStdin, NothingPendingNeedsNoBroker) {
  Record r;
  EXPECT_EQ(r.deliver(unique_name()), 0u);
}

TEST(DeliverSpooledStdin, EachRowMarkedOnlyAfterItsAppliedAndBeforeTheNextIsSent) {
  Record r;
  r.queue("first frame");
  r.queue("second \x01\x7f\xff frame");
  std::vector<std::string> seen;
  ScriptedBroker broker(hosting(r, [&](const InputReq& in, ControlStream& conn) {
    EXPECT_EQ(in.session_id, SESSION);
    EXPECT_TRUE(in.ack);
    seen.push_back(body_of(in));
    // This row is still pending, the ones before it are marked.
    EXPECT_EQ(r.pending(), static_cast<std::int64_t>(3 - seen.size()));
    std::uint64_t op = in.op_id.value();
    send(conn, applied_envelope(SESSION, op + 100, true));  // another operation's: not this row
    send(conn, output_envelope(SESSION, 9001, platform::as_bytes("echo")));
    send(conn, to_envelope(SizeEvent{SESSION, 24, 512}));
    EXPECT_EQ(r.pending(), static_cast<std::int64_t>(3 - seen.size()));
    send(conn, applied_envelope(SESSION + 1, op, false));  // names the row: settles it
    return true;
  }));
  EXPECT_EQ(r.deliver(broker.name()), 2u);
  EXPECT_EQ(seen, (std::vector<std::string>{"first frame\n", "second \x01\x7f\xff frame\n"}));
  EXPECT_EQ(r.pending(), 0);
}

TEST(DeliverSpooledStdin, FailuresLeaveTheUnsettledRowsPending) {
  struct Case {
    std::string_view what;
    // How the broker answers the second row; then it closes or goes on.
    std::function<void(ControlStream&)> answer_second;
    bool close_after;
    std::string_view error_start;
  };
  const Case cases[] = {
      {"broker closes", [](ControlStream&) {}, true, "read: "},
      {"exit", [](ControlStream& c) { send(c, to_envelope(ExitEvent{SESSION, 0})); }, false,
       "shell binary exited mid-delivery"},
      {"exit of another session", [](ControlStream& c) { send(c, to_envelope(ExitEvent{SESSION + 7, std::nullopt})); },
       false, "shell binary exited mid-delivery"},
      {"error", [](ControlStream& c) { send(c, to_envelope(ErrorEvent{"input enqueue failed: full"})); }, false,
       "broker error: input enqueue failed: full"},
      // Output from before the attach is no gap for delivery, and no answer.
      {"old output, then close", [](ControlStream& c) { send(c, output_envelope(SESSION, 0, platform::as_bytes("x"))); },
       true, "read: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Record r;
    r.queue("one");
    r.queue("two");
    r.queue("three");
    ScriptedBroker broker(hosting(r, [&](const InputReq& in, ControlStream& conn) {
      if (in.op_id == spool_op_id(1)) {
        send(conn, applied_envelope(SESSION, *in.op_id, true));
        return true;
      }
      c.answer_second(conn);
      return !c.close_after;
    }));
    auto result = r.deliver(broker.name());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
    EXPECT_EQ(r.pending(), 2);
    auto rows = store::spool_pending(r.dir).value();
    EXPECT_EQ(rows.front().body, "two");
  }
}

TEST(DeliverSpooledStdin, AMarkingThatFailsEndsDeliveryWithItsRowPending) {
  Record r;
  r.queue("one");
  r.queue("two");
  ::setenv("ORV_REGISTRY_BUSY_TIMEOUT_MS", "100", 1);
  std::expected<std::uint64_t, std::string> result;
  std::optional<store::Connection> writer;
  {
    ScriptedBroker broker(hosting(r, [&](const InputReq& in, ControlStream& conn) {
      // Another writer holds the spool by the time "applied" arrives.
      writer.emplace(store::Connection::open(r.dir / store::kSpoolFileName).value());
      EXPECT_TRUE(writer->execute("BEGIN IMMEDIATE"));
      send(conn, applied_envelope(SESSION, in.op_id.value(), true));
      return true;
    }));
    result = r.deliver(broker.name());
  }
  writer.reset();
  ::unsetenv("ORV_REGISTRY_BUSY_TIMEOUT_MS");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "mark delivered: database is locked");
  EXPECT_EQ(r.pending(), 2);
}

TEST(DeliverSpooledStdin, SessionLookupFailures) {
  Record r;
  r.queue("frame");
  {
    ScriptedBroker broker([](const Envelope&, ControlStream& conn) {
      send(conn, to_envelope(SessionsReply{{{1, "bob/shells/mock-shell-0", 0, std::nullopt}}}));
      return true;
    });
    auto result = r.deliver(broker.name());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), fmt::format("no broker session for alice/shells/{} (shell offline?)", r.id));
  }
  {
    ScriptedBroker broker([](const Envelope&, ControlStream& conn) {
      send(conn, to_envelope(ErrorEvent{"table lock poisoned"}));
      return true;
    });
    auto result = r.deliver(broker.name());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "sessions: table lock poisoned");
  }
  auto result = r.deliver(unique_name());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("broker connect: ")) << result.error();
  EXPECT_EQ(r.pending(), 1);
}

TEST(DeliverSpooledStdin, UnreadableSpoolIsAPeekFailure) {
  platform::TempDir base = platform::TempDir::create().value();
  ASSERT_TRUE(platform::write_file(base.path() / "alice", platform::as_bytes("not a folder")));
  auto result = deliver_spooled_stdin(unique_name(), base.path(), "alice", "mock-shell-0");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("peek spool: ")) << result.error();
}

}  // namespace
}  // namespace orv::daemon

// ---------------------------------------------------------------------------
// Against a real broker hosting real shells.

namespace orv::daemon {
namespace {

using namespace std::chrono_literals;

// A broker bound in this process whose accept loop runs on a thread of its
// own, and shell records of peers under a temporary base folder.
struct LiveBroker {
  platform::TempDir journal = platform::TempDir::create("orv-shellchan-journal-").value();
  std::string pipe = unique_name();
  std::shared_ptr<SessionBroker> broker = SessionBroker::bind(pipe, journal.path() / "effects.log").value();
  platform::TempDir base = platform::TempDir::create("orv-shellchan-live-").value();

  LiveBroker() {
    platform::spawn_thread("broker-serve", [b = broker] { (void)SessionBroker::serve(b); }).detach();
  }

  // Launches `command` for the peer: "{log}" in it names the file the shell
  // logs what it reads to.
  struct Shell {
    std::string peer, id;
    fs::path dir, log;
  };
  Shell launch(std::string peer, std::string_view command) {
    Shell s;
    s.peer = std::move(peer);
    s.id = store::register_shell(base.path(), s.peer, "mock-shell", std::nullopt).value();
    s.dir = store::shell_record_dir(base.path(), s.peer, s.id);
    s.log = s.dir / "read.log";
    runtime::Shell section;
    section.spawn = fmt::format(fmt::runtime(std::string(command)), fmt::arg("log", s.log.string()));
    auto pid = launch_brokered_shell(pipe, base.path(), s.peer, s.id, "mock-shell", section);
    EXPECT_TRUE(pid) << pid.error();
    return s;
  }
  void queue(const Shell& s, std::string_view body) { ASSERT_TRUE(spool_frame(base.path(), s.peer, s.id, body)); }
  std::expected<std::uint64_t, std::string> deliver(const Shell& s) {
    return deliver_spooled_stdin(pipe, base.path(), s.peer, s.id);
  }
  std::int64_t pending(const Shell& s) { return store::spool_pending_count(s.dir).value(); }

  std::uint64_t session_of(const Shell& s) {
    auto client = BrainIpc::connect(pipe, 1).value();
    auto sessions = client.sessions().value();
    for (const auto& info : sessions) {
      if (info.endpoint == shell_endpoint(s.peer, s.id)) return info.session_id;
    }
    ADD_FAILURE() << "no session for " << s.id;
    return 0;
  }

  // Waits until the shell's output holds `text`, watching as a viewer.
  void wait_for_output(const Shell& s, std::string_view text) {
    auto viewer = BrainIpc::connect_channel(pipe, 1).value();
    ASSERT_TRUE(viewer.subscribe(session_of(s), 0, net::AttachIntent::Viewer, std::nullopt));
    std::string seen;
    auto give_up = std::chrono::steady_clock::now() + 30s;
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < give_up) {
      auto ev = viewer.read_event(1s);
      if (ev) {
        if (const auto* out = ev->get<BrainEvent::Output>()) seen.append(platform::as_chars(out->data));
      }
    }
    ASSERT_NE(seen.find(text), std::string::npos) << seen;
  }
};

// Waits until the file holds at least `size` bytes and returns what it holds.
std::string wait_for_file(const fs::path& p, std::size_t size) {
  std::string text;
  auto give_up = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < give_up) {
    text = platform::read_file(p).value_or("");
    if (text.size() >= size) break;
    std::this_thread::sleep_for(5ms);
  }
  return text;
}

// Echo off, a banner once it is, then every byte it reads into the log.
constexpr std::string_view LOGGING_SHELL = R"(sh -c "stty -echo && echo logging && exec cat > {log}")";

TEST(DeliverLive, CutBetweenAppliedAndMarkingSendsNothingTwice) {
  LiveBroker live;
  auto shell = live.launch("alice", LOGGING_SHELL);
  live.queue(shell, "row one");
  live.queue(shell, "row two");

  // A delivery that got its "applied" for row 1 and was cut off before it
  // marked the row.
  {
    auto client = BrainIpc::connect(live.pipe, 1).value();
    ASSERT_TRUE(client.attach(live.session_of(shell), ~0ull));
    ASSERT_TRUE(client.input_with_ack(*spool_op_id(1), platform::as_bytes("row one\n")));
    for (;;) {
      auto ev = client.next_event();
      ASSERT_TRUE(ev) << ev.error().message;
      if (const auto* applied = ev->get<BrainEvent::Applied>(); applied && applied->op_id == spool_op_id(1)) {
        EXPECT_TRUE(applied->applied_now);
        break;
      }
    }
  }
  EXPECT_EQ(live.pending(shell), 2);

  EXPECT_EQ(live.deliver(shell), 2u);
  EXPECT_EQ(live.pending(shell), 0);
  EXPECT_EQ(wait_for_file(shell.log, 16), "row one\nrow two\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(platform::read_file(shell.log).value(), "row one\nrow two\n");
  EXPECT_EQ(live.deliver(shell), 0u);
  kill_recorded_shell(shell.dir);
}

// Another client's input to the hosted shell, under the op_ids a row's id
// would have made before, makes no spooled row look applied: each row is
// typed and only then marked.
TEST(DeliverLive, AnotherClientsInputNeverStandsForASpooledRow) {
  LiveBroker live;
  auto shell = live.launch("alice", LOGGING_SHELL);
  live.wait_for_output(shell, "logging");
  {
    auto client = BrainIpc::connect(live.pipe, 1).value();
    ASSERT_TRUE(client.attach(live.session_of(shell), ~0ull));
    for (std::uint64_t op : {1, 2}) {
      ASSERT_TRUE(client.input_with_ack(op, platform::as_bytes(fmt::format("other {}\n", op))));
      for (;;) {
        auto ev = client.next_event();
        ASSERT_TRUE(ev) << ev.error().message;
        if (const auto* applied = ev->get<BrainEvent::Applied>(); applied && applied->op_id == op) break;
      }
    }
  }
  live.queue(shell, "row one");
  live.queue(shell, "row two");
  EXPECT_EQ(live.deliver(shell), 2u);
  EXPECT_EQ(live.pending(shell), 0);
  const std::string expected = "other 1\nother 2\nrow one\nrow two\n";
  EXPECT_EQ(wait_for_file(shell.log, expected.size()), expected);
  kill_recorded_shell(shell.dir);
}

TEST(DeliverLive, AFrameBodyReachesTheShellByteForByte) {
  LiveBroker live;
  // Raw mode: the terminal neither edits nor interprets what is typed.
  auto shell = live.launch("alice", R"(sh -c "stty raw -echo -iexten && echo raw-ready && exec cat > {log}")");
  live.wait_for_output(shell, "raw-ready");
  std::string body;
  for (int b = 0; b < 256; ++b) body.push_back(static_cast<char>(b));
  body += "\r\n\x03\x04\x1a\x7f tail";
  live.queue(shell, body);
  EXPECT_EQ(live.deliver(shell), 1u);
  EXPECT_EQ(wait_for_file(shell.log, body.size() + 1), body + "\n");
  kill_recorded_shell(shell.dir);
}

TEST(DeliverLive, AShellThatPrintedMoreThanItsRingStillGetsItsRows) {
  LiveBroker live;
  // About 4900 chunks of at most 8192 bytes, more than the ring's 4096; the
  // marker file says the printing is done.
  auto shell = live.launch(
      "alice",
      R"(sh -c "head -c 40000000 /dev/zero | tr '\000' x; touch {log}.printed; stty -echo; exec cat > {log}")");
  for (int i = 0; i < 4500 && !fs::exists(shell.log.string() + ".printed"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(shell.log.string() + ".printed"));

  // The ring no longer starts at 0: a client replaying from 0 meets a gap.
  {
    auto probe = BrainIpc::connect_channel(live.pipe, 1).value();
    ASSERT_TRUE(probe.attach(live.session_of(shell), 0));
    IoResult<BrainEvent> ev = std::unexpected(IoError::other("none"));
    do {
      ev = probe.read_event(30s);
    } while (ev && !ev->is<BrainEvent::Output>());
    ASSERT_FALSE(ev);
    EXPECT_TRUE(ev.error().message.starts_with("output gap: got seq ")) << ev.error().message;
    EXPECT_TRUE(ev.error().message.ends_with(" want 0")) << ev.error().message;
  }

  live.queue(shell, "after the flood");
  live.queue(shell, "and once more");
  auto delivered = live.deliver(shell);
  ASSERT_TRUE(delivered) << delivered.error();
  EXPECT_EQ(*delivered, 2u);
  EXPECT_EQ(live.pending(shell), 0);
  EXPECT_EQ(wait_for_file(shell.log, 30), "after the flood\nand once more\n");
  kill_recorded_shell(shell.dir);
}

TEST(DeliverLive, AShellThatReadsNothingHoldsUpNoOtherPeer) {
  LiveBroker live;
  auto hung = live.launch("alice", "sleep 300");
  auto echo = live.launch("bob", LOGGING_SHELL);
  // Far more than the hung shell's terminal takes in: its input writer is
  // left blocked on the terminal with the rest queued behind it.
  std::string big(1000, 'h');
  for (int i = 0; i < 200; ++i) live.queue(hung, big);
  auto to_hung = live.deliver(hung);
  ASSERT_TRUE(to_hung) << to_hung.error();
  EXPECT_EQ(*to_hung, 200u);

  live.queue(echo, "BOB_OK");
  EXPECT_EQ(live.deliver(echo), 1u);
  EXPECT_EQ(wait_for_file(echo.log, 7), "BOB_OK\n");
  auto client = BrainIpc::connect(live.pipe, 1).value();
  EXPECT_EQ(client.sessions().value().size(), 2u);
  kill_recorded_shell(hung.dir);
  kill_recorded_shell(echo.dir);
}

}  // namespace
}  // namespace orv::daemon
