#pragma once
// Session input: a bounded queue per session drained into the program's
// terminal by a thread of its own, so a program that stops reading holds up
// only that thread. A full queue refuses bytes at once and the session's
// "info.json" shows input_backpressure while it does.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orv-daemon/broker/conn.hpp"
#include "orv-daemon/broker/request.hpp"
#include "orv-platform/channel.hpp"

namespace orv::term {
class Pty;
}

namespace orv::daemon {

class SessionBroker;
class InjectState;

// The depth of a new input queue: ORV_INPUT_QUEUE_DEPTH ("+" and digits, not
// 0), else 4096. Read at every call.
std::size_t input_queue_depth();

class InputWriter {
 public:
  // Creates the queue and starts the thread that writes it into the
  // terminal. The queue closes when the last holder lets go; the thread then
  // writes what is left and ends.
  static std::shared_ptr<InputWriter> create(std::shared_ptr<term::Pty> pty, std::string endpoint);

  enum class Refusal { Full, Closed };

  // Offers a copy of the bytes without waiting. A full queue drops them and
  // raises backpressure; an accepted chunk lowers it; each flip is mirrored
  // into "info.json".
  std::expected<void, Refusal> queue(std::span<const std::byte> bytes);

  // queue() in two steps, for a caller that holds a lock meanwhile: offer()
  // takes or refuses the bytes and flips the flag; mirror() then writes a
  // flip into "info.json", once the lock is let go.
  struct Offer {
    std::expected<void, Refusal> result;
    std::optional<bool> flipped_to;
  };
  Offer offer(std::span<const std::byte> bytes);
  void mirror(const Offer& offer);

  // Offers the bytes like queue(), but waits for the writer to make room
  // instead of dropping them; refused only once the queue has closed. For
  // bytes that were already answered as taken (injected keys, held-back
  // operator input) and for threads of their own only: the wait lasts as
  // long as the program does not read.
  std::expected<void, Refusal> queue_waiting(std::span<const std::byte> bytes);

  bool backpressure() const { return backpressure_.load(std::memory_order_acquire); }

  // Lets waiting senders know that the writer took a chunk.
  struct Room {
    std::mutex mutex;  // guards both counters
    std::condition_variable taken_one;
    std::uint64_t taken = 0;
    std::size_t waiting = 0;
  };

 private:
  InputWriter(platform::Sender<std::vector<std::byte>> sender, std::string endpoint, std::shared_ptr<Room> room)
      : sender_(std::move(sender)), endpoint_(std::move(endpoint)), room_(std::move(room)) {}

  platform::Sender<std::vector<std::byte>> sender_;
  std::string endpoint_;
  std::atomic<bool> backpressure_{false};
  std::shared_ptr<Room> room_;
};

// True when the queue took the bytes.
bool queue_input(InputWriter& writer, std::span<const std::byte> bytes);

// Hands operator input on: to the inject floor while an injection holds it,
// otherwise to the queue, within the floor's one hold, so that an
// injection starting meanwhile cannot type into the middle of it. Gives the
// queue's refusal; bytes the floor took count as taken.
std::expected<void, InputWriter::Refusal> dispatch_input(const InjectState* inject, InputWriter& writer,
                                                         std::span<const std::byte> bytes);

// "input"
HandlerResult<> handle_input(SessionBroker& broker, const ConnWriterRef& conn, const proto::json::Value& payload);

}  // namespace orv::daemon
