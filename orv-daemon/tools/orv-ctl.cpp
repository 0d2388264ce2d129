// A client of a broker's control socket for the command line: connects,
// says hello, sends requests and prints every frame the broker sends, one
// JSON line each, until the end it was given.
//
//   orv-ctl SOCKET [REQUEST] [--until KIND[,KIND...]] [--count N] [--timeout SECONDS] [--decode]
//
// SOCKET: the name given to orv-brokerd, or the socket's path. REQUEST: one
// request as {"kind":KIND,"payload":PAYLOAD} ("payload" may be left out for
// kinds without one); without it, or with "-", requests are read from
// standard input, one a line, and each is sent as soon as its line is in.
// Every frame is printed as {"kind":KIND,"payload":PAYLOAD}; with --decode a
// payload's "data_b64" is printed as "data", the bytes as text (bytes that
// are not UTF-8 become U+FFFD).
//
// The end: a frame of a kind named by --until, N frames printed (--count),
// or SECONDS passed (--timeout), whichever comes first; with none of these,
// the first reply to every request (any frame but output, exit, size,
// displaced, viewer_evicted and the net stream and presence events) once
// every request is sent. Exits 0 at the end, 1 on an "error" reply (its
// message on standard error) or when the connection ends first, and 64 on
// bad arguments or a bad request.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "orv-daemon/protocol/msg.hpp"
#include "orv-daemon/protocol/transport.hpp"

namespace {

namespace json = orv::proto::json;
using orv::daemon::Envelope;
using orv::daemon::Value;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsage =
    "usage: orv-ctl SOCKET [REQUEST] [--until KIND[,KIND...]] [--count N] [--timeout SECONDS] [--decode]\n"
    "  SOCKET: a broker's socket name (as given to orv-brokerd) or its path\n"
    "  REQUEST: {\"kind\":KIND,\"payload\":{...}}; without it (or with -), one request a line from standard input\n";

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 64;

struct Args {
  std::string socket;
  std::optional<std::string> request;  // none: standard input
  std::vector<std::string> until;
  std::optional<std::uint64_t> count;
  std::optional<std::chrono::milliseconds> timeout;
  bool decode = false;
};

std::vector<std::string> split_kinds(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    auto comma = list.find(',');
    if (auto kind = list.substr(0, comma); !kind.empty()) out.emplace_back(kind);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<std::chrono::milliseconds> seconds(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !(value >= 0) || value > 1e9) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(value * 1000));
}

std::optional<Args> parse_args(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Args args;
  args.socket = argv[1];
  bool positional = false;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--decode") {
      args.decode = true;
    } else if (a == "--until" || a == "--count" || a == "--timeout") {
      if (i + 1 >= argc) return std::nullopt;
      std::string_view v = argv[++i];
      if (a == "--until") {
        for (auto& k : split_kinds(v)) args.until.push_back(std::move(k));
        if (args.until.empty()) return std::nullopt;
      } else if (a == "--count") {
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec != std::errc() || end != v.data() + v.size() || n == 0) return std::nullopt;
        args.count = n;
      } else {
        args.timeout = seconds(v);
        if (!args.timeout) return std::nullopt;
      }
    } else if (!a.starts_with("--") && !positional) {
      positional = true;
      if (a != "-") args.request = std::string(a);
    } else {
      return std::nullopt;
    }
  }
  return args;
}

// {"kind":..,"payload":..}, with "protocol_version" allowed; anything else is
// refused, so a misspelt key is not sent as a request without its field.
std::expected<Envelope, std::string> read_request(std::string_view text) {
  auto doc = json::parse_document(text);
  if (!doc) return std::unexpected(doc.error().message);
  if (!doc->is_object()) return std::unexpected("a request is a JSON object {\"kind\":..,\"payload\":..}");
  json::merge_duplicates(*doc);
  std::optional<std::string> kind;
  Value payload = nullptr;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (it.key() == "kind" && it->is_string()) {
      kind = it->get<std::string>();
    } else if (it.key() == "payload") {
      payload = *it;
    } else if (it.key() != "protocol_version") {
      return std::unexpected(fmt::format("unknown request key \"{}\" (a request has \"kind\" and \"payload\")", it.key()));
    }
  }
  if (!kind) return std::unexpected("a request needs \"kind\", a text");
  return Envelope::make(*kind, std::move(payload));
}

// The frame as printed: its kind and payload, the payload's bytes as text
// when asked.
std::string line_of(const Envelope& env, bool decode) {
  Value payload = env.payload;
  if (decode && payload.is_object()) {
    Value decoded = Value::object();
    for (auto it = payload.begin(); it != payload.end(); ++it) {
      if (it.key() == "data_b64" && it->is_string()) {
        if (auto bytes = orv::daemon::b64_decode(it->get<std::string>())) {
          decoded["data"] = std::string(orv::platform::as_chars(*bytes));
          continue;
        }
      }
      decoded[it.key()] = *it;
    }
    payload = std::move(decoded);
  }
  Value out = Value::object();
  out["kind"] = env.kind;
  out["payload"] = std::move(payload);
  return json::to_compact(out);
}

