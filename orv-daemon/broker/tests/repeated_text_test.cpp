// Texts one client gives that the broker repeats to other clients (a
// controller's `by`, a session's endpoint label), and answers too large for
// a frame: no client's text keeps the broker from answering anyone.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orv-daemon/broker/request.hpp"
#include "orv-daemon/testing/broker_client.hpp"

namespace orv::daemon {
namespace {

using namespace testing;

// A text at the bound that costs the most room once written: the JSON writer
// spells a control character in six bytes.
const std::string kLongest(REPEATED_TEXT_MAX, '\x01');
const std::string kOneTooMany = kLongest + '\x01';

// Every client, and one that never asked anything, still lists the session
// with `by` as its controller.
void expect_listed_by_all(const std::string& name, std::initializer_list<Client*> clients, std::uint64_t id,
                          const std::string& by) {
  Client fresh(name);
  std::vector<Client*> all(clients);
  all.push_back(&fresh);
  for (Client* c : all) {
    auto info = find_session(*c, id);
    ASSERT_TRUE(info) << "no sessions-reply listing session " << id;
    EXPECT_EQ(info->controller_by, by);
  }
}

// The take of the report: in the array form, one byte short of the largest
// frame, nearly all of it `by`. Its "displaced" notice would not fit a frame.
TEST(RepeatedTexts, ATakeAsLargeAsAFrameIsRefusedAndEveryoneIsServedOn) {
  InProcessBroker b;
  Client alice(b.name);
  const std::uint64_t id = spawn(alice, shell("exec sleep 600"));
  ASSERT_NE(id, 0u);
  ASSERT_EQ(subscribe(alice, subscribe_req(id, AttachIntent::Control, "alice")), SubscribeOutcome::controller());

  Client mallory(b.name);
  const std::string head = fmt::format(R"([1,"subscribe",[{},0,"take",")", id);
  const std::string tail = R"("]])";
  const std::size_t by_len = MAX_FRAME_LEN - 1 - head.size() - tail.size();
  ASSERT_TRUE(mallory.send_body(head + std::string(by_len, 'm') + tail));
  EXPECT_EQ(mallory.error_message(), repeated_text_too_long(kinds::subscribe, "by", by_len));
  expect_listed_by_all(b.name, {&alice, &mallory}, id, "alice");

  // The next take is told to the controller.
  Client bob(b.name);
  EXPECT_EQ(subscribe(bob, subscribe_req(id, AttachIntent::Take, "bob")), SubscribeOutcome::took_control());
  auto displaced = alice.next_of(kinds::displaced);
  ASSERT_TRUE(displaced);
  EXPECT_EQ(decode_or_fail<DisplacedEvent>(*displaced), (DisplacedEvent{id, "bob"}));
  expect_listed_by_all(b.name, {&alice, &bob, &mallory}, id, "bob");
  ASSERT_TRUE(alice.send(KillReq{.session_id = id}));
}

// Two 9 MB tags, one on each of two sessions, would make every
// "sessions-reply" longer than a frame.
TEST(RepeatedTexts, TakesWithNineMegabyteTagsAreRefused) {
  InProcessBroker b;
  Client alice(b.name);
  std::uint64_t ids[2] = {};
  for (auto& id : ids) {
    id = spawn(alice, shell("exec sleep 600"));
    ASSERT_NE(id, 0u);
    ASSERT_EQ(subscribe(alice, subscribe_req(id, AttachIntent::Control, "alice")), SubscribeOutcome::controller());
  }
  Client mallory(b.name);
  constexpr std::size_t kTag = 9'000'000;
  for (auto id : ids) {
    ASSERT_TRUE(mallory.send(subscribe_req(id, AttachIntent::Take, std::string(kTag, 'm'))));
    EXPECT_EQ(mallory.error_message(), repeated_text_too_long(kinds::subscribe, "by", kTag));
  }
  for (auto id : ids) expect_listed_by_all(b.name, {&alice, &mallory}, id, "alice");
  for (auto id : ids) ASSERT_TRUE(alice.send(KillReq{.session_id = id}));
}

