/*
 * Checks the pipe pair made by duplex_pipe: bytes written at one end are read at the other, a full
 * pipe holds the writer back, and shutdown, a destroyed reader or a cancellation end operations in
 * their own ways. A Runtime's thread runs the io_context while the test thread blocks on futures,
 * so the two must stay separate. Capacities of 4 to 16 bytes make waiting easy to force.
 */
#include "orv-daemon/net/netpipe.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "orv-platform/thread.hpp"

namespace orv::daemon {
namespace {

using namespace std::chrono_literals;

std::vector<std::byte> bytes_of(std::string_view s) {
  auto b = platform::as_bytes(s);
  return {b.begin(), b.end()};
}

std::string text_of(const std::vector<std::byte>& b) { return std::string(platform::as_chars(b)); }

// One thread runs the handlers, so cancellation can be emitted there.
struct Runtime {
  // Declaration order matters: the work guard must exist before the thread calls run(), which
  // would otherwise find nothing to do and return at once.
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread{[this] { ioc.run(); }};
  ~Runtime() {
    work.reset();
    // Ends run() even with operations pending; the join then lets ioc be destroyed with no thread
    // inside it.
    ioc.stop();
    thread.join();
  }
};

PipeReadResult read(PipeReader& r, std::size_t max = 1 << 20) { return r.read_some(max, asio::use_future).get(); }

TEST(DuplexPipe, BytesCrossBothWaysAndEndAfterShutdown) {
  Runtime rt;
  auto [a, b] = duplex_pipe(rt.ioc.get_executor(), 16);
  ASSERT_TRUE(a.writer.write_all(bytes_of("to b"), asio::use_future).get());
  ASSERT_TRUE(b.writer.write_all(bytes_of("to a"), asio::use_future).get());
  EXPECT_EQ(text_of(read(b.reader).value()), "to b");
  EXPECT_EQ(text_of(read(a.reader).value()), "to a");

  ASSERT_TRUE(a.writer.write_all(bytes_of("last"), asio::use_future).get());
  a.writer.shutdown();
  a.writer.shutdown();
  // The limit of 2 splits "last" and leaves "st" in the pipe; the successful empty read after that
  // marks the end.
  EXPECT_EQ(text_of(read(b.reader, 2).value()), "la");
  EXPECT_EQ(text_of(read(b.reader).value()), "st");
  EXPECT_TRUE(read(b.reader).value().empty());
  auto late = a.writer.write_all(bytes_of("x"), asio::use_future).get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, platform::IoErrorKind::BrokenPipe);
  // An empty write completes at once.
  EXPECT_TRUE(b.writer.write_all({}, asio::use_future).get());
}

TEST(DuplexPipe, AWriterWaitsForRoom) {
  Runtime rt;
  auto [a, b] = duplex_pipe(rt.ioc.get_executor(), 8);
  // 19 bytes against room for 8: the write cannot finish until reads free space.
  auto pending = a.writer.write_all(bytes_of("0123456789abcdefXYZ"), asio::use_future);
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  std::string got;
  while (got.size() < 19) got += text_of(read(b.reader).value());
  EXPECT_EQ(got, "0123456789abcdefXYZ");
  EXPECT_TRUE(pending.get());
}

TEST(DuplexPipe, AReaderWaitsForBytes) {
  Runtime rt;
  auto [a, b] = duplex_pipe(rt.ioc.get_executor(), 8);
  auto pending = b.reader.read_some(8, asio::use_future);
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(a.writer.write_all(bytes_of("hi"), asio::use_future).get());
  EXPECT_EQ(text_of(pending.get().value()), "hi");
}

TEST(DuplexPipe, ADroppedReaderBreaksThePipe) {
  Runtime rt;
  auto [a, b] = duplex_pipe(rt.ioc.get_executor(), 4);
  // Ten of the 14 bytes find no room, so the write cannot complete before the reader goes.
  auto pending = a.writer.write_all(bytes_of("more than four"), asio::use_future);
  { PipeReader gone = std::move(b.reader); }
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "broken pipe");
}

TEST(DuplexPipe, ACancelledWriteKeepsWhatItHandedOver) {
  Runtime rt;
  auto [a, b] = duplex_pipe(rt.ioc.get_executor(), 4);
  asio::cancellation_signal signal;
  std::promise<PipeWriteResult> done;
  a.writer.write_all(bytes_of("abcdefgh"), asio::bind_cancellation_slot(signal.slot(), [&](PipeWriteResult r) {
                       done.set_value(std::move(r));
                     }));
  // Time for the write to fill the 4 bytes and wait; cancelled earlier, it might not have handed
  // over "abcd".
  std::this_thread::sleep_for(50ms);
  asio::post(rt.ioc, [&] { signal.emit(asio::cancellation_type::terminal); });
  auto r = done.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, platform::IoErrorKind::Interrupted);
  EXPECT_EQ(text_of(read(b.reader).value()), "abcd");
  // The pipe goes on.
  ASSERT_TRUE(a.writer.write_all(bytes_of("ij"), asio::use_future).get());
  EXPECT_EQ(text_of(read(b.reader).value()), "ij");
}

}  // namespace
}  // namespace orv::daemon
