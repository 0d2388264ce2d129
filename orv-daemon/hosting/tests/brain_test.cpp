/*
 * Exercises the broker client over a real control connection whose other end the test plays by
 * hand, in the same process. FakeBroker listens, accepts the client and checks its hello; a test
 * then queues frames with the send helpers and compares what the client returns. Replies are often
 * queued before the call that waits for them, so the tests need no broker thread, and the order of
 * sends is the order in which the client meets the frames. The cases cover the sequence counters,
 * the calls that wait for a reply, decoding, and both ways of reading up to the end of a
 * connection.
 */
#include "orv-daemon/hosting/brain.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace orv::daemon {
namespace {

using namespace std::chrono_literals;
using platform::IoErrorKind;

// The process id keeps test binaries running side by side apart, and the counter separates the
// brokers within one process.
std::string unique_name() {
  static std::atomic<int> n{0};
  return fmt::format("orv-brain-test-{}-{}.sock", ::getpid(), n++);
}

// Copies the bytes into a vector of their own, so they can be compared with an event's data and do
// not depend on the source string.
std::vector<std::byte> bytes(std::string_view s) {
  auto b = platform::as_bytes(s);
  return {b.begin(), b.end()};
}

// The broker's side of one connection, driven by hand: it has checked the
// hello and writes or reads frames when the test says so.
struct FakeBroker {
  // Members are initialized in declaration order, and the listener binds to this name, so the name
  // must stay above it.
  std::string name = unique_name();
  ControlListener listener = listen_control(name).value();
  std::optional<ControlStream> conn;

  // Both connect functions share one signature, so a pointer selects the read mode. Connecting
  // before accept() works on a single thread because the client only writes its hello and waits
  // for no answer; the connection stays pending at the listener until it is accepted.
  BrainIpc connect_with(IoResult<BrainIpc> (*connect_fn)(std::string_view, std::uint64_t)) {
    auto client = connect_fn(name, 42);
    EXPECT_TRUE(client) << client.error().message;
    conn.emplace(listener.accept().value());
    auto hello = recv_hello(*conn, Role::Brain);
    EXPECT_TRUE(hello) << hello.error().message;
    return std::move(*client);
  }
  BrainIpc connect_stream() { return connect_with(&BrainIpc::connect); }
  BrainIpc connect_channel() { return connect_with(&BrainIpc::connect_channel); }

  // ASSERT_TRUE returns only from this helper, so a failed write marks the test as failed but does
  // not stop it.
  void send(const Envelope& env) { ASSERT_TRUE(write_envelope_frame(*conn, env)); }
  void send_output(std::uint64_t session, std::uint64_t seq, std::string_view data = "x") {
    send(output_envelope(session, seq, platform::as_bytes(data)));
  }
  // Goes around the typed encoders, so a test can send payloads with missing or wrong fields and
  // kinds the client does not know.
  void send_raw(std::string_view kind, std::string_view payload_json) {
    auto payload = proto::json::parse_document(payload_json).value();
    send(Envelope::make(kind, std::move(payload)));
  }
  Envelope receive() { return read_envelope_frame(*conn).value(); }
};

// For an event that is not output the result is the largest 64-bit number, so the caller's
// comparison fails as well and no null pointer is read.
std::uint64_t seq_of(const IoResult<BrainEvent>& ev) {
  EXPECT_TRUE(ev) << ev.error().message;
  const auto* out = ev->get<BrainEvent::Output>();
  EXPECT_NE(out, nullptr);
  return out == nullptr ? ~0ull : out->seq;
}

TEST(BrainIpc, ConnectWithoutBrokerFails) {
  auto client = BrainIpc::connect(unique_name(), 1);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, IoErrorKind::NotFound);
}

// The request sent at the end is the probe: had the refused input written a frame, receive() would
// return that one before "sessions".
TEST(BrainIpc, InputWithoutActiveSessionSendsNothing) {
  FakeBroker broker;
  auto client = broker.connect_stream();
  auto err = client.input(1, bytes("x"), true);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(err.error().message, "no active session");
  EXPECT_EQ(client.active_session().error().message, "no active session");
  ASSERT_TRUE(client.send_request("sessions", nullptr));
  EXPECT_EQ(broker.receive().kind, "sessions");  // the first frame after the hello
}

