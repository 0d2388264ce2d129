#include "orv-daemon/broker/session.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <mutex>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "orv-daemon/broker/mirror.hpp"
#include "orv-daemon/protocol/msg.hpp"
#include "orv-daemon/broker/wedge.hpp"
#include "orv-term/reader.hpp"

namespace orv::daemon {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kStatePoisoned = "session state lock poisoned";

// The reader wakes the writers after at most this many chunks: a viewer's
// queue must hold several such runs, or a viewer that keeps up would be
// evicted while its writer still sleeps.
static_assert(term::output_idle_every * 4 <= VIEWER_QUEUE);

void note_controller_ok(WedgeCounters& c) {
  std::uint64_t ok = c.ctrl_ok_count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (ok % 2000 == 0) {
    diag("WEDGE_TRACE v5 ctrl: ok={} drop={} (drain_appends={})", ok,
         c.ctrl_drop_count.load(std::memory_order_relaxed), drain_appends());
  }
}

void note_controller_drop(WedgeCounters& c) {
  std::uint64_t drop = c.ctrl_drop_count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (drop == 1 || drop % 2000 == 0) {
    diag("WEDGE_TRACE v5 ctrl-DROP: drop={} (controller behind ring; drain NOT blocked; drain_appends={})", drop,
         drain_appends());
  }
}


// The sizes of frame buffers: 64, then four steps per power of two (80, 96,
// 112, 128, 160, ...), up to the class of the frame of a whole read.
constexpr std::size_t kSmallestBuffer = 64;

// The class of the smallest size that holds `size` bytes.
constexpr std::size_t class_of(std::size_t size) {
  if (size <= kSmallestBuffer) return 0;
  const auto power = static_cast<std::size_t>(std::bit_width(size - 1) - 1);  // 2^power < size
  const std::size_t step = std::size_t{1} << (power - 2);
  const std::size_t quarter = (size - 1 - (std::size_t{1} << power)) / step;
  return (power - 6) * 4 + quarter + 1;
}

constexpr std::size_t class_size(std::size_t size_class) {
  if (size_class == 0) return kSmallestBuffer;
  const std::size_t power = (size_class - 1) / 4 + 6;
  return (std::size_t{1} << power) + ((size_class - 1) % 4 + 1) * (std::size_t{1} << (power - 2));
}

// The frame of a whole read: its length, at most 128 bytes of envelope
// around the data (session and sequence numbers of 20 digits included), and
// the data in base64.
constexpr std::size_t kLargestFrame = 4 + 128 + (term::output_read_size + 2) / 3 * 4;
constexpr std::size_t kBufferClasses = class_of(kLargestFrame) + 1;
static_assert(class_size(class_of(kLargestFrame)) >= kLargestFrame);
// A read's frame is built with the state locked: were it too large for a
// frame, building it would stop the reader and poison the lock.
static_assert(kLargestFrame - 4 <= MAX_FRAME_LEN);
constexpr std::size_t kKeptBytes = RING_CAPACITY * class_size(kBufferClasses - 1);

// The buffers of frames that rings let go of, for the frames of the next
// chunks. A ring holds thousands of frames: one that fills builds them in
// these instead of in fresh memory, whose first touch costs a page fault per
// page, and which the allocator hands back to the system once a session's
// ring is let go. At most the bytes of one ring of whole reads are kept.
//
// Buffers come in sizes a quarter of a power of two apart, and a frame takes
// one of the size its length rounds up to: a program's chunks vary in length
// from read to read, and a kept buffer that is too small for the next frame
// would be freed and replaced by a new one, which is the cost this saves.
class FrameBuffers {
 public:
  using Buffer = std::shared_ptr<std::vector<std::byte>>;

  // A buffer of `size` bytes, kept or new; their values are left to the
  // caller to write.
  Buffer take(std::size_t size) {
    const std::size_t size_class = class_of(size);
    // A ring that turns over hands back one buffer per chunk, often of
    // another size than the next chunk needs, so a larger one does too, up
    // to twice the size.
    const std::size_t last_class = std::min(size_class + 4, kBufferClasses - 1);
    if (size_class < kBufferClasses) {
      std::unique_lock lock(mutex_);  // guards kept_, kept_bytes_
      for (std::size_t c = size_class; c <= last_class; ++c) {
        std::vector<Buffer>& kept = kept_[c];
        if (kept.empty()) continue;
        Buffer b = std::move(kept.back());
        kept.pop_back();
        kept_bytes_ -= b->capacity();
        lock.unlock();
        b->resize(size);
        return b;
      }
    }
    auto b = std::make_shared<std::vector<std::byte>>();
    if (size_class < kBufferClasses) b->reserve(class_size(size_class));
    b->resize(size);
    return b;
  }

