/*
 * Keeps a corrected clock for pairing by asking SNTP servers how far the system clock is off and
 * adding that difference to each reading. CeremonyClock::now() takes the local second and
 * offset(), which serves a cached value or refreshes it through ntp_offset(); that checks the
 * switch and the environment, then tries the servers in turn. Query failures collapse to an empty
 * optional, and the clock treats that as an offset of 0. The cache is guarded by a mutex, the
 * switch is a separate atomic.
 */
#include "orv-net/net/pairing/ntp.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "orv-platform/datagram.hpp"

namespace orv::net::pairing {
namespace {

// Relaxed access is enough, as no other data is published through this flag.
std::atomic<bool> g_sntp_enabled{true};

// The text and its line feed go out in one fwrite call rather than two, then are flushed.
void write_stderr_line(std::string_view line) {
  std::string text = fmt::format("{}\n", line);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::optional<std::string> read_server_env() {
  const char* v = std::getenv(std::string(kNtpServerEnv).c_str());
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  if (!is_valid_utf8(text_bytes(value))) return std::nullopt;
  return value;
}

}  // namespace

// Second 95 gives step 3 and 5 seconds into it.
TotpStep totp_step(std::uint64_t s) { return TotpStep{s / kTotpStepSecs, s % kTotpStepSecs}; }

std::uint64_t unix_now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Without the clamp a time before 1970 would turn into a huge unsigned value.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Saturates instead of wrapping: local 100 with offset -130 gives 0, with offset -30 gives 70. The
// upper test subtracts from the maximum because local + up could itself overflow.
std::uint64_t corrected_second(std::uint64_t local, std::int64_t offset) {
  if (offset >= 0) {
    auto up = static_cast<std::uint64_t>(offset);
    return local > std::numeric_limits<std::uint64_t>::max() - up ? std::numeric_limits<std::uint64_t>::max()
                                                                   : local + up;
  }
  // -(offset + 1) + 1 avoids negating the smallest value.
  std::uint64_t down = static_cast<std::uint64_t>(-(offset + 1)) + 1;
  return local < down ? 0 : local - down;
}

// ---------------------------------------------------------------------------
// SNTP

std::array<std::byte, kSntpPacketLen> sntp_request() {
  std::array<std::byte, kSntpPacketLen> req{};
  req[0] = std::byte{0x23};
  return req;
}

std::optional<std::uint64_t> parse_sntp_reply(ByteView reply) {
  // The four seconds bytes start at 40, so 44 is the least length that holds them.
  if (reply.size() < 44) return std::nullopt;
  std::uint64_t t = read_u32_be(reply.subspan(40).first<4>());
  if (t < kNtpToUnix) return std::nullopt;
  // An NTP second of 2'208'988'900 becomes Unix second 100; the test above keeps this from
  // wrapping.
  return t - kNtpToUnix;
}

std::optional<std::uint64_t> sntp_query(std::string_view server, std::chrono::milliseconds timeout) {
  auto sock = platform::DatagramSocket::bind("0.0.0.0:0");
  if (!sock) return std::nullopt;
  if (!sock->set_read_timeout(timeout) || !sock->set_write_timeout(timeout)) return std::nullopt;
  auto to = platform::resolve_datagram_addr(server);
  if (!to) return std::nullopt;
  if (!sock->send_to(sntp_request(), *to)) return std::nullopt;
  std::array<std::byte, kSntpPacketLen> reply{};
  auto n = sock->recv(reply);
  if (!n) return std::nullopt;
  // Only the bytes received are passed on, so a 20-byte datagram fails the length check instead of
  // being padded by the zeroed buffer.
  return parse_sntp_reply(ByteView(reply).first(*n));
}

// An offset that CeremonyClock has already cached is untouched and stands until its lifetime ends.
void set_sntp_enabled(bool enabled) { g_sntp_enabled.store(enabled, std::memory_order_relaxed); }

bool sntp_enabled() { return g_sntp_enabled.load(std::memory_order_relaxed); }

std::optional<std::vector<std::string>> ntp_servers(const std::optional<std::string>& env_value) {
  if (!env_value) return std::vector<std::string>(kDefaultNtpServers.begin(), kDefaultNtpServers.end());
  if (*env_value == kNtpOff) return std::nullopt;
  return std::vector<std::string>{*env_value};
}

// The environment is read on every call, so a changed value takes effect at the next refresh.
std::optional<std::int64_t> ntp_offset() {
  if (!sntp_enabled()) return std::nullopt;
  auto servers = ntp_servers(read_server_env());
  if (!servers) return std::nullopt;
  return ntp_offset_from(*servers);
}

std::optional<std::int64_t> ntp_offset_from(const std::vector<std::string>& servers) {
  for (const auto& server : servers) {
    auto remote = sntp_query(server, kSntpTimeout);
    if (!remote) continue;
    // Both sides become signed before the subtraction, since the result may be negative: server
    // 1000 and local 1042 give -42. The local clock is read after the reply has arrived.
    return static_cast<std::int64_t>(*remote) - static_cast<std::int64_t>(unix_now_secs());
  }
  return std::nullopt;
}

std::string ntp_offset_line(std::int64_t offset) {
  return fmt::format("NTP_TOTP_OFFSET: ceremony clock corrected by {}s (system clock skewed; OS clock untouched)",
                     offset);
}

// ---------------------------------------------------------------------------
// The clock

CeremonyClock::Sources CeremonyClock::system_sources() {
  return Sources{
      .offset = ntp_offset,
      .monotonic = [] { return std::chrono::steady_clock::now(); },
      .unix_now = unix_now_secs,
      .diagnostic = write_stderr_line,
  };
}

std::int64_t CeremonyClock::offset() {
  std::lock_guard lock(mutex_);
  auto now = sources_.monotonic();
  // Age is measured on the monotonic source, so setting the system clock does not disturb it. At
  // 899 seconds the cached value is returned, at 900 it is refreshed.
  if (fetched_at_ && now - *fetched_at_ < kOffsetLifetime) return offset_;
  // The instant is the refresh's start, taken before the query.
  std::int64_t fresh = sources_.offset().value_or(0);
  fetched_at_ = now;
  offset_ = fresh;
  if (offset_ != 0) sources_.diagnostic(ntp_offset_line(offset_));
  return offset_;
}

// Must not hold `mutex_` here: offset() locks it, and a std::mutex cannot be locked twice by one
// thread.
std::uint64_t CeremonyClock::now() {
  std::uint64_t local = sources_.unix_now();
  return corrected_second(local, offset());
}

CeremonyClock& ceremony_clock() {
  // Built on the first call, which C++ makes thread-safe; construction sends no query.
  static CeremonyClock clock;
  return clock;
}

std::int64_t ceremony_clock_offset() { return ceremony_clock().offset(); }

std::uint64_t ceremony_now() { return ceremony_clock().now(); }

}  // namespace orv::net::pairing
