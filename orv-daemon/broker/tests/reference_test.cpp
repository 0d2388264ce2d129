// What the protocol reference (docs/protocol.md) and the README say a
// broker does, tried on real brokers: the rules of "subscribe", the error
// texts, the peer address form, the classes of "pair-joined", session and
// op ids across clients and restarts, kill, endpoint input at a full queue,
// and the requests that answer nothing.

#include <algorithm>
#include <cctype>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orv-daemon/net/pairhost.hpp"
#include "orv-daemon/testing/broker_client.hpp"
#include "orv-daemon/testing/brokerd_process.hpp"
#include "orv-daemon/testing/net_support.hpp"
#include "orv-daemon/testing/reference_doc.hpp"
#include "orv-net/net/peer_addr.hpp"

namespace orv::daemon {
namespace {

using namespace testing;
namespace json = proto::json;
namespace fs = std::filesystem;

const std::string& reference() {
  static const std::string doc = source_text("docs/protocol.md");
  return doc;
}

// The section of a request or reply kind.
std::string kind_section(std::string_view kind) { return section_of(reference(), fmt::format("### `{}`", kind)); }

// A from_seq past any output these tests make: no replay.
constexpr std::uint64_t kNoReplay = 1ull << 40;

// A session's program that answers each line it reads with "got LINE".
const std::string kAnswerer = "stty -echo; while read line; do echo \"got $line\"; done";

// A client that keeps every frame it reads, and the decoded output.
struct Watched {
  explicit Watched(const std::string& name) : c(name) {}

  Client c;
  std::vector<Envelope> seen;
  std::string text;

