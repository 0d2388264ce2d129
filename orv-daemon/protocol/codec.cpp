#include "orv-daemon/protocol/codec.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace orv::daemon {

namespace json = orv::proto::json;

namespace {

// What a frame body gets at first; it doubles from there.
constexpr std::size_t kFirstBodyChunk = 64 * 1024;

IoError too_large(std::uint64_t len) { return IoError::invalid_data(fmt::format("frame too large: {} bytes", len)); }

// Where the envelope's payload stands in either form, if anywhere.
json::Value* payload_slot(json::Value& doc) {
  if (doc.is_array()) return doc.size() >= 3 ? &doc[2] : nullptr;
  if (!doc.is_object()) return nullptr;
  constexpr std::string_view key = std::get<2>(json::Record<Envelope>::fields).key;
  for (auto it = doc.begin(); it != doc.end(); ++it)
    if (it.key() == key) return &it.value();
  return nullptr;
}

}  // namespace

IoResult<std::vector<std::byte>> encode_frame(const Envelope& env) {
  std::string body = json::to_compact(json::encode(env));
  if (body.size() > MAX_FRAME_LEN) return std::unexpected(too_large(body.size()));
  std::vector<std::byte> frame(4 + body.size());
  auto len = static_cast<std::uint32_t>(body.size());
  frame[0] = std::byte(len >> 24);
  frame[1] = std::byte(len >> 16);
  frame[2] = std::byte(len >> 8);
  frame[3] = std::byte(len);
  std::memcpy(frame.data() + 4, body.data(), body.size());
  return frame;
}

IoResult<Envelope> parse_envelope(std::span<const std::byte> body) {
  auto doc = json::parse_document(platform::as_chars(body));
  if (!doc) return std::unexpected(IoError::invalid_data(doc.error().message));
  // The payload may be nearly all of a 16 MiB frame: it is moved out rather
  // than copied by the envelope's reader, which then reads a null in its
  // place (every value is a valid payload, so nothing is lost to its checks).
  json::Value* slot = payload_slot(*doc);
  json::Value payload;
  if (slot != nullptr) std::swap(payload, *slot);
  auto env = json::decode<Envelope>(*doc);
  if (!env) return std::unexpected(IoError::invalid_data(env.error().message));
  if (slot != nullptr) {
    json::merge_duplicates(payload);
    env->payload = std::move(payload);
  }
  return std::move(*env);
}

IoResult<void> write_encoded_frame(platform::ByteWriter& w, std::span<const std::byte> frame) {
  if (auto ok = w.write_all(frame); !ok) return ok;
  return w.flush();
}

IoResult<void> write_envelope_frame(platform::ByteWriter& w, const Envelope& env) {
  auto frame = encode_frame(env);
  if (!frame) return std::unexpected(frame.error());
  return write_encoded_frame(w, *frame);
}

IoResult<Envelope> read_envelope_frame(platform::ByteReader& r) {
  std::byte len_bytes[4];
  if (auto ok = platform::read_exact(r, len_bytes); !ok) return std::unexpected(ok.error());
  std::uint32_t len = (std::to_integer<std::uint32_t>(len_bytes[0]) << 24) |
                      (std::to_integer<std::uint32_t>(len_bytes[1]) << 16) |
                      (std::to_integer<std::uint32_t>(len_bytes[2]) << 8) | std::to_integer<std::uint32_t>(len_bytes[3]);
  if (len > MAX_FRAME_LEN) return std::unexpected(too_large(len));
  // The buffer grows as the bytes come: a header alone, from any number of
  // clients, must not make the broker reserve the length it announces.
  std::vector<std::byte> body;
  while (body.size() < len) {
    const std::size_t have = body.size();
    body.resize(have + std::min<std::size_t>(len - have, std::max<std::size_t>(have, kFirstBodyChunk)));
    if (auto ok = platform::read_exact(r, std::span(body).subspan(have)); !ok) return std::unexpected(ok.error());
  }
  return parse_envelope(body);
}

}  // namespace orv::daemon
