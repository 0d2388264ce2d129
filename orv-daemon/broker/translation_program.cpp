/*
 * Carries messages between the broker and a translation program as lines of JSON, and holds the
 * queues between the threads involved. Outgoing messages are encoded, put on a bounded
 * ProgramInput queue and written by a thread of their own, so a sender does not wait for the
 * program to read. A second thread reads the program's output, decodes each line into a KeyCmd and
 * pushes it to the InjectInbox, where the inject worker takes jobs and commands. A failure on the
 * outgoing side is remembered in ProgramInput and passed to the inbox, which wakes the worker.
 * Shutdown ends the input first, then waits a while, then kills.
 */
#include "orv-daemon/broker/translation_program.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "orv-daemon/broker/threads.hpp"
#include "orv-daemon/broker/wedge.hpp"

namespace orv::daemon {

namespace json = orv::proto::json;
using Clock = std::chrono::steady_clock;

}  // namespace orv::daemon

namespace orv::proto::json {

// The field names in these specializations are the keys on the wire. They have to stand before the
// first json::encode or json::decode of their type, since a template cannot be specialized after
// it has been instantiated.
template <>
struct Record<daemon::ToBinary::Init> {
  static constexpr std::string_view name = "Init";
  static constexpr auto fields = std::tuple{
      field("endpoint_id", &daemon::ToBinary::Init::endpoint_id),
      field("node", &daemon::ToBinary::Init::node),
  };
};

template <>
struct Record<daemon::ToBinary::Event> {
  static constexpr std::string_view name = "Event";
  static constexpr auto fields = std::tuple{field("envelope", &daemon::ToBinary::Event::envelope)};
};

template <>
struct Record<daemon::KeyCmd::Key> {
  static constexpr std::string_view name = "Key";
  static constexpr auto fields = std::tuple{field("key", &daemon::KeyCmd::Key::key)};
};

template <>
struct Record<daemon::KeyCmd::Text> {
  static constexpr std::string_view name = "Text";
  static constexpr auto fields = std::tuple{field("text", &daemon::KeyCmd::Text::text)};
};

template <>
struct Record<daemon::KeyCmd::Delay> {
  static constexpr std::string_view name = "Delay";
  static constexpr auto fields = std::tuple{field("delay_ms", &daemon::KeyCmd::Delay::delay_ms)};
};

template <>
struct Record<daemon::KeyCmd::Commit> {
  static constexpr std::string_view name = "Commit";
  static constexpr auto fields = std::tuple{field("commit", &daemon::KeyCmd::Commit::commit)};
};

}  // namespace orv::proto::json