  // Keeps the frame's buffer when no one else holds the frame. Every frame
  // a ring holds was built by build_output_frame() as a changeable vector
  // (one too large for a frame stops the thread instead). No one can take a
  // new hold on it meanwhile: the ring was its last holder, and the queues
  // and writers that held it only let go.
  void give(Frame frame) {
    // Whoever let go before was done reading the bytes: see that before they
    // are written again. Taking a copy does it, since the count's increment
    // reads what the last other holder's release wrote; use_count() alone
    // reads it relaxed, and a fence after it is invisible to the thread
    // sanitizer.
    {
      const Frame probe = frame;
      if (probe.use_count() != 2) return;
    }
    // Serves the frames of the largest class its capacity covers.
    const std::size_t capacity = frame->capacity();
    if (capacity < kSmallestBuffer || capacity > class_size(kBufferClasses - 1)) return;
    std::size_t size_class = class_of(capacity);
    if (class_size(size_class) > capacity) --size_class;
    std::lock_guard lock(mutex_);  // guards kept_, kept_bytes_
    if (kept_bytes_ + capacity > kKeptBytes) return;
    kept_[size_class].push_back(std::const_pointer_cast<std::vector<std::byte>>(std::move(frame)));
    kept_bytes_ += capacity;
  }

 private:
  std::mutex mutex_;
  std::array<std::vector<Buffer>, kBufferClasses> kept_;
  std::size_t kept_bytes_ = 0;
};

// Never destroyed: a ring may be let go of on a thread that outlives the
// process's static objects.
FrameBuffers& frame_buffers() {
  static auto* buffers = new FrameBuffers;
  return *buffers;
}

// Whether an offer wakes the subscribers' writers at once, or leaves that
// to wake_subscribers().
enum class Wake { Now, Later };

std::vector<std::uint64_t> offer(SessionState& state, const Frame& frame, Wake wake) {
  std::vector<std::uint64_t> refused;
  for (auto& [id, viewer] : state.viewers) {
    auto sent = wake == Wake::Now ? viewer.sender.try_send(frame) : viewer.sender.try_send_deferred(frame);
    if (!sent) refused.push_back(id);
  }
  return refused;
}

// Builds the frame output_frame() gives, in a buffer of `buffers` when given.
Frame build_output_frame(FrameBuffers* buffers, std::uint64_t session_id, std::uint64_t seq,
                         std::span<const std::byte> chunk) {
  fmt::memory_buffer head;
  // Compiled: every chunk of every program passes here.
  fmt::format_to(std::back_inserter(head),
                 FMT_COMPILE(R"({{"protocol_version":{},"kind":"{}","payload":{{"session_id":{},"seq":{},"data_b64":")"),
                 PROTOCOL_VERSION, kinds::output, session_id, seq);
  constexpr std::string_view tail = R"("}})";
  const std::size_t b64_len = (chunk.size() + 2) / 3 * 4;
  const std::size_t body_len = head.size() + b64_len + tail.size();
  if (body_len > MAX_FRAME_LEN) return make_frame(output_envelope(session_id, seq, chunk));

  std::shared_ptr<std::vector<std::byte>> frame =
      buffers ? buffers->take(4 + body_len) : std::make_shared<std::vector<std::byte>>(4 + body_len);
  std::byte* out = frame->data();
  const auto len = static_cast<std::uint32_t>(body_len);
  out[0] = std::byte(len >> 24);
  out[1] = std::byte(len >> 16);
  out[2] = std::byte(len >> 8);
  out[3] = std::byte(len);
  out += 4;
  std::memcpy(out, head.data(), head.size());
  out += head.size();
  b64_encode_into(chunk, std::span(reinterpret_cast<char*>(out), b64_len));
  std::memcpy(out + b64_len, tail.data(), tail.size());
  return frame;
}

}  // namespace

