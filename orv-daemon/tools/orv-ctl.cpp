// A client of a broker's control socket for the command line: connects,
// says hello, sends requests and prints every frame the broker sends, one
// JSON line each, until the end it was given.
//
//   orv-ctl SOCKET [REQUEST] [--until KIND[,KIND...]] [--count N] [--timeout SECONDS] [--decode]
//   orv-ctl --help
//
// SOCKET: the name given to orv-brokerd, or the socket's path. REQUEST: one
// request as {"kind":KIND,"payload":PAYLOAD} ("payload" may be left out for
// kinds without one), one argument; without it, or with "-", requests are
// read from standard input, one a line, and each is sent as soon as its line
// is in. Every frame is printed as {"kind":KIND,"payload":PAYLOAD}; with
// --decode a payload's "data_b64" is printed as "data", the bytes as text
// (bytes that are not UTF-8 become U+FFFD).
//
// The end: a frame of a kind named by --until, or N frames printed
// (--count), whichever comes first; with neither, the first reply to every
// request (any frame but output, exit, size, displaced, viewer_evicted and
// the net stream and presence events) once every request is sent.
// --timeout bounds the wait: when SECONDS pass before the --until kind or
// the --count frames came, that is a time-out; given alone, SECONDS passing
// is the end (for requests that answer nothing when they succeed).
//
// Exit status: 0 at the end; 1 on an "error" reply (its message on standard
// error) or when the connection ends first; 124 on a time-out, the status
// timeout(1) gives; 64 on a bad argument or a bad request, each named.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "orv-daemon/protocol/msg.hpp"
#include "orv-daemon/protocol/transport.hpp"

namespace {

namespace json = orv::proto::json;
using orv::daemon::Envelope;
using orv::daemon::Value;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsage =
    "usage: orv-ctl SOCKET [REQUEST] [--until KIND[,KIND...]] [--count N] [--timeout SECONDS] [--decode]\n"
    "       orv-ctl --help\n"
    "  SOCKET: a broker's socket name (as given to orv-brokerd) or its path\n"
    "  REQUEST: {\"kind\":KIND,\"payload\":{...}} as one argument; without it (or with -), one request a\n"
    "    line from standard input\n"
    "  --until KIND[,KIND...]: end at the first frame of one of these kinds\n"
    "  --count N: end after N frames (1 or more)\n"
    "  --timeout SECONDS: wait at most this long (a number above 0, fractions allowed); given alone,\n"
    "    SECONDS passing is the end, for requests that answer nothing when they succeed\n"
    "  --decode: print a payload's data_b64 as \"data\", its bytes as text\n"
    "  With neither --until nor --count, the end is the first reply to every request.\n"
    "exit status: 0 at the end; 1 on an \"error\" reply or when the connection ends first;\n"
    "  124 when --timeout passed before the --until kind or the --count frames came;\n"
    "  64 on a bad argument or a bad request\n";

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
// The status timeout(1) gives when its command ran out of time.
constexpr int kExitTimedOut = 124;
constexpr int kExitUsage = 64;

// Longest stretch of an argument quoted back in a message.
constexpr std::size_t kQuotedMax = 60;

struct Args {
  bool help = false;
  std::string socket;
  std::optional<std::string> request;  // none: standard input
  std::vector<std::string> until;
  std::optional<std::uint64_t> count;
  std::optional<std::chrono::milliseconds> timeout;
  std::string timeout_text;  // as given, for the time-out's message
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

// A number of seconds above 0; the wait is rounded up to whole
// milliseconds, so no value given waits for nothing.
std::optional<std::chrono::milliseconds> seconds(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !(value > 0) || value > 1e9) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(value * 1000)));
}

std::optional<std::uint64_t> frame_count(std::string_view text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return std::nullopt;
  return n;
}

// An argument as a message quotes it: a request of kilobytes is cut short.
std::string quoted(std::string_view arg) {
  if (arg.size() <= kQuotedMax) return fmt::format("\"{}\"", arg);
  return fmt::format("\"{}...\" ({} bytes)", arg.substr(0, kQuotedMax), arg.size());
}