namespace orv::daemon {

namespace {

// ---------------------------------------------------------------------------
// Diagnostics

void say_bad_line(std::string_view error, std::string_view line) {
  diag("{}{}: {}", TRANSLATION_BIN_BAD_LINE, error, line);
}

// ---------------------------------------------------------------------------
// UTF-8

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
  // Goes through unsigned char because plain char may be signed, and bytes from 0x80 up would then
  // compare as negative.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // The size check makes a sequence cut off by the end of the text count as malformed instead of
  // reading past it.
  auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  if (s.empty()) return 0;
  unsigned c = b(0);
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out: they could only start an overlong form of an ASCII character.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // The second byte has a narrower range after two lead bytes: E0 80..9F would be overlong, and
    // ED A0..BF would encode the surrogates U+D800 to U+DFFF.
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // Likewise F0 80..8F would be overlong, and F4 90 and up would lie beyond U+10FFFF.
    unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

bool valid_utf8(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = utf8_sequence(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// `n` must be the non-zero result of utf8_sequence() for the same text; nothing is checked here,
// and 0 would fall into the four-byte case. Example: C2 A0 with n = 2 gives (0x02 << 6) | 0x20 =
// 0xA0, the no-break space.
char32_t decode_utf8(std::string_view s, std::size_t n) {
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = utf8_sequence(s);
    if (n == 0 || !is_white_space(decode_utf8(s, n))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last character.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::string_view last = s.substr(start);
    std::size_t n = utf8_sequence(last);
    // The size is compared first, so a malformed tail (n = 0) ends the trimming before it could be
    // decoded.
    if (n != last.size() || !is_white_space(decode_utf8(last, n))) break;
    s.remove_suffix(last.size());
  }
  return s;
}

std::vector<std::byte> to_bytes(std::string_view s) {
  auto b = platform::as_bytes(s);
  return {b.begin(), b.end()};
}

// ---------------------------------------------------------------------------
// Key names

struct NamedKey {
  // Lower case, because key_name_bytes() compares it with a lowered name.
  std::string_view name;
  std::string_view bytes;
};

// The count must match the entries: a spare element would have an empty name and so match an empty
// key name.
constexpr std::array<NamedKey, 25> NAMED_KEYS{{
    {"enter", "\r"},       {"return", "\r"},      {"cr", "\r"},
    {"newline", "\n"},     {"lf", "\n"},          {"tab", "\t"},
    {"esc", "\x1b"},       {"escape", "\x1b"},    {"backspace", "\x7f"},
    {"bs", "\x7f"},        {"space", " "},        {"up", "\x1b[A"},
    {"down", "\x1b[B"},    {"right", "\x1b[C"},   {"left", "\x1b[D"},
    {"home", "\x1b[H"},    {"end", "\x1b[F"},     {"pageup", "\x1b[5~"},
    {"pgup", "\x1b[5~"},   {"pagedown", "\x1b[6~"}, {"pgdn", "\x1b[6~"},
    {"delete", "\x1b[3~"}, {"del", "\x1b[3~"},    {"insert", "\x1b[2~"},
    {"ins", "\x1b[2~"},
}};

}  // namespace

std::optional<std::byte> ctrl_combo_byte(std::string_view rest) {
  if (rest == "space") return std::byte{0x00};
  if (rest.size() != 1) return std::nullopt;
  char c = rest[0];
  // Control bytes are the low five bits of the letter, the same for both cases: 'c' (0x63) and 'C'
  // (0x43) both give 0x03.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return static_cast<std::byte>(c & 0x1F);
  switch (c) {
    case '@': return std::byte{0x00};
    case '[': return std::byte{0x1B};
    case '\\': return std::byte{0x1C};
    case ']': return std::byte{0x1D};
    case '^': return std::byte{0x1E};
    case '_': return std::byte{0x1F};
    // Needs its own case: masking '?' (0x3F) would give 0x1F, which belongs to '_'.
    case '?': return std::byte{0x7F};
    default: return std::nullopt;
  }
}

// Tries the name table, then a ctrl prefix, then a single character. Anything else, such as "ab"
// or a name of white space alone, gives nothing; a space has to be asked for as "space".
std::optional<std::vector<std::byte>> key_name_bytes(std::string_view name) {
  std::string_view trimmed = trim_white_space(name);
  std::string lower(trimmed);
  // Lowers ASCII letters only, so the bytes of multi-byte characters stay as they are.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  for (const auto& key : NAMED_KEYS) {
    if (key.name == lower) return to_bytes(key.bytes);
  }
  for (std::string_view prefix : {std::string_view("ctrl+"), std::string_view("c-")}) {
    if (lower.starts_with(prefix)) {
      auto b = ctrl_combo_byte(std::string_view(lower).substr(prefix.size()));
      // A known prefix settles the matter: "ctrl+" with nothing usable behind it is not tried as a
      // plain character.
      if (!b) return std::nullopt;
      return std::vector<std::byte>{*b};
    }
  }
  // Takes `trimmed`, not `lower`, so that "A" types a capital A. The sizes are equal only when the
  // text is exactly one code point.
  if (!trimmed.empty() && utf8_sequence(trimmed) == trimmed.size()) return to_bytes(trimmed);
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Wire

std::string encode_to_binary(const ToBinary& message) {
  json::Value obj = json::Value::object();
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ToBinary::Init>) {
          obj.emplace("type", "init");
          obj.update(json::encode(m));
        } else if constexpr (std::is_same_v<M, ToBinary::Event>) {
          obj.emplace("type", "event");
          obj.update(json::encode(m));
        } else {
          // An input message has no fields, so the type is all the program gets.
          obj.emplace("type", "input");
        }
      },
      message.message);
  return json::to_compact(obj);
}

namespace {

// Decodes `v` as each type in turn and keeps the first that succeeds, so the order of the type
// list decides for an object that would fit several. The size check ends the recursion, since
// there is no version for an empty list.
template <class First, class... Rest>
std::optional<KeyCmd> first_fitting(const json::Value& v) {
  if (auto r = json::decode<First>(v)) return KeyCmd{std::move(*r)};
  if constexpr (sizeof...(Rest) > 0) {
    return first_fitting<Rest...>(v);
  } else {
    return std::nullopt;
  }
}

}  // namespace

