// The output ring, its fan-out to subscribers' connections, and the session
// state operations that need no broker.

#include <algorithm>
#include <mutex>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "orv-daemon/broker/input.hpp"
#include "orv-daemon/protocol/msg.hpp"
#include "orv-daemon/broker/session.hpp"
#include "orv-daemon/broker/subscribe.hpp"
#include "orv-daemon/testing/broker_client.hpp"
#include "orv-store/tests/test_support.hpp"
#include "orv-term/reader.hpp"

namespace orv::daemon {
namespace {

// Copies the text into a vector of its own, so the result stays valid after `s` is gone.
std::vector<std::byte> bytes_of(std::string_view s) {
  auto b = platform::as_bytes(s);
  return {b.begin(), b.end()};
}

// Checks output_frame byte for byte against the general path, encode_frame over output_envelope,
// so a change to one of the two that alters the bytes fails here.
TEST(OutputFrame, IsTheEncodedOutputEnvelope) {
  std::vector<std::byte> all(8192);
  // 7 is odd, so any 256 bytes in a row hold every byte value once: i = 36 gives 255, and i = 37
  // gives 262, which wraps to 6.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = std::byte(i * 7 + 3);
  const std::pair<std::uint64_t, std::uint64_t> ids[] = {{1, 0}, {7, 12345}, {UINT64_MAX, UINT64_MAX - 1}};
  std::vector<std::size_t> lens = {4095, 4096, 4097, 8192};
  for (std::size_t len = 0; len <= 64; ++len) lens.push_back(len);
  for (std::size_t len : lens) {
    for (auto [sid, seq] : ids) {
      auto chunk = std::span(all).first(len);
      auto expected = encode_frame(output_envelope(sid, seq, chunk)).value();
      EXPECT_EQ(*output_frame(sid, seq, chunk), expected) << len << " " << sid << " " << seq;
    }
  }
}

// With 5000 chunks numbered from 0, the ring keeps the last RING_CAPACITY of them: 904 to 4999 is
// 4096 entries. Numbering goes on regardless of what is dropped.
TEST(OutputLog, NumbersChunksAndKeepsTheNewestCapacity) {
  SessionState state(3, RING_CAPACITY, "", 24, 80);
  auto chunk = bytes_of("x");
  for (int i = 0; i < 5000; ++i) OutputLog::append(state, chunk);
  EXPECT_EQ(state.log.next_seq(), 5000u);
  EXPECT_EQ(state.log.size(), RING_CAPACITY);

  auto all = state.log.replay_from(0);
  ASSERT_EQ(all.size(), RING_CAPACITY);
  EXPECT_EQ(all.front().seq, 904u);
  EXPECT_EQ(all.back().seq, 4999u);
  EXPECT_EQ(*all.front().frame, *output_frame(3, 904, chunk));

  // replay_from includes the number it is given, so 4998 yields chunks 4998 and 4999. 5000 is the
  // next number to be given out, and from there on the replay is empty rather than an error.
  EXPECT_EQ(state.log.replay_from(4998).size(), 2u);
  EXPECT_TRUE(state.log.replay_from(5000).empty());
  EXPECT_TRUE(state.log.replay_from(UINT64_MAX).empty());
}

TEST(OutputLog, AfterCapacityPlusOneChunksTheRingHoldsOneToCapacity) {
  SessionState state(1, RING_CAPACITY, "", 24, 80);
  // The bound is inclusive: this appends one chunk more than fits, numbered 0 to RING_CAPACITY,
  // and only chunk 0 drops out.
  for (std::size_t i = 0; i <= RING_CAPACITY; ++i) OutputLog::append(state, bytes_of("y"));
  auto all = state.log.replay_from(0);
  EXPECT_EQ(all.front().seq, 1u);
  EXPECT_EQ(all.back().seq, RING_CAPACITY);
  EXPECT_EQ(state.log.next_seq(), RING_CAPACITY + 1);
}

// Rings build their frames in the buffers of frames that rings let go of,
// never in one that is still held elsewhere (a queue, a writer, a replay).
TEST(OutputLog, FramesInReusedBuffersAreRightAndHeldFramesKeepTheirBytes) {
  std::vector<std::byte> all(8192);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = std::byte(i * 13 + 5);
  // Small and large chunks in turn, so that a kept buffer is sometimes too
  // small for the next frame.
  const std::size_t lens[] = {1, 4095, 8192, 17, 3000, 8192, 2, 4096, 64};
  // Lives outside the loop over the rings, so the frames kept here outlast the ring that made them
  // and are still held while later rings build theirs.
  std::vector<OutputEntry> held;
  for (int ring = 0; ring < 3; ++ring) {
    // A ring of two lets go of a frame at nearly every append, which gives buffers a chance to be
    // reused from the third chunk on.
    SessionState state(9, 2, "", 24, 80);
    std::uint64_t seq = 0;
    for (int round = 0; round < 3; ++round) {
      for (std::size_t len : lens) {
        OutputLog::append(state, std::span(all).first(len));
        auto kept = state.log.replay_from(0);
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(kept.back().seq, seq);
        EXPECT_EQ(*kept.back().frame, *output_frame(9, seq, std::span(all).first(len))) << ring << " " << seq;
        // Each ring numbers its 27 chunks from 0, so this holds 0, 5, 10, 15, 20 and 25 of each
        // ring.
        if (seq % 5 == 0) held.push_back(kept.back());
        ++seq;
      }
    }
  }
  for (const OutputEntry& e : held) {
    // The number alone gives the length back, since it restarts with each ring and rises by one
    // per length: chunk 25 has index 25 % 9 = 7, a length of 4096.
    const std::size_t len = lens[e.seq % std::size(lens)];
    EXPECT_EQ(*e.frame, *output_frame(9, e.seq, std::span(all).first(len))) << e.seq;
  }
}

// One subscriber's end of a connection: reads every frame on a thread of
// its own and keeps the output's sequence numbers and bytes.
class Subscriber {
 public:
  // Connects and accepts in turn on the calling thread, so with one Subscriber built at a time the
  // accepted stream is the other end of this client. The reading thread starts last, once the
  // members it uses are set.
  Subscriber(platform::LocalListener& listener, const std::string& name) {
    client_.emplace(platform::LocalStream::connect(name).value());
    auto served = listener.accept().value();
    conn_ = std::make_shared<ConnWriter>(served.split().second);
    thread_ = std::thread([this] {
      // Ends when no further frame can be read, which is how the destructor's shutdown stops the
      // thread.
      while (auto env = read_envelope_frame(*client_)) {
        std::lock_guard lock(mutex_);
        if (env->kind != kinds::output) {
          other_kinds_.push_back(env->kind);
          continue;
        }
        // Number and text are added under one lock, so a reader that sees a chunk counted also
        // finds its bytes in text().
        seqs_.push_back(testing::decode_or_fail<OutputEvent>(*env).seq);
        text_ += testing::output_text(*env);
      }
    });
  }
  ~Subscriber() {
    // Must come before the join: the thread is normally blocked reading, and the join would wait
    // for it forever.
    client_->shutdown();
    thread_.join();
  }

