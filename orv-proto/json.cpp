#include "orv-proto/json.hpp"

#include <charconv>
#include <cmath>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

namespace orv::proto::json {

namespace {

constexpr std::size_t kMaxDepth = 128;
constexpr std::string_view kTrailingCharacters = "trailing characters";

// Builds the value tree straight from the parser's events so that a repeated
// key becomes a further entry instead of silently replacing the first.
class DomBuilder : public nlohmann::json_sax<Value> {
 public:
  explicit DomBuilder(Value& root) : root_(root) {}

  bool null() override { return scalar(Value(nullptr)); }
  bool boolean(bool b) override { return scalar(Value(b)); }
  bool number_integer(number_integer_t n) override { return scalar(Value(n)); }
  bool number_unsigned(number_unsigned_t n) override { return scalar(Value(n)); }
  bool number_float(number_float_t d, const string_t&) override {
    if (!std::isfinite(d)) {
      error_ = "number out of range";
      return false;
    }
    return scalar(Value(d));
  }
  bool string(string_t& s) override { return scalar(Value(std::move(s))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Value::object()); }
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    error_position_ = position;
    return false;
  }

  const std::string& error() const { return error_; }
  std::size_t error_position() const { return error_position_; }

 private:
  Value* append(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // Append even when the key is already there: see merge_duplicates().
    auto& entries = static_cast<std::vector<std::pair<const std::string, Value>>&>(
        parent.get_ref<Value::object_t&>());
    entries.emplace_back(std::move(pending_key_), std::move(v));
    return &entries.back().second;
  }
  bool scalar(Value v) {
    append(std::move(v));
    return true;
  }
  bool open(Value v) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    stack_.push_back(append(std::move(v)));
    return true;
  }

  Value& root_;
  std::vector<Value*> stack_;
  std::string pending_key_;
  std::string error_;
  std::size_t error_position_ = 0;
};

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t pos) {
  std::size_t line = 1, col = 0;
  for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return {line, col};
}

// nlohmann's messages start "[json.exception.parse_error.101] parse error at
// line 1, column 5: "; keep only what follows.
std::string strip_library_prefix(const std::string& what) {
  auto pos = what.find(": ");
  if (what.starts_with("[json.exception") && pos != std::string::npos) return what.substr(pos + 2);
  return what;
}

// Where the first entry of each key stands, in an open-addressing table of
// positions probed linearly; a fragment of each key's hash beside its
// position spares most probes a key comparison. A flat table rather than a
// node per key: with a million keys, chasing nodes cost seconds. Positions
// fit 32 bits, since an entry takes at least six bytes of text ("":0,) and
// every text read is far below 24 GiB.
class KeyIndex {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  explicit KeyIndex(std::size_t keys) : mask_(std::bit_ceil(keys + keys / 2 + 1) - 1), slots_(mask_ + 1) {}

  // The position recorded for `key`; else records `pos` for it and gives kNone.
  std::size_t find_or_add(const std::string& key, std::size_t pos,
                          const std::vector<std::pair<const std::string, Value>>& entries) {
    const std::size_t hash = std::hash<std::string_view>{}(key);
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.pos_plus_one == 0) {
        slot = Slot{tag, static_cast<std::uint32_t>(pos + 1)};
        return kNone;
      }
      if (slot.tag == tag && entries[slot.pos_plus_one - 1].first == key) return slot.pos_plus_one - 1;
    }
  }

 private:
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t pos_plus_one = 0;  // 0: empty
  };
  std::size_t mask_;
  std::vector<Slot> slots_;
};

}  // namespace

Decoded<Value> parse_document(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(DecodeError{"expected value at line 1 column 1"});
  }
  Value root;
  DomBuilder builder(root);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return std::unexpected(DecodeError{strip_library_prefix(e.what())});
  }
  if (!ok) {
    std::string what = builder.error().empty() ? std::string("invalid JSON") : strip_library_prefix(builder.error());
    auto [line, col] = line_column(text, builder.error_position() == 0 ? 0 : builder.error_position() - 1);
    return std::unexpected(DecodeError{fmt::format("{} at line {} column {}", what, line, col + 1)});
  }
  // The library takes a NUL byte for the end of the input, so whatever
  // follows one would pass unread. No valid text holds a NUL outside a
  // string, and inside one it was refused above as a control character.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    auto [line, col] = line_column(text, nul);
    return std::unexpected(DecodeError{fmt::format("{} at line {} column {}", kTrailingCharacters, line, col + 1)});
  }
  return root;
}