// Text that is no JSON gives the parser's error; JSON that fits none of the four commands gives
// KEYCMD_NO_VARIANT.
json::Decoded<KeyCmd> decode_key_cmd(std::string_view line) {
  auto doc = json::parse_document(line);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto cmd = first_fitting<KeyCmd::Key, KeyCmd::Text, KeyCmd::Delay, KeyCmd::Commit>(*doc);
  if (!cmd) return std::unexpected(json::DecodeError{std::string(KEYCMD_NO_VARIANT)});
  return std::move(*cmd);
}

// ---------------------------------------------------------------------------
// Queues

std::size_t command_held_size(const KeyCmd& command) {
  std::size_t text = std::visit(
      [](const auto& c) -> std::size_t {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, KeyCmd::Key>) return c.key.size();
        if constexpr (std::is_same_v<C, KeyCmd::Text>) return c.text.size();
        return 0;
      },
      command.command);
  // The fixed part makes delays and commits count too; otherwise a program could queue any number
  // of them without reaching the limit.
  return sizeof(KeyCmd) + text;
}

bool InjectInbox::submit_job(Job job, const RawSink& raw, JobReply reply) {
  std::unique_lock lock(mutex_);
  if (jobs_refused_) {
    // Under the lock: raw bytes of a refused job follow the jobs that
    // refuse_jobs() drained before it.
    raw(job, std::move(reply));
    // False means the job was handed to `raw`, not that it was lost.
    return false;
  }
  jobs_.push_back(QueuedJob{std::move(job), std::move(reply)});
  lock.unlock();
  wake_.notify_all();
  return true;
}

void InjectInbox::close_jobs() {
  {
    // Jobs already queued still run: next_job() looks at the queue before it looks at this flag.
    std::lock_guard lock(mutex_);
    jobs_closed_ = true;
  }
  wake_.notify_all();
}

bool InjectInbox::push_command(KeyCmd command) {
  // Measured before the move below empties the command's text; next_command() must subtract the
  // same amount.
  const std::size_t size = command_held_size(command);
  {
    std::unique_lock lock(mutex_);
    // Held here, the reader leaves the rest in the program's pipe, which
    // holds the program back until the worker takes what waits.
    room_.wait(lock, [&] {
      // A command larger than the limit is let in when nothing is held, so commands_held_ can
      // exceed the limit. Taking the smaller value keeps the unsigned subtraction from wrapping:
      // with limit L and L + 10 held, the room is L - L = 0, and the next command waits.
      return worker_gone_ || commands_held_ == 0 || size <= TRANSLATION_COMMANDS_HELD - std::min(commands_held_, TRANSLATION_COMMANDS_HELD);
    });
    if (worker_gone_) return false;
    commands_.push_back(std::move(command));
    commands_held_ += size;
  }
  wake_.notify_all();
  return true;
}

void InjectInbox::close_commands() {
  {
    // Commands already queued are still handed out; next_command() reports Disconnected only once
    // they are gone.
    std::lock_guard lock(mutex_);
    commands_closed_ = true;
  }
  wake_.notify_all();
}

void InjectInbox::stdin_failed() {
  {
    std::lock_guard lock(mutex_);
    stdin_failed_ = true;
  }
  wake_.notify_all();
}

bool InjectInbox::has_stdin_failed() {
  std::lock_guard lock(mutex_);
  return stdin_failed_;
}

// Call with mutex_ held. Resets the count along with the queue and wakes a reader waiting for
// room.
void InjectInbox::clear_commands_locked() {
  if (commands_.empty()) return;
  commands_.clear();
  commands_held_ = 0;
  room_.notify_all();
}

std::optional<QueuedJob> InjectInbox::next_job() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Commands that come between injections are never acted on.
    clear_commands_locked();
    // Comes before the queue check so that waiting jobs stay queued; the worker then gives up, and
    // refuse_jobs() types them raw.
    if (stdin_failed_) return std::nullopt;
    if (!jobs_.empty()) {
      QueuedJob job = std::move(jobs_.front());
      jobs_.pop_front();
      return job;
    }
    if (jobs_closed_ || jobs_refused_) return std::nullopt;
    // push_command() wakes this too, and the next round discards what it brought, so a program
    // that talks between jobs does not leave its reader blocked.
    wake_.wait(lock);
  }
}

