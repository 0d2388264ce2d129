/*
 * Checks the program lookup at three levels: the table drives the search with explicit folders and
 * extensions, the resolve tests go through PATH and PATHEXT of the running process, and the
 * remaining tests feed plain text to the parsing helpers. The fixture builds two real folders of
 * one-byte files, because the search asks the file system. Environment and working directory are
 * shared by the whole process, so the tests that change them put them back.
 */
#include "orv-term/winprog.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

namespace orv::term {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer; on
    // failure the path is left empty, which SetUp checks.
    std::string tmpl = (fs::temp_directory_path() / "orv-winprog-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets or clears an environment variable for one test and puts it back after.
class EnvOverride {
 public:
  // The old value is copied before setenv or unsetenv runs, since either may invalidate the
  // pointer from getenv. A null value means unset, which is not the same as empty.
  EnvOverride(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvOverride() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

void touch(const std::string& path) { std::ofstream(path) << "x"; }

// Two PATH folders:
//   first:  tool.EXE runme.CMD plain folder.COM/ (a folder)
//   second: tool.COM script.Ps1 plain folder.EXE .hidden.COM
class Lookup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops before an empty root would turn the folders into /first and /second at the top of the
    // file system.
    ASSERT_FALSE(root_.path().empty());
    first_ = root_.path() + "/first";
    second_ = root_.path() + "/second";
    fs::create_directories(first_ + "/folder.COM");
    fs::create_directories(second_);
    for (const char* f : {"tool.EXE", "runme.CMD", "plain"}) touch(first_ + "/" + f);
    for (const char* f : {"tool.COM", "script.Ps1", "plain", "folder.EXE", ".hidden.COM"}) touch(second_ + "/" + f);
  }

  TempDir root_;
  std::string first_;
  std::string second_;
};

TEST_F(Lookup, Table) {
  const std::vector<std::string> folders = {first_, second_};
  const std::vector<std::string> pathext = parse_pathext(default_pathext);
  struct Case {
    std::string name;
    std::vector<std::string> extensions;
    ProgramKind expected;
  };
  const Case cases[] = {
      // Every extension in the first folder before the next folder.
      {"tool", pathext, {ProgramKind::Direct, first_ + "/tool.EXE"}},
      // The found ".CMD" is lowercased before it is classified.
      {"runme", pathext, {ProgramKind::Batch, first_ + "/runme.CMD"}},
      {"plain", pathext, {ProgramKind::Direct, first_ + "/plain"}},
      // A folder never counts as found.
      {"folder", pathext, {ProgramKind::Direct, second_ + "/folder.EXE"}},
      // Only a leading "." is no extension.
      {".hidden", pathext, {ProgramKind::Direct, second_ + "/.hidden.COM"}},
      // An extension given: no search, no check.
      {"x.cmd", pathext, {ProgramKind::Batch, "x.cmd"}},
      {"X.BaT", pathext, {ProgramKind::Batch, "X.BaT"}},
      {"dir\\y.PS1", pathext, {ProgramKind::PowerShell, "dir\\y.PS1"}},
      {"C:\\tools\\z.exe", pathext, {ProgramKind::Direct, "C:\\tools\\z.exe"}},
      {"tool.", pathext, {ProgramKind::Direct, "tool."}},
      // A folder part: only that folder, "/" and "\" alike, then the name itself.
      {second_ + "/tool", pathext, {ProgramKind::Direct, second_ + "/tool.COM"}},
      {second_ + "\\tool", pathext, {ProgramKind::Direct, second_ + "/tool.COM"}},
      {second_ + "/plain", pathext, {ProgramKind::Direct, second_ + "/plain"}},
      {second_ + "/runme", pathext, {ProgramKind::NotFound, ""}},
      {first_ + "/folder.COM/../plain", pathext, {ProgramKind::Direct, first_ + "/folder.COM/../plain"}},
      // No extensions at all: only the search without one.
      {"tool", {}, {ProgramKind::NotFound, ""}},
      {"plain", {}, {ProgramKind::Direct, first_ + "/plain"}},
      {"nothing", pathext, {ProgramKind::NotFound, ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(locate_program(c.name, folders, c.extensions), c.expected) << c.name;
  }
}

TEST_F(Lookup, EmptyFolderEntryMeansTheCurrentFolder) {
  std::error_code ec;
  fs::path old = fs::current_path();
  // An empty folder is searched relative to the working directory, so the test moves there. It
  // moves back before the check and before the fixture deletes the folder.
  fs::current_path(second_);
  ProgramKind found = locate_program("tool", {""}, {".COM"});
  fs::current_path(old, ec);
  EXPECT_EQ(found, (ProgramKind{ProgramKind::Direct, "tool.COM"}));
}

TEST_F(Lookup, ResolveReadsTheEnvironment) {
  // setenv copies the value, so the joined string may end with this statement.
  EnvOverride path("PATH", (first_ + ":" + second_).c_str());
  {
    EnvOverride pathext("PATHEXT", nullptr);
    EXPECT_EQ(resolve_program("runme"),
              (ResolvedProgram{"cmd.exe", {"/d", "/c", first_ + "/runme.CMD"}}));
    EXPECT_EQ(resolve_program("tool"), (ResolvedProgram{first_ + "/tool.EXE", {}}));
    EXPECT_EQ(resolve_program("a\\b.Ps1"), (ResolvedProgram{"powershell.exe", {"-NoProfile", "-File", "a\\b.Ps1"}}));
    EXPECT_EQ(resolve_program("nothing here"), (ResolvedProgram{"nothing here", {}}));
  }
  {
    // Trimmed and given a dot, the entry becomes .Ps1, which matches script.Ps1 in the second
    // folder; the extension is lowercased to ps1 just for choosing the launcher.
    EnvOverride pathext("PATHEXT", " Ps1 ");
    EXPECT_EQ(resolve_program("script"),
              (ResolvedProgram{"powershell.exe", {"-NoProfile", "-File", second_ + "/script.Ps1"}}));
  }
  {
    // Set but empty gives no extensions instead of the defaults, so only a file named exactly tool
    // would match, and the name comes back unchanged.
    EnvOverride pathext("PATHEXT", "");
    EXPECT_EQ(resolve_program("tool"), (ResolvedProgram{"tool", {}}));
  }
  {
    // The byte 0xFF cannot occur in UTF-8, so the whole value is dropped for the defaults, the
    // readable .EXE with it.
    EnvOverride pathext("PATHEXT", "\xff.EXE");
    EXPECT_EQ(pathext_list(), (std::vector<std::string>{".COM", ".EXE", ".BAT", ".CMD"}));
  }
}

TEST_F(Lookup, UnsetPathFindsNothing) {
  EnvOverride path("PATH", nullptr);
  EXPECT_TRUE(path_var().empty());
  EXPECT_EQ(resolve_program("plain"), (ResolvedProgram{"plain", {}}));
}

TEST(ProgramLookup, PathextEntries) {
  // C2 A0 is a no-break space and E3 80 80 an ideographic space; both are trimmed like ASCII
  // blanks. Entries left blank vanish, and letter case stays.
  EXPECT_EQ(parse_pathext(" .a ;;b; .C\t;\xC2\xA0.d\xE3\x80\x80; "),
            (std::vector<std::string>{".a", ".b", ".C", ".d"}));
  EXPECT_EQ(parse_pathext(""), std::vector<std::string>{});
  EXPECT_EQ(parse_pathext(default_pathext), (std::vector<std::string>{".COM", ".EXE", ".BAT", ".CMD"}));
}

TEST(ProgramLookup, NameParts) {
  struct Case {
    std::string_view name;
    std::string_view file;
    std::optional<std::string_view> parent;
    std::optional<std::string> extension;
  };
  // C3 89 is a capital E with an acute accent: it stays while the X after it becomes x, since
  // lowercasing is ASCII only. A trailing dot gives an empty extension, which differs from none.
  const Case cases[] = {
      {"prog", "prog", std::nullopt, std::nullopt},
      {"/prog", "prog", "", std::nullopt},
      {"a\\b/c.TxT", "c.TxT", "a\\b", "txt"},
      {"a.d/prog", "prog", "a.d", std::nullopt},
      {".bashrc", ".bashrc", std::nullopt, std::nullopt},
      {"x.tar.GZ", "x.tar.GZ", std::nullopt, "gz"},
      {"prog.", "prog.", std::nullopt, ""},
      {"dir\\", "", "dir", std::nullopt},
      {"\xC3\x89.\xC3\x89X", "\xC3\x89.\xC3\x89X", std::nullopt, "\xC3\x89x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_name_part(c.name), c.file) << c.name;
    EXPECT_EQ(parent_part(c.name), c.parent) << c.name;
    EXPECT_EQ(lower_extension(c.name), c.extension) << c.name;
  }
}

TEST(ProgramLookup, SplitPathList) {
  EXPECT_EQ(split_path_list("/a::/b"), (std::vector<std::string>{"/a", "", "/b"}));
  EXPECT_EQ(split_path_list(""), std::vector<std::string>{""});
}

}  // namespace
}  // namespace orv::term
