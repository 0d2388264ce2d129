#pragma once
// The frames of the pairing conversation between a joining daemon and a
// daemon that holds the subnet seed, and JoinError, the joining side's
// failure.
//
// A frame is a 4-byte big-endian length of 1 to 65,536, then the body: the
// kind's tag byte and its fields. A field is a 4-byte length of at most
// 65,536 and its bytes; integers are big-endian; the seed and the tags are
// raw. The intro of Hello and the roster block of Seed are present exactly
// when bytes remain after the fields before them, and bytes after a kind's
// last field are ignored.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orv-net/net/bytes.hpp"
#include "orv-net/net/send_half.hpp"
#include "orv-platform/io.hpp"
#include "orv-proto/json.hpp"

namespace orv::net::pairing {

inline constexpr std::size_t TAG_LEN = 32;
inline constexpr std::size_t TOTP_SEED_LEN = 20;
// Both the frame body and each field inside it.
inline constexpr std::uint32_t kPairFrameLimit = 65'536;
inline constexpr std::uint32_t kPairFieldLimit = 65'536;

using ConfirmTag = std::array<std::byte, TAG_LEN>;
using TotpSeed = std::array<std::byte, TOTP_SEED_LEN>;

// ---------------------------------------------------------------------------
// JoinError

// The prefixes of the transport texts; each is followed by the stream's own
// error text.
inline constexpr std::string_view kReadLen = "read len: ";
inline constexpr std::string_view kReadBody = "read body: ";
inline constexpr std::string_view kWriteLen = "write len: ";
inline constexpr std::string_view kWriteBody = "write body: ";
inline constexpr std::string_view kOpenBi = "open_bi: ";

inline constexpr std::string_view kFrameTruncated = "frame truncated";
inline constexpr std::string_view kFieldLengthOutOfRange = "field length out of range";
inline constexpr std::string_view kRosterAddressNotJson = "roster address not json";

// Why a join failed. It has no display text of its own: the pair-join task
// turns it into the daemon's pairing error.
class JoinError {
 public:
  enum class Kind { Transport, Protocol, Refused, StepRejected, NoSubnet, ConfirmFailed };

  // `prefix` is one of kReadLen .. kOpenBi.
  static JoinError transport(std::string_view prefix, std::string_view stream_text);
  static JoinError protocol(std::string text);
  static JoinError refused(std::optional<std::uint64_t> retry_after_secs);
  static JoinError step_rejected();
  static JoinError no_subnet(std::string subnet);
  static JoinError confirm_failed(std::optional<std::string> detail);

  Kind kind() const { return kind_; }
  // The Transport or Protocol text, the NoSubnet name, the ConfirmFailed
  // detail; empty otherwise.
  const std::string& text() const { return text_; }
  // Refused only.
  std::optional<std::uint64_t> retry_after_secs() const { return retry_; }
  // ConfirmFailed only: present when the SPAKE2 finish itself failed.
  std::optional<std::string> detail() const;

  // For logs and test failures: Protocol("frame truncated"), Refused(Some(5)).
  std::string debug() const;

  bool operator==(const JoinError&) const = default;

