/*
 * Drives a broker's network requests over client connections and checks the replies, the pushed
 * events and the host's own state. Most tests hold the broker as a NetBroker, whose host can be
 * asked directly; two run it as a child BrokerProcess, to read its standard error or to kill it
 * under load. Requests that answer nothing are followed by a net-status request, which shows that
 * they were handled. Stream tests send at one end, subscribe at the other and let a StreamFollower
 * gather the frames up to a text length or the end.
 */
#include "orv-daemon/net/netreq.hpp"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "orv-daemon/testing/brokerd_process.hpp"
#include "orv-daemon/testing/net_support.hpp"
#include "orv-daemon/testing/thread_refusal.hpp"
#include "orv-daemon/broker/subscribe.hpp"

namespace orv::daemon {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Takes a fresh listing per call, so it can be polled. Some callers dereference the result
// unchecked and rely on the stream being listed already.
std::optional<NetStreamInfo> find_listed(Client& c, std::uint64_t stream_id) {
  for (const auto& s : list_streams(c))
    if (s.stream_id == stream_id) return s;
  return std::nullopt;
}

// The stream the peer opened towards this broker, once its first bytes
// arrived.
std::optional<NetStreamInfo> incoming_stream(Client& c, std::uint64_t min_next_seq) {
  // Holds the last match of a pass, so the answer is clear only while the peer has opened a single
  // stream. It stays empty if the wait runs out, which is why the result of eventually is not
  // looked at.
  std::optional<NetStreamInfo> found;
  eventually([&] {
    for (const auto& s : list_streams(c))
      if (!s.initiated_locally && s.next_seq >= min_next_seq) found = s;
    return found.has_value();
  });
  return found;
}

// Nothing was written in answer to the requests before: the next frame is
// the answer to a "net-status" sent now.
void expect_no_reply_pending(Client& c) {
  // Also serves as a fence: once the status reply is here, the broker has dealt with what this
  // connection sent before. A failed ASSERT leaves only this helper, and the calling test runs on.
  ASSERT_TRUE(c.send(kinds::net_status));
  auto env = c.next();
  ASSERT_TRUE(env);
  EXPECT_EQ(env->kind, kinds::net_status_reply);
}

TEST(NetRequests, StatusOfABrokerWithAHost) {
  NetBroker b(start_host());
  Client c(b.name);
  ASSERT_TRUE(c.send(kinds::net_status));
  auto env = c.next();
  ASSERT_TRUE(env);
  auto status = decode_or_fail<NetStatusReply>(*env);
  EXPECT_TRUE(status.enabled);
  EXPECT_EQ(status.node_id_hex, b.host->node_id_hex());
  EXPECT_EQ(status.addr, b.host->local_addr_json());
  EXPECT_EQ(status.conn_count, 0u);
}

TEST(NetRequests, StreamBytesArriveAtThePeersSubscriberInOrder) {
  NetBroker a(member_host());
  NetBroker b(member_host());
  Client ca(a.name);
  Client cb(b.name);

  auto dialed = dial_peer(ca, *b.host);
  EXPECT_EQ(dialed.remote_id_hex, b.host->node_id_hex());
  EXPECT_TRUE(dialed.applied_now);
  // The dial carried no op id, so none comes back, yet applied_now is still true.
  EXPECT_FALSE(dialed.op_id);
  EXPECT_TRUE(dialed.remote_addr.is_object());
  auto opened = open_stream(ca, dialed.conn_id);
  EXPECT_EQ(opened.conn_id, dialed.conn_id);
  EXPECT_TRUE(opened.applied_now);

  // A send without an op id answers nothing.
  ASSERT_TRUE(ca.send((NetStreamSendReq{opened.stream_id, b64_encode("hello "), std::nullopt, false})));
  expect_no_reply_pending(ca);
  // Waiting for next_seq 1 puts "hello " in the peer's log before "world" is sent, so the two
  // cannot merge into one chunk.
  auto theirs = incoming_stream(cb, 1);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->remote_id_hex, a.host->node_id_hex());

