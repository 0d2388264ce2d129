#include "orv-daemon/broker/input.hpp"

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
  start_detached("input-writer", [pty = std::move(pty), rx = std::move(rx)]() mutable {
    auto queue = std::move(rx);
    while (auto chunk = queue.recv()) {
      wedge_trace("input_writer: write_input {} bytes to PTY", chunk->size());
      // A failed write costs this chunk only; the next one is tried.
      (void)pty->write_input(*chunk);
    }
  });
  return std::shared_ptr<InputWriter>(new InputWriter(std::move(tx), std::move(endpoint)));
}

std::expected<void, InputWriter::Refusal> InputWriter::queue(std::span<const std::byte> bytes) {
  auto sent = sender_.try_send(std::vector<std::byte>(bytes.begin(), bytes.end()));
  if (sent) {
    if (backpressure_.exchange(false, std::memory_order_acq_rel)) mirror_input_backpressure(endpoint_, false);
    return {};
  }
  if (sent.error() == platform::SendError::Closed) return std::unexpected(Refusal::Closed);
  if (!backpressure_.exchange(true, std::memory_order_acq_rel)) mirror_input_backpressure(endpoint_, true);
  return std::unexpected(Refusal::Full);
}

bool queue_input(InputWriter& writer, std::span<const std::byte> bytes) { return writer.queue(bytes).has_value(); }

bool dispatch_input(const InjectState* inject, std::span<const std::byte> bytes) {
  // Only a session with a translation program has an inject floor, and only
  // while an injection runs does the floor hold operator input back.
  const bool buffered = inject != nullptr && inject->buffer_if_open(bytes);
  wedge_trace("dispatch_input: {} bytes → buffered_in_floor={} (false = passes straight to write_input)", bytes.size(),
              buffered);
  return buffered;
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
    if (!dispatch_input(inject.get(), *bytes)) (void)writer->queue(*bytes);
    return {};
  }
  // The bytes count as applied only once the floor or the queue has them: a
  // refused chunk fails the run and leaves the key open for a retry.
  auto outcome = broker.effects->run(req->session_id, *req->op_id, EffectKind::Pty, [&]() -> IoResult<void> {
    if (dispatch_input(inject.get(), *bytes)) return {};
    auto queued = writer->queue(*bytes);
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