  void take(Envelope env) {
    if (env.kind == kinds::output) text += output_text(env);
    seen.push_back(std::move(env));
  }
  std::size_t count(std::string_view kind) const {
    return static_cast<std::size_t>(
        std::count_if(seen.begin(), seen.end(), [&](const Envelope& e) { return e.kind == kind; }));
  }
  // Reads until `done()` holds; false when the connection ends first.
  template <class Pred>
  bool until(Pred done) {
    while (!done()) {
      auto env = c.next();
      if (!env) return false;
      take(std::move(*env));
    }
    return true;
  }
  bool until_kind(std::string_view kind) {
    const std::size_t before = count(kind);
    return until([&] { return count(kind) > before; });
  }
  // The last frame of `kind` seen.
  const Envelope& last(std::string_view kind) const {
    return *std::find_if(seen.rbegin(), seen.rend(), [&](const Envelope& e) { return e.kind == kind; });
  }
  // Sends "sessions" and reads up to its reply: every answer to an earlier
  // request of this connection has come by then.
  bool sync() { return c.send(kinds::sessions) && until_kind(kinds::sessions_reply); }
  // The payload of the "subscribed" that answers `req`, compact.
  std::string subscribe(const SubscribeReq& req) {
    if (!c.send(req) || !until_kind(kinds::subscribed)) return "<no subscribed>";
    return json::to_compact(last(kinds::subscribed).payload);
  }
  // Whether a resize from here is refused for want of control.
  bool resize_refused(std::uint64_t id) {
    const std::size_t before = count(kinds::error);
    EXPECT_TRUE(c.send(ResizeReq{id, 30, 100}));
    EXPECT_TRUE(sync());
    if (count(kinds::error) == before) return false;
    EXPECT_EQ(last(kinds::error).payload.at("message"), RESIZE_CONTROLLER_ONLY);
    return true;
  }
  std::uint64_t spawn(const SpawnReq& req) {
    if (!c.send(req) || !until([&] { return count(kinds::spawned) + count(kinds::error) > 0; })) return 0;
    if (count(kinds::spawned) == 0) return 0;
    return decode_or_fail<Spawned>(last(kinds::spawned)).session_id;
  }
};

// ---------------------------------------------------------------------------
// The rules of "subscribe"

// Who holds control when the subscribe comes.
enum class Holder { None, Spawner, Alice, AliceWith32Viewers };
// What becomes of that holder.
enum class Fate { NoHolder, Keeps, LosesSilently, Displaced };

struct RuleCase {
  int rule;
  AttachIntent intent;
  std::optional<std::string> by;
  Holder holder;
  std::string outcome;  // the "subscribed" payload after "session_id"
  Fate fate;
};

// Spawns a session, gives it the holder, subscribes a new client as the
// case asks, and follows where input, resize, "displaced" and "exit" go.
void try_rule(const std::string& name, const RuleCase& k) {
  Watched spawner(name);
  Client typist(name);
  const std::uint64_t id = spawner.spawn(shell(kAnswerer));
  ASSERT_NE(id, 0u);
  std::vector<std::unique_ptr<Watched>> viewers;
  Watched* holder = &spawner;
  if (k.holder == Holder::None) {
    ASSERT_TRUE(spawner.c.send(UnsubscribeReq{id}));
    ASSERT_TRUE(spawner.sync());
    holder = nullptr;
  } else if (k.holder != Holder::Spawner) {
    ASSERT_EQ(spawner.subscribe({id, kNoReplay, AttachIntent::Control, "alice"}),
              fmt::format(R"({{"session_id":{},"role":"controller"}})", id));
  }
  if (k.holder == Holder::AliceWith32Viewers) {
    for (int i = 0; i < 32; ++i) {
      viewers.push_back(std::make_unique<Watched>(name));
      ASSERT_EQ(viewers.back()->subscribe({id, kNoReplay, AttachIntent::Viewer, std::nullopt}),
                fmt::format(R"({{"session_id":{},"role":"viewer"}})", id));
    }
  }

  Watched requester(name);
  EXPECT_EQ(requester.subscribe({id, kNoReplay, k.intent, k.by}), fmt::format(R"({{"session_id":{},{}}})", id, k.outcome));
  const bool requester_controls = k.outcome.find(R"("role":"controller")") != std::string::npos ||
                                  k.outcome.find(R"("role":"took_control")") != std::string::npos;
  const bool requester_follows = requester_controls || k.outcome.find(R"("role":"viewer")") != std::string::npos;
  // The holder, when there is one, is the spawner's connection.
  const bool holder_follows = k.fate == Fate::Keeps;

  EXPECT_EQ(requester.resize_refused(id), !requester_controls);
  if (holder) EXPECT_EQ(holder->resize_refused(id), !holder_follows);
  if (k.fate == Fate::Displaced) {
    ASSERT_TRUE(holder->until([&] { return holder->count(kinds::displaced) > 0; }));
    EXPECT_EQ(decode_or_fail<DisplacedEvent>(holder->last(kinds::displaced)), (DisplacedEvent{id, *k.by}));
  }

  // Input goes to the program whoever sends it; its answer reaches those who
  // follow the session, then "exit" does.
  ASSERT_TRUE(typist.send(InputReq{id, b64_encode("mark\r"), std::nullopt, true}));
  std::vector<Watched*> following, not_following;
  (requester_follows ? following : not_following).push_back(&requester);
  (holder && holder_follows ? following : not_following).push_back(&spawner);
  for (Watched* w : following) {
    ASSERT_TRUE(w->until([&] { return w->text.find("got mark") != std::string::npos; })) << w->text;
  }
  ASSERT_TRUE(typist.send(KillReq{id}));
  for (Watched* w : following) ASSERT_TRUE(w->until_kind(kinds::exit));
  for (Watched* w : not_following) {
    ASSERT_TRUE(w->sync());
    EXPECT_EQ(w->text.find("got mark"), std::string::npos) << w->text;
    EXPECT_EQ(w->count(kinds::exit), 0u);
  }
  if (holder && k.fate != Fate::Displaced) EXPECT_EQ(holder->count(kinds::displaced), 0u);
}

TEST(ProtocolReference, SubscribeRulesAreTheBrokers) {
  using Row = std::vector<std::string>;
  const std::vector<Row> rows{
      {"1", "`viewer`", "any", "any, with 32 viewers attached", "`busy_controlled`, `by` \"viewer cap reached\"",
       "keeps control"},
      {"2", "`viewer`", "any", "any", "`viewer`", "keeps control"},
      {"3", "`control` or `take`", "any", "none", "`controller`", "(none)"},
      {"4", "`control` or `take`", "the controller's (none when it has none)", "one", "`controller`",
       "loses control silently"},
      {"5", "`control` or `take`", "none", "has a `by`", "`viewer`", "keeps control"},
      {"6", "`control` or `take`", "given", "has none", "`controller`", "loses control silently"},
      {"7", "`take`", "another", "has a `by`", "`took_control`", "gets `displaced`, then loses control"},
      {"8", "`control`", "another", "has a `by`", "`busy_controlled`, `by` the controller's", "keeps control"},
  };
  EXPECT_EQ(table_rows(kind_section(kinds::subscribe), "| # | `intent`"), rows)
      << "the reference's table changed: change the cases below with it";

  const std::string controller = R"("role":"controller")";
  const std::string viewer = R"("role":"viewer")";
  using enum AttachIntent;
  const std::vector<RuleCase> cases{
      {1, Viewer, std::nullopt, Holder::AliceWith32Viewers, R"("role":"busy_controlled","by":"viewer cap reached")",
       Fate::Keeps},
      {2, Viewer, "bob", Holder::Alice, viewer, Fate::Keeps},
      {2, Viewer, std::nullopt, Holder::Spawner, viewer, Fate::Keeps},
      {3, Control, std::nullopt, Holder::None, controller, Fate::NoHolder},
      {3, Take, "bob", Holder::None, controller, Fate::NoHolder},
      {4, Control, std::nullopt, Holder::Spawner, controller, Fate::LosesSilently},
      {4, Control, "alice", Holder::Alice, controller, Fate::LosesSilently},
      {4, Take, "alice", Holder::Alice, controller, Fate::LosesSilently},
      {5, Control, std::nullopt, Holder::Alice, viewer, Fate::Keeps},
      {5, Take, std::nullopt, Holder::Alice, viewer, Fate::Keeps},
      {6, Control, "bob", Holder::Spawner, controller, Fate::LosesSilently},
      {6, Take, "bob", Holder::Spawner, controller, Fate::LosesSilently},
      {7, Take, "bob", Holder::Alice, R"("role":"took_control")", Fate::Displaced},
      {8, Control, "bob", Holder::Alice, R"("role":"busy_controlled","by":"alice")", Fate::Keeps},
  };
  TempDir dir;
  const std::string name = unique_pipe_name();
  BrokerProcess broker(name, dir.path() / "effects.log", dir.path(), {"ORV_HOME=" + (dir.path() / "home").string()});
  ASSERT_TRUE(broker.wait_listening()) << broker.stderr_text();
  for (const RuleCase& k : cases) {
    SCOPED_TRACE(fmt::format("rule {}, by {}", k.rule, k.by.value_or("none")));
    try_rule(name, k);
  }
}

// ---------------------------------------------------------------------------
// Error texts

TEST(ProtocolReference, ErrorTextsAreTheBrokers) {
  struct Case {
    std::string_view section;  // the kind whose section lists the text
    std::string_view text;     // as the reference writes it
    std::map<std::string, std::string> values;
    Client* client;
    std::string_view kind;
    std::string payload;
  };
  InProcessBroker plain;
  Client pc(plain.name), other(plain.name);
  const std::uint64_t id = spawn(pc, shell("exec sleep 600"));
  ASSERT_NE(id, 0u);

  NetBroker net(member_host());
  auto peer = member_host();
  Client nc(net.name);
  const std::uint64_t finished = open_stream(nc, dial_peer(nc, *peer).conn_id).stream_id;
  send_with_op(nc, finished, "x", 1, true);
  const std::uint64_t loop_finished = open_loopback_stream(nc);
  send_with_op(nc, loop_finished, "x", 2, true);

  const std::string no_host = "net disabled: this broker was bound without a network host";
  const std::vector<Case> cases{
      {"spawn", "spawn failed: failed to spawn a child under the pty: /usr/bin/nonesuch: No such file or directory",
       {}, &pc, kinds::spawn, R"({"program":"/usr/bin/nonesuch","rows":24,"cols":80})"},
      {"subscribe", "no such session N", {{"N", "424242"}}, &pc, kinds::subscribe,
       R"({"session_id":424242,"from_seq":0})"},
      {"resize", "resize is controller-exclusive: only the interactive controller may resize", {}, &other,
       kinds::resize, fmt::format(R"({{"session_id":{},"rows":30,"cols":100}})", id)},
      {"net-dial", no_host, {}, &pc, kinds::net_dial, R"({"addr":null})"},
      {"net-dial-loopback", no_host, {}, &pc, kinds::net_dial_loopback, "null"},
      {"pair-join", no_host, {}, &pc, kinds::pair_join, R"({"subnet":"lab","code":"482913"})"},
      {"net-streams", "net disabled", {}, &pc, kinds::net_streams, "null"},
      {"net-stream-open", "net disabled", {}, &pc, kinds::net_stream_open, R"({"conn_id":1})"},
      {"net-stream-send", "net disabled", {}, &pc, kinds::net_stream_send, R"({"stream_id":1,"data_b64":""})"},
      {"net-stream-subscribe", "net disabled", {}, &pc, kinds::net_stream_subscribe,
       R"({"stream_id":1,"from_seq":0})"},
      {"net-presence-subscribe", "net disabled", {}, &pc, kinds::net_presence_subscribe, R"({"from_seq":0})"},
      {"net-stream-open", "no such conn N", {{"N", "999"}}, &nc, kinds::net_stream_open, R"({"conn_id":999})"},
      {"net-stream-open", "net-stream-open failed: no such conn N", {{"N", "999"}}, &nc, kinds::net_stream_open,
       R"({"conn_id":999,"op_id":10})"},
      {"net-stream-send", "no such stream N", {{"N", "998"}}, &nc, kinds::net_stream_send,
       R"({"stream_id":998,"data_b64":"aGk="})"},
      {"net-stream-send", "net-stream-send failed: no such stream N", {{"N", "998"}}, &nc, kinds::net_stream_send,
       R"({"stream_id":998,"data_b64":"aGk=","op_id":11})"},
      {"net-stream-send", "stream already finished", {}, &nc, kinds::net_stream_send,
       fmt::format(R"({{"stream_id":{},"data_b64":"aGk="}})", finished)},
      {"net-stream-send", "net-stream-send failed: stream already finished", {}, &nc, kinds::net_stream_send,
       fmt::format(R"({{"stream_id":{},"data_b64":"aGk=","op_id":12}})", finished)},
      {"net-stream-send", "pipe write half is shut down", {}, &nc, kinds::net_stream_send,
       fmt::format(R"({{"stream_id":{},"data_b64":"aGk="}})", loop_finished)},
      {"net-stream-subscribe", "no such stream N", {{"N", "997"}}, &nc, kinds::net_stream_subscribe,
       R"({"stream_id":997,"from_seq":0})"},
  };
  for (const Case& k : cases) {
    EXPECT_NE(flattened(kind_section(k.section)).find(fmt::format("\"{}\"", k.text)), std::string::npos)
        << "the reference's " << k.section << " does not list \"" << k.text << "\"";
    ASSERT_TRUE(k.client->send(k.kind, parse_json(k.payload)));
    EXPECT_EQ(k.client->error_message(), filled(k.text, k.values)) << k.kind << " " << k.payload;
  }
  ASSERT_TRUE(pc.send(KillReq{id}));
}

// ---------------------------------------------------------------------------
// Peer addresses and pairing classes

std::vector<std::string> first_column(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.empty() ? "" : r[0]);
  return out;
}

TEST(ProtocolReference, PeerAddressesHaveTheHostsForm) {
  const std::string section = section_of(reference(), "## Peer addresses");
  const auto open = section.find("```json\n");
  ASSERT_NE(open, std::string::npos);
  const std::string example = section.substr(open + 8, section.find('\n', open + 8) - open - 8);
  // The example reads as a peer address with every kind of entry, and is
  // written back as it stands.
  auto addr = net::parse_peer_addr(example);
  ASSERT_TRUE(addr) << addr.error().message;
  EXPECT_EQ(addr->addrs.size(), 4u);
  EXPECT_EQ(json::to_compact(net::peer_addr_to_json(*addr)), example);
  EXPECT_EQ(first_column(table_rows(section, "| field | type | rule |")),
            (std::vector<std::string>{"`id`", "`addrs`"}));
  EXPECT_EQ(first_column(table_rows(section, "| key | value | meaning |")),
            (std::vector<std::string>{"`Ip`", "`Relay`", "`Custom`"}));
  // An id in capitals is read; an entry given twice counts once.
  std::string upper = example;
  std::transform(upper.begin() + 7, upper.begin() + 71, upper.begin() + 7, [](char ch) { return std::toupper(ch); });
  auto twice = net::parse_peer_addr(upper.substr(0, upper.size() - 2) + R"(,{"Ip":"127.0.0.1:4433"}]})");
  ASSERT_TRUE(twice) << twice.error().message;
  EXPECT_EQ(*twice, *addr);

  // A broker's own address, as "net-status-reply" gives it.
  NetBroker b(start_host());
  Client c(b.name);
  ASSERT_TRUE(c.send(kinds::net_status));
  auto status = decode_or_fail<NetStatusReply>(*c.next_of(kinds::net_status_reply));
  auto own = net::peer_addr_from_json(status.addr);
  ASSERT_TRUE(own) << json::to_compact(status.addr);
  EXPECT_EQ(own->id.to_hex(), status.node_id_hex.value());
  EXPECT_EQ(json::to_compact(net::peer_addr_to_json(*own)), json::to_compact(status.addr));
  ASSERT_EQ(own->addrs.size(), 1u);
  EXPECT_EQ(json::to_compact(status.addr.at("addrs")),
            fmt::format(R"([{{"Ip":"{}"}}])", own->ip_addrs().at(0).to_string()));
  EXPECT_TRUE(own->ip_addrs().at(0).to_string().starts_with("127.0.0.1:"));
}

TEST(ProtocolReference, PairJoinedClassesAreTheBrokers) {
  const auto rows = table_rows(kind_section(kinds::pair_joined), "| `class` | when |");
  struct Case {
    PairingError error;
    std::map<std::string, std::string> values;
  };
  const std::vector<Case> cases{
      {PairingError::no_seed_holder("rendezvous meet: no address published"), {}},
      {PairingError::wrong_code(), {}},
      {PairingError::rate_limited(30), {{"Ns", "30s"}}},
      {PairingError::rate_limited(std::nullopt), {}},
      {PairingError::unknown_subnet("lab"), {{"NAME", "lab"}}},
      {PairingError::clock_skew(), {}},
      {PairingError::other("storing the subnet: disk full"), {}},
  };
  std::vector<std::string> classes;
  for (const Case& k : cases) {
    const std::string cls = fmt::format("`{}`", pairing_error_class(k.error));
    if (classes.empty() || classes.back() != cls) classes.push_back(cls);
    auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.at(0) == cls; });
    ASSERT_NE(row, rows.end()) << cls;
    // The detail is one of the texts the row quotes, or, for "other", the
    // failure's own.
    const std::string detail = k.error.display();
    std::vector<std::string> quoted;
    const std::string& cell = row->at(2);
    for (std::size_t open = cell.find('"'); open != std::string::npos;) {
      const std::size_t close = cell.find('"', open + 1);
      ASSERT_NE(close, std::string::npos) << cell;
      quoted.push_back(cell.substr(open + 1, close - open - 1));
      open = cell.find('"', close + 1);
    }
    if (quoted.empty()) {
      EXPECT_EQ(detail, k.error.text()) << cls;
      continue;
    }
    EXPECT_TRUE(std::any_of(quoted.begin(), quoted.end(),
                            [&](const std::string& text) {
                              std::string want = filled(text, k.values);
                              if (want.ends_with("...")) return detail.starts_with(want.substr(0, want.size() - 3));
                              return detail == want;
                            }))
        << cls << ": " << detail;
  }
  EXPECT_EQ(first_column(rows), classes);
  EXPECT_NE(flattened(kind_section(kinds::pair_joined)).find("\"joined subnet 'NAME'\""), std::string::npos);
}