TEST(RepeatedTexts, TextsAtTheBoundAreRepeatedWholeAndLongerOnesRefused) {
  TempDir home;
  store::testing::ScopedEnv env("ORV_HOME", home.path().string());  // the label names a shell folder
  InProcessBroker b;
  Client alice(b.name);
  ASSERT_TRUE(alice.send(shell("exec sleep 600", kOneTooMany)));
  EXPECT_EQ(alice.error_message(), repeated_text_too_long(kinds::spawn, "endpoint", REPEATED_TEXT_MAX + 1));
  const std::uint64_t id = spawn(alice, shell("exec sleep 600", kLongest));
  ASSERT_NE(id, 0u);
  ASSERT_EQ(subscribe(alice, subscribe_req(id, AttachIntent::Control, "alice")), SubscribeOutcome::controller());

  Client bob(b.name);
  for (AttachIntent intent : {AttachIntent::Viewer, AttachIntent::Control, AttachIntent::Take}) {
    ASSERT_TRUE(bob.send(subscribe_req(id, intent, kOneTooMany)));
    EXPECT_EQ(bob.error_message(), repeated_text_too_long(kinds::subscribe, "by", REPEATED_TEXT_MAX + 1));
  }
  EXPECT_EQ(subscribe(bob, subscribe_req(id, AttachIntent::Take, kLongest)), SubscribeOutcome::took_control());
  auto displaced = alice.next_of(kinds::displaced);
  ASSERT_TRUE(displaced);
  EXPECT_EQ(decode_or_fail<DisplacedEvent>(*displaced), (DisplacedEvent{id, kLongest}));
  Client carol(b.name);
  EXPECT_EQ(subscribe(carol, subscribe_req(id, AttachIntent::Control, "carol")),
            SubscribeOutcome::busy_controlled(kLongest));
  for (Client* c : {&alice, &bob, &carol}) {
    auto info = find_session(*c, id);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->endpoint, kLongest);
    EXPECT_EQ(info->controller_by, kLongest);
  }
  ASSERT_TRUE(alice.send(KillReq{.session_id = id}));
}

// Lists `n` more sessions, each with the longest numbers and texts an entry
// of "sessions-reply" can have. None hosts a program: only the listing is
// looked at.
void list_longest_sessions(SessionBroker& broker, std::size_t n) {
  auto table = broker.sessions->lock();
  const std::size_t listed = table->size();
  for (std::size_t i = listed; i < listed + n; ++i) {
    const std::uint64_t id = UINT64_MAX - i;
    StateRef state = new_session_state(id, 1, "", 24, 80);
    {
      auto locked = state->lock();
      auto [tx, rx] = platform::bounded_channel<ControllerItem>(1);
      locked->controller = ControllerSlot{std::move(tx), kLongest, std::chrono::steady_clock::now(), nullptr};
      locked->delivered_seq->store(UINT64_MAX - i);
    }
    table->insert_or_assign(id, HostedSession{kLongest, nullptr, nullptr, {}, std::move(state), nullptr});
  }
}

// An answer that cannot be framed is an "error" naming it, and the asker is
// served on. Only many sessions with texts at the bound make "sessions"
// such an answer: the 1353 the documentation promises still fit.
TEST(RepeatedTexts, AnAnswerTooLargeForAFrameIsAnError) {
  InProcessBroker b;
  Client c(b.name);
  const std::size_t near_cap = MAX_FRAME_LEN - 64;
  struct Case {
    std::string_view what;
    std::string body;  // of the request's frame
    std::string_view unsent;
  };
  const Case cases[] = {
      {"an unknown kind, named in its error", fmt::format(R"([1,"{}"])", std::string(near_cap, 'k')), kinds::error},
      {"an endpoint input's label, repeated in its answer",
       fmt::format(R"([1,"endpoint-input",["{}",""]])", std::string(near_cap, 'e')), kinds::endpoint_injected},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    ASSERT_TRUE(c.send_body(t.body));
    EXPECT_TRUE(c.error_message().starts_with(reply_not_sent(t.unsent, "frame too large: ")));
    EXPECT_TRUE(list_sessions(c).empty());
  }

  list_longest_sessions(*b.broker, 1353);
  auto listed = list_sessions(c);
  ASSERT_EQ(listed.size(), 1353u);
  EXPECT_EQ(listed[0].endpoint, kLongest);
  EXPECT_EQ(listed[0].controller_by, kLongest);
  list_longest_sessions(*b.broker, 1);
  ASSERT_TRUE(c.send(kinds::sessions));
  EXPECT_EQ(c.error_message(), reply_not_sent(kinds::sessions_reply, "frame too large: 16777485 bytes"));
  ASSERT_TRUE(c.send(kinds::net_status));
  EXPECT_TRUE(c.next_of(kinds::net_status_reply));
}

}  // namespace
}  // namespace orv::daemon