// Waiting commands come first, even when the output has ended or the program's input has failed,
// so an answer that arrived in full can still be used.
std::variant<KeyCmd, InjectInbox::CommandsEnd> InjectInbox::next_command(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!commands_.empty()) {
      KeyCmd cmd = std::move(commands_.front());
      commands_.pop_front();
      // `cmd` is whole again after the move, so this is the size push_command() added.
      commands_held_ -= command_held_size(cmd);
      room_.notify_all();
      return cmd;
    }
    if (commands_closed_) return CommandsEnd::Disconnected;
    if (stdin_failed_) return CommandsEnd::StdinFailed;
    // saturating_deadline() gives this value for "no deadline". A plain wait avoids handing the
    // clock's last instant to a timed wait, where converting it could overflow.
    if (deadline == Clock::time_point::max()) {
      wake_.wait(lock);
    } else if (wake_.wait_until(lock, deadline) == std::cv_status::timeout && commands_.empty() &&
               !commands_closed_ && !stdin_failed_) {
      // Reached only if nothing came by the time the lock was retaken: a command or an end that
      // arrives right at the deadline wins over the timeout.
      return CommandsEnd::Timeout;
    }
  }
}

// Holds the lock while the jobs are typed, so a submit_job() running meanwhile queues its bytes
// behind them. `raw` must therefore not call back into this inbox.
void InjectInbox::refuse_jobs(const RawSink& raw) {
  std::lock_guard lock(mutex_);
  jobs_refused_ = true;
  while (!jobs_.empty()) {
    QueuedJob queued = std::move(jobs_.front());
    jobs_.pop_front();
    raw(queued.job, std::move(queued.reply));
  }
}

void InjectInbox::worker_gone() {
  std::deque<QueuedJob> left;
  {
    std::lock_guard lock(mutex_);
    worker_gone_ = true;
    jobs_refused_ = true;
    clear_commands_locked();
    left.swap(jobs_);
  }
  // A reader held back by commands stops at once.
  room_.notify_all();
  // Only a worker stopped by a failure leaves jobs behind: their senders
  // hear that they were not typed, outside the lock.
}

CommandSender::~CommandSender() {
  // The check covers a sender whose inbox was moved on to another. Because this runs in the
  // destructor, the worker learns of the end whichever way the reader stops.
  if (inbox_) inbox_->close_commands();
}

// ---------------------------------------------------------------------------
// The translation program

std::size_t ProgramInput::backlog_locked(const Line* extra, bool notices) const {
  // The line being written does not count: the first one waiting is that
  // line when the writer holds none, since it takes that one at once.
  std::size_t behind = queued_;
  // Example with a write under way and an event of 300 bytes, a notice of 20 and another line of
  // 50 waiting: 370 are queued, the event is exempt, so 70 count for a notice and 50 for other
  // lines.
  std::size_t notice_bytes = notices_;
  std::size_t events_before = 0;
  if (!in_hand_ && !lines_.empty()) {
    behind -= lines_.front().text.size();
    // events_ lists the waiting events in order, so its first entry is this front line. It is
    // already taken off, and the exemption below must go to the next event.
    if (lines_.front().kind == Kind::Event) events_before = 1;
    if (lines_.front().kind == Kind::Notice) notice_bytes -= lines_.front().text.size();
  }
  if (extra != nullptr) {
    if (!in_hand_ && lines_.empty()) return 0;  // `extra` would be the line being written
    behind += extra->text.size();
    if (extra->kind == Kind::Notice) notice_bytes += extra->text.size();
  }
  // Nor does the oldest event behind it: one event always fits, however
  // large, so a program that reads is never stopped by what it was sent.
  if (events_.size() > events_before) {
    behind -= events_[events_before];
  } else if (extra != nullptr && extra->kind == Kind::Event) {
    behind -= extra->text.size();
  }
  return notices ? behind : behind - notice_bytes;
}