  auto sent = send_with_op(ca, opened.stream_id, "world", 11);
  EXPECT_TRUE(sent.applied_now);
  EXPECT_EQ(sent.op_id, 11u);
  // The repeat sends nothing.
  EXPECT_FALSE(send_with_op(ca, opened.stream_id, "world", 11).applied_now);
  // No data, but the last field is set: this ends the stream, and the subscriber below then sees
  // the end.
  ASSERT_TRUE(ca.send((NetStreamSendReq{opened.stream_id, "", std::nullopt, true})));
  expect_no_reply_pending(ca);

  ASSERT_TRUE(cb.send((NetStreamSubscribeReq{theirs->stream_id, 0})));
  StreamFollower follower(theirs->stream_id);
  ASSERT_TRUE(follower.until_eof(cb));
  EXPECT_FALSE(follower.gap);
  EXPECT_EQ(follower.text, "hello world");
  // The end carries the seq that a next chunk would have had: after chunks 0 and 1 it is 2.
  EXPECT_EQ(*follower.eof_next_seq, follower.pieces.size());
  // The replay below starts at begin() + 1 and would have nothing to compare with fewer than two
  // pieces.
  ASSERT_GE(follower.pieces.size(), 2u);

  // A late subscriber from 1 on gets the kept chunks from there, then the end.
  Client late(b.name);
  ASSERT_TRUE(late.send((NetStreamSubscribeReq{theirs->stream_id, 1})));
  // The follower starts at 1 like the request; seq 1 as the first chunk is then no gap.
  StreamFollower replay(theirs->stream_id, 1);
  ASSERT_TRUE(replay.until_eof(late));
  EXPECT_FALSE(replay.gap);
  EXPECT_EQ(replay.pieces, std::vector<std::string>(follower.pieces.begin() + 1, follower.pieces.end()));
  EXPECT_EQ(replay.eof_next_seq, follower.eof_next_seq);

  // From beyond the end only the end comes.
  ASSERT_TRUE(late.send((NetStreamSubscribeReq{theirs->stream_id, 100})));
  auto env = late.next();
  ASSERT_TRUE(env);
  EXPECT_EQ(env->kind, kinds::net_stream_eof);

  auto listed = find_listed(ca, opened.stream_id);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->initiated_locally);
  EXPECT_FALSE(listed->finished);  // nothing came back from the peer
}

TEST(NetRequests, LiveChunksFollowTheReplayWithoutAGap) {
  NetBroker b(start_host());
  Client c(b.name);
  auto near = open_loopback_stream(c);
  // On the loopback connection the accepting end gets the id just before that of the opening end,
  // so near - 1 is the far end.
  std::uint64_t far = near - 1;

  // A chunk before anyone subscribed is logged and replayed with seq 0.
  send_with_op(c, near, "early", 1);
  // Seq 0 must be in the log before the subscriber connects, or the chunk could arrive live and
  // the replay would go untested.
  ASSERT_TRUE(eventually([&] { return find_listed(c, far)->next_seq == 1; }));
  Client sub(b.name);
  ASSERT_TRUE(sub.send((NetStreamSubscribeReq{far, 0})));
  StreamFollower follower(far);
  // 5 is the length of "early": the replay is through before the live chunks are sent.
  ASSERT_TRUE(follower.until_text(sub, 5));
  // Op ids 100 to 119 differ from each other and from 1 and 200; a repeated id would send nothing
  // and leave a hole in the text.
  for (int i = 0; i < 20; ++i) send_with_op(c, near, fmt::format("<{}>", i), 100 + i);
  send_with_op(c, near, "", 200, true);
  ASSERT_TRUE(follower.until_eof(sub));
  EXPECT_FALSE(follower.gap);
  std::string want = "early";
  for (int i = 0; i < 20; ++i) want += fmt::format("<{}>", i);
  EXPECT_EQ(follower.text, want);
}

