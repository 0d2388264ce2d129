// The joining side of pairing against a scripted seed holder on real QUIC
// endpoints on 127.0.0.1, with a temporary data home and discovery folder
// and SNTP switched off.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orv-daemon/net/machineid.hpp"
#include "orv-daemon/net/pairhost.hpp"
#include "orv-net/net/pairing/ntp.hpp"
#include "orv-net/net/tests/seed_holder.hpp"
#include "orv-platform/thread.hpp"
#include "orv-store/atomic.hpp"
#include "orv-store/peeraddrs.hpp"
#include "orv-store/perch.hpp"
#include "orv-store/tests/test_support.hpp"

namespace orv::daemon {
namespace {

namespace fs = std::filesystem;
namespace pairing = net::pairing;
using ::testing::StartsWith;
using net::testing::Ceremony;
using net::testing::HolderSubnet;
using net::testing::RendezvousAnswerer;
using net::testing::ScriptedHolder;
using pairing::frame::Abort;
using store::testing::ScopedEnv;
using store::testing::TempDir;
using namespace std::chrono_literals;

// What the joiner enters in each test; a holder scripted with another code makes the confirmation
// fail.
constexpr std::string_view kCode = "4711-2342";
constexpr std::string_view kSubnet = "home";
// Reaches the join through COMPUTERNAME, which the fixture sets, and is expected back both in the
// Hello's intro and as the label of this machine's roster entries.
constexpr std::string_view kLabel = "test-box";

// Worker threads running an io_context for as long as the object lives.
class IoThreads {
 public:
  // The work guard keeps run() from returning while nothing is queued; without it both threads
  // could end before the first test posts any work.
  IoThreads() : work_(ioc_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.push_back(platform::spawn_thread("pair-test-io", [this] { ioc_.run(); }));
  }
  ~IoThreads() {
    // Dropping the guard alone would leave run() waiting for pending operations, so stop() makes
    // it return regardless. The joins must finish before the members are destroyed, because the
    // threads still use the context until then.
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return ioc_.get_executor(); }

