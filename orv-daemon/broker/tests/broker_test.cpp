/*
 * Checks the broker from the client's end of a connection: the exact form of replies, the wording
 * of refusals, and which faults end a connection and which leave it usable. The Broker tests each
 * run a broker inside the test process. The BrokerProgram tests start the real program with a
 * journal in a temporary folder, so that they can kill it, start it again and read its stderr.
 * Replies are read in the order they arrive, so a message left unread would be taken for the
 * answer to the next request.
 */
#include "orv-daemon/broker/broker.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orv-daemon/testing/broker_client.hpp"
#include "orv-daemon/testing/brokerd_process.hpp"
#include "orv-daemon/net/netreq.hpp"

namespace orv::daemon {
namespace {

using namespace testing;
using proto::json::Value;

// Takes the result without a check, so the payload texts in these tests must be valid JSON.
Value parse(std::string_view text) { return proto::json::parse_document(text).value(); }

// A request and the "error" message it must get.
struct RefusedRequest {
  std::string_view kind;
  std::string_view payload;
  std::string_view message;
};

// Sends each request on one connection and checks its message; the
// connection must still serve a request afterwards.
void expect_refusals(Client& c, std::span<const RefusedRequest> cases) {
  for (const RefusedRequest& k : cases) {
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(c.send(k.kind, parse(k.payload)));
    EXPECT_EQ(c.error_message(), k.message) << k.kind << " " << k.payload;
  }
  ASSERT_TRUE(c.send(kinds::sessions));
  // A refusal that had sent a second message would show up here as the wrong kind.
  EXPECT_EQ(c.next()->kind, kinds::sessions_reply);
}

// Sends a request without a payload and checks the reply's exact form.
void expect_reply(Client& c, std::string_view kind, std::string_view reply_kind, std::string_view payload) {
  ASSERT_TRUE(c.send(kind));
  auto reply = c.next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, reply_kind);
  // Comparing text rather than values also pins the order of the fields and a null that is written
  // out.
  EXPECT_EQ(proto::json::to_compact(reply->payload), payload);
}

TEST(Broker, SessionsOnAnEmptyBroker) {
  InProcessBroker b;
  Client c(b.name);
  expect_reply(c, kinds::sessions, kinds::sessions_reply, R"({"sessions":[]})");
}

// A broker that served one connection at a time would be stuck on the silent client, which
// connects first and stays open until the end.
TEST(Broker, ServesManyClientsAtOnce) {
  InProcessBroker b;
  // One client that never says hello holds only its own thread.
  Client silent(b.name, /*hello=*/false);
  constexpr int kClients = 24;
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&] {
      Client c(b.name);
      for (int round = 0; round < 5; ++round) {
        // Leaving early skips the count, so a client that fails shows up as a total below 24.
        if (!c.send(kinds::sessions)) return;
        auto reply = c.next();
        if (!reply || reply->kind != kinds::sessions_reply) return;
      }
      answered.fetch_add(1);
    });
  }
  // The threads use `b` and `answered` by reference, so they must have ended before the count is
  // read and the test returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), kClients);
}

TEST(Broker, UnknownKindsAreErrorsAndTheConnectionGoesOn) {
  InProcessBroker b;
  Client c(b.name);
  // Kinds are matched whole and with their case, so "Spawn" and "spawn " are unknown. A second
  // "hello" is no command either, and the empty kind gives a message that ends in a blank.
  for (std::string_view kind : {"hello", "Spawn", "spawn ", "output", ""}) {
    // The payload is that of a good hello, so "hello" is refused for its kind and not for what it
    // carries.
    ASSERT_TRUE(c.send(kind, parse(R"({"protocol_version":1,"role":"brain"})")));
    EXPECT_EQ(c.error_message(), fmt::format("unknown command kind {}", kind));
  }
  ASSERT_TRUE(c.send(kinds::sessions));
  EXPECT_EQ(c.next()->kind, kinds::sessions_reply);
}

