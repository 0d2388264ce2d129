#pragma once
// One set of JSON reading and writing rules for every record of the system.
//
// Records declare their fields once, in order, with a reading rule (required,
// optional, or a default) and a writing rule (always written, left out when
// none, left out when empty). From that table the layer reads the object form
// and the array form and writes the object form, and every failure is one of
// the decoder messages that clients see:
//
//   missing field `{}`                 invalid length {}, expected {}
//   invalid type: {}, expected {}      invalid value: {}, expected {}
//   unknown variant `{}`, expected {}  duplicate field `{}`
//
// Numbers are never converted by the JSON library: every width is checked
// here, so 65536 is refused as a u16 instead of wrapping to 0.
//
// parse_document() reads text strictly (one value, no BOM, valid UTF-8, a
// nesting limit) and keeps a key that an object repeats as a second entry, so
// that a record can refuse a repeated field while a free-form value keeps the
// later one.

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orv::proto::json {

using Value = nlohmann::ordered_json;

struct DecodeError {
  std::string message;
  const std::string& display() const { return message; }
  bool operator==(const DecodeError&) const = default;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

// ---------------------------------------------------------------------------
// Text

// Parses exactly one JSON value, optionally surrounded by whitespace. A
// repeated object key is kept as a further entry (see merge_duplicates).
// Messages name the line and column where reading stopped.
Decoded<Value> parse_document(std::string_view text);

// Folds repeated keys: the later value replaces the earlier one and keeps the
// earlier one's position. Applied to every value handed out as a free-form
// JSON value.
void merge_duplicates(Value& v);

// Compact text, keys in insertion order. Invalid UTF-8 in a string is
// replaced by U+FFFD rather than failing.
std::string to_compact(const Value& v);
// Two-space indentation, no line break at the end.
std::string to_pretty(const Value& v);

// ---------------------------------------------------------------------------
// Messages

// How a found value is named: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string describe(const Value& v);
// A float written as the decoder messages write it ("1.0", "1e20").
std::string format_float(double d);
// A text in double quotes with the escapes of a debug print.
std::string quote_debug(std::string_view s);

DecodeError missing_field(std::string_view name);
DecodeError duplicate_field(std::string_view name);
DecodeError invalid_type(const Value& found, std::string_view expected);
DecodeError invalid_type_named(std::string_view found, std::string_view expected);
DecodeError invalid_value(std::string_view found, std::string_view expected);
DecodeError invalid_length(std::size_t len, std::string_view expected);
// `values` already formatted ("`a` or `b`", "one of `a`, `b`, `c`").
DecodeError unknown_variant(std::string_view text, std::string_view values);
// The expected-values list of an enumeration, in declaration order.
std::string variant_list(std::span<const std::string_view> names);

// ---------------------------------------------------------------------------
// Codecs: how one C++ type is read and written.

template <class T, class = void>
struct Codec;  // read(const Value&) -> Decoded<T>; write(const T&) -> Value; expecting()

template <std::integral I>
  requires(!std::same_as<I, bool>)
struct IntName;
template <> struct IntName<std::uint64_t> { static constexpr std::string_view name = "u64"; };
template <> struct IntName<std::uint32_t> { static constexpr std::string_view name = "u32"; };
template <> struct IntName<std::uint16_t> { static constexpr std::string_view name = "u16"; };
template <> struct IntName<std::uint8_t> { static constexpr std::string_view name = "u8"; };
template <> struct IntName<std::int64_t> { static constexpr std::string_view name = "i64"; };
template <> struct IntName<std::int32_t> { static constexpr std::string_view name = "i32"; };
template <> struct IntName<std::int16_t> { static constexpr std::string_view name = "i16"; };

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static std::string expecting() { return std::string(IntName<I>::name); }
  static Decoded<I> read(const Value& v) {
    if (v.is_number_unsigned()) return narrow(v.get<std::uint64_t>());
    if (v.is_number_integer()) return narrow(v.get<std::int64_t>());
    return std::unexpected(invalid_type(v, expecting()));
  }
  template <class N>
  static Decoded<I> narrow(N n) {
    if (!std::in_range<I>(n)) return std::unexpected(invalid_value("integer `" + std::to_string(n) + "`", expecting()));
    return static_cast<I>(n);
  }
  static Value write(I x) { return Value(x); }
};

template <>
struct Codec<bool> {
  static std::string expecting() { return "a boolean"; }
  static Decoded<bool> read(const Value& v);
  static Value write(bool b) { return Value(b); }
};

template <>
struct Codec<std::string> {
  static std::string expecting() { return "a string"; }
  static Decoded<std::string> read(const Value& v);
  static Value write(const std::string& s) { return Value(s); }
};

// A free-form JSON value: anything goes, repeated keys folded.
template <>
struct Codec<Value> {
  static std::string expecting() { return "any valid JSON value"; }
  static Decoded<Value> read(const Value& v);
  static Value write(const Value& v) { return v; }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string expecting() { return "a sequence"; }
  static Decoded<std::vector<T>> read(const Value& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, expecting()));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto r = Codec<T>::read(e);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
  static Value write(const std::vector<T>& xs) {
    Value a = Value::array();
    for (const auto& x : xs) a.push_back(Codec<T>::write(x));
    return a;
  }
};

