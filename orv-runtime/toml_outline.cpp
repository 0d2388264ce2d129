#include "orv-runtime/toml_outline.hpp"

#include <string>
#include <unordered_map>

#include <toml++/toml.h>

namespace orv::runtime::toml_text {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

class Scanner {
 public:
  Scanner(std::string_view text, std::size_t max_depth, const std::function<bool(const KeySite&)>& on_key)
      : text_(text), max_depth_(max_depth), on_key_(on_key) {
    // The parser skips a byte-order mark without counting it as a column.
    if (text_.starts_with(kBom)) pos_ = kBom.size();
  }

  OutlineResult run() {
    while (!done()) {
      const char c = peek();
      if (c == '#') {
        skip_comment();
      } else if (c == '\n') {
        advance();
        if (frames_.empty()) expect_key_ = true;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        advance();
      } else if (expect_key_) {
        key_position(c);
      } else {
        value_position(c);
      }
    }
    return {too_deep_};
  }

 private:
  struct Frame {
    char open;
    std::size_t depth;
    std::vector<KeySegment> key;  // the key whose value this array or inline table is
  };

  bool done() const { return stopped_ || pos_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }

  void advance() {
    const auto b = static_cast<unsigned char>(text_[pos_++]);
    if (b == '\n') {
      ++at_.line;
      at_.column = 1;
    } else if ((b & 0xC0) != 0x80) {
      ++at_.column;
    }
  }

  bool exceeds(std::size_t depth, TextPosition where) {
    if (depth <= max_depth_) return false;
    too_deep_ = where;
    stopped_ = true;
    return true;
  }

  void skip_comment() {
    while (!done() && peek() != '\n') advance();
  }

  // At a quote: consumes the whole string, single-line or multi-line.
  void skip_string() {
    const char quote = peek();
    const bool escapes = quote == '"';
    if (peek(1) == quote && peek(2) == quote) {
      advance(), advance(), advance();
      while (!done()) {
        if (escapes && peek() == '\\') {
          advance();
          if (!done()) advance();
          continue;
        }
        if (peek() != quote) {
          advance();
          continue;
        }
        // A run of three or more quotes closes the string with its last three.
        std::size_t run = 0;
        while (!done() && peek() == quote) advance(), ++run;
        if (run >= 3) return;
      }
      return;
    }
    advance();
    while (!done() && peek() != quote && peek() != '\n') {
      if (escapes && peek() == '\\') advance();
      if (!done()) advance();
    }
    if (!done() && peek() == quote) advance();
  }

  static bool ends_bare_key(char c) {
    switch (c) {
      case ' ': case '\t': case '\r': case '\n': case '.': case '=': case '[': case ']':
      case '{': case '}': case ',': case '#': case '"': case '\'':
        return true;
      default:
        return false;
    }
  }

  void skip_blanks() {
    while (!done() && (peek() == ' ' || peek() == '\t')) advance();
  }

  // Reads a dotted key into `segments`, checking the depth it reaches from
  // `base`; each segment adds `per_segment` levels.
  bool read_key(std::vector<KeySegment>& segments, std::size_t base, std::size_t per_segment) {
    segments.clear();
    for (;;) {
      skip_blanks();
      if (done()) return false;
      const std::size_t start = pos_;
      const TextPosition at = at_;
      if (peek() == '"' || peek() == '\'') {
        skip_string();
      } else {
        while (!done() && !ends_bare_key(peek())) advance();
      }
      if (pos_ == start) return false;
      segments.push_back({text_.substr(start, pos_ - start), at});
      if (exceeds(base + per_segment * segments.size(), at)) return false;
      skip_blanks();
      if (done() || peek() != '.') return true;
      advance();
    }
  }

  void key_position(char c) {
    if (c == '[' && frames_.empty()) {
      header();
      return;
    }
    if (c == '}' && !frames_.empty() && frames_.back().open == '{') {
      advance();  // an empty inline table, or one closed after a comma
      close_frame();
      return;
    }
    const std::size_t offset = pos_;
    const TextPosition at = at_;
    const std::size_t base = frames_.empty() ? header_depth_ : frames_.back().depth;
    if (!read_key(key_, base, 1)) {
      if (!done() && pos_ == offset) advance();  // not a key at all: the parser will say so
      return;
    }
    if (!emit(false, offset, at, key_)) return;
    expect_key_ = false;
    value_depth_ = base + key_.size();
    value_key_ = key_;
    if (peek() == '=') advance();
  }

