#pragma once
// A hosted session's locked state: its ring of numbered output chunks, its
// one controller and its viewers, and the fan-out of each new chunk to them.
//
// The output reader hands every chunk to the session through output_sink():
// the chunk gets the next sequence number, is kept in the ring, and is
// offered to every subscriber's queue without waiting. The subscribers'
// writers are woken through output_idle() once the reader has handed on what
// was ready, so that a burst of output wakes each of them once. A subscriber
// that cannot keep up costs itself the chunk (a controller) or its
// subscription (a viewer); it never holds up the program.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "orv-daemon/broker/conn.hpp"
#include "orv-platform/channel.hpp"
#include "orv-platform/thread.hpp"

namespace orv::daemon {

inline constexpr std::size_t RING_CAPACITY = 4096;
inline constexpr std::size_t CONTROLLER_QUEUE = 4096;
inline constexpr std::size_t VIEWER_QUEUE = 256;
inline constexpr std::size_t MAX_VIEWERS = 32;
// A controller whose queue has taken nothing for this long is detached.
inline constexpr std::chrono::seconds CONTROLLER_STALL{5};

// One entry of a controller's queue: a plain event (no sequence number) or
// an output chunk with its number, after which the writer moves the resume
// point on.
struct ControllerItem {
  Frame frame;
  std::optional<std::uint64_t> seq;

  static ControllerItem event(Frame f) { return {std::move(f), std::nullopt}; }
  static ControllerItem output(Frame f, std::uint64_t seq) { return {std::move(f), seq}; }
};

struct ControllerSlot {
  platform::Sender<ControllerItem> sender;
  std::optional<std::string> by;
  // When an output item was last accepted (the attach time at first).
  std::chrono::steady_clock::time_point last_queued_at;
  // Identifies the controller: the same object, not an equal one.
  ConnWriterRef writer;
};

struct ViewerSlot {
  platform::Sender<Frame> sender;
  ConnWriterRef writer;
  std::shared_ptr<std::atomic<bool>> evicted;
};

struct OutputEntry {
  std::uint64_t seq;
  Frame frame;  // the chunk's "output" frame
};

struct SessionState;

// Whether the terminal's output has ended: raised once the output reader has
// let go of the session's sink, after the last chunk it handed on (or when
// it never started). The program's end is told after it, so the end comes
// after everything the program wrote.
class OutputEnd {
 public:
  void raise();
  // Waits until raised or `patience` has passed; says whether it was raised.
  bool wait_for(std::chrono::milliseconds patience);

 private:
  std::mutex mutex_;
  std::condition_variable raised_;
  bool ended_ = false;  // guarded by mutex_
};

// The "output" envelope of one chunk as a frame, byte for byte what encoding
// output_envelope() gives, built straight into one buffer: every chunk a
// program prints passes here, so the general JSON writer is kept off this
// path.
Frame output_frame(std::uint64_t session_id, std::uint64_t seq, std::span<const std::byte> chunk);

class OutputLog {
 public:
  explicit OutputLog(std::size_t capacity) : capacity_(capacity) {}
  // Hands the buffers of the frames no one else holds on to the next rings.
  ~OutputLog();
  OutputLog(const OutputLog&) = delete;
  OutputLog& operator=(const OutputLog&) = delete;

  struct Appended {
    bool detach_requested = false;
    std::uint64_t generation = 0;
    std::uint64_t seq = 0;  // the chunk's
  };

  // Numbers, keeps and fans out one chunk. Called with the state locked.
  // The subscribers' writers are not woken here but by wake_subscribers(),
  // once for a run of chunks.
  static Appended append(SessionState& state, std::span<const std::byte> chunk);

  // The kept entries numbered `from_seq` or later, oldest first.
  std::vector<OutputEntry> replay_from(std::uint64_t from_seq) const;

  std::uint64_t next_seq() const { return next_seq_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::deque<OutputEntry> entries_;
  std::uint64_t next_seq_ = 0;
  std::size_t capacity_;
};

struct SessionState {
  SessionState(std::uint64_t session_id, std::size_t ring_capacity, std::string endpoint, std::uint16_t rows,
               std::uint16_t cols);

  std::uint64_t session_id;
  std::string endpoint;  // empty: nothing is mirrored into "info.json"
  std::uint16_t rows;
  std::uint16_t cols;
  OutputLog log;
  std::optional<ControllerSlot> controller;
  std::unordered_map<std::uint64_t, ViewerSlot> viewers;
  std::uint64_t next_viewer_id = 0;
  // Raised at every controller attach; a replaced controller's writer sees it
  // move and stops replaying.
  std::shared_ptr<std::atomic<std::uint64_t>> controller_generation;
  // The resume point: one past the last chunk the controllers wrote without a
  // gap. Only controller writers raise it; it never goes down.
  std::shared_ptr<std::atomic<std::uint64_t>> delivered_seq;
  // Raised when output_sink()'s reader lets go of it.
  std::shared_ptr<OutputEnd> output_end;
};

using LockedState = platform::Guarded<SessionState>;
using StateRef = std::shared_ptr<LockedState>;

StateRef new_session_state(std::uint64_t session_id, std::size_t ring_capacity, std::string endpoint,
                           std::uint16_t rows, std::uint16_t cols);

// The callback the output reader calls with every chunk. The diagnostic
// lines it writes are held back until output_idle(). Letting go of it (of
// its last copy) raises the state's output_end.
std::function<void(std::span<const std::byte>)> output_sink(StateRef state);

// The callback the output reader calls when it has handed on what was ready:
// it writes the held diagnostic lines and wakes the writers of the chunks
// appended since.
std::function<void()> output_idle(StateRef state);

// Wakes every subscriber's writer that found its queue empty and has been
// given chunks since.
void wake_subscribers(SessionState& state);

// Detaches the controller unless another one was attached since `generation`.
void drop_stalled_controller(SessionState& state, std::uint64_t generation);

// Lets go of the controller (its queue closes and its writer runs out) and
// mirrors that into "info.json".
void remove_controller(SessionState& state);

std::optional<std::string> controller_by(const SessionState& state);
bool is_controller(const SessionState& state, const ConnWriter* conn);
std::uint64_t resume_point(const SessionState& state);

// Offers one frame to every viewer without waiting; returns the ids of those
// whose queue refused it (full, or closed because their writer ended).
std::vector<std::uint64_t> offer_to_viewers(SessionState& state, const Frame& frame);

// Throws the viewers out: each is removed and flagged, so its writer writes
// what it has queued and then "viewer_evicted"; the viewer count is mirrored
// once.
void evict_viewers(SessionState& state, const std::vector<std::uint64_t>& ids);

// Mirror the controller's `by` and the number of viewers into the shell
// folder's "info.json" named by the endpoint label; errors are ignored.
void persist_driven_by(const SessionState& state);
void persist_viewer_count(const SessionState& state);

}  // namespace orv::daemon
