#include "orv-daemon/protocol/codec.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orv-daemon/protocol/msg.hpp"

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

// Texts at least this long with nothing to escape (base64 data, mostly)
// are lifted out of a body before the JSON reader or writer sees it: both
// take a string a character at a time, the reader into buffers that grow as
// it goes, which cost a stream's sender and receiver more than everything
// else they do with a chunk.
constexpr std::size_t kLiftedTextMin = 4096;
// What stands in for a lifted text: an escaped NUL and the text's number.
// No text of a body without this escape can hold a NUL (a raw one is
// refused), so every text starting with one is a stand-in.
constexpr std::string_view kStandIn = "\\u0000";

// A frame's length header and room for `len` bytes of body.
IoResult<std::vector<std::byte>> frame_for(std::size_t len) {
  if (len > MAX_FRAME_LEN) return std::unexpected(too_large(len));
  std::vector<std::byte> frame(4 + len);
  frame[0] = std::byte(len >> 24);
  frame[1] = std::byte(len >> 16);
  frame[2] = std::byte(len >> 8);
  frame[3] = std::byte(len);
  return frame;
}

struct LiftedTexts {
  std::string body;                // with the stand-ins
  std::vector<std::string> texts;  // by number
};

// Plain: printable ASCII without a quote or a backslash, read as it stands.
bool plain_text(std::string_view s) {
  unsigned char bad = 0;
  for (unsigned char c : s) bad |= static_cast<unsigned char>(c < 0x20 || c > 0x7e || c == '"' || c == '\\');
  return bad == 0;
}

// The body with its long plain values lifted out, or none when it has none
// (or when it cannot be told where its texts are: the JSON reader then
// reads it whole and names what is wrong). Keys are never lifted.
std::optional<LiftedTexts> lift_long_texts(std::string_view body) {
  if (body.size() < kLiftedTextMin || body.find(kStandIn) != std::string_view::npos) return std::nullopt;
  LiftedTexts out;
  std::size_t copied = 0;  // body[0, copied) is in out.body
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = body.find('"', at);
    if (open == std::string_view::npos) break;
    std::size_t close = open + 1;
    bool escaped = false;
    for (;;) {
      close = body.find_first_of("\"\\", close);
      if (close == std::string_view::npos) return std::nullopt;
      if (body[close] == '"') break;
      escaped = true;
      close += 2;
    }
    at = close + 1;
    const std::string_view text = body.substr(open + 1, close - open - 1);
    if (escaped || text.size() < kLiftedTextMin) continue;
    const std::size_t next = body.find_first_not_of(" \t\n\r", at);
    if (next != std::string_view::npos && body[next] == ':') continue;
    if (!plain_text(text)) continue;
    out.body.append(body.substr(copied, open + 1 - copied));
    out.body.append(kStandIn);
    out.body.append(std::to_string(out.texts.size()));
    out.texts.emplace_back(text);
    copied = close;
  }
  if (out.texts.empty()) return std::nullopt;
  out.body.append(body.substr(copied));
  return out;
}

// Puts the lifted texts back in place of their stand-ins.
void put_back(json::Value& v, std::vector<std::string>& texts) {
  if (v.is_array() || v.is_object()) {
    for (auto& e : v) put_back(e, texts);
    return;
  }
  auto* s = v.get_ptr<std::string*>();
  if (s == nullptr || s->empty() || s->front() != '\0') return;
  std::size_t n = std::stoul(s->substr(1));
  *s = std::move(texts.at(n));
}

// The long plain texts of a value about to be written, each swapped for
// its stand-in, by number; none when some text or key holds a NUL, whose
// escape would pass for a stand-in.
struct TextsToLift {
  std::vector<std::string*> found;
  bool nul = false;

