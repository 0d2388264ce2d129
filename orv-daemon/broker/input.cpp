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

std::string refusal_text(InputWriter::Refusal r) {
  return r == InputWriter::Refusal::Full ? "input queue is full" : "input queue is closed";
}

// The longest run of bytes without a line end.
std::size_t longest_line(std::span<const std::byte> bytes) {
  std::size_t longest = 0, run = 0;
  for (std::byte b : bytes) {
    if (b == std::byte{'\n'} || b == std::byte{'\r'}) {
      run = 0;
    } else {
      longest = std::max(longest, ++run);
    }
  }
  return longest;
}

std::string line_too_long_text(std::size_t line) {
  return fmt::format(
      "input refused: a line of {} bytes is longer than the {} bytes the terminal keeps in line mode; the program "
      "must read its input in raw mode to take it",
      line, term::CANONICAL_LINE_MAX);
}

}  // namespace

std::size_t input_queue_depth() {
  auto raw = store::read_env("ORV_INPUT_QUEUE_DEPTH");
  if (raw.state != store::EnvText::State::Present) return kDefaultDepth;
  auto depth = store::parse_u64_decimal(raw.value);
  if (!depth || *depth == 0 || *depth > SIZE_MAX) return kDefaultDepth;
  return static_cast<std::size_t>(*depth);
}

std::shared_ptr<InputWriter> InputWriter::create(std::shared_ptr<term::Pty> pty, std::string endpoint) {
  auto [tx, rx] = platform::bounded_channel<std::vector<std::byte>>(input_queue_depth());
  auto room = std::make_shared<Room>();
  start_detached("input-writer", [pty = std::move(pty), rx = std::move(rx), room]() mutable {
    auto queue = std::move(rx);
    while (auto chunk = queue.recv()) {
      {
        std::lock_guard lock(room->mutex);
        ++room->taken;
        if (room->waiting > 0) room->taken_one.notify_all();
      }
      wedge_trace("input_writer: write_input {} bytes to PTY", chunk->size());
      // A failed write costs this chunk only; the next one is tried.
      (void)pty->write_input(*chunk);
    }
  });
  return std::shared_ptr<InputWriter>(new InputWriter(std::move(tx), std::move(endpoint), std::move(room)));
}

std::expected<void, InputWriter::Refusal> InputWriter::queue(std::span<const std::byte> bytes) {
  auto offered = offer(bytes);
  mirror(offered);
  return offered.result;
}

InputWriter::Offer InputWriter::offer(std::span<const std::byte> bytes) {
  auto sent = sender_.try_send(std::vector<std::byte>(bytes.begin(), bytes.end()));
  if (sent) {
    if (backpressure_.exchange(false, std::memory_order_acq_rel)) return {{}, false};
    return {{}, std::nullopt};
  }
  if (sent.error() == platform::SendError::Closed) return {std::unexpected(Refusal::Closed), std::nullopt};
  if (!backpressure_.exchange(true, std::memory_order_acq_rel)) return {std::unexpected(Refusal::Full), true};
  return {std::unexpected(Refusal::Full), std::nullopt};
}

void InputWriter::mirror(const Offer& offer) {
  if (offer.flipped_to) mirror_input_backpressure(endpoint_, *offer.flipped_to);
}

std::expected<void, InputWriter::Refusal> InputWriter::queue_waiting(std::span<const std::byte> bytes) {
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(room_->mutex);
      seen = room_->taken;
    }
    auto queued = queue(bytes);
    if (queued || queued.error() == Refusal::Closed) return queued;
    std::unique_lock lock(room_->mutex);
    ++room_->waiting;
    room_->taken_one.wait(lock, [&] { return room_->taken != seen; });
    --room_->waiting;
  }
}

bool queue_input(InputWriter& writer, std::span<const std::byte> bytes) { return writer.queue(bytes).has_value(); }

std::expected<void, InputWriter::Refusal> dispatch_input(const InjectState* inject, InputWriter& writer,
                                                         std::span<const std::byte> bytes) {
  InputWriter::Offer offered;
  auto pass_on = [&](std::span<const std::byte> b) { offered = writer.offer(b); };
  // Only a session with a translation program has an inject floor, and only
  // while an injection runs does the floor hold operator input back.
  bool buffered = false;
  if (inject != nullptr) {
    buffered = inject->buffer_if_open_else(bytes, pass_on);
  } else {
    pass_on(bytes);
  }
  writer.mirror(offered);
  wedge_trace("dispatch_input: {} bytes → buffered_in_floor={} (false = passes straight to write_input)", bytes.size(),
              buffered);
  return offered.result;
}

HandlerResult<> handle_input(SessionBroker& broker, const ConnWriterRef& conn, const Value& payload) {
  auto req = decode_payload<InputReq>(kinds::input, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  auto bytes = b64_decode(req->data_b64);
  if (!bytes) return std::unexpected(fmt::format("bad input base64: {}", bytes.error()));

  std::shared_ptr<InputWriter> writer;
  std::shared_ptr<InjectState> inject;
  std::shared_ptr<term::Pty> pty;
  {
    auto table = broker.sessions->lock();
    auto it = table->find(req->session_id);
    if (it == table->end()) return std::unexpected(no_such_session(req->session_id));
    writer = it->second.input;
    inject = it->second.inject;
    pty = it->second.pty;
  }
  // A terminal in line mode would hand the program a cut line, so such
  // input is never reported as applied.
  if (const std::size_t line = longest_line(*bytes); line > term::CANONICAL_LINE_MAX && pty->line_mode()) {
    return std::unexpected(line_too_long_text(line));
  }
  if (inject) inject->notify_operator_input();
  if (!req->op_id) {
    (void)dispatch_input(inject.get(), *writer, *bytes);
    return {};
  }
  // The bytes count as applied only once the floor or the queue has them: a
  // refused chunk fails the run and leaves the key open for a retry.
  auto outcome = broker.effects->run(req->session_id, *req->op_id, EffectKind::Pty, [&]() -> IoResult<void> {
    auto queued = dispatch_input(inject.get(), *writer, *bytes);
    if (!queued) return std::unexpected(IoError::other(refusal_text(queued.error())));
    return {};
  });
  if (!outcome) return std::unexpected(fmt::format("input enqueue failed: {}", outcome.error().message));
  if (req->ack) {
    send_event(*conn, applied_envelope(req->session_id, *req->op_id, *outcome == EffectOutcome::AppliedNow));
  }
  return {};
}

}  // namespace orv::daemon
