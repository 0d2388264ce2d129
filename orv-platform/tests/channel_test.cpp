#include "orv-platform/channel.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orv::platform {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedRefusesWhenFullAndWhenTheReceiverIsGone) {
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_EQ(tx.try_send(3).error(), SendError::Full);
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_TRUE(tx.try_send(3));
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.try_send(4).error(), SendError::Closed);
}

// An item answered as taken before it reached the queue goes in past the
// bound, behind what waits, and keeps the sender; only a gone receiver
// refuses it.
TEST(Channel, AForcedItemGoesPastTheBoundButNotPastAGoneReceiver) {
  auto [tx, rx] = bounded_channel<int>(1);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.force_send(2));
  EXPECT_EQ(tx.try_send(3).error(), SendError::Full);
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(tx.try_send(3).error(), SendError::Full);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_TRUE(tx.try_send(3));
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.force_send(4).error(), SendError::Closed);
}

TEST(Channel, ReceiverDrainsThenSeesTheCloseOfTheLastSender) {
  auto [tx, rx] = unbounded_channel<std::string>();
  auto tx2 = tx;
  EXPECT_TRUE(tx.try_send("a"));
  EXPECT_TRUE(tx2.try_send("b"));
  tx.release();
  EXPECT_EQ(rx.recv_for(10ms).value(), "a");
  EXPECT_EQ(rx.try_recv().value(), "b");
  EXPECT_EQ(rx.recv_for(10ms).error(), RecvError::Timeout);
  tx2.release();
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.recv_for(10ms).error(), RecvError::Closed);
}

TEST(Channel, ItemsFromOneThreadKeepTheirOrder) {
  auto [tx, rx] = bounded_channel<int>(8);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 10000;) {
      if (tx.try_send(i)) ++i;
      else std::this_thread::yield();
    }
  });
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(rx.recv(), i);
  producer.join();
  EXPECT_EQ(rx.recv(), std::nullopt);
}

// Each item is queued while the receiver most likely waits for it, so only
// the sender's wake (or letting go of the sender) gets it there.
TEST(Channel, DeferredItemsReachAWaitingReceiverAtTheWakeOrTheRelease) {
  auto [tx, rx] = bounded_channel<int>(4);
  auto [ack_tx, ack_rx] = unbounded_channel<int>();
  std::thread receiver([rx = std::move(rx), ack_tx = std::move(ack_tx)]() mutable {
    while (auto item = rx.recv()) (void)ack_tx.try_send(*item);
  });
  for (int i = 0; i < 2000; ++i) {
    if (i % 2 == 0) {
      EXPECT_TRUE(tx.try_send_deferred(i));
      tx.wake_receiver();
    } else {
      auto other = tx;
      EXPECT_TRUE(other.try_send_deferred(i));
      other.release();
    }
    auto ack = ack_rx.recv_for(30s);
    if (!ack) {
      ADD_FAILURE() << "item " << i << " never reached the receiver";
      break;
    }
    EXPECT_EQ(*ack, i);
  }
  tx.release();
  receiver.join();
}

}  // namespace
}  // namespace orv::platform