 private:
  // Declared ahead of the guard and the threads, which both refer to it: built first, destroyed
  // last.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

pairing::TotpSeed seed_bytes() {
  pairing::TotpSeed s{};
  // The bytes count up from 0xa0 (0xa0, 0xa1, 0xa2 and so on), so a seed cut short or stored in
  // another order would not compare equal.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::byte>(0xa0 + i);
  return s;
}

std::string hex_of(std::span<const std::byte> b) {
  return proto::hex_encode(b);
}

}  // namespace

// Kept out of the unnamed namespace because GoogleTest finds PrintTo by argument-dependent lookup,
// which ignores the implicit using-directive of an unnamed namespace. A failed comparison then
// prints the class and the text.
void PrintTo(const PairingError& e, std::ostream* os) { *os << pairing_error_class(e) << ": " << e.display(); }

namespace {

// For what the holder sees after the joiner has already moved on.
template <class F>
bool eventually(F done) {
  // Waits at most 1000 sleeps of 10 ms, about ten seconds. The condition is evaluated once more
  // after the loop, so it must give a steady answer when called again after turning true.
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

Ceremony with_code(std::string_view code) {
  Ceremony c;
  c.code = std::string(code);
  return c;
}
Ceremony honest() { return with_code(kCode); }
// Differs from kCode, so the two sides derive different secrets and the joiner cannot verify the
// holder's tag.
Ceremony wrong_code() { return with_code("1111-0000"); }

// Gives each test its own data home, discovery folder, I/O threads and joining endpoint. The
// documents are found through ORV_HOME, so a test prepares and inspects them with the plain store
// functions, before and after join().
class PairJoinTest : public ::testing::Test {
 protected:
  PairJoinTest()
      : discovery_(*net::FolderDiscovery::open(disco_.path())),
        joiner_(bind(1, {}, discovery_)) {}

  net::Endpoint bind(unsigned char seed, std::vector<std::string> alpns,
                     std::shared_ptr<net::Discovery> discovery = nullptr) {
    std::array<std::byte, 32> secret{};
    // Byte i is seed * 37 + i cut to eight bits: seed 2 gives 74, 75, 76 and so on. Since 37 is
    // odd, different seeds give different secrets, and the same seed gives the same key again. The
    // joiner has seed 1, so holders must use others.
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::byte>(seed * 37 + i);
    net::EndpointConfig cfg;
    cfg.alpns = std::move(alpns);
    cfg.discovery = std::move(discovery);
    // Port 0 lets the system choose a free port, so endpoints of one test or of parallel runs do
    // not collide.
    auto ep = net::Endpoint::bind(io_.executor(), secret, *platform::SocketAddr::parse("127.0.0.1:0"), cfg);
    // Thrown rather than asserted: an ASSERT cannot be used in a function that returns a value,
    // and the constructor calls this too.
    if (!ep) throw std::runtime_error(ep.error().display());
    return std::move(*ep);
  }

  // What the holder hands over: the subnet at epoch 3, one member and one tombstone. The tests
  // look for these values in the stores after a join.
  HolderSubnet holder_subnet() {
    pairing::RosterBlock roster;
    roster.members.push_back(pairing::SeedMember{"m1key", "", "m1", "m1-id", proto::json::Value::object(), "10", 2});
    roster.tombstones.push_back(pairing::SeedTombstone{"deadkey", "", "9"});
    return HolderSubnet{std::string(kSubnet), seed_bytes(), 3, roster};
  }

  // The script is called with the index of the ceremony, from 0, so it can answer a retry
  // differently from the first try. The holder's endpoint gets no discovery, which leaves its
  // address as the way to reach it.
  std::unique_ptr<ScriptedHolder> holder(std::function<Ceremony(std::size_t)> script, unsigned char seed = 2) {
    return std::make_unique<ScriptedHolder>(bind(seed, {std::string(net::kAlpnPair)}), holder_subnet(),
                                            std::move(script));
  }

  // As the network host runs it: on the endpoint's executor, waited for
  // from another thread.
  PairJoinResult join(std::optional<net::PeerAddr> responder, PairJoinLimits limits = {}) {
    auto task = pair_join_task(std::move(responder), joiner_, std::string(kSubnet), std::string(kCode), limits);
    // get() blocks until the join ends and rethrows what the coroutine throws. It must be called
    // from the test's thread; waiting on an I/O thread would hold up the very threads that have to
    // finish the work.
    return asio::co_spawn(joiner_.get_executor(), std::move(task), asio::use_future).get();
  }

  fs::path identity() const { return home_.path() / "identity"; }

  // Declared first: set before anything reads the environment.
  TempDir home_;
  TempDir disco_;
  ScopedEnv env_home_{"ORV_HOME", home_.path().string()};
  ScopedEnv env_ntp_{"ORV_NTP_SERVER", "off"};
  ScopedEnv env_disco_{"ORV_DISCOVERY_DIR", disco_.path().string()};
  ScopedEnv env_label_{"COMPUTERNAME", std::string(kLabel)};
  // Stands before the joiner, whose executor lives in it: members are destroyed in reverse order,
  // so the endpoint goes while the threads still run.
  IoThreads io_;
  std::shared_ptr<net::Discovery> discovery_;
  net::Endpoint joiner_;
};

// The two rate-limited cases share a class but not a text: without a known wait the responder is
// called busy, with 30 the text names the seconds.
TEST(PairingErrorTexts, DisplayAndClassOfEveryVariant) {
  struct Case {
    PairingError error;
    std::string display;
    std::string_view klass;
  };
  const Case cases[] = {
      {PairingError::no_seed_holder("x"), "no seed-holder found: x", "no-seed-holder"},
      {PairingError::wrong_code(), "pairing confirmation failed (wrong code?)", "wrong-code"},
      {PairingError::rate_limited(std::nullopt), "responder busy with another ceremony", "rate-limited"},
      {PairingError::rate_limited(30), "rate-limited — retry in 30s", "rate-limited"},
      {PairingError::unknown_subnet("home"), "responder holds no subnet 'home'", "unknown-subnet"},
      {PairingError::clock_skew(), "TOTP step rejected — check this machine's clock", "clock-skew"},
      {PairingError::other("ceremony exceeded 60s"), "ceremony exceeded 60s", "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(pairing_error_class(c.error), c.klass) << c.display;
  }
  // The wait stays available as a number, so a caller need not take it out of the text.
  EXPECT_EQ(PairingError::rate_limited(30).retry_after_secs(), 30u);
  EXPECT_EQ(PairingError::rate_limited(std::nullopt).retry_after_secs(), std::nullopt);
}

// Several join errors fold into one pairing error. Transport and protocol failures both become
// "other", a transport error with its stage in front ("read len: reset"). A failed confirmation
// loses its detail, so a malformed message is reported just like a wrong code.
TEST(PairingErrorTexts, JoinErrorsBecomePairingErrors) {
  using pairing::JoinError;
  struct Case {
    JoinError join;
    PairingError want;
  };
  const Case cases[] = {
      {JoinError::transport(pairing::kReadLen, "reset"), PairingError::other("read len: reset")},
      {JoinError::protocol("frame truncated"), PairingError::other("frame truncated")},
      {JoinError::refused(std::nullopt), PairingError::rate_limited(std::nullopt)},
      {JoinError::refused(30), PairingError::rate_limited(30)},
      {JoinError::step_rejected(), PairingError::clock_skew()},
      {JoinError::no_subnet("home"), PairingError::unknown_subnet("home")},
      {JoinError::confirm_failed("spake2 message has the wrong length"), PairingError::wrong_code()},
  };
  for (const auto& c : cases) EXPECT_EQ(join_error_to_pairing_error(c.join), c.want) << c.join.debug();
}

// A dial may save the documents while a ceremony runs (a seed adopted, a
// roster merged): the join's save keeps those changes.
TEST_F(PairJoinTest, ChangesSavedDuringTheCeremonyAreKept) {
  auto h = holder([](std::size_t) {
    // The join has loaded the documents by the time it reaches the holder.
    const std::array<std::byte, 20> seed{};
    // EXPECT and not ASSERT, because the lambda returns a Ceremony and ASSERT would leave it with
    // a bare return.
    EXPECT_TRUE(store::update_subnets([&](store::SubnetStore& s) { return s.add("meanwhile", seed, 4).has_value(); }));
    EXPECT_TRUE(store::update_roster([](store::RosterStore& r) {
      r.add_member("meanwhile", "peerkey", "peer", "", std::nullopt, "1", 0);
      return true;
    }));
    return honest();
  });
  auto result = join(h->addr());
  ASSERT_TRUE(result) << result.error().display();

  auto subnets = store::load_subnets();
  ASSERT_EQ(subnets.subnets.size(), 2u);
  // The order shows that the new subnet was appended to the document as it stood at saving time.
  // Writing back the copy loaded before the ceremony would have dropped "meanwhile".
  EXPECT_EQ(subnets.subnets[0].name, "meanwhile");
  EXPECT_EQ(subnets.subnets[1].name, "home");
  auto roster = store::load_roster();
  auto listed = [&](std::string_view subnet, std::string_view key) {
    return std::ranges::any_of(roster.members,
                               [&](const auto& m) { return m.subnet == subnet && m.pubkey_hex == key; });
  };
  EXPECT_TRUE(listed("meanwhile", "peerkey"));
  EXPECT_TRUE(listed("home", "m1key"));
  // This machine's own entry goes into every subnet it holds now.
  const std::string own = proto::public_key_hex(net::endpoint_public_key(joiner_));
  EXPECT_TRUE(listed("meanwhile", own));
  EXPECT_TRUE(listed("home", own));
}

TEST_F(PairJoinTest, AJoinStoresTheSubnetTheRosterAndTheHoldersAddress) {
  // The machine already holds another subnet, and a lease epoch.
  store::SubnetStore before;
  const std::array<std::byte, 20> work_seed{};
  ASSERT_TRUE(before.add("work", work_seed, 1));
  ASSERT_TRUE(store::save_subnets(before));
  // Taken up as this machine's lease epoch: both of its own roster entries must carry 5
  // afterwards.
  store::testing::spit(identity() / "epoch", "5\n");

  auto h = holder([](std::size_t) { return honest(); });
  auto result = join(h->addr());
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, "joined subnet 'home'");

  auto subnets = store::load_subnets();
  ASSERT_EQ(subnets.subnets.size(), 2u);
  EXPECT_EQ(subnets.subnets[0].name, "work");
  EXPECT_EQ(subnets.subnets[1].name, "home");
  EXPECT_EQ(subnets.subnets[1].seed_hex, hex_of(seed_bytes()));
  EXPECT_EQ(subnets.subnets[1].epoch, 3u);

  const std::string holder_key = h->endpoint().id().to_hex();
  const std::string own_key = net::endpoint_id_hex(joiner_);
  const proto::json::Value holder_addr = net::peer_addr_to_json(h->addr());
  const std::string mid = machine_id().value_or("");
  // Were the id empty, the comparisons with it below could pass on entries where it had not been
  // filled in.
  ASSERT_FALSE(mid.empty());

  auto roster = store::load_roster();
  // The returned pointer refers into roster.members, so it holds only while the roster is left
  // unchanged.
  auto find = [&](std::string_view key, std::string_view subnet) -> const store::RosterEntry* {
    for (const auto& m : roster.members) {
      if (m.pubkey_hex == key && m.subnet == subnet) return &m;
    }
    return nullptr;
  };
  // One entry for m1key, one for the holder, and one for this machine in each of "work" and
  // "home".
  ASSERT_EQ(roster.members.size(), 4u);
  ASSERT_NE(find("m1key", "home"), nullptr);
  EXPECT_EQ(find("m1key", "home")->label, "m1");
  // The holder does not appear in the roster it sends, so the join adds it from what it knows: key
  // and address. Label and machine id stay empty and the lease epoch is 0.
  const auto* responder = find(holder_key, "home");
  ASSERT_NE(responder, nullptr);
  EXPECT_EQ(responder->label, "");
  EXPECT_EQ(responder->machine_id, "");
  EXPECT_EQ(responder->address, holder_addr);
  EXPECT_EQ(responder->lease_epoch, 0u);
  for (std::string_view subnet : {"work", "home"}) {
    const auto* own = find(own_key, subnet);
    ASSERT_NE(own, nullptr) << subnet;
    EXPECT_EQ(own->label, kLabel);
    EXPECT_EQ(own->machine_id, mid);
    EXPECT_EQ(own->address, std::nullopt);
    EXPECT_EQ(own->lease_epoch, 5u);
  }
  EXPECT_EQ(find(own_key, "work")->last_seen, find(own_key, "home")->last_seen);
  // The tombstone from the holder is filed under the name of the joined subnet, with its time
  // unchanged.
  EXPECT_EQ(roster.tombstones, (std::vector<store::Tombstone>{{"deadkey", "home", "9"}}));

  // The address is also kept in a document of its own, under the holder's key in hex.
  auto addrs = store::load_peer_addrs(store::peer_addrs_path());
  ASSERT_EQ(addrs.addrs.count(holder_key), 1u);
  EXPECT_EQ(addrs.addrs.at(holder_key), holder_addr);

  auto log = h->log();
  ASSERT_EQ(log.hellos.size(), 1u);
  EXPECT_EQ(log.hellos[0].subnet, kSubnet);
  EXPECT_EQ(log.hellos[0].intro, (pairing::Intro{std::string(kLabel), mid}));
  auto now_step = pairing::totp_step(pairing::ceremony_now()).step;
  // The step can turn over between the Hello and this reading. If the Hello carried step 100 and
  // the clock now gives 101, the second comparison accepts it.
  EXPECT_TRUE(log.hellos[0].step == now_step || log.hellos[0].step + 1 == now_step);
  EXPECT_EQ(log.confirms, std::vector<bool>{true});
}

TEST_F(PairJoinTest, ASubnetHeldWithAnotherSeedIsNotJoined) {
  store::SubnetStore before;
  const std::array<std::byte, 20> other_seed{};
  ASSERT_TRUE(before.add(kSubnet, other_seed, 1));
  ASSERT_TRUE(store::save_subnets(before));

  auto h = holder([](std::size_t) { return honest(); });
  auto result = join(h->addr());
  ASSERT_FALSE(result);
  EXPECT_EQ(pairing_error_class(result.error()), "other");
  EXPECT_EQ(result.error().display(), "subnet 'home' is already held here with another seed");
  // The stored record stays as it was, and nothing of the holder's roster
  // came in.
  EXPECT_EQ(store::load_subnets(), before);
  EXPECT_TRUE(store::load_roster().members.empty());

  // The same seed again is a join like any other.
  store::SubnetStore same;
  // Replaces the conflicting record on disk. The next join loads the documents afresh, so the same
  // holder can serve it.
  ASSERT_TRUE(same.add(kSubnet, seed_bytes(), 3));
  ASSERT_TRUE(store::save_subnets(same));
  auto again = join(h->addr());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, "joined subnet 'home'");
}

TEST_F(PairJoinTest, AResponderEntryAlreadyThereOnlyGetsTheNewAddress) {
  auto h = holder([](std::size_t) { return honest(); });
  const std::string holder_key = h->endpoint().id().to_hex();
  store::RosterStore before;
  // Each field differs from the blank entry a join makes for an unknown holder, so overwriting
  // label, id, time or lease epoch would show. The address "old" is the one value that has to
  // change.
  before.add_member("home", holder_key, "holder-box", "holder-id", proto::json::Value("old"), "77", 9);
  ASSERT_TRUE(store::save_roster(before));

  auto result = join(h->addr());
  ASSERT_TRUE(result) << result.error().display();
  auto roster = store::load_roster();
  // Still at index 0: the entry is updated where it stands, and merged members come after it.
  ASSERT_EQ(roster.members[0].pubkey_hex, holder_key);
  EXPECT_EQ(roster.members[0], (store::RosterEntry{holder_key, "home", "holder-box", "holder-id",
                                                   net::peer_addr_to_json(h->addr()), "77", 9}));
}

// The retry is built a step back from the step current when it starts: the
// step before the first try's, unless the step rotated during the join (the
// test cannot hold the clock, so it allows for the rotation it saw).
void expect_retry_a_step_back(const net::testing::HolderLog& log, std::uint64_t step_before, std::uint64_t step_after) {
  // A failed ASSERT here leaves this helper but not the calling test, which goes on with its own
  // checks.
  ASSERT_EQ(log.hellos.size(), 2u);
  if (step_before == step_after) {
    // One is added to the smaller step instead of subtracted from the larger, since the steps are
    // unsigned.
    EXPECT_EQ(log.hellos[1].step + 1, log.hellos[0].step);
  } else {
    // With the clock going from step 100 to 101, a first Hello at 100 may be followed by a retry
    // at 99 or 100, depending on which side of the change it began. Adding one gives 100 or 101,
    // the two bounds.
    EXPECT_GE(log.hellos[1].step + 1, log.hellos[0].step);
    EXPECT_LE(log.hellos[1].step + 1, step_after);
  }
}

std::uint64_t current_step() { return pairing::totp_step(pairing::ceremony_now()).step; }

TEST_F(PairJoinTest, AWrongCodeIsRetriedOnceAStepBackThenReported) {
  auto h = holder([](std::size_t) { return wrong_code(); });
  // Read on both sides of the join, so that the check can tell whether the step changed in
  // between.
  const auto step_before = current_step();
  auto result = join(h->addr());
  const auto step_after = current_step();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), PairingError::wrong_code());
  EXPECT_EQ(pairing_error_class(result.error()), "wrong-code");

