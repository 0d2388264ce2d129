// The cross-field rules: each manifest below reads without error and fails
// exactly one rule (or, where it says so, passes them all).

#include <string>

#include <gtest/gtest.h>

#include "manifest_test_util.hpp"
#include "orv-runtime/manifest.hpp"

namespace orv::runtime {
namespace {

using testing_util::kAdapter;
using testing_util::shell_manifest;
using testing_util::validation_message;

// The text lands right after the last [adapter] key, so a leading bare key such as `kind =
// "shell"` joins the [adapter] table, while text that opens with a header starts a new table. Put
// bare adapter keys first.
std::string with_adapter(std::string_view rest) { return std::string(kAdapter) + std::string(rest); }

// Both values are pasted unescaped between TOML quotes, so callers write TOML escapes: "\\t" in
// C++ puts backslash-t into the document, and the reader turns that into a tab. A bare quote in a
// value would end the TOML string early.
std::string adapter(std::string_view name, std::string_view version) {
  return "[adapter]\nname = \"" + std::string(name) + "\"\nversion = \"" + std::string(version) +
         "\"\nmin_orv_core_version = \"0\"\n";
}

// Must equal the marker that validation_message returns for an accepted manifest. It lets passing
// and failing cases share one table and one string comparison. This string and the messages below
// have to be defined before kValidationCases, which copies them while the file's globals are
// initialized in order.
const std::string kValid = "<valid>";

const std::string kTunnel =
    "[shell.tunnel]: `protocol` label needs `enable = true` \u2014 the label only describes an enabled tunnel's "
    "opaque wire";
// The capability name is the only part that varies, which is how a case with several ungated keys
// shows which one was reported.
std::string class_key_message(std::string_view capability) {
  return "[shell.capabilities." + std::string(capability) +
         "]: `class_key` needs a gated `require_approval` (remembered|always) \u2014 a class key only scopes a grant";
}
// Expected both when there is no [history] at all and when [history] is present without a
// `locate_template`.
const std::string kDigestSource =
    "[digest] needs `source` (own-source) or a [history] `locate_template` to read from (a log-less adapter pushes "
    "via `api digest-entry` and declares no [digest])";

// One manifest with the single outcome expected of it.
struct ValidationCase {
  // Becomes part of the GoogleTest name, so it must be unique in the table and use only letters,
  // digits and underscores.
  std::string name;
  std::string document;
  // The full validation text, compared byte for byte, or kValid when the manifest should pass.
  std::string message;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

class Validation : public testing::TestWithParam<ValidationCase> {};

TEST_P(Validation, ReportsTheFirstFailingRule) {
  // validation_message folds acceptance, a reading error and a validation error into one string. A
  // document with a TOML slip therefore fails here with the reader's debug text in the diff,
  // instead of passing as some other refusal.
  EXPECT_EQ(validation_message(GetParam().document), GetParam().message);
}

// Validation stops at the first failure, so a new case should satisfy the rules numbered before
// its own. Some documents break two rules on purpose to pin the order: FilePullWithNeither lacks
// both `repo` and `signing_key`, and `repo` is reported. Set-but-empty and blank are also kept
// apart: an empty `fetcher`, `locate_template`, `class_key` or inject `value` counts as present,
// whereas a blank name, version, extractor or translation path is refused.
const ValidationCase kValidationCases[] = {
    {"Smallest", std::string(kAdapter), kValid},

    // 1, 2: blank name and version, Unicode whitespace included; the name is shown untrimmed.
    {"NameTwoBlanks", adapter("  ", "1"), "adapter.name must not be empty"},
    {"NameTabsAndLineEnds", adapter("\\t\\r\\n", "1"), "adapter.name must not be empty"},
    {"NameNoBreakSpaces", adapter("\u00a0\u3000", "1"), "adapter.name must not be empty"},
    {"VersionEmpty", adapter(" x ", ""), "adapter ' x ': version must not be empty"},
    {"VersionNoBreakSpace", adapter("x", "\u00a0"), "adapter 'x': version must not be empty"},

    // 3, 4: kind against [shell].
    {"ShellKindWithoutShell", with_adapter("kind = \"shell\"\n"), "shell adapter 'a' is missing its [shell] section"},
    {"HarnessWithShell", with_adapter("[shell]\nspawn = \"x\"\n"),
     "harness adapter 'a' must not declare a [shell] section (set kind = \"shell\")"},
    {"ShellKindWithShell", shell_manifest(""), kValid},

    // 5: a tunnel label without enable, checked before the capabilities.
    {"TunnelLabelWithoutEnable",
     shell_manifest("tunnel = { protocol = \"raw\" }\n[shell.capabilities.c]\nclass_key = \"k\"\n"), kTunnel},
    {"TunnelLabelWithEnable", shell_manifest("tunnel = { protocol = \"raw\", enable = true }\n"), kValid},

    // 6: the first ungated class key in name order.
    {"ClassKeyUngatedFirstByName",
     shell_manifest("[shell.capabilities.b]\nclass_key = \"k\"\n[shell.capabilities.a]\nclass_key = \"k\"\n"),
     class_key_message("a")},
    {"ClassKeyEmptyIsSet", shell_manifest("[shell.capabilities.c]\nclass_key = \"\"\n"), class_key_message("c")},
    {"ClassKeyRemembered",
     shell_manifest("[shell.capabilities.c]\nclass_key = \"k\"\nrequire_approval = \"remembered\"\n"), kValid},
    {"ClassKeyAlways", shell_manifest("[shell.capabilities.c]\nclass_key = \"k\"\nrequire_approval = \"always\"\n"),
     kValid},
    {"CapabilityWithoutClassKey", shell_manifest("[shell.capabilities.note]\nargs = [\"text\"]\n"), kValid},

    // 7: history strategies.
    {"FetcherMissing", with_adapter("[history]\nstrategy = \"fetcher\"\n"),
     "[history] strategy = \"fetcher\" requires `fetcher`"},
    {"FetcherEmptyIsSet", with_adapter("[history]\nstrategy = \"fetcher\"\nfetcher = \"\"\n"), kValid},
    {"LocateNormalizeWithoutNormalize",
     with_adapter("[history]\nstrategy = \"locate_normalize\"\nlocate_template = \"l\"\n"),
     "[history] strategy = \"locate_normalize\" requires both `locate_template` and `normalize_command`"},
    {"LocateNormalizeWithoutLocate",
     with_adapter("[history]\nstrategy = \"locate_normalize\"\nnormalize_command = \"n\"\n"),
     "[history] strategy = \"locate_normalize\" requires both `locate_template` and `normalize_command`"},
    {"NativeNeedsNothing", with_adapter("[history]\nstrategy = \"native\"\n"), kValid},

    // 8: digest, in the order extractor, source, window.
    {"ExtractorBlank", with_adapter("[digest]\nextractor = \"   \"\n"),
     "[digest] requires a non-empty `extractor` command"},
    {"DigestWithoutAnySource", with_adapter("[digest]\nextractor = \"e\"\n"), kDigestSource},
    {"DigestHistoryWithoutLocate", with_adapter("[digest]\nextractor = \"e\"\n[history]\nstrategy = \"native\"\n"),
     kDigestSource},
    {"DigestReadsEmptyLocateTemplate",
     with_adapter("[digest]\nextractor = \"e\"\n[history]\nstrategy = \"native\"\nlocate_template = \"\"\n"), kValid},
    {"WindowTurnsZero", with_adapter("[digest]\nextractor = \"e\"\nsource = \"s\"\nwindow_turns = 0\n"),
     "[digest] `window_turns` must be greater than 0"},
    {"WindowTurnsOne", with_adapter("[digest]\nextractor = \"e\"\nsource = \"s\"\nwindow_turns = 1\n"), kValid},
    {"WindowTurnsAbsent", with_adapter("[digest]\nextractor = \"e\"\nsource = \"s\"\n"), kValid},

    // 9: translation binary path.
    {"TranslationPathEmpty", with_adapter("[message-idle-translation-binary]\npath = \"\"\n"),
     "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely for no translation binary)"},
    {"TranslationPathBlank", with_adapter("[message-idle-translation-binary]\npath = \" \\t \"\n"),
     "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely for no translation binary)"},

    // 10: injected variables need a value; the first by byte order is named.
    {"InjectWithoutValueUpperCaseFirst",
     with_adapter("[env.a]\ndirection = \"inject\"\n[env.B]\ndirection = \"inject\"\n"),
     "[env.B] direction = \"inject\" requires a `value`"},
    {"InjectWithEmptyValue", with_adapter("[env.A]\ndirection = \"inject\"\nvalue = \"\"\n"), kValid},
    {"ReadWithoutValue", with_adapter("[env.A]\ndirection = \"read\"\n"), kValid},

    // 11: update avenues.
    {"DelegatedWithoutCommand", with_adapter("[update]\navenue = \"delegated\"\n"),
     "[update] avenue = \"delegated\" requires `command`"},
    {"FilePullWithNeither", with_adapter("[update]\navenue = \"file_pull\"\n"),
     "[update] avenue = \"file_pull\" requires `repo`"},
    {"FilePullWithoutSigningKey", with_adapter("[update]\navenue = \"file_pull\"\nrepo = \"r\"\n"),
     "[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)"},
    {"FilePullComplete", with_adapter("[update]\navenue = \"file_pull\"\nrepo = \"r\"\nsigning_key = \"k\"\n"), kValid},
    {"GhReleaseWithoutRepo", with_adapter("[update]\navenue = \"gh_release\"\n"),
     "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub releases ship updates)"},

    // Only the first failing rule is reported.
    {"VersionBeforeEnv", adapter("x", "") + "[env.A]\ndirection = \"inject\"\n",
     "adapter 'x': version must not be empty"},
};

// The lambda replaces GoogleTest's index suffix with the case name, giving for example
// Manifests/Validation.ReportsTheFirstFailingRule/Smallest, which stays stable when cases are
// inserted.
INSTANTIATE_TEST_SUITE_P(Manifests, Validation, testing::ValuesIn(kValidationCases),
                         [](const auto& info) { return info.param.name; });

TEST(ManifestError, DebugFormIsTheVariantWithItsContent) {
  auto m = parse_manifest(adapter("  ", "1"));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().debug(), "Validation(\"adapter.name must not be empty\")");

