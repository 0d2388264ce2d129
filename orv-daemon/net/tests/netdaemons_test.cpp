// Daemons on the peer network as a user runs them: orv-brokerd processes
// with --net, each with a data home of its own, sharing a discovery folder.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orv-daemon/net/nethost.hpp"
#include "orv-daemon/net/nodekey.hpp"
#include "orv-daemon/testing/brokerd_process.hpp"
#include "orv-daemon/testing/net_support.hpp"
#include "orv-proto/identity.hpp"
#include "orv-store/roster.hpp"
#include "orv-store/subnet.hpp"

namespace orv::daemon {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr std::string_view kSubnet = "lab";
constexpr std::string_view kCode = "482913";

std::array<std::byte, store::kSubnetSeedBytes> seed_from(unsigned first) {
  std::array<std::byte, store::kSubnetSeedBytes> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::byte>(first + i);
  return seed;
}

store::SubnetStore one_subnet(unsigned seed_first, std::uint64_t epoch) {
  store::SubnetStore subnets;
  (void)subnets.add(kSubnet, seed_from(seed_first), epoch);
  return subnets;
}

// One `orv-brokerd PIPE JOURNAL --net` with a data home of its own.
class Daemon {
 public:
  Daemon(const fs::path& root, const std::string& label, const fs::path& discovery)
      : root_(root), home_(root / label), discovery_(discovery) {
    fs::create_directories(home_);
  }

  fs::path identity() const { return home_ / "identity"; }
  void give_subnets(const store::SubnetStore& subnets) const {
    ASSERT_TRUE(store::save_subnets_to(subnets, identity() / "subnet.json"));
  }
  store::SubnetStore subnets() const { return store::load_subnets_from(identity() / "subnet.json"); }
  store::RosterStore roster() const { return store::load_roster_from(identity() / "roster.json"); }

  void start() {
    proc_.emplace(name_, home_ / "effects.log", root_, env(), net_on_loopback_args());
    ASSERT_TRUE(proc_->wait_listening()) << proc_->stderr_text();
  }
  void stop() { proc_->kill(); }
  BrokerProcess& process() { return *proc_; }
  const std::string& name() const { return name_; }

  std::vector<std::string> env() const {
    return net_daemon_env(home_, discovery_);
  }

  NetStatusReply status() const {
    Client c(name_);
    if (!c.send(kinds::net_status)) throw std::runtime_error("send");
    auto env = c.next_of(kinds::net_status_reply);
    if (!env) throw std::runtime_error("no net-status answer");
    return decode_or_fail<NetStatusReply>(*env);
  }

