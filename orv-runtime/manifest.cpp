/*
 * Turns the TOML text of an adapter manifest into a checked Manifest. The Enum and Table
 * specialisations are the data that drives reading: they tie spellings to enumeration values and
 * keys to struct members. parse_manifest parses the text, lets read_document fill the structs from
 * those tables, and then runs validate_manifest for rules that span several keys. Each stage needs
 * the result of the one before, and the first failure ends the load. Syntax and table reading
 * failures are carried as Parse, broken rules as Validation.
 */
#include "orv-runtime/manifest.hpp"

#include <fmt/format.h>

#include <array>
#include <tuple>
#include <utility>

#include "orv-proto/json.hpp"
#include "orv-runtime/text.hpp"
#include "orv-runtime/toml_read.hpp"

using namespace std::string_view_literals;

namespace orv::proto::json {

// ---------------------------------------------------------------------------
// How each enumeration is spelled in a manifest, in declared order.

template <>
struct Enum<runtime::AdapterKind> {
  // The sv suffix matters: the pair and array types are deduced, and a bare literal would give a
  // const char* where the table needs a string_view. The array length is deduced too, so a new
  // value needs just one more pair.
  static constexpr std::array values{std::pair{runtime::AdapterKind::Harness, "harness"sv},
                                     std::pair{runtime::AdapterKind::Shell, "shell"sv}};
};

template <>
struct Enum<runtime::ShellApproval> {
  // Both Remembered and Always count as gated in validate_manifest; only None is treated as
  // ungated.
  static constexpr std::array values{std::pair{runtime::ShellApproval::None, "none"sv},
                                     std::pair{runtime::ShellApproval::Remembered, "remembered"sv},
                                     std::pair{runtime::ShellApproval::Always, "always"sv}};
};

template <>
struct Enum<runtime::OverCap> {
  static constexpr std::array values{std::pair{runtime::OverCap::Reject, "reject"sv},
                                     std::pair{runtime::OverCap::Approve, "approve"sv}};
};

template <>
struct Enum<runtime::Broadcast> {
  // Word separators are not uniform across these tables: this one uses a hyphen, while
  // "locate_normalize" and "post_spawn" use underscores. The strings are what manifests contain,
  // so making them uniform would stop existing manifests from loading.
  static constexpr std::array values{std::pair{runtime::Broadcast::Subnet, "subnet"sv},
                                     std::pair{runtime::Broadcast::SameNode, "same-node"sv},
                                     std::pair{runtime::Broadcast::None, "none"sv}};
};

template <>
struct Enum<runtime::CommandReceipt> {
  static constexpr std::array values{std::pair{runtime::CommandReceipt::Http, "http"sv},
                                     std::pair{runtime::CommandReceipt::Stdin, "stdin"sv},
                                     std::pair{runtime::CommandReceipt::Relay, "relay"sv}};
};

template <>
struct Enum<runtime::EnvDirection> {
  static constexpr std::array values{std::pair{runtime::EnvDirection::Inject, "inject"sv},
                                     std::pair{runtime::EnvDirection::Read, "read"sv}};
};

template <>
struct Enum<runtime::InjectMethod> {
  // "relay" and "http" also appear for CommandReceipt. The tables are keyed by type, so equal
  // spellings in two of them do not clash.
  static constexpr std::array values{
      std::pair{runtime::InjectMethod::Pty, "pty"sv}, std::pair{runtime::InjectMethod::Hook, "hook"sv},
      std::pair{runtime::InjectMethod::Relay, "relay"sv}, std::pair{runtime::InjectMethod::Http, "http"sv}};
};

template <>
struct Enum<runtime::HistoryStrategy> {
  static constexpr std::array values{std::pair{runtime::HistoryStrategy::Fetcher, "fetcher"sv},
                                     std::pair{runtime::HistoryStrategy::LocateNormalize, "locate_normalize"sv},
                                     std::pair{runtime::HistoryStrategy::Native, "native"sv}};
};

template <>
struct Enum<runtime::SessionIdSource> {
  static constexpr std::array values{std::pair{runtime::SessionIdSource::PostSpawn, "post_spawn"sv},
                                     std::pair{runtime::SessionIdSource::UuidInject, "uuid_inject"sv}};
};

template <>
struct Enum<runtime::UpdateAvenue> {
  static constexpr std::array values{std::pair{runtime::UpdateAvenue::Delegated, "delegated"sv},
                                     std::pair{runtime::UpdateAvenue::FilePull, "file_pull"sv},
                                     std::pair{runtime::UpdateAvenue::GhRelease, "gh_release"sv}};
};

}  // namespace orv::proto::json

