#pragma once
// Typed records from a parsed TOML document.
//
// A record type declares its keys once, in order (Table<T>), and an
// enumeration its spellings (proto::json::Enum<E>). Every value is then read by the
// same rules, with the decoder messages that manifest authors see:
//
//  - A record is read from a table (keys in the order they were written,
//    unknown keys skipped unread, then the first missing required key in
//    declared order), from an array of its values in declared order (early
//    end: defaults, or "invalid length" at the first required key left out;
//    extra elements dropped), or from a date-time, which stands for a table
//    with one private key and so gives a record with every key absent.
//  - A map is read from a table; a date-time is refused, since its private
//    key is no name a map could hold.
//  - An enumeration is a string naming a spelling, or a table with exactly one
//    key naming it whose value is an empty table or array.
//  - Maps keep their entries ordered by name, byte by byte.
//
// toml++ keeps tables sorted by key; document order is recovered from where
// each key stands in the text, so that of two bad values the first written is
// the one reported.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "orv-proto/json.hpp"
#include "orv-runtime/toml_document.hpp"

namespace orv::runtime::toml_read {

// A reading failure on its way out: the message, the keys passed through on
// the way down (innermost first) and where the failing value stands.
struct Failure {
  std::string message;
  std::vector<std::string> keys;
  toml::source_position at{};
};

template <class T>
using Read = std::expected<T, Failure>;

TomlError to_toml_error(Failure failure);

// ---------------------------------------------------------------------------
// Messages

Failure failure_at(const toml::node& at, std::string message);
// How a found value is named in "invalid type": string "x", integer `5`,
// floating point `1.5`, boolean `true`, sequence, map. A date-time is a map:
// the reader presents it as a table with one private key.
std::string describe(const toml::node& v);
Failure invalid_type(const toml::node& found, std::string_view expected);
// "struct Hint with 3 elements"
std::string element_count_text(std::string_view record, std::size_t keys);
Failure missing_field(const toml::node& at, std::string_view key);
Failure duplicate_field(const toml::node& at, std::string_view key);
Failure invalid_length(const toml::node& at, std::size_t position, std::string_view expected);

// The failure gains one more key on its way up.
Failure under_key(Failure f, std::string_view key);

bool is_date_time(const toml::node& v);

// The key a date-time is presented under when it stands where a table is
// expected; no manifest table declares it.
inline constexpr std::string_view kDateTimeKey = "$__toml_private_datetime";
// A date-time where a table is expected, as the table it is presented as.
toml::table date_time_as_table(const toml::node& v);
// A date-time where a map is expected. Its one private entry is no name of
// the document, so it never becomes an entry of a map: the map is refused as
// text where a map belongs ("invalid type: string \"07:32:00\", expected a
// map"), unless the map's entry reader refused the text first.
Failure date_time_for_map(const toml::node& v);

// A table's entries in the order they were written.
struct Entry {
  std::string_view key;
  const toml::node* value;
};
std::vector<Entry> entries_in_order(const toml::table& table);

// ---------------------------------------------------------------------------
// Value readers: Reader<M>::read(const toml::node&) -> Read<M>.

template <class M, class = void>
struct Reader;

template <>
struct Reader<std::string> {
  static Read<std::string> read(const toml::node& v);
};

template <>
struct Reader<bool> {
  static Read<bool> read(const toml::node& v);
};

// TOML integers are signed 64-bit: 0 to 2^63-1 fits every unsigned key but
// the 32-bit ones. `name` is the type the messages expect ("u32", "u64").
Read<std::uint64_t> read_unsigned(const toml::node& v, std::uint64_t max, std::string_view name);

template <>
struct Reader<std::uint32_t> {
  static Read<std::uint32_t> read(const toml::node& v);
};

template <>
struct Reader<std::uint64_t> {
  static Read<std::uint64_t> read(const toml::node& v);
};

// For size keys, whose messages name the machine-word type.
struct UsizeReader {
  static Read<std::size_t> read(const toml::node& v);
};

// A free-form table, kept as generic TOML values.
template <>
struct Reader<toml::table> {
  static Read<toml::table> read(const toml::node& v);
};

template <class V>
struct Reader<std::vector<V>> {
  static Read<std::vector<V>> read(const toml::node& v) {
    const auto* array = v.as_array();
    if (array == nullptr) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<V> out;
    out.reserve(array->size());
    for (const auto& element : *array) {
      auto r = Reader<V>::read(element);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
};

template <class V>
struct Reader<std::map<std::string, V>> {
  static Read<std::map<std::string, V>> read(const toml::node& v) {
    if (is_date_time(v)) {
      auto entries = from_table(date_time_as_table(v), v);
      if (!entries) return entries;
      return std::unexpected(date_time_for_map(v));
    }
    const auto* table = v.as_table();
    if (table == nullptr) return std::unexpected(invalid_type(v, "a map"));
    return from_table(*table, v);
  }

 private:
  static Read<std::map<std::string, V>> from_table(const toml::table& table, const toml::node& place) {
    std::map<std::string, V> out;
    for (const auto& [key, value] : entries_in_order(table)) {
      auto r = Reader<V>::read(*value);
      if (!r) {
        // The private key of a date-time is no key of the document: the
        // failure stands at the map's own key.
        const bool private_entry = key == kDateTimeKey && is_date_time(place);
        auto f = private_entry ? std::move(r.error()) : under_key(std::move(r.error()), key);
        if (f.at.line == 0) f.at = place.source().begin;
        return std::unexpected(std::move(f));
      }
      out.emplace(std::string(key), std::move(*r));
    }
    return out;
  }
};

// ---------------------------------------------------------------------------
// Enumerations: the spellings are those of the JSON layer's Enum<E> (one
// table per enumeration, in declared order), read here by the TOML rules.

// The position of the spelling the value names, or the enumeration's failure.
Read<std::size_t> read_spelling(const toml::node& v, std::span<const std::string_view> spellings);

template <proto::json::Enumeration E>
struct Reader<E> {
  static Read<E> read(const toml::node& v) {
    static constexpr auto& values = proto::json::Enum<E>::values;
    static constexpr auto names = [] {
      std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(values)>>> out{};
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = values[i].second;
      return out;
    }();
    auto position = read_spelling(v, names);
    if (!position) return std::unexpected(std::move(position.error()));
    return values[*position].first;
  }
};

// ---------------------------------------------------------------------------
// Records. Specialise Table<T> with
//   static constexpr std::string_view name = "Hook";
//   static constexpr auto keys = std::tuple{required("fires", &Hook::fires), ...};
// An absent key that is not required keeps what T{} holds: none for an
// optional, empty for a list or map, and the member's initialiser otherwise.

template <class M>
struct ReaderFor {
  using type = Reader<M>;
};
template <class U>
struct ReaderFor<std::optional<U>> {
  using type = Reader<U>;
};

template <class T, class M, class R>
struct Key {
  std::string_view name;
  M T::*member;
  bool required;
};

template <class T, class M>
constexpr Key<T, M, typename ReaderFor<M>::type> required(std::string_view name, M T::*member) {
  return {name, member, true};
}

template <class R = void, class T, class M>
constexpr auto optional(std::string_view name, M T::*member) {
  using Chosen = std::conditional_t<std::is_void_v<R>, typename ReaderFor<M>::type, R>;
  return Key<T, M, Chosen>{name, member, false};
}

template <class T>
struct Table;

template <class T>
concept TableType = requires { Table<T>::keys; Table<T>::name; };

namespace detail {

using proto::json::detail::for_each_field;

template <class T, class M, class R>
std::optional<Failure> assign(T& out, const Key<T, M, R>& key, const toml::node& v) {
  auto r = R::read(v);
  if (!r) return std::move(r.error());
  out.*(key.member) = std::move(*r);
  return std::nullopt;
}

}  // namespace detail

template <TableType T>
struct Reader<T> {
  static constexpr auto& keys = Table<T>::keys;
  static constexpr std::size_t key_count = std::tuple_size_v<std::remove_cvref_t<decltype(keys)>>;

  static std::string expecting() { return "struct " + std::string(Table<T>::name); }

  static Read<T> read(const toml::node& v) {
    if (const auto* table = v.as_table()) return from_table(*table, v);
    if (const auto* array = v.as_array()) return from_array(*array);
    if (is_date_time(v)) return from_table(date_time_as_table(v), v);
    return std::unexpected(invalid_type(v, expecting()));
  }

  static Read<T> from_table(const toml::table& table, const toml::node& place) {
    T out{};
    std::array<bool, key_count> seen{};
    std::optional<Failure> failure;
    for (const auto& [name, value] : entries_in_order(table)) {
      detail::for_each_field(keys, [&](auto index, const auto& key) {
        if (failure || key.name != name) return;
        // A parsed document never repeats a key in one table; kept so that
        // no other source of tables can set a field twice.
        if (seen[index]) {
          failure = duplicate_field(*value, key.name);
          return;
        }
        seen[index] = true;
        if (auto f = detail::assign(out, key, *value)) failure = under_key(std::move(*f), name);
      });
      if (failure) return std::unexpected(std::move(*failure));
    }
    detail::for_each_field(keys, [&](auto index, const auto& key) {
      if (!failure && key.required && !seen[index]) failure = missing_field(place, key.name);
    });
    if (failure) return std::unexpected(std::move(*failure));
    return out;
  }

  static Read<T> from_array(const toml::array& array) {
    T out{};
    std::optional<Failure> failure;
    detail::for_each_field(keys, [&](auto index, const auto& key) {
      if (failure) return;
      if (index < array.size()) {
        failure = detail::assign(out, key, *array.get(index));
      } else if (key.required) {
        failure = invalid_length(array, index, element_count_text(Table<T>::name, key_count));
      }
    });
    if (failure) return std::unexpected(std::move(*failure));
    return out;
  }
};

// Reads a whole document's root table as T.
template <TableType T>
std::expected<T, TomlError> read_document(const toml::table& root) {
  auto r = Reader<T>::from_table(root, root);
  if (!r) return std::unexpected(to_toml_error(std::move(r.error())));
  return std::move(*r);
}

}  // namespace orv::runtime::toml_read
