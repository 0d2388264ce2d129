// Daemons on the peer network as a user runs them: orv-brokerd processes
// with --net, each with a data home of its own, sharing a discovery folder.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "orv-daemon/net/nethost.hpp"
#include "orv-daemon/net/nodekey.hpp"
#include "orv-daemon/testing/brokerd_process.hpp"
#include "orv-daemon/testing/net_support.hpp"
#include "orv-daemon/testing/unread_streams.hpp"
#include "orv-net/net/discovery.hpp"
#include "orv-proto/identity.hpp"
#include "orv-store/roster.hpp"
#include "orv-store/subnet.hpp"

namespace orv::daemon {
namespace {

using namespace testing;
using namespace std::chrono_literals;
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

  void start(std::vector<std::string> args = net_on_loopback_args()) {
    proc_.emplace(name_, home_ / "effects.log", root_, env(), std::move(args));
    ASSERT_TRUE(proc_->wait_listening()) << proc_->stderr_text();
  }
  void stop() { proc_->kill(); }
  BrokerProcess& process() { return *proc_; }
  const std::string& name() const { return name_; }

  std::vector<std::string> env() const {
    auto env = net_daemon_env(home_, discovery_);
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    return env;
  }
  // "NAME=VALUE" for the next start.
  void add_env(std::string entry) { extra_env_.push_back(std::move(entry)); }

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
  std::vector<std::string> extra_env_;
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

// "net-sent", or the error's text.
std::expected<NetSent, std::string> send_op(Client& c, std::uint64_t stream_id, std::string_view data,
                                            std::uint64_t op_id) {
  return try_send_with_op(c, stream_id, data, op_id);
}

// The stream the other daemon opened, once the daemon lists it.
std::optional<NetStreamInfo> their_stream(Client& c) {
  std::optional<NetStreamInfo> theirs;
  (void)eventually([&] {
    for (const auto& s : list_streams(c))
      if (!s.initiated_locally) theirs = s;
    return theirs.has_value();
  });
  return theirs;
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
  // Two started daemons "a" and "b" of the same subnet; `a_env` for a.
  std::pair<std::unique_ptr<Daemon>, std::unique_ptr<Daemon>> two_members(std::vector<std::string> a_env = {}) {
    auto a = daemon("a");
    auto b = daemon("b");
    for (auto& e : a_env) a->add_env(std::move(e));
    a->give_subnets(one_subnet(1, 1));
    b->give_subnets(one_subnet(1, 1));
    a->start();
    b->start();
    return {std::move(a), std::move(b)};
  }
  // An orv-seed-holder of `subnet` with the seed from `seed_first` at
  // `epoch`, and the address it prints.
  std::pair<std::unique_ptr<ChildProcess>, Value> holder(std::string_view subnet, unsigned seed_first,
                                                         std::uint64_t epoch) {
    const std::string logs = fmt::format("holder-{}", ++holders_);
    auto proc = std::make_unique<ChildProcess>(
        std::vector<std::string>{ORV_SEED_HOLDER_PATH, "--subnet", std::string(subnet), "--seed",
                                 proto::hex_encode(seed_from(seed_first)), "--epoch", std::to_string(epoch), "--code",
                                 std::string(kCode)},
        dir_.path() / (logs + ".out"), dir_.path() / (logs + ".err"));
    if (!proc->wait_stdout("\n")) throw std::runtime_error("no seed holder: " + proc->stderr_text());
    std::string line = proc->stdout_text();
    if (!line.starts_with("holder at ")) throw std::runtime_error("seed holder said: " + line);
    Value addr = parse_json(line.substr(std::string_view("holder at ").size()));
    return {std::move(proc), std::move(addr)};
  }
  TempDir dir_;
  int holders_ = 0;
};

// The "pair-joined" reply to a pair-join of `subnet` through the holder at
// `holder_addr`.
PairJoinReply pair_join(Client& c, std::string_view subnet, const Value& holder_addr) {
  if (!c.send(PairJoinReq{std::string(subnet), std::string(kCode), holder_addr})) throw std::runtime_error("send");
  auto joined = c.next_of(kinds::pair_joined);
  if (!joined) throw std::runtime_error("no pair-join answer");
  return decode_or_fail<PairJoinReply>(*joined);
}

TEST_F(NetDaemons, TwoDaemonsOfOneSubnetReachEachOther) {
  auto [a, b] = two_members();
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
  auto theirs = their_stream(cb);
  ASSERT_TRUE(theirs);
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

// Someone put a FIFO where a peer's entry goes: a dial of that peer is
// refused at once instead of waiting for the FIFO's writer, and the daemon
// still stops when told to.
TEST_F(NetDaemons, AFifoAsAPeersEntryHoldsNeitherADialNorTheStop) {
  auto a = daemon("a");
  a->give_subnets(one_subnet(1, 1));
  a->start();
  const std::string ghost = proto::public_key_hex(proto::SigningIdentity::generate().public_key());
  const fs::path entry = dir_.path() / "discovery" / (ghost + ".json");
  ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
  Client c(a->name());
  auto dialed = dial(c, id_only(ghost));
  ASSERT_FALSE(dialed);
  EXPECT_NE(dialed.error(), "no net-dial answer");
  ASSERT_EQ(::kill(a->process().pid(), SIGTERM), 0);
  EXPECT_EQ(a->process().wait_exit(), 0) << a->process().stderr_text();
}

TEST_F(NetDaemons, ASendFailedAtItsBoundNeverReachesThePeerAndItsRetryCannotDuplicate) {
  auto [a, b] = two_members({"ORV_NET_OP_BOUND_MS=2000"});
  Client ca(a->name());
  auto dialed = dial(ca, b->status().addr);
  ASSERT_TRUE(dialed) << dialed.error();
  const std::uint64_t stream = open_stream(ca, dialed->conn_id).stream_id;

  // Nobody reads at B: once its log and its stream credit are full, flow
  // control holds A back until a send outlives its bound.
  constexpr std::size_t kChunk = 64 * 1024;
  auto chunk = [&](std::uint64_t i) {
    std::string text = fmt::format("chunk {:05}|", i);
    text.resize(kChunk, static_cast<char>('a' + i % 26));
    return text;
  };
  std::uint64_t sent = 0;
  std::string failure;
  for (; sent < 1000; ++sent) {
    auto r = send_op(ca, stream, chunk(sent), 1000 + sent);
    if (!r) {
      failure = r.error();
      break;
    }
    EXPECT_TRUE(r->applied_now);
  }
  ASSERT_EQ(failure, "net-stream-send failed: " + op_bound_text(std::chrono::milliseconds(2000)));

  // B's subscriber gets every applied chunk once, in order.
  Client cb(b->name());
  auto theirs = their_stream(cb);
  ASSERT_TRUE(theirs);
  ASSERT_TRUE(cb.send((NetStreamSubscribeReq{theirs->stream_id, 0})));
  StreamFollower follower(theirs->stream_id);
  ASSERT_TRUE(follower.until_text(cb, sent * kChunk));

  // The stream was reset after them: a retry of the failed send, under its
  // own op_id or a fresh one, fails clearly instead of arriving.
  const std::string reset = "net-stream-send failed: " + stream_abandoned_text(stream);
  for (std::uint64_t op : {1000 + sent, std::uint64_t{99'999}}) {
    auto retry = send_op(ca, stream, chunk(sent), op);
    ASSERT_FALSE(retry) << "op " << op << " applied_now " << retry->applied_now;
    EXPECT_EQ(retry.error(), reset);
  }

  // Then the end; nothing of the failed send, before or after it.
  ASSERT_TRUE(follower.until_eof(cb));
  EXPECT_FALSE(follower.gap);
  ASSERT_EQ(follower.text.size(), sent * kChunk);
  for (std::uint64_t i = 0; i < sent; ++i) {
    ASSERT_EQ(std::string_view(follower.text).substr(i * kChunk, kChunk), chunk(i)) << "chunk " << i;
  }
}

TEST_F(NetDaemons, StreamsNobodyReadsHoldBackOnlyThemselves) {
  // A's bound is long enough that its senders wait for B however slow the
  // machine; the new stream's send is held to the usual bound below.
  constexpr auto kUsualBound = 15s;
  auto [a, b] = two_members({"ORV_NET_OP_BOUND_MS=300000"});
  Client ca(a->name());
  auto dialed = dial(ca, b->status().addr);
  ASSERT_TRUE(dialed) << dialed.error();

  // 20 streams of 6 MB, each sent at once; nobody at B reads them yet.
  constexpr std::size_t kUnread = 20;
  constexpr std::size_t kUnreadBytes = 6u << 20;
  auto sends = fill_unread_streams(ca, a->name(), dialed->conn_id, kUnread, kUnreadBytes, 100);
  // Should the test stop early, A goes first: its clients' sends then end.
  struct StopFirst {
    Daemon& daemon;
    ~StopFirst() { daemon.stop(); }
  } stop_a{*a};
  Client cb(b->name());
  ASSERT_TRUE(wait_unread_settled(cb, kUnread, 120s));

  // A new stream on the same connection shows up at B, its first words in
  // B's log before anyone reads them.
  const std::uint64_t fresh = open_stream(ca, dialed->conn_id).stream_id;
  EXPECT_TRUE(try_send_with_op(ca, fresh, "first words", 1).has_value());
  std::optional<NetStreamInfo> at_b;
  ASSERT_TRUE(eventually([&] {
    auto theirs = remote_streams(cb);
    if (theirs.size() > kUnread) at_b = theirs.back();
    return at_b && at_b->next_seq > 0;
  })) << "the new stream's first words never reached B";
  Client reader(b->name());
  ASSERT_TRUE(reader.send((NetStreamSubscribeReq{at_b->stream_id, 0})));
  StreamFollower follower(at_b->stream_id);
  ASSERT_TRUE(follower.until_text(reader, 11));
  EXPECT_EQ(follower.text, "first words");

  // An 8 MB send on it goes through while B reads it.
  const std::string big = unread_stream_text(99, 8u << 20);
  auto reading = std::async(std::launch::async, [&] { return follower.until_text(reader, 11 + big.size()); });
  auto started = std::chrono::steady_clock::now();
  auto sent = try_send_with_op(ca, fresh, big, 2);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_LT(took, kUsualBound);
  ASSERT_TRUE(reading.get());
  EXPECT_TRUE(follower.text == "first words" + big);

  // Then B reads the 20: every send was answered applied, and B has every
  // byte of each, in order.
  auto theirs = remote_streams(cb);
  ASSERT_EQ(theirs.size(), kUnread + 1);
  theirs.pop_back();
  cb.set_timeout(120s);
  auto drained = drain_streams(cb, theirs, kUnreadBytes);
  ASSERT_TRUE(drained) << "B's subscriber gave out";
  for (std::size_t k = 0; k < kUnread; ++k) {
    auto answer = sends[k].get();
    ASSERT_TRUE(answer) << "stream " << k << ": " << answer.error();
    EXPECT_TRUE(answer->applied_now);
  }
  std::set<std::size_t> found;
  for (const auto& [id, f] : *drained) {
    EXPECT_FALSE(f.gap);
    auto k = unread_stream_of(f.text);
    ASSERT_TRUE(k && *k < kUnread) << "stream " << id;
    found.insert(*k);
    EXPECT_TRUE(f.text == unread_stream_text(*k, kUnreadBytes)) << "stream " << *k << " differs";
  }
  EXPECT_EQ(found.size(), kUnread);
}

// Dialers that complete their handshake and never finish their seed proof,
// pushing bytes on every stream they may open: until a proof the daemon
// gives each only what the proof needs (one stream, small windows), so a
// connection awaiting its proof costs it little.
TEST_F(NetDaemons, ConnectionsAwaitingTheirProofHoldOnlyWhatTheProofNeeds) {
  auto b = daemon("b");
  b->give_subnets(one_subnet(1, 1));
  b->start();
  auto target = net::peer_addr_from_json(b->status().addr);
  ASSERT_TRUE(target);
  const pid_t pid = b->process().pid();
  const double before = peak_resident_mib(pid);
  // The most one address may have awaiting their proof, each offered 24
  // streams of 1 MiB (without limits, 16 MiB held for each).
  constexpr std::size_t kConns = 16;
  MutePeer flood("127.0.0.2:0");
  UnprovenPush push(flood, *target, kConns, 24, 1u << 20);
  ASSERT_EQ(push.conns().size(), kConns);
  // Well within the daemon's 10 s wait for a proof: the connections are
  // still there when the memory is read.
  (void)eventually([&] { return push.ready(); }, 4s);
  for (const auto& c : push.conns()) EXPECT_FALSE(c.close_reason().has_value()) << c.close_reason()->display();
  const double grew = peak_resident_mib(pid) - before;
  EXPECT_LT(grew, 2.0 * kConns) << "MiB held for " << kConns << " connections awaiting their proof";
}

// A member that fills many streams nobody reads, over two connections:
// what the daemon holds for them, while they wait and while they are read
// and replayed, stays within twice its budget for peers' streams (here
// 16 MiB) and what each stream has whatever the budget holds (its first
// 64 KiB window and the first 64 KiB of its log); a new stream still
// takes its first bytes at once, sends that cannot go through fail at
// their bound, and every byte of a send answered applied arrives, in
// order.
TEST_F(NetDaemons, PeersStreamsHoldNoMoreThanTheBudget) {
  constexpr std::size_t kBudgetMib = 16;
  constexpr std::size_t kConns = 2;
  constexpr std::size_t kPerConn = 16;
  constexpr std::size_t kStreams = kConns * kPerConn;
  constexpr std::size_t kBytes = 4u << 20;
  auto a = daemon("a");
  auto b = daemon("b");
  // Long enough for every send to hand the stream its first bytes on a
  // busy machine; the sends that cannot go through end there.
  a->add_env("ORV_NET_OP_BOUND_MS=20000");
  b->add_env(fmt::format("ORV_NET_STREAM_BUDGET_MIB={}", kBudgetMib));
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer keeps freed memory aside (256 MiB of it by default)
  // before it reuses it, which reading and replaying the streams would
  // show as memory held.
  const char* asan = std::getenv("ASAN_OPTIONS");
  b->add_env(fmt::format("ASAN_OPTIONS={}{}quarantine_size_mb=4", asan ? asan : "", asan && *asan ? ":" : ""));
#endif
  a->give_subnets(one_subnet(1, 1));
  b->give_subnets(one_subnet(1, 1));
  a->start();
  b->start();
  Client ca(a->name());
  std::vector<std::uint64_t> conn_ids;
  for (std::size_t c = 0; c < kConns; ++c) {
    auto dialed = dial(ca, b->status().addr);
    ASSERT_TRUE(dialed) << dialed.error();
    conn_ids.push_back(dialed->conn_id);
  }
  const pid_t pid = b->process().pid();
  const double before = peak_resident_mib(pid);

  std::vector<SendAnswer> sends;
  for (std::size_t c = 0; c < kConns; ++c) {
    for (auto& s : fill_unread_streams(ca, a->name(), conn_ids[c], kPerConn, kBytes, 100 + c * kPerConn, c * kPerConn)) {
      sends.push_back(std::move(s));
    }
  }
  struct StopFirst {
    Daemon& daemon;
    ~StopFirst() { daemon.stop(); }
  } stop_a{*a};
  Client cb(b->name());
  // Each stream's first bytes reach B's log, whatever the others hold.
  ASSERT_TRUE(eventually(
      [&] {
        auto theirs = remote_streams(cb);
        return theirs.size() >= kStreams &&
               std::ranges::all_of(theirs, [](const NetStreamInfo& s) { return s.next_seq > 0; });
      },
      180s));

  // A new stream still gets its first bytes through.
  const std::uint64_t fresh = open_stream(ca, conn_ids[0]).stream_id;
  EXPECT_TRUE(try_send_with_op(ca, fresh, "first words", 1).has_value());
  EXPECT_TRUE(eventually([&] {
    auto theirs = remote_streams(cb);
    return theirs.size() > kStreams && theirs.back().next_seq > 0;
  })) << "the new stream's first words never reached B";

  // Every send ends: applied or failed at its bound. Until then A pushed
  // all B let it.
  std::vector<bool> applied;
  for (auto& s : sends) {
    auto answer = s.get();
    applied.push_back(answer.has_value());
  }
  // The budget twice, what each stream has whatever it holds, and room for
  // the allocator (a sanitized build's takes about twice the memory). The
  // thread sanitizer's shadow memory grows with every byte touched, so
  // there the memory says nothing and is not checked.
#if defined(__SANITIZE_THREAD__)
  constexpr bool kMeasured = false;
  constexpr double kAllocator = 1.0;
#elif defined(__SANITIZE_ADDRESS__)
  constexpr bool kMeasured = true;
  constexpr double kAllocator = 2.0;
#else
  constexpr bool kMeasured = true;
  constexpr double kAllocator = 1.0;
#endif
  const double bound = kAllocator * (2.0 * kBudgetMib + 0.125 * (kStreams + 1) + 8);
  if (kMeasured) {
    EXPECT_LT(peak_resident_mib(pid) - before, bound) << "MiB held for " << kStreams << " unread streams of " << kBytes;
  }

  // B reads all: each stream carries a beginning of its text, all of it
  // where its send was answered applied.
  auto theirs = remote_streams(cb);
  theirs.resize(kStreams);
  std::map<std::uint64_t, StreamFollower> followers;
  for (const auto& s : theirs) {
    followers.emplace(s.stream_id, StreamFollower(s.stream_id));
    ASSERT_TRUE(cb.send(NetStreamSubscribeReq{s.stream_id, 0}));
  }
  cb.set_timeout(120s);
  // A failed send ended its stream with a reset; an applied one is all in.
  auto done = [&](const StreamFollower& f) {
    auto k = unread_stream_of(f.text);
    return f.eof_next_seq || (k && *k < kStreams && applied[*k] && f.text.size() >= kBytes);
  };
  while (!std::ranges::all_of(followers, [&](const auto& f) { return done(f.second); })) {
    auto env = cb.next();
    ASSERT_TRUE(env) << "B's subscriber gave out";
    for (auto& [id, f] : followers) f.take(*env);
  }
  std::set<std::size_t> found;
  for (const auto& [id, f] : followers) {
    EXPECT_FALSE(f.gap);
    auto k = unread_stream_of(f.text);
    ASSERT_TRUE(k && *k < kStreams) << "stream " << id;
    found.insert(*k);
    const std::string whole = unread_stream_text(*k, kBytes);
    EXPECT_TRUE(whole.starts_with(f.text)) << "stream " << *k << " differs";
    if (applied[*k]) {
      EXPECT_EQ(f.text.size(), kBytes) << "stream " << *k << " was answered applied";
    }
  }
  EXPECT_EQ(found.size(), kStreams);
  // Read and replayed, the streams still held no more.
  if (kMeasured) {
    EXPECT_LT(peak_resident_mib(pid) - before, bound) << "MiB held once the streams were read";
  }
}

TEST_F(NetDaemons, AMemberDialsInWhileSilentConnectionsFillTheLimit) {
  auto [member, b] = two_members();
  const NetStatusReply bs = b->status();
  auto b_addr = net::peer_addr_from_json(bs.addr);
  ASSERT_TRUE(b_addr);

  // 64 connections that never say a word, from four addresses (each to
  // its share), then more from a fifth until the limit shows full: the
  // oldest is let go with the limit's reason, the newcomer stays. (A round
  // that took longer than the host's proof wait lost some of its own.)
  std::vector<std::unique_ptr<MutePeer>> flooders;
  for (std::string_view bind : {"127.0.0.2:0", "127.0.0.3:0", "127.0.0.4:0", "127.0.0.5:0", "127.0.0.6:0"}) {
    flooders.push_back(std::make_unique<MutePeer>(bind));
  }
  auto connect_from = [&](MutePeer& from, std::size_t n) {
    std::vector<std::future<std::expected<net::Connection, net::EndpointError>>> pending;
    for (std::size_t i = 0; i < n; ++i) {
      pending.push_back(net::connect_alpn(*from.endpoint, *b_addr, net::kAlpnNet, asio::use_future));
    }
    std::vector<net::Connection> conns;
    for (auto& p : pending) {
      auto conn = p.get();
      if (!conn) throw std::runtime_error(conn.error().display());
      conns.push_back(*conn);
    }
    return conns;
  };
  std::vector<net::Connection> silent;
  for (std::size_t i = 0; i < 4; ++i) {
    auto some = connect_from(*flooders[i], 16);
    silent.insert(silent.end(), some.begin(), some.end());
  }
  auto let_go = [](const net::Connection& c) {
    auto why = c.close_reason();
    return why && why->code == 1u && why->reason == TOO_MANY_UNPROVEN;
  };
  std::vector<net::Connection> newcomers;
  auto some_let_go = [&] { return std::ranges::count_if(silent, let_go) > 0; };
  while (newcomers.size() < 16 && !some_let_go()) {
    newcomers.push_back(connect_from(*flooders[4], 1).front());
    (void)eventually(some_let_go, 2s);
  }
  ASSERT_TRUE(some_let_go());

  Client cm(member->name());
  auto dialed = dial(cm, bs.addr);
  ASSERT_TRUE(dialed) << dialed.error();
  EXPECT_EQ(dialed->remote_id_hex, *bs.node_id_hex);
  EXPECT_EQ(std::ranges::count_if(newcomers, let_go), 0);
}

// A daemon on the IPv6 wildcard also takes IPv4: it advertises its IPv4
// addresses too, and no link-local one (meaningless without its
// interface), so a member on IPv4, the default, reaches it by its id and by
// its address. Only the loopback addresses among them are dialed here.
TEST_F(NetDaemons, ADaemonOnTheIpv6WildcardIsReachedFromIpv4) {
  if (!platform::UdpSocket::bind(*platform::SocketAddr::parse("[::1]:0"))) {
    GTEST_SKIP() << "this machine has no IPv6 loopback address";
  }
  auto member = daemon("member");
  auto wide = daemon("wide");
  member->give_subnets(one_subnet(1, 1));
  wide->give_subnets(one_subnet(1, 1));
  member->start();
  wide->start({"--net", "--bind", "[::]:0"});
  if (HasFatalFailure()) return;
  const NetStatusReply ws = wide->status();
  auto advertised = net::peer_addr_from_json(ws.addr);
  ASSERT_TRUE(advertised);
  auto discovery = net::FolderDiscovery::open(dir_.path() / "discovery");
  ASSERT_TRUE(discovery);
  auto published = (*discovery)->resolve(advertised->id);
  ASSERT_TRUE(published) << published.error().message;
  EXPECT_EQ(*published, *advertised);

  net::PeerAddr loopback{advertised->id, {}};
  bool lists_ipv4 = false;
  for (const auto& ip : advertised->ip_addrs()) {
    const std::string shown = ip.to_string();
    lists_ipv4 = lists_ipv4 || ip.family() == AF_INET;
    for (std::string_view link_local : {"[fe8", "[fe9", "[fea", "[feb"}) {
      EXPECT_FALSE(shown.starts_with(link_local)) << shown;
    }
    if (shown.starts_with("127.0.0.1:") || shown.starts_with("[::1]:")) loopback.add(ip);
  }
  EXPECT_TRUE(lists_ipv4) << proto::json::to_compact(ws.addr);

  Client cm(member->name());
  auto by_addr = dial(cm, net::peer_addr_to_json(loopback));
  ASSERT_TRUE(by_addr) << by_addr.error();
  EXPECT_EQ(by_addr->remote_id_hex, *ws.node_id_hex);
  ASSERT_TRUE((*discovery)->publish(loopback));
  auto by_id = dial(cm, id_only(*ws.node_id_hex));
  ASSERT_TRUE(by_id) << by_id.error();
  EXPECT_EQ(wide->status().conn_count, 2u);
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
  auto [holder_proc, holder_addr] = holder(kSubnet, 7, 3);

  Client c(joiner->name());
  const auto member_addr = member->status().addr;
  auto before = dial(c, member_addr);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), SEED_PROOF_FAILED);

  auto reply = pair_join(c, kSubnet, holder_addr);
  ASSERT_TRUE(reply.ok) << reply.detail;
  ASSERT_EQ(joiner->subnets().subnets.size(), 1u);
  EXPECT_EQ(joiner->subnets().subnets[0].seed_hex, proto::hex_encode(seed_from(7)));

  auto after = dial(c, member_addr);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->remote_id_hex, *member->status().node_id_hex);
}

TEST_F(NetDaemons, APairJoinOfASubnetTheHolderDoesNotHoldSavesNothing) {
  auto joiner = daemon("joiner");
  joiner->start();
  auto [lab_proc, lab] = holder(kSubnet, 7, 3);
  Client c(joiner->name());
  ASSERT_TRUE(pair_join(c, kSubnet, lab).ok);
  const fs::path saved = joiner->identity() / "subnet.json";
  const std::string before = store::testing::slurp(saved);

  // The holder of "lab" asked for "not-lab": refused as the holder says.
  auto reply = pair_join(c, "not-lab", lab);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.class_, "unknown-subnet");
  EXPECT_EQ(reply.detail, "responder holds no subnet 'not-lab'");
  EXPECT_EQ(store::testing::slurp(saved), before);

  // Nothing stands in the way of the real "not-lab".
  auto [not_lab_proc, not_lab] = holder("not-lab", 40, 1);
  reply = pair_join(c, "not-lab", not_lab);
  ASSERT_TRUE(reply.ok) << reply.detail;
  EXPECT_EQ(reply.detail, "joined subnet 'not-lab'");
  const auto subnets = joiner->subnets();
  ASSERT_EQ(subnets.subnets.size(), 2u);
  EXPECT_EQ(subnets.subnets[1].name, "not-lab");
  EXPECT_EQ(subnets.subnets[1].seed_hex, proto::hex_encode(seed_from(40)));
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