 private:
  fs::path root_;
  fs::path home_;
  fs::path discovery_;
  std::string name_ = unique_pipe_name();
  std::optional<BrokerProcess> proc_;
};

// "net-dialed", or the error's text.
std::expected<NetDialed, std::string> dial(Client& c, const Value& addr) {
  if (!c.send(NetDialReq{addr, std::nullopt})) return std::unexpected("send");
  auto env = c.take_first(kinds::net_dialed, kinds::error);
  if (!env) return std::unexpected("no net-dial answer");
  if (env->kind != kinds::net_dialed) return std::unexpected(env->payload.at("message").get<std::string>());
  return decode_or_fail<NetDialed>(*env);
}

Value id_only(const std::string& node_id_hex) { return parse_json(R"({"id":")" + node_id_hex + R"(","addrs":[]})"); }

bool lists_member(const store::RosterStore& roster, const std::string& key) {
  for (const auto& m : roster.members)
    if (m.subnet == kSubnet && m.pubkey_hex == key) return true;
  return false;
}

class NetDaemons : public ::testing::Test {
 protected:
  std::unique_ptr<Daemon> daemon(const std::string& label) {
    return std::make_unique<Daemon>(dir_.path(), label, dir_.path() / "discovery");
  }
  TempDir dir_;
};

TEST_F(NetDaemons, TwoDaemonsOfOneSubnetReachEachOther) {
  auto a = daemon("a");
  auto b = daemon("b");
  a->give_subnets(one_subnet(1, 1));
  b->give_subnets(one_subnet(1, 1));
  a->start();
  b->start();
  const NetStatusReply bs = b->status();
  ASSERT_TRUE(bs.node_id_hex);
  const std::string a_id = *a->status().node_id_hex;

  Client ca(a->name());
  auto dialed = dial(ca, bs.addr);
  ASSERT_TRUE(dialed) << dialed.error();
  EXPECT_EQ(dialed->remote_id_hex, *bs.node_id_hex);

  // A stream that A opens and writes reaches B's subscriber.
  auto opened = open_stream(ca, dialed->conn_id);
  send_with_op(ca, opened.stream_id, "across the subnet", 1, true);
  Client cb(b->name());
  std::optional<NetStreamInfo> theirs;
  ASSERT_TRUE(eventually([&] {
    for (const auto& s : list_streams(cb))
      if (!s.initiated_locally) theirs = s;
    return theirs.has_value();
  }));
  EXPECT_EQ(theirs->remote_id_hex, a_id);
  ASSERT_TRUE(cb.send((NetStreamSubscribeReq{theirs->stream_id, 0})));
  StreamFollower follower(theirs->stream_id);
  ASSERT_TRUE(follower.until_eof(cb));
  EXPECT_EQ(follower.text, "across the subnet");

  // The roster exchange ran on both sides.
  EXPECT_TRUE(eventually([&] { return lists_member(a->roster(), *bs.node_id_hex); }));
  EXPECT_TRUE(eventually([&] { return lists_member(b->roster(), a_id); }));

  // Found by its id alone, through the shared discovery folder.
  auto by_id = dial(ca, id_only(*bs.node_id_hex));
  ASSERT_TRUE(by_id) << by_id.error();
  EXPECT_EQ(by_id->remote_id_hex, *bs.node_id_hex);

  // Restarted, B is the same node at a new address.
  b->stop();
  b->start();
  const NetStatusReply again = b->status();
  EXPECT_EQ(again.node_id_hex, bs.node_id_hex);
  auto redialed = dial(ca, again.addr);
  ASSERT_TRUE(redialed) << redialed.error();
  EXPECT_EQ(redialed->remote_id_hex, *bs.node_id_hex);
}

TEST_F(NetDaemons, ADaemonWithoutTheSeedIsRefusedAndNothingIsRegistered) {
  auto member = daemon("member");
  member->give_subnets(one_subnet(1, 1));
  member->start();
  const auto ms = member->status();
  const std::string refused(SEED_PROOF_FAILED);

  const struct {
    std::string name;
    std::optional<store::SubnetStore> subnets;
  } cases[] = {
      {"no subnet at all", std::nullopt},
      {"the subnet's name with another seed", one_subnet(100, 1)},
  };
  for (const auto& c : cases) {
    auto stranger = daemon("stranger-" + std::to_string(&c - cases));
    if (c.subnets) stranger->give_subnets(*c.subnets);
    stranger->start();
    Client cs(stranger->name());
    auto dialed = dial(cs, ms.addr);
    ASSERT_FALSE(dialed) << c.name;
    EXPECT_EQ(dialed.error(), refused) << c.name;
    EXPECT_EQ(stranger->status().conn_count, 0u) << c.name;
    EXPECT_EQ(member->status().conn_count, 0u) << c.name;
    EXPECT_TRUE(stranger->roster().members.empty()) << c.name;
    EXPECT_TRUE(member->roster().members.empty()) << c.name;
  }
}

TEST_F(NetDaemons, ADaemonBehindBySeedChangeCatchesUp) {
  auto behind = daemon("behind");
  auto ahead = daemon("ahead");
  behind->give_subnets(one_subnet(1, 4));
  store::SubnetStore newer = one_subnet(50, 5);
  newer.subnets[0].prev_seed_hex = proto::hex_encode(seed_from(1));
  ahead->give_subnets(newer);
  behind->start();
  ahead->start();

  Client c(behind->name());
  auto dialed = dial(c, ahead->status().addr);
  ASSERT_TRUE(dialed) << dialed.error();
  ASSERT_TRUE(eventually([&] { return behind->subnets().subnets.at(0).epoch == 5; }));
  const auto adopted = behind->subnets().subnets.at(0);
  EXPECT_EQ(adopted.seed_hex, newer.subnets[0].seed_hex);
  EXPECT_EQ(adopted.prev_seed_hex, proto::hex_encode(seed_from(1)));
  EXPECT_EQ(ahead->subnets(), newer);
}

TEST_F(NetDaemons, APairJoinLetsTheNextDialThroughWithoutARestart) {
  auto joiner = daemon("joiner");
  auto member = daemon("member");
  member->give_subnets(one_subnet(7, 3));
  joiner->start();
  member->start();
  ChildProcess holder({ORV_SEED_HOLDER_PATH, "--subnet", std::string(kSubnet), "--seed",
                       proto::hex_encode(seed_from(7)), "--epoch", "3", "--code", std::string(kCode)},
                      dir_.path() / "holder.out", dir_.path() / "holder.err", {"ORV_NTP_SERVER=off"});
  ASSERT_TRUE(holder.wait_stdout("\n")) << holder.stderr_text();
  std::string line = holder.stdout_text();
  ASSERT_TRUE(line.starts_with("holder at ")) << line;
  Value holder_addr = parse_json(line.substr(std::string_view("holder at ").size()));

  Client c(joiner->name());
  const auto member_addr = member->status().addr;
  auto before = dial(c, member_addr);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), SEED_PROOF_FAILED);

  ASSERT_TRUE(c.send((PairJoinReq{std::string(kSubnet), std::string(kCode), holder_addr})));
  auto joined = c.next_of(kinds::pair_joined);
  ASSERT_TRUE(joined);
  auto reply = decode_or_fail<PairJoinReply>(*joined);
  ASSERT_TRUE(reply.ok) << proto::json::to_compact(joined->payload);
  ASSERT_EQ(joiner->subnets().subnets.size(), 1u);
  EXPECT_EQ(joiner->subnets().subnets[0].seed_hex, proto::hex_encode(seed_from(7)));

  auto after = dial(c, member_addr);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->remote_id_hex, *member->status().node_id_hex);
}

TEST_F(NetDaemons, AKeyFileThatDoesNotLoadStopsTheStartAndStays) {
  auto d = daemon("broken");
  fs::create_directories(d->identity());
  const fs::path key = d->identity() / std::string(kEndpointKeyFileName);
  store::testing::spit(key, "not a key");
  BrokerProcess proc(d->name(), dir_.path() / "broken-effects.log", dir_.path(), d->env(), {"--net"});
  EXPECT_EQ(proc.wait_exit(), 1);
  EXPECT_NE(proc.stderr_text().find("endpoint key " + key.string() + ": "), std::string::npos) << proc.stderr_text();
  EXPECT_EQ(store::testing::slurp(key), "not a key");
}

TEST_F(NetDaemons, ABindAddressThatIsNoSocketAddressIsAUsageError) {
  auto d = daemon("bad-bind");
  BrokerProcess proc(d->name(), dir_.path() / "bad-bind-effects.log", dir_.path(), d->env(),
                     {"--net", "--bind", "nowhere"});
  EXPECT_EQ(proc.wait_exit(), 64);
  EXPECT_EQ(proc.stderr_text(), "orv-brokerd: not a socket address: nowhere\n");
}

}  // namespace
}  // namespace orv::daemon
