#include "orv-daemon/broker/translation.hpp"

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

constexpr std::string_view TRACE_FLOOR_OPEN =
    "inject_worker: FLOOR OPEN (operator input now buffers; deadline armed)";
constexpr std::string_view TRACE_DEADLINE =
    "inject_worker: DEADLINE elapsed (no commit) \u2192 break \u2192 flush+fault";
constexpr std::string_view TRACE_COMMIT = "inject_worker: COMMIT received \u2192 flush+release";
constexpr std::string_view FAULT_STDIN = "stdin write failed";
constexpr std::string_view FAULT_NO_COMMIT = "no {commit} within INJECT_COMMIT_DEADLINE";
constexpr std::string_view FAULT_SHELL_STUCK = "the shell took none of its input within INJECT_COMMIT_DEADLINE";

void trace_commands_ended(InjectInbox::CommandsEnd why) {
  wedge_trace(fmt::format("inject_worker: cmd_rx ended ({}) \u2192 no commit \u2192 flush+fault",
                          why == InjectInbox::CommandsEnd::Timeout ? "Timeout" : "Disconnected"));
}

void trace_flushed(std::size_t total) {
  wedge_trace(fmt::format(
      "flush_inject_floor: enqueued {} buffered controller bytes to InputWriter (0 = nothing was "
      "buffered/flushed)",
      total));
}

void say_spawn_failed(std::string_view program, std::string_view error) {
  diag("TRANSLATION_SPAWN_FAILED:{}: {} \u2014 degrading to raw inject", program, error);
}

void say_fault(std::string_view reason) {
  diag("TRANSLATION_FAULT: {} \u2014 terminating binary, reverting to raw inject", reason);
}

void say_bad_line(std::string_view error, std::string_view line) {
  diag("{}{}: {}", TRANSLATION_BIN_BAD_LINE, error, line);
}

void say_injected(std::string_view endpoint, std::size_t n) {
  diag("ENDPOINT_INJECT:{} ({} bytes \u2192 translation binary)", endpoint, n);
}

void say_not_typed(std::string_view endpoint, std::string_view why) {
  diag("ENDPOINT_INJECT_FAILED:{} (job not typed: {})", endpoint, why);
}

void say_idle_direct(std::string_view endpoint, std::size_t n) {
  diag("ENDPOINT_INJECT:{} ({} bytes, idle-direct \u2014 activity not yet gated)", endpoint, n);
}

// ---------------------------------------------------------------------------
// UTF-8

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  if (s.empty()) return 0;
  unsigned c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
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
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::string_view last = s.substr(start);
    std::size_t n = utf8_sequence(last);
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
  std::string_view name;
  std::string_view bytes;
};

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
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return static_cast<std::byte>(c & 0x1F);
  switch (c) {
    case '@': return std::byte{0x00};
    case '[': return std::byte{0x1B};
    case '\\': return std::byte{0x1C};
    case ']': return std::byte{0x1D};
    case '^': return std::byte{0x1E};
    case '_': return std::byte{0x1F};
    case '?': return std::byte{0x7F};
    default: return std::nullopt;
  }
}

std::optional<std::vector<std::byte>> key_name_bytes(std::string_view name) {
  std::string_view trimmed = trim_white_space(name);
  std::string lower(trimmed);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  for (const auto& key : NAMED_KEYS) {
    if (key.name == lower) return to_bytes(key.bytes);
  }
  for (std::string_view prefix : {std::string_view("ctrl+"), std::string_view("c-")}) {
    if (lower.starts_with(prefix)) {
      auto b = ctrl_combo_byte(std::string_view(lower).substr(prefix.size()));
      if (!b) return std::nullopt;
      return std::vector<std::byte>{*b};
    }
  }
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
          obj.emplace("type", "input");
        }
      },
      message.message);
  return json::to_compact(obj);
}