  void visit(json::Value& v) {
    if (nul) return;
    if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        nul = nul || it.key().find('\0') != std::string::npos;
        visit(it.value());
      }
    } else if (v.is_array()) {
      for (auto& e : v) visit(e);
    } else if (auto* s = v.get_ptr<std::string*>()) {
      nul = nul || s->find('\0') != std::string::npos;
      if (s->size() >= kLiftedTextMin && plain_text(*s)) found.push_back(s);
    }
  }
};

std::vector<std::string> lift_out(json::Value& doc) {
  TextsToLift texts;
  texts.visit(doc);
  std::vector<std::string> lifted;
  if (texts.nul) return lifted;
  for (std::string* s : texts.found) {
    lifted.push_back(std::exchange(*s, std::string(1, '\0') + std::to_string(lifted.size())));
  }
  return lifted;
}

// The frame of a compact text with the lifted texts back in place of their
// stand-ins, each copied once, straight into the frame.
IoResult<std::vector<std::byte>> frame_with_texts(std::string_view body, const std::vector<std::string>& lifted) {
  struct Piece {
    std::size_t from, to;  // the stand-in's escape and number in `body`
    const std::string* text;
  };
  std::vector<Piece> pieces;
  std::size_t len = body.size();
  for (std::size_t at = body.find(kStandIn); at != std::string_view::npos; at = body.find(kStandIn, at)) {
    std::size_t end = body.find('"', at);
    const std::string& text = lifted.at(std::stoul(std::string(body.substr(at + kStandIn.size(), end - at - kStandIn.size()))));
    pieces.push_back(Piece{at, end, &text});
    len = len - (end - at) + text.size();
    at = end;
  }
  auto frame = frame_for(len);
  if (!frame) return frame;
  char* out = reinterpret_cast<char*>(frame->data() + 4);
  std::size_t copied = 0;
  for (const Piece& p : pieces) {
    out = std::copy(body.data() + copied, body.data() + p.from, out);
    out = std::copy(p.text->begin(), p.text->end(), out);
    copied = p.to;
  }
  std::copy(body.data() + copied, body.data() + body.size(), out);
  return frame;
}

// parse_document, with long plain texts lifted out first. Whatever the
// shorter body does not read whole is read again as it came, so that the
// messages are the reader's own, with its lines and columns.
json::Decoded<json::Value> parse_body(std::string_view body) {
  if (auto lifted = lift_long_texts(body)) {
    if (auto doc = json::parse_document(lifted->body)) {
      put_back(*doc, lifted->texts);
      return doc;
    }
  }
  return json::parse_document(body);
}

}  // namespace

IoResult<std::vector<std::byte>> encode_frame(const Envelope& env) {
  json::Value doc = json::encode(env);
  const std::vector<std::string> lifted = lift_out(doc);
  const std::string body = json::to_compact(doc);
  if (!lifted.empty()) return frame_with_texts(body, lifted);
  auto frame = frame_for(body.size());
  if (frame) std::memcpy(frame->data() + 4, body.data(), body.size());
  return frame;
}

IoResult<std::vector<std::byte>> encode_frame_with_b64(const Envelope& env, std::span<const std::byte> data) {
  // The payload is the envelope's last member, its last field closes it.
  constexpr std::string_view kEmptyLast = "\"\"}}";
  std::string body = json::to_compact(json::encode(env));
  if (!body.ends_with(kEmptyLast)) return std::unexpected(IoError::invalid_data("payload does not end in an empty text"));
  const std::size_t at = body.size() - kEmptyLast.size() + 1;  // between the quotes
  const std::size_t text_len = (data.size() + 2) / 3 * 4;
  auto frame = frame_for(body.size() + text_len);
  if (!frame) return frame;
  char* out = reinterpret_cast<char*>(frame->data() + 4);
  std::memcpy(out, body.data(), at);
  b64_encode_into(data, std::span(out + at, text_len));
  std::memcpy(out + at + text_len, body.data() + at, body.size() - at);
  return frame;
}

IoResult<Envelope> parse_envelope(std::span<const std::byte> body) {
  auto doc = parse_body(platform::as_chars(body));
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
