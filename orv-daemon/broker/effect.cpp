#include "orv-daemon/broker/effect.hpp"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "orv-daemon/broker/wedge.hpp"
#include "orv-platform/append_file.hpp"
#include "orv-platform/file_ops.hpp"
#include "orv-platform/thread.hpp"
#include "orv-store/perch.hpp"

namespace orv::daemon {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLockPoisoned = "effect journal lock poisoned";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
// The folders made for a journal and the journal itself are its owner's
// alone: another user's byte in it would stop the next start, and a line of
// theirs could mark an operation done.
constexpr unsigned kFolderMode = 0700;

using Key = std::pair<std::uint64_t, std::uint64_t>;

// The length of the UTF-8 sequence at the front of `s` and its code point, or
// nothing when it is not a valid sequence.
std::optional<std::pair<std::size_t, char32_t>> next_code_point(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return std::pair{std::size_t{1}, char32_t{c}};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{len, cp};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Splits a line on Unicode white space; nothing when it is not UTF-8.
std::optional<std::vector<std::string_view>> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < line.size()) {
    auto cp = next_code_point(line.substr(i));
    if (!cp) return std::nullopt;
    if (is_white_space(cp->second)) {
      if (start != std::string_view::npos) words.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += cp->first;
  }
  if (start != std::string_view::npos) words.push_back(line.substr(start));
  return words;
}

// Whether a cut-off last line could be the front of a line that would have
// been read: UTF-8 throughout, but for a code point that its end may cut in
// two. Anything else was never written by a journal.
bool could_start_a_line(std::string_view tail) {
  while (!tail.empty()) {
    if (auto cp = next_code_point(tail)) {
      tail.remove_prefix(cp->first);
      continue;
    }
    // The rest must be the front of one code point: some way of finishing
    // it makes it valid (the lowest or the highest continuation byte covers
    // every lead byte's range for its second byte).
    if (tail.size() >= 4) return false;
    for (char fill : {'\x80', '\xBF'}) {
      std::string whole(tail);
      whole.append(4 - tail.size(), fill);
      if (auto cp = next_code_point(whole); cp && cp->first > tail.size()) return true;
    }
    return false;
  }
  return true;
}

struct Replayed {
  std::set<Key> done;
  // Bytes up to the end of the last complete line, and in all.
  std::uint64_t complete_len = 0;
  std::uint64_t total_len = 0;
};

// `e` with what it was doing in front: "write /x/effects.log: ...".
IoError in_context(IoError e, std::string_view context) {
  e.message = fmt::format("{}: {}", context, e.message);
  return e;
}

IoError read_error(const fs::path& path, std::size_t line, std::string_view what) {
  return IoError::invalid_data(fmt::format("read {} line {}: {}", path.string(), line, what));
}

// The whole file, read through the journal's own open file (the one its
// lock is on). A read error names the line it stopped in.
IoResult<std::string> read_whole(const platform::AppendFile& file, const fs::path& path) {
  auto size = file.size();
  if (!size) return std::unexpected(in_context(size.error(), fmt::format("read {}", path.string())));
  // One byte more than the file holds, so the read that finds its end has
  // room to ask.
  std::string text;
  text.resize(static_cast<std::size_t>(*size) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == text.size()) text.resize(std::max<std::size_t>(text.size() * 2, 4096));
    auto n = file.read_at(have, std::as_writable_bytes(std::span(text).subspan(have)));
    if (!n) {
      auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(have), '\n');
      return std::unexpected(in_context(n.error(), fmt::format("read {} line {}", path.string(), line)));
    }
    if (*n == 0) break;
    have += *n;
  }
  text.resize(have);
  return text;
}

// Only complete lines count: a last line without its line feed was cut off
// by a crash in the middle of a write, and reading it could turn
// "DONE 0 17" into the key (0, 1). Such a line must still be a possible
// front of a line; one that is not UTF-8 fails like any other line.
IoResult<Replayed> replay(const platform::AppendFile& file, const fs::path& path) {
  Replayed out;
  std::set<Key>& done = out.done;
  auto read = read_whole(file, path);
  if (!read) return std::unexpected(read.error());
  const std::string& text = *read;
  std::string_view rest = text;
  std::size_t line = 1;
  for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1), ++line) {
    auto words = split_words(rest.substr(0, nl));
    if (!words) return std::unexpected(read_error(path, line, kNotUtf8));
    if (words->size() < 3 || (*words)[0] != "DONE") continue;
    auto scope = store::parse_u64_decimal((*words)[1]);
    auto op = store::parse_u64_decimal((*words)[2]);
    if (scope && op) done.emplace(*scope, *op);
  }
  if (!could_start_a_line(rest)) return std::unexpected(read_error(path, line, kNotUtf8));
  out.complete_len = text.size() - rest.size();
  out.total_len = text.size();
  return out;
}

}  // namespace

std::string_view name(EffectKind kind) {
  switch (kind) {
    case EffectKind::Pty: return "pty";
    case EffectKind::Spool: return "spool";
    case EffectKind::Registry: return "registry";
    case EffectKind::NetDial: return "net-dial";
    case EffectKind::NetSend: return "net-send";
  }
  return "pty";
}