  void header() {
    const std::size_t offset = pos_;
    const TextPosition at = at_;
    advance();
    const bool of_array = peek() == '[';
    if (of_array) advance();
    if (!read_key(header_, 0, 1)) return;
    header_depth_ = header_depth(of_array);
    if (stopped_) return;
    if (!emit(true, offset, at, header_)) return;
    // The rest of the line holds the closing brackets and perhaps a comment.
    while (!done() && (peek() == ']' || peek() == ' ' || peek() == '\t')) advance();
    expect_key_ = false;
  }

  // The depth of the table the header names: a level for each of its
  // keys, and one more for each array of tables it passes through or adds
  // to (its elements are the tables), as the headers so far made them.
  std::size_t header_depth(bool of_array) {
    std::size_t node = 0;  // the document
    std::size_t depth = 0;
    for (std::size_t i = 0; i < header_.size(); ++i) {
      std::string key = std::to_string(node);
      key += '/';
      key += segment_name(header_[i].raw);
      auto [it, added] = tables_.try_emplace(std::move(key), arrays_.size());
      if (added) arrays_.push_back(false);
      node = it->second;
      if (of_array && i + 1 == header_.size()) arrays_[node] = true;
      depth += arrays_[node] ? 2 : 1;
      if (exceeds(depth, header_[i].at)) break;
    }
    return depth;
  }

  void value_position(char c) {
    switch (c) {
      case '"':
      case '\'':
        skip_string();
        return;
      case '[':
      case '{': {
        const TextPosition at = at_;
        advance();
        frames_.push_back({c, value_depth_, std::move(value_key_)});
        value_key_.clear();
        if (exceeds(value_depth_ + 1, at)) return;
        if (c == '[') {
          value_depth_ += 1;
        } else {
          expect_key_ = true;
        }
        return;
      }
      case ',':
        advance();
        next_item();
        return;
      case ']':
      case '}':
        advance();
        if (!frames_.empty() && frames_.back().open == (c == ']' ? '[' : '{')) close_frame();
        return;
      default:
        advance();  // part of a number, date, boolean, or of something the parser will refuse
    }
  }

  void next_item() {
    if (frames_.empty()) return;
    if (frames_.back().open == '[') {
      value_depth_ = frames_.back().depth + 1;
    } else {
      expect_key_ = true;
    }
  }

  void close_frame() {
    frames_.pop_back();
    expect_key_ = false;
    value_key_.clear();
  }

  bool emit(bool is_header, std::size_t offset, TextPosition at, const std::vector<KeySegment>& segments) {
    if (!on_key_) return true;
    table_.clear();
    if (!is_header) {
      table_ = header_;
      for (const auto& frame : frames_) table_.insert(table_.end(), frame.key.begin(), frame.key.end());
    }
    if (!on_key_(KeySite{is_header, offset, at, segments, table_})) stopped_ = true;
    return !stopped_;
  }

  std::string_view text_;
  std::size_t max_depth_;
  const std::function<bool(const KeySite&)>& on_key_;

  std::size_t pos_ = 0;
  TextPosition at_;
  bool stopped_ = false;
  std::optional<TextPosition> too_deep_;

  bool expect_key_ = true;
  std::vector<Frame> frames_;
  std::vector<KeySegment> header_;
  std::size_t header_depth_ = 0;
  // Every table a header named, by its parent's number and its name, and
  // whether it is an array of tables, by its number (the document is 0).
  std::unordered_map<std::string, std::size_t> tables_;
  std::vector<bool> arrays_{false};
  std::vector<KeySegment> key_;
  std::size_t value_depth_ = 0;
  std::vector<KeySegment> value_key_;
  std::vector<KeySegment> table_;
};

}  // namespace

std::string segment_name(std::string_view raw) {
  if (!raw.starts_with('"') && !raw.starts_with('\'')) return std::string(raw);
  // Without an escape the name is what the quotes hold; a header may hold
  // thousands of quoted keys, each otherwise a parse of its own.
  if (raw.size() >= 2 && raw.back() == raw.front() && raw.find('\\') == std::string_view::npos &&
      raw.find(raw.front(), 1) == raw.size() - 1) {
    return std::string(raw.substr(1, raw.size() - 2));
  }
  try {
    auto doc = toml::parse(std::string(raw) + " = 0");
    if (doc.size() == 1) return std::string(doc.begin()->first.str());
  } catch (const toml::parse_error&) {
  }
  return std::string(raw);
}

OutlineResult scan_outline(std::string_view text, std::size_t max_depth,
                           const std::function<bool(const KeySite&)>& on_key) {
  return Scanner(text, max_depth, on_key).run();
}

}  // namespace orv::runtime::toml_text