  // join() can return before the holder has read the second Abort, so the log is polled before its
  // contents are checked.
  ASSERT_TRUE(eventually([&] { return h->log().aborts.size() == 2; }));
  auto log = h->log();
  expect_retry_a_step_back(log, step_before, step_after);
  // The joiner could not verify the holder's tag: it said so and sent no
  // Confirm.
  EXPECT_EQ(log.aborts, (std::vector<Abort>{{6, 0}, {6, 0}}));
  EXPECT_TRUE(log.confirms.empty());
  // A failed join leaves no documents behind, not even empty ones.
  EXPECT_FALSE(fs::exists(identity() / "subnet.json"));
  EXPECT_FALSE(fs::exists(identity() / "roster.json"));
}

TEST_F(PairJoinTest, TheJoinersAbortReachesTheHolderEveryTime) {
  // The joiner closes the connection right after its Abort; the holder
  // must read the Abort all the same, in every round.
  PairJoinLimits limits;
  // Each round holds two ceremonies with this pause between them, so fifty rounds at the normal
  // pause would take far longer.
  limits.retry_pause = 10ms;
  auto h = holder([](std::size_t) { return wrong_code(); });
  constexpr std::size_t kRounds = 50;
  for (std::size_t round = 1; round <= kRounds; ++round) {
    auto result = join(h->addr(), limits);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), PairingError::wrong_code());
    ASSERT_TRUE(eventually([&] {
      auto log = h->log();
      // Each round ends two ceremonies, either with an Abort read or with an answer missed; round
      // 3 waits for a total of 6. Counting both kinds ends the wait even when an Abort is lost,
      // and the check after the loop then reports the loss.
      return log.aborts.size() + log.answers_missed == 2 * round;
    })) << "round " << round;
  }
  auto log = h->log();
  EXPECT_EQ(log.answers_missed, 0u);
  EXPECT_EQ(std::ranges::count(log.aborts, Abort{6, 0}), 2 * kRounds);
}

