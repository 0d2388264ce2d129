/*
 * Runs a joiner and a seed holder through the rendezvous meeting, with endpoints bound inside the
 * test and a shared folder as their discovery. A test starts answerers under chosen steps with a
 * canned reply, runs the meet or a single probe on the runtime's strand, and then checks both the
 * result and what the answerer recorded. An answerer has to stay alive while the call runs, since
 * it hands out the holder's address. The probe tests replace the good reply by cut, oversized or
 * missing ones and pin the error texts.
 */
#include "orv-net/net/pairing/meet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orv-net/net/pairing/rendezvous.hpp"
#include "orv-net/net/tests/seed_holder.hpp"
#include "test_support.hpp"

namespace orv::net::pairing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using net::testing::bind_endpoint;
using net::testing::meet_reply;
using net::testing::RendezvousAnswerer;
using net::testing::Runtime;
using net::testing::TempDir;
using namespace std::chrono_literals;

constexpr std::string_view kSubnet = "home";
// Well away from zero, so the window 999 to 1001 and the step 1002 used below are all ordinary
// values with no wrap.
constexpr std::uint64_t kStep = 1'000;

// Turns a coroutine into a plain call: it hands back T itself, so the test thread waits here until
// the coroutine has ended.
template <class T>
T run_on_strand(Runtime& rt, asio::awaitable<T> a) {
  return net::testing::run_on_strand(rt.executor(), std::move(a));
}

// A joiner and a seed holder sharing one discovery folder.
struct Meeting {
  // The order of these members matters: discovery opens a path inside dir, and both endpoints need
  // rt. Destruction runs the other way round, so the endpoints go before the runtime and the
  // folder.
  Runtime rt;
  TempDir dir;
  std::shared_ptr<Discovery> discovery;
  Endpoint joiner;
  Endpoint holder;

  // Only the joiner is given the discovery. The holder is bound without it, so the joiner can
  // learn the holder's address from the answerer's reply alone. with_discovery() reads a member
  // here, which works because discovery is initialised before joiner.
  Meeting()
      : discovery(*FolderDiscovery::open(dir.path())),
        joiner(bind_endpoint(rt, 2, {}, with_discovery())),
        holder(bind_endpoint(rt, 1, {std::string(kAlpnPair)})) {}

  EndpointConfig with_discovery() const {
    EndpointConfig cfg;
    cfg.discovery = discovery;
    return cfg;
  }
  // Without a reply the answerer still records the probe but sends nothing back, which is how the
  // tests play a holder that hangs.
  std::unique_ptr<RendezvousAnswerer> answer_at(std::uint64_t step, std::optional<Bytes> reply) {
    return std::make_unique<RendezvousAnswerer>(rt.executor(), discovery, kSubnet, step, std::move(reply));
  }
  MeetResult<Connection> meet(std::uint64_t step) {
    return run_on_strand(rt, meet_rendezvous(new_meet_rendezvous(joiner, std::string(kSubnet), step)));
  }
  // Probes one answerer directly, past the step window. The address list is left empty, so the id
  // has to be resolved through discovery.
  MeetResult<PeerAddr> probe(const RendezvousAnswerer& at) {
    return run_on_strand(rt, meet_probe(joiner, PeerAddr{at.endpoint().id(), {}}));
  }
};

TEST(MeetRendezvous, FindsTheHolderByIdAndConnectsForPairing) {
  Meeting m;
  // The holder answers under the step after the joiner's: still in the window.
  auto answerer = m.answer_at(kStep + 1, meet_reply(m.holder.local_addr()));

  auto conn = m.meet(kStep);
  ASSERT_TRUE(conn) << conn.error().display();
  EXPECT_EQ(conn->remote_id(), m.holder.id());
  EXPECT_EQ(conn->alpn(), kAlpnPair);

  // One byte, received once: the probes for the other two steps have nobody to reach.
  ASSERT_EQ(answerer->probes(), std::vector<Bytes>{Bytes{kMeetProbeByte}});
  // The joiner closes the probe's connection once it has the address.
  for (int i = 0; i < 500 && answerer->closes().empty(); ++i) std::this_thread::sleep_for(10ms);
  // The wait above ends after 500 naps of 10 ms, about 5 s, so a close that never arrives fails
  // here with size 0 instead of hanging. The assert also guards the indexing below.
  ASSERT_EQ(answerer->closes().size(), 1u);
  EXPECT_EQ(answerer->closes()[0].kind, ConnErrorKind::ClosedByPeer);
  EXPECT_EQ(answerer->closes()[0].code, 0u);
  EXPECT_EQ(answerer->closes()[0].reason, kMeetCloseReason);
}

TEST(MeetRendezvous, EveryStepOfTheWindowIsProbed) {
  for (std::uint64_t at : {kStep - 1, kStep, kStep + 1}) {
    // A fresh folder for each step, so an announcement from an earlier round cannot answer for
    // this one.
    Meeting m;
    auto answerer = m.answer_at(at, meet_reply(m.holder.local_addr()));
    auto conn = m.meet(kStep);
    ASSERT_TRUE(conn) << "holder at step " << at << ": " << conn.error().display();
    EXPECT_EQ(conn->remote_id(), m.holder.id());
  }
}

