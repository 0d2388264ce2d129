/*
 * Turns toml++ nodes into typed values, or into a Failure holding a message, the keys passed
 * through and a source position. Each reader tests the node's type and borrows most of its error
 * wording from the JSON layer, so both formats complain alike. The header's table readers walk a
 * table through entries_in_order and add a key with under_key as a failure climbs out of each
 * level. to_toml_error comes last, once no more keys can be added. Nothing here keeps state
 * between calls.
 */
#include "orv-runtime/toml_read.hpp"

#include <algorithm>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "orv-proto/json.hpp"

namespace orv::runtime::toml_read {

namespace json = orv::proto::json;

namespace {

constexpr std::string_view kWantedStringOrTable = "wanted string or table";
constexpr std::string_view kWantedOneFoundNone = "wanted exactly 1 element, found 0 elements";
constexpr std::string_view kWantedOneFoundMore = "wanted exactly 1 element, more than 1 element";
constexpr std::string_view kExpectedEmptyTable = "expected empty table";
constexpr std::string_view kExpectedEmptyArray = "expected empty array";

// The reader's own name for a kind of value, as in "expected table, found {}".
std::string_view kind_name(const toml::node& v) {
  switch (v.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    // Dates, times and date-times all land here, so one word covers the three.
    default: return "datetime";
  }
}

// The visitor is compiled once per node type, and the `if constexpr` leaves a printing body for
// the three date and time types alone. Any other node gives an empty string, so callers test
// is_date_time first.
std::string date_time_text(const toml::node& v) {
  std::ostringstream out;
  v.visit([&](const auto& value) {
    if constexpr (toml::is_date<decltype(value)> || toml::is_time<decltype(value)> ||
                  toml::is_date_time<decltype(value)>) {
      out << value.get();
    }
  });
  return out.str();
}

}  // namespace

TomlError to_toml_error(Failure failure) {
  // Keys were appended from the inside out: a failure at a.b arrives as {"b", "a"} and leaves as
  // "a.b". A failure at the root has no keys and gives an empty path.
  std::reverse(failure.keys.begin(), failure.keys.end());
  return TomlError{std::move(failure.message), fmt::format("{}", fmt::join(failure.keys, ".")),
                   static_cast<std::uint32_t>(failure.at.line), static_cast<std::uint32_t>(failure.at.column)};
}

Failure failure_at(const toml::node& at, std::string message) {
  return Failure{std::move(message), {}, at.source().begin};
}

std::string describe(const toml::node& v) {
  switch (v.type()) {
    case toml::node_type::string: return "string " + json::quote_debug(v.as_string()->get());
    case toml::node_type::integer: return fmt::format("integer `{}`", v.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", json::format_float(v.as_floating_point()->get()));
    case toml::node_type::boolean: return fmt::format("boolean `{}`", v.as_boolean()->get());
    case toml::node_type::array: return "sequence";
    default: return "map";
  }
}

Failure invalid_type(const toml::node& found, std::string_view expected) {
  return failure_at(found, json::invalid_type_named(describe(found), expected).message);
}

std::string element_count_text(std::string_view record, std::size_t keys) {
  return json::array_description(record, keys);
}

Failure missing_field(const toml::node& at, std::string_view key) {
  return failure_at(at, json::missing_field(key).message);
}

Failure duplicate_field(const toml::node& at, std::string_view key) {
  return failure_at(at, json::duplicate_field(key).message);
}

// `position` is the declared index of the first required key left out, which can lie beyond the
// array's length. With keys required, optional, required and an array of one value, it is 2.
Failure invalid_length(const toml::node& at, std::size_t position, std::string_view expected) {
  return failure_at(at, json::invalid_length(position, expected).message);
}

// Appending, not prepending, is what to_toml_error's reversal counts on.
Failure under_key(Failure f, std::string_view key) {
  f.keys.emplace_back(key);
  return f;
}

bool is_date_time(const toml::node& v) { return v.is_date() || v.is_time() || v.is_date_time(); }

// The table is built afresh, so its nodes have no source position. Entries taken from it point
// into it and are valid only while it lives.
toml::table date_time_as_table(const toml::node& v) {
  return toml::table{{std::string(kDateTimeKey), date_time_text(v)}};
}

Failure date_time_for_map(const toml::node& v) {
  return failure_at(v, json::invalid_type_named("string " + json::quote_debug(date_time_text(v)), "a map").message);
}

// The result borrows its names and values from `table`, which must outlive it.
std::vector<Entry> entries_in_order(const toml::table& table) {
  struct Placed {
    toml::source_position at;
    Entry entry;
  };
  std::vector<Placed> placed;
  placed.reserve(table.size());
  for (const auto& [key, value] : table) placed.push_back({key.source().begin, {key.str(), &value}});
  std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.at < b.at; });
  std::vector<Entry> out;
  out.reserve(placed.size());
  for (const auto& p : placed) out.push_back(p.entry);
  return out;
}