TEST_F(PairJoinTest, AnyFailureOfTheRetryReportsTheWrongCode) {
  Ceremony busy = honest();
  busy.at_hello = Abort{2, 30};
  Ceremony silent = honest();
  silent.silent = true;
  PairJoinLimits limits;
  // Bounds the silent ceremony, which would otherwise hold the test for the full default limit.
  limits.conversation = 1s;
  unsigned char seed = 20;
  for (const Ceremony& second : {busy, silent}) {
    // The first try meets the wrong code and the second fails in another way. A new seed for each
    // holder gives it a key of its own, so addresses recorded for one do not mix with the next.
    auto h = holder([second](std::size_t i) { return i == 0 ? wrong_code() : second; }, seed++);
    auto result = join(h->addr(), limits);
    ASSERT_FALSE(result);
    // The first failure decides the report: neither the 30 second wait nor the timeout of the
    // retry replaces it.
    EXPECT_EQ(result.error(), PairingError::wrong_code());
    EXPECT_EQ(h->log().hellos.size(), 2u);
  }
}

TEST_F(PairJoinTest, TheRetryAStepBackCanSucceed) {
  auto h = holder([](std::size_t i) { return i == 0 ? wrong_code() : honest(); });
  ::testing::internal::CaptureStderr();
  const auto step_before = current_step();
  auto result = join(h->addr());
  const auto step_after = current_step();
  // Taken before the first ASSERT, so that an early return cannot leave the capture running into
  // later tests.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << result.error().display();
  // Compared with the whole captured output, so the join may print nothing else to stderr here.
  EXPECT_EQ(err, std::string(kCodeRotatedLine) + "\n");
  expect_retry_a_step_back(h->log(), step_before, step_after);
  EXPECT_EQ(store::load_subnets().subnets.size(), 1u);
}