// A JSON value as a message shows it, cut short the same way.
std::string shown(const Value& value) {
  const std::string text = json::to_compact(value);
  if (text.size() <= kQuotedMax) return text;
  return fmt::format("{}... ({} bytes)", std::string_view(text).substr(0, kQuotedMax), text.size());
}

// The arguments, or the message that names the first one that is wrong.
std::expected<Args, std::string> parse_args(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      args.help = true;
      return args;
    }
  }
  std::vector<std::string_view> positional;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--decode") {
      args.decode = true;
    } else if (a == "--until" || a == "--count" || a == "--timeout") {
      if (i + 1 >= argc) return std::unexpected(fmt::format("{} needs a value", a));
      std::string_view v = argv[++i];
      if (a == "--until") {
        auto kinds = split_kinds(v);
        if (kinds.empty()) return std::unexpected(fmt::format("--until: {} names no KIND", quoted(v)));
        for (auto& k : kinds) args.until.push_back(std::move(k));
      } else if (a == "--count") {
        args.count = frame_count(v);
        if (!args.count) {
          return std::unexpected(fmt::format("--count: {} is not a number of frames (1 or more)", quoted(v)));
        }
      } else {
        args.timeout = seconds(v);
        if (!args.timeout) {
          return std::unexpected(fmt::format("--timeout: {} is not a number of seconds above 0", quoted(v)));
        }
        args.timeout_text = std::string(v);
      }
    } else if (a.size() > 1 && a.starts_with('-')) {
      return std::unexpected(fmt::format("unknown option {}", quoted(a)));
    } else {
      positional.push_back(a);
    }
  }
  if (positional.empty()) return std::unexpected(std::string("no SOCKET given"));
  if (positional.size() > 2) {
    // Most often a request the shell split into words: an unquoted $(...)
    // whose output holds a blank or a line break.
    return std::unexpected(fmt::format(
        "one REQUEST at most, and {} is another argument (quote the request as one argument)", quoted(positional[2])));
  }
  args.socket = std::string(positional[0]);
  if (positional.size() == 2 && positional[1] != "-") args.request = std::string(positional[1]);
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
    if (it.key() == "kind") {
      if (!it->is_string()) return std::unexpected(fmt::format("\"kind\": {} is not a text", shown(*it)));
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
        if (left.count() <= 0) return time_is_up();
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
    // A request that cannot make a frame (one too large) is the request's
    // fault, not the connection's.
    auto frame = orv::daemon::encode_frame(env);
    if (!frame) return refused(fmt::format("request not sent: {}", frame.error().message));
    if (auto sent = orv::daemon::write_encoded_frame(stream_, *frame); !sent) {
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

  // --timeout given alone is the end; beside --until or --count it is a
  // bound, and a script must be able to tell its passing from the end it
  // waited for.
  int time_is_up() const {
    if (args_.until.empty() && !args_.count) return kExitDone;
    std::vector<std::string> awaited;
    if (!args_.until.empty()) awaited.push_back(fmt::format("{}", fmt::join(args_.until, " or ")));
    if (args_.count) awaited.push_back(fmt::format("{} frames ({} came)", *args_.count, frames_));
    fmt::print(stderr, "orv-ctl: timed out: {} s passed without {}\n", args_.timeout_text,
               fmt::join(awaited, " or "));
    return kExitTimedOut;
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
  static int bad_request(std::string_view message) { return refused(fmt::format("bad request: {}", message)); }
  static int refused(std::string_view message) {
    fmt::print(stderr, "orv-ctl: {}\n", message);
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
    fmt::print(stderr, "orv-ctl: {}\n{}", args.error(), kUsage);
    return kExitUsage;
  }
  if (args->help) {
    fmt::print("{}", kUsage);
    return kExitDone;
  }
  auto stream = orv::daemon::connect_control_by_name_or_path(args->socket);
  if (!stream) {
    fmt::print(stderr, "orv-ctl: cannot connect to {}: {}\n", args->socket, stream.error().message);
    return kExitFailed;
  }
  return Session(std::move(*args), std::move(*stream)).run();
}