namespace {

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

json::Decoded<KeyCmd> decode_key_cmd(std::string_view line) {
  auto doc = json::parse_document(line);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto cmd = first_fitting<KeyCmd::Key, KeyCmd::Text, KeyCmd::Delay, KeyCmd::Commit>(*doc);
  if (!cmd) return std::unexpected(json::DecodeError{std::string(KEYCMD_NO_VARIANT)});
  return std::move(*cmd);
}

// ---------------------------------------------------------------------------
// Queues

bool InjectInbox::submit_job(Job job, const RawSink& raw, JobReply reply) {
  std::unique_lock lock(mutex_);
  if (jobs_refused_) {
    // Under the lock: raw bytes of a refused job follow the jobs that
    // refuse_jobs() drained before it.
    reply.tell(raw(job));
    return false;
  }
  jobs_.push_back(QueuedJob{std::move(job), std::move(reply)});
  lock.unlock();
  wake_.notify_all();
  return true;
}

void InjectInbox::close_jobs() {
  {
    std::lock_guard lock(mutex_);
    jobs_closed_ = true;
  }
  wake_.notify_all();
}

bool InjectInbox::push_command(KeyCmd command) {
  {
    std::lock_guard lock(mutex_);
    if (worker_gone_) return false;
    commands_.push_back(std::move(command));
  }
  wake_.notify_all();
  return true;
}

void InjectInbox::close_commands() {
  {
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

std::optional<QueuedJob> InjectInbox::next_job() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Commands that come between injections are never acted on.
    commands_.clear();
    if (stdin_failed_) return std::nullopt;
    if (!jobs_.empty()) {
      QueuedJob job = std::move(jobs_.front());
      jobs_.pop_front();
      return job;
    }
    if (jobs_closed_ || jobs_refused_) return std::nullopt;
    wake_.wait(lock);
  }
}

std::variant<KeyCmd, InjectInbox::CommandsEnd> InjectInbox::next_command(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!commands_.empty()) {
      KeyCmd cmd = std::move(commands_.front());
      commands_.pop_front();
      return cmd;
    }
    if (commands_closed_) return CommandsEnd::Disconnected;
    if (stdin_failed_) return CommandsEnd::StdinFailed;
    if (deadline == Clock::time_point::max()) {
      wake_.wait(lock);
    } else if (wake_.wait_until(lock, deadline) == std::cv_status::timeout && commands_.empty() &&
               !commands_closed_ && !stdin_failed_) {
      return CommandsEnd::Timeout;
    }
  }
}

void InjectInbox::refuse_jobs(const RawSink& raw) {
  std::lock_guard lock(mutex_);
  jobs_refused_ = true;
  while (!jobs_.empty()) {
    QueuedJob queued = std::move(jobs_.front());
    jobs_.pop_front();
    queued.reply.tell(raw(queued.job));
  }
}

void InjectInbox::worker_gone() {
  std::deque<QueuedJob> left;
  {
    std::lock_guard lock(mutex_);
    worker_gone_ = true;
    jobs_refused_ = true;
    commands_.clear();
    left.swap(jobs_);
  }
  // Only a worker stopped by a failure leaves jobs behind: their senders
  // hear that they were not typed, outside the lock.
}

CommandSender::~CommandSender() {
  if (inbox_) inbox_->close_commands();
}

// ---------------------------------------------------------------------------
// The translation program

std::size_t ProgramInput::backlog_locked(const Line* extra) const {
  // The line being written does not count: the first one waiting is that
  // line when the writer holds none, since it takes that one at once.
  std::size_t behind = queued_;
  std::size_t events_before = 0;
  if (!in_hand_ && !lines_.empty()) {
    behind -= lines_.front().text.size();
    if (lines_.front().kind == Kind::Event) events_before = 1;
  }
  if (extra != nullptr) {
    if (!in_hand_ && lines_.empty()) return 0;  // `extra` would be the line being written
    behind += extra->text.size();
  }
  // Nor does the oldest event behind it: one event always fits, however
  // large, so a program that reads is never stopped by what it was sent.
  if (events_.size() > events_before) {
    behind -= events_[events_before];
  } else if (extra != nullptr && extra->kind == Kind::Event) {
    behind -= extra->text.size();
  }
  return behind;
}

