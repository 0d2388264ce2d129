// The frame writer (encode_frame) beside the JSON library's own writer on
// the same envelopes, in one run:
//   (library)  to_compact of the whole envelope, copied behind a length
//              header: what encode_frame must give byte for byte;
//   (frame)    encode_frame itself.
// For each kind of envelope: the time per frame of both, their ratio
// (library / frame: above 1 the frame writer is faster), and whether the
// bytes were equal.
//
//   orv-frame-writer-bench [ROUNDS]   (default 7)
//
// The machine may be shared and its load may change while the benchmark
// runs, so both writers take turns, round after round; each figure is the
// median of the rounds.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orv-daemon/protocol/codec.hpp"
#include "orv-daemon/protocol/msg.hpp"

namespace {

using namespace orv::daemon;
using Clock = std::chrono::steady_clock;
namespace json = orv::proto::json;

// The middle figure (of an even count, the upper one of the two).
double median(std::vector<double> v) {
  auto middle = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), middle, v.end());
  return *middle;
}

std::vector<std::byte> library_frame(const Envelope& env) {
  const std::string body = json::to_compact(json::encode(env));
  std::vector<std::byte> frame(4 + body.size());
  const auto len = static_cast<std::uint32_t>(body.size());
  frame[0] = std::byte(len >> 24);
  frame[1] = std::byte(len >> 16);
  frame[2] = std::byte(len >> 8);
  frame[3] = std::byte(len);
  std::memcpy(frame.data() + 4, body.data(), body.size());
  return frame;
}

struct Case {
  std::string name;
  Envelope env;
  int per_round;
};

std::vector<Case> cases() {
  // Bytes of no pattern, as a stream carries.
  std::vector<std::byte> block(48 * 1024);
  std::mt19937 rng(7);
  for (auto& b : block) b = static_cast<std::byte>(rng());
  std::vector<Case> out;
  out.push_back({"stream send, 48 KiB", to_envelope(NetStreamSendReq{7, b64_encode(block), std::nullopt, false}), 4000});
  json::Value small = json::Value::object();
  small["session_id"] = 12;
  small["data"] = "ls -la\n";
  small["op_id"] = "a1b2";
  out.push_back({"small request", Envelope::make("input", small), 200000});
  json::Value listing = json::Value::array();
  for (int i = 0; i < 50; ++i) {
    json::Value s = json::Value::object();
    s["id"] = i;
    s["name"] = fmt::format("session {}", i);
    s["controller_by"] = i == 7 ? std::string(5000, 'A') : "client";
    s["rows"] = 24;
    s["cols"] = 80;
    listing.push_back(std::move(s));
  }
  json::Value sessions = json::Value::object();
  sessions["sessions"] = std::move(listing);
  out.push_back({"listing, one long text", Envelope::make("sessions", sessions), 20000});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  keep_frame_memory();
  for (const Case& c : cases()) {
    const bool equal = encode_frame(c.env).value() == library_frame(c.env);
    std::vector<double> lib_ns, frame_ns, ratio;
    std::size_t sink = 0;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = Clock::now();
      for (int i = 0; i < c.per_round; ++i) sink += library_frame(c.env).size();
      auto t1 = Clock::now();
      for (int i = 0; i < c.per_round; ++i) sink += encode_frame(c.env).value().size();
      auto t2 = Clock::now();
      const double lib = std::chrono::duration<double, std::nano>(t1 - t0).count() / c.per_round;
      const double fast = std::chrono::duration<double, std::nano>(t2 - t1).count() / c.per_round;
      lib_ns.push_back(lib);
      frame_ns.push_back(fast);
      ratio.push_back(lib / fast);
    }
    fmt::print("{:<24} library {:9.0f} ns   frame writer {:9.0f} ns   ratio {:6.2f}   bytes {}   ({})\n", c.name,
               median(lib_ns), median(frame_ns), median(ratio), equal ? "equal" : "DIFFER", sink % 10);
  }
  return 0;
}
