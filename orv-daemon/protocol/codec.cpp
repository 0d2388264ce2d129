#include "orv-daemon/protocol/codec.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <malloc.h>

#include "orv-daemon/protocol/msg.hpp"

namespace orv::daemon {

namespace json = orv::proto::json;

namespace {

// What a frame body gets at first; it doubles from there.
constexpr std::size_t kFirstBodyChunk = 64 * 1024;
// The largest frame buffer a thread keeps for its next frame.
constexpr std::size_t kKeptBodyCapacity = 1024 * 1024;
// What keep_frame_memory keeps free at the top of a heap.
constexpr int kFrameHeapPad = 1 << 20;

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
// Eight characters at a time: each test leaves a byte's high bit set where
// the byte is below the bound, above it, or the character.
bool plain_text(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  auto has_zero = [&](std::uint64_t w) { return (w - kOnes) & ~w & kHighs; };
  std::uint64_t bad = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    bad |= (w - kOnes * 0x20) & ~w & kHighs;  // below ' '
    bad |= ((w + kOnes) | w) & kHighs;        // above '~'
    bad |= has_zero(w ^ (kOnes * '"'));
    bad |= has_zero(w ^ (kOnes * '\\'));
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    bad |= static_cast<unsigned char>(c - 0x20) > 0x5e || c == '"' || c == '\\';
  }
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
    std::size_t close = body.find('"', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const bool escaped = body.substr(0, close).find('\\', open + 1) != std::string_view::npos;
    if (escaped) {
      // The quote may be escaped itself: the text's end is found the long
      // way, and the text stays where it is.
      close = body.find('\\', open + 1);
      while (close < body.size() && body[close] != '"') close += body[close] == '\\' ? 2 : 1;
      if (close >= body.size()) return std::nullopt;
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

// Whether a text of the size that is written apart stands anywhere in `v`.
// Sizes only: most envelopes have none and go to the JSON writer whole.
bool holds_long_text(const json::Value& v) {
  if (const auto* s = v.get_ptr<const std::string*>()) return s->size() >= kLiftedTextMin;
  if (v.is_object()) {
    for (const auto& [key, value] : v.get_ref<const json::Value::object_t&>())
      if (key.size() >= kLiftedTextMin || holds_long_text(value)) return true;
    return false;
  }
  if (v.is_array()) {
    for (const auto& e : v.get_ref<const json::Value::array_t&>())
      if (holds_long_text(e)) return true;
  }
  return false;
}

// Writes the compact text of a value as the JSON writer does, except that
// each long plain text is left out: where it goes is noted as it is
// written, so no text of the value, whatever it holds, can be taken for
// one. Everything that holds no long text, and every scalar that needs the
// writer's escaping or number forms, is the JSON writer's own text.
class TextSplicingWriter {
 public:
  struct Gap {
    std::size_t at;  // in body(), between the text's quotes
    const std::string* text;
  };

  void value(const json::Value& v) {
    if (v.is_object() && holds_long_text(v)) {
      const auto& entries = v.get_ref<const json::Value::object_t&>();
      body_ += '{';
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it != entries.begin()) body_ += ',';
        key(it->first);
        body_ += ':';
        value(it->second);
      }
      body_ += '}';
    } else if (v.is_array() && holds_long_text(v)) {
      const auto& elements = v.get_ref<const json::Value::array_t&>();
      body_ += '[';
      for (auto it = elements.begin(); it != elements.end(); ++it) {
        if (it != elements.begin()) body_ += ',';
        value(*it);
      }
      body_ += ']';
    } else if (const auto* s = v.get_ptr<const std::string*>(); s != nullptr && plain_text(*s)) {
      plain(*s);
    } else {
      body_ += json::to_compact(v);
    }
  }

  // Raw text, already as the JSON writer writes it.
  void raw(std::string_view text) { body_ += text; }

  const std::string& body() const { return body_; }
  const std::vector<Gap>& gaps() const { return gaps_; }

 private:
  // Keys are escaped as texts are.
  void key(const std::string& k) {
    if (plain_text(k)) {
      plain(k);
    } else {
      body_ += json::to_compact(json::Value(k));
    }
  }

  // A text with nothing to escape: the same between quotes.
  void plain(const std::string& s) {
    body_ += '"';
    if (s.size() >= kLiftedTextMin) {
      gaps_.push_back(Gap{body_.size(), &s});
    } else {
      body_ += s;
    }
    body_ += '"';
  }

  std::string body_;
  std::vector<Gap> gaps_;
};

// The frame of a compact text with the left-out texts in their gaps, each
// copied once, straight into the frame.
IoResult<std::vector<std::byte>> frame_with_texts(const TextSplicingWriter& w) {
  const std::string& body = w.body();
  std::size_t len = body.size();
  for (const auto& gap : w.gaps()) len += gap.text->size();
  auto frame = frame_for(len);
  if (!frame) return frame;
  char* out = reinterpret_cast<char*>(frame->data() + 4);
  std::size_t copied = 0;
  for (const auto& gap : w.gaps()) {
    out = std::copy(body.data() + copied, body.data() + gap.at, out);
    out = std::copy(gap.text->begin(), gap.text->end(), out);
    copied = gap.at;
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
  if (holds_long_text(env.payload)) {
    // The envelope's other members are the JSON writer's, the payload last;
    // the payload is written in its place without being copied.
    constexpr std::string_view kNullLast = "null}";
    std::string head = json::to_compact(json::encode(Envelope{env.protocol_version, env.kind, nullptr}));
    if (head.ends_with(kNullLast)) {
      head.resize(head.size() - kNullLast.size());
      TextSplicingWriter w;
      w.raw(head);
      w.value(env.payload);
      w.raw("}");
      return frame_with_texts(w);
    }
  }
  const std::string body = json::to_compact(json::encode(env));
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
  // Each thread keeps its buffer from one frame to the next: given back
  // after every frame of a stream's size, its pages were unmapped and
  // mapped again each time. One grown for a rare large frame is let go.
  thread_local std::vector<std::byte> body;
  body.clear();
  struct LetGoWhenLarge {
    std::vector<std::byte>& body;
    ~LetGoWhenLarge() {
      if (body.capacity() > kKeptBodyCapacity) std::vector<std::byte>().swap(body);
    }
  } let_go{body};
  while (body.size() < len) {
    const std::size_t have = body.size();
    body.resize(have + std::min<std::size_t>(len - have, std::max<std::size_t>(have, kFirstBodyChunk)));
    if (auto ok = platform::read_exact(r, std::span(body).subspan(have)); !ok) return std::unexpected(ok.error());
  }
  return parse_envelope(body);
}

void keep_frame_memory() { ::mallopt(M_TOP_PAD, kFrameHeapPad); }

}  // namespace orv::daemon