platform::IoResult<void> ProgramInput::queue(std::string line, Kind kind) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return {};
    if (failed_) return std::unexpected(platform::IoError::other(std::string(FAULT_STDIN)));
    Line next{std::move(line), kind};
    // A line that finds nothing counted waiting always fits too.
    if (backlog_locked(nullptr) > 0 && backlog_locked(&next) > TRANSLATION_INPUT_BACKLOG) {
      fail_locked();
    } else {
      queued_ += next.text.size();
      if (kind == Kind::Event) events_.push_back(next.text.size());
      lines_.push_back(std::move(next));
      ready_.notify_one();
      return {};
    }
  }
  tell_inbox();
  return std::unexpected(platform::IoError::other(std::string(TRANSLATION_NOT_READING)));
}

void ProgramInput::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  ready_.notify_one();
}

void ProgramInput::write_lines(platform::ByteWriter& pipe) {
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(mutex_);
      in_hand_ = false;
      ready_.wait(lock, [&] { return !lines_.empty() || closed_; });
      if (lines_.empty()) return;
      line = std::move(lines_.front().text);
      if (lines_.front().kind == Kind::Event) events_.pop_front();
      lines_.pop_front();
      queued_ -= line.size();
      in_hand_ = true;
    }
    auto written = pipe.write_all(platform::as_bytes(line));
    if (written) written = pipe.flush();
    if (!written) {
      {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        fail_locked();
      }
      tell_inbox();
      return;
    }
  }
}

void ProgramInput::fail_locked() {
  failed_ = true;
  lines_.clear();
  events_.clear();
  queued_ = 0;
}

void ProgramInput::tell_inbox() {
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
    if (line.size() > TRANSLATION_LINE_LIMIT || !valid_utf8(line)) return false;
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view trimmed = trim_white_space(line);
    if (trimmed.empty()) return true;
    auto cmd = decode_key_cmd(trimmed);
    if (!cmd) {
      say_bad_line(cmd.error().display(), trimmed);
      return true;
    }
    return commands.send(std::move(*cmd));
  };
  for (;;) {
    auto n = out.read(chunk);
    if (!n && n.error().kind == platform::IoErrorKind::Interrupted) continue;
    if (!n) return;
    if (*n == 0) {
      if (!pending.empty()) take_line(pending);
      return;
    }
    std::size_t scanned = pending.size();
    pending.append(platform::as_chars(std::span<const std::byte>(chunk.data(), *n)));
    std::size_t start = 0;
    for (std::size_t lf = pending.find('\n', scanned); lf != std::string::npos;
         lf = pending.find('\n', start)) {
      if (!take_line(std::string_view(pending).substr(start, lf - start))) return;
      start = lf + 1;
    }
    pending.erase(0, start);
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
  auto input = std::make_shared<ProgramInput>(commands.inbox());
  reader.hand([out = std::move(out), commands = std::move(commands)]() mutable {
    translation_stdout_reader(*out, std::move(commands));
  });
  writer.hand([input, pipe = std::move(in)]() { input->write_lines(*pipe); });
  return std::make_shared<TranslationBinary>(std::move(child->process), std::move(input));
}

platform::IoResult<void> send_translation_command(TranslationBinary& binary, const ToBinary& message) {
  std::string line = encode_to_binary(message);
  line.push_back('\n');
  const bool event = std::holds_alternative<ToBinary::Event>(message.message);
  return binary.stdin_pipe_->queue(std::move(line), event ? ProgramInput::Kind::Event : ProgramInput::Kind::Other);
}

void close_translation_stdin(TranslationBinary& binary) { binary.stdin_pipe_->close(); }