Read<std::string> Reader<std::string>::read(const toml::node& v) {
  // There is no conversion between kinds: an integer is refused here, not turned into text.
  if (const auto* s = v.as_string()) return s->get();
  return std::unexpected(invalid_type(v, "a string"));
}

Read<bool> Reader<bool>::read(const toml::node& v) {
  if (const auto* b = v.as_boolean()) return b->get();
  return std::unexpected(invalid_type(v, "a boolean"));
}

Read<std::uint64_t> read_unsigned(const toml::node& v, std::uint64_t max, std::string_view name) {
  const auto* integer = v.as_integer();
  if (integer == nullptr) return std::unexpected(invalid_type(v, name));
  const std::int64_t n = integer->get();
  // The sign is tested before the cast, since -1 would become 2^64-1 and pass the u64 limit. For
  // u32, 4294967295 is accepted and 4294967296 refused.
  if (n < 0 || static_cast<std::uint64_t>(n) > max) {
    return std::unexpected(failure_at(v, json::invalid_value(fmt::format("integer `{}`", n), name).message));
  }
  return static_cast<std::uint64_t>(n);
}

Read<std::uint32_t> Reader<std::uint32_t>::read(const toml::node& v) {
  auto n = read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::uint32_t>(*n);
}

Read<std::uint64_t> Reader<std::uint64_t>::read(const toml::node& v) {
  // No signed 64-bit value exceeds this limit, so among integers just the negative ones fail.
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Read<std::size_t> UsizeReader::read(const toml::node& v) {
  auto n = read_unsigned(v, std::numeric_limits<std::size_t>::max(), "usize");
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::size_t>(*n);
}

Read<toml::table> Reader<toml::table>::read(const toml::node& v) {
  // Must come before the general refusal: describe() calls a date-time a map, so the message would
  // say that a map was found where a map was expected.
  if (is_date_time(v)) return std::unexpected(date_time_for_map(v));
  // Copies the whole table, so the result does not depend on the parsed document.
  if (const auto* table = v.as_table()) return *table;
  return std::unexpected(invalid_type(v, "a map"));
}

// Returns an index into `spellings`, which the enumeration reader uses to pick the value at the
// same place in its own list.
Read<std::size_t> read_spelling(const toml::node& v, std::span<const std::string_view> spellings) {
  const auto match = [&](std::string_view text, const toml::node& at) -> Read<std::size_t> {
    for (std::size_t i = 0; i < spellings.size(); ++i)
      if (spellings[i] == text) return i;
    return std::unexpected(failure_at(at, json::unknown_variant(text, json::variant_list(spellings)).message));
  };
  if (const auto* s = v.as_string()) return match(s->get(), v);
  const auto* table = v.as_table();
  if (table == nullptr) return std::unexpected(failure_at(v, std::string(kWantedStringOrTable)));
  if (table->empty()) return std::unexpected(failure_at(v, std::string(kWantedOneFoundNone)));
  if (table->size() > 1) return std::unexpected(failure_at(v, std::string(kWantedOneFoundMore)));

  // The iterator holds the pair it hands out, so it must outlive the names.
  const auto entry = table->begin();
  const toml::key& key = entry->first;
  const toml::node& value = entry->second;
  // The name is judged before its value, so an unknown name is reported even if the value is wrong
  // too. That failure stands at the whole table, while the ones below stand at the value.
  auto position = match(key.str(), v);
  if (!position) return position;
  if (const auto* t = value.as_table()) {
    if (!t->empty()) return std::unexpected(failure_at(value, std::string(kExpectedEmptyTable)));
  } else if (const auto* a = value.as_array()) {
    if (!a->empty()) return std::unexpected(failure_at(value, std::string(kExpectedEmptyArray)));
  } else {
    // A spelling given as { fast = 1 } ends here with "expected table, found integer".
    return std::unexpected(failure_at(value, fmt::format("expected table, found {}", kind_name(value))));
  }
  return position;
}

}  // namespace orv::runtime::toml_read