platform::IoResult<void> ProgramInput::queue(std::string line, Kind kind) {
  {
    std::lock_guard lock(mutex_);
    // Lines sent after close() are dropped without an error, as the end was asked for.
    if (closed_) return {};
    if (failed_) return std::unexpected(platform::IoError::other(std::string(TRANSLATION_STDIN_FAILED)));
    Line next{std::move(line), kind};
    // A line that finds nothing counted waiting always fits too. Notices are
    // the broker's own: they bound themselves, and count for no other line.
    const bool notice = kind == Kind::Notice;
    const bool fits =
        backlog_locked(nullptr, notice) == 0 || backlog_locked(&next, notice) <= TRANSLATION_INPUT_BACKLOG;
    if (notice && !fits && !lines_.empty() && lines_.back().kind == Kind::Notice) {
      // The notice waiting last tells the program of this input too.
      return {};
    }
    // A notice never makes the queue fail. Beyond the limit it is added only when the last waiting
    // line is not a notice, so notices cannot pile up one behind another.
    if (fits || notice) {
      queued_ += next.text.size();
      if (kind == Kind::Event) events_.push_back(next.text.size());
      if (notice) notices_ += next.text.size();
      lines_.push_back(std::move(next));
      ready_.notify_one();
      return {};
    }
    // The program has fallen too far behind: everything waiting is discarded, and later calls
    // return an error until the input is closed.
    fail_locked();
  }
  // Called after the lock is released, so that the inbox's lock is not taken while this one is
  // held.
  tell_inbox();
  return std::unexpected(platform::IoError::other(std::string(TRANSLATION_NOT_READING)));
}

bool ProgramInput::event_held_up_since(std::chrono::steady_clock::time_point since) {
  std::lock_guard lock(mutex_);
  // True when an event still waits behind a write that began before `since`. If a job starts at 10
  // s and the writer has been stuck since 8 s, the program cannot have seen that job's event; a
  // write begun at 11 s gives false.
  return !events_.empty() && in_hand_ && in_hand_since_ < since;
}

void ProgramInput::close() {
  std::lock_guard lock(mutex_);
  // Only marks the end; write_lines() still writes what is queued before it returns.
  closed_ = true;
  ready_.notify_one();
}

void ProgramInput::write_lines(platform::ByteWriter& pipe) {
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(mutex_);
      // The previous line is fully written by now; backlog_locked() then treats the front line as
      // the one being written.
      in_hand_ = false;
      ready_.wait(lock, [&] { return !lines_.empty() || closed_; });
      if (lines_.empty()) return;
      line = std::move(lines_.front().text);
      // Only the text was moved out, so the kind can still be read. These counts must change
      // together with lines_, under one lock.
      if (lines_.front().kind == Kind::Event) events_.pop_front();
      if (lines_.front().kind == Kind::Notice) notices_ -= line.size();
      lines_.pop_front();
      queued_ -= line.size();
      in_hand_ = true;
      in_hand_since_ = std::chrono::steady_clock::now();
    }
    // Written without the lock: this may block for as long as the program does not read, and
    // queue() must stay usable meanwhile.
    auto written = pipe.write_all(platform::as_bytes(line));
    if (written) written = pipe.flush();
    if (!written) {
      {
        std::lock_guard lock(mutex_);
        // A broken pipe after close() is an ordinary way for the program to end, so it is not
        // reported.
        if (closed_) return;
        fail_locked();
      }
      tell_inbox();
      return;
    }
  }
}

// Call with mutex_ held. The counts are cleared with the lines they describe; failed_ is never
// reset.
void ProgramInput::fail_locked() {
  failed_ = true;
  lines_.clear();
  events_.clear();
  queued_ = 0;
  notices_ = 0;
}

void ProgramInput::tell_inbox() {
  // The inbox may be gone already, and then there is no worker to tell.
  if (auto inbox = inbox_.lock()) inbox->stdin_failed();
}

TranslationBinary::TranslationBinary(platform::Process child, std::shared_ptr<ProgramInput> input)
    : child_("translation child lock poisoned", std::move(child)), stdin_pipe_(std::move(input)) {}

TranslationBinary::~TranslationBinary() {
  // A poisoned slot cannot be taken here without ending the process.
  if (child_.poisoned()) return;
  shutdown_translation_binary(*this);
}

