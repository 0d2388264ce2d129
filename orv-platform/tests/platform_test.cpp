/*
 * Exercises local sockets within one process, with listener and client on the same name, and then
 * the guards that confine a failure to one thread. The socket tests bind before they connect, and
 * use a second thread where one side would otherwise block the other.
 */
#include <atomic>
#include <span>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "orv-platform/local_socket.hpp"
#include "orv-platform/thread.hpp"

namespace orv::platform {
namespace {

std::string unique_name() {
  // The pid keeps parallel test runs apart, the counter the tests within one run.
  static std::atomic<int> n{0};
  return fmt::format("orv-platform-test-{}-{}.sock", ::getpid(), n++);
}

TEST(LocalSocket, RefusesUnsafeNames) {
  // The explicit length keeps the NUL inside the last name; built from the plain literal it would
  // end after "a".
  const std::string_view names[] = {"", ".", "..", "a/b", "/abs", std::string_view("a\0b", 3)};
  for (std::string_view name : names) {
    auto p = local_socket_path(name);
    ASSERT_FALSE(p) << name;
    EXPECT_EQ(p.error().kind, IoErrorKind::InvalidInput);
  }
  // 200 characters do not fit into sun_path, which holds 108 bytes on Linux.
  EXPECT_FALSE(local_socket_path(std::string(200, 'x')));
}

TEST(LocalSocket, PrivateFolder) {
  auto dir = private_runtime_dir();
  ASSERT_TRUE(dir);
  struct stat st {};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(LocalSocket, EchoBetweenHalves) {
  std::string name = unique_name();
  auto listener = LocalListener::bind(name);
  ASSERT_TRUE(listener) << listener.error().message;
  std::thread server([&] {
    auto conn = listener->accept();
    ASSERT_TRUE(conn);
    auto [rd, wr] = conn->split();
    std::byte buf[5];
    ASSERT_TRUE(read_exact(rd, buf));
    ASSERT_TRUE(wr.write_all(buf));
  });
  // The listener is bound already, so this may connect before the server thread reaches accept.
  auto client = LocalStream::connect(name);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->write_all(as_bytes("hello")));
  std::byte buf[5];
  ASSERT_TRUE(read_exact(*client, buf));
  EXPECT_EQ(as_chars(buf), "hello");
  server.join();
}

TEST(LocalSocket, SecondListenerOnLiveNameFailsAndStaleFileIsReplaced) {
  std::string name = unique_name();
  {
    auto first = LocalListener::bind(name);
    ASSERT_TRUE(first);
    auto second = LocalListener::bind(name);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, IoErrorKind::AddrInUse);
  }
  // Leave a dead socket file behind, as a crashed broker would.
  auto path = local_socket_path(name);
  // Bound but never listening: close does not unlink the socket file, so the name stays on disk
  // with nobody behind it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path->c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  EXPECT_TRUE(LocalListener::bind(name));
}

// More pieces than one system call takes, more bytes than the socket holds
// at once, empty pieces among them: the reader sees exactly the pieces
// joined.
TEST(LocalSocket, GatheredWriteArrivesJoined) {
  std::string name = unique_name();
  auto listener = LocalListener::bind(name);
  ASSERT_TRUE(listener);
  // Connecting before accept on the same thread works because the connection waits in the
  // listener's backlog.
  auto client = LocalStream::connect(name);
  ASSERT_TRUE(client);
  auto conn = listener->accept();
  ASSERT_TRUE(conn);
  auto [rd, wr] = conn->split();

  std::vector<std::vector<std::byte>> owned;
  std::vector<std::byte> expected;
  for (std::size_t i = 0; i < 3000; ++i) {
    // Every seventh piece is empty, the others have up to 4999 bytes: i = 1 gives 2654435761 %
    // 5000 = 761.
    std::size_t len = i % 7 == 0 ? 0 : (i * 2654435761u) % 5000;
    std::vector<std::byte> piece(len);
    // The content depends on both piece and position, so that swapped, lost or repeated stretches
    // show up in the comparison.
    for (std::size_t j = 0; j < len; ++j) piece[j] = std::byte((i + j * 31) & 0xFF);
    expected.insert(expected.end(), piece.begin(), piece.end());
    owned.push_back(std::move(piece));
  }
  // These are views into owned, which must stay unchanged until the write is done.
  std::vector<std::span<const std::byte>> pieces(owned.begin(), owned.end());

  std::vector<std::byte> got(expected.size());
  // Has to read while the write runs: once the socket's buffer is full, the writer waits for room.
  std::thread reader([&] { EXPECT_TRUE(read_exact(*client, got)); });
  ASSERT_TRUE(wr.write_all_gathered(pieces));
  reader.join();
  EXPECT_TRUE(got == expected);
}

TEST(LocalSocket, ShutdownReleasesABlockedReader) {
  std::string name = unique_name();
  auto listener = LocalListener::bind(name);
  ASSERT_TRUE(listener);
  auto client = LocalStream::connect(name);
  auto conn = listener->accept();
  ASSERT_TRUE(conn);
  auto [rd, wr] = conn->split();
  std::thread reader([&rd] {
    std::byte b[1];
    auto n = rd.read(b);
    EXPECT_TRUE(!n || *n == 0);
  });
  // Gives the reader time to block in read. Should it be later than that, it still finds the
  // socket shut down, so the test does not depend on the timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  wr.shutdown();
  reader.join();
}

TEST(ThreadGuard, StopsOnlyTheFailingThread) {
  std::string message;
  std::thread t([&] { message = run_guarded("t", [] { stop_thread("Spawned serializes"); }); });
  t.join();
  EXPECT_EQ(message, "Spawned serializes");
}

TEST(ThreadGuard, LockPoisonedByAFailedHolder) {
  Guarded<int> value("effect journal lock poisoned", 1);
  // run_guarded catches the stop on this same thread, after the lock was held and the value
  // changed to 2; that is what poisons it.
  run_guarded("holder", [&] {
    auto l = value.lock();
    *l = 2;
    stop_thread("holder failed");
  });
  EXPECT_TRUE(value.poisoned());
  // Locking a poisoned value stops the caller with the text given to the constructor.
  std::string later = run_guarded("later", [&] { (void)value.lock(); });
  EXPECT_EQ(later, "effect journal lock poisoned");
}

}  // namespace
}  // namespace orv::platform