bool unsolicited(std::string_view kind) {
  const auto& k = orv::daemon::UNSOLICITED_KINDS;
  return std::find(k.begin(), k.end(), kind) != k.end();
}

class Session {
 public:
  Session(Args args, orv::daemon::ControlStream stream) : args_(std::move(args)), stream_(std::move(stream)) {}

  int run() {
    if (auto hello = orv::daemon::send_hello(stream_, orv::daemon::Role::Brain); !hello) {
      return failed(fmt::format("hello not sent: {}", hello.error().message));
    }
    if (args_.request) {
      auto env = read_request(*args_.request);
      if (!env) return bad_request(env.error());
      if (int code = send(*env); code >= 0) return code;
      stdin_open_ = false;
    }
    const auto deadline = args_.timeout ? std::optional(Clock::now() + *args_.timeout) : std::nullopt;
    for (;;) {
      pollfd fds[2] = {{stream_.native_handle(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
      int wait_ms = -1;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return kExitDone;
        wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
      }
      int ready = ::poll(fds, stdin_open_ ? 2 : 1, wait_ms);
      if (ready < 0 && errno != EINTR) return failed(fmt::format("poll: {}", std::strerror(errno)));
      if (ready <= 0) continue;
      if (fds[0].revents != 0) {
        auto env = orv::daemon::read_envelope_frame(stream_);
        if (!env) return failed("the broker closed the connection");
        if (int code = take(*env); code >= 0) return code;
      }
      if (stdin_open_ && fds[1].revents != 0) {
        if (int code = read_stdin(); code >= 0) return code;
      }
    }
  }

 private:
  // Each returns an exit code to end with, or -1 to go on.

  int send(const Envelope& env) {
    if (auto sent = orv::daemon::write_envelope_frame(stream_, env); !sent) {
      return failed(fmt::format("request not sent: {}", sent.error().message));
    }
    ++sent_;
    return -1;
  }

  int take(const Envelope& env) {
    fmt::print("{}\n", line_of(env, args_.decode));
    std::fflush(stdout);
    ++frames_;
    if (env.kind == orv::daemon::kinds::error) {
      auto message = env.payload.is_object() && env.payload.contains("message") && env.payload["message"].is_string()
                         ? env.payload["message"].get<std::string>()
                         : json::to_compact(env.payload);
      return failed(message);
    }
    if (std::find(args_.until.begin(), args_.until.end(), env.kind) != args_.until.end()) return kExitDone;
    if (args_.count && frames_ >= *args_.count) return kExitDone;
    if (!unsolicited(env.kind)) ++replies_;
    return default_end() ? kExitDone : -1;
  }

  bool default_end() const {
    return args_.until.empty() && !args_.count && !args_.timeout && !stdin_open_ && replies_ >= sent_;
  }

  int read_stdin() {
    char buf[65536];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return -1;
      return failed(fmt::format("standard input: {}", std::strerror(errno)));
    }
    if (n == 0) {
      stdin_open_ = false;
      if (int code = take_line(pending_); code >= 0) return code;
      pending_.clear();
      return default_end() ? kExitDone : -1;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (int code = take_line(line); code >= 0) return code;
    }
    return -1;
  }

  int take_line(std::string_view line) {
    ++line_no_;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return -1;
    auto env = read_request(line);
    if (!env) return bad_request(fmt::format("line {}: {}", line_no_, env.error()));
    return send(*env);
  }

  static int failed(std::string_view message) {
    fmt::print(stderr, "orv-ctl: {}\n", message);
    return kExitFailed;
  }
  static int bad_request(std::string_view message) {
    fmt::print(stderr, "orv-ctl: bad request: {}\n", message);
    return kExitUsage;
  }

  Args args_;
  orv::daemon::ControlStream stream_;
  bool stdin_open_ = true;
  std::string pending_;
  std::uint64_t line_no_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t replies_ = 0;
  std::uint64_t frames_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  auto args = parse_args(argc, argv);
  if (!args) {
    fmt::print(stderr, "{}", kUsage);
    return kExitUsage;
  }
  auto stream = orv::daemon::connect_control_by_name_or_path(args->socket);
  if (!stream) {
    fmt::print(stderr, "orv-ctl: cannot connect to {}: {}\n", args->socket, stream.error().message);
    return kExitFailed;
  }
  return Session(std::move(*args), std::move(*stream)).run();
}
