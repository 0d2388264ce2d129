/*
 * Pins down where the store keeps its data and how it reads the names and the epoch number found
 * there. Environment variables select the data home, the identity and shell paths are built
 * beneath it, and a shell's name decides whether its folder is nested under a parent. The path
 * tests set the variables before calling, since the functions take no home argument. The name
 * tests need no environment, and the epoch tests use real files in a temporary directory.
 */
#include "orv-store/perch.hpp"

#include <gtest/gtest.h>

#include "orv-platform/thread.hpp"
#include "orv-store/atomic.hpp"
#include "test_support.hpp"

namespace orv::store {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The table rows fill these fields by position, so their order matters. Unset and empty are kept
// apart because they can lead to different results: an empty USERPROFILE still gives
// AppData/Local/orv-core, while an unset one passes the choice on to XDG_DATA_HOME.
struct HomeEnv {
  std::optional<std::string> orv_home, local, profile, xdg, home;
};

// Every variable the data home depends on, set for one case.
struct HomeScope {
  explicit HomeScope(const HomeEnv& e)
      : a("ORV_HOME", e.orv_home),
        b("LOCALAPPDATA", e.local),
        c("USERPROFILE", e.profile),
        d("XDG_DATA_HOME", e.xdg),
        f("HOME", e.home) {}
  ScopedEnv a, b, c, d, f;
};

TEST(DataHome, FollowsTheVariablesInOrder) {
  struct Case {
    HomeEnv env;
    std::string expected;
  };
  // ORV_HOME is used as it stands, even when relative, and gets no orv-core suffix. An empty
  // ORV_HOME or LOCALAPPDATA counts as unset, and a relative XDG_DATA_HOME is passed over in
  // favour of HOME.
  const Case cases[] = {
      {{"/srv/h", "/l", "/p", "/x", "/u"}, "/srv/h"},
      {{"rel/h", std::nullopt, std::nullopt, std::nullopt, "/u"}, "rel/h"},
      {{"", "/l", "/p", "/x", "/u"}, "/l/orv-core"},
      {{std::nullopt, "", "/p", "/x", "/u"}, "/p/AppData/Local/orv-core"},
      {{std::nullopt, std::nullopt, "", "/x", "/u"}, "AppData/Local/orv-core"},
      {{std::nullopt, std::nullopt, std::nullopt, "/x", "/u"}, "/x/orv-core"},
      {{std::nullopt, std::nullopt, std::nullopt, "relative", "/u"}, "/u/.local/share/orv-core"},
      {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/u"}, "/u/.local/share/orv-core"},
  };
  for (const auto& c : cases) {
    HomeScope scope(c.env);
    EXPECT_EQ(home_dir().string(), c.expected);
  }
}

TEST(DataHome, NoHomeAtAllStopsTheThread) {
  HomeScope scope({std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  try {
    (void)identity_dir();
    // Reached only if identity_dir() returns. FAIL() records the failure and returns from the test
    // instead of throwing, so the handler below sees nothing but the stop itself.
    FAIL() << "expected the thread to stop";
  } catch (const platform::ThreadStop& stop) {
    EXPECT_EQ(stop.message(), "LOCALAPPDATA or USERPROFILE must be set on Windows: NotPresent");
  }
}

TEST(DataHome, IdentityDocumentsAndShellFolders) {
  HomeScope scope({"/h", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(identity_dir(), Path("/h/identity"));
  EXPECT_EQ(epoch_path(), Path("/h/identity/epoch"));
  EXPECT_EQ(roster_path(), Path("/h/identity/roster.json"));
  EXPECT_EQ(subnet_path(), Path("/h/identity/subnet.json"));
  EXPECT_EQ(peer_addrs_path(), Path("/h/identity/peer-addrs.json"));
  EXPECT_EQ(shellfold_dir(), Path("/h/shellfold"));
  // The parent comes from the name: "a-psyche" has parent "a", which gives a/nested/a-psyche. For
  // "x-w2-psyche" only the last suffix is removed, leaving "x-w2".
  EXPECT_EQ(shell_dir("a-psyche"), Path("/h/shellfold/a/nested/a-psyche"));
  EXPECT_EQ(shell_dir("x-w2-psyche"), Path("/h/shellfold/x-w2/nested/x-w2-psyche"));
  // A parent passed in takes the place of the one in the name, so "a-w1" lands under "p" and not
  // "a". A plain name is never nested, and its parent argument has no effect.
  EXPECT_EQ(shell_dir("a-w1", "p"), Path("/h/shellfold/p/nested/a-w1"));
  EXPECT_EQ(shell_dir("plain", "p"), Path("/h/shellfold/plain"));
  EXPECT_EQ(info_json_path(shell_dir("plain")), Path("/h/shellfold/plain/info.json"));
  EXPECT_EQ(shell_record_dir("/b", "alice", "mock-shell-0"), Path("/b/alice/shells/mock-shell-0"));
}

TEST(ShellNames, ClassAndParent) {
  struct Case {
    std::string_view name;
    ShellNameKind kind;
    std::optional<std::string> parent;
  };
  // A worker name ends in "-w" and at least one digit, in lower case, with something before it;
  // leading zeros are accepted. The last suffix decides, so "x-psyche-w2" is a worker of
  // "x-psyche" while "x-w2-psyche" is a psyche of "x-w2".
  const Case cases[] = {
      {"-psyche", ShellNameKind::Plain, std::nullopt},
      {"a-psyche", ShellNameKind::Psyche, "a"},
      {"-w3", ShellNameKind::Plain, std::nullopt},
      {"a-w", ShellNameKind::Plain, std::nullopt},
      {"a-w3x", ShellNameKind::Plain, std::nullopt},
      {"a-W3", ShellNameKind::Plain, std::nullopt},
      {"a-w01", ShellNameKind::Worker, "a"},
      {"a-wx-w7", ShellNameKind::Worker, "a-wx"},
      {"a-w1-w", ShellNameKind::Plain, std::nullopt},
      {"x-psyche-w2", ShellNameKind::Worker, "x-psyche"},
      {"x-w2-psyche", ShellNameKind::Psyche, "x-w2"},
      {"plain", ShellNameKind::Plain, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_shell_name(c.name), c.kind) << c.name;
    EXPECT_EQ(parent_shell_name(c.name, c.kind), c.parent) << c.name;
  }
}

TEST(ShellNames, SafeRelativeNames) {
  // Only a component that is exactly "." or ".." is refused, so "..a" and "a.b" pass. Empty
  // components, as in "a//b" or "a/", are refused, and so is a backslash anywhere.
  const std::string_view safe[] = {"alice", "alice/shells/mock-shell-0", "mock-shell-0", "-0", "a.b", "..a"};
  const std::string_view unsafe[] = {"",    "/abs", "..",   ".",   "a/..", "../x", "a//b",
                                     "a/",  "a/./b", "a\\b", "C:\\x"};
  for (auto name : safe) EXPECT_TRUE(is_safe_relative_name(name)) << name;
  for (auto name : unsafe) EXPECT_FALSE(is_safe_relative_name(name)) << name;
  // The length is given because a view built from the bare literal would stop at the NUL and test
  // just "a", which is an acceptable name.
  EXPECT_FALSE(is_safe_relative_name(std::string_view("a\0b", 3)));
}

TEST(EpochFile, ReadsATrimmedNumberOrZero) {
  TempDir dir;
  const Path path = dir.path() / "epoch";
  struct Case {
    std::string text;
    std::uint64_t value;
  };
  // The largest 64-bit value is read exactly and one more gives 0 instead of wrapping. A single
  // plus sign is allowed, a minus sign is not, and trailing letters or a stray byte spoil the
  // whole number. The literal is split before the 9 because a hex escape would otherwise take that
  // digit in.
  const Case cases[] = {
      {" 42\n", 42},
      {"+7", 7},
      {"\xE3\x80\x80" "9\xC2\xA0", 9},  // ideographic and no-break spaces
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {"42abc", 0},
      {"-1", 0},
      {"", 0},
      {"++1", 0},
      {"4\xFF", 0},
  };
  for (const auto& c : cases) {
    testing::spit(path, c.text);
    auto epoch = EpochFile::from_path(path);
    EXPECT_EQ(epoch.value(), c.value) << c.text;
    EXPECT_EQ(epoch.path(), path);
  }
  EXPECT_EQ(EpochFile::from_path(dir.path() / "missing").value(), 0u);
}

TEST(EpochFile, LoadReadsTheIdentityFolder) {
  TempDir dir;
  ScopedEnv home("ORV_HOME", dir.path().string());
  std::filesystem::create_directories(dir.path() / "identity");
  testing::spit(dir.path() / "identity" / "epoch", "12");
  EXPECT_EQ(EpochFile::load().value(), 12u);
}

}  // namespace
}  // namespace orv::store