  m = parse_manifest(adapter("say \\\"hi\\\" C:\\\\", ""));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().debug(), R"(Validation("adapter 'say \"hi\" C:\\': version must not be empty"))");

  // Built directly from the variant's alternative, so no manifest is needed to reach this form.
  EXPECT_EQ(ManifestError{ManifestError::UnknownProfile{"fast"}}.debug(), "UnknownProfile(\"fast\")");
  // Empty text is well-formed TOML, yet it lacks the required table, so this is a reading error
  // and not a validation one. The debug form nests: the variant name wraps the TOML error, which
  // wraps the message with its position.
  EXPECT_EQ(parse_manifest("").error().debug(), "Parse(TomlError(\"missing field `adapter` at line 1 column 1\"))");
}

// Calls validate_manifest without the reader, showing that the rules depend only on the struct's
// contents.
TEST(ValidateManifest, JudgesAManifestBuiltInMemory) {
  Manifest m;
  // The values are positional, so a member added to or moved within Adapter shifts them. The
  // Harness kind keeps the manifest valid without a [shell] section.
  m.adapter = Adapter{"x", AdapterKind::Harness, "1", "0", {}, {}, {}};
  // Passing first makes the env entry added next the only possible cause of the later error.
  EXPECT_TRUE(validate_manifest(m).has_value());
  // Both optionals are left unset. An empty string would count as a value and pass, as
  // InjectWithEmptyValue shows.
  m.env["V"] = EnvVar{EnvDirection::Inject, std::nullopt, std::nullopt};
  // Compares whole error objects, so the variant alternative has to match as well as the text. The
  // map key V supplies the name in the message.
  EXPECT_EQ(validate_manifest(m).error(), validation_error("[env.V] direction = \"inject\" requires a `value`"));
}

}  // namespace
}  // namespace orv::runtime
