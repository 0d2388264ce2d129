// Reading manifests: every reading rule's error, and what each form reads as.

#include <string>

#include <gtest/gtest.h>

#include "manifest_test_util.hpp"
#include "orv-runtime/manifest.hpp"

namespace orv::runtime {
namespace {

using testing_util::kAdapter;
using testing_util::parse_message;
using testing_util::parsed;
using testing_util::shell_manifest;

// The added text continues the [adapter] table that kAdapter leaves open, so keys at its start,
// such as kind, belong to the adapter until a header opens another table.
std::string with_adapter(std::string_view rest) { return std::string(kAdapter) + std::string(rest); }
// Top-level keys go before the first table header.
std::string top(std::string_view keys) { return std::string(keys) + std::string(kAdapter); }

struct ReadingCase {
  // Becomes part of the test's name, so it must be unique in the table and made of letters, digits
  // or underscores.
  std::string name;
  // A complete document, not a fragment. Cases about other sections still bring a valid adapter,
  // so that the only thing wrong is the one under test.
  std::string document;
  // The message without key path or position; those have their own test below. The wording for
  // enumerations depends on the number of spellings: two are joined with "or", as in `harness` or
  // `shell`, while three or more follow "expected one of".
  std::string message;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ReadingCase& c, std::ostream* os) { *os << c.name; }

// Holds no state; it only gives the parameterised test its suite. Those tests run as
// Manifests/ReadingErrors, while the plain TEST cases further down run as ReadingErrors, so a test
// filter has to name both.
class ReadingErrors : public testing::TestWithParam<ReadingCase> {};

// Compares the entire message, so a change in wording, quoting or number format fails here. Each
// table row is a test of its own, and one failing row does not hide the next.
TEST_P(ReadingErrors, ReportTheRuleThatFailed) { EXPECT_EQ(parse_message(GetParam().document), GetParam().message); }

// In the array form, the reported length is the index of the first required element that is
// missing, not the number of elements written. Adapter's kind has a default, so ["a"] fills name,
// skips kind and fails at version, index 2; ["a", "shell"] fails at the same place, and a third
// element moves the failure to index 3. An empty hint reports 1 because keywords may be absent and
// text comes second. Adding, moving or giving a default to a record's member changes these numbers
// as well as the element count.
const ReadingCase kReadingCases[] = {
    // Required keys, table form.
    {"EmptyDocument", "", "missing field `adapter`"},
    {"AdapterHeaderInOtherCase", "[Adapter]\nname = \"a\"\nversion = \"1\"\nmin_orv_core_version = \"0\"\n",
     "missing field `adapter`"},
    {"FirstMissingInDeclaredOrder", "[adapter]\nmin_orv_core_version = \"0\"\n", "missing field `name`"},
    {"VersionBeforeMinimumCoreVersion", "[adapter]\nname = \"a\"\n", "missing field `version`"},
    {"KeyInOtherCaseIsUnknown", "[adapter]\nName = \"a\"\nversion = \"1\"\nmin_orv_core_version = \"0\"\n",
     "missing field `name`"},
    {"SpawnInOtherCase", with_adapter("kind = \"shell\"\n[shell]\nSpawn = \"x\"\n"), "missing field `spawn`"},
    {"HintWithoutText", with_adapter("[[hints]]\nkeywords = [\"k\"]\nregex = true\n"), "missing field `text`"},
    {"HookWithoutFires", with_adapter("[hooks.start]\nreads = [\"a\"]\n"), "missing field `fires`"},
    {"EnvWithoutDirection", with_adapter("[env.HOME]\nvalue = \"x\"\n"), "missing field `direction`"},
    {"HistoryWithoutStrategy", with_adapter("[history]\nfetcher = \"f\"\n"), "missing field `strategy`"},
    {"ExtractorInOtherCase", with_adapter("[digest]\nExtractor = \"e\"\n"), "missing field `extractor`"},
    {"UpdateWithoutAvenue", with_adapter("[update]\nrepo = \"r\"\n"), "missing field `avenue`"},
    {"IdentityWithoutSource", with_adapter("[identity]\nparent_ancestor_name = \"p\"\n"),
     "missing field `session_id_source`"},
    {"TranslationBinaryWithoutPath", with_adapter("[message-idle-translation-binary]\n"), "missing field `path`"},
    {"RoleWithoutCommand", with_adapter("[session.resume]\ncwd = \"/tmp\"\n"), "missing field `command`"},

    // A bad value is reported before a missing key, and document order decides between bad values.
    {"BadValueBeforeMissingSpawn", with_adapter("kind = \"shell\"\n[shell]\nephemeral = 1\n"),
     "invalid type: integer `1`, expected a boolean"},
    {"BadValueBeforeMissingCommand", with_adapter("[session.resume]\ndetach = \"yes\"\n"),
     "invalid type: string \"yes\", expected a boolean"},
    {"FirstWrittenBadValue", shell_manifest("persistent = \"p\"\nephemeral = \"e\"\n"),
     "invalid type: string \"p\", expected a boolean"},
    {"FirstWrittenSection", "[shell]\nephemeral = 1\n[adapter]\nname = 5\n",
     "invalid type: integer `1`, expected a boolean"},

    // Scalars of the wrong kind or out of range.
    {"BooleanGivenAsString", shell_manifest("ephemeral = \"true\"\n"),
     "invalid type: string \"true\", expected a boolean"},
    {"TextGivenAsInteger", with_adapter("shortcut_basename = 3\n"), "invalid type: integer `3`, expected a string"},
    {"U64Negative", shell_manifest("close_timeout_ms = -1\n"), "invalid value: integer `-1`, expected u64"},
    {"U64Float", shell_manifest("close_timeout_ms = 1.5\n"), "invalid type: floating point `1.5`, expected u64"},
    {"U32OnePastMax", shell_manifest("max_instances_per_owner = 4294967296\n"),
     "invalid value: integer `4294967296`, expected u32"},
    {"U32Negative", shell_manifest("max_instances_per_owner = -1\n"), "invalid value: integer `-1`, expected u32"},
    {"UsizeNegative", with_adapter("[digest]\nextractor = \"e\"\nwindow_turns = -1\n"),
     "invalid value: integer `-1`, expected usize"},
    {"UsizeFloat", with_adapter("[digest]\nextractor = \"e\"\narg_truncation = 2.0\n"),
     "invalid type: floating point `2.0`, expected usize"},
    {"TextGivenAsDateTime", with_adapter("[digest]\nextractor = 1979-05-27\n"),
     "invalid type: map, expected a string"},

    // Lists and maps.
    {"ListGivenAsString", shell_manifest("[shell.drive]\ntypes = \"x\"\n"),
     "invalid type: string \"x\", expected a sequence"},
    {"ListElementOfWrongKind", with_adapter("hostable_types = [\"a\", 2]\n"),
     "invalid type: integer `2`, expected a string"},
    {"InjectListGivenAsString", with_adapter("[inject]\nactivity = \"pty\"\n"),
     "invalid type: string \"pty\", expected a sequence"},
    {"HooksGivenAsArray", top("hooks = []\n"), "invalid type: sequence, expected a map"},
    {"StringsGivenAsString", top("strings = \"s\"\n"), "invalid type: string \"s\", expected a map"},
    {"CapabilitiesGivenAsBoolean", shell_manifest("capabilities = true\n"),
     "invalid type: boolean `true`, expected a map"},

    // Records given as scalars.
    {"ShellGivenAsInteger", top("shell = 5\n"), "invalid type: integer `5`, expected struct Shell"},
    {"TunnelGivenAsInteger", shell_manifest("tunnel = 5\n"), "invalid type: integer `5`, expected struct Tunnel"},
    {"SessionGivenAsString", top("session = \"s\"\n"), "invalid type: string \"s\", expected struct Session"},
    {"RoleGivenAsInteger", with_adapter("[session]\nself = 5\n"),
     "invalid type: integer `5`, expected struct SessionRole"},
    {"CapabilityGivenAsString", shell_manifest("[shell.capabilities]\nnote = \"n\"\n"),
     "invalid type: string \"n\", expected struct ShellCapability"},
    {"HintGivenAsFloat", top("hints = [1.5]\n"), "invalid type: floating point `1.5`, expected struct Hint"},
    {"HookGivenAsBoolean", with_adapter("[hooks]\nstart = false\n"),
     "invalid type: boolean `false`, expected struct Hook"},
    {"DigestGivenAsString", top("digest = \"d\"\n"), "invalid type: string \"d\", expected struct Digest"},

    // Array form: too short, or an element of the wrong kind.
    {"AdapterEmptyArray", "adapter = []\n", "invalid length 0, expected struct Adapter with 7 elements"},
    {"AdapterNameAlone", "adapter = [\"a\"]\n", "invalid length 2, expected struct Adapter with 7 elements"},
    {"AdapterNameAndKind", "adapter = [\"a\", \"shell\"]\n",
     "invalid length 2, expected struct Adapter with 7 elements"},
    {"AdapterThreeElements", "adapter = [\"a\", \"shell\", \"1\"]\n",
     "invalid length 3, expected struct Adapter with 7 elements"},
    {"ShellEmptyArray", top("shell = []\n"), "invalid length 0, expected struct Shell with 16 elements"},
    {"HistoryEmptyArray", top("history = []\n"), "invalid length 0, expected struct History with 4 elements"},
    {"EnvEmptyArray", top("env.HOME = []\n"), "invalid length 0, expected struct EnvVar with 3 elements"},
    {"DigestEmptyArray", top("digest = []\n"), "invalid length 0, expected struct Digest with 5 elements"},
    {"UpdateEmptyArray", top("update = []\n"), "invalid length 0, expected struct Update with 9 elements"},
    {"HookEmptyArray", top("hooks.start = []\n"), "invalid length 0, expected struct Hook with 3 elements"},
    {"HintEmptyArray", top("hints = [[]]\n"), "invalid length 1, expected struct Hint with 3 elements"},
    {"HintKeywordsAlone", top("hints = [[[\"k\"]]]\n"),
     "invalid length 1, expected struct Hint with 3 elements"},
    {"IdentityEmptyArray", top("identity = []\n"),
     "invalid length 0, expected struct Identity with 2 elements"},
    {"TranslationBinaryEmptyArray", top("message-idle-translation-binary = []\n"),
     "invalid length 0, expected struct IdleTranslationBinary with 1 element"},
    {"RoleEmptyArray", with_adapter("[session]\nself = []\n"),
     "invalid length 0, expected struct SessionRole with 6 elements"},
    {"SessionArrayOfInteger", top("session = [5]\n"), "invalid type: integer `5`, expected a string"},
    {"ArrayOfShellTables", with_adapter("kind = \"shell\"\n[[shell]]\nspawn = \"x\"\n"),
     "invalid type: map, expected a string"},
    {"ArrayOfDigestTables", with_adapter("[[digest]]\nextractor = \"x\"\n"), "invalid type: map, expected a string"},

    // Date-time where a table is expected: a table with no known key.
    {"AdapterGivenAsDateTime", "adapter = 1979-05-27T07:32:00Z\n", "missing field `name`"},
    {"RoleGivenAsDateTime", with_adapter("[session]\nself = 07:32:00\n"), "missing field `command`"},
    {"IdentityGivenAsDateTime", top("identity = 1979-05-27\n"), "missing field `session_id_source`"},

    // Enumerations.
    {"KindInOtherCase", with_adapter("kind = \"Shell\"\n"), "unknown variant `Shell`, expected `harness` or `shell`"},
    {"ApprovalUnknown", shell_manifest("require_approval = \"sometimes\"\n"),
     "unknown variant `sometimes`, expected one of `none`, `remembered`, `always`"},
    {"ApprovalCapitalised", shell_manifest("[shell.capabilities.c]\nrequire_approval = \"None\"\n"),
     "unknown variant `None`, expected one of `none`, `remembered`, `always`"},
    {"BroadcastWithUnderscore", shell_manifest("broadcast = \"same_node\"\n"),
     "unknown variant `same_node`, expected one of `subnet`, `same-node`, `none`"},
    {"ReceiptUnknown", shell_manifest("command_receipt = \"pipe\"\n"),
     "unknown variant `pipe`, expected one of `http`, `stdin`, `relay`"},
    {"DirectionUnknown", with_adapter("[env.X]\ndirection = \"write\"\n"),
     "unknown variant `write`, expected `inject` or `read`"},
    {"StrategyUnknown", with_adapter("[history]\nstrategy = \"guess\"\n"),
     "unknown variant `guess`, expected one of `fetcher`, `locate_normalize`, `native`"},
    {"InjectMethodInOtherCase", with_adapter("[inject]\nactivity = [\"pty\", \"PTY\"]\n"),
     "unknown variant `PTY`, expected one of `pty`, `hook`, `relay`, `http`"},
    {"AvenueUnknown", with_adapter("[update]\navenue = \"ftp\"\n"),
     "unknown variant `ftp`, expected one of `delegated`, `file_pull`, `gh_release`"},
    {"SourceEmpty", with_adapter("[identity]\nsession_id_source = \"\"\n"),
     "unknown variant ``, expected `post_spawn` or `uuid_inject`"},
    {"SourceWithHyphen", with_adapter("[identity]\nsession_id_source = \"post-spawn\"\n"),
     "unknown variant `post-spawn`, expected `post_spawn` or `uuid_inject`"},
    {"OverCapEmptyTable", shell_manifest("over_cap = {}\n"), "wanted exactly 1 element, found 0 elements"},
    {"OverCapTwoKeys", shell_manifest("over_cap = { approve = {}, reject = {} }\n"),
     "wanted exactly 1 element, more than 1 element"},
    {"OverCapInteger", shell_manifest("over_cap = 1\n"), "wanted string or table"},
    {"OverCapArray", shell_manifest("over_cap = [\"approve\"]\n"), "wanted string or table"},
    {"OverCapDateTime", shell_manifest("over_cap = 1979-05-27\n"), "wanted string or table"},
    {"OverCapTableNotEmpty", shell_manifest("over_cap = { approve = { now = true } }\n"), "expected empty table"},
    {"OverCapArrayNotEmpty", shell_manifest("over_cap = { approve = [1] }\n"), "expected empty array"},
    {"OverCapWithValue", shell_manifest("over_cap = { approve = 1 }\n"), "expected table, found integer"},
    {"OverCapWithText", shell_manifest("over_cap = { approve = \"now\" }\n"), "expected table, found string"},
    {"OverCapKeyInOtherCase", shell_manifest("over_cap = { Approve = {} }\n"),
     "unknown variant `Approve`, expected `reject` or `approve`"},
    {"KindTableKeyInOtherCase", with_adapter("[adapter.kind]\nShell = {}\n"),
     "unknown variant `Shell`, expected `harness` or `shell`"},
};

// The lambda replaces the numeric suffix with the case's name. GoogleTest refuses duplicate or
// malformed names when it registers the tests, so a bad name stops the run and not just its own
// case.
INSTANTIATE_TEST_SUITE_P(Manifests, ReadingErrors, testing::ValuesIn(kReadingCases),
                         [](const auto& info) { return info.param.name; });

TEST(ReadingErrors, CarryTheKeyPathAndPositionOfTheValue) {
  auto m = parse_manifest(shell_manifest("close_timeout_ms = -1\n"));
  ASSERT_FALSE(m.has_value());
  // std::get throws if the manifest failed validation instead of reading, which also fails the
  // test.
  const auto& parse = std::get<ManifestError::Parse>(m.error().value);
  EXPECT_EQ(parse.error.key, "shell.close_timeout_ms");
  EXPECT_EQ(parse.error.line, 8u);
  // Columns count from 1 and point at the value, not the key: "close_timeout_ms = " takes 19
  // characters, so the minus sign is at column 20.
  EXPECT_EQ(parse.error.column, 20u);
  // display() is the bare message followed by the key path and position. debug(), checked next,
  // wraps the same text in the names of the variant and the error type, with quotes around it.
  EXPECT_EQ(parse.error.display(),
            "invalid value: integer `-1`, expected u64 for key `shell.close_timeout_ms` at line 8 column 20");
  EXPECT_EQ(m.error().debug(),
            "Parse(TomlError(\"invalid value: integer `-1`, expected u64 for key `shell.close_timeout_ms` at line 8 "
            "column 20\"))");

  m = parse_manifest(with_adapter("[hooks.start]\nreads = []\n"));
  ASSERT_FALSE(m.has_value());
  const auto& missing = std::get<ManifestError::Parse>(m.error().value).error;
  EXPECT_EQ(missing.display(), "missing field `fires` for key `hooks.start` at line 5 column 1");
}

// These sentences come from the toml++ parser and pass through unchanged. A library update that
// rewords them breaks this test even if the reader itself has not changed.
TEST(ReadingErrors, TextThatIsNotTomlKeepsTheParsersWords) {
  // The header is never closed, so the parser meets the line break where it wants the bracket. The
  // message shows that break as a backslash and an n, hence the doubled backslash here.
  EXPECT_EQ(parse_message("[adapter\n"), "Error while parsing table header: expected ']', saw '\\n'");
  // A basic TOML string may not span lines. The line break is met as a control character inside
  // the string, so the message speaks of that and not of a missing quote.
  EXPECT_EQ(parse_message("name = \"unterminated\n"),
            "Error while parsing string: unescaped control characters other than TAB (U+0009) are explicitly "
            "prohibited");
}

// ---------------------------------------------------------------------------
// What reads, and as what.

TEST(Reading, SmallestManifestTakesEveryDefault) {
  const Manifest m = parsed(kAdapter);
  // The positional values follow Adapter's declared order: name, kind, version,
  // min_orv_core_version, hostable_types, shortcut_basename, host_binaries. Only three of them are
  // in the text; kind, the two lists and the shortcut are defaults.
  EXPECT_EQ(m.adapter, (Adapter{"a", AdapterKind::Harness, "1", "0", {}, std::nullopt, {}}));
  EXPECT_TRUE(m.hooks.empty());
  // A manifest without [session] still has a Session, with every key unset, whereas the optional
  // sections below are absent altogether.
  EXPECT_EQ(m.session, Session{});
  EXPECT_FALSE(m.session.self.has_value());
  EXPECT_TRUE(m.env.empty());
  // Each optional counts as true when it is set, so one section set by mistake is enough to fail.
  // The failure does not say which one.
  EXPECT_FALSE(m.history || m.digest || m.inject || m.message_idle_translation_binary || m.identity || m.update ||
               m.shell);
  EXPECT_TRUE(m.profiles.empty());
  EXPECT_TRUE(m.strings.empty());
  EXPECT_TRUE(m.hints.empty());
}

TEST(Reading, UnknownKeysAreSkippedAtEveryLevelWhateverTheirValue) {
  // Several keys are near misses of real ones. "Kind" differs from kind only in case, and its
  // value would be an unknown variant if it were read; message_idle_translation_binary has
  // underscores where the real key has hyphens. The others put arrays, a date-time and nested
  // tables where a reader might stumble over their shape.
  const std::string noisy =
      "extra = 1\n"
      "listed = [1, [2, {x = 3}]]\n"
      "when = 1979-05-27T07:32:00Z\n"
      "message_idle_translation_binary = { path = \"p\" }\n"
      "[adapter]\n"
      "name = \"a\"\n"
      "Kind = \"Shell\"\n"
      "version = \"1\"\n"
      "min_orv_core_version = \"0\"\n"
      "deep = { a = { b = [1, 2] } }\n"
      "[adapter.nested.more]\n"
      "x = 1\n"
      "[unknown.table]\n"
      "y = \"z\"\n";
  // Comparing whole manifests shows that no unknown key left a trace in any section, and that
  // "Kind" did not change the adapter's kind.
  EXPECT_EQ(parsed(noisy), parsed(kAdapter));
}

TEST(Reading, ShellWithOnlySpawnTakesItsDefaults) {
  const Manifest m = parsed(shell_manifest(""));
  ASSERT_TRUE(m.shell.has_value());
  const Shell& s = *m.shell;
  // The command comes from shell_manifest itself; spawn is the one key that a [shell] table must
  // have.
  EXPECT_EQ(s.spawn, "run");
  EXPECT_FALSE(s.ephemeral || s.persistent || s.can_shutdown);
  // broadcast must be unset here, which differs from being set to Broadcast::None. The same goes
  // for close_timeout_ms and zero.
  EXPECT_FALSE(s.broadcast || s.command_receipt || s.pre_close || s.close_timeout_ms || s.wake_command ||
               s.max_instances_per_owner);
  EXPECT_EQ(s.require_approval, ShellApproval::None);
  EXPECT_EQ(s.over_cap, OverCap::Reject);
  EXPECT_TRUE(s.capabilities.empty());
  EXPECT_EQ(s.sensory, Sensory{});
  EXPECT_EQ(s.drive, Drive{});
  EXPECT_EQ(s.tunnel, Tunnel{});
}

TEST(Reading, SetIsDistinctFromUnset) {
  // Each value is one that could be mistaken for "absent": the word none, an empty text and zero.
  // The last is the largest number 32 bits hold, one below the value that the U32OnePastMax case
  // expects to be refused.
  const Manifest m = parsed(shell_manifest("broadcast = \"none\"\npre_close = \"\"\nclose_timeout_ms = 0\n"
                                           "max_instances_per_owner = 4294967295\n"));
  // An unset optional never equals a plain value, so these comparisons check both that the key is
  // set and what it holds.
  EXPECT_EQ(m.shell->broadcast, Broadcast::None);
  EXPECT_EQ(m.shell->pre_close, "");
  EXPECT_EQ(m.shell->close_timeout_ms, 0u);
  EXPECT_EQ(m.shell->max_instances_per_owner, 4294967295u);
}

// A variant may be written as a table whose single key is the spelling and whose content is empty,
// either {} or []. The error table above covers the refusals: no key, two keys, content that is
// not empty, and a key in another case.
TEST(Reading, EnumerationsAcceptTheOneKeyTableForm) {
  EXPECT_EQ(parsed(with_adapter("kind = { shell = {} }\n[shell]\nspawn = \"x\"\n")).adapter.kind, AdapterKind::Shell);
  // Here the table form is written as a header. [adapter.kind] closes [adapter], so any further
  // adapter key would have to come before it.
  EXPECT_EQ(parsed(with_adapter("[adapter.kind]\nshell = []\n[shell]\nspawn = \"x\"\n")).adapter.kind,
            AdapterKind::Shell);
  EXPECT_EQ(parsed(shell_manifest("over_cap = { approve = {} }\n")).shell->over_cap, OverCap::Approve);
  // The plain string form, with the hyphen that the spelling requires; "same_node" is an error in
  // the table above.
  EXPECT_EQ(parsed(shell_manifest("broadcast = \"same-node\"\n")).shell->broadcast, Broadcast::SameNode);
}

TEST(Reading, RecordsInArrayForm) {
  // Elements fill a record's keys in declared order, and missing ones at the end take their
  // defaults. Elements past the last key are dropped without a look at their type: the adapter has
  // an eighth element, identity a third that is an integer, and X a fourth. The array-form
  // sections come first because a top-level key cannot follow a table header.
  const Manifest m = parsed(
      "adapter = [\"a\", \"shell\", \"1\", \"0\", [], \"short\", [], \"ignored\"]\n"
      "shell = [\"spawned\"]\n"
      "digest = [\"extract\", \"src\"]\n"
      "update = [\"delegated\", \"upd\"]\n"
      "inject = [[\"pty\", \"pty\"], []]\n"
      "identity = [\"uuid_inject\", \"parent\", 5]\n"
      "message-idle-translation-binary = [\"tb\", \"ignored\"]\n"
      "session = [\"commune\", \"signoff\"]\n"
      "history = [\"native\"]\n"
      "[env]\n"
      "X = [\"inject\", \"v\", \"c\", 4]\n"
      "[hooks]\n"
      "h = [\"f\", [\"a\", \"b\"], true]\n"
      "[[hints]]\n"
      "text = \"t0\"\n");
  // Of the eight elements written, seven are used. "short" lands in shortcut_basename because the
  // empty hostable_types list before it still takes up its position.
  EXPECT_EQ(m.adapter, (Adapter{"a", AdapterKind::Shell, "1", "0", {}, "short", {}}));
  // The expected record starts from its defaults and sets only what the array gave, so the
  // comparison also proves that the other fifteen keys stayed at their defaults.
  Shell shell;
  shell.spawn = "spawned";
  EXPECT_EQ(m.shell, shell);
  Digest digest;
  digest.extractor = "extract";
  digest.source = "src";
  EXPECT_EQ(m.digest, digest);
  // An element that was not written leaves the optional unset, not false.
  EXPECT_FALSE(m.digest->sprint_collapse.has_value());
  Update update;
  // avenue needs no assignment, since Delegated is both the value in the text and the member's
  // initialiser.
  update.command = "upd";
  EXPECT_EQ(m.update, update);
  // The repeated "pty" stays: the list is kept as written, not reduced to a set.
  EXPECT_EQ(m.inject, (Inject{{InjectMethod::Pty, InjectMethod::Pty}, {}}));
  EXPECT_EQ(m.identity, (Identity{SessionIdSource::UuidInject, "parent"}));
  EXPECT_EQ(m.message_idle_translation_binary, IdleTranslationBinary{"tb"});
  Session session;
  session.commune_dir = "commune";
  session.signoff_dir = "signoff";
  EXPECT_EQ(m.session, session);
  EXPECT_EQ(m.history, (History{HistoryStrategy::Native, {}, {}, {}}));
  EXPECT_EQ(m.env.at("X"), (EnvVar{EnvDirection::Inject, "v", "c"}));
  EXPECT_EQ(m.hooks.at("h"), (Hook{"f", {"a", "b"}, true}));

  // Three levels of brackets: the outer one is the list of hints, the next is one hint as a
  // record, and the innermost is its keywords. The text is the second element, and regex falls
  // back to false.
  EXPECT_EQ(parsed(top("hints = [[[\"k\"], \"t\"]]\n")).hints, (std::vector<Hint>{{{"k"}, "t", false}}));
  EXPECT_EQ(parsed(with_adapter("[session]\nself = [\"cmd\"]\n")).session.self,
            (SessionRole{"cmd", {}, {}, false, {}, {}}));
  // An empty array is accepted for records in which no key is required, as in this and the next
  // three checks. For a record with a required key, such as Shell with spawn, it is a length
  // error.
  EXPECT_EQ(parsed(top("session = []\n")).session, Session{});
  EXPECT_EQ(parsed(top("inject = []\n")).inject, Inject{});
  EXPECT_EQ(parsed(shell_manifest("tunnel = []\nsensory = []\n")).shell->tunnel, Tunnel{});
  EXPECT_EQ(parsed(shell_manifest("capabilities.c = []\n")).shell->capabilities.at("c"), ShellCapability{});
}

// The record finds none of its own keys in a date-time, so it reads like an empty table. That
// works only where no key is required; for the adapter, a role or identity the same value gives a
// missing field error, as the table above shows.
TEST(Reading, DateTimeWhereATableIsExpectedHasEveryKeyAbsent) {
  EXPECT_EQ(parsed(top("session = 1979-05-27\n")).session, Session{});
  EXPECT_EQ(parsed(shell_manifest("capabilities.c = 1979-05-27T00:00:00\n")).shell->capabilities.at("c"),
            ShellCapability{});
}

// A date-time stands for a table with one private key, which is no name of
// the document: no map gets it as an entry. A map of records reads its text
// as a record and refuses it; a free-form map refuses it as text.
TEST(Reading, DateTimeWhereAMapIsExpectedIsRefused) {
  EXPECT_EQ(parse_message(top("hooks = 1979-05-27\n")), "invalid type: string \"1979-05-27\", expected struct Hook");
  // The free-form map wants a table here, so the message names a map and not a record.
  EXPECT_EQ(parse_message(top("profiles = 1979-05-27\n")), "invalid type: string \"1979-05-27\", expected a map");
}

// The private key is the reader's own: messages never show it, and every
// map-valued key gives the type error at its own place.
TEST(Reading, DateTimeWhereAMapIsExpectedIsReportedAtTheMapsKey) {
  // display is the full text with key path and position, unlike the bare message in ReadingCase.
  struct Case {
    std::string document;
    std::string_view display;
  };
  const Case cases[] = {
      {top("hooks = 1979-05-27\n"),
       "invalid type: string \"1979-05-27\", expected struct Hook for key `hooks` at line 1 column 9"},
      {top("env = 07:32:00\n"), "invalid type: string \"07:32:00\", expected struct EnvVar for key `env` at line 1 column 7"},
      {top("profiles = 07:32:00\n"),
       "invalid type: string \"07:32:00\", expected a map for key `profiles` at line 1 column 12"},
      {top("strings = 1979-05-27\n"),
       "invalid type: string \"1979-05-27\", expected a map for key `strings` at line 1 column 11"},
      {top("strings = 1979-05-27T07:32:00Z\n"),
       "invalid type: string \"1979-05-27T07:32:00Z\", expected a map for key `strings` at line 1 column 11"},
      {top("profiles = { p = 1979-05-27, q = 1979-05-27T07:32:00 }\nstrings = 07:32:00.5\n"),
       "invalid type: string \"07:32:00.5\", expected a map for key `strings` at line 2 column 11"},
      {shell_manifest("capabilities = 1979-05-27\n"),
       "invalid type: string \"1979-05-27\", expected struct ShellCapability for key `shell.capabilities` at line 8 "
       "column 16"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.document);
    // A document that loads by mistake ends the whole test, so later cases are not tried. The
    // document is printed because the loop gives no other sign of which case it was.
    ASSERT_FALSE(m.has_value()) << c.document;
    EXPECT_EQ(std::get<ManifestError::Parse>(m.error().value).error.display(), c.display);
  }
}

TEST(Reading, MapsAreOrderedByteByByte) {
  // The names are written out of order on purpose. Capabilities and profiles may be empty tables,
  // but each hook needs fires to be read at all.
  const Manifest m = parsed(shell_manifest(
      "[shell.capabilities.b]\n[shell.capabilities.a]\n[shell.capabilities.B]\n"
      "[profiles.b]\nx = 1\n[profiles.a]\n[profiles.B]\n"
      "[hooks.b]\nfires = \"1\"\n[hooks.a]\nfires = \"2\"\n"));
  std::vector<std::string> capabilities, profiles, hooks;
  for (const auto& [name, _] : m.shell->capabilities) capabilities.push_back(name);
  // Profiles are a toml::table, whose keys are toml::key objects, so the text has to be taken out
  // with str(). The other two are std::map with plain strings as keys.
  for (const auto& [name, _] : m.profiles) profiles.emplace_back(name.str());
  for (const auto& [name, _] : m.hooks) hooks.push_back(name);
  // Upper case sorts before lower case because bytes are compared: B is 0x42, a is 0x61 and b is
  // 0x62. Ordering that ignores case would give a different result.
  EXPECT_EQ(capabilities, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(profiles, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(hooks, (std::vector<std::string>{"a", "b"}));
}

TEST(Reading, StringsAndProfilesKeepGenericValues) {
  // The values differ in type on purpose, with a list that mixes a number and a text and a table
  // inside a table, since neither map imposes a type on its entries.
  const Manifest m = parsed(with_adapter(
      "[strings]\ngreeting = \"hi\"\ncount = 3\nlist = [1, \"two\"]\n[strings.nested]\ndeep = { x = true }\n"
      "[profiles.fast]\nlevel = 9\n"));
  // value<T>() gives an empty optional when the key is missing or cannot be read as T, so each
  // comparison checks presence, type and content together.
  EXPECT_EQ(m.strings["greeting"].value<std::string>(), "hi");
  EXPECT_EQ(m.strings["count"].value<std::int64_t>(), 3);
  ASSERT_TRUE(m.strings["list"].is_array());
  EXPECT_EQ(m.strings["list"][1].value<std::string>(), "two");
  // Looking up a key in an absent node gives another empty view, so a level lost along this path
  // shows up as a failed comparison and not as a crash.
  EXPECT_EQ(m.strings["nested"]["deep"]["x"].value<bool>(), true);
  EXPECT_EQ(m.profiles["fast"]["level"].value<std::int64_t>(), 9);
}

TEST(Reading, HintsKeepDocumentOrderAndRepeats) {
  // The text "second" is written first, so sorting would be noticed, and the last two hints are
  // identical, so dropping repeats would be noticed too.
  const Manifest m = parsed(with_adapter(
      "[[hints]]\ntext = \"second\"\nkeywords = [\"k\"]\n[[hints]]\ntext = \"first\"\nregex = true\n"
      "[[hints]]\ntext = \"first\"\nregex = true\n"));
  // Vectors compare element by element in order. Hints without keywords get an empty list, and the
  // first one, without regex, gets false.
  EXPECT_EQ(m.hints, (std::vector<Hint>{{{"k"}, "second", false}, {{}, "first", true}, {{}, "first", true}}));
}

TEST(Reading, SessionRolesKeepTheirCommandUnrendered) {
  // Only the role names that Session declares are read. "Self" differs in case and "other" is
  // unknown, so both are skipped; if "other" were read as a role, its integer command would be a
  // type error and the manifest would not load.
  const Manifest m = parsed(with_adapter(
      "[session.self]\ncommand = \"run {id}\"\n[session.Self]\nanything = 1\n[session.other]\ncommand = 5\n"));
  Session session;
  // "{id}" is still in the command: reading the manifest substitutes nothing, and no value for the
  // key is needed at this stage.
  session.self = SessionRole{"run {id}", {}, {}, false, {}, {}};
  EXPECT_EQ(m.session, session);
}

// A manifest that sets every key, read back field by field.
TEST(Reading, FullManifestFieldByField) {
  // The raw string hands TOML its text untouched, so backslashes and quotes follow TOML's rules
  // alone. The session directories are basic strings, in which a doubled backslash means one;
  // spawn is a literal string in single quotes, so the double quotes inside it need no escape.
  const Manifest m = parsed(R"toml(
[adapter]
name = "full"
kind = "shell"
version = "2.1"
min_orv_core_version = "0.9"
hostable_types = ["terminal", "agent"]
shortcut_basename = "fu"
host_binaries = ["full.exe"]

[hooks.start]
fires = "on-start"
reads = ["stdout"]
can_inject = true

[session]
commune_dir = "c:\\commune"
signoff_dir = "c:\\signoff"

[session.self]
command = "full --id {id}"
cwd = "/work"
recursion_guard_env = "FULL_GUARD"
detach = true
env_remove = ["A", "B"]
keys = ["k1"]

[session.notif]
command = "notify"

[env.FULL_TOKEN]
direction = "inject"
value = "secret"
channel = "ch"

[env.HOME]
direction = "read"

[history]
strategy = "locate_normalize"
locate_template = "find {id}"
normalize_command = "norm"

[digest]
extractor = "extract"
source = "log.txt"
window_turns = 12
arg_truncation = 80
sprint_collapse = false

[inject]
activity = ["pty", "hook"]
idle = ["relay", "http"]

[message-idle-translation-binary]
path = "tb.exe"

[identity]
session_id_source = "post_spawn"
parent_ancestor_name = "explorer.exe"

[update]
avenue = "file_pull"
command = "upd"
repo = "me/full"
path_regex = ".*"
asset = "full.zip"
signing_key = "key"
self_verifies = true
version_check = true
uninstall = "rm"

[shell]
spawn = 'full.exe --shell "{id}"'
ephemeral = true
broadcast = "subnet"
command_receipt = "relay"
pre_close = "bye"
close_timeout_ms = 5000
persistent = true
wake_command = "wake"
can_shutdown = true
require_approval = "always"
max_instances_per_owner = 3
over_cap = "approve"

[shell.capabilities.note]
args = ["text"]
require_approval = "remembered"
class_key = "notes"

[shell.sensory]
types = ["screen"]

[shell.drive]
types = ["keys"]

[shell.tunnel]
enable = true
protocol = "raw"

[profiles.quiet]
level = 0

[strings]
hello = "world"

[[hints]]
keywords = ["full"]
text = "use full"
regex = true
)toml");

  // Positional values must follow the declared order of the members. Two neighbours of the same
  // type that are swapped, such as version and min_orv_core_version, would still compile, which is
  // why they have different values here.
  EXPECT_EQ(m.adapter, (Adapter{"full", AdapterKind::Shell, "2.1", "0.9", {"terminal", "agent"}, "fu", {"full.exe"}}));
  EXPECT_EQ(m.hooks, (std::map<std::string, Hook>{{"start", Hook{"on-start", {"stdout"}, true}}}));
  // The C++ literal also writes one backslash as two, so the expected path holds a single one, as
  // TOML reads it.
  EXPECT_EQ(m.session.commune_dir, "c:\\commune");
  EXPECT_EQ(m.session.signoff_dir, "c:\\signoff");
  EXPECT_EQ(m.session.self, (SessionRole{"full --id {id}", "/work", "FULL_GUARD", true, {"A", "B"}, {"k1"}}));
  EXPECT_EQ(m.session.notif, (SessionRole{"notify", {}, {}, false, {}, {}}));
  // Two of the seven roles are set above; the other five must stay unset. The signoff role is
  // separate from signoff_dir, which is set.
  EXPECT_FALSE(m.session.resume || m.session.psyche_init || m.session.psyche_resume || m.session.echo_commune ||
               m.session.signoff);
  // HOME gives only its direction, so value and channel are unset and not empty texts.
  EXPECT_EQ(m.env, (std::map<std::string, EnvVar>{{"FULL_TOKEN", EnvVar{EnvDirection::Inject, "secret", "ch"}},
                                                   {"HOME", EnvVar{EnvDirection::Read, {}, {}}}}));
  // fetcher is the one history key left out of the document, and it stays unset although the
  // strategy is given.
  EXPECT_EQ(m.history, (History{HistoryStrategy::LocateNormalize, std::nullopt, "find {id}", "norm"}));
  // The final false is a value that was set: an absent sprint_collapse would be unset and compare
  // unequal.
  EXPECT_EQ(m.digest, (Digest{"extract", "log.txt", 12u, 80u, false}));
  // Both lists keep the order in which the methods were written.
  EXPECT_EQ(m.inject, (Inject{{InjectMethod::Pty, InjectMethod::Hook}, {InjectMethod::Relay, InjectMethod::Http}}));
  EXPECT_EQ(m.message_idle_translation_binary, IdleTranslationBinary{"tb.exe"});
  EXPECT_EQ(m.identity, (Identity{SessionIdSource::PostSpawn, "explorer.exe"}));
  EXPECT_EQ(m.update,
            (Update{UpdateAvenue::FilePull, "upd", "me/full", ".*", "full.zip", "key", true, true, "rm"}));
  // Must come before the dereference below, which is undefined behaviour on an empty optional.
  ASSERT_TRUE(m.shell.has_value());
  // Members are named because sixteen positional values would be easy to mix up. C++ requires the
  // names in declared order, so reordering Shell's members means reordering them here. Apart from
  // the texts and lists, each flag and enumeration that has a default is set to something else, so
  // a key that is not read shows up.
  const Shell expected_shell{
      .spawn = "full.exe --shell \"{id}\"",
      .ephemeral = true,
      .broadcast = Broadcast::Subnet,
      .command_receipt = CommandReceipt::Relay,
      .pre_close = "bye",
      .close_timeout_ms = 5000u,
      .persistent = true,
      .wake_command = "wake",
      .can_shutdown = true,
      .require_approval = ShellApproval::Always,
      .max_instances_per_owner = 3u,
      .over_cap = OverCap::Approve,
      .capabilities = {{"note", ShellCapability{{"text"}, ShellApproval::Remembered, "notes"}}},
      .sensory = Sensory{{"screen"}},
      .drive = Drive{{"keys"}},
      .tunnel = Tunnel{true, "raw"},
  };
  EXPECT_EQ(*m.shell, expected_shell);
  EXPECT_EQ(m.profiles["quiet"]["level"].value<std::int64_t>(), 0);
  EXPECT_EQ(m.strings["hello"].value<std::string>(), "world");
  EXPECT_EQ(m.hints, (std::vector<Hint>{{{"full"}, "use full", true}}));
}

// The scenario program's mock adapter, with a spawn command put in its place.
TEST(Reading, MockShellManifestYieldsItsShell) {
  const std::string spawn = "ping -n 3600 127.0.0.1";
  // spawn goes between single quotes, where TOML takes every character as it stands. A command
  // that contains a single quote or a line break would therefore not fit this form.
  const std::string text =
      "[adapter]\n"
      "name = \"mock-shell\"\n"
      "kind = \"shell\"\n"
      "version = \"1\"\n"
      "min_orv_core_version = \"0\"\n"
      "\n"
      "[shell]\n"
      "spawn = '" + spawn + "'\n"
      "command_receipt = \"stdin\"\n"
      "\n"
      "[shell.capabilities.note]\n"
      "args = [\"text\"]\n";
  const Manifest m = parsed(text);
  EXPECT_EQ(m.adapter.name, "mock-shell");
  EXPECT_EQ(m.adapter.kind, AdapterKind::Shell);
  // Starts from the defaults, so comparing the whole record also checks that everything the
  // document leaves out, such as broadcast, the limits and the tunnel, stays at its default or
  // unset.
  Shell expected;
  expected.spawn = spawn;
  expected.command_receipt = CommandReceipt::Stdin;
  // The document gives only args, so the approval falls back to None and class_key is unset.
  expected.capabilities["note"] = ShellCapability{{"text"}, ShellApproval::None, std::nullopt};
  EXPECT_EQ(m.shell, expected);
}

}  // namespace
}  // namespace orv::runtime
