/*
 * Encodes and decodes the frames of the pairing conversation and turns failures into JoinError
 * values. On a stream a frame is a 4-byte big-endian length and a body that starts with a tag
 * byte. read_pair_frame checks the length, reads the body and passes it to decode_pair_frame,
 * which picks a decoder by tag; the decoders pull fields in order from one FrameCursor and stop at
 * the first failure. The encoders build bodies only, and write_pair_frame adds the length. Field
 * order must match between encoder and decoder, since nothing in the bytes names a field.
 */
#include "orv-net/net/pairing/wire.hpp"

#include <fmt/format.h>

namespace orv::net::pairing {
namespace {

// These values are the first byte of a body, so changing one breaks agreement with the peer. They
// are not the index order used by frame_kind_name.
enum FrameTag : std::uint8_t {
  kAbort = 0,
  kHello = 1,
  kAnnounce = 2,
  kSpake1 = 3,
  kSpake2 = 4,
  kConfirm = 5,
  kDone = 6,
  kSeed = 7,
};

// The cursor's methods share this one text for a body that ends too early, whichever field was
// being read.
JoinError truncated() { return JoinError::protocol(std::string(kFrameTruncated)); }

Bytes with_tag(FrameTag tag) { return Bytes{std::byte{tag}}; }

// Reads the fields in the order encode_seed writes them. The key is checked only for being UTF-8
// text; its hex form is not parsed here.
JoinResult<SeedMember> decode_member(FrameCursor& cur) {
  SeedMember m;
  auto pubkey = cur.take_text_field("roster pubkey");
  if (!pubkey) return std::unexpected(pubkey.error());
  m.pubkey_hex = std::move(*pubkey);
  auto label = cur.take_text_field("roster label");
  if (!label) return std::unexpected(label.error());
  m.label = std::move(*label);
  auto machine_id = cur.take_text_field("roster machine_id");
  if (!machine_id) return std::unexpected(machine_id.error());
  m.machine_id = std::move(*machine_id);
  auto address = cur.take_field();
  if (!address) return std::unexpected(address.error());
  // An empty field stands for no address and leaves m.address as it was; encode_seed writes it
  // that way. Anything else must parse as JSON, or the whole frame is refused.
  if (!address->empty()) {
    auto value = proto::json::parse_document(bytes_text(*address));
    if (!value) return std::unexpected(JoinError::protocol(std::string(kRosterAddressNotJson)));
    proto::json::merge_duplicates(*value);
    m.address = std::move(*value);
  }
  auto last_seen = cur.take_text_field("roster last_seen");
  if (!last_seen) return std::unexpected(last_seen.error());
  m.last_seen = std::move(*last_seen);
  auto lease = cur.take_number();
  if (!lease) return std::unexpected(lease.error());
  m.lease_epoch = *lease;
  return m;
}

JoinResult<SeedTombstone> decode_tombstone(FrameCursor& cur) {
  SeedTombstone t;
  auto pubkey = cur.take_text_field("tombstone pubkey");
  if (!pubkey) return std::unexpected(pubkey.error());
  t.pubkey_hex = std::move(*pubkey);
  auto stamp = cur.take_text_field("tombstone stamp");
  if (!stamp) return std::unexpected(stamp.error());
  t.stamp = std::move(*stamp);
  return t;
}

JoinResult<std::uint32_t> take_count(FrameCursor& cur) {
  auto b = cur.take_bytes(4);
  if (!b) return std::unexpected(b.error());
  // take_bytes succeeded with 4, so first<4>() is within range.
  return read_u32_be(b->first<4>());
}

JoinResult<PairFrame> decode_hello(FrameCursor& cur) {
  frame::Hello f;
  auto subnet = cur.take_text_field("subnet name");
  if (!subnet) return std::unexpected(subnet.error());
  f.subnet = std::move(*subnet);
  auto step = cur.take_number();
  if (!step) return std::unexpected(step.error());
  f.step = *step;
  // The intro has no flag of its own: a body that ends after the step has none. Once a byte
  // follows, both the label and the machine id must be there.
  if (cur.remaining() == 0) return f;
  auto label = cur.take_text_field("intro label");
  if (!label) return std::unexpected(label.error());
  auto machine_id = cur.take_text_field("intro machine id");
  if (!machine_id) return std::unexpected(machine_id.error());
  f.intro = Intro{std::move(*label), std::move(*machine_id)};
  return f;
}

JoinResult<PairFrame> decode_spake2(FrameCursor& cur) {
  auto message = cur.take_field();
  if (!message) return std::unexpected(message.error());
  auto tag = cur.take_tag();
  if (!tag) return std::unexpected(tag.error());
  // The field is a view into the body, which read_pair_frame drops on return, so the frame takes a
  // copy. Whether it is a proper SPAKE2 message is left to Spake2::finish.
  return frame::Spake2{Bytes(message->begin(), message->end()), *tag};
}

JoinResult<PairFrame> decode_seed(FrameCursor& cur) {
  frame::Seed f;
  auto seed = cur.take_bytes(TOTP_SEED_LEN);
  if (!seed) return std::unexpected(seed.error());
  std::copy(seed->begin(), seed->end(), f.seed.begin());
  auto epoch = cur.take_number();
  if (!epoch) return std::unexpected(epoch.error());
  f.epoch = *epoch;
  // A body that ends after the epoch means an empty roster, matching encode_seed, which leaves the
  // block out when both lists are empty.
  if (cur.remaining() == 0) return f;
  auto roster = decode_roster_block(cur);
  if (!roster) return std::unexpected(roster.error());
  f.members = std::move(roster->members);
  f.tombstones = std::move(roster->tombstones);
  return f;
}

JoinResult<PairFrame> decode_abort(FrameCursor& cur) {
  auto reason = cur.take_byte();
  if (!reason) return std::unexpected(reason.error());
  auto detail = cur.take_number();
  if (!detail) return std::unexpected(detail.error());
  // The reason stays a raw byte, so an unknown one still decodes; abort_to_error gives it a
  // meaning.
  return frame::Abort{*reason, *detail};
}

}  // namespace

// ---------------------------------------------------------------------------
// JoinError

JoinError JoinError::transport(std::string_view prefix, std::string_view stream_text) {
  return JoinError(Kind::Transport, fmt::format("{}{}", prefix, stream_text), std::nullopt, false);
}

JoinError JoinError::protocol(std::string text) { return JoinError(Kind::Protocol, std::move(text), std::nullopt, false); }

JoinError JoinError::refused(std::optional<std::uint64_t> retry_after_secs) {
  return JoinError(Kind::Refused, {}, retry_after_secs, false);
}

JoinError JoinError::step_rejected() { return JoinError(Kind::StepRejected, {}, std::nullopt, false); }

JoinError JoinError::no_subnet(std::string subnet) {
  return JoinError(Kind::NoSubnet, std::move(subnet), std::nullopt, false);
}

JoinError JoinError::confirm_failed(std::optional<std::string> detail) {
  // An empty detail and a missing one both leave the text empty, so this flag is what keeps them
  // apart.
  bool has = detail.has_value();
  return JoinError(Kind::ConfirmFailed, std::move(detail).value_or(std::string()), std::nullopt, has);
}

std::optional<std::string> JoinError::detail() const {
  // For other kinds the text is something else, such as the subnet name for NoSubnet, and must not
  // pass as a detail.
  if (kind_ != Kind::ConfirmFailed || !has_detail_) return std::nullopt;
  return text_;
}

// The forms follow Rust's debug output for enums: a refusal with a wait of 30 gives
// Refused(Some(30)), one without gives Refused(None).
std::string JoinError::debug() const {
  auto quoted = [](const std::string& s) { return proto::json::quote_debug(s); };
  switch (kind_) {
    case Kind::Transport: return fmt::format("Transport({})", quoted(text_));
    case Kind::Protocol: return fmt::format("Protocol({})", quoted(text_));
    case Kind::Refused: return retry_ ? fmt::format("Refused(Some({}))", *retry_) : "Refused(None)";
    case Kind::StepRejected: return "StepRejected";
    case Kind::NoSubnet: return fmt::format("NoSubnet({})", quoted(text_));
    case Kind::ConfirmFailed:
      return has_detail_ ? fmt::format("ConfirmFailed(Some({}))", quoted(text_)) : "ConfirmFailed(None)";
  }
  return {};
}

// ---------------------------------------------------------------------------
// Frames

std::string_view frame_kind_name(const PairFrame& frame) {
  // index() is the position in the variant, not the tag byte, so this list must keep the order of
  // PairFrame's alternatives.
  static constexpr std::array<std::string_view, 8> names = {"Hello", "Announce", "Spake1", "Spake2",
                                                            "Confirm", "Done", "Seed", "Abort"};
  return names[frame.index()];
}

// The result is a view into the frame body and is valid only as long as that body.
JoinResult<ByteView> FrameCursor::take_bytes(std::size_t n) {
  auto b = cur_.take(n);
  if (!b) return std::unexpected(truncated());
  return *b;
}

JoinResult<ByteView> FrameCursor::take_field() {
  auto len = cur_.take_u32();
  if (!len) return std::unexpected(truncated());
  // Checked before the bytes are taken, so a length above the limit gets its own error even when
  // the body is short too. A length within the limit that runs past the end is reported as
  // truncated.
  if (*len > kPairFieldLimit) return std::unexpected(JoinError::protocol(std::string(kFieldLengthOutOfRange)));
  return take_bytes(*len);
}

JoinResult<std::uint8_t> FrameCursor::take_byte() {
  auto b = cur_.take_u8();
  if (!b) return std::unexpected(truncated());
  return *b;
}

JoinResult<std::uint64_t> FrameCursor::take_number() {
  auto n = cur_.take_u64();
  if (!n) return std::unexpected(truncated());
  return *n;
}

JoinResult<ConfirmTag> FrameCursor::take_tag() {
  auto t = cur_.take_array<TAG_LEN>();
  if (!t) return std::unexpected(truncated());
  return *t;
}

// The label serves only the error text, as in "subnet name not utf-8". A truncated or oversized
// field keeps the error from take_field, without the label.
JoinResult<std::string> FrameCursor::take_text_field(std::string_view label) {
  auto field = take_field();
  if (!field) return std::unexpected(field.error());
  if (!is_valid_utf8(*field)) return std::unexpected(JoinError::protocol(fmt::format("{} not utf-8", label)));
  return bytes_text(*field);
}

JoinResult<RosterBlock> decode_roster_block(FrameCursor& cur) {
  // Counts are the sender's claim: nothing is reserved ahead, and a count
  // the body cannot hold ends as "frame truncated" when the bytes run out.
  RosterBlock block;
  auto members = take_count(cur);
  if (!members) return std::unexpected(members.error());
  for (std::uint32_t i = 0; i < *members; ++i) {
    auto m = decode_member(cur);
    // One bad entry fails the whole block; the members read so far are dropped.
    if (!m) return std::unexpected(m.error());
    block.members.push_back(std::move(*m));
  }
  // Once a roster block has begun, this count must be present even when it is 0.
  auto tombstones = take_count(cur);
  if (!tombstones) return std::unexpected(tombstones.error());
  for (std::uint32_t i = 0; i < *tombstones; ++i) {
    auto t = decode_tombstone(cur);
    if (!t) return std::unexpected(t.error());
    block.tombstones.push_back(std::move(*t));
  }
  return block;
}

JoinResult<PairFrame> decode_pair_frame(ByteView body) {
  FrameCursor cur(body);
  auto tag = cur.take_byte();
  // An empty body ends here as truncated. From a stream it cannot come this far, because
  // pair_frame_length refuses a length of 0.
  if (!tag) return std::unexpected(tag.error());
  switch (*tag) {
    case kAbort: return decode_abort(cur);
    case kHello: return decode_hello(cur);
    case kAnnounce: {
      auto v = cur.take_number();
      if (!v) return std::unexpected(v.error());
      return frame::Announce{*v};
    }
    case kSpake1: {
      auto m = cur.take_field();
      if (!m) return std::unexpected(m.error());
      return frame::Spake1{Bytes(m->begin(), m->end())};
    }
    case kSpake2: return decode_spake2(cur);
    case kConfirm: {
      auto t = cur.take_tag();
      if (!t) return std::unexpected(t.error());
      return frame::Confirm{*t};
    }
    case kDone: {
      auto b = cur.take_byte();
      if (!b) return std::unexpected(b.error());
      // Any byte other than 0 counts as accepted, though encode_done writes only 0 or 1.
      return frame::Done{*b != 0};
    }
    case kSeed: return decode_seed(cur);
    // Tag 8, for example, gives "unknown frame tag 8".
    default: return std::unexpected(JoinError::protocol(fmt::format("unknown frame tag {}", *tag)));
  }
}

// ---------------------------------------------------------------------------
// Encoding

void put_field(Bytes& out, ByteView bytes) { put_length_prefixed(out, bytes); }

Bytes encode_hello(std::string_view subnet, std::uint64_t step, const std::optional<Intro>& intro) {
  Bytes out = with_tag(kHello);
  put_field(out, text_bytes(subnet));
  put_u64_be(out, step);
  // No intro means nothing is written. An intro with two empty texts still writes two length
  // fields, so the peer reads it as present.
  if (intro) {
    put_field(out, text_bytes(intro->label));
    put_field(out, text_bytes(intro->machine_id));
  }
  return out;
}

Bytes encode_spake1(ByteView message_a) {
  Bytes out = with_tag(kSpake1);
  put_field(out, message_a);
  return out;
}

Bytes encode_confirm(const ConfirmTag& tag) {
  Bytes out = with_tag(kConfirm);
  put_bytes(out, tag);
  return out;
}

Bytes encode_abort(std::uint8_t reason, std::uint64_t detail) {
  Bytes out = with_tag(kAbort);
  put_u8(out, reason);
  // Written for every reason, even one that has no use for it, because decode_abort requires it.
  put_u64_be(out, detail);
  return out;
}

Bytes encode_announce(std::uint64_t value) {
  Bytes out = with_tag(kAnnounce);
  put_u64_be(out, value);
  return out;
}

Bytes encode_spake2(ByteView message_b, const ConfirmTag& tag) {
  Bytes out = with_tag(kSpake2);
  put_field(out, message_b);
  // The tag has a fixed size and so goes without a length, unlike the message before it.
  put_bytes(out, tag);
  return out;
}

Bytes encode_done(bool accepted) {
  Bytes out = with_tag(kDone);
  put_u8(out, accepted ? 1 : 0);
  return out;
}

Bytes encode_seed(const TotpSeed& seed, std::uint64_t epoch, const RosterBlock& roster) {
  Bytes out = with_tag(kSeed);
  put_bytes(out, seed);
  put_u64_be(out, epoch);
  // With even one entry in either list both counts are written, as decode_roster_block expects.
  if (roster.members.empty() && roster.tombstones.empty()) return out;
  put_u32_be(out, static_cast<std::uint32_t>(roster.members.size()));
  for (const auto& m : roster.members) {
    put_field(out, text_bytes(m.pubkey_hex));
    put_field(out, text_bytes(m.label));
    put_field(out, text_bytes(m.machine_id));
    // A missing address becomes an empty field, so the fields after it keep their place.
    put_field(out, text_bytes(m.address ? proto::json::to_compact(*m.address) : std::string()));
    put_field(out, text_bytes(m.last_seen));
    put_u64_be(out, m.lease_epoch);
  }
  put_u32_be(out, static_cast<std::uint32_t>(roster.tombstones.size()));
  for (const auto& t : roster.tombstones) {
    put_field(out, text_bytes(t.pubkey_hex));
    put_field(out, text_bytes(t.stamp));
  }
  return out;
}

// ---------------------------------------------------------------------------
// The conversation's reading of frames

JoinError unexpected_frame(std::string_view expected, const PairFrame& frame) {
  return JoinError::protocol(fmt::format("expected {}, got {}", expected, frame_kind_name(frame)));
}

// The detail matters only for RateLimited, where it becomes the retry delay in seconds; for the
// other reasons it is ignored.
JoinError abort_to_error(std::uint8_t reason, std::uint64_t detail, std::string_view asked_subnet) {
  switch (static_cast<AbortReason>(reason)) {
    case AbortReason::Busy: return JoinError::refused(std::nullopt);
    case AbortReason::RateLimited: return JoinError::refused(detail);
    case AbortReason::StepRejected: return JoinError::step_rejected();
    // The abort frame carries no name, so the error reports the subnet this side asked for.
    case AbortReason::NoSubnet: return JoinError::no_subnet(std::string(asked_subnet));
    case AbortReason::ConfirmFailed:
    case AbortReason::ConfirmUnverified: return JoinError::confirm_failed(std::nullopt);
  }
  // Reached by a reason byte that matches no case above; the number is kept in the text.
  return JoinError::protocol(fmt::format("unknown abort reason {}", reason));
}

// ---------------------------------------------------------------------------
// Frames on a stream

JoinResult<std::uint32_t> pair_frame_length(std::span<const std::byte, 4> header) {
  std::uint32_t n = read_u32_be(header);
  // Zero is refused because a body needs at least its tag byte. The upper limit bounds the buffer
  // that read_pair_frame allocates before any of the body has arrived.
  if (n == 0 || n > kPairFrameLimit) {
    return std::unexpected(JoinError::protocol(fmt::format("frame length {} out of range", n)));
  }
  return n;
}

JoinResult<PairFrame> read_pair_frame(platform::ByteReader& in) {
  std::array<std::byte, 4> header;
  if (auto r = platform::read_exact(in, header); !r) {
    // The prefix tells a failure in the length from one in the body, which uses kReadBody.
    return std::unexpected(JoinError::transport(kReadLen, r.error().display()));
  }
  auto n = pair_frame_length(header);
  if (!n) return std::unexpected(n.error());
  Bytes body(*n);
  if (auto r = platform::read_exact(in, body); !r) {
    return std::unexpected(JoinError::transport(kReadBody, r.error().display()));
  }
  return decode_pair_frame(body);
}

// The body must be 1 to kPairFrameLimit bytes long, or read_pair_frame at the other end refuses
// it. A failure after the length has gone out leaves an incomplete frame on the stream.
JoinResult<void> write_pair_frame(platform::ByteWriter& out, ByteView body) {
  if (auto r = out.write_all(u32_be(static_cast<std::uint32_t>(body.size()))); !r) {
    return std::unexpected(JoinError::transport(kWriteLen, r.error().display()));
  }
  if (auto r = out.write_all(body); !r) {
    return std::unexpected(JoinError::transport(kWriteBody, r.error().display()));
  }
  return {};
}

JoinResult<void> send_abort(SendHalf& out, std::uint8_t reason, std::uint64_t detail) {
  // If the frame cannot be written, that error is returned and the stream is not finished here.
  if (auto r = write_pair_frame(out, encode_abort(reason, detail)); !r) return r;
  // The peer has the reason once the frame is written; an end that cannot
  // be sent changes nothing for it.
  (void)out.finish();
  return {};
}

}  // namespace orv::net::pairing
