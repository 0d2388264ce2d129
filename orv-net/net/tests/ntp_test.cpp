/*
 * Checks how pairing gets its time, from plain arithmetic up to the cached clock. Pure functions
 * split seconds into steps, apply an offset and read SNTP packets; queries then run against a
 * small UDP server on a loopback thread; last, the clock is driven by a harness whose time moves
 * by hand. ORV_NTP_SERVER and the SNTP switch hold for the whole process, so a test that changes
 * one puts it back before it ends.
 */
#include "orv-net/net/pairing/ntp.hpp"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "orv-platform/datagram.hpp"
#include "orv-net/net/tests/test_bytes.hpp"
#include "orv-store/tests/test_support.hpp"

namespace orv::net::pairing {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Pure parts

TEST(CeremonyStep, SecondsSplitIntoThirtySecondSteps) {
  // The pair is the step and the seconds already spent in it: 59 = 1 * 30 + 29, while 60 opens
  // step 2 at 0.
  EXPECT_EQ(totp_step(59), (TotpStep{1, 29}));
  EXPECT_EQ(totp_step(60), (TotpStep{2, 0}));
  EXPECT_EQ(totp_step(0), (TotpStep{0, 0}));
}

TEST(CeremonyStep, CorrectionSaturatesAtBothEnds) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // The result is held at the ends of the unsigned range instead of wrapping: 50 - 100 gives 0,
  // and kMax - 1 + 5 gives kMax.
  EXPECT_EQ(corrected_second(50, -100), 0u);
  EXPECT_EQ(corrected_second(0, 42), 42u);
  EXPECT_EQ(corrected_second(1000, -42), 958u);
  EXPECT_EQ(corrected_second(kMax - 1, 5), kMax);
  // The magnitude of kMin is 2^63, which a signed 64-bit value cannot hold, so a plain negation of
  // the offset would overflow. The expected value is therefore computed unsigned.
  EXPECT_EQ(corrected_second(kMax, kMin), kMax - (std::uint64_t{1} << 63));
  EXPECT_EQ(corrected_second(5, kMin), 0u);
}

TEST(Sntp, RequestIsAVersion4ClientMessage) {
  auto req = sntp_request();
  // 0x23 is 00 100 011 in bits: no leap warning, version 4, mode 3 for a client. The 94 zero
  // digits are the other 47 bytes of the 48-byte packet.
  EXPECT_EQ(testing::hex(req), "23" + std::string(94, '0'));
}

// Puts the seconds into bytes 40 to 43. The buffer starts with at least 44 bytes so that this copy
// fits, and is cut to len only afterwards; a len of 43 thus loses the last byte of the seconds.
Bytes reply_with_seconds(std::uint32_t ntp_seconds, std::size_t len = kSntpPacketLen) {
  Bytes b(std::max<std::size_t>(len, 44));
  auto be = u32_be(ntp_seconds);
  std::copy(be.begin(), be.end(), b.begin() + 40);
  b.resize(len);
  return b;
}