bool is_durable(EffectKind kind) { return kind != EffectKind::Pty; }

struct EffectJournal::State {
  struct Inner {
    std::set<Key> done;
    // Keys whose effect took place but whose DONE line could not be
    // written: a restart would not know them, so a repeat is answered only
    // once it has written that line.
    std::set<Key> unrecorded;
    // Keys whose effect is running now; a second run of one waits.
    std::set<Key> running;
    platform::AppendFile file;
  };

  State(fs::path path, Inner inner) : path(std::move(path)), inner(std::string(kLockPoisoned), std::move(inner)) {}

  // The line and its line feed as one record, so lines never tear apart
  // from their ends nor interleave, and a line cut short is taken back
  // whole; then forced to the disk.
  IoResult<void> append_line(Inner& in, const std::string& line) const {
    auto ok = in.file.append_record(platform::as_bytes(line));
    if (ok) ok = in.file.sync();
    if (!ok) return std::unexpected(in_context(ok.error(), fmt::format("write {}", path.string())));
    return ok;
  }

  const fs::path path;
  platform::Guarded<Inner> inner;
  std::condition_variable finished;
};

EffectJournal::EffectJournal(std::unique_ptr<State> state) : state_(std::move(state)) {}
EffectJournal::~EffectJournal() = default;

IoResult<std::shared_ptr<EffectJournal>> EffectJournal::open(const fs::path& path) {
  if (fs::path parent = path.parent_path(); !parent.empty()) {
    if (auto ok = platform::create_dirs_with_mode(parent, kFolderMode); !ok) {
      return std::unexpected(in_context(ok.error(), fmt::format("create {}", parent.string())));
    }
  }
  auto file = platform::AppendFile::open(path);
  if (!file) return std::unexpected(file.error());
  // One broker holds a journal at a time: two would each apply an op the
  // other has applied, and one's start would cut the line the other is
  // writing. The lock is taken before anything is read or cut.
  auto locked = file->try_lock();
  if (!locked) return std::unexpected(in_context(locked.error(), fmt::format("lock {}", path.string())));
  if (!*locked) {
    return std::unexpected(IoError{platform::IoErrorKind::WouldBlock,
                                   fmt::format("effect journal {} is held by another broker", path.string()), 0});
  }
  auto replayed = replay(*file, path);
  if (!replayed) return std::unexpected(replayed.error());
  // A line cut off by a crash is cut away before anything is appended: the
  // next line then starts on a line of its own, and the cut line can never
  // become whole and count at a later start (a bare line feed after it
  // would make "DONE 0 1" of a torn "DONE 0 17" a record).
  if (replayed->total_len > replayed->complete_len) {
    auto cut = file->truncate(replayed->complete_len);
    if (cut) cut = file->sync();
    if (!cut) return std::unexpected(in_context(cut.error(), fmt::format("cut {}", path.string())));
    diag("effect journal {}: cut the last {} bytes (from byte {} on): a line without its line end is no record",
         path.string(), replayed->total_len - replayed->complete_len, replayed->complete_len);
  }
  auto state = std::make_unique<State>(path, State::Inner{std::move(replayed->done), {}, {}, std::move(*file)});
  return std::shared_ptr<EffectJournal>(new EffectJournal(std::move(state)));
}

IoResult<EffectOutcome> EffectJournal::run(std::uint64_t scope, std::uint64_t op_id, EffectKind kind,
                                           Effect effect) {
  const Key key{scope, op_id};
  const bool durable = is_durable(kind);
  {
    auto in = state_->inner.lock();
    // Wait out a run of the same key: it either completes the key or fails
    // and leaves it to us.
    state_->finished.wait(in.native(), [&] { return !in->running.contains(key); });
    if (in->done.contains(key)) return EffectOutcome::AlreadyApplied;
    if (in->unrecorded.contains(key)) {
      auto ok = state_->append_line(*in, fmt::format("DONE {} {}\n", scope, op_id));
      if (!ok) return std::unexpected(ok.error());
      in->unrecorded.erase(key);
      in->done.insert(key);
      return EffectOutcome::AlreadyApplied;
    }
    if (durable) {
      auto ok = state_->append_line(*in, fmt::format("PENDING {} {} {}\n", scope, op_id, name(kind)));
      if (!ok) return std::unexpected(ok.error());
    }
    in->running.insert(key);
  }

  auto settle = [&](bool completed) -> IoResult<void> {
    auto in = state_->inner.lock();
    IoResult<void> written;
    if (completed) {
      if (durable) written = state_->append_line(*in, fmt::format("DONE {} {}\n", scope, op_id));
      // The effect took place even when its DONE line could not be written:
      // a repeat is not applied twice, but it is not answered either until
      // the line is written.
      (written ? in->done : in->unrecorded).insert(key);
    }
    in->running.erase(key);
    state_->finished.notify_all();
    return written;
  };

  IoResult<void> result;
  try {
    result = effect();
  } catch (...) {
    (void)settle(false);
    throw;
  }
  if (!result) {
    (void)settle(false);
    return std::unexpected(result.error());
  }
  if (auto ok = settle(true); !ok) return std::unexpected(ok.error());
  return EffectOutcome::AppliedNow;
}

}  // namespace orv::daemon