TEST(NetRequests, PresenceEventComesBeforeTheDialReply) {
  NetBroker a(member_host());
  auto b = member_host();
  Client c(a.name);
  // Both requests go out before anything is read, so the order of the next two frames is the
  // broker's doing.
  ASSERT_TRUE(c.send((NetPresenceSubscribeReq{0})));
  ASSERT_TRUE(c.send((NetDialReq{net::peer_addr_to_json(addr_of(*b)), std::nullopt})));
  auto first = c.next();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->kind, kinds::net_presence_event);
  auto event = decode_or_fail<NetPresenceEvent>(*first);
  auto second = c.next();
  ASSERT_TRUE(second);
  ASSERT_EQ(second->kind, kinds::net_dialed);
  auto dialed = decode_or_fail<NetDialed>(*second);
  EXPECT_EQ(event, (NetPresenceEvent{0, std::string(PRESENCE_CONNECTED), dialed.conn_id, b->node_id_hex()}));

  // Destroying the peer's host closes the connection. The event for it takes the next seq, 1, and
  // names the same connection and peer as the dial did.
  b.reset();
  auto gone = c.next_of(kinds::net_presence_event);
  ASSERT_TRUE(gone);
  EXPECT_EQ(decode_or_fail<NetPresenceEvent>(*gone),
            (NetPresenceEvent{1, std::string(PRESENCE_DISCONNECTED), dialed.conn_id, dialed.remote_id_hex}));

  // A later subscriber replays both.
  Client late(a.name);
  ASSERT_TRUE(late.send((NetPresenceSubscribeReq{0})));
  for (std::uint64_t seq : {0u, 1u}) {
    auto env = late.next();
    ASSERT_TRUE(env);
    EXPECT_EQ(decode_or_fail<NetPresenceEvent>(*env).seq, seq);
  }
}

TEST(NetRequests, RepeatedOperationIdsAreAnsweredAsApplied) {
  NetBroker a(member_host());
  auto b = member_host();
  Client c(a.name);
  auto first = dial_peer(c, *b, 7);
  EXPECT_TRUE(first.applied_now);
  EXPECT_EQ(first.op_id, 7u);
  // The same key again: the reply names the first connection with applied_now false, and the count
  // of 1 below shows that no second dial was made.
  auto second = dial_peer(c, *b, 7);
  EXPECT_FALSE(second.applied_now);
  EXPECT_EQ(second.conn_id, first.conn_id);
  EXPECT_EQ(second.remote_id_hex, first.remote_id_hex);
  EXPECT_EQ(a.host->conn_count(), 1u);

  auto opened = open_stream(c, first.conn_id, 8);
  EXPECT_TRUE(opened.applied_now);
  auto again = open_stream(c, first.conn_id, 8);
  EXPECT_FALSE(again.applied_now);
  EXPECT_EQ(again.stream_id, opened.stream_id);
  EXPECT_EQ(a.host->list_streams().size(), 1u);

  // Dials, opens and sends share one key space.
  auto sent = send_with_op(c, opened.stream_id, "never sent", 7);
  EXPECT_FALSE(sent.applied_now);
  // Nothing signals that bytes did not arrive, so stray ones get a fixed time to show up. The loop
  // also passes if the peer lists no stream at all.
  std::this_thread::sleep_for(200ms);
  for (const auto& theirs : b->list_streams()) EXPECT_EQ(theirs.next_seq, 0u) << "bytes reached the peer";
}

