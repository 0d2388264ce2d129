/*
 * Races three probes, one for each rendezvous id around the given step, to learn the seed holder's
 * real address, then opens the pairing connection to it. meet_rendezvous spawns a meet_probe_task
 * per id, which runs meet_probe against a timer. Each completion queues its outcome in the shared
 * ProbeSet and wakes the meet, whose loop keeps the latest failure and stops at the first address.
 * Failures travel as MeetError values, and an exception that leaves a probe is turned into one as
 * well.
 */
#include "orv-net/net/pairing/meet.hpp"

#include <array>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "orv-net/net/bytes.hpp"
#include "orv-net/net/pairing/rendezvous.hpp"

namespace orv::net::pairing {

using namespace asio::experimental::awaitable_operators;

std::string MeetError::display() const {
  if (kind_ == Kind::Endpoint) return fmt::format("rendezvous meet: {}", endpoint_.display());
  return fmt::format("rendezvous meet protocol error: {}", text_);
}

RendezvousMeet new_meet_rendezvous(Endpoint endpoint, std::string name, std::uint64_t step) {
  return RendezvousMeet{std::move(endpoint), std::move(name), step, kMeetProbeLimit};
}

namespace {

// The probe's failures.
MeetError protocol(std::string_view what, const ConnError& e) {
  return MeetError::protocol(std::string(what) + e.display());
}
// Out of the coroutine: g++ 12 refuses a braced list inside one.
Bytes probe_message() { return Bytes(1, kMeetProbeByte); }
MeetError reply_too_large(std::uint32_t n) { return MeetError::protocol(fmt::format("meet reply too large: {}", n)); }
MeetError bad_addr(const proto::json::DecodeError& e) {
  return MeetError::protocol(fmt::format("decode addr: {}", e.display()));
}
// Needs a non-null `failure`, since std::rethrow_exception has no defined result for null. An
// exception not derived from std::exception keeps the default, giving "probe task: task failed".
MeetError task_failed(const std::exception_ptr& failure) {
  std::string why = "task failed";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
  }
  return MeetError::protocol(fmt::format("probe task: {}", why));
}

// The probes of one meet and what they brought. Everything here is touched
// only on the meet's executor, which is a strand (or one thread): the meet
// and its probes' completions never run at once.
struct ProbeSet {
  static constexpr std::size_t kSize = 3;
  // When `failure` is set the probe threw, and `result` must not be read as its answer.
  struct Finished {
    std::size_t index;
    std::exception_ptr failure;
    std::optional<MeetResult<PeerAddr>> result;
  };

  explicit ProbeSet(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}

  // A probe that has finished is skipped; the others get a terminal cancellation and still report
  // through their completion handler later.
  void cancel_running() {
    for (std::size_t i = 0; i < kSize; ++i) {
      if (started[i] && !done[i]) signals[i].emit(asio::cancellation_type::terminal);
    }
  }

  // Cancelled (never expiring) whenever a probe finishes, to wake the meet.
  asio::steady_timer wake;
  // Outcomes in order of completion. A probe that ends while the meet is not waiting cancels
  // nothing on `wake`, but its entry here is found before the next wait.
  std::deque<Finished> finished;
  // One signal per probe, because a cancellation slot holds a single handler at a time.
  std::array<asio::cancellation_signal, kSize> signals;
  std::array<bool, kSize> started{};
  std::array<bool, kSize> done{};
  std::size_t running = 0;
};

// Discarding the set cancels whatever still runs in it, also when the meet
// itself is cancelled while it waits.
struct CancelOnExit {
  std::shared_ptr<ProbeSet> set;
  ~CancelOnExit() { set->cancel_running(); }
};

}  // namespace