// ---------------------------------------------------------------------------
// Session and op ids, kill, endpoint input

// Sends input with an op id and gives its "applied".
AppliedEvent applied(Client& c, std::uint64_t id, std::string_view text, std::uint64_t op) {
  EXPECT_TRUE(c.send(InputReq{id, b64_encode(text), op, true}));
  auto env = c.take_first(kinds::applied, kinds::error);
  if (!env || env->kind != kinds::applied) {
    ADD_FAILURE() << (env ? json::to_compact(env->payload) : "no answer");
    return {};
  }
  return decode_or_fail<AppliedEvent>(*env);
}

TEST(ProtocolReference, OpIdsAreSharedByEveryClientOfASession) {
  InProcessBroker b;
  Client a(b.name), other(b.name);
  const std::uint64_t id = spawn(a, shell(kAnswerer));
  ASSERT_NE(id, 0u);
  EXPECT_EQ(applied(a, id, "one\r", 7), (AppliedEvent{id, 7, true}));
  EXPECT_EQ(applied(other, id, "two\r", 7), (AppliedEvent{id, 7, false}));
  EXPECT_EQ(applied(other, id, "three\r", 8), (AppliedEvent{id, 8, true}));
  OutputFollower out{id};
  ASSERT_TRUE(out.until(a, "got three"));
  EXPECT_NE(out.text.find("got one"), std::string::npos) << out.text;
  EXPECT_EQ(out.text.find("got two"), std::string::npos) << out.text;
  ASSERT_TRUE(a.send(KillReq{id}));
}

