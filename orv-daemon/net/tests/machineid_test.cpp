/*
 * Checks how a machine id comes about. A source callback may give a raw system identifier, which
 * is trimmed, checked and hashed; if it gives none that passes, the text kept in a file is hashed
 * instead, and that file is created when absent. The first tests compare digests with literals,
 * and the later ones compare with hash_machine_id itself, so they mean little if the first ones
 * fail. Tests that touch files use a temporary folder of their own.
 */
#include "orv-daemon/net/machineid.hpp"

#include <gtest/gtest.h>

#include "orv-daemon/net/release.hpp"
#include "orv-platform/file_ops.hpp"
#include "orv-platform/machine_guid.hpp"
#include "orv-store/tests/test_support.hpp"

namespace orv::daemon {
namespace {

namespace fs = std::filesystem;
using store::testing::TempDir;

std::span<const std::byte> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// The lambda holds its own copy of the text, so the source can be called repeatedly; nullopt plays
// a system without an identifier.
MachineGuidSource guid(std::optional<std::string> raw) {
  return [raw] { return raw; };
}

std::string read_text(const fs::path& p) { return platform::read_file(p).value_or("<unreadable>"); }

// ASSERT_TRUE returns from this helper only, which is why it is void: after a failed write the
// calling test is marked failed but runs on.
void write_text(const fs::path& p, std::string_view text) { ASSERT_TRUE(platform::write_file(p, bytes_of(text))); }

bool is_lower_hex_64(std::string_view s) {
  // The size check is needed as well, since an empty text also gives npos.
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(ReleaseDigest, HexLowerAndSha256Hex) {
  const std::byte three[] = {std::byte{0x00}, std::byte{0xab}, std::byte{0xff}};
  EXPECT_EQ(hex_lower(three), "00abff");
  EXPECT_EQ(hex_lower({}), "");
  EXPECT_EQ(sha256_hex(bytes_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(MachineIdHash, PrefixThenTrimmedRawId) {
  // Not the plain SHA-256 of "abc" checked above: more than the id goes into the hash.
  EXPECT_EQ(hash_machine_id("abc"), "4a86064875ca6a491b76267af9ef4348f81d334321cd9b2a19c885f37727a525");
  EXPECT_EQ(hash_machine_id(" \tabc\r\n"), hash_machine_id("abc"));
  // The literal is in two parts because a hex escape takes in every hex digit after it, and a, b
  // and c are hex digits.
  EXPECT_EQ(hash_machine_id("\xe2\x80\x83" "abc"), hash_machine_id("abc"));  // an em space
  EXPECT_NE(hash_machine_id("ABC"), hash_machine_id("abc"));
}

TEST(MachineGuid, RulesOfTheSystemIdentifier) {
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  };
  // The limit counts characters after trimming, not bytes: 127 pass and 128 do not, yet 126 plus a
  // two-byte letter pass with 128 bytes.
  const Case cases[] = {
      {"4c4c4544003510528030b4c04f4d3632\n", "4c4c4544003510528030b4c04f4d3632"},
      {"  guid-with-blanks \t", "guid-with-blanks"},
      {std::string(127, 'g'), std::string(127, 'g')},
      {std::string(128, 'g'), std::nullopt},
      {std::string(126, 'g') + "\xc3\xa9", std::string(126, 'g') + "\xc3\xa9"},  // 127 characters, 128 bytes
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      {"ab\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(machine_guid_from_raw(c.raw), c.want) << c.raw.size();
  }
  EXPECT_EQ(read_machine_guid(guid(std::nullopt)), std::nullopt);
  EXPECT_EQ(read_machine_guid(guid(" x ")), "x");
}

TEST(MachineGuid, SystemFileIsReadWhole) {
  TempDir dir;
  write_text(dir.path() / "machine-id", "0123456789abcdef0123456789abcdef\n");
  // The newline stays, as trimming belongs to machine_guid_from_raw.
  EXPECT_EQ(platform::read_machine_guid_file(dir.path() / "machine-id"), "0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(platform::read_machine_guid_file(dir.path() / "missing"), std::nullopt);
  write_text(dir.path() / "huge", std::string(5000, 'x'));
  // Too large a file gives nothing rather than its beginning.
  EXPECT_EQ(platform::read_machine_guid_file(dir.path() / "huge"), std::nullopt);
}

TEST(MachineIdFile, FirstCallCreatesTheFileAndLaterCallsKeepIt) {
  TempDir dir;
  // The "identity" folder does not exist yet, so the call has to create it too.
  fs::path file = dir.path() / "identity" / "machine-id";
  auto first = machine_id(guid(std::nullopt), file);
  ASSERT_TRUE(first);
  std::string stored = read_text(file);
  EXPECT_TRUE(is_lower_hex_64(stored)) << stored;
  EXPECT_EQ(*first, hash_machine_id(stored));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(machine_id(guid(std::nullopt), file), first);
  EXPECT_EQ(read_text(file), stored);
}

TEST(MachineIdFile, BlankFileIsReplacedAndAnyOtherTextIsKeptTrimmed) {
  TempDir dir;
  fs::path file = dir.path() / "machine-id";
  write_text(file, " \n\t");
  auto replaced = load_or_create_machine_id(file);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(is_lower_hex_64(*replaced));
  EXPECT_EQ(read_text(file), *replaced);

  write_text(file, "desk\n");
  EXPECT_EQ(load_or_create_machine_id(file), "desk");
  EXPECT_EQ(machine_id(guid(std::nullopt), file), hash_machine_id("desk"));
  // Only the returned text is trimmed; the file keeps its newline.
  EXPECT_EQ(read_text(file), "desk\n");

  write_text(file, "\xff\xfe");
  auto not_utf8 = load_or_create_machine_id(file);
  ASSERT_TRUE(not_utf8);
  EXPECT_TRUE(is_lower_hex_64(*not_utf8));
}

TEST(MachineIdFile, AnIdThatCannotBeStoredIsNotUsed) {
  TempDir dir;
  // A regular file in the folder's place makes storing fail whatever the user's rights. An id
  // returned anyway could differ at the next call.
  write_text(dir.path() / "not-a-folder", "x");
  EXPECT_EQ(machine_id(guid(std::nullopt), dir.path() / "not-a-folder" / "machine-id"), std::nullopt);
}

TEST(MachineIdFile, SystemIdentifierWinsAndLeavesTheFileAlone) {
  TempDir dir;
  fs::path file = dir.path() / "machine-id";
  EXPECT_EQ(machine_id(guid("  the-guid\n"), file), hash_machine_id("the-guid"));
  EXPECT_FALSE(fs::exists(file));

  // An identifier of 128 characters counts as absent, and the file is used.
  write_text(file, "desk");
  EXPECT_EQ(machine_id(guid(std::string(128, 'g')), file), hash_machine_id("desk"));
}

TEST(MachineIdFile, EverySourceGivesSixtyFourLowercaseHexDigits) {
  TempDir dir;
  fs::path file = dir.path() / "machine-id";
  // The first and last sources are hashed directly; the middle one goes through the file, which it
  // creates.
  for (auto source : {guid("G"), guid(std::nullopt), guid("\xc3\xa9t\xc3\xa9")}) {
    auto id = machine_id(source, file);
    ASSERT_TRUE(id);
    EXPECT_TRUE(is_lower_hex_64(*id)) << *id;
  }
}

}  // namespace
}  // namespace orv::daemon
