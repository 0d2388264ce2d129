// A connection whose streams nobody reads: two `orv-brokerd --net` daemons
// of one subnet; A opens STREAMS streams to B and sends MIB MiB on each at
// once, each send from a client of its own, and nobody at B subscribes.
// Once B holds what it takes of them, the bench prints B's resident memory
// against its value before (in all and per stream) and how many of A's
// sends were answered; then, on a new stream of the same connection that B
// reads, whether it reached B and how long an 8 MB send took; then B reads
// every stream, and the bench checks that every send was answered applied
// and that every byte arrived, in order.
//
//   orv-net-unread-bench [STREAMS [MIB [ROUNDS]]]   (defaults 20, 6 and 3)
//
// Each round starts daemons of their own; the median of the rounds' memory
// is printed last. Resident memory counts what the allocator keeps, so it
// varies from round to round by several MiB.
//
//   orv-net-unread-bench budget [CONNS [STREAMS [MIB [BUDGET_MIB]]]]   (defaults 4, 64, 2 and 64)
//
// Budget: A dials B CONNS times and fills STREAMS streams of MIB MiB on
// each connection, B's budget for peers' streams set to BUDGET_MIB
// (ORV_NET_STREAM_BUDGET_MIB), A's sends bounded to 20 s. Once every send
// ended (applied, or failed at its bound), the bench prints the most B
// held for the unread streams (its peak resident memory against its peak
// before) beside the budget and beside B's bound (twice the budget, and
// 128 KiB a stream: its first window and the first bytes of its log); then
// has B read every stream and prints the same after, how many sends were
// applied and whether every stream carried a beginning of its text, all of
// it where its send was applied.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orv-daemon/testing/brokerd_process.hpp"
#include "orv-daemon/testing/unread_streams.hpp"