 private:
  JoinError(Kind kind, std::string text, std::optional<std::uint64_t> retry, bool has_detail)
      : kind_(kind), text_(std::move(text)), retry_(retry), has_detail_(has_detail) {}
  Kind kind_;
  std::string text_;
  std::optional<std::uint64_t> retry_;
  bool has_detail_;
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

// ---------------------------------------------------------------------------
// Frames

// The joining machine's introduction: its label and its machine id.
struct Intro {
  std::string label;
  std::string machine_id;
  bool operator==(const Intro&) const = default;
};

// A roster member as a Seed frame carries it. The subnet stays empty until
// the roster is merged under the name of the subnet being joined; the
// address is any one JSON value (a PeerAddr when the responder is sound).
struct SeedMember {
  std::string pubkey_hex;
  std::string subnet;
  std::string label;
  std::string machine_id;
  std::optional<proto::json::Value> address;
  std::string last_seen;
  std::uint64_t lease_epoch = 0;
  bool operator==(const SeedMember&) const = default;
};

struct SeedTombstone {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;
  bool operator==(const SeedTombstone&) const = default;
};

struct RosterBlock {
  std::vector<SeedMember> members;
  std::vector<SeedTombstone> tombstones;
  bool operator==(const RosterBlock&) const = default;
};

namespace frame {
struct Hello {
  std::string subnet;
  std::uint64_t step = 0;
  std::optional<Intro> intro;
  bool operator==(const Hello&) const = default;
};
struct Announce {
  std::uint64_t value = 0;
  bool operator==(const Announce&) const = default;
};
struct Spake1 {
  Bytes message_a;
  bool operator==(const Spake1&) const = default;
};
struct Spake2 {
  Bytes message_b;
  ConfirmTag tag{};
  bool operator==(const Spake2&) const = default;
};
struct Confirm {
  ConfirmTag tag{};
  bool operator==(const Confirm&) const = default;
};
struct Done {
  bool accepted = false;  // any byte but 0
  bool operator==(const Done&) const = default;
};
struct Seed {
  TotpSeed seed{};
  std::uint64_t epoch = 0;
  // Both empty when the frame carries no roster block.
  std::vector<SeedMember> members;
  std::vector<SeedTombstone> tombstones;
  bool operator==(const Seed&) const = default;
};
struct Abort {
  std::uint8_t reason = 0;
  std::uint64_t detail = 0;
  bool operator==(const Abort&) const = default;
};
}  // namespace frame

using PairFrame = std::variant<frame::Hello, frame::Announce, frame::Spake1, frame::Spake2, frame::Confirm,
                               frame::Done, frame::Seed, frame::Abort>;

// "Hello", "Announce", "Spake1", "Spake2", "Confirm", "Done", "Seed", "Abort".
std::string_view frame_kind_name(const PairFrame& frame);

// The reasons of an Abort frame as the joining side reads them.
enum class AbortReason : std::uint8_t {
  Busy = 1,               // another ceremony is running
  RateLimited = 2,        // the detail holds the seconds until a retry is worth it
  StepRejected = 3,       // the Hello step was refused
  NoSubnet = 4,           // no subnet of that name
  ConfirmFailed = 5,      // key confirmation failed
  ConfirmUnverified = 6,  // key confirmation failed; what the joiner sends, detail 0
};

// ---------------------------------------------------------------------------
// Decoding a body

// Reads one body front to back; every failure is a Protocol JoinError.
class FrameCursor {
 public:
  explicit FrameCursor(ByteView body) : cur_(body) {}

  JoinResult<ByteView> take_bytes(std::size_t n);
  // A 4-byte length (refused above kPairFieldLimit before any of its bytes
  // are looked at) and that many bytes.
  JoinResult<ByteView> take_field();
  JoinResult<std::uint8_t> take_byte();
  JoinResult<std::uint64_t> take_number();
  JoinResult<ConfirmTag> take_tag();
  // A field that must be UTF-8: "{label} not utf-8" otherwise.
  JoinResult<std::string> take_text_field(std::string_view label);
  std::size_t remaining() const { return cur_.remaining(); }

 private:
  ByteCursor cur_;
};

JoinResult<PairFrame> decode_pair_frame(ByteView body);
JoinResult<RosterBlock> decode_roster_block(FrameCursor& cursor);

// ---------------------------------------------------------------------------
// Encoding a body

// A 4-byte length and the bytes; no bound is checked.
void put_field(Bytes& out, ByteView bytes);

// The joining side's frames.
Bytes encode_hello(std::string_view subnet, std::uint64_t step, const std::optional<Intro>& intro);
Bytes encode_spake1(ByteView message_a);
Bytes encode_confirm(const ConfirmTag& tag);
Bytes encode_abort(std::uint8_t reason, std::uint64_t detail);

// The responder's frames, in the layout the joining side expects: for tests
// of the joining side and for whatever plays the responder. A Seed with an
// empty roster block is written without one.
Bytes encode_announce(std::uint64_t value);
Bytes encode_spake2(ByteView message_b, const ConfirmTag& tag);
Bytes encode_done(bool accepted);
Bytes encode_seed(const TotpSeed& seed, std::uint64_t epoch, const RosterBlock& roster);

// ---------------------------------------------------------------------------
// The conversation's reading of frames

// Protocol "expected {expected}, got {kind of frame}".
JoinError unexpected_frame(std::string_view expected, const PairFrame& frame);
// An Abort as the joining side reads it; for NoSubnet the name is the one
// the joiner asked for.
JoinError abort_to_error(std::uint8_t reason, std::uint64_t detail, std::string_view asked_subnet);

// ---------------------------------------------------------------------------
// Frames on a stream. For a stream that is read piece by piece elsewhere,
// pair_frame_length() and decode_pair_frame() are the two halves of
// read_pair_frame().

// Protocol "frame length {n} out of range" for 0 and above kPairFrameLimit.
JoinResult<std::uint32_t> pair_frame_length(std::span<const std::byte, 4> header);

JoinResult<PairFrame> read_pair_frame(platform::ByteReader& in);
// The length (low 32 bits, unchecked), then the body; neither flushed nor
// finished.
JoinResult<void> write_pair_frame(platform::ByteWriter& out, ByteView body);
// Writes an Abort and finishes the send half; a failure to finish is
// ignored once the frame is written.
JoinResult<void> send_abort(SendHalf& out, std::uint8_t reason, std::uint64_t detail);

}  // namespace orv::net::pairing