// The op ids of net-dial, net-stream-open and net-stream-send are one set
// for the whole broker: one that opened a stream is applied already for a
// send, which then sends nothing.
TEST(ProtocolReference, NetOpIdsAreOneSetForTheThreeKinds) {
  NetBroker b(start_host());
  Client c(b.name), other(b.name);
  ASSERT_TRUE(c.send(kinds::net_dial_loopback));
  auto loop = decode_or_fail<NetDialed>(*c.next_of(kinds::net_dialed));
  const std::uint64_t near = open_stream(c, loop.conn_id, 5).stream_id;
  EXPECT_EQ(send_with_op(other, near, "lost", 5), (NetSent{near, 5, false}));
  EXPECT_EQ(send_with_op(other, near, "sent", 6), (NetSent{near, 6, true}));
  // The far end, one less, got the second send alone.
  ASSERT_TRUE(c.send(NetStreamSubscribeReq{near - 1, 0}));
  StreamFollower far(near - 1);
  ASSERT_TRUE(far.until_text(c, 4));
  EXPECT_EQ(far.text, "sent");
}

// A restarted broker numbers its sessions from 1 again, and has forgotten
// the op ids of input: the same id is applied again.
TEST(ProtocolReference, SessionIdsAndInputOpIdsStartAfreshAfterARestart) {
  TempDir dir;
  const std::string name = unique_pipe_name();
  const fs::path journal = dir.path() / "effects.log";
  const std::vector<std::string> env{"ORV_HOME=" + (dir.path() / "home").string()};
  for (int run = 0; run < 2; ++run) {
    BrokerProcess broker(name, journal, dir.path(), env);
    ASSERT_TRUE(broker.wait_listening()) << broker.stderr_text();
    Client c(name);
    const std::uint64_t id = spawn(c, shell(kAnswerer));
    EXPECT_EQ(id, 1u) << "run " << run;
    EXPECT_EQ(applied(c, id, fmt::format("run{}\r", run), 1), (AppliedEvent{id, 1, true}));
    OutputFollower out{id};
    ASSERT_TRUE(out.until(c, fmt::format("got run{}", run)));
    ASSERT_EQ(::kill(broker.pid(), SIGTERM), 0);
    ASSERT_EQ(broker.wait_exit(), 0) << broker.stderr_text();
  }
}