void shutdown_translation_binary(TranslationBinary& binary) {
  close_translation_stdin(binary);
  auto child = binary.child_.lock();
  if (!*child) return;
  const auto deadline = Clock::now() + TRANSLATION_SHUTDOWN_GRACE;
  for (;;) {
    auto status = (*child)->try_wait();
    if (status && *status) {
      child->reset();
      return;
    }
    if (!status || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)(*child)->kill();
  (void)(*child)->wait();
  child->reset();
}

// ---------------------------------------------------------------------------
// Injection

void InjectFloor::open() {
  open_ = true;
  buffered_.clear();
}

bool InjectFloor::buffer_if_open(std::span<const std::byte> bytes) {
  if (!open_) return false;
  if (!buffered_.empty() && bytes.size() > INJECT_FLOOR_LIMIT - std::min(buffered_.size(), INJECT_FLOOR_LIMIT)) {
    return false;
  }
  buffered_.insert(buffered_.end(), bytes.begin(), bytes.end());
  return true;
}

std::optional<std::vector<std::byte>> InjectFloor::take_or_close() {
  if (buffered_.empty()) {
    open_ = false;
    return std::nullopt;
  }
  return std::exchange(buffered_, {});
}

void flush_inject_floor(LockedFloor& floor, const InputSink& sink) {
  std::size_t total = 0;
  {
    // Within one hold: input that comes later meets a closed floor and
    // goes to the queue behind what was held, never before it.
    auto held = floor.lock();
    while (std::optional<std::vector<std::byte>> bytes = held->take_or_close()) {
      total += bytes->size();
      sink(*bytes);
    }
  }
  trace_flushed(total);
}

void translation_fault(std::atomic<bool>& faulted, TranslationBinary& binary, std::string_view reason) {
  faulted.store(true, std::memory_order_release);
  say_fault(reason);
  close_translation_stdin(binary);
}

std::optional<std::uint64_t> parse_plain_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

CommitDeadline inject_commit_deadline() {
  const char* raw = std::getenv("ORV_INJECT_COMMIT_DEADLINE_MS");
  if (raw == nullptr) return DEFAULT_COMMIT_DEADLINE;
  auto ms = parse_plain_decimal(raw);
  return ms ? CommitDeadline(*ms) : DEFAULT_COMMIT_DEADLINE;
}

Clock::time_point saturating_deadline(Clock::time_point now, CommitDeadline span) {
  using std::chrono::milliseconds;
  const auto headroom = std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - now);
  if (span.count() >= static_cast<std::uint64_t>(headroom.count())) return Clock::time_point::max();
  return now + milliseconds(static_cast<milliseconds::rep>(span.count()));
}

