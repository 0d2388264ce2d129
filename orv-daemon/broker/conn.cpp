/*
 * Encodes envelopes into frames and writes them to a control connection through a guarded socket
 * half, while shutdown uses a second, unguarded one. An envelope that cannot be encoded stops the
 * thread in make_frame, but becomes an error event in send_event.
 */
#include "orv-daemon/broker/conn.hpp"

#include <fmt/format.h>

#include "orv-daemon/protocol/msg.hpp"

namespace orv::daemon {

Frame make_frame(const Envelope& env) {
  auto frame = encode_frame(env);
  if (!frame) platform::stop_thread(frame.error().message);
  return std::make_shared<const std::vector<std::byte>>(std::move(*frame));
}

ConnWriter::ConnWriter(platform::LocalWriteHalf half)
    : half_(half), guarded_("connection writer poisoned", std::move(half)) {}

IoError ConnWriter::poisoned_error() { return IoError::other("connection writer poisoned"); }

IoResult<void> ConnWriter::write_frame(std::span<const std::byte> frame) {
  if (guarded_.poisoned()) return std::unexpected(poisoned_error());
  auto w = guarded_.lock();
  return write_encoded_frame(*w, frame);
}

IoResult<void> ConnWriter::write_frames(std::span<const Frame> frames,
                                        std::vector<std::span<const std::byte>>& pieces) {
  if (frames.size() == 1) return write_frame(frames.front());
  // The spans point into the frames' own bytes, so they hold only as long as the caller keeps
  // those frames.
  pieces.clear();
  for (const Frame& f : frames) pieces.emplace_back(*f);
  if (guarded_.poisoned()) return std::unexpected(poisoned_error());
  auto w = guarded_.lock();
  return w->write_all_gathered(pieces);
}

// A blocked writer holds the lock, so waiting for it here would keep that writer from ever being
// released.
void ConnWriter::shutdown() { half_.shutdown(); }

std::string reply_not_sent(std::string_view kind, std::string_view why) {
  return fmt::format("{} not sent: {}", kind, why);
}

void send_event(ConnWriter& conn, const Envelope& env) {
  auto frame = encode_frame(env);
  // An answer too large for a frame is not left out: the asker, waiting for
  // it, is told why it does not come.
  if (!frame) frame = encode_frame(to_envelope(ErrorEvent{reply_not_sent(env.kind, frame.error().message)}));
  // The error event repeats the kind, so it can fail to encode too; then nothing is sent.
  if (!frame) return;
  (void)conn.write_frame(*frame);
}

void send_error_event(ConnWriter& conn, std::string_view message) {
  send_event(conn, to_envelope(ErrorEvent{std::string(message)}));
}

}  // namespace orv::daemon