TEST(ProtocolReference, KillEndsTheProgramWithSigkillSoNoTrapRuns) {
  InProcessBroker b;
  Client c(b.name);
  const std::uint64_t id = spawn(c, shell("trap 'echo trapped; exit 1' HUP INT TERM; echo ready; "
                                          "while :; do sleep 1; done"));
  ASSERT_NE(id, 0u);
  OutputFollower out{id};
  ASSERT_TRUE(out.until(c, "ready"));
  ASSERT_TRUE(c.send(KillReq{id}));
  // Every chunk of output comes before "exit".
  EXPECT_EQ(out.until_exit(c), (ExitEvent{id, 128 + SIGKILL}));
  EXPECT_EQ(out.text.find("trapped"), std::string::npos) << out.text;
}

// "delivered" says the bytes were typed: those a full input queue drops are
// not.
TEST(ProtocolReference, EndpointInputAFullQueueDropsIsNotDelivered) {
  TempDir dir;
  const std::string name = unique_pipe_name();
  const fs::path go = dir.path() / "go";
  BrokerProcess broker(name, dir.path() / "effects.log", dir.path(),
                       {"ORV_HOME=" + (dir.path() / "home").string(), "ORV_INPUT_QUEUE_DEPTH=2"});
  ASSERT_TRUE(broker.wait_listening()) << broker.stderr_text();
  Client c(name);
  // It reads nothing until told to: the terminal's input fills, the input
  // writer blocks on it, and the queue of 2 fills behind.
  const std::string endpoint = "ref/shells/stuck";
  const std::uint64_t id = spawn(
      c, shell(fmt::format("stty raw -echo; echo READY; while [ ! -e '{}' ]; do sleep 0.05; done; exec cat", go.string()),
               endpoint));
  ASSERT_NE(id, 0u);
  OutputFollower out{id};
  ASSERT_TRUE(out.until(c, "READY"));
  const std::string block(4000, 'x');
  std::uint64_t op = 1;
  for (;; ++op) {
    ASSERT_LT(op, 200u) << "the input queue never filled";
    ASSERT_TRUE(c.send(InputReq{id, b64_encode(block), op, true}));
    auto env = c.take_first(kinds::applied, kinds::error);
    ASSERT_TRUE(env);
    if (env->kind == kinds::error) {
      ASSERT_EQ(env->payload.at("message"), "input enqueue failed: input queue is full");
      break;
    }
  }
  ASSERT_TRUE(c.send(EndpointInputReq{endpoint, b64_encode("MARK")}));
  auto injected = c.take_first(kinds::endpoint_injected);
  ASSERT_TRUE(injected);
  EXPECT_EQ(decode_or_fail<EndpointInjected>(*injected), (EndpointInjected{endpoint, false}));

  // Once the program reads, everything the queue kept reaches it, then
  // what comes after: the marked bytes are not among it.
  store::testing::spit(go, "");
  ASSERT_TRUE(out.until(c, "xxxx"));
  // The queue has room again once the writer has handed on what it held; a
  // refused input is not applied, so its op id is tried again.
  ++op;
  bool answered = true;
  ASSERT_TRUE(eventually([&] {
    auto env = c.send(InputReq{id, b64_encode("END"), op, true}) ? c.take_first(kinds::applied, kinds::error)
                                                                   : std::nullopt;
    answered = env.has_value();
    return !answered || env->kind == kinds::applied;
  }));
  ASSERT_TRUE(answered);
  ASSERT_TRUE(out.until(c, "END"));
  EXPECT_EQ(out.text.find("MARK"), std::string::npos);
  ASSERT_TRUE(c.send(KillReq{id}));
}