void translation_stdout_reader(platform::ByteReader& out, CommandSender commands) {
  std::string pending;
  std::array<std::byte, 8192> chunk{};
  // Gives false when reading must stop.
  auto take_line = [&](std::string_view line) {
    // Either fault stops the reading for good, while a line that merely fails to decode is
    // reported below and skipped.
    if (line.size() > TRANSLATION_LINE_LIMIT || !valid_utf8(line)) return false;
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view trimmed = trim_white_space(line);
    if (trimmed.empty()) return true;
    auto cmd = decode_key_cmd(trimmed);
    if (!cmd) {
      say_bad_line(cmd.error().display(), trimmed);
      return true;
    }
    // May block while the inbox is full; gives false once the worker is gone.
    return commands.send(std::move(*cmd));
  };
  for (;;) {
    auto n = out.read(chunk);
    if (!n && n.error().kind == platform::IoErrorKind::Interrupted) continue;
    if (!n) return;
    if (*n == 0) {
      // A last line without a newline still counts.
      if (!pending.empty()) take_line(pending);
      return;
    }
    // What was left over holds no newline, so the search starts at the new bytes. With "ab"
    // pending and "c\nde" read, it starts at 2, finds the newline at 3, takes "abc" and keeps
    // "de".
    std::size_t scanned = pending.size();
    pending.append(platform::as_chars(std::span<const std::byte>(chunk.data(), *n)));
    std::size_t start = 0;
    for (std::size_t lf = pending.find('\n', scanned); lf != std::string::npos;
         lf = pending.find('\n', start)) {
      if (!take_line(std::string_view(pending).substr(start, lf - start))) return;
      start = lf + 1;
    }
    pending.erase(0, start);
    // Bounds a line that never ends: the buffer exceeds the limit by at most one chunk before
    // reading stops.
    if (pending.size() > TRANSLATION_LINE_LIMIT) return;
  }
}

std::expected<std::shared_ptr<TranslationBinary>, platform::IoError> spawn_translation_binary(
    const std::string& path, CommandSender commands) {
  // Both threads run before the program does, so one that cannot start
  // leaves no program behind.
  ParkedThread reader = ParkedThread::start_or_throw("translation-reader");
  ParkedThread writer = ParkedThread::start_or_throw("translation-writer");
  auto child = platform::spawn_piped(path, {});
  if (!child) {
    platform::IoError err = std::move(child.error());
    // Callers report the system's own words, without our context in front.
    if (err.os_code != 0) err = platform::IoError::from_errno(err.os_code);
    return std::unexpected(std::move(err));
  }
  auto out = std::move(child->output);
  auto in = std::move(child->input);
  if (!out) platform::stop_thread("stdout piped at spawn");
  if (!in) platform::stop_thread("stdin piped at spawn");
  // Has to come before `commands` is moved into the reader's closure.
  auto input = std::make_shared<ProgramInput>(commands.inbox());
  reader.hand([out = std::move(out), commands = std::move(commands)]() mutable {
    translation_stdout_reader(*out, std::move(commands));
  });
  // The closure shares `input` with the TranslationBinary, so the queue outlives either of them.
  writer.hand([input, pipe = std::move(in)]() { input->write_lines(*pipe); });
  return std::make_shared<TranslationBinary>(std::move(child->process), std::move(input));
}

// Success means only that the line was queued or needed no queueing. A write that fails later
// reaches the worker through the inbox.
platform::IoResult<void> send_translation_command(TranslationBinary& binary, const ToBinary& message) {
  std::string line = encode_to_binary(message);
  line.push_back('\n');
  ProgramInput::Kind kind = ProgramInput::Kind::Other;
  if (std::holds_alternative<ToBinary::Event>(message.message)) kind = ProgramInput::Kind::Event;
  if (std::holds_alternative<ToBinary::Input>(message.message)) kind = ProgramInput::Kind::Notice;
  return binary.stdin_pipe_->queue(std::move(line), kind);
}

void close_translation_stdin(TranslationBinary& binary) { binary.stdin_pipe_->close(); }

void shutdown_translation_binary(TranslationBinary& binary) {
  // Goes first, so the program can see its input end and exit by itself within the grace.
  close_translation_stdin(binary);
  // Held to the end: a second caller waits here, then finds the slot empty and returns.
  auto child = binary.child_.lock();
  if (!*child) return;
  const auto deadline = Clock::now() + TRANSLATION_SHUTDOWN_GRACE;
  for (;;) {
    auto status = (*child)->try_wait();
    if (status && *status) {
      child->reset();
      return;
    }
    // If the state cannot be read, waiting is pointless and the program is killed at once.
    if (!status || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)(*child)->kill();
  (void)(*child)->wait();
  // Emptied once the process has been dealt with, so that no later call signals it again.
  child->reset();
}

}  // namespace orv::daemon