TEST(NetRequests, AnAppliedDialWhoseConnectionClosedIsReported) {
  NetBroker a(member_host());
  auto b = member_host();
  Client c(a.name);
  dial_peer(c, *b, 9);
  b.reset();
  // The key must be repeated only after the host has dropped the connection; before that the
  // repeat would still find it and succeed.
  ASSERT_TRUE(eventually([&] { return a.host->conn_count() == 0; }));
  ASSERT_TRUE(c.send((NetDialReq{parse_json(R"({"id":"00","addrs":[]})"), 9})));
  // The address is read before the journal is asked.
  EXPECT_TRUE(c.error_message().starts_with("bad net-dial addr: "));
  // The peer is gone, so the broker's own address serves as one that parses. It is not dialed,
  // because key 9 is already applied.
  ASSERT_TRUE(c.send((NetDialReq{net::peer_addr_to_json(addr_of(*a.host)), 9})));
  EXPECT_EQ(c.error_message(), "dialed connection missing from the conn table");
}

TEST(NetRequests, AfterARestartAppliedKeysAskForAFreshOperationId) {
  store::testing::TempDir dir;
  auto journal = dir.path() / "effects.log";
  // The peer outlives both brokers, so the connection is lost through the restart and not through
  // the peer.
  auto peer = member_host();
  {
    NetBroker before(member_host(), journal);
    Client c(before.name);
    auto dialed = dial_peer(c, *peer, 21);
    open_stream(c, dialed.conn_id, 22);
  }
  // Taken after the first broker is destroyed, so the copy holds keys 21 and 22. The new broker
  // knows them as applied but has neither the connection nor the stream.
  auto copy = dir.path() / "restarted.log";
  std::filesystem::copy_file(journal, copy);
  NetBroker after(member_host(), copy);
  Client c(after.name);
  ASSERT_TRUE(c.send((NetDialReq{net::peer_addr_to_json(addr_of(*peer)), 21})));
  EXPECT_EQ(c.error_message(),
            "net-dial op already applied but its connection is no longer held (broker restarted); retry with a "
            "fresh op_id");
  // This broker has no connection 1, but the answer is about the key: the journal is asked before
  // the connection is looked up.
  ASSERT_TRUE(c.send((NetStreamOpenReq{1, 22})));
  EXPECT_EQ(c.error_message(),
            "stream-open op already applied but its stream is no longer held (broker restarted); retry with a fresh "
            "op_id");
}

TEST(NetRequests, FailuresGiveTheHostsTexts) {
  NetBroker b(start_host());
  Client c(b.name);
  // An empty message stands for a refused dial address, where just the start of the text is
  // compared.
  struct Case {
    std::string_view kind;
    std::string_view payload;
    std::string_view message;
  };
  // The same failure is worded in two ways: with an op id the text gets the request's name and
  // "failed: " in front, without one it is the host's text alone.
  for (const Case& k : std::initializer_list<Case>{
           {"net-stream-open", R"({"conn_id":999})", "no such conn 999"},
           {"net-stream-open", R"({"conn_id":999,"op_id":1})", "net-stream-open failed: no such conn 999"},
           {"net-stream-send", R"({"stream_id":998,"data_b64":"aGk="})", "no such stream 998"},
           {"net-stream-send", R"({"stream_id":998,"data_b64":"aGk=","op_id":2})",
            "net-stream-send failed: no such stream 998"},
           {"net-stream-subscribe", R"({"stream_id":997,"from_seq":0})", "no such stream 997"},
           {"net-dial", R"({"addr":{"id":"zz","addrs":[]}})", ""},
           // 64 hex digits of no ed25519 key: refused before any dial.
           {"net-dial", R"({"addr":{"id":"0200000000000000000000000000000000000000000000000000000000000000","addrs":[]}})",
            ""},
       }) {
    // The error is read before the next case is sent, so a message cannot be matched to the wrong
    // request.
    ASSERT_TRUE(c.send(k.kind, parse_json(k.payload)));
    auto message = c.error_message();
    if (k.message.empty()) {
      EXPECT_TRUE(message.starts_with("bad net-dial addr: ")) << message;
    } else {
      EXPECT_EQ(message, k.message);
    }
  }
  // A failed key is not done: the same op id runs again once it can succeed.
  ASSERT_TRUE(c.send(kinds::net_dial_loopback));
  auto loop = decode_or_fail<NetDialed>(*c.next_of(kinds::net_dialed));
  EXPECT_FALSE(loop.op_id);
  EXPECT_TRUE(loop.remote_addr.is_null());
  // Key 1 failed above on connection 999. applied_now true shows that the open really ran this
  // time.
  auto opened = open_stream(c, loop.conn_id, 1);
  EXPECT_TRUE(opened.applied_now);
}