TEST_F(PairJoinTest, TheHoldersAbortsBecomeTheirClasses) {
  struct Case {
    std::string name;
    Ceremony how;
    std::string_view klass;
    std::string detail;
    std::optional<std::uint64_t> retry;
    // The number of Hellos the holder must have seen. Failures that may come from a wrong code get
    // a second try and count 2; the others end the join after 1.
    std::size_t ceremonies;
  };
  auto abort_at_hello = [](std::uint8_t reason, std::uint64_t detail) {
    Ceremony c = honest();
    c.at_hello = Abort{reason, detail};
    return c;
  };
  Ceremony at_confirm = honest();
  // This Abort answers the joiner's Confirm, while the next ceremony lets the exchange run on and
  // rejects it at Done. Both must end as a wrong code after a retry.
  at_confirm.at_confirm = Abort{5, 0};
  Ceremony rejected = honest();
  rejected.reject = true;
  // The second number of an Abort becomes a wait for reason 2 alone: "busy" sends 99 with reason 1
  // and still reports no retry time. An unlisted reason such as 9 is named in the text and classed
  // "other".
  const Case cases[] = {
      {"busy", abort_at_hello(1, 99), "rate-limited", "responder busy with another ceremony", std::nullopt, 1},
      {"rate limit", abort_at_hello(2, 30), "rate-limited", "rate-limited — retry in 30s", 30, 1},
      {"step", abort_at_hello(3, 0), "clock-skew", "TOTP step rejected — check this machine's clock", std::nullopt,
       1},
      {"no subnet", abort_at_hello(4, 0), "unknown-subnet", "responder holds no subnet 'home'", std::nullopt, 1},
      {"unknown reason", abort_at_hello(9, 0), "other", "unknown abort reason 9", std::nullopt, 1},
      {"confirm failed", at_confirm, "wrong-code", "pairing confirmation failed (wrong code?)", std::nullopt, 2},
      {"done rejected", rejected, "wrong-code", "pairing confirmation failed (wrong code?)", std::nullopt, 2},
  };
  unsigned char seed = 10;
  for (const auto& c : cases) {
    // The ceremony is copied into the script, which the holder keeps and calls later from its own
    // side.
    auto h = holder([how = c.how](std::size_t) { return how; }, seed++);
    auto result = join(h->addr());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(pairing_error_class(result.error()), c.klass) << c.name;
    EXPECT_EQ(result.error().display(), c.detail) << c.name;
    EXPECT_EQ(result.error().retry_after_secs(), c.retry) << c.name;
    EXPECT_EQ(h->log().hellos.size(), c.ceremonies) << c.name;
  }
}

