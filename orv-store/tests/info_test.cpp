/*
 * Tests the setters that change one field of a folder's status document and the reader behind
 * them. A test puts raw JSON in place, calls setters, and compares the file byte for byte or reads
 * it back, so the key order and the omission of unset keys are part of what is checked. Setters
 * share a lock file in the same folder, which must exist before they can run.
 */
#include "orv-store/info.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "orv-store/atomic.hpp"
#include "test_support.hpp"

namespace orv::store {
namespace {

using platform::IoErrorKind;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// Just the required keys, in the order the writer uses and without spaces, so a document whose
// optional fields are all off is written back as exactly this text.
constexpr std::string_view kMinimal = R"({"id":"s1","started":"t0","pid":7,"session_id":"x","state":"live"})";

// Gives each test its own folder. put writes the document directly, without the setters' lock, so
// it belongs before any concurrent use.
class InfoDoc : public ::testing::Test {
 protected:
  Path folder() const { return dir_.path(); }
  Path info() const { return info_json_path(dir_.path()); }
  void put(std::string_view text) const { spit(info(), std::string(text)); }
  TempDir dir_;
};

TEST_F(InfoDoc, ASetterRewritesTheWholeDocumentInDeclaredOrder) {
  // The input has shuffled keys, two unknown ones ("extra" and the inner "x"), a null cwd and a
  // pid given as text.
  put(R"({
    "state": "live", "extra": [1, 2], "pid": "0042", "id": "s1",
    "psyche_host_error": {"attempts": 3, "ts": "t", "reason": "r", "x": 0},
    "cwd": null, "viewer_count": 3, "started": "t0", "session_id": "x",
    "last_active_ms": 18446744073709551615, "controllable": false
  })");
  ASSERT_TRUE(set_driven_by(folder(), "alice"));
  // Unknown keys and the null are gone, while the text pid keeps its quotes and zeros. An explicit
  // false for controllable stays, unlike input_backpressure, whose false removes the key. The
  // largest 64-bit number survives exactly, which a detour through a double would not allow.
  EXPECT_EQ(slurp(info()),
            R"({"id":"s1","started":"t0","pid":"0042","session_id":"x","state":"live",)"
            R"("last_active_ms":18446744073709551615,"driven_by":"alice","viewer_count":3,)"
            R"("psyche_host_error":{"reason":"r","ts":"t","attempts":3},"controllable":false})");
}

TEST_F(InfoDoc, OffValuesRemoveTheirKeys) {
  put(kMinimal);
  ASSERT_TRUE(set_viewer_count(folder(), 2));
  ASSERT_TRUE(set_input_backpressure(folder(), true));
  ASSERT_TRUE(set_driven_by(folder(), "b"));
  EXPECT_EQ(slurp(info()), R"({"id":"s1","started":"t0","pid":7,"session_id":"x","state":"live",)"
                           R"("driven_by":"b","viewer_count":2,"input_backpressure":true})");
  // Zero, false and nullopt each mean that the key is absent, so undoing the three settings must
  // give back the starting text.
  ASSERT_TRUE(set_viewer_count(folder(), 0));
  ASSERT_TRUE(set_input_backpressure(folder(), false));
  ASSERT_TRUE(set_driven_by(folder(), std::nullopt));
  EXPECT_EQ(slurp(info()), kMinimal);
  EXPECT_TRUE(std::filesystem::exists(folder() / ".info.lock"));
  // The lock file stays after the setters finish and carries no data.
  EXPECT_EQ(std::filesystem::file_size(folder() / ".info.lock"), 0u);
}

TEST_F(InfoDoc, ArrayFormNeedsTheFirstNineElements) {
  // The array form assigns fields by position: five required values, then four that may be null
  // but must be present. A setter reads this form and writes the object form back.
  put(R"(["s1","t0",7,"x","live",null,null,null,null])");
  auto doc = read_info(folder());
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->pid, PidValue{7u});
  EXPECT_FALSE(doc->cwd);
  ASSERT_TRUE(set_viewer_count(folder(), 1));
  EXPECT_EQ(slurp(info()), R"({"id":"s1","started":"t0","pid":7,"session_id":"x","state":"live","viewer_count":1})");