Frame output_frame(std::uint64_t session_id, std::uint64_t seq, std::span<const std::byte> chunk) {
  return build_output_frame(nullptr, session_id, seq, chunk);
}

SessionState::SessionState(std::uint64_t id, std::size_t ring_capacity, std::string endpoint_label,
                           std::uint16_t r, std::uint16_t c)
    : session_id(id),
      endpoint(std::move(endpoint_label)),
      rows(r),
      cols(c),
      log(ring_capacity),
      controller_generation(std::make_shared<std::atomic<std::uint64_t>>(0)),
      delivered_seq(std::make_shared<std::atomic<std::uint64_t>>(0)),
      output_end(std::make_shared<OutputEnd>()) {}

void OutputEnd::raise() {
  {
    std::lock_guard lock(mutex_);  // guards ended_
    ended_ = true;
  }
  raised_.notify_all();
}

bool OutputEnd::wait_for(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);  // guards ended_
  return raised_.wait_for(lock, patience, [&] { return ended_; });
}

StateRef new_session_state(std::uint64_t session_id, std::size_t ring_capacity, std::string endpoint,
                           std::uint16_t rows, std::uint16_t cols) {
  return std::make_shared<LockedState>(std::string(kStatePoisoned), session_id, ring_capacity, std::move(endpoint),
                                       rows, cols);
}

OutputLog::~OutputLog() {
  for (OutputEntry& e : entries_) frame_buffers().give(std::move(e.frame));
}

std::vector<OutputEntry> OutputLog::replay_from(std::uint64_t from_seq) const {
  std::vector<OutputEntry> out;
  if (entries_.empty() || from_seq >= next_seq_) return out;
  std::uint64_t oldest = entries_.front().seq;
  std::size_t skip = from_seq > oldest ? static_cast<std::size_t>(from_seq - oldest) : 0;
  out.assign(entries_.begin() + static_cast<std::ptrdiff_t>(skip), entries_.end());
  return out;
}

OutputLog::Appended OutputLog::append(SessionState& state, std::span<const std::byte> chunk) {
  OutputLog& log = state.log;
  const std::uint64_t seq = log.next_seq_;
  if (seq == UINT64_MAX) platform::stop_thread("output sequence number overflow");
  log.next_seq_ = seq + 1;

  // The chunk's frame is built once: the ring, every queue and every later
  // replay share it. The frame the ring lets go of, long written as a rule,
  // lends its buffer.
  while (log.entries_.size() >= log.capacity_ && !log.entries_.empty()) {
    frame_buffers().give(std::move(log.entries_.front().frame));
    log.entries_.pop_front();
  }
  Frame frame = build_output_frame(&frame_buffers(), state.session_id, seq, chunk);
  if (log.capacity_ > 0) log.entries_.push_back(OutputEntry{seq, frame});

  if (!state.viewers.empty()) {
    auto refused = offer(state, frame, Wake::Later);
    if (!refused.empty()) {
      if (wedge_trace_enabled()) {
        auto total = wedge_counters().total_evicted.fetch_add(refused.size(), std::memory_order_relaxed) +
                     refused.size();
        diag("WEDGE_TRACE c1-EVICT: dropped {} viewer(s) at seq {}; total_evicted={} (drain_appends={})",
             refused.size(), seq, total, drain_appends());
      }
      evict_viewers(state, refused);
    }
  }

  const auto now = Clock::now();
  const std::uint64_t gen = state.controller_generation->load(std::memory_order_acquire);
  if (!state.controller) return {false, 0, seq};
  ControllerSlot& ctrl = *state.controller;
  auto sent = ctrl.sender.try_send_deferred(ControllerItem::output(std::move(frame), seq));
  if (sent) {
    ctrl.last_queued_at = now;
    if (wedge_trace_enabled()) note_controller_ok(wedge_counters());
    return {false, 0, seq};
  }
  if (sent.error() == platform::SendError::Closed) return {true, gen, seq};
  auto stall = now > ctrl.last_queued_at ? now - ctrl.last_queued_at : Clock::duration::zero();
  if (stall >= CONTROLLER_STALL) return {true, gen, seq};
  // Lost for the controller only; it stays in the ring for a later replay.
  if (wedge_trace_enabled()) note_controller_drop(wedge_counters());
  return {false, 0, seq};
}