TEST(NetRequests, AnUnresponsivePeerFailsTheDialAtTheBound) {
  auto config = local_config();
  // A short bound keeps the test quick, and its value is part of the text expected below.
  config.op_bound = 300ms;
  NetBroker a(start_host(std::move(config)));
  SilentPeer silent;
  // The address needs an id that parses, and that of the broker's own host will do, since nothing
  // answers the dial.
  auto addr = silent.addr(addr_of(*a.host).id);
  Client c(a.name);
  const std::string bound_text =
      "broker QUIC op exceeded the 300ms bound (peer unresponsive) — failing as an ordinary per-peer error";
  ASSERT_TRUE(c.send((NetDialReq{net::peer_addr_to_json(addr), std::nullopt})));
  EXPECT_EQ(c.error_message(), bound_text);
  // With an op id the key stays open, so the repeat dials again.
  for (int round = 0; round < 2; ++round) {
    // Had the first failure marked key 31 as applied, the second round would be told of a missing
    // connection instead of reaching the bound again.
    ASSERT_TRUE(c.send((NetDialReq{net::peer_addr_to_json(addr), 31})));
    EXPECT_EQ(c.error_message(), "net-dial failed: " + bound_text);
  }
}

TEST(NetRequests, LoopbackStreamsThroughTheBroker) {
  NetBroker b(start_host());
  Client c(b.name);
  ASSERT_TRUE(c.send(kinds::net_dial_loopback));
  auto first = decode_or_fail<NetDialed>(*c.next_of(kinds::net_dialed));
  ASSERT_TRUE(c.send(kinds::net_dial_loopback));
  auto second = decode_or_fail<NetDialed>(*c.next_of(kinds::net_dialed));
  // Asking twice gives equal replies, so the loopback connection is shared and not dialed anew.
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.remote_id_hex, b.host->node_id_hex());
  EXPECT_TRUE(first.applied_now);

  auto near = open_stream(c, first.conn_id).stream_id;
  // Checks the numbering that other tests rely on: near - 1 is the accepting end of the same
  // connection.
  auto far_info = find_listed(c, near - 1);
  auto near_info = find_listed(c, near);
  ASSERT_TRUE(far_info && near_info);
  EXPECT_FALSE(far_info->initiated_locally);
  EXPECT_TRUE(near_info->initiated_locally);
  EXPECT_EQ(far_info->conn_id, first.conn_id);
  EXPECT_EQ(far_info->remote_id_hex, b.host->node_id_hex());

  ASSERT_TRUE(c.send((NetStreamSubscribeReq{near - 1, 0})));
  send_with_op(c, near, "ping", 5, true);
  StreamFollower follower(near - 1);
  ASSERT_TRUE(follower.until_eof(c));
  EXPECT_EQ(follower.text, "ping");
  // "ping" and the end went out in one send: one chunk with seq 0, then the end at 1.
  EXPECT_EQ(follower.eof_next_seq, 1u);
}

