#include "orv-daemon/broker/input.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "orv-daemon/broker/broker.hpp"
#include "orv-daemon/broker/mirror.hpp"
#include "orv-daemon/protocol/msg.hpp"
#include "orv-daemon/broker/threads.hpp"
#include "orv-daemon/broker/translation.hpp"
#include "orv-daemon/broker/wedge.hpp"
#include "orv-store/perch.hpp"
#include "orv-term/pty.hpp"

namespace orv::daemon {

namespace {

constexpr std::size_t kDefaultDepth = 4096;

std::string line_too_long_text(std::size_t line) {
  return fmt::format(
      "input refused: a line of {} bytes is longer than the {} bytes the terminal keeps in line mode; the program "
      "must read its input in raw mode to take it",
      line, term::CANONICAL_LINE_MAX);
}

std::string refusal_text(const InputRefused& r) {
  switch (r.why) {
    case InputWriter::Refusal::Full: return "input queue is full";
    case InputWriter::Refusal::Closed: return "input queue is closed";
    case InputWriter::Refusal::LineTooLong: break;
  }
  return line_too_long_text(r.line);
}

// What ends a line for a terminal in line mode (a carriage return is
// turned into a line feed on the way in).
bool ends_line(std::byte b) { return b == std::byte{'\n'} || b == std::byte{'\r'}; }

}  // namespace

std::size_t line_after(std::size_t partial, std::span<const std::byte> bytes) {
  auto last_end = std::find_if(bytes.rbegin(), bytes.rend(), ends_line);
  if (last_end == bytes.rend()) return partial + bytes.size();
  return static_cast<std::size_t>(last_end - bytes.rbegin());
}

std::size_t longest_line_after(std::size_t partial, std::span<const std::byte> bytes) {
  // Only a line these bytes add to counts: one already cut is past helping.
  std::size_t longest = 0, run = partial;
  for (std::byte b : bytes) {
    if (ends_line(b)) {
      run = 0;
    } else {
      longest = std::max(longest, ++run);
    }
  }
  return longest;
}

std::size_t input_queue_depth() {
  auto raw = store::read_env("ORV_INPUT_QUEUE_DEPTH");
  if (raw.state != store::EnvText::State::Present) return kDefaultDepth;
  auto depth = store::parse_u64_decimal(raw.value);
  if (!depth || *depth == 0 || *depth > SIZE_MAX) return kDefaultDepth;
  return static_cast<std::size_t>(*depth);
}

namespace {

// Tells those who wait for room since when the terminal has taken none of
// the writer's bytes.
class TerminalWatch final : public platform::WriteWatch {
 public:
  explicit TerminalWatch(InputWriter::Room& room) : room_(room) {}

  void blocked() override {
    if (stuck_) return;
    stuck_ = true;
    tell(InputWriter::Clock::now());
  }
  void moved() override {
    if (!stuck_) return;
    stuck_ = false;
    tell(std::nullopt);
  }

 private:
  void tell(std::optional<InputWriter::Clock::time_point> since) {
    std::lock_guard lock(room_.mutex);  // guards stuck_since, waiting
    room_.stuck_since = since;
    if (room_.waiting > 0) room_.changed.notify_all();
  }