std::function<void(std::span<const std::byte>)> output_sink(StateRef state) {
  std::uint64_t session_id = 0;
  std::shared_ptr<OutputEnd> end;
  {
    auto locked = state->lock();
    session_id = locked->session_id;
    end = locked->output_end;
  }
  // Goes with the sink's last copy: the reader lets go of the sink only once
  // it has handed on the last chunk.
  struct RaiseAtEnd {
    std::shared_ptr<OutputEnd> end;
    ~RaiseAtEnd() {
      if (end) end->raise();
    }
  };
  auto at_end = std::make_shared<RaiseAtEnd>(std::move(end));
  return [state = std::move(state), session_id, at_end = std::move(at_end)](std::span<const std::byte> chunk) {
    // This thread's lines wait for output_idle(), like the writers' wake-ups:
    // a line per chunk then costs no write of its own.
    hold_stderr_lines();
    OutputLog::Appended appended;
    if (wedge_trace_enabled()) {
      auto before = Clock::now();
      auto locked = state->lock();
      auto wait = micros_between(before, Clock::now());
      auto& c = wedge_counters();
      auto n = c.drain_appends.fetch_add(1, std::memory_order_relaxed) + 1;
      auto total = c.acquire_wait_total_us.fetch_add(wait, std::memory_order_relaxed) + wait;
      auto max = c.acquire_wait_max_us.load(std::memory_order_relaxed);
      while (wait > max && !c.acquire_wait_max_us.compare_exchange_weak(max, wait, std::memory_order_relaxed)) {
      }
      if (n % 2000 == 0) {
        diag("WEDGE_TRACE drain appends={} acquire_wait_total_us={} acquire_wait_max_us={}", n, total,
             c.acquire_wait_max_us.load(std::memory_order_relaxed));
      }
      appended = OutputLog::append(*locked, chunk);
    } else {
      auto locked = state->lock();
      appended = OutputLog::append(*locked, chunk);
    }
    // Written with the lock let go: standard error may be slow or full.
    wedge_trace("OutputLog::append: session={} seq={} len={} (PTY output reaching the ring)", session_id,
                appended.seq, chunk.size());
    // Detaching waits for the lock to be taken again: a controller attached in
    // between raised the generation and is left alone.
    if (appended.detach_requested) {
      auto locked = state->lock();
      drop_stalled_controller(*locked, appended.generation);
    }
  };
}

std::function<void()> output_idle(StateRef state) {
  return [state = std::move(state)] {
    // The lines first: as a rule a chunk's line is out before anyone is
    // woken to send the chunk.
    write_held_lines();
    auto locked = state->lock();
    wake_subscribers(*locked);
  };
}

void wake_subscribers(SessionState& state) {
  if (state.controller) state.controller->sender.wake_receiver();
  for (auto& [id, viewer] : state.viewers) viewer.sender.wake_receiver();
}

void drop_stalled_controller(SessionState& state, std::uint64_t generation) {
  if (state.controller_generation->load(std::memory_order_acquire) == generation) remove_controller(state);
}

void remove_controller(SessionState& state) {
  if (!state.controller) return;
  state.controller.reset();
  persist_driven_by(state);
}

std::optional<std::string> controller_by(const SessionState& state) {
  if (!state.controller) return std::nullopt;
  return state.controller->by;
}

bool is_controller(const SessionState& state, const ConnWriter* conn) {
  return state.controller && state.controller->writer.get() == conn;
}

std::uint64_t resume_point(const SessionState& state) {
  return state.delivered_seq->load(std::memory_order_acquire);
}

std::vector<std::uint64_t> offer_to_viewers(SessionState& state, const Frame& frame) {
  return offer(state, frame, Wake::Now);
}

void evict_viewers(SessionState& state, const std::vector<std::uint64_t>& ids) {
  if (ids.empty()) return;
  for (std::uint64_t id : ids) {
    auto it = state.viewers.find(id);
    if (it == state.viewers.end()) continue;
    it->second.evicted->store(true, std::memory_order_release);
    state.viewers.erase(it);  // closes its queue
  }
  persist_viewer_count(state);
}

void persist_driven_by(const SessionState& state) { mirror_driven_by(state.endpoint, controller_by(state)); }

void persist_viewer_count(const SessionState& state) {
  mirror_viewer_count(state.endpoint, static_cast<std::uint32_t>(state.viewers.size()));
}

}  // namespace orv::daemon