  const ConnWriterRef& conn() const { return conn_; }
  std::size_t chunks() {
    std::lock_guard lock(mutex_);
    return seqs_.size();
  }
  // Returns a copy made under the lock, as the thread may still be adding to the vector.
  std::vector<std::uint64_t> seqs() {
    std::lock_guard lock(mutex_);
    return seqs_;
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::vector<std::string> other_kinds() {
    std::lock_guard lock(mutex_);
    return other_kinds_;
  }

 private:
  std::optional<platform::LocalStream> client_;
  ConnWriterRef conn_;
  std::mutex mutex_;
  std::vector<std::uint64_t> seqs_;
  std::string text_;
  std::vector<std::string> other_kinds_;
  std::thread thread_;
};

// The output reader hands chunks on in runs and wakes the subscribers'
// writers once a run: every chunk still reaches the controller and each
// viewer once and in order. Each run is read by all before the next, so no
// viewer's queue can run over however slowly its writer is scheduled.
TEST(FanOut, EveryChunkReachesTheControllerAndEachViewerInOrder) {
  const std::string name = testing::unique_pipe_name();
  auto listener = platform::LocalListener::bind(name).value();
  std::vector<std::unique_ptr<Subscriber>> subs;
  // Subscriber 0 becomes the controller, 1 to 3 the viewers.
  for (int i = 0; i < 4; ++i) subs.push_back(std::make_unique<Subscriber>(listener, name));

  StateRef state = new_session_state(7, RING_CAPACITY, "", 24, 80);
  {
    // The controller and the viewers are all attached before the first chunk is sent, so each
    // expects the numbers from 0.
    auto locked = state->lock();
    auto writer = start_subscriber_writer();
    ASSERT_TRUE(writer);
    attach_controller(*locked, subs[0]->conn(), std::nullopt, 0, *writer);
    for (std::size_t i = 1; i < subs.size(); ++i) {
      auto viewer_writer = start_subscriber_writer();
      ASSERT_TRUE(viewer_writer);
      ASSERT_EQ(
          attach_subscriber(*locked, subs[i]->conn(), 0, AttachIntent::Viewer, std::nullopt, *viewer_writer, nullptr),
          SubscribeOutcome::viewer());
    }
  }
  // The test plays the output reader: `sink` takes each chunk, and `idle` marks the end of a run.
  auto sink = output_sink(state);
  auto idle = output_idle(state);

  std::string expected;
  std::size_t sent = 0;
  // Runs as long as the reader's, shorter, and longer than the viewers'
  // queue when added up.
  const std::size_t runs[] = {term::output_idle_every, 1, term::output_idle_every - 1, term::output_idle_every,
                              term::output_idle_every, 7, term::output_idle_every, term::output_idle_every,
                              term::output_idle_every, term::output_idle_every, 2};
  for (std::size_t run : runs) {
    for (std::size_t i = 0; i < run; ++i, ++sent) {
      // Lengths are spread over 1 to 8192: chunk 0 has 1 byte, and chunk 1 has 2654435761 % 8192 +
      // 1 = 6578.
      std::string chunk((sent * 2654435761u) % 8192 + 1, '\0');
      // The alphabet starts one letter further on in each chunk, so chunks joined in the wrong
      // order show in the text as well as in the numbers.
      for (std::size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<char>('a' + (sent + j) % 26);
      sink(platform::as_bytes(chunk));
      expected += chunk;
    }
    // Called once after the whole run and before the wait; the wait below relies on the writers
    // having been woken for chunks already queued.
    idle();
    ASSERT_TRUE(testing::eventually([&] {
      return std::all_of(subs.begin(), subs.end(), [&](auto& s) { return s->chunks() == sent; });
    })) << "after " << sent << " chunks";
  }
  // Guards the test itself: were the viewers' queue as long as all the runs together, nothing here
  // would show that it is emptied and used again.
  ASSERT_GT(sent, VIEWER_QUEUE);

  std::vector<std::uint64_t> all(sent);
  std::iota(all.begin(), all.end(), 0);
  for (std::size_t i = 0; i < subs.size(); ++i) {
    EXPECT_EQ(subs[i]->seqs(), all) << i;
    EXPECT_TRUE(subs[i]->text() == expected) << i;
    // Each viewer is told the size once on attaching; the controller gets output only.
    const std::vector<std::string> others =
        i == 0 ? std::vector<std::string>{} : std::vector<std::string>{std::string(kinds::size)};
    EXPECT_EQ(subs[i]->other_kinds(), others) << i;
  }
  {
    // The subscribers are detached under the state's lock while their connections still exist,
    // since `subs` lives to the end of the test.
    auto locked = state->lock();
    remove_controller(*locked);
    locked->viewers.clear();
  }
}

TEST(OutputLog, WithoutSubscribersNothingAsksForADetach) {
  SessionState state(1, 4, "", 24, 80);
  auto appended = OutputLog::append(state, bytes_of("z"));
  EXPECT_FALSE(appended.detach_requested);
  // The resume point follows what was delivered, not what was appended: chunk 0 is in the ring,
  // yet the point stays at 0.
  EXPECT_EQ(resume_point(state), 0u);
  EXPECT_EQ(controller_by(state), std::nullopt);
  // An empty controller slot does not match a null connection.
  EXPECT_FALSE(is_controller(state, nullptr));
}

// The argument is the number of a delivered chunk and the stored value is the one after it: 9
// stores 10, a late 3 would store 4 and is ignored, and 10 stores 11.
TEST(ResumePoint, RisesToOnePastAndNeverFalls) {
  std::atomic<std::uint64_t> delivered{0};
  raise_delivered_seq(delivered, 9);
  EXPECT_EQ(delivered.load(), 10u);
  raise_delivered_seq(delivered, 3);
  EXPECT_EQ(delivered.load(), 10u);
  raise_delivered_seq(delivered, 10);
  EXPECT_EQ(delivered.load(), 11u);
}

// Whatever is not wholly a positive number falls back to 4096: zero, a minus sign, spaces, a
// second plus, or 2^64, which overflows. One leading plus is accepted, and 2^64 - 1 is taken as it
// is, without an upper cap.
TEST(InputQueueDepth, FromTheEnvironment) {
  const std::pair<std::optional<std::string>, std::size_t> cases[] = {
      {std::nullopt, 4096}, {"16", 16}, {"+16", 16}, {"0", 4096}, {"-1", 4096}, {" 16", 4096},
      {"16 ", 4096},        {"abc", 4096}, {"", 4096}, {"++16", 4096}, {"18446744073709551616", 4096},
      {"18446744073709551615", 18446744073709551615u},
  };
  for (const auto& [value, depth] : cases) {
    // Set anew for each case, which works only because input_queue_depth reads the environment at
    // every call instead of remembering its first answer.
    store::testing::ScopedEnv env("ORV_INPUT_QUEUE_DEPTH", value);
    EXPECT_EQ(input_queue_depth(), depth) << value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace orv::daemon
