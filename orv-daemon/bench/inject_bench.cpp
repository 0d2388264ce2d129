// Latency of endpoint input, from the "endpoint-input" request to the line
// the shell read, in one run on one machine:
//   (a) a session without a translation program: the bytes go to the shell
//       raw (idle-direct);
//   (b) a session whose translation program answers each command with its
//       text, Enter and a commit, as a real one would;
//   (c) operator input ("input" with an operation id) to the line read, for
//       comparison.
//
//   orv-inject-bench [ROUNDS]      (default 5 rounds of 200 lines each)
//
// The machine may be shared, so (a), (b) and (c) take turns round after
// round; each figure is the median over all lines of its kind and the ratio
// (b)/(a) the median of the rounds' ratios of medians. Send standard error
// to /dev/null: the broker traces every chunk.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>

#include "orv-daemon/testing/broker_client.hpp"

namespace {

using namespace orv::daemon;
using namespace orv::daemon::testing;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kEndpoint = "bench/shells/1";
constexpr int kLines = 200;


double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(static_cast<double>(v.size() - 1) * p)];
}

enum class Path { Raw, Injected, Operator };

// Microseconds from each request to the shell's "got[...]" line for it.
std::vector<double> run(const std::string& broker, Path path, const std::string& translator, std::uint64_t& op) {
  Client c(broker), brain(broker);
  auto req = shell("stty -echo; while IFS= read -r l; do printf 'got[%s]\\n' \"$l\"; done", std::string(kEndpoint));
  if (path == Path::Injected) req.translation_binary = translator;
  auto id = spawn(c, req);
  OutputFollower out(id);
  std::vector<double> micros;
  for (int i = 0; i < kLines; ++i) {
    const std::string line = fmt::format("line{}", i);
    auto start = Clock::now();
    if (path == Path::Operator) {
      c.send(InputReq{id, b64_encode(line + "\n"), op++, true});
    } else {
      brain.send(EndpointInputReq{std::string(kEndpoint), b64_encode(path == Path::Raw ? line + "\n" : line)});
    }
    if (!out.until(c, fmt::format("got[{}]", line))) {
      fmt::print(stderr, "no line {}\n", line);
      std::exit(1);
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  c.send(KillReq{.session_id = id});
  return micros;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  ::setenv("ORV_NTP_SERVER", "off", 1);
  TempDir dir;
  const auto translator = (dir.path() / "translator").string();
  std::ofstream(translator) << "#!/bin/sh\n" << ECHOING_TRANSLATOR;
  ::chmod(translator.c_str(), 0755);
  InProcessBroker broker;
  std::uint64_t op = 1;
  std::vector<double> raw, injected, operator_input, ratios;
  for (int r = 0; r < rounds; ++r) {
    auto a = run(broker.name, Path::Raw, translator, op);
    auto b = run(broker.name, Path::Injected, translator, op);
    auto c = run(broker.name, Path::Operator, translator, op);
    fmt::print("round {}: (a) {:7.0f}  (b) {:7.0f}  (c) {:7.0f} us median\n", r + 1, percentile(a, 0.5),
               percentile(b, 0.5), percentile(c, 0.5));
    ratios.push_back(percentile(b, 0.5) / percentile(a, 0.5));
    raw.insert(raw.end(), a.begin(), a.end());
    injected.insert(injected.end(), b.begin(), b.end());
    operator_input.insert(operator_input.end(), c.begin(), c.end());
  }
  fmt::print("endpoint input to the line the shell read, {} lines each:\n", raw.size());
  fmt::print("  (a) raw, no translation program (baseline)  median {:7.0f} us  p99 {:7.0f} us\n",
             percentile(raw, 0.5), percentile(raw, 0.99));
  fmt::print("  (b) through the translation program          median {:7.0f} us  p99 {:7.0f} us\n",
             percentile(injected, 0.5), percentile(injected, 0.99));
  fmt::print("  (c) operator input with an operation id      median {:7.0f} us  p99 {:7.0f} us\n",
             percentile(operator_input, 0.5), percentile(operator_input, 0.99));
  fmt::print("(b)/(a) = {:.2f} (median of the rounds' ratios)\n", percentile(ratios, 0.5));
}