TEST_F(PairJoinTest, AGivenAddressThatCannotBeReachedEndsAtOnce) {
  // A well-formed id with an empty address list, and nothing publishes an address for it in the
  // discovery folder, so the dial has nowhere to go.
  net::PeerAddr nowhere{net::PeerId::from_hex(std::string(64, 'e')).value(), {}};
  auto result = join(nowhere);
  ASSERT_FALSE(result);
  EXPECT_EQ(pairing_error_class(result.error()), "no-seed-holder");
  EXPECT_THAT(result.error().display(), StartsWith("no seed-holder found: connect failed: "));
}

TEST_F(PairJoinTest, WithoutAnAddressTheHolderIsFoundByRendezvous) {
  auto h = holder([](std::size_t) { return honest(); });
  auto step = pairing::totp_step(pairing::ceremony_now()).step;
  // Answers the search for this subnet and step with the holder's address. The joiner gets no
  // address from the test, so a finished ceremony shows that it dialled the one in the reply.
  RendezvousAnswerer answerer(io_.executor(), discovery_, kSubnet, step, net::testing::meet_reply(h->addr()));
  auto result = join(std::nullopt);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(store::load_subnets().subnets.at(0).name, "home");
  EXPECT_EQ(h->log().hellos.size(), 1u);
}

