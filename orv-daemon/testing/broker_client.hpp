#pragma once
// A bare protocol client for broker tests: sends requests and reads every
// frame the broker writes, with a receive timeout so that a broken broker
// fails a test instead of hanging it.

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "orv-daemon/broker/broker.hpp"
#include "orv-daemon/protocol/msg.hpp"
#include "orv-daemon/protocol/transport.hpp"
#include "orv-store/tests/test_support.hpp"

namespace orv::daemon::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string unique_pipe_name() {
  static std::atomic<int> n{0};
  return fmt::format("orv-broker-test-{}-{}.sock", ::getpid(), n++);
}

using store::testing::TempDir;

// A broker bound in this process with its accept loop on a thread of its own.
struct InProcessBroker {
  TempDir dir;
  std::string name = unique_pipe_name();
  std::shared_ptr<SessionBroker> broker;

  InProcessBroker() {
    auto bound = SessionBroker::bind(name, dir.path() / "effects.log");
    if (!bound) throw std::runtime_error(bound.error().message);
    broker = *bound;
    std::thread([b = broker] { (void)SessionBroker::serve(b); }).detach();
  }
};

class Client {
 public:
  explicit Client(std::string_view name, bool hello = true) {
    auto stream = connect_control(name);
    if (!stream) throw std::runtime_error(stream.error().message);
    stream_.emplace(std::move(*stream));
    set_timeout(20s);
    if (hello && !send_hello(*stream_, Role::Brain)) throw std::runtime_error("hello not sent");
  }

  void set_timeout(std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
    ::setsockopt(stream_->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  bool send(std::string_view kind, Value payload = nullptr) {
    return write_envelope_frame(*stream_, Envelope::make(kind, std::move(payload))).has_value();
  }
  template <class T>
  bool send(const T& record) {
    return write_envelope_frame(*stream_, to_envelope(record)).has_value();
  }
  bool send_raw(std::string_view bytes) { return stream_->write_all(platform::as_bytes(bytes)).has_value(); }
  // One frame around `body`, whatever it holds.
  bool send_body(std::string_view body) {
    const auto len = static_cast<std::uint32_t>(body.size());
    const char header[4] = {char(len >> 24), char(len >> 16), char(len >> 8), char(len)};
    return send_raw(std::string_view(header, 4)) && send_raw(body);
  }

  // The next frame; none at the end of the stream, on an error or a timeout.
  std::optional<Envelope> next() {
    if (!unread_.empty()) {
      Envelope env = std::move(unread_.front());
      unread_.pop_front();
      return env;
    }
    auto env = read_envelope_frame(*stream_);
    if (!env) return std::nullopt;
    return std::move(*env);
  }

  // Reads until a frame of `kind` arrives and gives it; the frames before it
  // are read again by the next calls.
  std::optional<Envelope> take_first(std::string_view kind, std::string_view or_kind = {}) {
    std::deque<Envelope> before;
    std::optional<Envelope> found;
    while (auto env = next()) {
      if (env->kind == kind || (!or_kind.empty() && env->kind == or_kind)) {
        found = std::move(env);
        break;
      }
      before.push_back(std::move(*env));
    }
    for (auto it = before.rbegin(); it != before.rend(); ++it) unread_.push_front(std::move(*it));
    return found;
  }

  // Reads until a frame of `kind` arrives, dropping others.
  std::optional<Envelope> next_of(std::string_view kind) {
    for (;;) {
      auto env = next();
      if (!env || env->kind == kind) return env;
    }
  }

  // The next frame that is not "output".
  std::optional<Envelope> next_event() {
    for (;;) {
      auto env = next();
      if (!env || env->kind != kinds::output) return env;
    }
  }

  // True when the broker has closed the connection.
  bool closed_by_broker() {
    set_timeout(10s);
    std::byte b[1];
    auto n = stream_->read(b);
    return n && *n == 0;
  }

  std::string error_message() {
    auto env = next_of(kinds::error);
    if (!env) return "<no error event>";
    return env->payload.at("message").get<std::string>();
  }

  void close() { stream_.reset(); }
  platform::LocalStream& stream() { return *stream_; }

 private:
  std::optional<platform::LocalStream> stream_;
  std::deque<Envelope> unread_;
};

template <class T>
T decode_or_fail(const Envelope& env) {
  auto r = proto::json::decode<T>(env.payload);
  if (!r) throw std::runtime_error(fmt::format("{}: {}", env.kind, r.error().message));
  return std::move(*r);
}

}  // namespace orv::daemon::testing

namespace orv::daemon::testing {

// A translation program's body (for /bin/sh) that types each command as
// it came, then Enter, and commits.
inline constexpr std::string_view ECHOING_TRANSLATOR = R"(read init
while IFS= read -r line; do
  case "$line" in
    *'"type":"event"'*)
      cmd=${line#*'"envelope":"'}
      cmd=${cmd%'"'*}
      printf '{"text":"%s"}\n{"key":"Enter"}\n{"commit":true}\n' "$cmd" ;;
  esac
done
)";

inline SpawnReq shell(std::string script, std::string endpoint = "") {
  return SpawnReq{.program = "/bin/sh", .args = {"-c", std::move(script)}, .rows = 24, .cols = 80,
                  .endpoint = std::move(endpoint)};
}

// Spawns and gives the new session id (0 when the spawn failed). Output of
// the session can come before "spawned"; it is read by the next calls.
inline std::uint64_t spawn(Client& c, const SpawnReq& req) {
  if (!c.send(req)) return 0;
  auto env = c.take_first(kinds::spawned, kinds::error);
  if (!env || env->kind != kinds::spawned) return 0;
  return decode_or_fail<Spawned>(*env).session_id;
}

inline SubscribeReq subscribe_req(std::uint64_t id, AttachIntent intent, std::optional<std::string> by = std::nullopt,
                                  std::uint64_t from_seq = 0) {
  return SubscribeReq{.session_id = id, .from_seq = from_seq, .intent = intent, .by = std::move(by)};
}

// Replayed frames can come before the reply; they are read by the next calls.
inline SubscribeOutcome subscribe(Client& c, const SubscribeReq& req) {
  EXPECT_TRUE(c.send(req));
  auto env = c.take_first(kinds::subscribed);
  if (!env) return SubscribeOutcome::busy_controlled("<no reply>");
  return decode_or_fail<SubscribedReply>(*env).outcome;
}

inline std::string output_text(const Envelope& env) {
  auto ev = decode_or_fail<OutputEvent>(env);
  auto bytes = b64_decode(ev.data_b64).value();
  return std::string(platform::as_chars(bytes));
}

// Follows one session's output on a connection: checks that sequence numbers
// come without a gap and keeps the text.
struct OutputFollower {
  explicit OutputFollower(std::uint64_t id) : session_id(id) {}