namespace {

using namespace orv;
using namespace orv::daemon;
using namespace orv::daemon::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A's bound: its senders wait for B rather than fail while B does not read.
constexpr std::string_view kSenderBound = "ORV_NET_OP_BOUND_MS=120000";
constexpr std::size_t kFreshBytes = 8u << 20;

[[noreturn]] void fail(std::string_view what) {
  fmt::print(stderr, "orv-net-unread-bench: {}\n", what);
  std::fflush(nullptr);
  std::_Exit(1);
}

struct Daemon {
  Daemon(const fs::path& root, const std::string& label, std::vector<std::string> extra_env) {
    const fs::path home = root / label;
    if (!give_one_subnet(home, "lab", std::byte{7})) fail("cannot write the subnet document");
    auto env = net_daemon_env(home, root / "discovery");
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    proc.emplace(pipe, home / "effects.log", root, env, net_on_loopback_args());
    if (!proc->wait_listening()) fail(fmt::format("daemon {} did not start: {}", label, proc->stderr_text()));
  }
  std::string pipe = unique_pipe_name();
  std::optional<BrokerProcess> proc;
};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The daemon's address, from its "net-status".
Value net_addr(Client& c) {
  if (!c.send(kinds::net_status)) fail("net-status");
  auto status = c.next_of(kinds::net_status_reply);
  if (!status) fail("no net-status answer");
  return decode_or_fail<NetStatusReply>(*status).addr;
}

// A new connection to the daemon at `addr`, dialed through `c`.
std::uint64_t dial_conn(Client& c, const Value& addr) {
  if (!c.send(NetDialReq{addr, std::nullopt})) fail("net-dial");
  auto dialed = c.take_first(kinds::net_dialed, kinds::error);
  if (!dialed || dialed->kind != kinds::net_dialed) fail("the dial failed");
  return decode_or_fail<NetDialed>(*dialed).conn_id;
}

// One round with daemons of its own: the MiB B held for the streams, or
// none when something was lost or a send was not answered applied.
std::optional<double> round(std::size_t streams, std::size_t bytes) {
  TempDir dir;
  Daemon a(dir.path(), "a", {std::string(kSenderBound)});
  Daemon b(dir.path(), "b", {});
  const pid_t b_pid = b.proc->pid();
  Client ca(a.pipe);
  Client cb(b.pipe);
  const std::uint64_t conn_id = dial_conn(ca, net_addr(cb));

  const double before = resident_mib(b_pid);
  auto sends = fill_unread_streams(ca, a.pipe, conn_id, streams, bytes, 100);
  if (!wait_unread_settled(cb, streams, 120s)) fail("B's streams did not settle");
  const double held = resident_mib(b_pid);
  std::size_t answered = 0;
  for (auto& s : sends) answered += s.wait_for(0s) == std::future_status::ready ? 1 : 0;
  fmt::print("  B resident {:.1f} MiB before, {:.1f} MiB with them: {:.1f} MiB held, {:.2f} MiB per stream; "
             "{} of {} sends answered\n",
             before, held, held - before, (held - before) / static_cast<double>(streams), answered, streams);
  std::fflush(stdout);

  // A new stream on the same connection, which B reads.
  const std::uint64_t fresh = open_stream(ca, conn_id).stream_id;
  auto started = std::chrono::steady_clock::now();
  if (!try_send_with_op(ca, fresh, "first words", 1)) fail("the first send on the new stream failed");
  std::optional<NetStreamInfo> at_b;
  (void)eventually(
      [&] {
        auto theirs = remote_streams(cb);
        if (theirs.size() > streams) at_b = theirs.back();
        return at_b.has_value();
      },
      20s);
  if (!at_b) {
    fmt::print("  a new stream on the same connection: not at B after 20 s\n");
  } else {
    const double reached = seconds_since(started);
    Client reader(b.pipe);
    if (!reader.send(NetStreamSubscribeReq{at_b->stream_id, 0})) fail("subscribe");
    StreamFollower follower(at_b->stream_id);
    auto reading = std::async(std::launch::async, [&] { return follower.until_text(reader, 11 + kFreshBytes); });
    started = std::chrono::steady_clock::now();
    auto sent = try_send_with_op(ca, fresh, unread_stream_text(99, kFreshBytes), 2);
    const double took = seconds_since(started);
    const bool arrived = reading.get();
    fmt::print("  a new stream on the same connection: at B after {:.3f} s; its 8 MB send {} after {:.3f} s, {}\n",
               reached, sent ? "applied" : "failed (" + sent.error() + ")", took,
               arrived ? "all read at B" : "not all read at B");
  }
  std::fflush(stdout);

  // B reads everything.
  started = std::chrono::steady_clock::now();
  auto theirs = remote_streams(cb);
  theirs.resize(std::min(theirs.size(), streams));
  cb.set_timeout(120s);
  auto drained = drain_streams(cb, theirs, bytes);
  if (!drained) fail("B's subscriber gave out");
  std::size_t applied = 0, whole = 0;
  for (auto& s : sends) {
    auto answer = s.get();
    if (answer && answer->applied_now) ++applied;
  }
  for (const auto& [id, f] : *drained) {
    auto k = unread_stream_of(f.text);
    if (!f.gap && k && f.text == unread_stream_text(*k, bytes)) ++whole;
  }
  fmt::print("  B then read them in {:.2f} s: {} of {} sends applied, {} of {} streams whole and in order\n",
             seconds_since(started), applied, streams, whole, streams);
  if (applied != streams || whole != streams) return std::nullopt;
  return held - before;
}

int budget_mode(std::size_t conns, std::size_t streams, std::size_t bytes, std::size_t budget_mib) {
  TempDir dir;
  Daemon a(dir.path(), "a", {"ORV_NET_OP_BOUND_MS=20000"});
  Daemon b(dir.path(), "b", {fmt::format("ORV_NET_STREAM_BUDGET_MIB={}", budget_mib)});
  const pid_t b_pid = b.proc->pid();
  Client ca(a.pipe);
  Client cb(b.pipe);
  const Value b_addr = net_addr(cb);
  std::vector<std::uint64_t> conn_ids;
  for (std::size_t c = 0; c < conns; ++c) conn_ids.push_back(dial_conn(ca, b_addr));
  const std::size_t total = conns * streams;
  const double bound = 2.0 * static_cast<double>(budget_mib) + 0.125 * static_cast<double>(total);
  fmt::print("{} connections of {} streams of {} MiB that nobody at B reads; B's budget {} MiB, its bound {:.1f} MiB:\n",
             conns, streams, bytes >> 20, budget_mib, bound);
  const double before = peak_resident_mib(b_pid);
  auto started = std::chrono::steady_clock::now();
  std::vector<SendAnswer> sends;
  for (std::size_t c = 0; c < conns; ++c) {
    auto more = fill_unread_streams(ca, a.pipe, conn_ids[c], streams, bytes, 100 + c * streams, c * streams);
    for (auto& s : more) sends.push_back(std::move(s));
  }
  std::vector<bool> applied;
  for (auto& s : sends) applied.push_back(s.get().has_value());
  const auto n_applied = static_cast<std::size_t>(std::ranges::count(applied, true));
  auto report = [&](std::string_view when) {
    const double held = peak_resident_mib(b_pid) - before;
    fmt::print("  {}: B held at most {:.1f} MiB ({:.3f} MiB a stream), held/budget = {:.2f}, held/bound = {:.2f}; "
               "resident now {:.1f} MiB more than before\n",
               when, held, held / static_cast<double>(total), held / static_cast<double>(budget_mib), held / bound,
               resident_mib(b_pid) - before);
    std::fflush(stdout);
  };
  fmt::print("  every send ended in {:.2f} s: {} of {} applied\n", seconds_since(started), n_applied, total);
  report("while unread");
  // Subscribed a few at a time: the client does not read while it sends.
  auto theirs = remote_streams(cb);
  std::map<std::uint64_t, StreamFollower> followers;
  auto done = [&](const StreamFollower& f) { return f.eof_next_seq || f.text.size() >= bytes; };
  cb.set_timeout(300s);
  started = std::chrono::steady_clock::now();
  constexpr std::size_t kBatch = 16;
  for (std::size_t from = 0; from < theirs.size(); from += kBatch) {
    std::vector<std::uint64_t> batch;
    for (std::size_t i = from; i < std::min(theirs.size(), from + kBatch); ++i) {
      batch.push_back(theirs[i].stream_id);
      followers.emplace(theirs[i].stream_id, StreamFollower(theirs[i].stream_id));
      if (!cb.send(NetStreamSubscribeReq{theirs[i].stream_id, 0})) fail("subscribe");
    }
    while (!std::ranges::all_of(batch, [&](std::uint64_t id) { return done(followers.at(id)); })) {
      auto env = cb.next();
      if (!env) fail(fmt::format("B's subscriber gave out after {:.1f} s", seconds_since(started)));
      for (auto id : batch) followers.at(id).take(*env);
    }
  }
  std::size_t whole = 0, beginnings = 0, lost = 0;
  for (const auto& [id, f] : followers) {
    const auto k = unread_stream_of(f.text);
    if (f.gap || !k || *k >= total) continue;
    if (!unread_stream_text(*k, bytes).starts_with(f.text)) continue;
    ++beginnings;
    const bool all = f.text.size() == bytes;
    whole += all ? 1 : 0;
    lost += applied[*k] && !all ? 1 : 0;
  }
  fmt::print("  B then read them in {:.2f} s: {} streams whole, {} of {} a beginning of their text in order, "
             "{} applied sends short\n",
             seconds_since(started), whole, beginnings, followers.size(), lost);
  report("read and replayed");
  return lost == 0 && beginnings == followers.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "budget") {
    auto arg = [&](int i, int otherwise) { return static_cast<std::size_t>(argc > i ? std::max(1, std::atoi(argv[i])) : otherwise); };
    return budget_mode(arg(2, 4), arg(3, 64), arg(4, 2) << 20, arg(5, 64));
  }
  const std::size_t streams = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 99) : 20;
  const std::size_t bytes = (argc > 2 ? std::max(1, std::atoi(argv[2])) : 6) * (std::size_t{1} << 20);
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  fmt::print("{} streams of {} MiB that nobody at B reads, {} rounds:\n", streams, bytes >> 20, rounds);
  std::vector<double> held;
  for (int r = 1; r <= rounds; ++r) {
    fmt::print("round {}:\n", r);
    auto h = round(streams, bytes);
    if (!h) fail("a send was lost or not answered applied");
    held.push_back(*h);
  }
  std::ranges::sort(held);
  const double median = held[held.size() / 2];
  fmt::print("median held at B: {:.1f} MiB, {:.2f} MiB per stream (least {:.1f}, most {:.1f} MiB)\n", median,
             median / static_cast<double>(streams), held.front(), held.back());
  return 0;
}
