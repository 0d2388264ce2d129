#pragma once
// Session input: a bounded queue per session drained into the program's
// terminal by a thread of its own, so a program that stops reading holds up
// only that thread. A full queue refuses bytes at once and the session's
// "info.json" shows input_backpressure while it does.
//
// A terminal in line mode keeps at most term::CANONICAL_LINE_MAX bytes of a
// line and cuts the rest, so the writer follows the line the bytes it took
// have left unfinished there, whichever input they came from, and operator
// input or an injection that would take that line past the limit is
// refused.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orv-daemon/broker/conn.hpp"
#include "orv-daemon/broker/request.hpp"
#include "orv-platform/channel.hpp"
#include "orv-term/pty.hpp"

namespace orv::daemon {

class SessionBroker;
class InjectState;

// The depth of a new input queue: ORV_INPUT_QUEUE_DEPTH ("+" and digits, not
// 0), else 4096. Read at every call.
std::size_t input_queue_depth();

// The length of the line left unfinished by `bytes` written after an
// unfinished line of `partial` bytes (0 once they end a line).
std::size_t line_after(std::size_t partial, std::span<const std::byte> bytes);

// The longest line that `bytes` add to when written after an unfinished
// line of `partial` bytes, counting that line's bytes.
std::size_t longest_line_after(std::size_t partial, std::span<const std::byte> bytes);

// Tells whoever waits on bytes whether they were written to the terminal,
// once: the input writer tells it when it has written them or failed to;
// bytes let go of unwritten (never queued, or dropped with their queue)
// were not. Shared by the chunk that carries the bytes and whoever offers
// it, so that a chunk refused by the queue tells nothing yet.
class Delivery {
 public:
  explicit Delivery(std::promise<bool> told) : told_(std::move(told)) {}
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  ~Delivery() { tell(false); }

  void tell(bool written) {
    if (done_.exchange(true, std::memory_order_acq_rel)) return;
    told_.set_value(written);
  }

 private:
  std::promise<bool> told_;
  std::atomic<bool> done_{false};
};

// One entry of a session's input queue: bytes, and the pauses an injection
// asked for among them, written as one; `delivery`, when there is one, hears
// whether they were.
struct InputChunk {
  std::vector<std::byte> bytes;
  std::vector<term::InputPause> pauses;
  std::shared_ptr<Delivery> delivery;
};

class InputWriter {
 public:
  using Clock = std::chrono::steady_clock;

  // Creates the queue and starts the thread that writes it into the
  // terminal. The queue closes when the last holder lets go; the thread then
  // writes what is left and ends.
  static std::shared_ptr<InputWriter> create(std::shared_ptr<term::Pty> pty, std::string endpoint);

  // LineTooLong: only for input offered with Lines::KeepWhole.
  enum class Refusal { Full, Closed, LineTooLong };

  // Operator input and injections keep their lines whole (refused rather
  // than cut by a terminal in line mode); everything else is only counted.
  enum class Lines { Count, KeepWhole };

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
    std::size_t line = 0;  // LineTooLong: the length the line would have reached
  };
  Offer offer(std::span<const std::byte> bytes, Lines lines = Lines::Count);
  // The same for a whole chunk; with Lines::KeepWhole, `after` (bytes that
  // wait elsewhere and will follow the chunk: the inject floor's) must keep
  // its lines whole too.
  Offer offer(InputChunk chunk, Lines lines, std::span<const std::byte> after = {});
  void mirror(const Offer& offer);

  // For bytes that wait elsewhere until they are offered after `before`
  // (the inject floor): the length of the line they would take a terminal in
  // line mode past term::CANONICAL_LINE_MAX to, or nothing.
  std::optional<std::size_t> line_past_limit(std::span<const std::byte> before, std::span<const std::byte> bytes);

  // Queues bytes that were answered as taken before they could be offered
  // (held-back operator input), whatever the room: the caller bounds them.
  // Refused only once the queue has closed.
  bool queue_taken(std::span<const std::byte> bytes);

  // Makes `attempt` (one offer without waiting, as the caller needs it made)
  // until it is not refused for room, and mirrors each. In between it waits
  // while the terminal keeps taking the writer's bytes, however slowly: a
  // program that reads its input is only slow. Once the terminal has taken
  // none of them for `patience`, counted from `since` at the earliest, the
  // program reads nothing and the last refusal stands. For threads of their
  // own only.
  Offer offer_patiently(const std::function<Offer()>& attempt, Clock::time_point since, Clock::duration patience);

  bool backpressure() const { return backpressure_.load(std::memory_order_acquire); }

  // What the writer thread tells those who wait for room: each chunk it
  // takes, and since when the terminal has taken none of its bytes.
  struct Room {
    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    std::uint64_t taken = 0;
    std::optional<Clock::time_point> stuck_since;  // none while the terminal takes bytes
    std::size_t waiting = 0;
  };

 private:
  InputWriter(platform::Sender<InputChunk> sender, std::string endpoint, std::shared_ptr<Room> room,
              std::shared_ptr<term::Pty> pty)
      : sender_(std::move(sender)), endpoint_(std::move(endpoint)), room_(std::move(room)), pty_(std::move(pty)) {}

  // The unfinished line the queue's bytes leave a terminal in line mode
  // with, and the mode it was counted in: a change of mode starts afresh.
  struct Line {
    std::size_t partial = 0;
    bool line_mode = false;
  };
  // The length of the unfinished line the taken bytes left, as seen in the
  // terminal's mode now.
  std::size_t partial_line(const Line& line, bool line_mode) const;

  platform::Sender<InputChunk> sender_;
  std::string endpoint_;
  std::atomic<bool> backpressure_{false};
  std::shared_ptr<Room> room_;
  std::shared_ptr<term::Pty> pty_;
  // Taken around the offer itself, so that lines are counted in the order
  // the queue takes the bytes. A leaf lock but for the terminal's mode.
  std::mutex line_mutex_;
  Line line_;
};

// True when the queue took the bytes.
bool queue_input(InputWriter& writer, std::span<const std::byte> bytes);

// Why operator input was not taken.
struct InputRefused {
  InputWriter::Refusal why;
  std::size_t line = 0;  // LineTooLong: the length the line would have reached
};

// Hands operator input on: to the inject floor while an injection holds it,
// otherwise to the queue, within the floor's one hold, so that an
// injection starting meanwhile cannot type into the middle of it. Bytes the
// floor took count as taken; a full floor refuses like a full queue. Input
// that would take a line past what a terminal in line mode keeps is
// refused either way.
std::expected<void, InputRefused> dispatch_input(const InjectState* inject, InputWriter& writer,
                                                 std::span<const std::byte> bytes);

struct SessionInput;

// How a session's injection types into its input queue: keys whole, with
// the inject floor's held input in mind, waiting for room while the shell
// reads; held input whatever the room; raw jobs without waiting.
SessionInput injection_input(std::shared_ptr<InputWriter> writer);

// Endpoint input typed raw: taken whole, lines kept whole, or not at all;
// never waits. `delivery` hears whether the bytes were written: once they
// are, or at once when they were not taken.
bool type_raw(InputWriter& writer, std::span<const std::byte> bytes, std::shared_ptr<Delivery> delivery = nullptr);

// "input"
HandlerResult<> handle_input(SessionBroker& broker, const ConnWriterRef& conn, const proto::json::Value& payload);

}  // namespace orv::daemon
