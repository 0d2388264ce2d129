// The output ring and the session state operations that need no connection.

#include <gtest/gtest.h>

#include "orv-daemon/broker/input.hpp"
#include "orv-daemon/protocol/msg.hpp"
#include "orv-daemon/broker/session.hpp"
#include "orv-daemon/broker/subscribe.hpp"
#include "orv-store/tests/test_support.hpp"

namespace orv::daemon {
namespace {

std::vector<std::byte> bytes_of(std::string_view s) {
  auto b = platform::as_bytes(s);
  return {b.begin(), b.end()};
}

TEST(OutputFrame, IsTheEncodedOutputEnvelope) {
  std::vector<std::byte> all(8192);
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

  EXPECT_EQ(state.log.replay_from(4998).size(), 2u);
  EXPECT_TRUE(state.log.replay_from(5000).empty());
  EXPECT_TRUE(state.log.replay_from(UINT64_MAX).empty());
}

TEST(OutputLog, AfterCapacityPlusOneChunksTheRingHoldsOneToCapacity) {
  SessionState state(1, RING_CAPACITY, "", 24, 80);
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
  std::vector<OutputEntry> held;
  for (int ring = 0; ring < 3; ++ring) {
    SessionState state(9, 2, "", 24, 80);
    std::uint64_t seq = 0;
    for (int round = 0; round < 3; ++round) {
      for (std::size_t len : lens) {
        OutputLog::append(state, std::span(all).first(len));
        auto kept = state.log.replay_from(0);
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(kept.back().seq, seq);
        EXPECT_EQ(*kept.back().frame, *output_frame(9, seq, std::span(all).first(len))) << ring << " " << seq;
        if (seq % 5 == 0) held.push_back(kept.back());
        ++seq;
      }
    }
  }
  for (const OutputEntry& e : held) {
    const std::size_t len = lens[e.seq % std::size(lens)];
    EXPECT_EQ(*e.frame, *output_frame(9, e.seq, std::span(all).first(len))) << e.seq;
  }
}

TEST(OutputLog, WithoutSubscribersNothingAsksForADetach) {
  SessionState state(1, 4, "", 24, 80);
  auto appended = OutputLog::append(state, bytes_of("z"));
  EXPECT_FALSE(appended.detach_requested);
  EXPECT_EQ(resume_point(state), 0u);
  EXPECT_EQ(controller_by(state), std::nullopt);
  EXPECT_FALSE(is_controller(state, nullptr));
}

TEST(ResumePoint, RisesToOnePastAndNeverFalls) {
  std::atomic<std::uint64_t> delivered{0};
  raise_delivered_seq(delivered, 9);
  EXPECT_EQ(delivered.load(), 10u);
  raise_delivered_seq(delivered, 3);
  EXPECT_EQ(delivered.load(), 10u);
  raise_delivered_seq(delivered, 10);
  EXPECT_EQ(delivered.load(), 11u);
}

TEST(InputQueueDepth, FromTheEnvironment) {
  const std::pair<std::optional<std::string>, std::size_t> cases[] = {
      {std::nullopt, 4096}, {"16", 16}, {"+16", 16}, {"0", 4096}, {"-1", 4096}, {" 16", 4096},
      {"16 ", 4096},        {"abc", 4096}, {"", 4096}, {"++16", 4096}, {"18446744073709551616", 4096},
      {"18446744073709551615", 18446744073709551615u},
  };
  for (const auto& [value, depth] : cases) {
    store::testing::ScopedEnv env("ORV_INPUT_QUEUE_DEPTH", value);
    EXPECT_EQ(input_queue_depth(), depth) << value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace orv::daemon
