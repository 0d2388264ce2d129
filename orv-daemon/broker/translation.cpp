#include "orv-daemon/broker/translation.hpp"

#include <charconv>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "orv-daemon/broker/threads.hpp"
#include "orv-daemon/broker/wedge.hpp"

namespace orv::daemon {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view TRACE_FLOOR_OPEN =
    "inject_worker: FLOOR OPEN (operator input now buffers; deadline armed)";
constexpr std::string_view FAULT_NO_COMMIT = "no {commit} within INJECT_COMMIT_DEADLINE";

void say_spawn_failed(std::string_view program, std::string_view error) {
  diag("TRANSLATION_SPAWN_FAILED:{}: {} \u2014 degrading to raw inject", program, error);
}

void say_fault(std::string_view reason) {
  diag("TRANSLATION_FAULT: {} \u2014 terminating binary, reverting to raw inject", reason);
}

void say_injected(std::string_view endpoint, std::size_t n) {
  diag("ENDPOINT_INJECT:{} ({} bytes \u2192 translation binary)", endpoint, n);
}

void say_idle_direct(std::string_view endpoint, std::size_t n) {
  diag("ENDPOINT_INJECT:{} ({} bytes, idle-direct \u2014 activity not yet gated)", endpoint, n);
}

}  // namespace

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

// Gives the injection up. It is said at once; then `unsent`, a job the
// program never answered, is typed raw, held input moves on, the jobs
// queued behind are typed raw, and only then is the program shut down
// (its input has ended already), so that its grace holds up none of them.
void give_up(WorkerParts& p, std::string_view reason, QueuedJob* unsent, Clock::duration patience) {
  translation_fault(*p.faulted, *p.binary, reason);
  if (unsent != nullptr) {
    bool shell_stuck = false;
    (void)type_keys(p.input, p.endpoint, Keys{unsent->job, {}}, *p.floor, Clock::now(), patience,
                    std::move(unsent->reply), shell_stuck);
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
      give_up(p, TRANSLATION_STDIN_FAILED, &job, patience);
      return;
    }
    Keys keys;
    bool too_long = false;
    // Nothing of an answer is typed before its commit, so a program that is
    // gone, or cannot be told, has typed nothing: its job goes raw like
    // those queued behind it.
    switch (read_answer(*p.inbox, deadline, keys, too_long)) {
      case Answer::Committed: break;
      case Answer::StdinFailed: give_up(p, TRANSLATION_STDIN_FAILED, &job, patience); return;
      case Answer::Ended: give_up(p, FAULT_NO_COMMIT, &job, patience); return;
      case Answer::NoCommit:
        // A program that took none of its input since before the job came
        // was never told of it: it does not keep up with its input, and
        // its job goes raw like one it could not be sent.
        if (p.binary->event_held_up_since(started)) {
          give_up(p, TRANSLATION_STDIN_FAILED, &job, patience);
          return;
        }
        job.reply.tell(false);
        give_up(p, FAULT_NO_COMMIT, nullptr, patience);
        return;
    }
    if (too_long) {
      say_not_typed(p.endpoint, fmt::format("the program's answer is longer than {} bytes", INJECTION_KEYS_LIMIT));
      job.reply.tell(false);
    } else {
      // The reply goes with the keys: the input writer tells it once it
      // has written them, while this worker goes on.
      bool shell_stuck = false;
      (void)type_keys(p.input, p.endpoint, keys, *p.floor, started, patience, std::move(job.reply), shell_stuck);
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
    give_up(p, TRANSLATION_STDIN_FAILED, nullptr, Clock::duration::zero());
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
  RawSink idle_direct = [&](std::span<const std::byte> b, JobReply reply) {
    say_idle_direct(endpoint, b.size());
    raw(b, std::move(reply));
  };
  std::promise<bool> typed;
  std::future<bool> told = typed.get_future();
  if (inject != nullptr && !inject->faulted()) {
    if (inject->submit_job(Job(bytes.begin(), bytes.end()), idle_direct, JobReply(std::move(typed)))) {
      say_injected(endpoint, bytes.size());
    }
    return told;
  }
  idle_direct(bytes, JobReply(std::move(typed)));
  return told;
}

}  // namespace orv::daemon