// Attaching at 5 makes 5 the next expected number. Chunk 3 lies below and is skipped, 5 is
// returned and moves the counter to 6, and 7 is then a gap. The later 6 shows that reporting the
// gap did not advance the counter.
TEST(BrainIpc, AttachSetsTheExpectedOutputSequence) {
  FakeBroker broker;
  auto client = broker.connect_stream();
  ASSERT_TRUE(client.attach(7, 5));
  Envelope sub = broker.receive();
  EXPECT_EQ(sub.kind, "subscribe");
  EXPECT_EQ(proto::json::to_compact(sub.payload), R"({"session_id":7,"from_seq":5,"intent":"control"})");
  EXPECT_EQ(client.active_session().value(), 7u);

  broker.send_output(7, 3);
  broker.send_output(7, 5, "five");
  broker.send_output(7, 7);
  auto five = client.next_event();
  EXPECT_EQ(seq_of(five), 5u);  // 3 was dropped as already seen
  EXPECT_EQ(five->get<BrainEvent::Output>()->data, bytes("five"));
  auto gap = client.next_event();
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(gap.error().message, "output gap: got seq 7 want 6");
  // The client stays usable and its counter where it was.
  broker.send_output(7, 6);
  EXPECT_EQ(seq_of(client.next_event()), 6u);
}

// The numbers run on across sessions: 0 and 1 come from session 9, and 2 from session 7. With a
// counter for each session, the first chunk of session 7 would be refused as a gap.
TEST(BrainIpc, OneOutputCounterServesEverySession) {
  FakeBroker broker;
  auto client = broker.connect_stream();
  ASSERT_TRUE(client.attach(7, 0));
  broker.send_output(9, 0);
  broker.send_output(9, 1);
  broker.send_output(7, 2);
  EXPECT_EQ(seq_of(client.next_event()), 0u);
  EXPECT_EQ(seq_of(client.next_event()), 1u);
  EXPECT_EQ(seq_of(client.next_event()), 2u);
}

TEST(BrainIpc, SpawnDropsOtherEventsAndKeepsTheOutputCounter) {
  FakeBroker broker;
  auto client = broker.connect_stream();
  // Moves the counter to 10, so that the second run of 0 to 9 below counts as already seen.
  for (std::uint64_t seq = 0; seq < 10; ++seq) broker.send_output(1, seq);
  for (std::uint64_t seq = 0; seq < 10; ++seq) ASSERT_EQ(seq_of(client.next_event()), seq);

  // The new session's early output arrives before "spawned" and is dropped.
  for (std::uint64_t seq = 0; seq < 10; ++seq) broker.send_output(2, seq);
  broker.send(to_envelope(ExitEvent{1, 0}));
  // Queued before the request is even sent. spawn() takes the first "spawned" it reads, after
  // passing over the output and the exit ahead of it.
  broker.send(to_envelope(Spawned{2, 4321}));
  broker.send_output(2, 10);
  SpawnReq req;
  req.program = "sh";
  req.rows = 24;
  req.cols = 80;
  auto spawned = client.spawn(req);
  ASSERT_TRUE(spawned) << spawned.error().message;
  EXPECT_EQ(spawned->session_id, 2u);
  EXPECT_EQ(spawned->pid, 4321u);
  EXPECT_EQ(client.active_session().value(), 2u);
  EXPECT_EQ(broker.receive().kind, "spawn");
  // Accepted only because spawn() left the counter at 10; a counter set back to 0 would report a
  // gap here.
  EXPECT_EQ(seq_of(client.next_event()), 10u);

  // The active session is what input addresses, always with its op id.
  ASSERT_TRUE(client.input(17, bytes("hi\n"), false));
  EXPECT_EQ(proto::json::to_compact(broker.receive().payload),
            R"({"session_id":2,"data_b64":"aGkK","op_id":17,"ack":false})");
}