  InputWriter::Room& room_;
  bool stuck_ = false;  // as last told
};

// `from` + `span`, or the clock's last instant when that does not fit.
InputWriter::Clock::time_point saturating_add(InputWriter::Clock::time_point from, InputWriter::Clock::duration span) {
  if (span <= InputWriter::Clock::duration::zero()) return from;
  if (span >= InputWriter::Clock::time_point::max() - from) return InputWriter::Clock::time_point::max();
  return from + span;
}

}  // namespace

std::shared_ptr<InputWriter> InputWriter::create(std::shared_ptr<term::Pty> pty, std::string endpoint) {
  auto [tx, rx] = platform::bounded_channel<InputChunk>(input_queue_depth());
  auto room = std::make_shared<Room>();
  // Made here rather than on the writer's thread, which may start late: that
  // thread does nothing but wait until input comes.
  auto watched = std::make_shared<TerminalWatch>(*room);
  start_detached("input-writer", [pty, rx = std::move(rx), room, watched]() mutable {
    auto queue = std::move(rx);
    TerminalWatch& watch = *watched;
    while (auto chunk = queue.recv()) {
      {
        std::lock_guard lock(room->mutex);  // guards taken, waiting
        ++room->taken;
        if (room->waiting > 0) room->changed.notify_all();
      }
      wedge_trace("input_writer: write_input {} bytes to PTY", chunk->bytes.size());
      // A failed write costs this chunk only; the next one is tried.
      auto written = pty->write_input(chunk->bytes, chunk->pauses, &watch);
      // Whatever became of it, nothing of it waits on the terminal now.
      watch.moved();
      if (chunk->delivery) chunk->delivery->tell(written.has_value());
    }
  });
  return std::shared_ptr<InputWriter>(
      new InputWriter(std::move(tx), std::move(endpoint), std::move(room), std::move(pty)));
}

std::expected<void, InputWriter::Refusal> InputWriter::queue(std::span<const std::byte> bytes) {
  auto offered = offer(bytes);
  mirror(offered);
  return offered.result;
}

std::size_t InputWriter::partial_line(const Line& line, bool line_mode) const {
  // In raw mode the program takes bytes as they come; a line begun in the
  // other mode is no longer the terminal's to keep.
  return line_mode && line.line_mode ? line.partial : 0;
}

InputWriter::Offer InputWriter::offer(std::span<const std::byte> bytes, Lines lines) {
  return offer(InputChunk{std::vector<std::byte>(bytes.begin(), bytes.end()), {}, nullptr}, lines);
}

InputWriter::Offer InputWriter::offer(InputChunk chunk, Lines lines, std::span<const std::byte> after) {
  std::unique_lock line_lock(line_mutex_);  // guards line_; held until the queue has answered
  const bool line_mode = pty_->line_mode();
  const std::size_t partial = partial_line(line_, line_mode);
  const std::size_t left = line_mode ? line_after(partial, chunk.bytes) : 0;
  if (lines == Lines::KeepWhole && line_mode) {
    const std::size_t longest =
        std::max(longest_line_after(partial, chunk.bytes), longest_line_after(left, after));
    if (longest > term::CANONICAL_LINE_MAX) return {std::unexpected(Refusal::LineTooLong), std::nullopt, longest};
  }
  auto sent = sender_.try_send(std::move(chunk));
  if (sent) {
    line_ = Line{left, line_mode};
    line_lock.unlock();
    if (backpressure_.exchange(false, std::memory_order_acq_rel)) return {{}, false};
    return {{}, std::nullopt};
  }
  line_lock.unlock();
  if (sent.error() == platform::SendError::Closed) return {std::unexpected(Refusal::Closed), std::nullopt};
  if (!backpressure_.exchange(true, std::memory_order_acq_rel)) return {std::unexpected(Refusal::Full), true};
  return {std::unexpected(Refusal::Full), std::nullopt};
}

bool InputWriter::queue_taken(std::span<const std::byte> bytes) {
  std::lock_guard line_lock(line_mutex_);  // guards line_
  const bool line_mode = pty_->line_mode();
  const std::size_t partial = partial_line(line_, line_mode);
  if (!sender_.force_send(InputChunk{std::vector<std::byte>(bytes.begin(), bytes.end()), {}, nullptr})) return false;
  line_ = Line{line_mode ? line_after(partial, bytes) : 0, line_mode};
  return true;
}

std::optional<std::size_t> InputWriter::line_past_limit(std::span<const std::byte> before,
                                                        std::span<const std::byte> bytes) {
  std::lock_guard line_lock(line_mutex_);  // guards line_
  const bool line_mode = pty_->line_mode();
  if (!line_mode) return std::nullopt;
  const std::size_t longest = longest_line_after(line_after(partial_line(line_, line_mode), before), bytes);
  if (longest > term::CANONICAL_LINE_MAX) return longest;
  return std::nullopt;
}

void InputWriter::mirror(const Offer& offer) {
  if (offer.flipped_to) mirror_input_backpressure(endpoint_, *offer.flipped_to);
}

InputWriter::Offer InputWriter::offer_patiently(const std::function<Offer()>& attempt, Clock::time_point since,
                                                Clock::duration patience) {
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(room_->mutex);  // guards taken
      seen = room_->taken;
    }
    Offer offered = attempt();
    mirror(offered);
    if (offered.result || offered.result.error() != Refusal::Full) return offered;
    std::unique_lock lock(room_->mutex);  // guards taken, stuck_since, waiting
    ++room_->waiting;
    bool reads_nothing = false;
    while (room_->taken == seen) {
      if (!room_->stuck_since) {
        // The writer is not held up by the terminal: it takes a chunk soon.
        room_->changed.wait(lock);
        continue;
      }
      const Clock::time_point give_up = saturating_add(std::max(*room_->stuck_since, since), patience);
      if (Clock::now() >= give_up) {
        reads_nothing = true;
        break;
      }
      if (give_up == Clock::time_point::max()) {
        room_->changed.wait(lock);
      } else {
        room_->changed.wait_until(lock, give_up);
      }
    }
    --room_->waiting;
    if (reads_nothing) return offered;
  }
}

bool queue_input(InputWriter& writer, std::span<const std::byte> bytes) { return writer.queue(bytes).has_value(); }

bool type_raw(InputWriter& writer, std::span<const std::byte> bytes, std::shared_ptr<Delivery> delivery) {
  auto offered = writer.offer(InputChunk{std::vector<std::byte>(bytes.begin(), bytes.end()), {}, delivery},
                              InputWriter::Lines::KeepWhole);
  writer.mirror(offered);
  if (!offered.result && delivery) delivery->tell(false);
  return offered.result.has_value();
}

