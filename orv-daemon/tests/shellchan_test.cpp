/*
 * Runs deliver_spooled_stdin against a spool in a temporary folder and a scripted broker on a
 * control socket, and checks what it sends, what it returns and which rows stay pending. A test
 * queues rows through a Record, starts a ScriptedBroker on its own thread and delivers from the
 * test's thread, so a script can look at the spool mid-delivery. The conversation goes hello,
 * sessions, subscribe, then one input per row, each answered before the next. Scripts refer to the
 * test's locals, so those are declared before the broker, whose destructor joins the thread.
 */
#include "orv-daemon/shellchan.hpp"

#include <atomic>
#include <functional>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "orv-daemon/brain.hpp"
#include "orv-daemon/shellhost.hpp"
#include "orv-platform/file_ops.hpp"
#include "orv-platform/tempdir.hpp"
#include "orv-store/perch.hpp"
#include "orv-store/shellinfo.hpp"
#include "orv-store/spool.hpp"

namespace orv::daemon {
namespace {

namespace fs = std::filesystem;

// The process id keeps test processes running side by side apart, and the counter keeps names
// within one process apart. A name nobody listens on also serves as an absent broker.
std::string unique_name() {
  static std::atomic<int> n{0};
  return fmt::format("orv-shellchan-test-{}-{}.sock", ::getpid(), n++);
}

// The members initialize in declaration order: registering needs the folder, and the record's path
// and label need the id that registering returned.
struct Record {
  platform::TempDir base = platform::TempDir::create("orv-shellchan-").value();
  std::string id = store::register_shell(base.path(), "alice", "mock-shell", std::nullopt).value();
  fs::path dir = store::shell_record_dir(base.path(), "alice", id);
  std::string label = shell_endpoint("alice", id);

  // A failed assertion here returns from this helper only; the calling test goes on.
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

  // The listener is bound before the constructor returns, so a delivery may connect at once, even
  // before the thread reaches accept.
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
  // Waits for the script's thread, which ends when the client hangs up or the script returns
  // false.
  ~ScriptedBroker() { thread_.join(); }
  const std::string& name() const { return name_; }

 private:
  // Must stay ahead of the listener, which is bound to this name during initialization.
  std::string name_ = unique_name();
  ControlListener listener_;
  std::thread thread_;
};

void send(ControlStream& conn, const Envelope& env) { ASSERT_TRUE(write_envelope_frame(conn, env)); }

constexpr std::uint64_t SESSION = 5;

// Answers "sessions" with the label on session 5 and takes the subscription
// quietly; inputs go to `on_input`.
ScriptedBroker::Script hosting(const Record& r, std::function<bool(const InputReq&, ControlStream&)> on_input) {
  // Keeps a reference to the record, which therefore has to outlive the broker using this script.
  return [&r, on_input = std::move(on_input)](const Envelope& req, ControlStream& conn) {
    if (req.kind == "sessions") {
      // Another owner's session comes first in the list, so taking the first entry instead of
      // matching the label would subscribe to 1 and fail the check for 5.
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

// No broker listens on this name, so a result of 0 rather than a connect error shows that the
// spool is looked at first.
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
    // Recorded before the count is checked: with two rows queued, 3 - size expects 2 pending at
    // the first input and 1 at the second.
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
  // The queued bodies have no line end; each arrives with one newline added and its control and
  // non-ASCII bytes unchanged.
  EXPECT_EQ(seen, (std::vector<std::string>{"first frame\n", "second \x01\x7f\xff frame\n"}));
  EXPECT_EQ(r.pending(), 0);
}

TEST(DeliverSpooledStdin, FailuresLeaveTheUnsettledRowsPending) {
  struct Case {
    std::string_view what;
    // How the broker answers the second row; then it closes or goes on.
    std::function<void(ControlStream&)> answer_second;
    // When false, the broker keeps the connection open, so the delivery has to give up by itself
    // on what it was told; otherwise both sides would wait.
    bool close_after;
    std::string_view error_start;
  };
  // An exit ends the delivery whichever session it names, 5 or 12 here.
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
      // Each case has a fresh spool, whose first row goes out with op id 1; that one is settled
      // and the next gets the case's answer.
      if (in.op_id == 1u) {
        send(conn, applied_envelope(SESSION, 1, true));
        return true;
      }
      c.answer_second(conn);
      return !c.close_after;
    }));
    auto result = r.deliver(broker.name());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
    // Of three rows only "one" was settled, so "two", sent but unanswered, and "three", not yet
    // sent, remain in order for a later delivery.
    EXPECT_EQ(r.pending(), 2);
    auto rows = store::spool_pending(r.dir).value();
    EXPECT_EQ(rows.front().body, "two");
  }
}

// One queued row goes through three failed attempts: no matching session, an error in answer to
// the lookup, and no broker at all. The final count of 1 shows that none of them used it up.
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
  // A plain file stands where the owner's folder would be, so the spool beneath it cannot be
  // opened; that must be reported as an error, not taken for an empty spool with 0 rows delivered.
  ASSERT_TRUE(platform::write_file(base.path() / "alice", platform::as_bytes("not a folder")));
  auto result = deliver_spooled_stdin(unique_name(), base.path(), "alice", "mock-shell-0");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("peek spool: ")) << result.error();
}

}  // namespace
}  // namespace orv::daemon