// The README's list of the requests that answer nothing when they succeed:
// each is followed at once by the answer to the next request.
TEST(ProtocolReference, RequestsThatAnswerNothingOnSuccess) {
  NetBroker b(start_host());
  Client c(b.name);
  const std::uint64_t id = spawn(c, shell(kAnswerer));
  ASSERT_NE(id, 0u);
  const std::uint64_t stream = open_loopback_stream(c);
  struct Case {
    std::string_view readme;  // as the README names it
    std::string_view kind;
    Value payload;
  };
  const std::vector<Case> cases{
      {"`kill`", kinds::kill, json::encode(KillReq{id})},
      {"`resize`", kinds::resize, json::encode(ResizeReq{id, 30, 100})},
      {"`unsubscribe`", kinds::unsubscribe, json::encode(UnsubscribeReq{id})},
      {"`input` without `op_id`", kinds::input, json::encode(InputReq{id, b64_encode("a\r"), std::nullopt, true})},
      {"`input` with `ack` false", kinds::input, json::encode(InputReq{id, b64_encode("b\r"), 1, false})},
      {"`net-stream-send` without `op_id`", kinds::net_stream_send,
       json::encode(NetStreamSendReq{stream, b64_encode("c"), std::nullopt, false})},
  };
  std::string listed;
  for (const Case& k : cases) listed += std::string(listed.empty() ? "" : ", ") + std::string(k.readme);
  listed = "Requests that answer nothing on success (" + listed + ")";
  EXPECT_NE(flattened(source_text("README.md")).find(listed), std::string::npos) << listed;

  // The session is there until the kill, the last; the resize comes while
  // this connection still controls it.
  for (std::size_t i : {5, 4, 3, 1, 2, 0}) {
    const Case* k = &cases[i];
    ASSERT_TRUE(c.send(k->kind, k->payload));
    ASSERT_TRUE(c.send(kinds::sessions));
    for (;;) {
      auto env = c.next();
      ASSERT_TRUE(env) << k->readme;
      if (env->kind == kinds::output || env->kind == kinds::exit) continue;
      EXPECT_EQ(env->kind, kinds::sessions_reply) << k->readme << ": " << json::to_compact(env->payload);
      break;
    }
  }
}

}  // namespace
}  // namespace orv::daemon