namespace orv::runtime {

// The Enum specialisations live in this source file, so these plain overloads let other
// translation units obtain a spelling without seeing the tables. They must come after the
// specialisations, because a specialisation has to be declared before the first use that would
// instantiate it.
std::string_view spelling_of(AdapterKind v) { return proto::json::enum_text(v); }
std::string_view spelling_of(ShellApproval v) { return proto::json::enum_text(v); }
std::string_view spelling_of(OverCap v) { return proto::json::enum_text(v); }
std::string_view spelling_of(Broadcast v) { return proto::json::enum_text(v); }
std::string_view spelling_of(CommandReceipt v) { return proto::json::enum_text(v); }
std::string_view spelling_of(EnvDirection v) { return proto::json::enum_text(v); }
std::string_view spelling_of(InjectMethod v) { return proto::json::enum_text(v); }
std::string_view spelling_of(HistoryStrategy v) { return proto::json::enum_text(v); }
std::string_view spelling_of(SessionIdSource v) { return proto::json::enum_text(v); }
std::string_view spelling_of(UpdateAvenue v) { return proto::json::enum_text(v); }

// ---------------------------------------------------------------------------
// Tables: each record's keys in declared order.

using toml_read::optional;
using toml_read::required;

// In these tables "optional" is the toml_read helper and not std::optional. It marks a key whose
// absence is no error while reading; validate_manifest may still demand it, depending on other
// values. The specialisations have to stand before parse_manifest, which instantiates them through
// read_document.
template <>
struct toml_read::Table<Adapter> {
  static constexpr std::string_view name = "Adapter";
  // "required" only guarantees that the key is there. An empty name or version still gets through
  // reading, which is why validate_manifest tests both for blankness.
  static constexpr auto keys = std::tuple{
      required("name", &Adapter::name),
      optional("kind", &Adapter::kind),
      required("version", &Adapter::version),
      required("min_orv_core_version", &Adapter::min_orv_core_version),
      optional("hostable_types", &Adapter::hostable_types),
      optional("shortcut_basename", &Adapter::shortcut_basename),
      optional("host_binaries", &Adapter::host_binaries),
  };
};

template <>
struct toml_read::Table<ShellCapability> {
  static constexpr std::string_view name = "ShellCapability";
  // class_key and require_approval are read independently; that the first needs a gated value of
  // the second is checked afterwards.
  static constexpr auto keys = std::tuple{
      optional("args", &ShellCapability::args),
      optional("require_approval", &ShellCapability::require_approval),
      optional("class_key", &ShellCapability::class_key),
  };
};

template <>
struct toml_read::Table<Sensory> {
  static constexpr std::string_view name = "Sensory";
  static constexpr auto keys = std::tuple{optional("types", &Sensory::types)};
};

template <>
struct toml_read::Table<Drive> {
  static constexpr std::string_view name = "Drive";
  static constexpr auto keys = std::tuple{optional("types", &Drive::types)};
};

template <>
struct toml_read::Table<Tunnel> {
  static constexpr std::string_view name = "Tunnel";
  static constexpr auto keys = std::tuple{
      optional("enable", &Tunnel::enable),
      optional("protocol", &Tunnel::protocol),
  };
};

template <>
struct toml_read::Table<Shell> {
  static constexpr std::string_view name = "Shell";
  // "spawn" is the only key that a [shell] section must have. Whether the section itself may be
  // present depends on adapter.kind, which this table cannot see.
  static constexpr auto keys = std::tuple{
      required("spawn", &Shell::spawn),
      optional("ephemeral", &Shell::ephemeral),
      optional("broadcast", &Shell::broadcast),
      optional("command_receipt", &Shell::command_receipt),
      optional("pre_close", &Shell::pre_close),
      optional("close_timeout_ms", &Shell::close_timeout_ms),
      optional("persistent", &Shell::persistent),
      optional("wake_command", &Shell::wake_command),
      optional("can_shutdown", &Shell::can_shutdown),
      optional("require_approval", &Shell::require_approval),
      optional("max_instances_per_owner", &Shell::max_instances_per_owner),
      optional("over_cap", &Shell::over_cap),
      optional("capabilities", &Shell::capabilities),
      optional("sensory", &Shell::sensory),
      optional("drive", &Shell::drive),
      optional("tunnel", &Shell::tunnel),
  };
};

template <>
struct toml_read::Table<SessionRole> {
  static constexpr std::string_view name = "SessionRole";
  static constexpr auto keys = std::tuple{
      required("command", &SessionRole::command),
      optional("cwd", &SessionRole::cwd),
      optional("recursion_guard_env", &SessionRole::recursion_guard_env),
      optional("detach", &SessionRole::detach),
      optional("env_remove", &SessionRole::env_remove),
      optional("keys", &SessionRole::keys),
  };
};

template <>
struct toml_read::Table<Session> {
  static constexpr std::string_view name = "Session";
  static constexpr auto keys = std::tuple{
      optional("commune_dir", &Session::commune_dir),
      optional("signoff_dir", &Session::signoff_dir),
      optional("self", &Session::self),
      optional("resume", &Session::resume),
      optional("psyche_init", &Session::psyche_init),
      optional("psyche_resume", &Session::psyche_resume),
      optional("echo_commune", &Session::echo_commune),
      optional("signoff", &Session::signoff),
      optional("notif", &Session::notif),
  };
};

template <>
struct toml_read::Table<Hook> {
  static constexpr std::string_view name = "Hook";
  static constexpr auto keys = std::tuple{
      required("fires", &Hook::fires),
      optional("reads", &Hook::reads),
      optional("can_inject", &Hook::can_inject),
  };
};

template <>
struct toml_read::Table<EnvVar> {
  static constexpr std::string_view name = "EnvVar";
  static constexpr auto keys = std::tuple{
      required("direction", &EnvVar::direction),
      optional("value", &EnvVar::value),
      optional("channel", &EnvVar::channel),
  };
};

template <>
struct toml_read::Table<History> {
  static constexpr std::string_view name = "History";
  // Which of the optional keys are needed depends on "strategy": "fetcher" needs the key of the
  // same name, "locate_normalize" needs the other two, and "native" needs none.
  static constexpr auto keys = std::tuple{
      required("strategy", &History::strategy),
      optional("fetcher", &History::fetcher),
      optional("locate_template", &History::locate_template),
      optional("normalize_command", &History::normalize_command),
  };
};

template <>
struct toml_read::Table<Digest> {
  static constexpr std::string_view name = "Digest";
  // The two count keys name UsizeReader explicitly, while the other keys leave the choice of
  // reader to the helper's default.
  static constexpr auto keys = std::tuple{
      required("extractor", &Digest::extractor),
      optional("source", &Digest::source),
      optional<toml_read::UsizeReader>("window_turns", &Digest::window_turns),
      optional<toml_read::UsizeReader>("arg_truncation", &Digest::arg_truncation),
      optional("sprint_collapse", &Digest::sprint_collapse),
  };
};

template <>
struct toml_read::Table<Inject> {
  static constexpr std::string_view name = "Inject";
  static constexpr auto keys = std::tuple{
      optional("activity", &Inject::activity),
      optional("idle", &Inject::idle),
  };
};

template <>
struct toml_read::Table<IdleTranslationBinary> {
  static constexpr std::string_view name = "IdleTranslationBinary";
  static constexpr auto keys = std::tuple{required("path", &IdleTranslationBinary::path)};
};

template <>
struct toml_read::Table<Identity> {
  static constexpr std::string_view name = "Identity";
  static constexpr auto keys = std::tuple{
      required("session_id_source", &Identity::session_id_source),
      optional("parent_ancestor_name", &Identity::parent_ancestor_name),
  };
};

template <>
struct toml_read::Table<Update> {
  static constexpr std::string_view name = "Update";
  // Only "avenue" is required here, since the keys that must accompany it differ for each avenue.
  // The switch in validate_manifest holds those conditions.
  static constexpr auto keys = std::tuple{
      required("avenue", &Update::avenue),
      optional("command", &Update::command),
      optional("repo", &Update::repo),
      optional("path_regex", &Update::path_regex),
      optional("asset", &Update::asset),
      optional("signing_key", &Update::signing_key),
      optional("self_verifies", &Update::self_verifies),
      optional("version_check", &Update::version_check),
      optional("uninstall", &Update::uninstall),
  };
};

template <>
struct toml_read::Table<Hint> {
  static constexpr std::string_view name = "Hint";
  static constexpr auto keys = std::tuple{
      optional("keywords", &Hint::keywords),
      required("text", &Hint::text),
      optional("regex", &Hint::regex),
  };
};

template <>
struct toml_read::Table<Manifest> {
  static constexpr std::string_view name = "Manifest";
  // Key text and member pointer are given separately, so they may differ: the hyphens of
  // "message-idle-translation-binary" could not appear in a C++ name. Only [adapter] is required,
  // so the smallest manifest consists of that one section.
  static constexpr auto keys = std::tuple{
      required("adapter", &Manifest::adapter),
      optional("hooks", &Manifest::hooks),
      optional("session", &Manifest::session),
      optional("env", &Manifest::env),
      optional("history", &Manifest::history),
      optional("digest", &Manifest::digest),
      optional("inject", &Manifest::inject),
      optional("message-idle-translation-binary", &Manifest::message_idle_translation_binary),
      optional("identity", &Manifest::identity),
      optional("update", &Manifest::update),
      optional("shell", &Manifest::shell),
      optional("profiles", &Manifest::profiles),
      optional("strings", &Manifest::strings),
      optional("hints", &Manifest::hints),
  };
};

// ---------------------------------------------------------------------------
// Validation

namespace {

// The rules' messages; "{}" is the adapter's, capability's or variable's name
// as written. The dashes are em dashes.
constexpr std::string_view kNameEmpty = "adapter.name must not be empty";
// A message containing "{}" has to go through fail_naming. Passed to fail, it would reach the user
// with the braces still in it.
constexpr std::string_view kVersionEmpty = "adapter '{}': version must not be empty";
constexpr std::string_view kShellMissing = "shell adapter '{}' is missing its [shell] section";
constexpr std::string_view kHarnessWithShell =
    "harness adapter '{}' must not declare a [shell] section (set kind = \"shell\")";
constexpr std::string_view kTunnelLabelWithoutEnable =
    "[shell.tunnel]: `protocol` label needs `enable = true` \u2014 the label only describes an enabled tunnel's "
    "opaque wire";
constexpr std::string_view kClassKeyUngated =
    "[shell.capabilities.{}]: `class_key` needs a gated `require_approval` (remembered|always) \u2014 a class key "
    "only scopes a grant";
constexpr std::string_view kFetcherMissing = "[history] strategy = \"fetcher\" requires `fetcher`";
constexpr std::string_view kLocateNormalizeIncomplete =
    "[history] strategy = \"locate_normalize\" requires both `locate_template` and `normalize_command`";
constexpr std::string_view kExtractorEmpty = "[digest] requires a non-empty `extractor` command";
constexpr std::string_view kDigestWithoutSource =
    "[digest] needs `source` (own-source) or a [history] `locate_template` to read from (a log-less adapter pushes "
    "via `api digest-entry` and declares no [digest])";
constexpr std::string_view kWindowTurnsZero = "[digest] `window_turns` must be greater than 0";
constexpr std::string_view kTranslationPathEmpty =
    "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely for no translation binary)";
constexpr std::string_view kInjectWithoutValue = "[env.{}] direction = \"inject\" requires a `value`";
constexpr std::string_view kDelegatedWithoutCommand = "[update] avenue = \"delegated\" requires `command`";
constexpr std::string_view kFilePullWithoutRepo = "[update] avenue = \"file_pull\" requires `repo`";
constexpr std::string_view kFilePullWithoutSigningKey =
    "[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)";
constexpr std::string_view kGhReleaseWithoutRepo =
    "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub releases ship updates)";

// For messages that are complete as they stand; no formatting is applied, so any braces are kept
// as written.
std::expected<void, ManifestError> fail(std::string_view message) {
  return std::unexpected(validation_error(std::string(message)));
}

// The format string is a parameter, so fmt cannot check it at compile time and fmt::runtime is
// needed. Exactly one argument is supplied: a message with a second "{}" would throw
// fmt::format_error when its rule fails.
std::expected<void, ManifestError> fail_naming(std::string_view message, std::string_view name) {
  return std::unexpected(validation_error(fmt::format(fmt::runtime(message), name)));
}

// Merges several lambdas into one callable. The using declaration brings all their call operators
// into one overload set, so std::visit can pick by alternative type, and an alternative that no
// lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

bool approval_is_none(ShellApproval approval) { return approval == ShellApproval::None; }

// Tests presence only, whatever the history strategy is. An empty template string counts as
// present, and so does a template given beside the "native" strategy.
bool has_locate_template(const Manifest& manifest) {
  return manifest.history.has_value() && manifest.history->locate_template.has_value();
}

ManifestError validation_error(std::string message) { return {ManifestError::Validation{std::move(message)}}; }

// Returns the first broken rule and not a list, so the order of the checks decides which message a
// manifest with several faults gets. It reads the manifest without changing it and fills in no
// defaults.
std::expected<void, ManifestError> validate_manifest(const Manifest& m) {
  const auto& name = m.adapter.name;
  // Checked before anything else because the messages that follow quote the name; a blank one
  // would leave them pointing at nothing.
  if (is_blank(name)) return fail(kNameEmpty);
  if (is_blank(m.adapter.version)) return fail_naming(kVersionEmpty, name);
  // Together with the next check this ties the section to the kind: past both, m.shell is set
  // exactly when the kind is Shell. Rules below can therefore test m.shell alone.
  if (m.adapter.kind == AdapterKind::Shell && !m.shell) return fail_naming(kShellMissing, name);
  if (m.adapter.kind == AdapterKind::Harness && m.shell) return fail_naming(kHarnessWithShell, name);

  if (m.shell) {
    // An enabled tunnel without a label is accepted; only a label on a tunnel that is not enabled
    // is refused.
    if (m.shell->tunnel.protocol && !m.shell->tunnel.enable) return fail(kTunnelLabelWithoutEnable);
    for (const auto& [capability, grant] : m.shell->capabilities) {
      // The capability's own require_approval decides, not the one of the enclosing [shell]
      // section. For a capability "deploy" with a class_key and approval "none", the message
      // begins with "[shell.capabilities.deploy]".
      if (grant.class_key && approval_is_none(grant.require_approval)) return fail_naming(kClassKeyUngated, capability);
    }
  }

  if (m.history) {
    const auto& h = *m.history;
    if (h.strategy == HistoryStrategy::Fetcher && !h.fetcher) return fail(kFetcherMissing);
    // Either key missing gives the same message, which names both. A manifest with just
    // locate_template therefore fails here even though has_locate_template would return true for
    // it.
    if (h.strategy == HistoryStrategy::LocateNormalize && (!h.locate_template || !h.normalize_command)) {
      return fail(kLocateNormalizeIncomplete);
    }
  }

  if (m.digest) {
    const auto& d = *m.digest;
    if (is_blank(d.extractor)) return fail(kExtractorEmpty);
    // The history rules have already run, so a "locate_normalize" history is known to supply a
    // template at this point. A "fetcher" history need not have one, and then the digest must name
    // its own source.
    if (!d.source && !has_locate_template(m)) return fail(kDigestWithoutSource);
    // A written zero is refused; 1 is the smallest count that passes.
    if (d.window_turns == 0u) return fail(kWindowTurnsZero);
  }

  // Presence is tested first, so the path is read only when the table exists. Leaving the whole
  // table out is valid, while a blank path inside it is not.
  if (m.message_idle_translation_binary && is_blank(m.message_idle_translation_binary->path)) {
    return fail(kTranslationPathEmpty);
  }

  for (const auto& [variable, entry] : m.env) {
    // A variable with direction "read" may omit the value. For "inject" only presence counts, so
    // an explicitly empty string passes.
    if (entry.direction == EnvDirection::Inject && !entry.value) return fail_naming(kInjectWithoutValue, variable);
  }

  if (m.update) {
    const auto& u = *m.update;
    // There is no default case, so compilers that warn about unhandled enumerators can point here
    // when an avenue is added. Until it gets a case, a new avenue would pass without any check of
    // its keys.
    switch (u.avenue) {
      case UpdateAvenue::Delegated:
        if (!u.command) return fail(kDelegatedWithoutCommand);
        break;
      case UpdateAvenue::FilePull:
        // When both keys are missing, the repo is reported first and the signing key only on the
        // next load.
        if (!u.repo) return fail(kFilePullWithoutRepo);
        if (!u.signing_key) return fail(kFilePullWithoutSigningKey);
        break;
      case UpdateAvenue::GhRelease:
        if (!u.repo) return fail(kGhReleaseWithoutRepo);
        break;
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Loading

std::string ManifestError::debug() const {
  using proto::json::quote_debug;
  // Messages and names are quoted and escaped, so a quote or newline inside them cannot blur where
  // the text ends. A blank adapter name gives Validation("adapter.name must not be empty"). The
  // lambdas must all return the same type, as std::visit requires.
  return std::visit(Overloaded{
                        [](const Parse& p) { return "Parse(" + p.error.debug() + ")"; },
                        [](const Validation& v) { return "Validation(" + quote_debug(v.message) + ")"; },
                        [](const UnknownProfile& u) { return "UnknownProfile(" + quote_debug(u.name) + ")"; },
                    },
                    value);
}

// Pure with respect to its argument: the text is only read, and the caller gets either a fully
// validated Manifest or one error, never a partly filled record.
std::expected<Manifest, ManifestError> parse_manifest(std::string_view text) {
  auto document = parse_toml(text);
  if (!document) return std::unexpected(ManifestError{ManifestError::Parse{std::move(document.error())}});
  auto manifest = toml_read::read_document<Manifest>(*document);
  // Wrapped in the same alternative as a syntax error, so callers that look only at the variant
  // cannot tell bad TOML from a missing or mistyped key; the inner error carries the difference.
  if (!manifest) return std::unexpected(ManifestError{ManifestError::Parse{std::move(manifest.error())}});
  // Runs last because the rules compare members that only exist once every table has been read.
  // The error is already a ManifestError and is passed on without another wrapper.
  if (auto valid = validate_manifest(*manifest); !valid) return std::unexpected(std::move(valid.error()));
  // The explicit move is needed because *manifest is an expression and not the name of a local
  // variable, so a plain return would copy the whole record.
  return std::move(*manifest);
}

}  // namespace orv::runtime
