/*
 * Exercises equality of JSON values and the peer address document that depends on it. A recording
 * whose value equals the stored one must leave the file's bytes alone, so the equality cases in
 * the first test settle what counts as a change in the later ones. The fixture's tests work in a
 * temporary directory where the identity folder does not exist at first, and they mostly compare
 * whole file contents, which pins indentation and key order as well as values.
 */
#include "orv-store/peeraddrs.hpp"

#include <gtest/gtest.h>

#include "orv-store/atomic.hpp"
#include "test_support.hpp"

namespace orv::store {
namespace {

using proto::json::Value;
using testing::mode_of;
using testing::slurp;
using testing::spit;
using testing::TempDir;

Value json(std::string_view text) { return *proto::json::parse_document(text); }

TEST(PeerAddrEquality, KindsAndKeyOrder) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // Integers and floating-point numbers are different kinds, so 1 and 1.0 differ although they are
  // numerically equal, while 1e2 and 100.0 are both floating point and match. Array order counts;
  // object key order does not, at any depth.
  const Case cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"1.0", "1.00", true},
      {"-1", "-1", true},
      {"-1", "-1.0", false},
      {"0", "-0", true},
      {"1e2", "100.0", true},
      {"null", "null", true},
      {"null", "false", false},
      {"true", "true", true},
      {R"("a")", R"("a")", true},
      {R"("1")", "1", false},
      {"[1,2]", "[1,2]", true},
      {"[1,2]", "[2,1]", false},
      {"[]", "{}", false},
      {R"({"a":1,"b":[{"c":null,"d":2}]})", R"({"b":[{"d":2,"c":null}],"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":1})", false},
      {R"({"a":1})", R"({"b":1})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_values_equal(json(c.a), json(c.b)), c.equal) << c.a << " vs " << c.b;
    // The swapped call catches a one-sided comparison: {"a":1} against {"a":1,"b":1} would pass as
    // equal if only the left side's keys were looked up.
    EXPECT_EQ(json_values_equal(json(c.b), json(c.a)), c.equal) << c.b << " vs " << c.a;
  }
  // A non-negative integer built in code is the same kind as a parsed one.
  EXPECT_TRUE(json_values_equal(Value(std::int64_t{5}), json("5")));
}

class PeerAddrs : public ::testing::Test {
 protected:
  Path path() const { return dir_.path() / "identity" / "peer-addrs.json"; }
  TempDir dir_;
};

TEST_F(PeerAddrs, TheFirstRecordingCreatesFolderAndDocument) {
  ASSERT_TRUE(record_peer_addr(path(), "abc", json(R"({"id":"abc","addrs":["1.2.3.4:5"]})")));
  EXPECT_EQ(slurp(path()),
            "{\n  \"addrs\": {\n    \"abc\": {\n      \"id\": \"abc\",\n      \"addrs\": [\n"
            "        \"1.2.3.4:5\"\n      ]\n    }\n  }\n}");
  // The mask 0077 picks out the group and other bits, so this holds for any owner bits but fails
  // if the folder is open to anyone else.
  EXPECT_EQ(mode_of(path().parent_path()) & 0077, 0u);
  ASSERT_TRUE(save_peer_addrs(PeerAddrStore{}, path()));
  EXPECT_EQ(slurp(path()), "{\n  \"addrs\": {}\n}");
}

TEST_F(PeerAddrs, TheDocumentIsPrivateWhateverTheUmask) {
  // With a umask of 0 the system removes no permission bits, so the 0600 below has to come from
  // the mode the store itself asks for.
  testing::ScopedUmask open_umask(0);
  ASSERT_TRUE(record_peer_addr(path(), "abc", json(R"({"id":"abc","addrs":["1.2.3.4:5"]})")));
  EXPECT_EQ(mode_of(path()), 0600u);
}

