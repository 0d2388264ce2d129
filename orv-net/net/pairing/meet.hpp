#pragma once
// Finding a seed holder of a subnet without a directory. The holder answers
// under the rendezvous ids of the current steps (rendezvous.hpp); the joiner
// probes the ids of steps s - 1, s and s + 1 at once on "orv-core/pair-meet/0",
// takes the holder's real address from the first probe that answers, and
// connects to it on "orv-core/pair/0".
//
// Probe exchange on one bidirectional stream: the joiner sends the byte 0x01
// and finishes; the holder answers with a 4-byte big-endian length of at most
// 4096 and its PeerAddr JSON; the joiner closes with code 0 and "met".
//
// Nothing in the holder's answer is trusted: the pairing conversation that
// follows authenticates the holder by the code.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "orv-net/net/endpoint.hpp"

namespace orv::net::pairing {

inline constexpr std::byte kMeetProbeByte{0x01};
inline constexpr std::uint32_t kMeetReplyLimit = 4096;
inline constexpr std::string_view kMeetCloseReason = "met";
inline constexpr std::chrono::milliseconds kMeetProbeLimit{7'000};

class MeetError {
 public:
  enum class Kind { Endpoint, Protocol };

  static MeetError endpoint(EndpointError error) { return MeetError(Kind::Endpoint, std::move(error), {}); }
  static MeetError protocol(std::string text) { return MeetError(Kind::Protocol, {}, std::move(text)); }

  Kind kind() const { return kind_; }
  // Endpoint only.
  const EndpointError& endpoint_error() const { return endpoint_; }
  // Protocol only.
  const std::string& text() const { return text_; }

  // "rendezvous meet: {}" around the endpoint error's own display, or
  // "rendezvous meet protocol error: {}".
  std::string display() const;

 private:
  MeetError(Kind kind, EndpointError endpoint, std::string text)
      : kind_(kind), endpoint_(std::move(endpoint)), text_(std::move(text)) {}
  Kind kind_;
  EndpointError endpoint_;
  std::string text_;
};

template <class T>
using MeetResult = std::expected<T, MeetError>;

// One meet: the three probes for `name` around `step`. A meet runs once;
// the caller's loop makes a new one with the step of its moment.
struct RendezvousMeet {
  Endpoint endpoint;
  std::string name;
  std::uint64_t step = 0;
  std::chrono::milliseconds probe_limit = kMeetProbeLimit;
};

RendezvousMeet new_meet_rendezvous(Endpoint endpoint, std::string name, std::uint64_t step);

// A connection to the seed holder on "orv-core/pair/0". The first address a
// probe brings wins and the other probes are cancelled; when every probe
// fails, the error of the one that finished last. Cancelling the meet
// cancels its probes.
asio::awaitable<MeetResult<Connection>> meet_rendezvous(RendezvousMeet meet);

// One probe of the rendezvous id `id`, found by id alone, within `limit`
// ("meet probe timed out" after it).
asio::awaitable<MeetResult<PeerAddr>> meet_probe_task(Endpoint endpoint, PeerId id, std::chrono::milliseconds limit);

// The probe exchange with `addr`; no time limit of its own.
asio::awaitable<MeetResult<PeerAddr>> meet_probe(Endpoint endpoint, PeerAddr addr);

}  // namespace orv::net::pairing