TEST(MeetRendezvous, TheFirstAddressWinsAndTheOtherProbesAreCancelled) {
  Meeting m;
  auto silent = m.answer_at(kStep - 1, std::nullopt);
  auto answerer = m.answer_at(kStep, meet_reply(m.holder.local_addr()));
  // The other probe is under way when the address comes.
  answerer->hold_replies_until([&silent] { return !silent->probes().empty(); });
  auto started = std::chrono::steady_clock::now();
  auto conn = m.meet(kStep);
  ASSERT_TRUE(conn) << conn.error().display();
  // The silent probe would use up its whole limit, so finishing sooner shows that the meet did not
  // wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kMeetProbeLimit);
  // The cancelled probe lets its connection go long before its own limit.
  for (int i = 0; i < 300 && silent->closes().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(silent->closes().size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kMeetProbeLimit);
}

TEST(MeetRendezvous, NobodyUnderTheWindowFailsWithTheLastProbesError) {
  Meeting m;
  // Step 1002 is one past the window of 999 to 1001: the holder is announced, yet must not be
  // found.
  auto answerer = m.answer_at(kStep + 2, meet_reply(m.holder.local_addr()));
  auto conn = m.meet(kStep);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind(), MeetError::Kind::Endpoint);
  EXPECT_THAT(conn.error().display(), StartsWith("rendezvous meet: connect failed: "));
  // No probe arrived, so the failure comes from the window and not from a bad reply.
  EXPECT_TRUE(answerer->probes().empty());
}

TEST(MeetRendezvous, AFailedConnectToTheAnnouncedHolderIsNotRetried) {
  Meeting m;
  // An id nobody holds and no address: the connect cannot even start.
  PeerAddr nowhere{PeerId::from_bytes(net::testing::secret(9)), {}};
  auto answerer = m.answer_at(kStep, meet_reply(nowhere));
  auto conn = m.meet(kStep);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind(), MeetError::Kind::Endpoint);
  EXPECT_THAT(conn.error().display(), StartsWith("rendezvous meet: connect failed: "));
  // A failed probe gives the same prefix, as the test above shows. The announced id in the text
  // tells that the connect to the holder failed.
  EXPECT_THAT(conn.error().display(), HasSubstr(nowhere.id.to_hex()));
  EXPECT_EQ(answerer->probes().size(), 1u);
}

// The announced length n is independent of the body, so a case can promise 50 bytes and deliver
// 10.
Bytes length_then(std::uint32_t n, const Bytes& body) {
  Bytes out;
  put_u32_be(out, n);
  put_bytes(out, body);
  return out;
}

TEST(MeetProbe, ReplyLengthsAndBodies) {
  Meeting m;
  std::string json = proto::json::to_compact(peer_addr_to_json(m.holder.local_addr()));
  // Spaces after a JSON value do not change it, so this reply reaches the limit exactly and still
  // decodes to the same address. The JSON must be shorter than the limit, or the subtraction would
  // wrap.
  std::string padded = json + std::string(kMeetReplyLimit - json.size(), ' ');
  struct Case {
    std::string name;
    Bytes reply;
    std::optional<std::string> error;  // none: the holder's address
  };
  // The case with 4097 announced has no body, so its error can only come from the length itself.
  // An announced length of 0 passes that check and fails later, when the empty text is decoded.
  const Case cases[] = {
      {"exact", length_then(json.size(), Bytes(text_bytes(json).begin(), text_bytes(json).end())), std::nullopt},
      {"4096 bytes", length_then(kMeetReplyLimit, Bytes(text_bytes(padded).begin(), text_bytes(padded).end())),
       std::nullopt},
      {"4097 announced", length_then(kMeetReplyLimit + 1, {}),
       "rendezvous meet protocol error: meet reply too large: 4097"},
      {"empty", length_then(0, {}), "rendezvous meet protocol error: decode addr: "},
      {"not json", length_then(3, Bytes(text_bytes("{{{").begin(), text_bytes("{{{").end())),
       "rendezvous meet protocol error: decode addr: "},
      {"short length", Bytes(2, std::byte{0}), "rendezvous meet protocol error: read len: "},
      {"short body", length_then(50, Bytes(10, std::byte{' '})), "rendezvous meet protocol error: read addr: "},
  };
  for (const auto& c : cases) {
    // Each round replaces the answerer under the same step; the old one is gone at the end of its
    // round.
    auto answerer = m.answer_at(kStep, c.reply);
    auto got = m.probe(*answerer);
    if (!c.error) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().display();
      EXPECT_EQ(*got, m.holder.local_addr()) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_THAT(got.error().display(), StartsWith(*c.error)) << c.name;
    }
  }
}

TEST(MeetProbe, AHolderThatNeverAnswersCostsTheProbeItsLimit) {
  Meeting m;
  auto answerer = m.answer_at(kStep, std::nullopt);
  auto started = std::chrono::steady_clock::now();
  // Passes its own limit of 300 ms to keep the test short. The lower bound below shows that the
  // probe waited it out instead of failing early for another reason.
  auto got = run_on_strand(m.rt, meet_probe_task(m.joiner, answerer->endpoint().id(), 300ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "rendezvous meet protocol error: meet probe timed out");
}

TEST(MeetError, Displays) {
  EXPECT_EQ(MeetError::protocol("x").display(), "rendezvous meet protocol error: x");
  EXPECT_EQ(MeetError::endpoint(EndpointError::connect("no route")).display(),
            "rendezvous meet: connect failed: no route");
}

}  // namespace
}  // namespace orv::net::pairing
