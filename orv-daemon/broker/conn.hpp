#pragma once
// The writing half of one control connection, shared by every thread that
// writes to it: the connection's own thread, its subscriptions' writers, exit
// watchers and the network host. Each holder writes one whole frame per lock,
// so frames never interleave.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orv-daemon/protocol/codec.hpp"
#include "orv-platform/local_socket.hpp"
#include "orv-platform/thread.hpp"

namespace orv::daemon {

// One encoded frame (length and body), built once and shared by everyone who
// sends it: an output chunk's frame goes to the ring, to every queue and into
// every replay without being encoded again.
using Frame = std::shared_ptr<const std::vector<std::byte>>;

// Encodes the envelope into a shared frame. An envelope too large for a frame
// stops the calling thread, and poisons any lock it holds for everyone: with
// a lock held it builds only envelopes of a bounded size (the broker's own
// numbers and texts, the output of one read). One that repeats a client's
// text is built before any lock is taken.
Frame make_frame(const Envelope& env);

class ConnWriter {
 public:
  explicit ConnWriter(platform::LocalWriteHalf half);

  // Writes one whole frame under the lock. A lock poisoned by a failed holder
  // counts as a failed write.
  IoResult<void> write_frame(std::span<const std::byte> frame);
  IoResult<void> write_frame(const Frame& frame) { return write_frame(std::span(*frame)); }

  // Writes several whole frames under one lock, straight from the shared
  // frames in as few writes as the socket takes; `pieces` is the caller's
  // room for pointing at them, kept from one call to the next.
  IoResult<void> write_frames(std::span<const Frame> frames, std::vector<std::span<const std::byte>>& pieces);

  // Writes the frame only when `still_wanted()` holds, tested with the lock
  // held so that nothing can change it before the frame is out. Gives false
  // when it did not hold and nothing was written.
  template <class Pred>
  IoResult<bool> write_frame_if(std::span<const std::byte> frame, Pred still_wanted) {
    if (guarded_.poisoned()) return std::unexpected(poisoned_error());
    auto w = guarded_.lock();
    if (!still_wanted()) return false;
    if (auto ok = write_encoded_frame(*w, frame); !ok) return std::unexpected(ok.error());
    return true;
  }

  // Ends the connection in both directions: writers blocked on it return.
  void shutdown();

 private:
  static IoError poisoned_error();
  platform::LocalWriteHalf half_;  // for shutdown, which needs no lock
  platform::Guarded<platform::LocalWriteHalf> guarded_;
};

using ConnWriterRef = std::shared_ptr<ConnWriter>;

// "<kind> not sent: <why>": the error a client gets in place of an answer
// that cannot be framed.
std::string reply_not_sent(std::string_view kind, std::string_view why);

// Writes the envelope as one frame; one too large for a frame is answered
// with an "error" carrying reply_not_sent() instead. A failed write is
// ignored (the connection's next read fails and ends it).
void send_event(ConnWriter& conn, const Envelope& env);

// Sends an "error" event carrying `message`.
void send_error_event(ConnWriter& conn, std::string_view message);

}  // namespace orv::daemon