TEST_F(PairJoinTest, ARendezvousSearchGivesUpOnlyAfterItsWindow) {
  PairJoinLimits limits;
  limits.search_window = 1500ms;
  // Kept well below the window, which leaves room for several attempts before the search gives up.
  limits.meet_pause = 100ms;
  auto started = std::chrono::steady_clock::now();
  auto result = join(std::nullopt, limits);
  // A lower bound alone: a slow machine may take longer without failing the test.
  EXPECT_GE(std::chrono::steady_clock::now() - started, limits.search_window);
  ASSERT_FALSE(result);
  EXPECT_EQ(pairing_error_class(result.error()), "no-seed-holder");
  EXPECT_THAT(result.error().display(), StartsWith("no seed-holder found: rendezvous meet: "));
}

TEST_F(PairJoinTest, AConversationPastItsBoundEndsWithoutRetry) {
  auto h = holder([](std::size_t) {
    Ceremony c = honest();
    c.silent = true;
    return c;
  });
  PairJoinLimits limits;
  limits.conversation = 1s;
  auto result = join(h->addr(), limits);
  ASSERT_FALSE(result);
  // The text carries the configured limit in seconds, here 1.
  EXPECT_EQ(result.error(), PairingError::other("ceremony exceeded 1s"));
  // A timeout says nothing about the code, so unlike a failed confirmation it does not start a
  // second ceremony.
  EXPECT_EQ(h->log().hellos.size(), 1u);
}

TEST_F(PairJoinTest, ASubnetDocumentThatCannotBeWrittenKeepsTheRosterAsItWas) {
  // The temporary file of the atomic write cannot be made.
  fs::create_directories(identity() / "subnet.json.tmp");
  auto h = holder([](std::size_t) { return honest(); });
  auto result = join(h->addr());
  ASSERT_FALSE(result);
  EXPECT_EQ(pairing_error_class(result.error()), "other");
  EXPECT_THAT(result.error().display(), StartsWith("seed save: "));
  // The subnet is saved before the roster and its failure ends the join. In the opposite order the
  // roster would list members of a subnet whose seed was not stored.
  EXPECT_FALSE(fs::exists(identity() / "roster.json"));
  // The holder's address was recorded before.
  EXPECT_EQ(store::load_peer_addrs(store::peer_addrs_path()).addrs.count(h->endpoint().id().to_hex()), 1u);
}

// ---------------------------------------------------------------------------
// The conversation on its own

class ConversationTest : public PairJoinTest {
 protected:
  struct Outcome {
    pairing::JoinResult<void> result;
    net::testing::HolderLog log;
  };