TEST(Broker, BadPayloadsNameTheirKindAndTheConnectionGoesOn) {
  // No session exists in this broker and it has no network host, yet each case gets the complaint
  // about its payload, so decoding comes before those checks. The values sit just outside what is
  // allowed: 65536 is one more than a u16 holds, "!" is byte 33 and no base64 symbol, "abc" lacks
  // its padding, and a single symbol is too short to encode a byte.
  const RefusedRequest cases[] = {
      {"spawn", "{}", "bad spawn payload: missing field `program`"},
      {"spawn", "null", "bad spawn payload: invalid type: null, expected struct SpawnReq"},
      {"subscribe", R"({"session_id":1})", "bad subscribe payload: missing field `from_seq`"},
      {"subscribe", R"({"session_id":1,"from_seq":0,"intent":"steal"})",
       "bad subscribe payload: unknown variant `steal`, expected one of `viewer`, `control`, `take`"},
      {"unsubscribe", "{}", "bad unsubscribe payload: missing field `session_id`"},
      {"input", R"({"session_id":-1,"data_b64":""})",
       "bad input payload: invalid value: integer `-1`, expected u64"},
      {"input", R"({"session_id":1,"data_b64":"!"})", "bad input base64: Invalid symbol 33, offset 0."},
      {"resize", R"({"session_id":1,"rows":65536,"cols":1})",
       "bad resize payload: invalid value: integer `65536`, expected u16"},
      {"kill", R"("x")", "bad kill payload: invalid type: string \"x\", expected struct KillReq"},
      {"endpoint-input", "{}", "bad endpoint-input payload: missing field `endpoint`"},
      {"endpoint-input", R"({"endpoint":"e","data_b64":"abc"})", "bad endpoint-input base64: Invalid padding"},
      {"net-dial", "{}", "bad net-dial payload: missing field `addr`"},
      {"pair-join", "{}", "bad pair-join payload: missing field `subnet`"},
      {"net-stream-open", "{}", "bad net-stream-open payload: missing field `conn_id`"},
      {"net-stream-send", R"({"stream_id":1})", "bad net-stream-send payload: missing field `data_b64`"},
      {"net-stream-send", R"({"stream_id":1,"data_b64":"a"})", "bad net-stream-send base64: Invalid input length: 1"},
      {"net-stream-subscribe", "{}", "bad net-stream-subscribe payload: missing field `stream_id`"},
      {"net-presence-subscribe", "[]", "bad net-presence-subscribe payload: invalid length 0, expected struct "
                                       "NetPresenceSubscribeReq with 1 element"},
  };
  InProcessBroker b;
  Client c(b.name);
  expect_refusals(c, cases);
}

TEST(Broker, WithoutANetworkHostNetworkRequestsAreDisabled) {
  // The payloads are well formed, so the missing network is all that is left to refuse. Dialing
  // and pairing get a different message from the stream and presence requests.
  const RefusedRequest cases[] = {
      {"net-dial", R"({"addr":{"id":"x","addrs":[]}})", NET_DISABLED_NO_HOST},
      {"net-dial-loopback", "null", NET_DISABLED_NO_HOST},
      {"pair-join", R"({"subnet":"s","code":"c"})", NET_DISABLED_NO_HOST},
      {"net-streams", "null", NET_DISABLED},
      {"net-stream-open", R"({"conn_id":1})", NET_DISABLED},
      {"net-stream-send", R"({"stream_id":1,"data_b64":"aGk="})", NET_DISABLED},
      {"net-stream-subscribe", R"({"stream_id":1,"from_seq":0})", NET_DISABLED},
      {"net-presence-subscribe", R"({"from_seq":0})", NET_DISABLED},
  };
  InProcessBroker b;
  Client c(b.name);
  // Asking for the status is not refused: it reports the network as disabled, with a null address
  // and no connections.
  expect_reply(c, kinds::net_status, kinds::net_status_reply, R"({"enabled":false,"addr":null,"conn_count":0})");
  expect_refusals(c, cases);
}

TEST(Broker, BrainRestartIsHonoredOnlyWithARestartSignal) {
  InProcessBroker b;
  Client c(b.name);
  // With no flag installed the request still gets a normal reply, which says that it was not
  // honored.
  expect_reply(c, kinds::brain_restart, kinds::brain_restarted, R"({"honored":false})");

  auto flag = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(b.broker->install_restart_flag(flag));
  // A second flag is refused. The last check reads the first one, which shows that it was not
  // replaced.
  EXPECT_FALSE(b.broker->install_restart_flag(std::make_shared<std::atomic<bool>>(false)));
  expect_reply(c, kinds::brain_restart, kinds::brain_restarted, R"({"honored":true})");
  EXPECT_TRUE(flag->load());
}

TEST(Broker, UnreadableFramesEndOnlyTheirConnection) {
  // A frame starts with its length in four bytes, highest first: 00 00 00 02 announces the two
  // bytes "{}". The sizes are given explicitly because a view made from the bare literal would end
  // at the first zero byte. The last entry announces 256 bytes and brings 7.
  const std::string_view bad_frames[] = {
      std::string_view("\x01\x00\x00\x01", 4),        // longer than a frame may be
      std::string_view("\x00\x00\x00\x02{}", 6),      // not an envelope
      std::string_view("\x00\x00\x00\x03nul", 7),     // not JSON
      // A key repeated in the envelope itself.
      std::string_view("\x00\x00\x00\x3a{\"protocol_version\":1,\"kind\":\"sessions\",\"kind\":\"sessions\"}", 62),
      std::string_view("\x00\x00\x01\x00{\"kind\"", 11),  // cut off: the client goes away mid-frame
  };
  InProcessBroker b;
  // Connected before the first bad frame and used after each one, to show that other connections
  // are not affected.
  Client bystander(b.name);
  for (std::string_view bad : bad_frames) {
    Client c(b.name);
    ASSERT_TRUE(c.send_raw(bad));
    // Length 11 picks out the cut-off frame; the others have 4, 6, 7 and 62 bytes. The broker is
    // still owed 249 bytes of it, so here the client has to be the one that closes. Another entry
    // of 11 bytes would be treated the same way.
    if (bad.size() == 11) {
      c.close();  // gone before the rest of its frame
    } else {
      EXPECT_TRUE(c.closed_by_broker()) << bad.size();
    }
    ASSERT_TRUE(bystander.send(kinds::sessions));
    auto reply = bystander.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, kinds::sessions_reply);
  }
}