TEST(BrainIpc, BrokerErrorsEndTheWaitingCalls) {
  FakeBroker broker;
  auto client = broker.connect_stream();
  // Output that a waiting call drops is still counted. This 0 and the 1 sent before sessions()
  // leave the counter at 2, which is the number the gap message at the end asks for.
  broker.send_output(1, 0);
  broker.send(to_envelope(ErrorEvent{"spawn failed: no such program"}));
  auto spawned = client.spawn(SpawnReq{});
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().kind, IoErrorKind::Other);
  EXPECT_EQ(spawned.error().message, "spawn failed: no such program");
  // The active session is set by a successful reply only, so after the error there is still none.
  EXPECT_FALSE(client.active_session());

  broker.send_output(1, 1);
  broker.send(to_envelope(ErrorEvent{"nope"}));
  auto sessions = client.sessions();
  ASSERT_FALSE(sessions);
  EXPECT_EQ(sessions.error().kind, IoErrorKind::Other);
  EXPECT_EQ(sessions.error().message, "nope");

  SessionInfo info{3, "alice/shells/mock-shell-0", 12, std::nullopt};
  broker.send(to_envelope(SessionsReply{{info}}));
  auto listed = client.sessions();
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], info);
  // An output gap met while waiting also ends the call.
  broker.send_output(1, 5);
  auto gap = client.sessions();
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().message, "output gap: got seq 5 want 2");
}

// The first number seen on a stream sets its starting point, and each stream counts for itself.
// Stream 4 starts at 17, so 16 is dropped, 18 fits and 20 is a gap with 19 missing, while stream 5
// starts at 0 undisturbed. Presence events follow the same rule with one counter: 40 starts it, 39
// is dropped, 41 fits and 43 is a gap.
TEST(BrainIpc, NetStreamAndPresenceSequences) {
  FakeBroker broker;
  auto client = broker.connect_stream();
  auto data = [&](std::uint64_t stream, std::uint64_t seq) {
    broker.send(net_stream_data_envelope(stream, seq, platform::as_bytes("d")));
  };
  data(4, 17);
  data(4, 16);  // below: dropped
  data(5, 0);
  data(4, 18);
  data(4, 20);
  for (auto [stream, seq] : {std::pair<std::uint64_t, std::uint64_t>{4, 17}, {5, 0}, {4, 18}}) {
    auto ev = client.next_event();
    ASSERT_TRUE(ev) << ev.error().message;
    const auto* d = ev->get<BrainEvent::NetStreamData>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->stream_id, stream);
    EXPECT_EQ(d->seq, seq);
    EXPECT_EQ(d->data, bytes("d"));
  }
  auto gap = client.next_event();
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().message, "stream 4 gap: got seq 20 want 19");

  auto presence = [&](std::uint64_t seq) {
    broker.send(net_presence_event_envelope(NetPresenceEvent{seq, "connected", 1, "ab"}));
  };
  presence(40);
  presence(39);
  presence(41);
  presence(43);
  EXPECT_EQ(client.next_event()->get<BrainEvent::NetPresenceEvent>()->seq, 40u);
  EXPECT_EQ(client.next_event()->get<BrainEvent::NetPresenceEvent>()->seq, 41u);
  auto pgap = client.next_event();
  ASSERT_FALSE(pgap);
  EXPECT_EQ(pgap.error().message, "presence gap: got seq 43 want 42");
}

TEST(BrainIpc, DecodesEachKindAndPassesUnknownOnesWhole) {
  FakeBroker broker;
  auto client = broker.connect_stream();
  broker.send(to_envelope(AppliedEvent{3, 9, true}));
  broker.send(viewer_evicted_envelope(3));
  broker.send(subscribed_envelope(3, SubscribeOutcome::busy_controlled("alice")));
  // Although the protocol has an encoder for this kind, the client has no variant for it, so it
  // must come out as Unknown.
  broker.send(endpoint_injected_envelope("e", true));
  broker.send_raw("brain-restarted", R"({"honored":true})");
  // An array as payload shows that an unknown kind is not required to carry an object.
  broker.send_raw("from-the-future", R"([1,2])");

  auto applied = client.next_event();
  ASSERT_TRUE(applied && applied->is<BrainEvent::Applied>());
  EXPECT_EQ(applied->get<BrainEvent::Applied>()->op_id, 9u);
  EXPECT_TRUE(applied->get<BrainEvent::Applied>()->applied_now);
  EXPECT_EQ(client.next_event()->get<BrainEvent::ViewerEvicted>()->session_id, 3u);
  auto sub = client.next_event();
  ASSERT_TRUE(sub && sub->is<BrainEvent::Subscribed>());
  EXPECT_EQ(sub->get<BrainEvent::Subscribed>()->outcome, SubscribeOutcome::busy_controlled("alice"));
  for (std::string_view kind : {"endpoint-injected", "brain-restarted", "from-the-future"}) {
    auto ev = client.next_event();
    ASSERT_TRUE(ev) << ev.error().message;
    const auto* unknown = ev->get<BrainEvent::Unknown>();
    ASSERT_NE(unknown, nullptr) << kind;
    EXPECT_EQ(unknown->envelope.kind, kind);
  }
}

