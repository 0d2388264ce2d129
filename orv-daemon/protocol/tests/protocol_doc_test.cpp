// The protocol reference (docs/protocol.md) against the kinds and records the
// code knows: every kind has its section, every section's table names the
// record's keys in order, and no section names a kind the code does not
// have.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "orv-daemon/protocol/msg.hpp"

namespace orv::daemon {
namespace {

namespace json = orv::proto::json;

using Table = std::vector<std::string>;  // the first column's names, in order

// Each "### `kind`" section's tables, under the "## " part that holds it.
struct Reference {
  // Keyed by part, then by kind. Tables that stand in a part before its first kind heading are
  // filed under the empty kind.
  std::map<std::string, std::map<std::string, std::vector<Table>>> parts;
};

// Takes the first quoted name only, and gives an empty string when either backtick is missing.
std::string between_backticks(const std::string& text) {
  auto open = text.find('`');
  auto close = open == std::string::npos ? std::string::npos : text.find('`', open + 1);
  if (close == std::string::npos) return {};
  return text.substr(open + 1, close - open - 1);
}

// Reads line by line, carrying the current part, the current kind and whether a table is open.
Reference read_reference() {
  std::ifstream in(std::filesystem::path(ORV_SOURCE_DIR) / "docs" / "protocol.md");
  // A missing file is reported but does not stop the reading: the loop then finds no lines and the
  // reference comes back empty.
  EXPECT_TRUE(in) << "docs/protocol.md not found";
  Reference ref;
  std::string part, kind, line;
  bool in_table = false;
  while (std::getline(in, line)) {
    if (line.starts_with("## ")) {
      part = line.substr(3);
      kind.clear();
      in_table = false;
    } else if (line.starts_with("### ")) {
      kind = between_backticks(line);
      // The lookup alone inserts the kind with no tables, so a section without a payload still
      // counts as present.
      ref.parts[part][kind];
      in_table = false;
    } else if (line.starts_with("| `")) {
      auto& tables = ref.parts[part][kind];
      // The first quoted row opens a table and later ones join it. Header and dash rows start with
      // a bar but no backtick, so they change nothing; a line without a leading bar closes the
      // table.
      if (!in_table) tables.emplace_back();
      in_table = true;
      tables.back().push_back(between_backticks(line));
    } else if (!line.starts_with("|")) {
      in_table = false;
    }
  }
  return ref;
}

template <class T>
Table keys_of() {
  Table out;
  // The fold over the comma runs left to right, which keeps the names in the order of the record's
  // field list.
  std::apply([&](const auto&... f) { (out.emplace_back(f.key), ...); }, json::Record<T>::fields);
  return out;
}

template <class T>
std::pair<std::string, Table> kind_of() {
  return {std::string(MessageKind<T>::kind), keys_of<T>()};
}

// The fields of every kind that has a record; kinds without one have no
// payload.
std::map<std::string, Table> record_fields() {
  // A kind listed twice would keep its first entry without complaint, as map construction ignores
  // repeated keys.
  std::map<std::string, Table> out{
      kind_of<SpawnReq>(),         kind_of<SubscribeReq>(),      kind_of<UnsubscribeReq>(),
      kind_of<InputReq>(),         kind_of<ResizeReq>(),         kind_of<KillReq>(),
      kind_of<EndpointInputReq>(), kind_of<NetDialReq>(),        kind_of<PairJoinReq>(),
      kind_of<NetStreamOpenReq>(), kind_of<NetStreamSendReq>(),  kind_of<NetStreamSubscribeReq>(),
      kind_of<NetPresenceSubscribeReq>(), kind_of<Spawned>(),    kind_of<OutputEvent>(),
      kind_of<ExitEvent>(),        kind_of<SizeEvent>(),         kind_of<DisplacedEvent>(),
      kind_of<ViewerEvictedEvent>(), kind_of<AppliedEvent>(),    kind_of<ErrorEvent>(),
      kind_of<NetStatusReply>(),   kind_of<NetDialed>(),         kind_of<PairJoinReply>(),
      kind_of<NetStreamOpened>(),  kind_of<NetSent>(),           kind_of<NetStreamsReply>(),
      kind_of<SessionsReply>(),    kind_of<EndpointInjected>(),  kind_of<NetStreamData>(),
      kind_of<NetStreamEof>(),     kind_of<NetPresenceEvent>(),  kind_of<BrainRestarted>(),
  };
  // Written by hand: the outcome's keys sit in the reply's own object.
  out[std::string(kinds::subscribed)] = {"session_id", "role", "by"};
  return out;
}

// A set hides order and repeats, so comparisons through it show only which kinds are present.
template <std::size_t N>
std::set<std::string> set_of(const std::array<std::string_view, N>& kinds) {
  return {kinds.begin(), kinds.end()};
}

std::set<std::string> keys(const std::map<std::string, std::vector<Table>>& sections) {
  std::set<std::string> out;
  for (const auto& [kind, tables] : sections) out.insert(kind);
  return out;
}

constexpr const char* kRequests = "Request kinds";
constexpr const char* kEvents = "Reply and event kinds";

TEST(ProtocolReference, HasASectionForEveryKindAndNoOther) {
  auto ref = read_reference();
  // A part missing from the document is created empty by the lookup and fails the comparison. A
  // table placed before the first kind heading would add an empty name and fail it too.
  EXPECT_EQ(keys(ref.parts[kRequests]), set_of(REQUEST_KINDS));
  EXPECT_EQ(keys(ref.parts[kEvents]), set_of(EVENT_KINDS));
  // The answers table names every request once.
  auto& answers = ref.parts["Requests and answers"][""];
  // Must stop the test here, since the next line reads the first table.
  ASSERT_EQ(answers.size(), 1u);
  Table sorted = answers[0];
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::set<std::string>(sorted.begin(), sorted.end()), set_of(REQUEST_KINDS));
  // Equal names are neighbours after sorting, so finding no equal pair rules out the repeats that
  // the set above would hide.
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

TEST(ProtocolReference, EachKindsTableNamesItsRecordsKeysInOrder) {
  auto ref = read_reference();
  const auto fields = record_fields();
  for (const char* part : {kRequests, kEvents}) {
    // Walks the document's sections, not the code's kinds; a kind with no section is caught by the
    // previous test.
    for (const auto& [kind, tables] : ref.parts[part]) {
      auto it = fields.find(kind);
      if (it == fields.end()) {
        EXPECT_TRUE(tables.empty()) << kind << " has no payload, yet a table";
        continue;
      }
      ASSERT_FALSE(tables.empty()) << kind << " has no table";
      // Only the first table describes the payload; a second one is left to the listing checks
      // below.
      EXPECT_EQ(tables[0], it->second) << kind;
    }
  }
  // The entries of the two listings.
  auto entry = [&](std::string_view kind) {
    const auto& tables = ref.parts[kEvents][std::string(kind)];
    // Any count other than two gives an empty table, which fails the comparison instead of reading
    // past the end.
    return tables.size() == 2 ? tables[1] : Table{};
  };
  EXPECT_EQ(entry(kinds::sessions_reply), keys_of<SessionInfo>());
  EXPECT_EQ(entry(kinds::net_streams_reply), keys_of<NetStreamInfo>());
}

TEST(ProtocolReference, NamesTheFrameAndHelloFields) {
  auto ref = read_reference();
  // Compares the whole list of tables, so an extra table in the part fails as well as a wrong key.
  EXPECT_EQ(ref.parts["Frames"][""], std::vector<Table>{keys_of<Envelope>()});
  EXPECT_EQ(ref.parts["Hello"][""], std::vector<Table>{keys_of<Hello>()});
}

}  // namespace
}  // namespace orv::daemon