void merge_duplicates(Value& v) {
  if (v.is_array()) {
    for (auto& e : v) merge_duplicates(e);
    return;
  }
  if (!v.is_object()) return;
  auto& entries =
      static_cast<std::vector<std::pair<const std::string, Value>>&>(v.get_ref<Value::object_t&>());
  // A payload may hold millions of keys: comparing each with every earlier
  // one (or the object's own linear lookup) would hold the reading thread for
  // minutes, so the keys seen go into an index.
  if (entries.size() > 1) {
    KeyIndex first(entries.size());
    std::size_t kept = 0;  // entries[0, kept) hold the merged object so far
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::size_t at = first.find_or_add(entries[i].first, kept, entries);
      if (at != KeyIndex::kNone) {
        entries[at].second = std::move(entries[i].second);
        continue;
      }
      if (kept != i) {
        // The key is const inside the pair, so the pair is rebuilt in place.
        auto& slot = entries[kept];
        std::destroy_at(&slot);
        std::construct_at(&slot, entries[i].first, std::move(entries[i].second));
      }
      ++kept;
    }
    while (entries.size() > kept) entries.pop_back();
  }
  for (auto& entry : entries) merge_duplicates(entry.second);
}

std::string to_compact(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }
std::string to_pretty(const Value& v) { return v.dump(2, ' ', false, Value::error_handler_t::replace); }

std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  // Shortest round-trip digits, then the layout of the decoder messages:
  // plain up to 16 integer digits, "0.000ddd" down to 1e-5, else "de" + exp.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  auto e = sci.find('e');
  int exp10 = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int length = static_cast<int>(digits.size());
  int k = exp10 - (length - 1);  // value = digits * 10^k
  int kk = length + k;           // position of the decimal point
  std::string out;
  if (k >= 0 && kk <= 16) {
    out = digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out = digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    out = digits + "e" + std::to_string(kk - 1);
  } else {
    out = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return negative ? "-" + out : out;
}

std::string quote_debug(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", format_float(v.get<double>()));
    case Value::value_t::string: return "string " + quote_debug(v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

DecodeError missing_field(std::string_view name) { return {fmt::format("missing field `{}`", name)}; }
DecodeError duplicate_field(std::string_view name) { return {fmt::format("duplicate field `{}`", name)}; }
DecodeError invalid_type(const Value& found, std::string_view expected) {
  return invalid_type_named(describe(found), expected);
}
DecodeError invalid_type_named(std::string_view found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", found, expected)};
}
DecodeError invalid_value(std::string_view found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", found, expected)};
}
DecodeError invalid_length(std::size_t len, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", len, expected)};
}
DecodeError unknown_variant(std::string_view text, std::string_view values) {
  return {fmt::format("unknown variant `{}`, expected {}", text, values)};
}

std::string variant_list(std::span<const std::string_view> names) {
  if (names.empty()) return "no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string array_description(std::string_view record, std::size_t fields) {
  return fmt::format("struct {} with {} element{}", record, fields, fields == 1 ? "" : "s");
}

Decoded<bool> Codec<bool>::read(const Value& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, expecting()));
  return v.get<bool>();
}

Decoded<std::string> Codec<std::string>::read(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, expecting()));
  return v.get<std::string>();
}

Decoded<Value> Codec<Value>::read(const Value& v) {
  Value copy = v;
  merge_duplicates(copy);
  return copy;
}

Decoded<std::pair<std::string, const Value*>> read_variant_tag(const Value& v) {
  if (v.is_string()) return std::pair<std::string, const Value*>{v.get<std::string>(), nullptr};
  if (v.is_object()) {
    if (v.size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
    auto it = v.begin();
    return std::pair<std::string, const Value*>{it.key(), &it.value()};
  }
  return std::unexpected(invalid_type(v, "string or map"));
}

}  // namespace orv::proto::json