TEST(Broker, RefusedHellosCloseWithoutAReply) {
  // In order: another kind in place of the hello, a role that is not accepted, version 0, no
  // version in the payload, and no role. The envelope's own version is 1 throughout, so it is not
  // the cause.
  const std::string_view hellos[] = {
      R"({"protocol_version":1,"kind":"sessions","payload":null})",
      R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker"}})",
      R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"brain"}})",
      R"({"protocol_version":1,"kind":"hello","payload":{"role":"brain"}})",
      R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1}})",
  };
  InProcessBroker b;
  for (std::string_view body : hellos) {
    Client c(b.name, /*hello=*/false);
    auto len = static_cast<std::uint32_t>(body.size());
    // Builds the length by hand, highest byte first; each cast keeps the low eight bits. The first
    // body has 55 bytes and gets 00 00 00 37.
    std::string frame{char(len >> 24), char(len >> 16), char(len >> 8), char(len)};
    frame += body;
    ASSERT_TRUE(c.send_raw(frame));
    EXPECT_TRUE(c.closed_by_broker()) << body;
  }
}

TEST(BrokerProgram, RestartsOnTheSameJournal) {
  TempDir dir;
  // Both programs get this name and this journal, so the second has to take over what the killed
  // one left behind.
  std::string name = unique_pipe_name();
  auto journal = dir.path() / "effects.log";
  {
    BrokerProcess broker(name, journal, dir.path());
    ASSERT_TRUE(broker.wait_listening()) << broker.stderr_text();
    Client c(name);
    ASSERT_TRUE(c.send(kinds::sessions));
    EXPECT_EQ(c.next()->kind, kinds::sessions_reply);
    broker.kill();
    EXPECT_TRUE(c.closed_by_broker());
  }
  // The killed broker's socket file is still there; a new broker replaces it.
  BrokerProcess again(name, journal, dir.path());
  ASSERT_TRUE(again.wait_listening()) << again.stderr_text();
  Client c(name);
  ASSERT_TRUE(c.send(kinds::sessions));
  EXPECT_EQ(c.next()->kind, kinds::sessions_reply);
}

TEST(BrokerProgram, AJournalThatIsNotUtf8FailsTheBind) {
  TempDir dir;
  auto journal = dir.path() / "effects.log";
  std::ofstream(journal, std::ios::binary) << "DONE 0 1\n\xff\n";
  BrokerProcess broker(unique_pipe_name(), journal, dir.path());
  // Waiting for the exit first makes sure the message has been written in full before stderr is
  // read.
  EXPECT_EQ(broker.wait_exit(), 1);
  EXPECT_EQ(broker.stderr_text(),
            fmt::format("orv-brokerd: bind failed: read {} line 2: stream did not contain valid UTF-8\n",
                        journal.string()));
}

TEST(BrokerProgram, ConnectionTraceLinesFollowTheSwitch) {
  TempDir dir;
  for (bool traced : {false, true}) {
    std::string name = unique_pipe_name();
    std::vector<std::string> env;
    if (traced) env.push_back("ORV_WEDGE_TRACE=");  // present, even empty, switches it on
    BrokerProcess broker(name, dir.path() / "effects.log", dir.path(), env);
    ASSERT_TRUE(broker.wait_listening());
    {
      Client c(name);
      // Session 9 does not exist, so the subscribe ends at the table lookup. That is late enough
      // for the trace of the wait for the table's lock, but not for the later trace lines.
      ASSERT_TRUE(c.send(kinds::subscribe, parse(R"({"session_id":9,"from_seq":0})")));
      EXPECT_EQ(c.error_message(), "no such session 9");
    }
    // Both rounds use the same journal file, so this broker has to be gone before the next one
    // starts.
    broker.kill();
    std::string err = broker.stderr_text();
    if (traced) {
      EXPECT_NE(err.find("WEDGE_TRACE conn_open drain_appends=0\n"), std::string::npos) << err;
      EXPECT_NE(err.find("WEDGE_TRACE conn_hello drain_appends=0\n"), std::string::npos) << err;
      EXPECT_NE(err.find("WEDGE_TRACE conn_read kind=subscribe drain_appends_at_read=0\n"), std::string::npos) << err;
      // The text stops before the number, since the time waited differs from run to run.
      EXPECT_NE(err.find("WEDGE_TRACE subscribe sid=9 sessions_lock_wait_us="), std::string::npos) << err;
    } else {
      // With the switch off, stderr has to be empty altogether, not merely free of trace lines.
      EXPECT_EQ(err, "");
    }
  }
}

}  // namespace
}  // namespace orv::daemon
