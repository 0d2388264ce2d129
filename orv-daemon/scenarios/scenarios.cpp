/*
 * Runs end-to-end scenarios against a session broker served from a thread of this process, with
 * mock shells launched through it. Stage sets up the broker, its journal and the folder of shell
 * records. A scenario then registers a peer, launches its shell, reads the link token from the
 * record, spools frames signed with it and drains them into the shell's stdin. One scenario shows
 * that a hung shell does not hold up another shell's delivery, the other that frames are delivered
 * once and stay spooled while no session hosts the shell. A failed check ends the scenario through
 * platform::stop_thread.
 */
#include "orv-daemon/scenarios/scenarios.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "orv-daemon/hosting/brain.hpp"
#include "orv-daemon/hosting/shellchan.hpp"
#include "orv-platform/file_ops.hpp"
#include "orv-platform/tempdir.hpp"
#include "orv-platform/thread.hpp"
#include "orv-store/perch.hpp"
#include "orv-store/shellinfo.hpp"
#include "orv-store/spool.hpp"

namespace orv::scenarios {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using daemon::BrainEvent;
using daemon::BrainIpc;

namespace {

// Bounds the wait for the worker's report, so a drain that hangs fails the scenario instead of
// blocking it for good.
constexpr auto WORKER_WAIT = 30s;
constexpr auto PROBE_READ_WINDOW = 20s;
// Keeps the probe loop from spinning when reads fail at once.
constexpr auto PROBE_RETRY_PAUSE = 20ms;
// Every protocol client of the scenarios connects with this tag.
constexpr std::uint64_t SCENARIO_TAG = 1;

constexpr std::string_view ALPHA = "ALPHA_END";
constexpr std::string_view BRAVO = "BRAVO_END";
constexpr std::string_view BOB_OK = "BOB_OK";

// Being noreturn, these let callers dereference a result right after the check that guards it.
[[noreturn]] void fail(std::string_view label) { platform::stop_thread(std::string(label)); }
[[noreturn]] void fail(std::string_view label, std::string_view cause) {
  platform::stop_thread(fmt::format("{}: {}", label, cause));
}

void expect_count(std::uint64_t got, std::uint64_t want) {
  if (got != want) platform::stop_thread(fmt::format("count {} where {} was expected", got, want));
}

// Unwraps a step whose failure stops the scenario with the cause alone.
template <class T, class E>
T or_cause(std::expected<T, E> r) {
  if (!r) {
    // A string error is the message itself and has no display(), so the unused branch must not be
    // compiled for it.
    if constexpr (std::is_same_v<E, std::string>) {
      platform::stop_thread(std::move(r.error()));
    } else {
      platform::stop_thread(r.error().display());
    }
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

std::uint64_t pending_count(const fs::path& record) {
  return static_cast<std::uint64_t>(or_cause(store::spool_pending_count(record)));
}

// A scenario's broker and folders, let go of in reverse order of creation
// when the scenario ends: the base folder of the shell records, then the
// broker reference, then the journal's folder.
struct Stage {
  std::string pipe;
  platform::TempDir journal;
  // Shared with the serving thread, which holds a reference of its own.
  std::shared_ptr<daemon::SessionBroker> broker;
  platform::TempDir base;

  // The broker's serving thread holds it for good; its socket file must not
  // outlive the scenario.
  ~Stage() {
    if (broker) broker->stop_listening();
  }

  // Aborts on the first step that fails, so a returned Stage has a bound broker and, for each
  // named peer, a folder with an empty JSON object as its info.json.
  static Stage start(std::initializer_list<std::string_view> peers) {
    std::string pipe = make_endpoint_name();
    auto journal = platform::TempDir::create("orv-journal-");
    if (!journal) fail("tempdir", journal.error().message);
    auto broker = daemon::SessionBroker::bind(pipe, journal->path() / JOURNAL_FILE);
    if (!broker) fail("bind broker", broker.error().message);
    // The lambda copies the shared pointer, so the detached thread keeps the broker alive without
    // relying on the Stage.
    platform::spawn_thread("broker-serve", [b = *broker] { broker_serve_thread(b); }).detach();
    auto base = platform::TempDir::create("orv-shellfold-");
    if (!base) fail("shellfold", base.error().message);
    for (std::string_view peer : peers) {
      fs::path dir = base->path() / peer;
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) platform::stop_thread(platform::io_error_from(ec).message);
      or_cause(platform::write_file(dir / "info.json", platform::as_bytes("{}")));
    }
    // The values must follow the order of the fields. The Stage is built directly in the caller's
    // variable; a temporary destroyed on the way would stop the broker listening before the
    // scenario begins.
    return Stage{std::move(pipe), std::move(*journal), std::move(*broker), std::move(*base)};
  }

  const fs::path& folder() const { return base.path(); }

  std::string register_peer(std::string_view peer) const {
    return or_cause(store::register_shell(folder(), peer, MOCK_ADAPTER, std::nullopt));
  }
  fs::path record(std::string_view peer, std::string_view id) const {
    return store::shell_record_dir(folder(), peer, id);
  }
  void launch(std::string_view peer, std::string_view id, const runtime::Shell& shell, std::string_view label) const {
    auto pid = daemon::launch_brokered_shell(pipe, folder(), peer, id, MOCK_ADAPTER, shell);
    if (!pid) fail(label, pid.error());
  }
  // Derives the signing key from the link token in the shell's record. Both scenarios call this
  // after launch, and frames for a shell are signed with the key from its own record.
  daemon::LinkTokenKey token_key(std::string_view peer, std::string_view id, std::string_view label) const {
    auto token = daemon::read_link_token(record(peer, id));
    if (!token) fail(label);
    return daemon::link_token_key(*token);
  }
  // Only stores the frame in the record; deliver_spooled_stdin later carries it to the shell.
  void spool(std::string_view peer, std::string_view id, std::string_view frame) const {
    or_cause(daemon::spool_frame(folder(), peer, id, frame));
  }
};

}  // namespace

std::string make_endpoint_name() {
  static std::atomic<std::uint32_t> counter{0};
  return fmt::format("orv-daemon-d3c-{}-{}.sock", ::getpid(), counter.fetch_add(1));
}

// Single quotes make a TOML literal string, so backslashes and double quotes in the command need
// no escaping, but the command itself must hold no single quote.
std::string mock_shell_manifest_text(std::string_view spawn_command) {
  return fmt::format(
      "[adapter]\n"
      "name = \"mock-shell\"\n"
      "kind = \"shell\"\n"
      "version = \"1\"\n"
      "min_orv_core_version = \"0\"\n"
      "\n"
      "[shell]\n"
      "spawn = '{}'\n"
      "command_receipt = \"stdin\"\n"
      "\n"
      "[shell.capabilities.note]\n"
      "args = [\"text\"]\n",
      spawn_command);
}

// The shell section is optional in a parsed manifest, so its presence is checked before it is
// copied out.
runtime::Shell mock_shell_manifest(std::string_view spawn_command) {
  auto manifest = runtime::parse_manifest(mock_shell_manifest_text(spawn_command));
  if (!manifest) platform::stop_thread(manifest.error().debug());
  if (!manifest->shell) platform::stop_thread("");
  return *manifest->shell;
}

// The payload key text is the argument that the mock manifest lists for its note capability; the
// two must stay in step.
std::string signed_note_frame(const daemon::LinkTokenKey& key, std::string_view peer, std::string_view text) {
  proto::json::Value payload = proto::json::Value::object();
  payload["text"] = std::string(text);
  return daemon::signed_frame(key, daemon::shell_command_event(peer, NOTE_OP, payload));
}

// Gives what follows the first banner, or an empty view when there is none, so output before the
// banner never counts as read. The result points into the caller's text, which must outlive it.
std::string_view read_by_shell(std::string_view console_text) {
  auto at = console_text.find(READ_PROOF_BANNER);
  if (at == std::string_view::npos) return {};
  return console_text.substr(at + READ_PROOF_BANNER.size());
}

// Copies well-formed UTF-8 through and replaces broken input without ever failing. For the bytes
// E2 82 41, the lead asks for three bytes, 82 fits and 41 does not, so good ends at 2: one
// replacement is written, i moves by 2, and 41 is then copied as a plain A.
std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // Past the end this yields 0, which no continuation range admits, so a sequence cut off by the
    // end of input counts as broken and nothing is read out of bounds.
    auto at = [&](std::size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    unsigned lead = at(0);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // A length of 0 marks bytes that cannot start a sequence: 80 to C1 and F5 to FF.
    std::size_t len = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    // Some lead bytes narrow the second byte: no overlong forms, no
    // surrogates, nothing beyond U+10FFFF.
    unsigned lo = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    unsigned hi = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    std::size_t good = len == 0 ? 0 : 1;
    while (good < len) {
      unsigned b = at(good);
      if (good == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
      ++good;
    }
    // A broken sequence becomes one replacement for its longest valid start.
    if (len != 0 && good == len) {
      out.append(s.substr(i, len));
    } else {
      out.append(REPLACEMENT);
    }
    // For a byte that cannot lead, good is 0; stepping by at least one keeps the loop moving.
    i += std::max<std::size_t>(good, 1);
  }
  return out;
}

void broker_serve_thread(std::shared_ptr<daemon::SessionBroker> broker) {
  (void)daemon::SessionBroker::serve(std::move(broker));
}

// Makes its calls on a separate thread so that the scenario can give up waiting. Failures travel
// back inside the report for the scenario to judge, and the sessions are asked for even when the
// delivery failed. The strings and path are taken by value because the detached thread may outlive
// the scenario.
void hung_shell_worker(std::string pipe_name, fs::path base, std::string bob_id,
                       platform::Sender<WorkerReport> report) {
  WorkerReport r;
  r.delivered = daemon::deliver_spooled_stdin(pipe_name, base, ECHO_PEER, bob_id);
  r.sessions = [&]() -> std::expected<std::size_t, std::string> {
    auto client = BrainIpc::connect(pipe_name, SCENARIO_TAG);
    if (!client) return std::unexpected(client.error().message);
    auto sessions = client->sessions();
    if (!sessions) return std::unexpected(sessions.error().message);
    return sessions->size();
  }();
  (void)report.try_send(std::move(r));  // the scenario may have stopped waiting
}

// Alice's hung shell is launched first, so bob's launch, delivery and session query all happen
// while it is hosted.
void hung_shell_stalls_no_other_owner() {
  Stage stage = Stage::start({HUNG_PEER, ECHO_PEER});

  runtime::Shell hung = mock_shell_manifest(HUNG_SHELL_COMMAND);
  std::string alice = stage.register_peer(HUNG_PEER);
  fs::path alice_dir = stage.record(HUNG_PEER, alice);
  stage.launch(HUNG_PEER, alice, hung, "hung launch");

  runtime::Shell echo = mock_shell_manifest(ECHO_SHELL_COMMAND);
  std::string bob = stage.register_peer(ECHO_PEER);
  fs::path bob_dir = stage.record(ECHO_PEER, bob);
  stage.launch(ECHO_PEER, bob, echo, "echo launch");

  auto key = stage.token_key(ECHO_PEER, bob, "bob token");
  stage.spool(ECHO_PEER, bob, signed_note_frame(key, ECHO_PEER, BOB_OK));

  auto [tx, rx] = platform::unbounded_channel<WorkerReport>();
  // The lambda is mutable so that its captured copies can be moved on into the worker.
  platform::spawn_thread("hung-shell-worker", [pipe = stage.pipe, base = stage.folder(), bob, tx = std::move(tx)]() mutable {
    hung_shell_worker(std::move(pipe), std::move(base), std::move(bob), std::move(tx));
  }).detach();
  auto report = rx.recv_for(WORKER_WAIT);
  if (!report) fail("bob's work must not stall behind alice's hung shell");

  if (!report->delivered) fail("bob's stdin drain", report->delivered.error());
  expect_count(*report->delivered, 1);
  if (pending_count(bob_dir) != 0) fail("bob's row delivered while alice's shell hangs");
  if (!report->sessions) fail("broker control call answers", report->sessions.error());
  // Alice's session must still be listed beside bob's, hung or not.
  if (*report->sessions != 2) fail("both sessions hosted");

  // The kill works from alice's record, so it has to come before the Stage lets go of the folder
  // holding it.
  daemon::kill_recorded_shell(alice_dir);
}

// Checks delivery from several sides: the counts returned by the drains, the rows left pending,
// and the shell's own console output.
void stdin_receipt_delivers_spooled_frames_exactly_once() {
  Stage stage = Stage::start({RECEIPT_PEER});

  runtime::Shell echo = mock_shell_manifest(ECHO_SHELL_COMMAND);
  std::string merrin = stage.register_peer(RECEIPT_PEER);
  fs::path merrin_dir = stage.record(RECEIPT_PEER, merrin);
  stage.launch(RECEIPT_PEER, merrin, echo, "brokered launch");

  auto key = stage.token_key(RECEIPT_PEER, merrin, "token parked");
  stage.spool(RECEIPT_PEER, merrin, signed_note_frame(key, RECEIPT_PEER, ALPHA));
  stage.spool(RECEIPT_PEER, merrin, signed_note_frame(key, RECEIPT_PEER, BRAVO));
  // Establishes that both rows were pending, so that the later 0 can be put down to the drain.
  expect_count(pending_count(merrin_dir), 2);

  auto delivered = daemon::deliver_spooled_stdin(stage.pipe, stage.folder(), RECEIPT_PEER, merrin);
  if (!delivered) fail("stdin drain", delivered.error());
  expect_count(*delivered, 2);
  if (pending_count(merrin_dir) != 0) fail("rows marked delivered after the Applied ack");

  std::string label = daemon::shell_endpoint(RECEIPT_PEER, merrin);
  auto probe = BrainIpc::connect(stage.pipe, SCENARIO_TAG);
  if (!probe) fail("probe connect", probe.error().message);
  auto sessions = probe->sessions();
  if (!sessions) fail("sessions", sessions.error().message);
  // Stays empty when no listed session carries the label, so the scenario fails there and does not
  // attach to a wrong id.
  std::optional<std::uint64_t> session_id;
  for (const auto& s : *sessions) {
    if (s.endpoint == label) {
      session_id = s.session_id;
      break;
    }
  }
  if (!session_id) fail("shell session labeled");
  // From 0: the broker replays what its ring holds, so output printed before
  // this probe attached is seen too.
  if (auto ok = probe->attach(*session_id, 0); !ok) fail("attach", ok.error().message);

  std::string console;
  // Decodes the whole buffer afresh each time, since a marker, the banner or a multi-byte
  // character may be split across two output events.
  auto both_read = [&] {
    std::string text = utf8_lossy(console);
    std::string_view read = read_by_shell(text);
    return read.find(ALPHA) != std::string_view::npos && read.find(BRAVO) != std::string_view::npos;
  };
  auto deadline = std::chrono::steady_clock::now() + PROBE_READ_WINDOW;
  while (std::chrono::steady_clock::now() < deadline) {
    // A read blocks until a frame comes; waiting for one first, with the time
    // left, keeps a silent broker from holding the loop past its deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto ready = probe->wait_readable(left);
    // The wait has three outcomes: true leads to a read, false means the time ran out, and an
    // error is passed on into ev, where it gets the same pause and retry as a failed read.
    if (ready && !*ready) break;
    auto ev = ready ? probe->next_event() : std::unexpected(ready.error());
    if (!ev) {
      std::this_thread::sleep_for(PROBE_RETRY_PAUSE);
    } else if (const auto* out = ev->get<BrainEvent::Output>()) {
      console.append(platform::as_chars(out->data));
    }
    if (both_read()) break;
  }
  // The loop may also have ended on the deadline, so each marker is looked for again, and the
  // failure names the missing frame and shows the console.
  std::string text = utf8_lossy(console);
  std::string_view read = read_by_shell(text);
  if (read.find(ALPHA) == std::string_view::npos) fail(fmt::format("first frame reached stdin: {}", text));
  if (read.find(BRAVO) == std::string_view::npos) fail(fmt::format("second frame reached stdin: {}", text));

  // A second drain must find nothing left to send, which is the "once" in exactly once.
  auto again = daemon::deliver_spooled_stdin(stage.pipe, stage.folder(), RECEIPT_PEER, merrin);
  if (!again) fail("stdin drain", again.error());
  expect_count(*again, 0);

  // This shell is registered but never launched, so the broker has no session to deliver to.
  std::string unhosted = stage.register_peer(RECEIPT_PEER);
  fs::path unhosted_dir = stage.record(RECEIPT_PEER, unhosted);
  stage.spool(RECEIPT_PEER, unhosted, UNHOSTED_FRAME);
  auto refused = daemon::deliver_spooled_stdin(stage.pipe, stage.folder(), RECEIPT_PEER, unhosted);
  if (refused) platform::stop_thread(fmt::format("{}", *refused));
  // The error has to name the missing session; a drain failing for another reason does not pass.
  if (refused.error().find("no broker session") == std::string::npos) platform::stop_thread(refused.error());
  if (pending_count(unhosted_dir) != 1) fail("undeliverable rows survive (the spool is the durability)");
}

}  // namespace orv::scenarios
