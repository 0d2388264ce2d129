#pragma once
// The ceremony clock: the pairing ceremony's notion of the current second,
// the system clock corrected by an offset learned from an SNTP server, so
// that two machines whose clocks disagree still agree on the 30-second step
// of a pairing code. The system clock itself is never changed.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv-net/net/bytes.hpp"

namespace orv::net::pairing {

inline constexpr std::string_view kNtpServerEnv = "ORV_NTP_SERVER";
// The one value of kNtpServerEnv that turns SNTP off; compared exactly.
inline constexpr std::string_view kNtpOff = "off";
// Asked in this order when kNtpServerEnv is unset.
inline constexpr std::array<std::string_view, 2> kDefaultNtpServers = {"0.pool.ntp.org:123", "1.pool.ntp.org:123"};
inline constexpr std::chrono::milliseconds kSntpTimeout{1500};
// How long a learned offset (or a failed attempt to learn one) stands.
inline constexpr std::chrono::seconds kOffsetLifetime{900};
inline constexpr std::size_t kSntpPacketLen = 48;
// Seconds from 1900-01-01, where NTP counts from, to 1970-01-01.
inline constexpr std::uint64_t kNtpToUnix = 2'208'988'800;
inline constexpr std::uint64_t kTotpStepSecs = 30;

// ---------------------------------------------------------------------------
// Steps and seconds

struct TotpStep {
  std::uint64_t step = 0;        // s / 30
  std::uint64_t into_step = 0;   // s % 30
  bool operator==(const TotpStep&) const = default;
};

TotpStep totp_step(std::uint64_t ceremony_second);

// Whole seconds since the Unix epoch from the system clock; 0 before it.
std::uint64_t unix_now_secs();

// local + offset, held within 0 and the largest 64-bit value.
std::uint64_t corrected_second(std::uint64_t local, std::int64_t offset);

// ---------------------------------------------------------------------------
// SNTP

// An RFC 4330 client request: 0x23 (version 4, mode 3), then 47 zero bytes.
std::array<std::byte, kSntpPacketLen> sntp_request();

// The Unix second of a reply's transmit timestamp (the 32-bit seconds at
// bytes 40..43; nothing else is read). Nothing for fewer than 44 bytes or a
// time before 1970.
std::optional<std::uint64_t> parse_sntp_reply(ByteView reply);

// One request to "host:port" from any local port, with `timeout` on the
// send and on the one receive. Nothing on any failure.
std::optional<std::uint64_t> sntp_query(std::string_view server, std::chrono::milliseconds timeout);

// A process-wide switch, on at start: when off, no query is ever made.
void set_sntp_enabled(bool enabled);
bool sntp_enabled();

// The servers to ask for a value of kNtpServerEnv (nothing when it is unset
// or not UTF-8): the defaults, or the value itself as the one server; no
// list at all for exactly "off".
std::optional<std::vector<std::string>> ntp_servers(const std::optional<std::string>& env_value);

// Server time minus local time from the first server that answers, or
// nothing (the switch off, "off", or no answer).
std::optional<std::int64_t> ntp_offset();
// The same over a given list, asked in order, kSntpTimeout each; the
// servers after the first that answers are not asked.
std::optional<std::int64_t> ntp_offset_from(const std::vector<std::string>& servers);

// "NTP_TOTP_OFFSET: ceremony clock corrected by {}s (system clock skewed;
// OS clock untouched)", without the line feed.
std::string ntp_offset_line(std::int64_t offset);

// ---------------------------------------------------------------------------
// The clock

class CeremonyClock {
 public:
  struct Sources {
    std::function<std::optional<std::int64_t>()> offset;
    std::function<std::chrono::steady_clock::time_point()> monotonic;
    std::function<std::uint64_t()> unix_now;
    // One diagnostic line, without its line feed.
    std::function<void(std::string_view)> diagnostic;
  };
  // SNTP, the steady clock, the system clock, standard error.
  static Sources system_sources();

  CeremonyClock() : CeremonyClock(system_sources()) {}
  explicit CeremonyClock(Sources sources) : sources_(std::move(sources)) {}

  // The cached offset, refreshed first when none was fetched yet or the last
  // refresh began kOffsetLifetime or more ago. A failed refresh stands as 0
  // for as long as a good one would. Every refresh that gives a non-zero
  // offset writes ntp_offset_line(). Readers wait while a refresh runs.
  std::int64_t offset();
  // The corrected second.
  std::uint64_t now();

 private:
  Sources sources_;
  // The offset and when it was fetched; held across a refresh, the SNTP
  // exchange included. A std::mutex is released when a holder unwinds, so a
  // failed refresh leaves the cache as it was and the clock goes on.
  std::mutex mutex_;
  std::int64_t offset_ = 0;
  std::optional<std::chrono::steady_clock::time_point> fetched_at_;
};

// The process's clock.
CeremonyClock& ceremony_clock();
std::int64_t ceremony_clock_offset();
std::uint64_t ceremony_now();

}  // namespace orv::net::pairing
