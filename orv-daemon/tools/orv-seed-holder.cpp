// The seed holder's side of pairing, scripted, as a program of its own: a
// test drives a daemon's pair-join against it from outside, as it drives the
// daemon itself. It serves "orv-core/pair/0" on 127.0.0.1 with a fresh key,
// answers every ceremony the same way, prints its address and serves until
// it is killed. A joiner that names another subnet than NAME gets an Abort
// with reason 4 (no such subnet here). It is no rendezvous answerer: the
// joiner is given the address.
//
//   orv-seed-holder --subnet NAME --seed HEX --code CODE [--epoch N]
//                   [--roster FILE] [--reject] [--abort-at STAGE:REASON[:DETAIL]]
//
// --seed: the subnet seed, 40 hex digits. --roster: a roster document whose
// members and tombstones of the subnet are sent with the seed. --reject:
// every confirmation is refused. --abort-at: an Abort frame with REASON (and
// DETAIL) at STAGE "hello", "confirm" or "seed" instead of the answer due.
// Prints "holder at ADDR_JSON" on standard output once it serves. Exits 64 on
// bad arguments and 1 when it cannot bind.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <sodium.h>

#include "orv-net/net/tests/seed_holder.hpp"
#include "orv-store/perch.hpp"
#include "orv-store/roster.hpp"

namespace {

namespace net = orv::net;
namespace pairing = orv::net::pairing;

constexpr std::string_view kUsage =
    "usage: orv-seed-holder --subnet NAME --seed HEX --code CODE [--epoch N] [--roster FILE] [--reject] "
    "[--abort-at hello|confirm|seed:REASON[:DETAIL]]\n"
    "  prints \"holder at ADDR\"; a daemon joins with a pair-join whose responder_addr is ADDR\n";

struct Args {
  net::testing::HolderSubnet subnet;
  net::testing::Ceremony ceremony;
};

std::optional<std::uint64_t> number(std::string_view text) { return orv::store::parse_u64_decimal(text); }

bool parse_abort(std::string_view text, net::testing::Ceremony& c) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view stage = text.substr(0, colon);
  std::string_view rest = text.substr(colon + 1);
  auto second = rest.find(':');
  auto reason = number(rest.substr(0, second));
  auto detail = second == std::string_view::npos ? std::optional<std::uint64_t>(0) : number(rest.substr(second + 1));
  if (!reason || *reason > 255 || !detail) return false;
  pairing::frame::Abort abort{static_cast<std::uint8_t>(*reason), *detail};
  if (stage == "hello") {
    c.at_hello = abort;
  } else if (stage == "confirm") {
    c.at_confirm = abort;
  } else if (stage == "seed") {
    c.at_seed = abort;
  } else {
    return false;
  }
  return true;
}

void take_roster(const orv::store::RosterStore& roster, net::testing::HolderSubnet& subnet) {
  for (const auto& m : roster.members) {
    if (m.subnet != subnet.name) continue;
    subnet.roster.members.push_back(
        pairing::SeedMember{m.pubkey_hex, m.subnet, m.label, m.machine_id, m.address, m.last_seen, m.lease_epoch});
  }
  for (const auto& t : roster.tombstones) {
    if (t.subnet == subnet.name) subnet.roster.tombstones.push_back(pairing::SeedTombstone{t.pubkey_hex, t.subnet, t.stamp});
  }
}

std::optional<Args> parse_args(int argc, char** argv) {
  Args args;
  bool seed = false;
  bool code = false;
  std::optional<std::string> roster;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--reject") {
      args.ceremony.reject = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    std::string_view v = argv[++i];
    if (a == "--subnet") {
      args.subnet.name = v;
    } else if (a == "--seed") {
      std::size_t len = 0;
      if (v.size() != 2 * args.subnet.seed.size() ||
          sodium_hex2bin(reinterpret_cast<unsigned char*>(args.subnet.seed.data()), args.subnet.seed.size(), v.data(),
                         v.size(), nullptr, &len, nullptr) != 0 ||
          len != args.subnet.seed.size()) {
        return std::nullopt;
      }
      seed = true;
    } else if (a == "--code") {
      args.ceremony.code = v;
      code = true;
    } else if (a == "--epoch") {
      auto n = number(v);
      if (!n) return std::nullopt;
      args.subnet.epoch = *n;
    } else if (a == "--roster") {
      roster = std::string(v);
    } else if (a == "--abort-at") {
      if (!parse_abort(v, args.ceremony)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (args.subnet.name.empty() || !seed || !code) return std::nullopt;
  if (roster) take_roster(orv::store::load_roster_from(*roster), args.subnet);
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parse_args(argc, argv);
  if (!args) {
    fmt::print(stderr, "{}", kUsage);
    return 64;
  }
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  net::EndpointConfig config;
  config.alpns = {std::string(net::kAlpnPair)};
  config.discovery = std::shared_ptr<net::Discovery>();
  auto secret = orv::proto::SigningIdentity::generate().secret_bytes();
  auto ep = net::Endpoint::bind(ioc.get_executor(), secret, *orv::platform::SocketAddr::parse("127.0.0.1:0"), config);
  if (!ep) {
    fmt::print(stderr, "orv-seed-holder: {}\n", ep.error().display());
    return 1;
  }
  net::testing::ScriptedHolder holder(*ep, args->subnet, [c = args->ceremony](std::size_t) { return c; });
  fmt::print("holder at {}\n", orv::proto::json::to_compact(net::peer_addr_to_json(holder.addr())));
  std::fflush(stdout);
  ioc.run();
  return 0;
}