namespace {

struct WorkerParts {
  std::string endpoint;
  std::shared_ptr<InjectInbox> inbox;
  SessionInput input;
  std::shared_ptr<TranslationBinary> binary;
  std::shared_ptr<LockedFloor> floor;
  std::shared_ptr<std::atomic<bool>> faulted;
};

// Committed; no commit by the deadline; the program's output ended (it has
// ended, or will say nothing more); its input failed.
enum class Answer { Committed, NoCommit, Ended, StdinFailed };

// What a pause of `delay_ms` comes to with `left` of the deadline to go.
Clock::duration bounded_pause(std::uint64_t delay_ms, Clock::duration left) {
  if (left <= Clock::duration::zero()) return Clock::duration::zero();
  const auto left_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
  if (delay_ms >= left_ms) return left;
  return std::chrono::milliseconds(static_cast<std::int64_t>(delay_ms));
}

// Reads the program's answer to one job into `keys` until it commits, its
// output ends, its input fails or the deadline passes. The pauses it asks
// for are made when the keys are typed, but they are the program's time:
// each counts against the deadline as if it were made now. Keys beyond
// INJECTION_KEYS_LIMIT (a pause weighs as much as it takes to keep) are not
// kept; `too_long` says so.
Answer read_answer(WorkerParts& p, Clock::time_point deadline, Keys& keys, bool& too_long) {
  std::size_t kept = 0;
  auto fits = [&](std::size_t size) {
    too_long = too_long || size > INJECTION_KEYS_LIMIT - kept;
    if (!too_long) kept += size;
    return !too_long;
  };
  auto keep = [&](std::span<const std::byte> bytes) {
    if (fits(bytes.size())) keys.bytes.insert(keys.bytes.end(), bytes.begin(), bytes.end());
  };
  for (;;) {
    if (Clock::now() >= deadline) {
      wedge_trace(TRACE_DEADLINE);
      return Answer::NoCommit;
    }
    auto next = p.inbox->next_command(deadline);
    if (auto* end = std::get_if<InjectInbox::CommandsEnd>(&next)) {
      if (*end == InjectInbox::CommandsEnd::StdinFailed) return Answer::StdinFailed;
      trace_commands_ended(*end);
      return *end == InjectInbox::CommandsEnd::Disconnected ? Answer::Ended : Answer::NoCommit;
    }
    auto& cmd = std::get<KeyCmd>(next).command;
    if (auto* key = std::get_if<KeyCmd::Key>(&cmd)) {
      if (auto bytes = key_name_bytes(key->key)) keep(*bytes);
    } else if (auto* text = std::get_if<KeyCmd::Text>(&cmd)) {
      keep(platform::as_bytes(text->text));
    } else if (auto* delay = std::get_if<KeyCmd::Delay>(&cmd)) {
      const Clock::duration pause = bounded_pause(delay->delay_ms, deadline - Clock::now());
      if (pause <= Clock::duration::zero()) continue;
      deadline -= pause;
      if (!keys.pauses.empty() && keys.pauses.back().at == keys.bytes.size()) {
        keys.pauses.back().length += pause;
      } else if (fits(sizeof(term::InputPause))) {
        keys.pauses.push_back(term::InputPause{keys.bytes.size(), pause});
      }
    } else {
      wedge_trace(TRACE_COMMIT);
      return Answer::Committed;
    }
  }
}

// Types keys as one. Gives whether they were typed; `shell_stuck` tells
// that the shell took none of its input for the whole `patience`.
bool type_keys(WorkerParts& p, const Keys& keys, Clock::time_point since, Clock::duration patience,
               bool& shell_stuck) {
  auto typed = p.input.type(keys, *p.floor, since, patience);
  if (typed) return true;
  if (typed.error().why == KeysRefused::Why::LineTooLong) {
    say_not_typed(p.endpoint, fmt::format("a line of {} bytes is longer than the {} bytes the terminal keeps in "
                                          "line mode",
                                          typed.error().line, term::CANONICAL_LINE_MAX));
  } else {
    shell_stuck = true;
    say_not_typed(p.endpoint, FAULT_SHELL_STUCK);
  }
  return false;
}

// Gives the injection up. It is said at once; then `unsent`, a job the
// program never answered, is typed raw, held input moves on, the jobs
// queued behind are typed raw, and only then is the program shut down
// (its input has ended already), so that its grace holds up none of them.
void give_up(WorkerParts& p, std::string_view reason, QueuedJob* unsent, Clock::duration patience) {
  translation_fault(*p.faulted, *p.binary, reason);
  if (unsent != nullptr) {
    bool shell_stuck = false;
    unsent->reply.tell(type_keys(p, Keys{unsent->job, {}}, Clock::now(), patience, shell_stuck));
  }
  flush_inject_floor(*p.floor, p.input.taken);
  p.inbox->refuse_jobs(p.input.raw);
  shutdown_translation_binary(*p.binary);
}

void inject_worker(WorkerParts p) {
  // However the worker ends, the program's reader stops at its next line
  // and later jobs are refused rather than left waiting.
  struct Gone {
    InjectInbox& inbox;
    ~Gone() { inbox.worker_gone(); }
  } gone{*p.inbox};

  while (auto next = p.inbox->next_job()) {
    QueuedJob& job = *next;
    const Clock::time_point started = Clock::now();
    p.floor->lock()->open();
    // Armed before the program is written to: a program that stops reading
    // holds the floor no longer than one that stops answering.
    const Clock::time_point deadline = saturating_deadline(started, inject_commit_deadline());
    // A shell that takes none of its input for as long as the program may
    // take to answer reads nothing.
    const Clock::duration patience = deadline - started;
    wedge_trace(TRACE_FLOOR_OPEN);
    // Invalid UTF-8 reaches the program as U+FFFD.
    ToBinary event{ToBinary::Event{std::string(platform::as_chars(job.job))}};
    if (!send_translation_command(*p.binary, event)) {
      give_up(p, FAULT_STDIN, &job, patience);
      return;
    }
    Keys keys;
    bool too_long = false;
    // Nothing of an answer is typed before its commit, so a program that is
    // gone, or cannot be told, has typed nothing: its job goes raw like
    // those queued behind it.
    switch (read_answer(p, deadline, keys, too_long)) {
      case Answer::Committed: break;
      case Answer::StdinFailed: give_up(p, FAULT_STDIN, &job, patience); return;
      case Answer::Ended: give_up(p, FAULT_NO_COMMIT, &job, patience); return;
      case Answer::NoCommit:
        job.reply.tell(false);
        give_up(p, FAULT_NO_COMMIT, nullptr, patience);
        return;
    }
    if (too_long) {
      say_not_typed(p.endpoint, fmt::format("the program's answer is longer than {} bytes", INJECTION_KEYS_LIMIT));
      job.reply.tell(false);
    } else {
      bool shell_stuck = false;
      job.reply.tell(type_keys(p, keys, started, patience, shell_stuck));
      if (shell_stuck) {
        give_up(p, FAULT_SHELL_STUCK, nullptr, patience);
        return;
      }
    }
    flush_inject_floor(*p.floor, p.input.taken);
  }
  // Jobs stop coming when the session goes, or when the program's input
  // failed while no job was in hand.
  if (p.inbox->has_stdin_failed()) {
    give_up(p, FAULT_STDIN, nullptr, Clock::duration::zero());
    return;
  }
  shutdown_translation_binary(*p.binary);
}

}  // namespace