TEST(NetRequests, AClosingConnectionReleasesItsSubscriptions) {
  NetBroker b(start_host());
  Client c(b.name);
  auto near = open_loopback_stream(c);
  std::uint64_t far = near - 1;

  {
    Client leaving(b.name);
    ASSERT_TRUE(leaving.send((NetStreamSubscribeReq{far, 0})));
    ASSERT_TRUE(leaving.send((NetStreamSubscribeReq{far, 0})));  // recorded twice
    ASSERT_TRUE(leaving.send((NetStreamSubscribeReq{near, 0})));
    ASSERT_TRUE(leaving.send((NetPresenceSubscribeReq{0})));
    // Subscribing answers nothing here, so the fence shows that the four requests were handled
    // before the host is asked.
    expect_no_reply_pending(leaving);
    EXPECT_EQ(b.host->stream_has_subscriber(far), true);
    EXPECT_EQ(b.host->stream_has_subscriber(near), true);
    EXPECT_TRUE(b.host->presence_has_subscriber());
  }
  // The client closed at the end of the block, but the broker notices that in its own time, hence
  // the polling.
  ASSERT_TRUE(eventually([&] {
    return b.host->stream_has_subscriber(far) == false && b.host->stream_has_subscriber(near) == false &&
           !b.host->presence_has_subscriber();
  }));

  // A connection that took a stream over keeps it when the earlier
  // subscriber's connection closes.
  Client stays(b.name);
  {
    Client leaving(b.name);
    ASSERT_TRUE(leaving.send((NetStreamSubscribeReq{far, 0})));
    expect_no_reply_pending(leaving);
    // Sent only after the earlier subscription is known to be in place; the other way round, the
    // leaving connection would be the one taking the stream over.
    ASSERT_TRUE(stays.send((NetStreamSubscribeReq{far, 0})));
    expect_no_reply_pending(stays);
  }
  // The check is that closing changes nothing, so there is no condition to poll for; the pause
  // lets the broker handle the close first.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(b.host->stream_has_subscriber(far), true);
  // The host's flag alone would not show that frames still reach the connection that stayed, so a
  // chunk is followed to the end.
  send_with_op(c, near, "still here", 40, true);
  StreamFollower follower(far);
  ASSERT_TRUE(follower.until_eof(stays));
  EXPECT_EQ(follower.text, "still here");
}

// A subscription whose writing thread cannot start is answered with an
// error and subscribes nothing; the connection is served on, and asking
// again subscribes.
TEST(NetRequests, ASubscriptionWhoseWriterCannotStartIsAnsweredWithAnError) {
  NetBroker b(start_host());
  Client c(b.name);
  const std::uint64_t near = open_loopback_stream(c);
  const std::uint64_t far = near - 1;
  // The stream pass comes first and is the one that ends the stream; the presence pass sends no
  // data.
  for (const bool presence : {false, true}) {
    SCOPED_TRACE(presence ? "presence" : "stream");
    // A connection of its own: the outbox of one that has subscribed to
    // anything runs already.
    Client subscriber(b.name);
    // Asks the host itself, since a subscription that works sends no reply to check.
    auto subscribed = [&] {
      return presence ? b.host->presence_has_subscriber() : b.host->stream_has_subscriber(far) == true;
    };
    auto ask = [&] {
      return presence ? subscriber.send(NetPresenceSubscribeReq{0}) : subscriber.send(NetStreamSubscribeReq{far, 0});
    };
    {
      // The refusal covers this block alone, so the second ask below can start its thread.
      RefuseThreadStart refuse{"net-subscriber-writer"};
      ASSERT_TRUE(ask());
      const std::string error = subscriber.error_message();
      EXPECT_TRUE(error.starts_with(SUBSCRIBER_THREAD_FAILED)) << error;
      EXPECT_TRUE(refuse.refused());
    }
    EXPECT_FALSE(subscribed());
    // The error was the single answer, and the connection still serves requests.
    expect_no_reply_pending(subscriber);
    ASSERT_TRUE(ask());
    expect_no_reply_pending(subscriber);
    EXPECT_TRUE(subscribed());
    if (presence) continue;
    send_with_op(c, near, "after", 7, true);
    StreamFollower follower(far);
    ASSERT_TRUE(follower.until_eof(subscriber));
    EXPECT_EQ(follower.text, "after");
  }
}

