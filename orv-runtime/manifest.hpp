#pragma once
// Adapter manifests: the TOML document that says what a hostable program is,
// how its shell sessions are spawned and governed, and what else its tooling
// needs (session roles, hooks, environment, history, digest, injection,
// updates, hints).
//
// parse_manifest() reads the text into these records, where every key has its
// type, is required or has a default, and an optional key that is absent is
// unset (distinct from the empty text); then validate_manifest() checks the
// rules that relate one key to another, in a fixed order, and reports the
// first that fails. The manifest is parsed once and afterwards only read.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <toml++/toml.h>

#include "orv-runtime/toml_document.hpp"

namespace orv::runtime {

// ---------------------------------------------------------------------------
// Enumerations, written in the document by their spellings (see
// spelling_of). The first enumerator is the default where a key has one.

enum class AdapterKind { Harness, Shell };
enum class ShellApproval { None, Remembered, Always };
enum class OverCap { Reject, Approve };
enum class Broadcast { Subnet, SameNode, None };
enum class CommandReceipt { Http, Stdin, Relay };
enum class EnvDirection { Inject, Read };
enum class InjectMethod { Pty, Hook, Relay, Http };
enum class HistoryStrategy { Fetcher, LocateNormalize, Native };
enum class SessionIdSource { PostSpawn, UuidInject };
enum class UpdateAvenue { Delegated, FilePull, GhRelease };

// The spelling of a value in the document ("same-node", "file_pull").
std::string_view spelling_of(AdapterKind v);
std::string_view spelling_of(ShellApproval v);
std::string_view spelling_of(OverCap v);
std::string_view spelling_of(Broadcast v);
std::string_view spelling_of(CommandReceipt v);
std::string_view spelling_of(EnvDirection v);
std::string_view spelling_of(InjectMethod v);
std::string_view spelling_of(HistoryStrategy v);
std::string_view spelling_of(SessionIdSource v);
std::string_view spelling_of(UpdateAvenue v);

// ---------------------------------------------------------------------------
// Records, keys in declared order (the order of their array form). A member
// initialiser is the key's default; std::optional is an optional key.

// [adapter]
struct Adapter {
  std::string name;
  AdapterKind kind = AdapterKind::Harness;
  std::string version;
  std::string min_orv_core_version;
  std::vector<std::string> hostable_types;
  std::optional<std::string> shortcut_basename;
  std::vector<std::string> host_binaries;
  bool operator==(const Adapter&) const = default;
};

// [shell.capabilities.NAME]
struct ShellCapability {
  std::vector<std::string> args;
  ShellApproval require_approval = ShellApproval::None;
  std::optional<std::string> class_key;
  bool operator==(const ShellCapability&) const = default;
};

// [shell.sensory]
struct Sensory {
  std::vector<std::string> types;
  bool operator==(const Sensory&) const = default;
};

// [shell.drive]
struct Drive {
  std::vector<std::string> types;
  bool operator==(const Drive&) const = default;
};

// [shell.tunnel]
struct Tunnel {
  bool enable = false;
  std::optional<std::string> protocol;  // describes an enabled tunnel's wire
  bool operator==(const Tunnel&) const = default;
};

// [shell]: how the adapter's shell sessions are spawned and governed.
struct Shell {
  std::string spawn;  // a command template (render_command_template)
  bool ephemeral = false;
  std::optional<Broadcast> broadcast;
  std::optional<CommandReceipt> command_receipt;
  std::optional<std::string> pre_close;
  std::optional<std::uint64_t> close_timeout_ms;
  bool persistent = false;
  std::optional<std::string> wake_command;
  bool can_shutdown = false;
  ShellApproval require_approval = ShellApproval::None;
  std::optional<std::uint32_t> max_instances_per_owner;
  OverCap over_cap = OverCap::Reject;
  std::map<std::string, ShellCapability> capabilities;  // by name, byte order
  Sensory sensory;
  Drive drive;
  Tunnel tunnel;
  bool operator==(const Shell&) const = default;
};

// [session.ROLE]
struct SessionRole {
  std::string command;  // a command template, kept unrendered
  std::optional<std::string> cwd;
  std::optional<std::string> recursion_guard_env;
  bool detach = false;
  std::vector<std::string> env_remove;
  std::vector<std::string> keys;
  bool operator==(const SessionRole&) const = default;
};

// [session]; a manifest without one has every key unset.
struct Session {
  std::optional<std::string> commune_dir;
  std::optional<std::string> signoff_dir;
  std::optional<SessionRole> self;
  std::optional<SessionRole> resume;
  std::optional<SessionRole> psyche_init;
  std::optional<SessionRole> psyche_resume;
  std::optional<SessionRole> echo_commune;
  std::optional<SessionRole> signoff;
  std::optional<SessionRole> notif;
  bool operator==(const Session&) const = default;
};

// [hooks.NAME]
struct Hook {
  std::string fires;
  std::vector<std::string> reads;
  bool can_inject = false;
  bool operator==(const Hook&) const = default;
};

// [env.NAME]
struct EnvVar {
  EnvDirection direction = EnvDirection::Inject;  // required; the initialiser is never kept
  std::optional<std::string> value;
  std::optional<std::string> channel;
  bool operator==(const EnvVar&) const = default;
};

// [history]
struct History {
  HistoryStrategy strategy = HistoryStrategy::Fetcher;  // required
  std::optional<std::string> fetcher;
  std::optional<std::string> locate_template;
  std::optional<std::string> normalize_command;
  bool operator==(const History&) const = default;
};

// [digest]
struct Digest {
  std::string extractor;
  std::optional<std::string> source;
  std::optional<std::size_t> window_turns;
  std::optional<std::size_t> arg_truncation;
  std::optional<bool> sprint_collapse;
  bool operator==(const Digest&) const = default;
};

// [inject]
struct Inject {
  std::vector<InjectMethod> activity;
  std::vector<InjectMethod> idle;
  bool operator==(const Inject&) const = default;
};

// [message-idle-translation-binary]
struct IdleTranslationBinary {
  std::string path;
  bool operator==(const IdleTranslationBinary&) const = default;
};

// [identity]
struct Identity {
  SessionIdSource session_id_source = SessionIdSource::PostSpawn;  // required
  std::optional<std::string> parent_ancestor_name;
  bool operator==(const Identity&) const = default;
};

// [update]
struct Update {
  UpdateAvenue avenue = UpdateAvenue::Delegated;  // required
  std::optional<std::string> command;
  std::optional<std::string> repo;
  std::optional<std::string> path_regex;
  std::optional<std::string> asset;
  std::optional<std::string> signing_key;
  bool self_verifies = false;
  bool version_check = false;
  std::optional<std::string> uninstall;
  bool operator==(const Update&) const = default;
};

// [[hints]]
struct Hint {
  std::vector<std::string> keywords;
  std::string text;
  bool regex = false;
  bool operator==(const Hint&) const = default;
};

// The whole document.
struct Manifest {
  Adapter adapter;
  std::map<std::string, Hook> hooks;
  Session session;
  std::map<std::string, EnvVar> env;
  std::optional<History> history;
  std::optional<Digest> digest;
  std::optional<Inject> inject;
  std::optional<IdleTranslationBinary> message_idle_translation_binary;
  std::optional<Identity> identity;
  std::optional<Update> update;
  std::optional<Shell> shell;
  toml::table profiles;  // profile name -> any TOML value, by name
  toml::table strings;   // free-form, kept as written
  std::vector<Hint> hints;
  bool operator==(const Manifest&) const = default;
};

// ---------------------------------------------------------------------------
// Loading

// Why a manifest was not loaded. It has no display text: it is shown in its
// debug form, the variant's name with its content in parentheses.
struct ManifestError {
  // The document is not TOML, or does not read as a Manifest.
  struct Parse {
    TomlError error;
    bool operator==(const Parse&) const = default;
  };
  // The first cross-field rule that failed, its message alone.
  struct Validation {
    std::string message;
    bool operator==(const Validation&) const = default;
  };
  // A profile name that `profiles` lacks. Loading never produces it.
  struct UnknownProfile {
    std::string name;
    bool operator==(const UnknownProfile&) const = default;
  };

  std::variant<Parse, Validation, UnknownProfile> value;

  // Validation("adapter.name must not be empty")
  std::string debug() const;
  bool operator==(const ManifestError&) const = default;
};

// Reads and validates a manifest's text. Pure: no files, no state.
std::expected<Manifest, ManifestError> parse_manifest(std::string_view text);

// The cross-field rules, in order; the first that fails is reported.
std::expected<void, ManifestError> validate_manifest(const Manifest& manifest);

// Small tests the rules are written with.
bool approval_is_none(ShellApproval approval);
bool has_locate_template(const Manifest& manifest);
ManifestError validation_error(std::string message);

}  // namespace orv::runtime