asio::awaitable<MeetResult<PeerAddr>> meet_probe(Endpoint endpoint, PeerAddr addr) {
  auto conn = co_await connect_alpn(endpoint, addr, kAlpnPairMeet, asio::use_awaitable);
  if (!conn) co_return std::unexpected(MeetError::endpoint(conn.error()));
  auto bi = co_await conn->open_bi(asio::use_awaitable);
  if (!bi) co_return std::unexpected(protocol("open_bi: ", bi.error()));
  auto w = co_await bi->send.write_all(probe_message(), asio::use_awaitable);
  if (!w) co_return std::unexpected(protocol("write probe: ", w.error()));
  // Ends the sending half only; the reply is still to come on the receiving half.
  if (auto f = bi->send.finish(); !f) co_return std::unexpected(protocol("finish probe: ", f.error()));

  auto header = co_await bi->recv.read_exact(4, asio::use_awaitable);
  if (!header) co_return std::unexpected(protocol("read len: ", header.error()));
  std::uint32_t n = read_u32_be(std::span<const std::byte, 4>(header->data(), 4));
  // Checked before the body is read, so a peer cannot make the probe wait for or buffer up to 4
  // GiB. A length of 4096 passes, 4097 is refused.
  if (n > kMeetReplyLimit) co_return std::unexpected(reply_too_large(n));
  Bytes body;
  // A length of 0 skips the read and hands empty text to the parser, which decides the outcome.
  if (n > 0) {
    auto got = co_await bi->recv.read_exact(n, asio::use_awaitable);
    if (!got) co_return std::unexpected(protocol("read addr: ", got.error()));
    body = std::move(*got);
  }
  auto peer = parse_peer_addr(bytes_text(body));
  if (!peer) co_return std::unexpected(bad_addr(peer.error()));
  conn->close(0, kMeetCloseReason);
  co_return std::move(*peer);
}

asio::awaitable<MeetResult<PeerAddr>> meet_probe_task(Endpoint endpoint, PeerId id, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The first side to finish cancels the other. meet_probe returns its failures as values, so a
  // refused connection ends the race at once instead of waiting for the timer. Index 0 is the
  // probe, index 1 the timer.
  auto outcome =
      co_await (meet_probe(std::move(endpoint), PeerAddr{id, {}}) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return std::unexpected(MeetError::protocol("meet probe timed out"));
  co_return std::move(std::get<0>(outcome));
}

asio::awaitable<MeetResult<Connection>> meet_rendezvous(RendezvousMeet meet) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with every completion handler, so the set outlives the meet: cancelled probes may still
  // complete after the coroutine has returned.
  auto set = std::make_shared<ProbeSet>(ex);
  CancelOnExit cancel_on_exit{set};

  auto keys = rendezvous_window_keys(meet.name, meet.step);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Any 32 bytes name a peer here; whether a holder answers under them is
    // for the probe to find out.
    PeerId id = PeerId::from_bytes(rendezvous_id(keys[i]));
    // Marked before the spawn, so that cancel_running() and the `running` count already include
    // this probe.
    set->started[i] = true;
    ++set->running;
    asio::co_spawn(ex, meet_probe_task(meet.endpoint, id, meet.probe_limit),
                   asio::bind_cancellation_slot(set->signals[i].slot(),
                                                [set, i](std::exception_ptr failure, MeetResult<PeerAddr> result) {
                                                  set->done[i] = true;
                                                  --set->running;
                                                  set->finished.push_back({i, failure, std::move(result)});
                                                  set->wake.cancel();
                                                }));
  }

  // Replaced by each failure the loop takes from the queue, so the last one taken is what the
  // caller sees.
  MeetError last = MeetError::protocol("rendezvous window empty");
  for (;;) {
    // The queue is tested before `running`: when all three probes have ended, `running` is 0 while
    // outcomes, perhaps a good one, are still queued.
    if (set->finished.empty()) {
      if (set->running == 0) co_return std::unexpected(last);
      std::error_code ec;
      // Both a finished probe and a cancelled meet end this wait with an error. It is redirected
      // into `ec` so that it does not throw, and the cancellation state below tells the two apart.
      co_await set->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        co_return std::unexpected(MeetError::protocol("probe task: meet cancelled"));
      }
      continue;
    }
    auto f = std::move(set->finished.front());
    set->finished.pop_front();
    if (f.failure) {
      last = task_failed(f.failure);
      continue;
    }
    if (!*f.result) {
      last = f.result->error();
      continue;
    }
    PeerAddr holder = std::move(**f.result);
    // The losing probes are stopped before the connection is made. From here the meet is committed
    // to this holder: a failed connect returns its error without trying another probe's address.
    set->cancel_running();
    auto conn = co_await connect_alpn(meet.endpoint, holder, kAlpnPair, asio::use_awaitable);
    if (!conn) co_return std::unexpected(MeetError::endpoint(conn.error()));
    co_return std::move(*conn);
  }
}

}  // namespace orv::net::pairing
