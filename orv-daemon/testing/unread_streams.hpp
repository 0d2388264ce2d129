#pragma once
// Streams that daemon A fills and nobody at daemon B reads, for the tests
// and the benchmark of how a connection shares itself between its streams:
// every stream gets one send of its own text from a client of its own, and
// B's side is watched, and later drained, through B's control socket.

#include <algorithm>
#include <chrono>
#include <expected>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "orv-daemon/testing/net_support.hpp"

namespace orv::daemon::testing {

// The text stream `k` carries: blocks that name the stream and their place.
inline std::string unread_stream_text(std::size_t k, std::size_t size) {
  std::string text;
  text.reserve(size + 4096);
  for (std::size_t block = 0; text.size() < size; ++block) {
    std::string piece = fmt::format("s{:04} b{:05}|", k, block);
    piece.resize(4096, static_cast<char>('a' + (k + block) % 26));
    text += piece;
  }
  text.resize(size);
  return text;
}

// The stream `k` whose text `text` is, or none.
inline std::optional<std::size_t> unread_stream_of(std::string_view text) {
  if (text.size() < 5 || text[0] != 's') return std::nullopt;
  std::size_t k = 0;
  for (char c : text.substr(1, 4)) {
    if (c < '0' || c > '9') return std::nullopt;
    k = k * 10 + static_cast<std::size_t>(c - '0');
  }
  return k;
}

// "net-sent", or the error's text.
inline std::expected<NetSent, std::string> try_send_with_op(Client& c, std::uint64_t stream_id, std::string_view data,
                                                           std::uint64_t op_id) {
  if (!c.send(NetStreamSendReq{stream_id, b64_encode(data), op_id, false})) return std::unexpected("send");
  auto env = c.take_first(kinds::net_sent, kinds::error);
  if (!env) return std::unexpected("no net-stream-send answer");
  if (env->kind != kinds::net_sent) return std::unexpected(env->payload.at("message").get<std::string>());
  return decode_or_fail<NetSent>(*env);
}

// The streams of the other daemon, oldest first.
inline std::vector<NetStreamInfo> remote_streams(Client& c) {
  std::vector<NetStreamInfo> theirs;
  for (const auto& s : list_streams(c))
    if (!s.initiated_locally) theirs.push_back(s);
  std::ranges::sort(theirs, {}, &NetStreamInfo::stream_id);
  return theirs;
}

using SendAnswer = std::future<std::expected<NetSent, std::string>>;

// Opens `count` streams on the connection through `ca` and sends `bytes`
// of a text on each (those from `first_text` on), every send from a client
// of A's own, with op ids from `first_op`. The answers come as the sends
// end.
inline std::vector<SendAnswer> fill_unread_streams(Client& ca, const std::string& a_pipe, std::uint64_t conn_id,
                                                   std::size_t count, std::size_t bytes, std::uint64_t first_op,
                                                   std::size_t first_text = 0) {
  std::vector<std::uint64_t> ids;
  for (std::size_t k = 0; k < count; ++k) ids.push_back(open_stream(ca, conn_id).stream_id);
  std::vector<SendAnswer> answers;
  for (std::size_t k = 0; k < count; ++k) {
    answers.push_back(std::async(std::launch::async, [a_pipe, id = ids[k], k = first_text + k, bytes, op = first_op + k] {
      Client c(a_pipe);
      c.set_timeout(std::chrono::minutes(10));
      return try_send_with_op(c, id, unread_stream_text(k, bytes), op);
    }));
  }
  return answers;
}

// Waits until B lists `count` streams of the other daemon, each with bytes
// in its log, and their chunk counts stopped moving: B holds what it takes
// of them.
inline bool wait_unread_settled(Client& cb, std::size_t count, std::chrono::milliseconds patience) {
  std::uint64_t seen = UINT64_MAX;
  return eventually(
      [&] {
        auto theirs = remote_streams(cb);
        std::uint64_t chunks = 0;
        bool all_began = true;
        for (const auto& s : theirs) {
          chunks += s.next_seq;
          all_began = all_began && s.next_seq > 0;
        }
        const bool settled = theirs.size() >= count && all_began && chunks == seen;
        seen = chunks;
        if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return settled;
      },
      patience);
}

// Subscribes `cb` to the streams and reads until each carried `bytes`; the
// followers by stream id, or none when B's subscriber gave out first.
inline std::optional<std::map<std::uint64_t, StreamFollower>> drain_streams(Client& cb,
                                                                            const std::vector<NetStreamInfo>& streams,
                                                                            std::size_t bytes) {
  std::map<std::uint64_t, StreamFollower> followers;
  for (const auto& s : streams) {
    followers.emplace(s.stream_id, StreamFollower(s.stream_id));
    if (!cb.send(NetStreamSubscribeReq{s.stream_id, 0})) return std::nullopt;
  }
  auto all_in = [&] {
    return std::ranges::all_of(followers, [&](const auto& f) { return f.second.text.size() >= bytes; });
  };
  while (!all_in()) {
    auto env = cb.next();
    if (!env) return std::nullopt;
    for (auto& [id, f] : followers) f.take(*env);
  }
  return followers;
}

}  // namespace orv::daemon::testing