TEST_F(PeerAddrs, OnlyARealChangeIsWritten) {
  ASSERT_TRUE(record_peer_addr(path(), "k", json(R"({"id":"k","port":1})")));
  // The same document in another layout: a recording that changes nothing
  // leaves it exactly as it is.
  const std::string relaid = R"({"addrs":{"k":{"port":1,"id":"k"}}})";
  // The relaid text is compact and has its keys swapped, so any rewrite, even of equal data, would
  // show up in the byte comparison.
  spit(path(), relaid);
  ASSERT_TRUE(record_peer_addr(path(), "k", json(R"({"id":"k","port":1})")));
  EXPECT_EQ(slurp(path()), relaid);
  // Going from 1 to 1.0 is a change of kind, which is enough to cause a write.
  ASSERT_TRUE(record_peer_addr(path(), "k", json(R"({"id":"k","port":1.0})")));
  EXPECT_NE(slurp(path()), relaid);
  EXPECT_TRUE(json_values_equal(load_peer_addrs(path()).addrs.at("k"), json(R"({"id":"k","port":1.0})")));
}

TEST_F(PeerAddrs, NamesInByteOrderAndTheLaterRepeatWins) {
  std::filesystem::create_directories(path().parent_path());
  // Four names are given but three remain, since the second "b" replaces the first. Byte order
  // puts "B" (0x42) before "a" (0x61), and the unknown "other" field is ignored on loading and
  // gone after the save.
  spit(path(), R"({"other":1,"addrs":{"b":1,"a":2,"b":3,"B":[]}})");
  auto store = load_peer_addrs(path());
  ASSERT_EQ(store.addrs.size(), 3u);
  EXPECT_EQ(store.addrs.at("b"), Value(3));
  ASSERT_TRUE(save_peer_addrs(store, path()));
  EXPECT_EQ(slurp(path()), "{\n  \"addrs\": {\n    \"B\": [],\n    \"a\": 2,\n    \"b\": 3\n  }\n}");
  // The document may also be an array holding its fields by position: the first element is the
  // addrs map, and an empty array gives an empty store.
  spit(path(), R"([{"x":null}])");
  EXPECT_EQ(load_peer_addrs(path()).addrs.size(), 1u);
  spit(path(), "[]");
  EXPECT_TRUE(load_peer_addrs(path()).addrs.empty());
}

TEST_F(PeerAddrs, AnUnreadableDocumentIsSetAsideNotWiped) {
  // A repeated "addrs" field makes the document unreadable, unlike a repeated name inside the map.
  // So do a wrong type for addrs, text after the document and a leading byte order mark.
  const std::string unreadable[] = {
      "not json",
      R"({"addrs":{},"addrs":{}})",
      R"({"addrs":[]})",
      R"({"addrs":{}} {})",
      "\xEF\xBB\xBF{\"addrs\":{}}",
  };
  for (const auto& text : unreadable) {
    // A new directory for each text keeps the count of set-aside copies at one; a shared one would
    // gather copies from earlier rounds.
    TempDir fresh;
    const Path target = fresh.path() / "peer-addrs.json";
    spit(target, text);
    EXPECT_TRUE(load_peer_addrs(target).addrs.empty()) << text;
    ASSERT_TRUE(record_peer_addr(target, "new", Value(1)));
    EXPECT_EQ(slurp(target), "{\n  \"addrs\": {\n    \"new\": 1\n  }\n}");
    auto copies = testing::set_aside_copies(target);
    ASSERT_EQ(copies.size(), 1u) << text;
    EXPECT_EQ(slurp(copies[0]), text);
  }
}

TEST_F(PeerAddrs, AFailedSaveReturnsTheIoErrorAndKeepsTheFile) {
  // A plain file occupies the folder's name, so the folder cannot be created and the recording
  // fails before there is anywhere to write the document.
  spit(dir_.path() / "identity", "a file where the folder goes");
  auto r = record_peer_addr(path(), "k", Value(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, platform::IoErrorKind::AlreadyExists);
  EXPECT_EQ(slurp(dir_.path() / "identity"), "a file where the folder goes");
}

}  // namespace
}  // namespace orv::store