// A failed decode uses up its own frame, and the next read goes on with the one after it. The
// chunk without a number leaves the counter at 0; the one with bad base64 passes the sequence
// check as 0 before its data is decoded, so 1 is expected next.
TEST(BrainIpc, UndecodableEventsFailTheReadOnly) {
  FakeBroker broker;
  auto client = broker.connect_stream();
  broker.send_raw("output", R"({"session_id":1,"data_b64":"eA=="})");
  broker.send_raw("output", R"({"session_id":1,"seq":0,"data_b64":"!!"})");
  broker.send_output(1, 1);
  broker.send_raw("applied", R"({"session_id":1,"op_id":"x","applied_now":true})");

  auto missing = client.next_event();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(missing.error().message, "missing field `seq`");
  auto bad = client.next_event();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IoErrorKind::InvalidData);
  // 33 is the character code of "!", found at the first position of the data.
  EXPECT_EQ(bad.error().message, "Invalid symbol 33, offset 0.");
  EXPECT_EQ(seq_of(client.next_event()), 1u);  // the bad chunk's number was used up
  auto wrong = client.next_event();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, R"(invalid type: string "x", expected u64)");
}

TEST(BrainIpc, StreamModeWaitsForReadabilityWithinATimeLimit) {
  FakeBroker broker;
  auto client = broker.connect_stream();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.wait_readable(50ms).value());
  // Only the lower bound is checked, since a loaded machine may wake the waiter late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  broker.send_output(1, 0);
  EXPECT_TRUE(client.wait_readable(30s).value());
  EXPECT_EQ(seq_of(client.next_event()), 0u);

  broker.conn.reset();  // the broker goes away
  // A closed connection counts as readable, because a read would return at once; the read itself
  // then reports the end.
  EXPECT_TRUE(client.wait_readable(30s).value());
  auto end = client.next_event();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, IoErrorKind::UnexpectedEof);
}

TEST(BrainIpc, ChannelModeDeadlinesAndEnd) {
  FakeBroker broker;
  auto client = broker.connect_channel();
  auto timed_out = client.read_event(30ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(timed_out.error().message, "brain IPC read deadline elapsed");
  // Running out of time leaves the connection usable: the attach and the output that follow go
  // through on the same client.
  EXPECT_FALSE(client.wait_readable(20ms).value());

  ASSERT_TRUE(client.attach(1, 0));
  EXPECT_EQ(broker.receive().kind, "subscribe");
  broker.send_output(1, 0);
  // In this mode the wait may already take the frame off the channel, and the read after it must
  // hand out that same frame, not wait for another.
  EXPECT_TRUE(client.wait_readable(30s).value());
  EXPECT_EQ(seq_of(client.read_event(30s)), 0u);

  broker.conn.reset();
  // The reader's own failure comes first, then the closed channel.
  auto first = client.next_event();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, IoErrorKind::UnexpectedEof);
  auto second = client.read_event(30s);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, IoErrorKind::UnexpectedEof);
  EXPECT_EQ(second.error().message, "brain IPC reader thread ended (conn closed)");
}

// The reader thread must survive the move of its client and end when the new owner is destroyed.
// The moved-from client is destroyed in the same scope, so its destructor must cope with having
// nothing left to close.
TEST(BrainIpc, DroppingAChannelClientEndsItsReader) {
  FakeBroker broker;
  {
    auto client = broker.connect_channel();
    BrainIpc moved = std::move(client);
    ASSERT_TRUE(moved.send_request("sessions", nullptr));
  }
  // The request written before the drop can still be read; only the read after it meets the closed
  // connection.
  EXPECT_EQ(broker.receive().kind, "sessions");
  EXPECT_FALSE(read_envelope_frame(*broker.conn));  // closed by the drop
}

// The bounds tell the units apart: a present-day time is about 1.7e9 in seconds, below the lower
// bound, and about 1.7e15 in microseconds, above the upper one.
TEST(UnixTimeNow, MillisecondsSinceTheEpoch) {
  auto now = unix_time_now();
  EXPECT_GT(now, 1'600'000'000'000ull);
  EXPECT_LT(now, 10'000'000'000'000ull);
}

}  // namespace
}  // namespace orv::daemon