TEST(NetRequests, PairJoinFailuresAreRepliesWithTheirClass) {
  store::testing::TempDir home;
  store::testing::ScopedEnv env("ORV_HOME", home.path().string());
  // Started after ORV_HOME points into the test's folder, and destroyed before the variable and
  // the folder go.
  NetBroker b(start_host());
  // A daemon that does not serve pairing.
  auto not_a_holder = start_host();
  Client c(b.name);
  // A numeric id does not parse, so the answer is an error frame and no pair-joined reply.
  ASSERT_TRUE(c.send(kinds::pair_join, parse_json(R"({"subnet":"home","code":"123456","responder_addr":{"id":1}})")));
  EXPECT_TRUE(c.error_message().starts_with("bad pair-join responder_addr: "));
  // A holder named by 64 hex digits of no ed25519 key is refused at once.
  ASSERT_TRUE(c.send(kinds::pair_join, parse_json(R"({"subnet":"home","code":"123456","responder_addr":)"
                                                  R"({"id":"0200000000000000000000000000000000000000000000000000000000000000",)"
                                                  R"("addrs":[]}})")));
  EXPECT_TRUE(c.error_message().starts_with("bad pair-join responder_addr: "));

  // This address parses, so the failure comes from the join itself: a pair-joined reply with ok
  // false and a class, not an error frame.
  ASSERT_TRUE(c.send((PairJoinReq{"home", "123456", net::peer_addr_to_json(addr_of(*not_a_holder))})));
  auto env_reply = c.next();
  ASSERT_TRUE(env_reply);
  ASSERT_EQ(env_reply->kind, kinds::pair_joined);
  auto reply = decode_or_fail<PairJoinReply>(*env_reply);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.class_, "no-seed-holder");
  EXPECT_FALSE(reply.retry_after_secs);
  EXPECT_TRUE(reply.detail.starts_with("no seed-holder found: ")) << reply.detail;
}

TEST(NetRequests, TraceLinesFollowTheSwitch) {
  TempDir dir;
  for (bool traced : {false, true}) {
    // A new name per round also gives each round its own log and data home.
    std::string name = unique_pipe_name();
    // The network host keeps its key in the data home and publishes its
    // address: both inside the test's folder.
    std::vector<std::string> env = net_daemon_env(dir.path() / name, dir.path() / "discovery");
    if (traced) env.push_back("ORV_WEDGE_TRACE=");
    BrokerProcess broker(name, dir.path() / (name + ".log"), dir.path(), env, {"--net"});
    ASSERT_TRUE(broker.wait_listening()) << broker.stderr_text();
    {
      Client c(name);
      auto near = open_loopback_stream(c);
      send_with_op(c, near, "unheard", 1);  // nobody subscribed yet
      // Seq 0 has to be logged while nobody is subscribed, for the c3-DROP line expected below.
      ASSERT_TRUE(eventually([&] { return find_listed(c, near - 1)->next_seq == 1; }));
      ASSERT_TRUE(c.send((NetStreamSubscribeReq{999, 0})));
      EXPECT_EQ(c.error_message(), "no such stream 999");
      ASSERT_TRUE(c.send((NetStreamSubscribeReq{near - 1, 0})));
      send_with_op(c, near, "heard", 2);
      StreamFollower follower(near - 1);
      // 12 is "unheard" (7) from the replay plus "heard" (5).
      ASSERT_TRUE(follower.until_text(c, 12));
      // The live-send line is written once the frame is out, so the client
      // can see the data before the line reaches standard error.
      if (traced) {
        ASSERT_TRUE(eventually([&] { return broker.stderr_text().find("live-send seq=1") != std::string::npos; }))
            << broker.stderr_text();
      }
    }
    // Killed before the final read, so no more lines can be added to the text being checked.
    broker.kill();
    std::string err = broker.stderr_text();
    if (!traced) {
      EXPECT_EQ(err, "");
      continue;
    }
    std::uint64_t far = 1;  // the first stream of the host
    // Several of these stop right after "=", because a measured time follows that differs from run
    // to run.
    for (std::string line : {
             fmt::format("WEDGE_TRACE c3-DROP: stream={} append seq=0 but NO subscriber yet\n", far),
             fmt::format("WEDGE_TRACE subscribe_stream stream={} streams_lock_wait_us=", far),
             fmt::format("WEDGE_TRACE subscribe_stream stream={} streamlog_log_lock_wait_us=", far),
             fmt::format("WEDGE_TRACE net_stream_subscribe stream={} enter_appends=0 exit_appends=0 subscribe_stream_us=",
                         far),
             std::string("WEDGE_TRACE net_stream_subscribe stream=999 enter_appends=0 exit_appends=0"),
             fmt::format("WEDGE_TRACE c3: stream={} live-send seq=1 count=1 write_ok=true\n", far),
             std::string("WEDGE_TRACE conn_read kind=net-stream-subscribe drain_appends_at_read=0\n"),
         }) {
      EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    }
    // No line for a stream that is not there.
    EXPECT_EQ(err.find("WEDGE_TRACE subscribe_stream stream=999"), std::string::npos) << err;
    EXPECT_NE(err.find("ok=false\n"), std::string::npos) << err;
  }
}


