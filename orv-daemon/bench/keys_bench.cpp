// How long a broker's connection thread is held by a frame full of object
// keys, in one run on one machine:
//   (a) reading a "sessions" frame whose payload holds N distinct keys, then
//       again with every key given twice: the repeated-key merge of today
//       beside the earlier one that compared each key with every earlier
//       key (the baseline), at sizes the baseline finishes in seconds;
//   (b) a full 16 MiB frame of keys sent to a broker over its control
//       socket, timed from the first byte written to the "sessions-reply"
//       (or to the connection's end, should the frame be refused), with the
//       process's CPU time beside it, since on a shared machine the wall
//       time also counts waits for a core. The goal is one second.
//
//   orv-keys-bench [ROUNDS]      (default 3; each figure is the median)
//
// The broker writes diagnostic lines to standard error; 2>/dev/null keeps
// them out of the report.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include "orv-daemon/broker/broker.hpp"
#include "orv-daemon/protocol/codec.hpp"
#include "orv-daemon/protocol/msg.hpp"
#include "orv-daemon/protocol/transport.hpp"
#include "orv-platform/thread.hpp"

namespace {

using namespace orv::daemon;
namespace json = orv::proto::json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU time of the whole process (broker and client threads alike): on a
// shared machine the wall time also counts the waits for a core.
double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

// {"protocol_version":1,"kind":"sessions","payload":{"k0":0,"k1":0,...}},
// padded with keys up to `max_bytes` when `keys` is 0. With `twice`, the
// keys run through once more.
std::string sessions_body(std::size_t keys, bool twice, std::size_t max_bytes = MAX_FRAME_LEN) {
  std::string body = R"({"protocol_version":1,"kind":"sessions","payload":{)";
  const std::string end = "}}";
  const int passes = twice ? 2 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    for (std::size_t i = 0; keys == 0 || i < keys; ++i) {
      std::string entry = fmt::format("{}\"k{}\":{}", body.back() == '{' ? "" : ",", i, pass);
      if (body.size() + entry.size() + end.size() > max_bytes) break;
      body += entry;
    }
  }
  return body + end;
}

std::size_t payload_keys(const std::string& body) {
  return static_cast<std::size_t>(std::count(body.begin(), body.end(), ':')) - 3;
}

// The merge as it was: every key compared with every earlier one, then the
// object rebuilt through its own (linear) lookup.
void merge_as_before(json::Value& v) {
  if (v.is_array()) {
    for (auto& e : v) merge_as_before(e);
    return;
  }
  if (!v.is_object()) return;
  auto& entries = static_cast<std::vector<std::pair<const std::string, json::Value>>&>(
      v.get_ref<json::Value::object_t&>());
  bool has_duplicates = false;
  for (std::size_t i = 0; i < entries.size() && !has_duplicates; ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (entries[j].first == entries[i].first) {
        has_duplicates = true;
        break;
      }
  if (has_duplicates) {
    json::Value merged = json::Value::object();
    for (auto& [k, val] : entries) merged[k] = std::move(val);
    v = std::move(merged);
  }
  for (auto& [k, val] : v.items()) merge_as_before(val);
}

// The frame as the broker reads it, with either merge.
double read_frame(const std::string& body, bool before) {
  auto t0 = Clock::now();
  auto doc = json::parse_document(body);
  if (!doc) std::abort();
  json::Value payload = (*doc)["payload"];
  if (before) {
    merge_as_before(payload);
  } else {
    json::merge_duplicates(payload);
  }
  return seconds_since(t0);
}

void compare_merges(int rounds) {
  fmt::print("(a) reading a frame of N keys: today's merge beside the earlier one\n");
  for (std::size_t keys : {5000u, 10000u, 20000u}) {
    for (bool twice : {false, true}) {
      const std::string body = sessions_body(keys, twice);
      std::vector<double> now, before, ratio;
      for (int r = 0; r < rounds; ++r) {
        double a = read_frame(body, false);
        double b = read_frame(body, true);
        now.push_back(a);
        before.push_back(b);
        ratio.push_back(b / a);
      }
      fmt::print("  {:6} keys{:15}  earlier {:9.1f} ms   today {:7.2f} ms   {:8.0f}x faster\n", keys,
                 twice ? ", each twice" : "", median(before) * 1e3, median(now) * 1e3, median(ratio));
    }
  }
}

// Sends one frame to the broker and waits for the reply of its kind. Gives
// the wall time; `cpu` gets the process's CPU time meanwhile.
double broker_round_trip(const std::string& name, const std::string& body, std::string& outcome, double& cpu) {
  const double cpu0 = process_cpu_seconds();
  struct CpuSince {
    double& out;
    double from;
    ~CpuSince() { out = process_cpu_seconds() - from; }
  };
  auto stream = connect_control(name);
  if (!stream || !send_hello(*stream, Role::Brain)) {
    outcome = "no connection";
    return 0;
  }
  std::vector<std::byte> frame(4 + body.size());
  const auto len = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = std::byte(len >> (24 - 8 * i));
  std::memcpy(frame.data() + 4, body.data(), body.size());
  CpuSince cpu_since{cpu, cpu0};
  auto t0 = Clock::now();
  if (!stream->write_all(frame) || !stream->flush()) {
    outcome = "refused while writing";
    return seconds_since(t0);
  }
  for (;;) {
    auto env = read_envelope_frame(*stream);
    if (!env) {
      outcome = "refused: connection ended";
      return seconds_since(t0);
    }
    if (env->kind == kinds::sessions_reply) {
      outcome = "answered";
      return seconds_since(t0);
    }
  }
}

void full_frames(int rounds) {
  const std::string dir = fmt::format("/tmp/orv-keys-bench-{}", ::getpid());
  const std::string name = fmt::format("orv-keys-bench-{}.sock", ::getpid());
  auto broker = SessionBroker::bind(name, dir + "/effects.log");
  if (!broker) {
    fmt::print(stderr, "bind failed: {}\n", broker.error().message);
    std::exit(1);
  }
  orv::platform::spawn_thread("keys-bench-broker", [b = *broker] { (void)SessionBroker::serve(b); }).detach();

  fmt::print("(b) a full frame of keys through the broker (goal: under 1 s)\n");
  for (bool twice : {false, true}) {
    const std::string body = twice ? sessions_body(MAX_FRAME_LEN / 25, true) : sessions_body(0, false);
    std::vector<double> times, cpus;
    std::string outcome;
    for (int r = 0; r < rounds; ++r) {
      double cpu = 0;
      times.push_back(broker_round_trip(name, body, outcome, cpu));
      cpus.push_back(cpu);
    }
    fmt::print("  {:.1f} MiB, {} keys{}: {} in {:.3f} s, {:.3f} s of CPU (medians of {})\n", body.size() / 1048576.0,
               payload_keys(body), twice ? " (each twice)" : "", outcome, median(times), median(cpus), rounds);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::stoi(argv[1])) : 3;
  compare_merges(rounds);
  full_frames(rounds);
  return 0;
}