// Maps are written in key order. A key given twice keeps its later value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string expecting() { return "a map"; }
  static Decoded<std::map<std::string, T>> read(const Value& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting()));
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto r = Codec<T>::read(it.value());
      if (!r) return std::unexpected(std::move(r.error()));
      out.insert_or_assign(it.key(), std::move(*r));
    }
    return out;
  }
  static Value write(const std::map<std::string, T>& m) {
    Value o = Value::object();
    for (const auto& [k, x] : m) o.emplace(k, Codec<T>::write(x));
    return o;
  }
};

// ---------------------------------------------------------------------------
// Enumerations without data. Specialise Enum<E> with
//   static constexpr std::array<std::pair<E, std::string_view>, N> values;
// Read from the text, or from an object whose one key is the text and whose
// value is null.

template <class E>
struct Enum;

template <class E>
concept Enumeration = requires { Enum<E>::values; };

template <Enumeration E>
std::string_view enum_text(E e) {
  for (const auto& [v, name] : Enum<E>::values)
    if (v == e) return name;
  return {};
}

template <Enumeration E>
std::string enum_expected() {
  std::vector<std::string_view> names;
  for (const auto& [v, name] : Enum<E>::values) names.push_back(name);
  return variant_list(names);
}

// Reads the variant name; the caller checks what goes with it.
Decoded<std::pair<std::string, const Value*>> read_variant_tag(const Value& v);

template <class E>
struct Codec<E, std::enable_if_t<Enumeration<E>>> {
  static std::string expecting() { return "string or map"; }
  static Decoded<E> read(const Value& v) {
    auto tag = read_variant_tag(v);
    if (!tag) return std::unexpected(std::move(tag.error()));
    for (const auto& [e, name] : Enum<E>::values) {
      if (name == tag->first) {
        if (tag->second != nullptr && !tag->second->is_null()) {
          return std::unexpected(invalid_type(*tag->second, "unit"));
        }
        return e;
      }
    }
    return std::unexpected(unknown_variant(tag->first, enum_expected<E>()));
  }
  static Value write(E e) { return Value(std::string(enum_text(e))); }
};

// ---------------------------------------------------------------------------
// Records. Specialise Record<T> with
//   static constexpr std::string_view name = "SpawnReq";
//   static constexpr auto fields = std::tuple{field("a", &T::a), ...};

enum class Write { Always, SkipNone, SkipEmpty };

template <class T, class M>
struct Field {
  using member_type = M;
  std::string_view key;
  M T::*member;
  Write write = Write::Always;
  M (*fallback)() = nullptr;  // the default, when the field has one
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, Write write = Write::Always) {
  return Field<T, M>{key, member, write, nullptr};
}

template <class T, class M>
constexpr Field<T, M> field_or(std::string_view key, M T::*member, M (*fallback)(), Write write = Write::Always) {
  return Field<T, M>{key, member, write, fallback};
}

// The commonest default: the type's own empty value (0, false, "", [], {},
// null), for fields whose absence means "nothing".
template <class M>
M empty_default() {
  return M{};
}

template <class T, class M>
constexpr Field<T, M> field_default(std::string_view key, M T::*member, Write write = Write::Always) {
  return Field<T, M>{key, member, write, &empty_default<M>};
}

template <class T>
struct Record;

template <class T>
concept RecordType = requires { Record<T>::fields; Record<T>::name; };

template <class M>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