TEST(NetRequests, AClientThatStopsReadingStallsOnlyItself) {
  TempDir dir;
  std::string name = unique_pipe_name();
  BrokerProcess broker(name, dir.path() / "effects.log", dir.path(), {"ORV_NTP_SERVER=off"}, {"--net"});
  ASSERT_TRUE(broker.wait_listening()) << broker.stderr_text();

  // One client subscribes to as many streams as the host has runtime
  // threads, and to presence, then reads nothing more.
  Client stalled(name);
  Client sender(name);
  std::vector<std::uint64_t> nears;
  for (int i = 0; i < 4; ++i) {
    nears.push_back(open_loopback_stream(sender));
    // No later line reads from this client, so the frames pushed to it pile up.
    ASSERT_TRUE(stalled.send((NetStreamSubscribeReq{nears.back() - 1, 0})));
  }
  ASSERT_TRUE(stalled.send((NetPresenceSubscribeReq{0})));
  // Far more than the client's socket and its queue hold.
  std::thread flood([&] {
    // 96 rounds over 4 streams make 384 blocks of 48 KiB, 18 MiB before base64. From here on the
    // sender client belongs to the flood thread.
    std::string block(48 * 1024, 'x');
    for (int round = 0; round < 96; ++round) {
      for (std::uint64_t near : nears) {
        // A failed send ends the thread; this is how it stops once the broker is killed.
        if (!sender.send((NetStreamSendReq{near, b64_encode(block), std::nullopt, false}))) return;
      }
    }
  });
  struct Ending {
    BrokerProcess& broker;
    std::thread& flood;
    // The kill must come first: the flood may be blocked in a send, and the join would then wait
    // on it. As a destructor this also runs when an ASSERT returns early, where a thread still
    // joinable would end the process.
    ~Ending() {
      broker.kill();
      flood.join();
    }
  } ending{broker, flood};

  Client other(name);
  auto logged = [&] {
    // Adds up next_seq over the accepting ends, which is the number of chunks the broker has
    // logged so far.
    std::uint64_t chunks = 0;
    for (const auto& s : list_streams(other))
      if (!s.initiated_locally) chunks += s.next_seq;
    return chunks;
  };
  // Well past what the stalled client's socket takes in.
  eventually([&] { return logged() >= 64; }, 10s);

  // Another client's stream, listing and subscription go on.
  auto near = open_loopback_stream(other);
  ASSERT_TRUE(other.send((NetStreamSubscribeReq{near - 1, 0})));
  send_with_op(other, near, "still moving", 1);
  StreamFollower follower(near - 1);
  // The stalled client is still not reading at this point, so a broker whose threads were held up
  // by it would not get these 12 characters through.
  EXPECT_TRUE(follower.until_text(other, 12));
  EXPECT_EQ(follower.text, "still moving");
  EXPECT_FALSE(list_streams(other).empty());
}

}  // namespace
}  // namespace orv::daemon