SessionInput injection_input(std::shared_ptr<InputWriter> writer) {
  SessionInput input;
  input.type = [writer](const Keys& keys, LockedFloor& floor, InputWriter::Clock::time_point since,
                        InputWriter::Clock::duration patience, JobReply reply) -> std::expected<void, KeysRefused> {
    // Taken, the keys carry the reply to the input writer; refused, it goes
    // with this call and tells that nothing was typed.
    auto offered = writer->offer_patiently(
        [&] {
          // Under the floor's lock: operator input held meanwhile is either
          // in `held` here or checked against the line these keys leave.
          auto held = floor.lock();
          return writer->offer(InputChunk{keys.bytes, keys.pauses, reply.delivery()}, InputWriter::Lines::KeepWhole,
                               held->held());
        },
        since, patience);
    if (offered.result) return {};
    if (offered.result.error() == InputWriter::Refusal::LineTooLong) {
      return std::unexpected(KeysRefused{KeysRefused::Why::LineTooLong, offered.line});
    }
    return std::unexpected(KeysRefused{KeysRefused::Why::ShellStuck, 0});
  };
  // Held input is bounded by the floor and comes once per injection: the
  // queue goes past its depth by at most that one chunk.
  input.taken = [writer](std::span<const std::byte> bytes) { (void)writer->queue_taken(bytes); };
  input.raw = [writer](std::span<const std::byte> bytes, JobReply reply) {
    (void)type_raw(*writer, bytes, reply.delivery());
  };
  return input;
}

std::expected<void, InputRefused> dispatch_input(const InjectState* inject, InputWriter& writer,
                                                 std::span<const std::byte> bytes) {
  InputWriter::Offer offered;
  auto pass_on = [&] { offered = writer.offer(bytes, InputWriter::Lines::KeepWhole); };
  // Only a session with a translation program has an inject floor, and only
  // while an injection runs does the floor hold operator input back.
  bool buffered = false;
  if (inject != nullptr) {
    inject->with_floor([&](InjectFloor& floor) {
      if (!floor.is_open()) return pass_on();
      // Held bytes reach the terminal behind what the floor already holds.
      if (auto line = writer.line_past_limit(floor.held(), bytes)) {
        offered = {std::unexpected(InputWriter::Refusal::LineTooLong), std::nullopt, *line};
      } else if (floor.buffer_if_open(bytes)) {
        buffered = true;
      } else {
        offered.result = std::unexpected(InputWriter::Refusal::Full);
      }
    });
  } else {
    pass_on();
  }
  writer.mirror(offered);
  wedge_trace("dispatch_input: {} bytes → buffered_in_floor={} (false = passes straight to write_input)", bytes.size(),
              buffered);
  if (!offered.result) return std::unexpected(InputRefused{offered.result.error(), offered.line});
  return {};
}

HandlerResult<> handle_input(SessionBroker& broker, const ConnWriterRef& conn, const Value& payload) {
  auto req = decode_payload<InputReq>(kinds::input, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  auto bytes = b64_decode(req->data_b64);
  if (!bytes) return std::unexpected(fmt::format("bad input base64: {}", bytes.error()));

  std::shared_ptr<InputWriter> writer;
  std::shared_ptr<InjectState> inject;
  {
    auto table = broker.sessions->lock();
    auto it = table->find(req->session_id);
    if (it == table->end()) return std::unexpected(no_such_session(req->session_id));
    writer = it->second.input;
    inject = it->second.inject;
  }
  if (inject) inject->notify_operator_input();
  if (!req->op_id) {
    // A terminal in line mode would hand the program a cut line, so such
    // input is refused; anything else refused stays unanswered.
    auto queued = dispatch_input(inject.get(), *writer, *bytes);
    if (!queued && queued.error().why == InputWriter::Refusal::LineTooLong) {
      return std::unexpected(line_too_long_text(queued.error().line));
    }
    return {};
  }
  // The bytes count as applied only once the floor or the queue has them: a
  // refused chunk fails the run and leaves the key open for a retry.
  std::optional<std::size_t> too_long;
  auto outcome = broker.effects->run(req->session_id, *req->op_id, EffectKind::Pty, [&]() -> IoResult<void> {
    auto queued = dispatch_input(inject.get(), *writer, *bytes);
    if (queued) return {};
    if (queued.error().why == InputWriter::Refusal::LineTooLong) too_long = queued.error().line;
    return std::unexpected(IoError::other(refusal_text(queued.error())));
  });
  if (!outcome && too_long) return std::unexpected(line_too_long_text(*too_long));
  if (!outcome) return std::unexpected(fmt::format("input enqueue failed: {}", outcome.error().message));
  if (req->ack) {
    send_event(*conn, applied_envelope(req->session_id, *req->op_id, *outcome == EffectOutcome::AppliedNow));
  }
  return {};
}

}  // namespace orv::daemon