namespace detail {

template <class Tuple, class F, std::size_t... I>
constexpr void for_each_field(const Tuple& t, F&& f, std::index_sequence<I...>) {
  (f(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
}

template <class Tuple, class F>
constexpr void for_each_field(const Tuple& t, F&& f) {
  for_each_field(t, std::forward<F>(f), std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class M>
Decoded<M> read_member(const Value& v) {
  if constexpr (IsOptional<M>::value) {
    if (v.is_null()) return M{};
    auto r = Codec<typename M::value_type>::read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return M{std::move(*r)};
  } else {
    return Codec<M>::read(v);
  }
}

template <class M>
bool is_empty_member(const M& m) {
  if constexpr (IsOptional<M>::value) {
    return !m.has_value();
  } else if constexpr (requires { m.empty(); }) {
    return m.empty();
  } else {
    return false;
  }
}

template <class M>
Value write_member(const M& m) {
  if constexpr (IsOptional<M>::value) {
    if (!m) return Value(nullptr);
    return Codec<typename M::value_type>::write(*m);
  } else {
    return Codec<M>::write(m);
  }
}

}  // namespace detail

// "struct InputReq with 4 elements"
std::string array_description(std::string_view record, std::size_t fields);

// Reads the fields of a record from an object. Unknown keys are ignored, a
// known key given twice is "duplicate field", absent fields take their rule.
template <RecordType T>
Decoded<T> read_record_object(const Value& v, T out = T{}) {
  constexpr auto& fields = Record<T>::fields;
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  std::array<bool, n> seen{};
  std::optional<DecodeError> err;
  for (auto it = v.begin(); it != v.end() && !err; ++it) {
    const std::string& key = it.key();
    bool matched = false;
    detail::for_each_field(fields, [&](auto idx, const auto& f) {
      if (matched || err || f.key != key) return;
      matched = true;
      if (seen[idx]) {
        err = duplicate_field(f.key);
        return;
      }
      seen[idx] = true;
      using M = typename std::remove_cvref_t<decltype(f)>::member_type;
      auto r = detail::read_member<M>(it.value());
      if (!r) {
        err = std::move(r.error());
        return;
      }
      out.*(f.member) = std::move(*r);
    });
  }
  if (err) return std::unexpected(std::move(*err));
  detail::for_each_field(fields, [&](auto idx, const auto& f) {
    if (err || seen[idx]) return;
    using M = typename std::remove_cvref_t<decltype(f)>::member_type;
    if (f.fallback != nullptr) {
      out.*(f.member) = f.fallback();
    } else if constexpr (IsOptional<M>::value) {
      out.*(f.member) = M{};
    } else {
      err = missing_field(f.key);
    }
  });
  if (err) return std::unexpected(std::move(*err));
  return out;
}

// Reads the fields of a record from an array, by position.
template <RecordType T>
Decoded<T> read_record_array(const Value& v, T out = T{}) {
  constexpr auto& fields = Record<T>::fields;
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  std::optional<DecodeError> err;
  detail::for_each_field(fields, [&](auto idx, const auto& f) {
    if (err) return;
    using M = typename std::remove_cvref_t<decltype(f)>::member_type;
    if (idx < v.size()) {
      auto r = detail::read_member<M>(v[idx]);
      if (!r) {
        err = std::move(r.error());
        return;
      }
      out.*(f.member) = std::move(*r);
    } else if (f.fallback != nullptr) {
      out.*(f.member) = f.fallback();
    } else if constexpr (IsOptional<M>::value) {
      out.*(f.member) = M{};
    } else {
      err = invalid_length(idx, array_description(Record<T>::name, n));
    }
  });
  if (err) return std::unexpected(std::move(*err));
  if (v.size() > n) return std::unexpected(invalid_length(v.size(), "fewer elements in array"));
  return out;
}

template <RecordType T>
Decoded<T> read_record(const Value& v) {
  if (v.is_object()) return read_record_object<T>(v);
  if (v.is_array()) return read_record_array<T>(v);
  return std::unexpected(invalid_type(v, "struct " + std::string(Record<T>::name)));
}

template <RecordType T>
Value write_record(const T& r) {
  Value obj = Value::object();
  detail::for_each_field(Record<T>::fields, [&](auto, const auto& f) {
    const auto& m = r.*(f.member);
    if (f.write != Write::Always && detail::is_empty_member(m)) return;
    obj.emplace(f.key, detail::write_member(m));
  });
  return obj;
}

template <class T>
struct Codec<T, std::enable_if_t<RecordType<T>>> {
  static std::string expecting() { return "struct " + std::string(Record<T>::name); }
  static Decoded<T> read(const Value& v) { return read_record<T>(v); }
  static Value write(const T& r) { return write_record(r); }
};

// Reads any type with a codec.
template <class T>
Decoded<T> decode(const Value& v) {
  return detail::read_member<T>(v);
}

template <class T>
Value encode(const T& x) {
  return detail::write_member(x);
}

}  // namespace orv::proto::json
