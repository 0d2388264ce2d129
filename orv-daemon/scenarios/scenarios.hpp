#pragma once
// The two end-to-end scenarios: each binds a broker of its own, registers
// shell records for its peers in a temporary folder, launches a mock shell
// adapter for each through the broker, spools signed frames and delivers
// them, and checks the outcome through protocol clients and spool counts.
//
// A scenario returns when every check holds and stops its thread with a
// message (orv::platform::stop_thread) at the first one that fails.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "orv-daemon/broker/broker.hpp"
#include "orv-daemon/hosting/shellhost.hpp"
#include "orv-platform/channel.hpp"
#include "orv-runtime/manifest.hpp"

namespace orv::scenarios {

inline constexpr std::string_view HUNG_PEER = "alice";
inline constexpr std::string_view ECHO_PEER = "bob";
inline constexpr std::string_view RECEIPT_PEER = "merrin";
inline constexpr std::string_view MOCK_ADAPTER = "mock-shell";
inline constexpr std::string_view JOURNAL_FILE = "effects.log";
inline constexpr std::string_view NOTE_OP = "note";
inline constexpr std::string_view UNHOSTED_FRAME = "deadbeef <EVENT>x</EVENT>";

// A long-running command that never reads its standard input.
inline constexpr std::string_view HUNG_SHELL_COMMAND = "sleep 3600";
// Prints every non-empty line it reads, as soon as it reads it. It turns the
// terminal's echo off first and then says so with READ_PROOF_BANNER: a
// terminal echoes what is typed whether or not anyone reads it, so only what
// follows the banner proves that the shell read its input.
inline constexpr std::string_view ECHO_SHELL_COMMAND =
    R"(sh -c "stty -echo && echo orv-echo-off && exec grep --line-buffered .")";
inline constexpr std::string_view READ_PROOF_BANNER = "orv-echo-off";

// "orv-daemon-d3c-{pid}-{n}.sock", n counting the calls of this process from 0.
std::string make_endpoint_name();

// The `[shell]` section of the mock adapter's manifest with this `spawn`
// command; stops the scenario when the manifest does not read.
runtime::Shell mock_shell_manifest(std::string_view spawn_command);
// The manifest text itself.
std::string mock_shell_manifest_text(std::string_view spawn_command);

// A "note" command from the peer carrying the text, signed with the key.
std::string signed_note_frame(const daemon::LinkTokenKey& key, std::string_view peer, std::string_view text);

// What the shell printed after it turned its terminal's echo off: the text
// that only reading its input can have produced.
std::string_view read_by_shell(std::string_view console_text);

// Invalid UTF-8 sequences become U+FFFD.
std::string utf8_lossy(std::string_view bytes);

void broker_serve_thread(std::shared_ptr<daemon::SessionBroker> broker);

// What the first scenario's worker reports: bob's delivery and the number of
// sessions the broker lists afterwards.
struct WorkerReport {
  std::expected<std::uint64_t, std::string> delivered;
  std::expected<std::size_t, std::string> sessions;
};

void hung_shell_worker(std::string pipe_name, std::filesystem::path base, std::string bob_id,
                       platform::Sender<WorkerReport> report);

void hung_shell_stalls_no_other_owner();
void stdin_receipt_delivers_spooled_frames_exactly_once();

}  // namespace orv::scenarios