  std::uint64_t session_id;
  std::optional<std::uint64_t> next_seq;
  std::string text;
  bool gap = false;
  std::vector<std::string> other_kinds;

  void take(const Envelope& env) {
    if (env.kind != kinds::output) {
      other_kinds.push_back(env.kind);
      return;
    }
    auto ev = decode_or_fail<OutputEvent>(env);
    if (ev.session_id != session_id) return;
    if (next_seq && ev.seq != *next_seq) gap = true;
    next_seq = ev.seq + 1;
    text += output_text(env);
  }

  // Reads until "exit" comes, following the output before it; none at the
  // end of the stream.
  std::optional<ExitEvent> until_exit(Client& c) {
    for (;;) {
      auto env = c.next();
      if (!env) return std::nullopt;
      if (env->kind == kinds::exit) return decode_or_fail<ExitEvent>(*env);
      take(*env);
    }
  }

  // Reads until the text holds `marker`; false at the end of the stream.
  // Only the text that came since the last look is searched (with room for a
  // marker split between frames): a flood of megabytes must not make each
  // frame slower to follow than the last, or the broker's queue runs over.
  bool until(Client& c, std::string_view marker) {
    std::size_t searched = 0;
    while (text.find(marker, searched) == std::string::npos) {
      searched = text.size() >= marker.size() ? text.size() - marker.size() + 1 : 0;
      auto env = c.next();
      if (!env) return false;
      take(*env);
    }
    return true;
  }
};

// Polls until `done()` holds; false when it still does not after `patience`.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds patience = 30s) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Waits until the broker's session `id` has a viewer attached.
inline bool viewer_attached(SessionBroker& broker, std::uint64_t id) {
  return eventually([&] { return !broker.sessions->lock()->at(id).state->lock()->viewers.empty(); });
}

inline std::vector<SessionInfo> list_sessions(Client& c) {
  if (!c.send(kinds::sessions)) return {};
  auto env = c.next_of(kinds::sessions_reply);
  if (!env) return {};
  return decode_or_fail<SessionsReply>(*env).sessions;
}

inline std::optional<SessionInfo> find_session(Client& c, std::uint64_t id) {
  for (auto& s : list_sessions(c))
    if (s.session_id == id) return s;
  return std::nullopt;
}

}  // namespace orv::daemon::testing
