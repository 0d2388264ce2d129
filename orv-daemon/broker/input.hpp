#pragma once
// Session input: a bounded queue per session drained into the program's
// terminal by a thread of its own, so a program that stops reading holds up
// only that thread. A full queue refuses bytes at once and the session's
// "info.json" shows input_backpressure while it does.

#include <atomic>
#include <cstddef>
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

  bool backpressure() const { return backpressure_.load(std::memory_order_acquire); }

 private:
  InputWriter(platform::Sender<std::vector<std::byte>> sender, std::string endpoint)
      : sender_(std::move(sender)), endpoint_(std::move(endpoint)) {}

  platform::Sender<std::vector<std::byte>> sender_;
  std::string endpoint_;
  std::atomic<bool> backpressure_{false};
};

// True when the queue took the bytes.
bool queue_input(InputWriter& writer, std::span<const std::byte> bytes);

// Routes operator input past the inject floor: true when the floor held the
// bytes back, false when they must go to the queue.
bool dispatch_input(const InjectState* inject, std::span<const std::byte> bytes);

// "input"
HandlerResult<> handle_input(SessionBroker& broker, const ConnWriterRef& conn, const proto::json::Value& payload);

}  // namespace orv::daemon