TEST(Sntp, ReplyIsReadFromTheTransmitSeconds) {
  const std::uint32_t t = static_cast<std::uint32_t>(kNtpToUnix + 1'700'000'000);
  // The seconds end at byte 43, so 44 bytes are enough and the rest of the packet may be missing.
  for (std::size_t len : {44u, 47u, 48u}) EXPECT_EQ(parse_sntp_reply(reply_with_seconds(t, len)), 1'700'000'000u);
  EXPECT_FALSE(parse_sntp_reply(reply_with_seconds(t, 43)));
  EXPECT_FALSE(parse_sntp_reply(reply_with_seconds(0)));
  // One second before 1970 is refused, while 1970 itself gives the value 0, which is not the same
  // as no value.
  EXPECT_FALSE(parse_sntp_reply(reply_with_seconds(static_cast<std::uint32_t>(kNtpToUnix - 1))));
  EXPECT_EQ(parse_sntp_reply(reply_with_seconds(static_cast<std::uint32_t>(kNtpToUnix))), 0u);
}

TEST(Sntp, ServerListFromTheEnvironmentValue) {
  using List = std::vector<std::string>;
  EXPECT_EQ(ntp_servers(std::nullopt), (List{"0.pool.ntp.org:123", "1.pool.ntp.org:123"}));
  // No list at all means that no server is asked. Only the exact word does this: other case or a
  // leading space makes the text a server name like any other.
  EXPECT_EQ(ntp_servers("off"), std::nullopt);
  EXPECT_EQ(ntp_servers("OFF"), (List{"OFF"}));
  EXPECT_EQ(ntp_servers(" off"), (List{" off"}));
  EXPECT_EQ(ntp_servers("127.0.0.1:1234"), (List{"127.0.0.1:1234"}));
}

// ---------------------------------------------------------------------------
// Against a fake server on the loopback interface

// Answers each request with what `reply` makes of it (nothing: no answer),
// and counts the requests.
class FakeSntpServer {
 public:
  using Reply = std::function<std::optional<Bytes>(ByteView request)>;

  // Port 0 lets the system choose a free port, so address() is known only after the bind. The
  // thread starts last, when the socket and the address are in place.
  explicit FakeSntpServer(Reply reply) : reply_(std::move(reply)) {
    auto sock = platform::DatagramSocket::bind("127.0.0.1:0");
    EXPECT_TRUE(sock);
    socket_.emplace(std::move(*sock));
    // The short read limit brings serve() back to stop_ about every 50 ms; without it the join in
    // the destructor could wait forever on an idle socket.
    EXPECT_TRUE(socket_->set_read_timeout(50ms));
    address_ = socket_->local_addr()->to_string();
    thread_ = std::thread([this] { serve(); });
  }
  // The flag must be set before the join, since it is what ends the loop in serve().
  ~FakeSntpServer() {
    stop_ = true;
    thread_.join();
  }

  const std::string& address() const { return address_; }
  int requests() const { return requests_.load(); }
  bool last_request_was_sntp() const { return last_ok_.load(); }

 private:
  void serve() {
    while (!stop_) {
      std::array<std::byte, 512> buf{};
      auto got = socket_->recv_from(buf);
      if (!got) continue;  // the read limit passed; look at stop_ again
      ByteView request = ByteView(buf).first(got->first);
      // Both records are written before the answer is sent, so a client that has its answer can
      // check them at once.
      last_ok_ = request.size() == kSntpPacketLen && request[0] == std::byte{0x23};
      ++requests_;
      // reply_ runs on the server thread, not on the test's own.
      if (auto answer = reply_(request)) (void)socket_->send_to(*answer, got->second);
    }
  }

  Reply reply_;
  std::optional<platform::DatagramSocket> socket_;
  std::string address_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<bool> last_ok_{false};
  std::thread thread_;
};

// Reads the system clock when the request arrives, not when the server is set up. The sum is
// signed 64-bit, so a negative secs works too, and is narrowed to the packet's 32 bits at the end.
FakeSntpServer::Reply ahead_by(std::int64_t secs) {
  return [secs](ByteView) -> std::optional<Bytes> {
    auto t = static_cast<std::int64_t>(unix_now_secs()) + secs + static_cast<std::int64_t>(kNtpToUnix);
    return reply_with_seconds(static_cast<std::uint32_t>(t));
  };
}

// The request is still counted, but the client runs into its read limit.
FakeSntpServer::Reply silent() {
  return [](ByteView) -> std::optional<Bytes> { return std::nullopt; };
}

// ORV_NTP_SERVER for one test, put back afterwards.
class ServerEnv : public store::testing::ScopedEnv {
 public:
  explicit ServerEnv(std::string value) : ScopedEnv("ORV_NTP_SERVER", std::move(value)) {}
};

TEST(SntpLoopback, QueryGivesTheServersUnixSecond) {
  FakeSntpServer server([](ByteView) -> std::optional<Bytes> {
    return reply_with_seconds(static_cast<std::uint32_t>(kNtpToUnix + 1'234'567'890));
  });
  EXPECT_EQ(sntp_query(server.address(), kSntpTimeout), 1'234'567'890u);
  EXPECT_EQ(server.requests(), 1);
  EXPECT_TRUE(server.last_request_was_sntp());
}

TEST(SntpLoopback, ShortOrPre1970RepliesGiveNothing) {
  // Cut one byte short of the seconds' end; at 44 bytes the same reply would read as second 5.
  FakeSntpServer short_reply([](ByteView) -> std::optional<Bytes> {
    return reply_with_seconds(static_cast<std::uint32_t>(kNtpToUnix + 5), 43);
  });
  EXPECT_FALSE(sntp_query(short_reply.address(), kSntpTimeout));
  FakeSntpServer zero([](ByteView) -> std::optional<Bytes> { return reply_with_seconds(0); });
  EXPECT_FALSE(sntp_query(zero.address(), kSntpTimeout));
}

TEST(SntpLoopback, UnresolvableServerGivesNothing) {
  // At this level OFF is no switch but a server text without a port.
  EXPECT_FALSE(sntp_query("OFF", kSntpTimeout));
  EXPECT_FALSE(sntp_query("127.0.0.1:notaport", kSntpTimeout));
}

TEST(SntpLoopback, OffsetIsServerTimeLessLocalTime) {
  FakeSntpServer server(ahead_by(42));
  // The server comes first because its port is known only once it is bound.
  ServerEnv env(server.address());
  auto offset = ntp_offset();
  ASSERT_TRUE(offset);
  // The server reads its clock before ours, so ours can only be later: by
  // less than a second, or a few on a busy machine.
  EXPECT_TRUE(*offset <= 42 && *offset >= 37) << *offset;
}

TEST(SntpLoopback, FirstServerThatAnswersEndsTheSearch) {
  FakeSntpServer short_reply([](ByteView) -> std::optional<Bytes> {
    return reply_with_seconds(static_cast<std::uint32_t>(kNtpToUnix + 5), 43);
  });
  FakeSntpServer ahead(ahead_by(1000));
  FakeSntpServer never_asked(ahead_by(5));
  // Servers are asked in list order: the first answers with an unusable packet, the second gives
  // the offset, the third must see no request.
  auto offset = ntp_offset_from({short_reply.address(), ahead.address(), never_asked.address()});
  ASSERT_TRUE(offset);
  EXPECT_TRUE(*offset <= 1000 && *offset >= 995) << *offset;
  EXPECT_EQ(short_reply.requests(), 1);
  EXPECT_EQ(ahead.requests(), 1);
  EXPECT_EQ(never_asked.requests(), 0);
  // When no server gives a usable answer the result is empty, not an offset of 0. This asks
  // short_reply again, so it has to follow the count check above.
  EXPECT_FALSE(ntp_offset_from({short_reply.address()}));
}

TEST(SntpLoopback, OffSendsNothing) {
  FakeSntpServer server(ahead_by(42));
  ServerEnv env("off");
  EXPECT_EQ(ntp_offset(), std::nullopt);
  // Anything sent would already wait in the loopback queue; a query of our
  // own proves the server was reading.
  EXPECT_TRUE(sntp_query(server.address(), kSntpTimeout));
  EXPECT_EQ(server.requests(), 1);
}

TEST(SntpLoopback, SwitchOffSendsNothing) {
  FakeSntpServer server(ahead_by(42));
  // The variable names a live server, so only the switch can keep the request from going out.
  ServerEnv env(server.address());
  set_sntp_enabled(false);
  // The result is kept and checked later, so that the switch is on again before any check runs.
  auto offset = ntp_offset();
  set_sntp_enabled(true);
  EXPECT_EQ(offset, std::nullopt);
  EXPECT_TRUE(sntp_query(server.address(), kSntpTimeout));
  EXPECT_EQ(server.requests(), 1);
}

// ---------------------------------------------------------------------------
// The clock

struct ClockHarness {
  // Time stands still unless a test adds to it, so the age of a cached offset is exact to the
  // second.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 10'000h;
  std::uint64_t unix_now = 1'700'000'000;
  std::vector<std::string> lines;

  // The callbacks hold a pointer to this harness and read its fields at each call. The harness
  // must therefore outlive the clock and stay where it is, which is why tests declare it first.
  CeremonyClock::Sources sources(std::function<std::optional<std::int64_t>()> offset) {
    return CeremonyClock::Sources{
        .offset = std::move(offset),
        .monotonic = [this] { return now; },
        .unix_now = [this] { return unix_now; },
        .diagnostic = [this](std::string_view line) { lines.emplace_back(line); },
    };
  }
};

TEST(CeremonyClockTest, ServerAheadCorrectsTheClockAndSaysSoOncePerRefresh) {
  ClockHarness h;
  int asked = 0;
  CeremonyClock clock(h.sources([&] {
    ++asked;
    return std::optional<std::int64_t>(42);
  }));
  EXPECT_EQ(clock.now(), h.unix_now + 42);
  EXPECT_EQ(h.lines, std::vector<std::string>{
                         "NTP_TOTP_OFFSET: ceremony clock corrected by 42s (system clock skewed; OS clock untouched)"});
  // At 899 s the stored offset still stands; the further second makes 900, and the next read asks
  // the source again. The line is then written once more, although the offset is still 42.
  h.now += 899s;
  EXPECT_EQ(clock.offset(), 42);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(h.lines.size(), 1u);
  h.now += 1s;
  EXPECT_EQ(clock.offset(), 42);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(h.lines.size(), 2u);
}

TEST(CeremonyClockTest, NegativeOffsetIsWrittenWithItsSign) {
  ClockHarness h;
  // 50 - 100 lies below zero, so the corrected time is held at 0 while the line still reports the
  // full -100.
  h.unix_now = 50;
  CeremonyClock clock(h.sources([] { return std::optional<std::int64_t>(-100); }));
  EXPECT_EQ(clock.now(), 0u);
  EXPECT_EQ(h.lines.at(0), ntp_offset_line(-100));
  EXPECT_NE(h.lines.at(0).find("by -100s"), std::string::npos);
}

TEST(CeremonyClockTest, FailedOrZeroRefreshStandsAsZeroSilently) {
  for (std::optional<std::int64_t> answer : {std::optional<std::int64_t>(), std::optional<std::int64_t>(0)}) {
    ClockHarness h;
    int asked = 0;
    CeremonyClock clock(h.sources([&] {
      ++asked;
      return answer;
    }));
    EXPECT_EQ(clock.now(), h.unix_now);
    // Still within the 900 s lifetime: a failed answer is kept like a good one and not retried at
    // the next read.
    h.now += 600s;
    EXPECT_EQ(clock.offset(), 0);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(h.lines.empty());
  }
}

TEST(CeremonyClockTest, SilentServerFallsBackToTheSystemClockForTheWholeLifetime) {
  FakeSntpServer server(silent());
  ServerEnv env(server.address());
  ClockHarness h;
  // The real query is combined with the harness time, which does not move here, so the stored
  // failure cannot expire between the two reads.
  auto sources = h.sources(ntp_offset);
  CeremonyClock clock(sources);
  EXPECT_EQ(clock.now(), h.unix_now);  // after the 1.5-second read limit
  EXPECT_EQ(clock.now(), h.unix_now);
  // A second request would mean that the failure was not kept and that each read paid the wait
  // again.
  EXPECT_EQ(server.requests(), 1);
  EXPECT_TRUE(h.lines.empty());
}

TEST(CeremonyClockTest, ProcessClockWithOffIsTheSystemClock) {
  ServerEnv env("off");
  std::uint64_t before = unix_now_secs();
  std::uint64_t now = ceremony_now();
  std::uint64_t after = unix_now_secs();
  EXPECT_EQ(ceremony_clock_offset(), 0);
  // The system second may turn over between the reads, so the result is bracketed and not compared
  // for equality.
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace orv::net::pairing