  // The first two arrays are too short, with five and eight elements, and the third is too long.
  const std::string_view unreadable[] = {
      R"(["s1","t0",7,"x","live"])",
      R"(["s1","t0",7,"x","live",null,null,null])",
      R"(["s1","t0",7,"x","live",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
  };
  for (auto text : unreadable) {
    put(text);
    EXPECT_FALSE(read_info(folder())) << text;
  }
  // The nested error is positional too: reason, ts, attempts.
  put(R"(["s1","t0",7,"x","live",1,"/",null,null,null,null,null,null,null,null,null,null,["r","t",1],true])");
  doc = read_info(folder());
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->psyche_host_error, (PsycheHostError{"r", "t", 1}));
  EXPECT_EQ(doc->controllable, true);
}

TEST_F(InfoDoc, PidKeepsItsKindAndRange) {
  struct Case {
    std::string pid;
    std::optional<PidValue> read;
  };
  // A numeric pid must fit 32 unsigned bits, so 4294967295 is read and 4294967296 is not. Text
  // stays text and is not turned into the number 123.
  const Case cases[] = {
      {"4294967295", PidValue{4294967295u}},
      {"\"123\"", PidValue{std::string("123")}},
      {"-1", std::nullopt},
      {"4294967296", std::nullopt},
      {"1.5", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    put(R"({"id":"s1","started":"t0","session_id":"x","state":"live","pid":)" + c.pid + "}");
    auto doc = read_info(folder());
    ASSERT_EQ(doc.has_value(), c.read.has_value()) << c.pid;
    if (doc) {
      EXPECT_EQ(doc->pid, *c.read);
    }
  }
  // The file still holds the last case of the loop, where pid is [], and that is what this message
  // is about.
  auto doc = read_document<InfoJson>(info());
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message, "data did not match any variant of untagged enum PidValue");
}

TEST_F(InfoDoc, SettersRefuseWhatDoesNotReadWhole) {
  // In order: no keys at all, a document of another shape without the required keys, a repeated
  // key, and a negative count.
  const std::string_view bad[] = {
      "{}",
      R"({"type":"Shell","owner":"a","adapter_name":"k","status":"offline"})",
      R"({"id":"s1","id":"s2","started":"t0","pid":7,"session_id":"x","state":"live"})",
      R"({"id":"s1","started":"t0","pid":7,"session_id":"x","state":"live","viewer_count":-1})",
  };
  for (auto text : bad) {
    put(text);
    auto r = set_viewer_count(folder(), 4);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
    EXPECT_EQ(r.error().message, "info.json absent or unreadable");
    // A refused setter leaves the bytes alone; it does not replace the document with a fresh one.
    EXPECT_EQ(slurp(info()), text);
  }
}

TEST_F(InfoDoc, AFolderWithoutDocumentGetsOnlyTheLockFile) {
  auto r = set_input_backpressure(folder(), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kInfoAbsent);
  // The lock is taken before the document is looked for, so the lock file appears even though the
  // call fails.
  EXPECT_TRUE(std::filesystem::exists(folder() / ".info.lock"));
  EXPECT_FALSE(std::filesystem::exists(info()));
}

TEST_F(InfoDoc, AMissingFolderFailsAtTheLockFile) {
  const Path missing = folder() / "nope";
  auto r = set_driven_by(missing, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
  // Both failures are of kind NotFound; only the message shows that this one came from the system
  // at the lock file and not from the check for a document.
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(InfoDoc, ConcurrentSettersNeverLoseAnUpdate) {
  put(kMinimal);
  constexpr std::uint32_t kRounds = 150;
  // Each thread changes a different field of the same file. A setter rewrites the whole document,
  // so without the lock it could put back an older value of a field that another thread had just
  // changed.
  std::thread viewers([&] {
    for (std::uint32_t i = 1; i <= kRounds; ++i) ASSERT_TRUE(set_viewer_count(folder(), i));
  });
  std::thread drivers([&] {
    for (std::uint32_t i = 1; i <= kRounds; ++i) ASSERT_TRUE(set_driven_by(folder(), std::to_string(i)));
  });
  std::thread pressure([&] {
    for (std::uint32_t i = 1; i <= kRounds; ++i) ASSERT_TRUE(set_input_backpressure(folder(), i % 2 == 1));
  });
  viewers.join();
  drivers.join();
  pressure.join();
  auto doc = read_info(folder());
  ASSERT_TRUE(doc);
  // Each field has one writer counting upwards, so its final value is certain: 150, "150", and
  // off, since 150 is even.
  EXPECT_EQ(doc->viewer_count, kRounds);
  EXPECT_EQ(doc->driven_by, std::to_string(kRounds));
  EXPECT_EQ(doc->input_backpressure, std::nullopt);  // the last round switched it off
}

}  // namespace
}  // namespace orv::store
