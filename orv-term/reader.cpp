#include "orv-term/reader.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "orv-platform/thread.hpp"

namespace orv::term {

namespace {

constexpr std::array<std::byte, 4> kCursorQuery = {std::byte{0x1B}, std::byte{0x5B}, std::byte{0x36},
                                                   std::byte{0x6E}};
constexpr std::array<std::byte, 6> kCursorReply = {std::byte{0x1B}, std::byte{0x5B}, std::byte{0x31},
                                                   std::byte{0x3B}, std::byte{0x31}, std::byte{0x52}};

struct ReaderShares {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<std::uint64_t>> cursor_replies;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_read;
};

// Cursor-position replies owed to the program. They go into the terminal's
// input without waiting, and only between two whole input writes: a program
// that asks while it reads no input (a large write of ours stuck in its full
// input) must not stop its output from being read. What cannot be written
// at once is tried again before the next read, and while no output comes.
// A reply the terminal takes only in part is left with the console writer
// as unfinished, so that whoever writes next (this reader, or the input
// writer) finishes it before anything else.
// Replies are best effort: a failed write is the program's loss, not a
// reason to stop reading its output. A writer whose holder failed is skipped.
class OwedReplies {
 public:
  void add(std::uint64_t n) { owed_ += n; }
  bool empty() const { return owed_ == 0 && !left_unfinished_; }

  void deliver(ConsoleWriter& writer) {
    if (empty()) return;
    if (writer.poisoned()) {
      owed_ = 0;
      left_unfinished_ = false;
      return;
    }
    writer.try_with([&](ConsoleInput& in) {
      bool wrote = false;
      // Gives whether all of `bytes` went in; what did not is left unfinished.
      auto put = [&](std::span<const std::byte> bytes) {
        auto n = in.out->write_now(bytes);
        if (!n) {
          // The terminal is failing: whatever is owed is given up. What
          // went before may still be on its way.
          wrote = true;
          owed_ = 0;
          in.unfinished.clear();
          return false;
        }
        if (*n == 0) return false;
        wrote = true;
        in.unfinished.assign(bytes.begin() + static_cast<std::ptrdiff_t>(*n), bytes.end());
        return *n == bytes.size();
      };
      bool room = in.unfinished.empty() || put(std::vector<std::byte>(in.unfinished));
      while (room && owed_ > 0) {
        room = put(kCursorReply);
        // A reply begun is no longer owed here: its rest is the writer's.
        if (room || !in.unfinished.empty()) --owed_;
      }
      left_unfinished_ = !in.unfinished.empty();
      if (wrote) (void)in.out->flush();
    });
  }

 private:
  std::uint64_t owed_ = 0;  // not begun
  bool left_unfinished_ = false;  // as last seen: the writer may have finished it since
};

// How often an owed reply is tried again while the program's output is
// quiet.
constexpr auto kReplyRetry = std::chrono::milliseconds(5);

void output_reader_loop(platform::ByteReader& output, ConsoleWriter& writer, const OutputSink& sink,
                        const OutputIdle& idle, const ReaderShares& shares) {
  std::vector<std::byte> buf(output_read_size);
  unsigned matched = 0;
  OwedReplies owed;
  std::size_t since_idle = 0;
  auto go_idle = [&] {
    if (idle && since_idle > 0) idle();
    since_idle = 0;
  };
  while (!shares.stop->load(std::memory_order_relaxed)) {
    // What is waiting is read at once; only a read that would wait hands on
    // first what was read so far, and tries again the replies still owed
    // while no output comes.
    auto n = [&]() -> platform::IoResult<std::size_t> {
      for (;;) {
        auto ready = output.read_now(buf);
        if (!ready) return std::unexpected(std::move(ready.error()));
        if (*ready) return **ready;
        go_idle();
        if (owed.empty() || shares.stop->load(std::memory_order_relaxed)) return output.read(buf);
        std::this_thread::sleep_for(kReplyRetry);
        owed.deliver(writer);
      }
    }();
    if (!n) {
      if (n.error().kind == platform::IoErrorKind::Interrupted) continue;
      break;
    }
    if (*n == 0) break;
    std::span<const std::byte> chunk(buf.data(), *n);
    if (std::uint64_t queries = count_cursor_queries(matched, chunk); queries > 0) {
      owed.add(queries);
      owed.deliver(writer);
      shares.cursor_replies->fetch_add(queries, std::memory_order_relaxed);
    }
    // Only now: as a rule the program has its answer before anyone sees the
    // query.
    sink(chunk);
    shares.bytes_read->fetch_add(*n, std::memory_order_relaxed);
    if (++since_idle >= output_idle_every) go_idle();
  }
  go_idle();
}

}  // namespace

ReaderHandle& ReaderHandle::operator=(ReaderHandle&& other) noexcept {
  if (this != &other) {
    if (thread.joinable()) thread.detach();
    stop = std::move(other.stop);
    cursor_replies = std::move(other.cursor_replies);
    bytes_read = std::move(other.bytes_read);
    thread = std::move(other.thread);
  }
  return *this;
}

ReaderHandle::~ReaderHandle() {
  if (thread.joinable()) thread.detach();
}

std::uint64_t count_cursor_queries(unsigned& matched, std::span<const std::byte> chunk) {
  const std::byte* p = chunk.data();
  const std::byte* const end = p + chunk.size();
  std::uint64_t count = 0;
  while (p != end) {
    // With nothing matched, every byte but ESC leaves the match at nothing:
    // jump to the next ESC instead of looking at each byte.
    if (matched == 0) {
      p = static_cast<const std::byte*>(std::memchr(p, 0x1B, static_cast<std::size_t>(end - p)));
      if (p == nullptr) break;
    }
    const std::byte c = *p++;
    if (c == kCursorQuery[matched]) {
      if (++matched == kCursorQuery.size()) {
        ++count;
        matched = 0;
      }
    } else {
      matched = c == kCursorQuery[0] ? 1 : 0;
    }
  }
  return count;
}

ReaderHandle spawn_output_reader(std::unique_ptr<platform::ByteReader> output,
                                 std::shared_ptr<ConsoleWriter> writer, OutputSink sink, OutputIdle idle) {
  ReaderHandle handle;
  handle.stop = std::make_shared<std::atomic<bool>>(false);
  handle.cursor_replies = std::make_shared<std::atomic<std::uint64_t>>(0);
  handle.bytes_read = std::make_shared<std::atomic<std::uint64_t>>(0);
  ReaderShares shares{handle.stop, handle.cursor_replies, handle.bytes_read};
  // std::function needs a copyable body, so the reader travels in a shared_ptr.
  std::shared_ptr<platform::ByteReader> reader = std::move(output);
  handle.thread = platform::spawn_thread(
      "pty output reader",
      [reader = std::move(reader), writer = std::move(writer), sink = std::move(sink), idle = std::move(idle),
       shares = std::move(shares)]() mutable {
        output_reader_loop(*reader, *writer, sink, idle, shares);
        // Let go of everything as soon as the output ends, not when the
        // thread object is destroyed.
        reader.reset();
        writer.reset();
        sink = nullptr;
        idle = nullptr;
      });
  return handle;
}

std::expected<ReaderHandle, PtyError> start_pty_reader(Pty& pty, OutputSink sink, OutputIdle idle) {
  auto output = pty.take_reader();
  if (!output) return std::unexpected(output.error());
  return spawn_output_reader(std::move(*output), pty.writer_handle(), std::move(sink), std::move(idle));
}

}  // namespace orv::term