InjectState::InjectState(std::shared_ptr<InjectInbox> jobs, std::shared_ptr<LockedFloor> floor,
                         std::shared_ptr<TranslationBinary> binary,
                         std::shared_ptr<std::atomic<bool>> faulted)
    : jobs_(std::move(jobs)), floor_(std::move(floor)), binary_(std::move(binary)), faulted_(std::move(faulted)) {}

InjectState::~InjectState() { jobs_->close_jobs(); }

bool InjectState::buffer_if_open(std::span<const std::byte> bytes) const {
  return floor_->lock()->buffer_if_open(bytes);
}

void InjectState::with_floor(const std::function<void(InjectFloor&)>& use) const {
  auto floor = floor_->lock();
  use(*floor);
}

void InjectState::notify_operator_input() const {
  if (faulted()) return;
  (void)send_translation_command(*binary_, ToBinary{ToBinary::Input{}});
}

std::shared_ptr<InjectState> start_translation(std::string_view endpoint, SessionInput input,
                                               const std::string& program, std::optional<std::string> node) {
  ParkedThread worker = ParkedThread::start_or_throw("inject-worker");
  auto inbox = std::make_shared<InjectInbox>();
  auto binary = spawn_translation_binary(program, CommandSender(inbox));
  if (!binary) {
    say_spawn_failed(program, binary.error().display());
    return nullptr;
  }
  (void)send_translation_command(**binary, ToBinary{ToBinary::Init{std::string(endpoint), std::move(node)}});
  auto floor = std::make_shared<LockedFloor>("inject floor lock poisoned");
  auto faulted = std::make_shared<std::atomic<bool>>(false);
  worker.hand([parts = WorkerParts{std::string(endpoint), inbox, std::move(input), *binary, floor, faulted}]() mutable {
    inject_worker(std::move(parts));
  });
  return std::make_shared<InjectState>(std::move(inbox), std::move(floor), std::move(*binary), std::move(faulted));
}

std::future<bool> route_endpoint_input(InjectState* inject, std::string_view endpoint,
                                       std::span<const std::byte> bytes, const RawSink& raw) {
  auto idle_direct = [&](std::span<const std::byte> b) {
    say_idle_direct(endpoint, b.size());
    return raw(b);
  };
  std::promise<bool> typed;
  std::future<bool> told = typed.get_future();
  if (inject != nullptr && !inject->faulted()) {
    if (inject->submit_job(Job(bytes.begin(), bytes.end()), idle_direct, JobReply(std::move(typed)))) {
      say_injected(endpoint, bytes.size());
    }
    return told;
  }
  typed.set_value(idle_direct(bytes));
  return told;
}

}  // namespace orv::daemon