  // Dials and runs one conversation without pair_join_task around it, so there is no retry and the
  // changes land in the fixture's stores in memory. The last argument, nullopt, leaves the intro
  // out of the Hello. The holder follows the step it is sent, so the ceremony time need not be
  // near the present.
  Outcome converse(Ceremony how, std::uint64_t ceremony_time, std::uint64_t step_back) {
    auto h = holder([how](std::size_t) { return how; });
    auto conn = net::connect_alpn(joiner_, h->addr(), net::kAlpnPair, asio::use_future).get();
    if (!conn) throw std::runtime_error(conn.error().display());
    auto result = net::testing::run_on_strand(
        io_.executor(), run_pairing_join(new_pairing_join(*conn, net::endpoint_public_key(joiner_),
                                                          std::string(kSubnet), std::string(kCode), subnets_,
                                                          roster_, ceremony_time, step_back, std::nullopt)));
    // The log is copied out here, before the holder is destroyed on return.
    return Outcome{result, h->log()};
  }

  // Both stores last for the whole test, so conversations run in a loop see what earlier ones
  // left.
  store::SubnetStore subnets_;
  store::RosterStore roster_;
};

TEST_F(ConversationTest, TheStepIsTheCeremonyTimesStepLessTheStepBackNeverBelowZero) {
  struct Case {
    std::uint64_t time;
    std::uint64_t back;
    std::uint64_t step;
  };
  // A step is 30 seconds: 59 / 30 gives 1, and 0 after one step back. Time 10 is already step 0
  // and stays there instead of wrapping round. 3,000,000,000 / 30 is 100,000,000, less one, and
  // that time no longer fits a signed 32-bit integer. From the second case on "home" is already
  // held, which is accepted because the seed is the same.
  for (const auto& c : {Case{59, 0, 1}, Case{59, 1, 0}, Case{10, 1, 0}, Case{3'000'000'000, 1, 99'999'999}}) {
    auto out = converse(honest(), c.time, c.back);
    ASSERT_TRUE(out.result) << out.result.error().debug();
    ASSERT_EQ(out.log.hellos.size(), 1u);
    EXPECT_EQ(out.log.hellos[0].step, c.step) << c.time << " back " << c.back;
    EXPECT_EQ(out.log.hellos[0].intro, std::nullopt);
  }
}

TEST_F(ConversationTest, FailuresLeaveTheStoresAsTheyWere) {
  using pairing::JoinError;
  Ceremony at_seed = honest();
  // The reason that means "no subnet" in answer to a Hello is not interpreted at this stage: any
  // Abort in place of the Seed is a protocol error.
  at_seed.at_seed = Abort{4, 0};
  Ceremony rejected = honest();
  rejected.reject = true;
  Ceremony step = honest();
  step.at_hello = Abort{3, 0};
  struct Case {
    Ceremony how;
    JoinError want;
  };
  const Case cases[] = {
      {at_seed, JoinError::protocol("expected Seed, got Abort")},
      {rejected, JoinError::confirm_failed(std::nullopt)},
      {wrong_code(), JoinError::confirm_failed(std::nullopt)},
      {step, JoinError::step_rejected()},
  };
  for (const auto& c : cases) {
    auto out = converse(c.how, 1'000'000, 0);
    ASSERT_FALSE(out.result) << c.want.debug();
    EXPECT_EQ(out.result.error(), c.want);
    // Checked in each round on the same stores, so the cases must all fail; one success would also
    // spoil the rounds after it.
    EXPECT_TRUE(subnets_.subnets.empty());
    EXPECT_TRUE(roster_.members.empty());
  }
}

TEST_F(ConversationTest, ASubnetAlreadyHeldKeepsItsRecordAndTheRosterIsStillMerged) {
  // Held with the holder's seed, at another epoch (another seed is refused).
  ASSERT_TRUE(subnets_.add("home", seed_bytes(), 1));
  auto kept = subnets_;
  auto out = converse(honest(), 1'000'000, 0);
  ASSERT_TRUE(out.result) << out.result.error().debug();
  EXPECT_EQ(subnets_, kept);
  // Just the member the holder sent. The entries for the holder and for this machine are added by
  // the surrounding join, which does not run here.
  ASSERT_EQ(roster_.members.size(), 1u);
  EXPECT_EQ(roster_.members[0].pubkey_hex, "m1key");
  EXPECT_EQ(roster_.members[0].subnet, "home");
}

}  // namespace
}  // namespace orv::daemon
